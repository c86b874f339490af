// What a call may leave changed of the thread that made it, beyond its registers: the loader's
// lock still held, the thread's priority or the processors it may run on, messages in its queue
// and windows on it. Each is what the caller's own code relies on: a lock held deadlocks the next
// load of any library, a priority raised starves the desktop, and a window on the caller's
// thread lives only while that thread pumps messages.
#pragma once

#include "Report.h"

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

struct TThreadState {
    long LoaderLockHeld = 0;  // how many times the thread has entered the loader's lock
    long CriticalSections = 0;  // entered by the library's code and not left
    const void* CriticalSection = nullptr;  // the last of them, where known
    int Priority = THREAD_PRIORITY_NORMAL;
    ULONG_PTR Affinity = 0;
    // The QS_ flags of what waits in the queue; QS_TIMER only for a timer of the thread's own, not
    // for the checker's (TDispatchProbe), which is due between calls.
    DWORD QueuedMessages = 0;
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
    unsigned Calls = 1;  // that left it so; the locks are looked at after every call

    // Whether it is a lock left held, which a call that faulted left by its unwinding.
    bool IsLockHeld() const;
};
std::vector<TThreadChange> ThreadChanges(const TThreadState& Before, const TThreadState& After);

// The locks that After holds and Before did not, in words: "the loader's lock", "a critical
// section that it entered (qelapi2.dll+0x5040, at 0x6A445040)".
std::vector<std::wstring> LocksTaken(const TThreadState& Before, const TThreadState& After);

// Tells whether a call dispatched its caller's messages: ran a message loop of its own on the
// caller's thread, which can re-enter the caller from inside the call. A message-only window of
// the calling thread keeps a timer whose WM_TIMER waits in the queue, where nothing of the
// checker's takes it between calls; only a message loop inside a call does, and the window counts
// it then. Nothing is added to a call: a loop that runs while the timer is due is found.
class TDispatchProbe {
public:
    TDispatchProbe();  // on the thread that makes the calls, before the library is loaded
    ~TDispatchProbe();
    TDispatchProbe(const TDispatchProbe&) = delete;
    TDispatchProbe& operator=(const TDispatchProbe&) = delete;

    void Start();  // before the first call
    // Whether a call dispatched the window's messages since the last time asked.
    bool Take();

private:
    static LRESULT CALLBACK Procedure(HWND Window, UINT Message, WPARAM WParameter, LPARAM LParameter);

    HWND FWindow = nullptr;
    bool FDispatched = false;
};

// Takes out a quit message that the library posted on the calling thread, when it posted one,
// and returns what posted it ("QEL_Restart of qelapi2.dll"). Left in the queue, it would show as a
// message that a later call left there.
std::optional<std::wstring> TakeQuitPosted();

// Undoes what can be undone of a call's changes, so that the check can go on and the next call
// is judged on its own: the loader's lock left as often as the call entered it, the priority and
// the processors as they were, and the queue emptied. The windows stay.
void RestoreThreadState(const TThreadState& Before, const TThreadState& After);
