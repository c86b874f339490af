// The guard's handler, which the system consults once the code inside a guarded call has left an
// exception unhandled: which exceptions the guard takes (all but the unwinding and the program's
// own C++ exceptions), what it keeps of them before anything is unwound, and the EExternal that
// a taken exception becomes once the call is back in RunGuarded.
#include "GuardInternals.h"

#include "CallWatch.h"
#include "FaultSnapshot.h"
#include "Faults.h"
#include "Modules.h"
#include "SysUtils.h"

// Called by the system while it looks for a handler of an exception inside a guarded call.
extern "C" EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD* Record, void* Frame, CONTEXT* Fault, void* Dispatcher)
{
    constexpr DWORD Unwinding = 0x2 | 0x4;  // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
    if ((Record->ExceptionFlags & Unwinding) || IsOwnCppException(*Record))
        return ExceptionContinueSearch;
    TakeFaultSnapshot(*Record, *Fault);
    TCallOutcome& Outcome = *OutcomeOf(Frame);
    Outcome.Fault = *Record;
    Outcome.Faulted = 1;
#if defined(__i386__)
    (void)Dispatcher;
    UnwindToGuard(Frame, Record);
#else
    auto& Context = *static_cast<DISPATCHER_CONTEXT*>(Dispatcher);
    // A GCC runtime's frames unwind an exception of their own runtime's code only towards a
    // handler that the runtime chose itself: any other exception lets their cleanups run and
    // go on unwinding to here.
    constexpr DWORD UnwindCode = 0xC0000027;  // STATUS_UNWIND
    EXCEPTION_RECORD Unwind{};
    Unwind.ExceptionCode = UnwindCode;
    Unwind.ExceptionAddress = Record->ExceptionAddress;
    EXCEPTION_RECORD* const Unwound = IsGccException(*Record) ? &Unwind : Record;
    RtlUnwindEx(Frame, GuardedCallResume, Unwound, nullptr, Context.ContextRecord, Context.HistoryTable);
    return ExceptionContinueSearch;  // never reached: the unwinding resumes in GuardedCall
#endif
}

[[noreturn]] void ThrowFault(const EXCEPTION_RECORD& Fault, const void* Function, const wchar_t* Name, bool Repeat,
                             bool StackRestored)
{
    if (Fault.ExceptionCode == EndInOutsideCode) {
        // Stopped on its way: what it asked for is the whole story, with no fault's address.
        const std::wstring Call = CallName(Function, Name);
        throw EExternal(Call + L" called " + EndingCall(Fault) + L". " + ProgramName() +
                            L" ended the call there and goes on; other programs that use this library would end "
                            L"at this point",
                        Repeat, Fault.ExceptionCode, Fault.ExceptionAddress);
    }
    std::wstring Message = FaultSummary(Fault);
    // A software exception is raised inside the system's RaiseException: name whose call it was.
    const std::wstring Module = ModuleOf(Fault.ExceptionAddress), Called = ModuleOf(Function);
    if (!Called.empty() && CompareStringOrdinal(Module.c_str(), -1, Called.c_str(), -1, TRUE) != CSTR_EQUAL)
        Message += L", during a call into " + Called;
    Message += FaultDetail(Fault);
    const DWORD Code = Fault.ExceptionCode;
    const void* const Address = Fault.ExceptionAddress;
    switch (Code) {
        case EXCEPTION_ACCESS_VIOLATION:
            throw EAccessViolation(Message, Repeat, Code, Address);
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            throw EDivByZero(Message, Repeat, Code, Address);
        case EXCEPTION_STACK_OVERFLOW:
            if (!StackRestored)
                Message += L". The stack cannot take another overflow: restart the program";
            throw EExternal(Message, Repeat, Code, Address);
        default:
            throw EExternal(Message, Repeat, Code, Address);
    }
}
