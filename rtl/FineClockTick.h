// The system's clock tick at a millisecond, for as long as anything needs it.
#pragma once

// While one lives, the system's clock ticks every millisecond, so that timers and waits of 10 ms
// last 10 ms rather than a default tick of about 15.6 ms. For one thread only, the window's or
// the checker's: the count of holders takes no lock.
class TFineClockTick {
public:
    TFineClockTick();
    ~TFineClockTick();
    TFineClockTick(const TFineClockTick&) = delete;
    TFineClockTick& operator=(const TFineClockTick&) = delete;
};
