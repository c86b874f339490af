// The names of modules. Those that watchdogs read are kept under a slim reader/writer lock, which
// a thread holds only while it names something, never during a call, and which needs nothing of
// the loader.
#include "Modules.h"

#include "SysUtils.h"

#include <functional>
#include <map>
#include <set>

namespace {

// Looked up as the program starts, on its own thread: the filter that takes another thread's fault
// asks for the thread's start, and may not look anything up then.
using TQueryInformationThread = LONG(WINAPI*)(HANDLE Thread, int Class, void* Information, ULONG Length,
                                              ULONG* Returned);
const TQueryInformationThread QueryInformationThread =
    SystemFunction<TQueryInformationThread>(L"ntdll.dll", "NtQueryInformationThread");

SRWLOCK NamesLock = SRWLOCK_INIT;
// Never shrinks: a name handed out stays valid.
std::set<std::wstring> KeptNames;
struct TModuleRange {
    const void* End;
    const wchar_t* Name;
};
std::map<const void*, TModuleRange> ModuleNames;  // by base address

}  // namespace

std::wstring FileNameOf(std::wstring_view Path)
{
    return std::wstring(Path.substr(Path.find_last_of(L"\\/") + 1));
}

std::wstring ModuleFileName(HMODULE Module)
{
    return SystemPath([Module](wchar_t* Buffer, DWORD Size) { return GetModuleFileNameW(Module, Buffer, Size); });
}

std::wstring ProgramName()
{
    std::wstring Name = FileNameOf(ModuleFileName(nullptr));
    if (const size_t Dot = Name.rfind(L'.'); Dot != std::wstring::npos && Dot > 0)
        Name.resize(Dot);
    return Name;
}

const wchar_t* KeptName(const std::wstring& Name)
{
    const TSrwLockHold Locked(NamesLock, TSrwLockHold::Exclusive);
    return KeptNames.insert(Name).first->c_str();
}

void NameModule(const void* Base, size_t Size, const std::wstring& FileName)
{
    const wchar_t* const Kept = KeptName(FileName);
    const TSrwLockHold Locked(NamesLock, TSrwLockHold::Exclusive);
    ModuleNames[Base] = {static_cast<const char*>(Base) + Size, Kept};
}

std::optional<TNamedModule> NamedModuleOf(const void* Address)
{
    std::optional<TNamedModule> Found;
    {
        const TSrwLockHold Locked(NamesLock, TSrwLockHold::Shared);
        auto Module = ModuleNames.upper_bound(Address);
        if (Module == ModuleNames.begin() || !std::less<>()(Address, (--Module)->second.End))
            return std::nullopt;
        Found = TNamedModule{Module->first, Module->second.Name};
    }
    // A module may have gone since it was named: what is mapped there now tells, without the loader.
    MEMORY_BASIC_INFORMATION Region{};
    if (!VirtualQuery(Address, &Region, sizeof(Region)) || Region.Type != MEM_IMAGE ||
        Region.AllocationBase != Found->Base)
        return std::nullopt;
    return Found;
}

HMODULE ModuleHandleOf(const void* Address)
{
    if (const std::optional<TNamedModule> Named = NamedModuleOf(Address))
        return static_cast<HMODULE>(const_cast<void*>(Named->Base));
    HMODULE Module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<const wchar_t*>(Address), &Module);
    return Module;
}

std::wstring ModuleOf(const void* Address)
{
    if (const std::optional<TNamedModule> Named = NamedModuleOf(Address))
        return Named->Name;
    const HMODULE Module = ModuleHandleOf(Address);
    return Module ? FileNameOf(ModuleFileName(Module)) : L"";
}

std::wstring ModulePathOf(const void* Address)
{
    const HMODULE Module = ModuleHandleOf(Address);
    return Module ? ModuleFileName(Module) : L"";
}

std::wstring ModuleAndOffset(const void* Address)
{
    const HMODULE Module = ModuleHandleOf(Address);
    if (!Module)
        return L"";
    const auto Offset = static_cast<const char*>(Address) - reinterpret_cast<const char*>(Module);
    return ModuleOf(Address) + L"+0x" + IntToHexW(static_cast<std::uintptr_t>(Offset), 1);
}

std::wstring HexAddress(const void* Address)
{
    return IntToHexW(reinterpret_cast<std::uintptr_t>(Address), sizeof(void*) * 2);
}

const void* ThreadStartAddress(HANDLE Thread) noexcept
{
    constexpr int Win32StartAddress = 9;  // ThreadQuerySetWin32StartAddress
    const void* Start = nullptr;
    if (!QueryInformationThread || QueryInformationThread(Thread, Win32StartAddress, &Start, sizeof Start, nullptr) < 0)
        return nullptr;
    return Start;
}
