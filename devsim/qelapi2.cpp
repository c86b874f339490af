// Simulated QEL device: a time-driven stand-in for qelapi2.dll so the tool can run without hardware.
#include <windows.h>

namespace {
constexpr ULONGLONG BootMilliseconds = 1000;
constexpr ULONGLONG RestartMilliseconds = 2000;

constexpr int StatusBusy = 0;
constexpr int StatusReady = 1;
constexpr int StatusReadyInAtMode = 2;

// The tool calls in from its UI thread only, so plain globals need no locking.
bool Initialised = false;
bool InAtMode = false;
ULONGLONG BusyUntil = 0;

// Status is derived from the clock on every read, which keeps the model free of threads and timers.
void BecomeBusyFor(ULONGLONG Milliseconds)
{
    BusyUntil = GetTickCount64() + Milliseconds;
}
}  // namespace

extern "C" int __stdcall QEL_Init(int Mode)
{
    // The real library has one mode that the tool uses; the simulation accepts any value the same way.
    static_cast<void>(Mode);
    Initialised = true;
    InAtMode = false;
    BecomeBusyFor(BootMilliseconds);
    return 0;
}

extern "C" int __stdcall Mode_SwitchToAT()
{
    if (!Initialised) {
        return 1;
    }
    // The switch is queued behind any restart in progress, so it only shows once the device is ready again.
    InAtMode = true;
    return 0;
}

extern "C" int __stdcall QEL_GetStatus()
{
    if (!Initialised || GetTickCount64() < BusyUntil) {
        return StatusBusy;
    }
    return InAtMode ? StatusReadyInAtMode : StatusReady;
}

extern "C" int __stdcall QEL_Restart()
{
    if (!Initialised) {
        return 1;
    }
    // A restart brings the device back up in normal mode, as a power cycle would.
    InAtMode = false;
    BecomeBusyFor(RestartMilliseconds);
    return 0;
}
