// The fault guard: calls into outside code that can neither crash the program nor change its state.
#pragma once

#include "ConventionBreaches.h"
#include "FaultSnapshot.h"
#include "SysUtils.h"

class TCallWatch;

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// Calls Function, a function of outside code, with the first Count of Arguments under the fault
// guard, and returns what it left in the result register.
// - Any exception that the code inside does not handle itself, a processor fault or a software
//   exception of any code, unwinds the code's own frames and comes back as an EExternal thrown
//   from here. The unwinding runs the frames' handlers of structured exception handling
//   (__finally), and GCC's cleanups for an exception of GCC's own on x86_64; no other cleanup of
//   C++ code (a std::lock_guard's) runs at a fault. A fault of the same kind as the function's last one, with no
//   normal return between them, is marked as a repeat.
// - Whatever the function does to the registers that its caller may keep values in, and to the
//   direction flag, is undone; and whether it removes its own arguments or leaves them to the
//   caller does not matter. The first time that a function breaks those rules, the guard says so
//   through ReportOutsideCodeWarning.
// - Outside code keeps floating-point settings of its own: each call starts with the settings
//   that outside code left at the end of its last call on this thread, and the caller's come back
//   afterwards. A floating-point exception left pending is raised inside the guard, and values
//   left on the x87 unit's stack are dropped.
// - The thread's last error is what the function left.
// - Where Effects is given, a call that returns fills it with what it did to its caller's state,
//   for a checker of outside code.
// - On a thread whose guarded calls are watched (WatchGuardedCalls), the call is marked on the
//   watch as Function's, or as Name's where given (a KeptName).
std::uintptr_t RunGuarded(const void* Function, const std::uintptr_t (&Arguments)[4], unsigned Count,
                          TCallEffects* Effects = nullptr, const wchar_t* Name = nullptr);

// Whether the calling thread is inside a guarded call. Outside code that runs a message loop of
// its own (waiting for a device with MsgWaitForMultipleObjects, or in a message box of its own)
// dispatches the caller's messages from inside its call: what they would start must wait.
bool InGuardedCall() noexcept;

// The outermost guarded call in progress on the calling thread, named as a watchdog names it
// ("QEL_GetStatus of qelapi2.dll"); empty outside every guarded call.
std::wstring GuardedCallInProgress();

// Inside a guarded call, tells its watch, if any, that the thread has just answered one of the
// program's messages: the call waits in a message loop, not in a hang. A few instructions.
void NoteMessageAnswered() noexcept;

// From now on, outside code that the calling thread's message loops reach with no call of the
// program's runs under the guard, and on the thread's watch as a call named for what it is ("a
// window procedure of qelapi2.dll (message WM_TIMER)"): the procedures of windows made on this
// thread whose procedure is outside code's, and the timer callbacks and hooks that outside code
// sets for this thread. A fault there goes to ApplicationHandleException (HandleCallbackException),
// with that name added to its message, once per kind for each window, timer or hook, and the
// message then has the system's default handling.
void GuardCallbacksOfOutsideCode();

// The imports of the modules that are loaded from outside the Windows folder from the program's
// start on, and of those given here (a library loaded from the system's folders), reach the
// program's own stand-ins for what would end the process, quit the program or take its filter:
// - ExitProcess, TerminateProcess of its own process, and the C runtimes' exit(), _exit(),
//   _Exit() and quick_exit() raise EndInOutsideCode (Faults.h) inside a guarded call, which
//   then ends as a fault, and on a thread whose faults end just that thread, which then ends; and
//   ExitThread does so inside a guarded call. Anywhere else they do what they always did.
// - signal() leaves the program's SIGABRT handler in place, which turns abort() into a fault.
// - SetUnhandledExceptionFilter leaves the filter that ends just a faulting thread in place.
// - PostQuitMessage is noted for TakeQuitPostedByOutsideCode, and posted.
// - SetTimer, SetWindowsHookEx and UnhookWindowsHookEx guard the callbacks that they set for a
//   thread of GuardCallbacksOfOutsideCode.
// GetProcAddress hands out the same stand-ins.
void RedirectImportsOfOutsideCode(void* Module);

