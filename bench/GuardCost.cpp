// What the fault guard costs per call: a trivial function called plainly and through the guard,
// the way the tool polls the device, on a thread whose guarded calls a watchdog watches. Prints
// nanoseconds per call, the median of several batches.
#include "CallWatch.h"
#include "FaultGuard.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

volatile int Status = 1;

__attribute__((noinline)) int __stdcall GetStatus()
{
    return Status;
}

double Seconds()
{
    LARGE_INTEGER Counter{}, Frequency{};
    QueryPerformanceCounter(&Counter);
    QueryPerformanceFrequency(&Frequency);
    return static_cast<double>(Counter.QuadPart) / static_cast<double>(Frequency.QuadPart);
}

// The median over batches of the nanoseconds that one call of Call takes.
template <class TCall>
double NanosecondsPerCall(TCall Call)
{
    constexpr int Batches = 15, CallsPerBatch = 200000;
    std::vector<double> Samples;
    for (int Batch = 0; Batch < Batches; ++Batch) {
        const double Start = Seconds();
        for (int Index = 0; Index < CallsPerBatch; ++Index)
            Call();
        Samples.push_back((Seconds() - Start) * 1e9 / CallsPerBatch);
    }
    std::nth_element(Samples.begin(), Samples.begin() + Batches / 2, Samples.end());
    return Samples[Batches / 2];
}

}  // namespace

int main()
{
    TCallWatch Watch;
    WatchGuardedCalls(&Watch);
    int Sink = 0;
    const double Plain = NanosecondsPerCall([&] { Sink += GetStatus(); });
    const double Guarded = NanosecondsPerCall([&] { Sink += CallGuarded(&GetStatus); });
    std::printf(
        "Fault guard: %.1f ns per guarded call, %.1f ns per plain call, %.1f ns added"
        " (%.4f%% of a 10 ms poll interval)\n",
        Guarded, Plain, Guarded - Plain, (Guarded - Plain) / 1e7 * 100);
    return Sink == 0;
}
