// The watchdog of the checker's calls into the library: a thread of its own that looks at the
// call in progress, through the same watch as DeviceTest's hang watchdog, and gives a call that
// runs longer than the timeout to its handler. Nothing can take the hanging thread back, so the
// handler ends the process; a call that it has claimed never returns to its caller.
#pragma once

#include "CallWatch.h"
#include "Observations.h"
#include "SysUtils.h"
#include "win32/Win32.h"

#include <functional>

class TCallWatchdog {
public:
    // Starts the thread, and returns once it runs: a thread starts under the loader's lock, which a
    // load that hangs in its initialisation holds for good, so it must run before the first call.
    TCallWatchdog(double TimeoutSeconds, std::function<void(const TCallInProgress&)> OnHang);
    // Stops the thread and waits for it.
    ~TCallWatchdog();
    TCallWatchdog(const TCallWatchdog&) = delete;
    TCallWatchdog& operator=(const TCallWatchdog&) = delete;

    // Runs Action, a call into the library, where the watchdog can see it.
    template <class TAction>
    auto Watched(const TCallInProgress& Call, TAction Action)
    {
        FCurrent = Call;
        FWatch.Enter(nullptr, Call.EntryPoint);
        const TScopeExit Returned([&] {
            if (!FWatch.LeaveUnlessClaimed())
                for (;;)
                    Sleep(INFINITE);  // the handler reports this call and ends the process
        });
        return Action();
    }

private:
    static DWORD WINAPI Watch(void* Watchdog);
    void WatchCalls();

    // How often the thread looks at the call in progress: a call that hangs is given up at most
    // this much after its timeout.
    static constexpr DWORD LookInterval = 50;  // ms

    const double FTimeout;
    const std::function<void(const TCallInProgress&)> FOnHang;
    TCallWatch FWatch;
    TCallInProgress FCurrent;
    // Set when the calls are over; set once the thread runs; the thread.
    TKernelHandle FDone, FWatching, FThread;
};
