// The request for a fine clock tick, made while the first holder lives and withdrawn with the last.
#include "FineClockTick.h"

#include "Modules.h"

namespace {

// Windows fires system timers, and ends waits, on its clock tick, about 15.6 ms by default,
// which would turn a 10 ms interval into 15.6. While any TFineClockTick lives (each running timer
// holds one), the process asks for a 1 ms tick; the request is withdrawn when the last one goes.
// The request goes straight to ntdll, which every process has loaded, rather than through
// timeBeginPeriod, whose winmm.dll (and what it pulls in) would lengthen every start.
void RequestFineClockTick(bool Fine)
{
    using TSetTimerResolution = LONG(WINAPI*)(ULONG Resolution, BOOLEAN Set, ULONG * Current);
    static const auto SetTimerResolution =
        SystemFunction<TSetTimerResolution>(L"ntdll.dll", "NtSetTimerResolution");
    ULONG Current = 0;
    if (SetTimerResolution)
        SetTimerResolution(10000, Fine, &Current);  // in units of 100 ns: 1 ms
}

int FineClockTickHolders = 0;

}  // namespace

TFineClockTick::TFineClockTick()
{
    if (FineClockTickHolders++ == 0)
        RequestFineClockTick(true);
}

TFineClockTick::~TFineClockTick()
{
    if (--FineClockTickHolders == 0)
        RequestFineClockTick(false);
}
