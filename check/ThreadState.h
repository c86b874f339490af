// What a call may leave changed of the thread that made it, beyond its registers: the loader's
// lock still held, the thread's priority or the processors it may run on, messages in its queue
// and windows on it. Each is what the caller's own code relies on: a lock held deadlocks the next
// load of any library, a priority raised starves the desktop, and a window on the caller's
// thread lives only while that thread pumps messages.
#pragma once

#include "Report.h"

#include <windows.h>

#include <string>
#include <vector>

struct TThreadState {
    long LoaderLockHeld = 0;  // how many times the thread has entered the loader's lock
    long CriticalSections = 0;  // entered by the library's code and not left
    int Priority = THREAD_PRIORITY_NORMAL;
    ULONG_PTR Affinity = 0;
    DWORD QueuedMessages = 0;  // the QS_ flags of what waits in the queue
    unsigned Windows = 0;      // top-level windows of the thread

    // The calling thread's state now: a few calls into the system, some 100 µs under Wine.
    static TThreadState OfThisThread();
    // The same as Known, but for the loader's lock and the critical sections as they are now,
    // which are read from memory.
    static TThreadState LoaderLockNow(TThreadState Known);
};

// What After has changed from Before, in words ("leaves the loader's lock held"), each with the
// finding that it is; empty when nothing.
struct TThreadChange {
    const char* Finding;
    TVerdict Severity;
    std::wstring Text;
};
std::vector<TThreadChange> ThreadChanges(const TThreadState& Before, const TThreadState& After);

// Undoes what can be undone of a call's changes, so that the check can go on and the next call
// is judged on its own: the loader's lock left as often as the call entered it, the priority and
// the processors as they were, and the queue emptied. The windows stay.
void RestoreThreadState(const TThreadState& Before, const TThreadState& After);
