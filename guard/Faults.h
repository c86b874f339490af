// How a fault is described to the user: by its kind, its address, and the modules involved.
// Shared by the fault guard and the catching of other threads' faults.
#pragma once

#include "Win32.h"

#include <string>

// What the fault guard raises where outside code calls the C runtime's abort() during a guarded
// call, or on a thread whose faults end just that thread: a failed assertion, or a C++ exception
// that the code's own runtime found no handler for.
constexpr DWORD AbortInOutsideCode = 0xE0414254;  // "ABT"

// What the guard raises where outside code calls a function that would end the process (or,
// inside a guarded call, the calling thread), and may be stopped: ExceptionInformation[0] is the
// function, one of these, and [1] the exit code that it was given.
constexpr DWORD EndInOutsideCode = 0xE0454E44;  // "END"
enum TEndingFunction : ULONG_PTR {
    EndingExitProcess,
    EndingTerminateProcess,
    EndingExitThread,
    EndingExit,
    EndingQuickExit,
    EndingPlainExit,
    EndingAtQuickExit,
};

// "ExitProcess with exit code 7": what an EndInOutsideCode record asks for.
std::wstring EndingCall(const EXCEPTION_RECORD& Fault);

// Whether an exception that nothing on the calling thread handles ends just this thread, as a
// thread other than the one that catches other threads' faults (CatchOtherThreadsFaults).
bool CatchesFaultsOfThisThread();
// Whether the program catches the faults of threads other than one of its own at all.
bool CatchesOtherThreadsFaults();

// Whether Address is outside code's: in a module loaded from outside the Windows folder other
// than the program, or in none.
bool IsOutsideCode(const void* Address);

// The kind of a fault in words: "Access violation", or "External exception E0001234" for a code
// that has no name.
std::wstring FaultKind(const EXCEPTION_RECORD& Fault);

// "Access violation at address 0040ABCD in module qelapi2.dll": the kind, or the code where the
// kind has no name, then where it happened. FaultDetail gives what follows it.
std::wstring FaultSummary(const EXCEPTION_RECORD& Fault);

// ". Read of address 00000000" for the faults that carry their access and its target; empty for
// the others.
std::wstring FaultDetail(const EXCEPTION_RECORD& Fault);

// What the module's threads are called in messages: "the device library" where the program named
// the module's role, else "module qelapi2.dll"; empty outside every module.
std::wstring ModuleRole(const void* Address);
// Whether the program named the role of the module that holds Address.
bool HasModuleRole(const void* Address);
