// What outside code imports to end the process, to quit the program or to take its last-chance
// filter goes through the program instead; so do its timer callbacks and hooks, which the guard
// wraps (OutsideCallbacks.cpp). A device library's answer to a fatal error is often
// exit() or ExitProcess, and a window procedure copied from a template posts WM_QUIT; none of
// that is the library's to decide for the program that calls it.
//
// Each module that is loaded from outside the Windows folder (a device library and what it brings
// along) has the matching entries of its import address table pointed at the functions here, as
// soon as the loader has bound them and before its DllMain runs; GetProcAddress, redirected the
// same way, hands out the same functions. Where outside code may be stopped (inside a guarded call,
// or on a thread whose faults end just that thread), a call that would end the process or the
// calling thread raises EndInOutsideCode instead, which ends the guarded call, or the thread, as a
// fault does. Anywhere else each function does what it always did.
#include "FaultGuard.h"

#include "Faults.h"
#include "LoadedImage.h"
#include "Modules.h"
#include "OutsideCallbacks.h"
#include "Win32.h"

#include <atomic>
#include <csignal>
#include <iterator>
#include <utility>

namespace {

bool CanStopOutsideCode()
{
    return InGuardedCall() || CatchesFaultsOfThisThread();
}

[[noreturn]] void Stop(TEndingFunction Function, UINT ExitCode)
{
    const ULONG_PTR Parameters[] = {Function, ExitCode};
    for (;;)  // a handler that tries to continue only raises another exception
        RaiseException(EndInOutsideCode, EXCEPTION_NONCONTINUABLE, static_cast<DWORD>(std::size(Parameters)),
                       Parameters);
}

// The system's own functions, as the loader binds them.
struct TSystemFunctions {
    decltype(&::ExitProcess) ExitProcess;
    decltype(&::TerminateProcess) TerminateProcess;
    decltype(&::ExitThread) ExitThread;
    decltype(&::SetUnhandledExceptionFilter) SetUnhandledExceptionFilter;
    decltype(&::GetProcAddress) GetProcAddress;
    decltype(&::PostQuitMessage) PostQuitMessage;
    decltype(&::SetTimer) SetTimer;
    decltype(&::SetWindowsHookExA) SetWindowsHookExA;
    decltype(&::SetWindowsHookExW) SetWindowsHookExW;
    decltype(&::UnhookWindowsHookEx) UnhookWindowsHookEx;
} System{};

// The C runtimes whose ends are redirected: the one that mingw-w64 code shares (msvcrt.dll) and
// the universal one of Microsoft's compilers since 2015 (ucrtbase.dll).
using TSignalHandler = void(__cdecl*)(int);
struct TRuntime {
    const wchar_t* Module;
    void(__cdecl* Exit)(int);
    void(__cdecl* QuickExit)(int);  // _exit: no cleanups
    void(__cdecl* PlainExit)(int);  // _Exit
    void(__cdecl* AtQuickExit)(int);  // quick_exit
    TSignalHandler(__cdecl* Signal)(int, TSignalHandler);
    // What outside code last asked SIGABRT to do: the program's handler stays in place.
    std::atomic<TSignalHandler> OutsideAbortHandler;
};
TRuntime Runtimes[] = {{L"msvcrt.dll", {}, {}, {}, {}, {}, {SIG_DFL}}, {L"ucrtbase.dll", {}, {}, {}, {}, {}, {SIG_DFL}}};

void WINAPI RedirectedExitProcess(UINT ExitCode)
{
    if (CanStopOutsideCode())
        Stop(EndingExitProcess, ExitCode);
    System.ExitProcess(ExitCode);
}

bool IsOwnProcess(HANDLE Process)
{
    return Process == GetCurrentProcess() || GetProcessId(Process) == GetCurrentProcessId();
}

BOOL WINAPI RedirectedTerminateProcess(HANDLE Process, UINT ExitCode)
{
    if (IsOwnProcess(Process) && CanStopOutsideCode())
        Stop(EndingTerminateProcess, ExitCode);
    return System.TerminateProcess(Process, ExitCode);
}

// A thread of outside code's may end itself; the thread that calls into it may not be ended by it.
void WINAPI RedirectedExitThread(DWORD ExitCode)
{
    if (InGuardedCall())
        Stop(EndingExitThread, ExitCode);
    System.ExitThread(ExitCode);
}

// The C runtime's exit(), _exit(), _Exit() and quick_exit(): Original of runtime Index, which is
// Ending to the user.
template <size_t Index, TEndingFunction Ending, void(__cdecl* TRuntime::*Original)(int)>
void __cdecl RedirectedRuntimeEnd(int ExitCode)
{
    if (CanStopOutsideCode())
        Stop(Ending, static_cast<UINT>(ExitCode));
    (Runtimes[Index].*Original)(ExitCode);
}

// The program's SIGABRT handler turns an abort() of outside code into an exception that the guard
// takes: outside code that set the default action back would otherwise end the process with
// exit code 3. What it asks for is kept and answered as if it had been done.
template <size_t Index>
TSignalHandler __cdecl RedirectedSignal(int Number, TSignalHandler Handler)
{
    if (Number != SIGABRT)
        return Runtimes[Index].Signal(Number, Handler);
    return Runtimes[Index].OutsideAbortHandler.exchange(Handler);
}

// A crash reporter's filter would end the process at the first fault of any thread; the filter
// that ends just the faulting thread stays, and outside code keeps the one that it set.
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> OutsideFilter{nullptr};

LPTOP_LEVEL_EXCEPTION_FILTER WINAPI RedirectedSetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER Filter)
{
    if (!CatchesOtherThreadsFaults())
        return System.SetUnhandledExceptionFilter(Filter);
    return OutsideFilter.exchange(Filter);
}

