// The watchdog of the window's thread: when a guarded call has not returned for a while, a box says
// which call it is, and offers to end the program or to wait for it.
#pragma once

#include "CallWatch.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// When the box comes: pure timing, so that tests can run it on a clock of their own.
class THangSchedule {
public:
    struct TLimits {
        // After this long Windows itself calls a window that reads no messages "not responding".
        TCallWatch::TClock::duration First = std::chrono::seconds(5);
        // After Wait, the box comes again when the call has run this much longer.
        TCallWatch::TClock::duration AfterWait = std::chrono::seconds(30);
    };
    enum class TAction { None, Show, Update, Hide };

    explicit THangSchedule(TLimits Limits) : FLimits(Limits) {}

    // What the box does after a look that found Call, or no call. WaitsForTheUser says that the
    // call waits in a window of outside code's own that the user can answer (its message box):
    // that is no hang, and the box comes only once the call has run First longer after it.
    TAction Decide(const std::optional<TCallWatch::TCall>& Call, bool WaitsForTheUser = false);
    // The user chose to wait for the call in the box: it closes, and comes again later.
    void Wait();

    const TLimits& Limits() const { return FLimits; }

private:
    TLimits FLimits;
    bool FShown = false;
    unsigned FSequence = 0;  // the call that the schedule is about; even for none
    TCallWatch::TClock::duration FDue{}, FRunning{};
};

// Watches the guarded calls of the thread that creates it from a process of its own: the program
// started again as the watchdog's helper, which looks at the calls and shows the box. A call that
// hangs may hold whatever the program's own threads need (the heap's lock, the C runtime's, the
// loader's), so from the look to the box on screen, and to End, nothing runs in the program: the
// calling thread marks its calls on a page that the two processes share, and the helper reads it.
// The box is a dialog, top-most and owned by no window, captioned Title. No box comes while the
// call waits in a window of its own that the user can answer: a top-level window that outside
// code made on the watched thread during a guarded call, visible and enabled, while the thread
// answers messages. "End" ends the program at once with exit code 0, running nothing more of the
// code that hangs; "Wait" closes the box until the call has run AfterWait longer. The box closes
// by itself once the call returns.
class THangWatchdog {
public:
    // Marks the guarded calls of the calling thread for the helper. Throws Exception when the page
    // that they share cannot be made.
    explicit THangWatchdog(const std::wstring& Title, THangSchedule::TLimits Limits = {});
    // Starts the helper, which watches from then on: outside code comes next. Starting a process
    // needs the heap's lock and may need the loader's, which outside code may hold once it runs, so
    // this comes first. Throws Exception when the helper cannot start.
    void BeginWatching();
    ~THangWatchdog();
    THangWatchdog(const THangWatchdog&) = delete;
    THangWatchdog& operator=(const THangWatchdog&) = delete;

    void SetTitle(const std::wstring& Title);

private:
    class TProgramSide;
    std::unique_ptr<TProgramSide> FProgramSide;
    struct THookDeleter {
        void operator()(void* Hook) const;
    };
    // Notes the windows that outside code makes on the watched thread.
    std::unique_ptr<void, THookDeleter> FWindowHook;
};

// The box's text about the call CallName of the program Program, which has run Running:
// "QEL_GetStatus of qelapi2.dll has not returned for 6 seconds. ...". Where the program still
// answers messages meanwhile (Answering), it says so rather than that the program cannot respond.
std::wstring HangText(const std::wstring& Program, const std::wstring& CallName, TCallWatch::TClock::duration Running,
                      bool Answering = false);
