// What the units of the fault guard share among themselves: the state that it keeps per thread,
// and what each unit does for RunGuarded (FaultGuard.cpp), which ties them together. Not for use
// outside the guard.
#pragma once

#include "FloatingPointState.h"
#include "GuardedCall.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <iterator>

class TCallWatch;
struct TCallEffects;

// The last fault of one function on this thread, for telling a repeat.
struct TLastFault {
    const void* Function;
    DWORD Code;
    HMODULE Module;
};

// A few functions, the most recent last; the oldest makes room for a new one.
template <class TItem>
struct TRecentFunctions {
    TItem Items[8];
    size_t Count;

    TItem* Find(const void* Function)
    {
        for (size_t Index = 0; Index < Count; ++Index)
            if (Items[Index].Function == Function)
                return &Items[Index];
        return nullptr;
    }
    void Add(const TItem& Item)
    {
        if (Count == std::size(Items))
            std::copy(Items + 1, Items + Count--, Items);
        Items[Count++] = Item;
    }
    void Remove(const void* Function)
    {
        if (TItem* Item = Find(Function))
            std::copy(Item + 1, Items + Count--, Item);
    }
};

struct TWarnedFunction {
    const void* Function;
};

// What the guard keeps per thread, all zero at first. Reaching a thread-local variable costs a
// call here, so a guarded call looks it up once; and it needs no constructor, which would cost
// another call at every access (constinit says so to the units that only declare it).
struct TGuardThreadState {
    bool PreparedForStackOverflow;
    bool OutsideSettingsKnown;
    // What outside code left at the end of its last call on this thread.
    TFloatingPointSettings OutsideSettings;
    // The functions whose last call faulted: empty unless a function keeps faulting.
    TRecentFunctions<TLastFault> LastFaults;
    // The functions that broke the calling convention, which the user has been told about.
    TRecentFunctions<TWarnedFunction> Reported;
    // Where the thread's guarded calls are marked; null when nobody watches them.
    TCallWatch* Watch;
    // How many guarded calls the thread is in, and whether one of them is ending in abort().
    unsigned GuardedCalls;
    bool Aborting;
    // The outermost of them: its function, and its name where it was given one.
    const void* OutermostFunction;
    const wchar_t* OutermostName;
};
extern constinit thread_local TGuardThreadState GuardThreadState;

// GuardHandler.cpp: the EExternal that a fault caught in a call of Function (named Name, where
// given) becomes; Repeat where it repeats the function's last fault, StackRestored unless an
// overflow left the stack without its limit.
[[noreturn]] void ThrowFault(const EXCEPTION_RECORD& Fault, const void* Function, const wchar_t* Name, bool Repeat,
                             bool StackRestored);

// GccExceptions.cpp: whether Record carries a C++ exception through GCC's unwinder on x86_64, and
// whether it is one of the program's own, which must reach the program's handlers.
bool IsGccException(const EXCEPTION_RECORD& Record);
bool IsOwnCppException(const EXCEPTION_RECORD& Record);

// StackOverflow.cpp: makes the calling thread's room for reporting an overflow, before its first
// guarded call; after an overflow, arms the stack's limit again, and says whether it could.
void PrepareForStackOverflow();
bool RestoreStackLimit();

// AbortCatching.cpp: sets the SIGABRT handlers that turn abort() inside a guarded call into a
// fault of the call; run once, as the program starts.
bool CatchAbortInEveryRuntime();

// ConventionBreaches.cpp: tells the user once per function that it broke the calling convention
// (Outcome.Changes); and fills Effects with what the call did to its caller's state, for a
// checker. Out of line and cold: inlined, FillEffects lengthened every guarded call by some 6 ns
// (GuardCost).
void ReportChanges(TGuardThreadState& Thread, const void* Function, const TCallOutcome& Outcome, unsigned Count);
[[gnu::cold]] void FillEffects(const TCallOutcome& Outcome, const TFloatingPointSettings& Entered,
                               const TFloatingPointSettings& Left, TCallEffects& Effects);
