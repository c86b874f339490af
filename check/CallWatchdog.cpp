#include "CallWatchdog.h"

#include "Console.h"
#include "Report.h"

#include "FaultGuard.h"

#include <chrono>

TCallWatchdog::TCallWatchdog(double TimeoutSeconds, std::function<void(const TCallInProgress&)> OnHang)
    : FTimeout(TimeoutSeconds), FOnHang(std::move(OnHang))
{
    FDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    FWatching.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (FDone && FWatching)
        FThread.reset(CreateThread(nullptr, 0, &TCallWatchdog::Watch, this, 0, nullptr));
    if (!FThread || WaitForSingleObject(FWatching.get(), INFINITE) != WAIT_OBJECT_0)
        throw Exception(L"Cannot start the thread that watches the calls: " + SysErrorMessage(GetLastError()));
    // What the guard runs outside the calls, the library's callbacks, is watched too.
    WatchGuardedCalls(&FWatch);
}

TCallWatchdog::~TCallWatchdog()
{
    WatchGuardedCalls(nullptr);
    SetEvent(FDone.get());
    WaitForSingleObject(FThread.get(), INFINITE);
}

DWORD WINAPI TCallWatchdog::Watch(void* Watchdog)
{
    // Nothing may leave a thread's function; the process ends either way.
    try {
        static_cast<TCallWatchdog*>(Watchdog)->WatchCalls();
    } catch (...) {
        WriteFailure(CurrentExceptionText());
        TerminateProcess(GetCurrentProcess(), ExitCouldNotRun);
    }
    return 0;
}

void TCallWatchdog::WatchCalls()
{
    const auto Limit = std::chrono::duration<double>(FTimeout);
    SetEvent(FWatching.get());
    while (WaitForSingleObject(FDone.get(), LookInterval) == WAIT_TIMEOUT) {
        const std::optional<TCallWatch::TCall> Call = FWatch.Look(TCallWatch::TClock::now());
        if (Call && Call->Running > Limit && FWatch.Claim(*Call)) {
            // The guard marks the library's callbacks that run outside every call by their name.
            TCallInProgress Hung = FCurrent;
            if (Call->Name != FCurrent.EntryPoint)
                Hung.Callback = Call->Name ? Call->Name : L"code of the library";
            FOnHang(Hung);
        }
    }
}
