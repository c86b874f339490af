// The fault guard: whatever exception outside code leaves unhandled becomes an EExternal, and
// whatever state it breaks is put back. RunGuarded, the one way in, ties its parts together:
//
// - GuardedCall, a few lines of assembly for each processor (GuardedCallX86.cpp,
//   GuardedCallX64.cpp), makes the call. It saves the registers that the calling convention
//   makes the callee preserve, and afterwards tells which ones the callee changed before it
//   restores them all (what that breaks is told by ConventionBreaches.cpp). Its frame carries the
//   handler that the system consults when the code inside leaves an exception unhandled: on i686
//   a record on the FS:[0] chain, on x86_64 the frame's language handler, found through the
//   unwind tables.
// - The handler (GuardHandler.cpp) finds the call's outcome from its frame alone, has the system
//   unwind the frames above it, so that their handlers for unwinding run (what they are, on each
//   build: FaultGuard.h), and resumes in GuardedCall, which returns as if the call had. It lets
//   the program's own C++ exceptions pass (GccExceptions.cpp).
// - Around the call, RunGuarded swaps the floating-point settings (FloatingPointState.h), keeps
//   the stack's guard page armed (StackOverflow.cpp), and tells repeated faults; abort() of
//   outside code becomes a fault of the call (AbortCatching.cpp).
#include "FaultGuard.h"

#include "CallWatch.h"
#include "FaultSnapshot.h"
#include "GuardInternals.h"
#include "Modules.h"

constinit thread_local TGuardThreadState GuardThreadState{};

namespace {

// At the program's start, before any library is loaded, so that an abort() in a library's
// initialisation is caught too. Set off here, in the unit that every user of the guard links:
// the linker takes a unit of a static library only for a name that another one needs, and
// nothing would name AbortCatching.cpp's own initialiser.
[[maybe_unused]] const bool AbortCaught = CatchAbortInEveryRuntime();

// Notes the fault as Function's last one, and says whether it repeats the one before.
bool NoteFault(TGuardThreadState& Thread, const void* Function, const EXCEPTION_RECORD& Fault)
{
    const TLastFault Last{Function, Fault.ExceptionCode, ModuleHandleOf(Fault.ExceptionAddress)};
    if (TLastFault* Known = Thread.LastFaults.Find(Function)) {
        const bool Repeat = Known->Code == Last.Code && Known->Module == Last.Module;
        *Known = Last;
        return Repeat;
    }
    Thread.LastFaults.Add(Last);
    return false;
}

}  // namespace

void WatchGuardedCalls(TCallWatch* Watch)
{
    GuardThreadState.Watch = Watch;
}

bool InGuardedCall() noexcept
{
    return GuardThreadState.GuardedCalls != 0;
}

std::wstring GuardedCallInProgress()
{
    const TGuardThreadState& Thread = GuardThreadState;
    if (!Thread.GuardedCalls)
        return L"";
    return CallName(Thread.OutermostFunction, Thread.OutermostName);
}

void NoteMessageAnswered() noexcept
{
    const TGuardThreadState& Thread = GuardThreadState;
    if (Thread.GuardedCalls && Thread.Watch)
        Thread.Watch->NoteAnswered();
}

std::uintptr_t RunGuarded(const void* Function, const std::uintptr_t (&Arguments)[4], unsigned Count,
                          TCallEffects* Effects, const wchar_t* Name)
{
    TGuardThreadState& Thread = GuardThreadState;
    if (!Thread.PreparedForStackOverflow) {
        PrepareForStackOverflow();
        PrepareFaultSnapshots();
        Thread.PreparedForStackOverflow = true;
    }
    const TFloatingPointSettings Own = TFloatingPointSettings::Current();
    if (!Thread.OutsideSettingsKnown) {
        Thread.OutsideSettings = Own;
        Thread.OutsideSettingsKnown = true;
    }
    if (!Thread.OutsideSettings.SameAs(Own))
        Thread.OutsideSettings.Load();
    TFloatingPointSettings Entered;
    if (Effects)
        Entered = Thread.OutsideSettings;

#if defined(__i386__)
    if (!GuardSlotOffset)
        throw EExternal(L"The fault guard found no free thread slot, and cannot call outside code");
#endif
    void* const Chain = ThreadBlockWord(ChainHeadOffset);
    void* const Slot = ThreadBlockWord(GuardSlotOffset);
    TCallOutcome Outcome;  // GuardedCall fills the rest
    Outcome.Faulted = 0;
    TCallWatch* const Watch = Thread.Watch;
    // The watchdog looks from another process, where only a lasting name can be read.
    if (Watch)
        Watch->Enter(Function, KeptCallName(Function, Name));
    if (Thread.GuardedCalls++ == 0) {
        Thread.OutermostFunction = Function;
        Thread.OutermostName = Name;
    }
    try {
        GuardedCall(Function, Arguments, Count, &Outcome);
    } catch (...) {
        // One of our own C++ exceptions, from a function of ours called through the guard.
        --Thread.GuardedCalls;
        if (Watch)
            Watch->Leave();
        SetThreadBlockWord(ChainHeadOffset, Chain);
        SetThreadBlockWord(GuardSlotOffset, Slot);
        Own.Load();
        throw;
    }
    --Thread.GuardedCalls;
    // An abort() on its way to the guard ends here, whether the guard took it or the code handled it.
    Thread.Aborting = false;
    if (Watch)
        Watch->Leave();
    const DWORD LastError = GetLastError();

    if (Outcome.Faulted) {
        Own.Load();
        const bool Repeat = NoteFault(Thread, Function, Outcome.Fault);
        const bool StackRestored = Outcome.Fault.ExceptionCode != EXCEPTION_STACK_OVERFLOW || RestoreStackLimit();
        ThrowFault(Outcome.Fault, Function, Name, Repeat, StackRestored);
    }
    Thread.OutsideSettings = TFloatingPointSettings::Current();
    if (Effects)
        FillEffects(Outcome, Entered, Thread.OutsideSettings, *Effects);
    if (!Thread.OutsideSettings.SameAs(Own) || X87StackInUse())
        Own.Load();
    if (Thread.LastFaults.Count)
        Thread.LastFaults.Remove(Function);
#if defined(__i386__)
    if (Outcome.ArgumentBytesRemoved != 0 && Outcome.ArgumentBytesRemoved != Count * 4)
        Outcome.Changes |= WrongCleanup;
#endif
    if (Outcome.Changes)
        ReportChanges(Thread, Function, Outcome, Count);
    SetLastError(LastError);
    return Outcome.Result;
}