// The last quit message that outside code posted, for the message loop that receives it. A thread
// of outside code's own may end its loop so at any time: the lock keeps the two apart.
struct TQuitPosted {
    DWORD ThreadId = 0;
    std::wstring By;
};
TQuitPosted LastQuit;
SRWLOCK LastQuitLock = SRWLOCK_INIT;

void WINAPI RedirectedPostQuitMessage(int ExitCode)
{
    const std::wstring Call = GuardedCallInProgress();
    TQuitPosted Posted{GetCurrentThreadId(), Call.empty() ? ModuleOf(__builtin_return_address(0)) : Call};
    {
        const TSrwLockHold Locked(LastQuitLock, TSrwLockHold::Exclusive);
        std::swap(LastQuit, Posted);
    }
    System.PostQuitMessage(ExitCode);
}

// Timer callbacks and hooks of outside code on a thread whose callbacks are guarded go through the
// guard (OutsideCallbacks.cpp).
UINT_PTR WINAPI RedirectedSetTimer(HWND Window, UINT_PTR Id, UINT Elapse, TIMERPROC Callback)
{
    return GuardedSetTimer(System.SetTimer, Window, Id, Elapse, Callback);
}

HHOOK WINAPI RedirectedSetWindowsHookExA(int Kind, HOOKPROC Procedure, HINSTANCE Module, DWORD Thread)
{
    return GuardedSetWindowsHookEx(System.SetWindowsHookExA, Kind, Procedure, Module, Thread);
}

HHOOK WINAPI RedirectedSetWindowsHookExW(int Kind, HOOKPROC Procedure, HINSTANCE Module, DWORD Thread)
{
    return GuardedSetWindowsHookEx(System.SetWindowsHookExW, Kind, Procedure, Module, Thread);
}

BOOL WINAPI RedirectedUnhookWindowsHookEx(HHOOK Hook)
{
    const BOOL Unhooked = System.UnhookWindowsHookEx(Hook);
    if (Unhooked)
        ForgetGuardedHook(Hook);
    return Unhooked;
}

// Each function that is redirected, as the loader binds it, and what takes its place.
struct TRedirect {
    const void* Original;
    const void* Replacement;
};
TRedirect Redirects[32];
size_t RedirectCount = 0;

