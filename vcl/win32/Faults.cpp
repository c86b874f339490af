// The fault guard: whatever exception outside code leaves unhandled becomes an EExternal.
//
// A guard records where to resume (__builtin_setjmp) and arms a frame-based handler that the
// system consults only when the code inside did not handle the exception itself. The handler
// resumes at the guard, which puts the system's state back and throws. On i686 the handler is a
// record on the FS:[0] chain; on x86_64 it is the language handler of the small assembly frame
// that makes the call, found through the unwind tables like any other.
#include "SysUtils.h"
#include "win32/Win32.h"

#include <malloc.h>

#include <cstdio>

namespace {

#if defined(__i386__)
struct TSehRecord {
    TSehRecord* Next;
    void* Handler;
};
#endif

struct TGuard {
#if defined(__i386__)
    TSehRecord Record;
#else
    void* ExceptionList;
#endif
    void* Resume[5];
    TGuard* Outer;
    struct TThreadState* Thread;
    std::uint32_t ControlWord, SseControl;
    EXCEPTION_RECORD Fault;
    std::uintptr_t Result;
};

// What the guard keeps per thread. Reaching a thread-local variable costs a call here, so a
// guard looks it up once and keeps the address.
struct TThreadState {
    TGuard* Innermost = nullptr;
    bool PreparedForStackOverflow = false;
};
thread_local TThreadState ThreadState;

// GCC's unwinder on x86_64 raises these to carry our own C++ exceptions through the frames:
// they must reach the handlers that our code set up.
bool IsOwnUnwinding(DWORD Code)
{
    constexpr DWORD Throw = 0x20474343, Unwind = 0x21474343, Forced = 0x22474343;  // "GCC"
    return Code == Throw || Code == Unwind || Code == Forced;
}

constexpr DWORD CppExceptionOfMicrosoftRuntime = 0xE06D7363;  // "msc"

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
};

std::wstring Hex(std::uintptr_t Value)
{
    wchar_t Text[32];
    std::swprintf(Text, std::size(Text), L"%0*llX", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(Value));
    return Text;
}

std::wstring Hex(const void* Address)
{
    return Hex(reinterpret_cast<std::uintptr_t>(Address));
}

// The file name of the module that holds Address, or empty text outside every module.
std::wstring ModuleOf(const void* Address)
{
    HMODULE Module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const wchar_t*>(Address), &Module))
        return L"";
    wchar_t Path[MAX_PATH] = {};
    GetModuleFileNameW(Module, Path, MAX_PATH);
    std::wstring Name(Path);
    return Name.substr(Name.find_last_of(L"\\/") + 1);
}

// "Read of address ..." for the faults that carry the access and its target.
std::wstring AccessDetail(const EXCEPTION_RECORD& Fault)
{
    if (Fault.NumberParameters < 2)
        return L"";
    const ULONG_PTR Kind = Fault.ExceptionInformation[0];
    const wchar_t* Operation = Kind == 1 ? L"Write of" : Kind == 8 ? L"Execution of" : L"Read of";
    return L". " + std::wstring(Operation) + L" address " + Hex(Fault.ExceptionInformation[1]);
}

// A name that an exception record points to, read without trusting the pointer: a library may
// raise any code with any parameters.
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

[[noreturn]] void ThrowFault(const EXCEPTION_RECORD& Fault, const void* Function, bool StackRestored)
{
    const DWORD Code = Fault.ExceptionCode;
    std::wstring Message;
    for (const TKind& Kind : Kinds)
        if (Kind.Code == Code)
            Message = Kind.Name;
    if (Code == MissingFunctionUnderWine)
        Message = MissingFunction(Fault);
    if (Message.empty()) {
        wchar_t Number[16];
        std::swprintf(Number, std::size(Number), L"%08lX", Code);
        Message = L"External exception " + std::wstring(Number);
    }

    const void* Address = Fault.ExceptionAddress;
    const std::wstring Module = ModuleOf(Address), Called = ModuleOf(Function);
    Message += L" at address " + Hex(Address);
    if (!Module.empty())
        Message += L" in module '" + Module + L"'";
    // A software exception is raised inside the system's RaiseException: name whose call it was.
    if (!Called.empty() && CompareStringOrdinal(Module.c_str(), -1, Called.c_str(), -1, TRUE) != CSTR_EQUAL)
        Message += L", during a call into '" + Called + L"'";

    switch (Code) {
        case EXCEPTION_ACCESS_VIOLATION:
            throw EAccessViolation(Message + AccessDetail(Fault));
        case EXCEPTION_IN_PAGE_ERROR:
            throw EExternal(Message + AccessDetail(Fault));
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            throw EDivByZero(Message);
        case EXCEPTION_STACK_OVERFLOW:
            if (!StackRestored)
                Message += L". The stack cannot take another overflow: restart the program";
            throw EExternal(Message);
        default:
            throw EExternal(Message);
    }
}

}  // namespace