// What posted the last quit message that outside code posted on the calling thread, since the
// last time that this was asked: the guarded call in progress then ("QEL_Restart of qelapi2.dll"),
// else the module that posted it ("qelapi2.dll").
std::optional<std::wstring> TakeQuitPostedByOutsideCode();

// From now on the guarded calls of the calling thread are marked on Watch, for a watchdog on
// another thread; null stops that. Watch must outlive the marking.
void WatchGuardedCalls(TCallWatch* Watch);

// An integer or a pointer as the register that passes it.
template <class TValue>
std::uintptr_t AsRegister(TValue Value)
{
    if constexpr (std::is_pointer_v<TValue>)
        return reinterpret_cast<std::uintptr_t>(Value);
    else
        return static_cast<std::uintptr_t>(Value);
}

// Calls a function of outside code under the fault guard and returns its result, filling
// Effects where it is given, and naming the call Name for a watchdog where it is given. It takes
// up to four integer or pointer arguments and returns nothing, an integer or a pointer.
template <class TFunction, class... TArgs>
auto CallGuardedNamed(const wchar_t* Name, TCallEffects* Effects, TFunction Function, TArgs... Args)
{
    using TResult = decltype(Function(Args...));
    static_assert(sizeof...(TArgs) <= 4 && ((std::is_integral_v<TArgs> || std::is_pointer_v<TArgs>)&&...),
                  "the guard passes up to four integer or pointer arguments");
    static_assert(std::is_void_v<TResult> || std::is_integral_v<TResult> || std::is_pointer_v<TResult>,
                  "the guard returns what fits in the result register");
    static_assert(sizeof(std::conditional_t<std::is_void_v<TResult>, char, TResult>) <= sizeof(std::uintptr_t),
                  "the guard returns what fits in the result register");
    const auto Address = reinterpret_cast<const void*>(+Function);  // a plain lambda becomes a function
    const std::uintptr_t Arguments[4] = {AsRegister(Args)...};
    const std::uintptr_t Result = RunGuarded(Address, Arguments, sizeof...(TArgs), Effects, Name);
    if constexpr (std::is_pointer_v<TResult>) {
        return reinterpret_cast<TResult>(Result);
    } else if constexpr (!std::is_void_v<TResult>) {
        // A result narrower than the register fills only its low part.
        using TUnsigned =
            std::make_unsigned_t<std::conditional_t<std::is_same_v<TResult, bool>, unsigned char, TResult>>;
        return static_cast<TResult>(static_cast<TUnsigned>(Result));
    }
}

template <class TFunction, class... TArgs>
auto CallGuardedObserving(TCallEffects* Effects, TFunction Function, TArgs... Args)
{
    return CallGuardedNamed(nullptr, Effects, Function, Args...);
}

template <class TFunction, class... TArgs>
auto CallGuarded(TFunction Function, TArgs... Args)
{
    return CallGuardedNamed(nullptr, nullptr, Function, Args...);
}


// Names what a loaded module is to the program, for the messages about the threads that run its
// code: "the device library" makes "in a thread of the device library".
void SetModuleRole(void* Module, std::wstring Role);

// From now on, a thread other than the calling one whose exception nothing handles is ended
// rather than the process, and its fault is kept until it is taken. Where a Window is given,
// Message is posted to it for each such fault, and once the window is gone faults go where they
// went before. The calling thread's own unhandled exceptions go where they went before.
void CatchOtherThreadsFaults(void* Window = nullptr, unsigned Message = 0);

// A fault that ended a thread other than the catching one.
struct TOtherThreadFault {
    std::wstring Description;  // one sentence
    const void* Address;       // where it was raised
    // A fault of the same kind at the same place came less than ThreadFaultRepeatWindow
    // before: a library that keeps starting threads that fault is told
    // about once, not once a thread, until its threads have behaved for that long.
    bool Repeat;
    TFaultSnapshot Snapshot;  // taken on the thread as it faulted
    std::shared_ptr<const TSystemFault> System;
};
constexpr unsigned ThreadFaultRepeatWindow = 2000;  // ms

// What happened on the threads ended since the last call, oldest first.
std::vector<TOtherThreadFault> TakeOtherThreadsFaults();