template <class TFunction>
void Redirect(TFunction& Original, TFunction Replacement)
{
    if (Original && RedirectCount < std::size(Redirects))
        Redirects[RedirectCount++] = {reinterpret_cast<const void*>(Original),
                                      reinterpret_cast<const void*>(Replacement)};
}

const void* ReplacementFor(const void* Function)
{
    for (size_t Index = 0; Index < RedirectCount; ++Index)
        if (Redirects[Index].Original == Function)
            return Redirects[Index].Replacement;
    return nullptr;
}

FARPROC WINAPI RedirectedGetProcAddress(HMODULE Module, LPCSTR Name)
{
    const FARPROC Found = System.GetProcAddress(Module, Name);
    const void* const Replacement = ReplacementFor(reinterpret_cast<const void*>(Found));
    return Replacement ? reinterpret_cast<FARPROC>(const_cast<void*>(Replacement)) : Found;
}

template <class TFunction>
void Bind(TFunction& Function, HMODULE Module, const char* Name)
{
    Function = SystemFunction<TFunction>(Module, Name);
}

// Binds Function to the system's function Name of Module, and points outside code at Replacement.
template <class TFunction>
void RedirectSystem(TFunction& Function, HMODULE Module, const char* Name, TFunction Replacement)
{
    Bind(Function, Module, Name);
    Redirect(Function, Replacement);
}

template <size_t Index>
void BindRuntime(HMODULE Module)
{
    TRuntime& Runtime = Runtimes[Index];
    Bind(Runtime.Exit, Module, "exit");
    Bind(Runtime.QuickExit, Module, "_exit");
    Bind(Runtime.PlainExit, Module, "_Exit");
    Bind(Runtime.AtQuickExit, Module, "quick_exit");
    Bind(Runtime.Signal, Module, "signal");
    Redirect(Runtime.Exit, &RedirectedRuntimeEnd<Index, EndingExit, &TRuntime::Exit>);
    Redirect(Runtime.QuickExit, &RedirectedRuntimeEnd<Index, EndingQuickExit, &TRuntime::QuickExit>);
    Redirect(Runtime.PlainExit, &RedirectedRuntimeEnd<Index, EndingPlainExit, &TRuntime::PlainExit>);
    Redirect(Runtime.AtQuickExit, &RedirectedRuntimeEnd<Index, EndingAtQuickExit, &TRuntime::AtQuickExit>);
    Redirect(Runtime.Signal, &RedirectedSignal<Index>);
}

// Points the entries of Module's import address table that hold a redirected function at its
// replacement.
void RedirectImports(HMODULE Module)
{
    for (const void*& Entry : TLoadedImage(Module).ImportAddressTable()) {
        const void* const Replacement = ReplacementFor(Entry);
        if (!Replacement)
            continue;
        DWORD Protection = 0;
        if (VirtualProtect(&Entry, sizeof(void*), PAGE_READWRITE, &Protection)) {
            Entry = Replacement;
            VirtualProtect(&Entry, sizeof(void*), Protection, &Protection);
        }
    }
}

// The loader's notification of a module that it has mapped and bound, before its DllMain runs.
struct TUnicodeText {
    USHORT Length, MaximumLength;
    const wchar_t* Buffer;
};
struct TLoadedModule {
    ULONG Flags;
    const TUnicodeText* FullName;
    const TUnicodeText* BaseName;
    void* Base;
    ULONG Size;
};
constexpr ULONG ModuleLoaded = 1;
using TNotification = void(CALLBACK*)(ULONG Reason, const TLoadedModule* Module, void* Context);
using TRegisterNotification = LONG(NTAPI*)(ULONG Flags, TNotification Notification, void* Context, void** Cookie);

// The Windows folder, with its final backslash: what lies below it is the system's own.
wchar_t WindowsFolder[MAX_PATH + 1];
int WindowsFolderLength = 0;

