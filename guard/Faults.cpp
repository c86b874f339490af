// How a fault is described to the user.
#include "Faults.h"

#include "FaultGuard.h"
#include "Modules.h"

#include <iterator>
#include <utility>
#include <vector>

namespace {

constexpr DWORD CppExceptionOfMicrosoftRuntime = 0xE06D7363;  // "msc"
constexpr DWORD CppExceptionOfGccRuntime = 0x20474343;        // "GCC"

// Where Windows refuses to load a library whose import is missing, Wine binds the import to a
// stub that raises this when called, with the library's and the function's names.
constexpr DWORD MissingFunctionUnderWine = 0x80000100;

// The kinds that have a name; every other code is shown as a number.
struct TKind {
    DWORD Code;
    const wchar_t* Name;
};
constexpr TKind Kinds[] = {
    {EXCEPTION_ACCESS_VIOLATION, L"Access violation"},
    {EXCEPTION_IN_PAGE_ERROR, L"In-page error"},
    {EXCEPTION_GUARD_PAGE, L"Guard page violation"},
    {EXCEPTION_STACK_OVERFLOW, L"Stack overflow"},
    {EXCEPTION_BREAKPOINT, L"Breakpoint"},
    {EXCEPTION_SINGLE_STEP, L"Single step"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, L"Division by zero"},
    {EXCEPTION_INT_OVERFLOW, L"Integer overflow"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, L"Array bounds exceeded"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, L"Misaligned data access"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, L"Illegal instruction"},
    {EXCEPTION_PRIV_INSTRUCTION, L"Privileged instruction"},
    {EXCEPTION_INVALID_HANDLE, L"Invalid handle"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, L"Noncontinuable exception"},
    {EXCEPTION_INVALID_DISPOSITION, L"Invalid exception disposition"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, L"Floating point denormal operand"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, L"Floating point division by zero"},
    {EXCEPTION_FLT_INEXACT_RESULT, L"Floating point inexact result"},
    {EXCEPTION_FLT_INVALID_OPERATION, L"Invalid floating point operation"},
    {EXCEPTION_FLT_OVERFLOW, L"Floating point overflow"},
    {EXCEPTION_FLT_STACK_CHECK, L"Floating point stack check"},
    {EXCEPTION_FLT_UNDERFLOW, L"Floating point underflow"},
    {0xC00002B4, L"Multiple floating point faults"},
    {0xC00002B5, L"Multiple floating point traps"},
    {0xC0000374, L"Heap corruption"},
    {CppExceptionOfMicrosoftRuntime, L"C++ exception of another compiler's runtime (code E06D7363)"},
    {CppExceptionOfGccRuntime, L"C++ exception of another module's GCC runtime (code 20474343)"},
    {AbortInOutsideCode, L"Call of abort() (a failed assertion, or a C++ exception that nothing caught)"},
};

// A name that an exception record points to, read without trusting the pointer: code may raise
// any code with any parameters.
std::wstring NameAt(ULONG_PTR Address)
{
    std::wstring Name;
    for (char Character = 0; Name.size() < 256; Name += static_cast<unsigned char>(Character)) {
        const void* At = reinterpret_cast<const char*>(Address) + Name.size();
        if (!ReadProcessMemory(GetCurrentProcess(), At, &Character, 1, nullptr) || Character == 0)
            break;
    }
    return Name;
}

std::wstring MissingFunction(const EXCEPTION_RECORD& Fault)
{
    if (Fault.NumberParameters < 2)
        return L"Call of a missing function";
    const ULONG_PTR Function = Fault.ExceptionInformation[1];
    const std::wstring Library = NameAt(Fault.ExceptionInformation[0]);
    const std::wstring Name = Function < 0x10000 ? L"with ordinal " + std::to_wstring(Function) : NameAt(Function);
    return L"Call of the function " + Name + L" missing from " + Library;
}

}  // namespace

std::wstring FaultKind(const EXCEPTION_RECORD& Fault)
{
    const DWORD Code = Fault.ExceptionCode;
    if (Code == MissingFunctionUnderWine)
        return MissingFunction(Fault);
    if (Code == EndInOutsideCode)
        return L"Call of " + EndingCall(Fault);
    for (const TKind& Kind : Kinds)
        if (Kind.Code == Code)
            return Kind.Name;
    return L"External exception " + IntToHexW(Code, 8);
}

std::wstring EndingCall(const EXCEPTION_RECORD& Fault)
{
    // Read as outside data: code may raise this code with any parameters.
    constexpr const wchar_t* Functions[] = {L"ExitProcess", L"TerminateProcess", L"ExitThread", L"exit()",
                                            L"_exit()", L"_Exit()", L"quick_exit()"};
    const bool Known = Fault.NumberParameters >= 2 && Fault.ExceptionInformation[0] < std::size(Functions);
    if (!Known)
        return L"a function that ends the process";
    return std::wstring(Functions[Fault.ExceptionInformation[0]]) + L" with exit code " +
           std::to_wstring(static_cast<UINT>(Fault.ExceptionInformation[1]));
}

namespace {

// The roles that the program gave modules. They take no lock: the program names them on its own
// thread before it calls into them, and they are read where other threads' faults are taken, on
// that thread or by the checker's watchdog once that thread is stuck in a call that hangs.
std::vector<std::pair<HMODULE, std::wstring>> Roles;

}  // namespace

std::wstring FaultSummary(const EXCEPTION_RECORD& Fault)
{
    std::wstring Summary = FaultKind(Fault) + L" at address " + HexAddress(Fault.ExceptionAddress);
    const std::wstring Module = ModuleOf(Fault.ExceptionAddress);
    if (!Module.empty())
        Summary += L" in module " + Module;
    return Summary;
}

std::wstring FaultDetail(const EXCEPTION_RECORD& Fault)
{
    if ((Fault.ExceptionCode != EXCEPTION_ACCESS_VIOLATION && Fault.ExceptionCode != EXCEPTION_IN_PAGE_ERROR) ||
        Fault.NumberParameters < 2)
        return L"";
    const ULONG_PTR Kind = Fault.ExceptionInformation[0];
    const wchar_t* Operation = Kind == 1 ? L"Write of" : Kind == 8 ? L"Execution of" : L"Read of";
    return L". " + std::wstring(Operation) + L" address " +
           HexAddress(reinterpret_cast<const void*>(Fault.ExceptionInformation[1]));
}

void SetModuleRole(void* Module, std::wstring Role)
{
    for (auto& [Known, Name] : Roles)
        if (Known == Module) {
            Name = std::move(Role);
            return;
        }
    Roles.emplace_back(static_cast<HMODULE>(Module), std::move(Role));
}

namespace {

// The role that the program named for the module that holds Address, or null.
const std::wstring* GivenRole(const void* Address)
{
    const HMODULE Module = ModuleHandleOf(Address);
    for (const auto& [Known, Name] : Roles)
        if (Module && Known == Module)
            return &Name;
    return nullptr;
}

}  // namespace

bool HasModuleRole(const void* Address)
{
    return GivenRole(Address) != nullptr;
}

std::wstring ModuleRole(const void* Address)
{
    if (const std::wstring* Role = GivenRole(Address))
        return *Role;
    const std::wstring Name = ModuleOf(Address);
    return Name.empty() ? L"" : L"module " + Name;
}