// Called by the system while it looks for a handler of an exception inside a guard.
extern "C" EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD* Record, void*, CONTEXT*, void*)
{
    constexpr DWORD Unwinding = 0x2 | 0x4;  // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
    TGuard* Guard = ThreadState.Innermost;
    if ((Record->ExceptionFlags & Unwinding) || !Guard || IsOwnUnwinding(Record->ExceptionCode))
        return ExceptionContinueSearch;
    Guard->Fault = *Record;
    __builtin_longjmp(Guard->Resume, 1);
}

// GuardedCall(Function, Arguments, Count) calls Function with the first Count of the four
// Arguments and returns its result register.
#if defined(__i386__)

// A function may remove its arguments itself (stdcall) or leave them (cdecl); the call puts the
// stack pointer back from the frame pointer, so either is right. The frame is described to the
// unwinder, so that a C++ exception of ours can pass through it.
extern "C" std::uintptr_t GuardedCall(const void* Function, const std::uintptr_t* Arguments, unsigned Count);
asm(R"(
    .text
    .globl _GuardedCall
    .def _GuardedCall; .scl 2; .type 32; .endef
_GuardedCall:
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    movl 12(%ebp), %edx
    movl 16(%ebp), %ecx
    leal 0(,%ecx,4), %eax
    subl %eax, %esp
    andl $-16, %esp
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    movl (%edx,%ecx,4), %eax
    movl %eax, (%esp,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc
)");

#elif defined(__x86_64__)

// There is one calling convention here: the first four arguments travel in registers, and the
// caller owns the stack. The frame's language handler is GuardHandler.
extern "C" std::uintptr_t GuardedCall(const void* Function, const std::uintptr_t* Arguments, unsigned Count);
asm(R"(
    .text
    .globl GuardedCall
    .def GuardedCall; .scl 2; .type 32; .endef
    .seh_proc GuardedCall
GuardedCall:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq 16(%rdx), %r8
    movq 24(%rdx), %r9
    movq (%rdx), %rcx
    movq 8(%rdx), %rdx
    callq *%rax
    nop
    addq $40, %rsp
    retq
    .seh_handler GuardHandler, @except
    .seh_endproc
)");

#else
#error "The fault guard knows only i686 and x86_64."
#endif

namespace {

// The head of the thread's exception registration list: FS:[0] on i686, GS:[0] on x86_64.
void* ChainHead()
{
    void* Head;
#if defined(__i386__)
    asm volatile("movl %%fs:0, %0" : "=r"(Head));
#else
    asm volatile("movq %%gs:0, %0" : "=r"(Head));
#endif
    return Head;
}

void SetChainHead(void* Head)
{
#if defined(__i386__)
    asm volatile("movl %0, %%fs:0" : : "r"(Head) : "memory");
#else
    asm volatile("movq %0, %%gs:0" : : "r"(Head) : "memory");
#endif
}

#if defined(__i386__)

void Arm(TGuard& Guard)
{
    Guard.Record.Next = static_cast<TSehRecord*>(ChainHead());
    Guard.Record.Handler = reinterpret_cast<void*>(&GuardHandler);
    SetChainHead(&Guard.Record);
}

// After a fault the dispatcher's own records are still on the chain: back to the guard's.
void Disarm(TGuard& Guard)
{
    SetChainHead(Guard.Record.Next);
}

#else

// Windows keeps nothing on this list on x86_64, but Wine links its own dispatcher frames into
// it, and those are left behind when the handler resumes at the guard.
void Arm(TGuard& Guard)
{
    Guard.ExceptionList = ChainHead();
}

void Disarm(TGuard& Guard)
{
    SetChainHead(Guard.ExceptionList);
}

#endif

// The floating-point control state, which outside code may change and then fault with.
void SaveFloatingPoint(TGuard& Guard)
{
    std::uint16_t ControlWord;
    asm volatile("fnstcw %0" : "=m"(ControlWord));
    Guard.ControlWord = ControlWord;
    asm volatile("stmxcsr %0" : "=m"(Guard.SseControl));
}

// Empties the x87 stack, clears pending exceptions and puts back the guard's control state.
void RestoreFloatingPoint(const TGuard& Guard)
{
    const std::uint16_t ControlWord = static_cast<std::uint16_t>(Guard.ControlWord);
    const std::uint32_t SseControl = Guard.SseControl & ~0x3Fu;  // without the raised flags
    asm volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(ControlWord), "m"(SseControl));
}

// The stack space that a thread keeps for handling its own overflow.
constexpr ULONG StackGuarantee = 64 * 1024;

// A stack overflow is found when the stack reaches a guard page near its end, and reported on
// the stack that is left. Under Wine a thread's stack is committed in full, with one guard page
// at its end: too little room to report the overflow on x86_64, where the process then dies.
// So where the top page of the space kept for overflows is committed and unguarded, it becomes
// the guard page. Where the stack grows page by page (as on Windows), that space is not
// committed yet and the system guards it itself. Says whether it armed the page.
bool ArmStackLimit()
{
    MEMORY_BASIC_INFORMATION Stack{}, Page{};
    if (!VirtualQuery(&Stack, &Stack, sizeof(Stack)))
        return false;
    SYSTEM_INFO System{};
    GetSystemInfo(&System);
    auto* const Limit = static_cast<char*>(Stack.AllocationBase) + StackGuarantee;
    DWORD Previous = 0;
    return VirtualQuery(Limit, &Page, sizeof(Page)) && Page.State == MEM_COMMIT && Page.Protect == PAGE_READWRITE &&
           VirtualProtect(Limit, System.dwPageSize, PAGE_READWRITE | PAGE_GUARD, &Previous);
}

void PrepareForStackOverflow()
{
    ULONG Size = StackGuarantee;
    SetThreadStackGuarantee(&Size);
    ArmStackLimit();
}

// After an overflow the guard page is gone, and the next overflow would find no limit and end
// the process. Says whether the stack has its limit again.
bool RestoreStackLimit()
{
    // The runtime's own way walks the guard page down one page at a time from where the stack
    // is now, a fault for every page: under Wine some 25 ms, where arming our limit is enough.
    return ArmStackLimit() || _resetstkoflw() != 0;
}

// Makes the armed call; a C++ exception from inside leaves the guard disarmed as well.
__attribute__((noinline)) void RunArmed(TGuard& Guard, const void* Function, const std::uintptr_t* Arguments,
                                        unsigned Count)
{
    Guard.Thread->Innermost = &Guard;
    Arm(Guard);
    try {
        Guard.Result = GuardedCall(Function, Arguments, Count);
    } catch (...) {
        Disarm(Guard);
        Guard.Thread->Innermost = Guard.Outer;
        throw;
    }
    Disarm(Guard);
    Guard.Thread->Innermost = Guard.Outer;
}

// Returns false when an exception ended the call; the guard then holds it. No exception is
// thrown from this frame itself: it holds the resume point, which unwinding need not understand.
__attribute__((noinline)) bool RunResumable(TGuard& Guard, const void* Function, const std::uintptr_t* Arguments,
                                            unsigned Count)
{
    Guard.Outer = Guard.Thread->Innermost;
    SaveFloatingPoint(Guard);
    if (__builtin_setjmp(Guard.Resume) == 0) {
        RunArmed(Guard, Function, Arguments, Count);
        return true;
    }
    // Resumed by GuardHandler, on the stack as it was at the guard.
    Disarm(Guard);
    Guard.Thread->Innermost = Guard.Outer;
    RestoreFloatingPoint(Guard);
    return false;
}

}  // namespace

std::uintptr_t RunGuarded(const void* Function, const std::uintptr_t (&Arguments)[4], unsigned Count)
{
    TGuard Guard{};
    Guard.Thread = &ThreadState;
    if (!Guard.Thread->PreparedForStackOverflow) {
        PrepareForStackOverflow();
        Guard.Thread->PreparedForStackOverflow = true;
    }
    if (RunResumable(Guard, Function, Arguments, Count))
        return Guard.Result;
    const bool StackRestored = Guard.Fault.ExceptionCode != EXCEPTION_STACK_OVERFLOW || RestoreStackLimit();
    ThrowFault(Guard.Fault, Function, StackRestored);
}