bool IsSystemPath(const wchar_t* Path, int Length)
{
    return WindowsFolderLength > 0 && Length > WindowsFolderLength &&
           CompareStringOrdinal(Path, WindowsFolderLength, WindowsFolder, WindowsFolderLength, TRUE) == CSTR_EQUAL;
}

bool IsSystemModule(const TUnicodeText& Path)
{
    return IsSystemPath(Path.Buffer, Path.Length / sizeof(wchar_t));
}

void CALLBACK OnModuleLoaded(ULONG Reason, const TLoadedModule* Module, void*)
{
    if (Reason == ModuleLoaded && Module && Module->FullName && !IsSystemModule(*Module->FullName))
        RedirectImports(static_cast<HMODULE>(Module->Base));
}

bool RedirectEveryLaterModule()
{
    const HMODULE Kernel = GetModuleHandleW(L"kernel32.dll"), User = GetModuleHandleW(L"user32.dll");
    RedirectSystem(System.ExitProcess, Kernel, "ExitProcess", &RedirectedExitProcess);
    RedirectSystem(System.TerminateProcess, Kernel, "TerminateProcess", &RedirectedTerminateProcess);
    RedirectSystem(System.ExitThread, Kernel, "ExitThread", &RedirectedExitThread);
    RedirectSystem(System.SetUnhandledExceptionFilter, Kernel, "SetUnhandledExceptionFilter",
                   &RedirectedSetUnhandledExceptionFilter);
    RedirectSystem(System.GetProcAddress, Kernel, "GetProcAddress", &RedirectedGetProcAddress);
    RedirectSystem(System.PostQuitMessage, User, "PostQuitMessage", &RedirectedPostQuitMessage);
    RedirectSystem(System.SetTimer, User, "SetTimer", &RedirectedSetTimer);
    RedirectSystem(System.SetWindowsHookExA, User, "SetWindowsHookExA", &RedirectedSetWindowsHookExA);
    RedirectSystem(System.SetWindowsHookExW, User, "SetWindowsHookExW", &RedirectedSetWindowsHookExW);
    RedirectSystem(System.UnhookWindowsHookEx, User, "UnhookWindowsHookEx", &RedirectedUnhookWindowsHookEx);
    BindRuntime<0>(GetModuleHandleW(Runtimes[0].Module));
    BindRuntime<1>(LoadLibraryExW(Runtimes[1].Module, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));

    const UINT Length = GetWindowsDirectoryW(WindowsFolder, MAX_PATH);
    if (Length > 0 && Length < MAX_PATH) {
        WindowsFolderLength = static_cast<int>(Length);
        if (WindowsFolder[WindowsFolderLength - 1] != L'\\')
            WindowsFolder[WindowsFolderLength++] = L'\\';
    }
    TRegisterNotification Register{};
    Bind(Register, GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification");
    void* Cookie = nullptr;
    return Register && Register(0, &OnModuleLoaded, nullptr, &Cookie) >= 0;
}

// Before any library is loaded.
[[maybe_unused]] const bool Redirecting = RedirectEveryLaterModule();

}  // namespace

bool IsOutsideCode(const void* Address)
{
    const HMODULE Module = ModuleHandleOf(Address);
    if (!Module)
        return true;  // code made at run time, such as a thunk
    if (Module == GetModuleHandleW(nullptr))
        return false;
    const std::wstring Path = ModuleFileName(Module);
    return !IsSystemPath(Path.c_str(), static_cast<int>(Path.size()));
}

void RedirectImportsOfOutsideCode(void* Module)
{
    RedirectImports(static_cast<HMODULE>(Module));
}

std::optional<std::wstring> TakeQuitPostedByOutsideCode()
{
    TQuitPosted Taken;
    {
        const TSrwLockHold Locked(LastQuitLock, TSrwLockHold::Exclusive);
        if (LastQuit.ThreadId == GetCurrentThreadId())
            std::swap(Taken, LastQuit);
    }
    if (!Taken.ThreadId)
        return std::nullopt;
    return std::move(Taken.By);
}
