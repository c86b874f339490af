// How long a test may wait for something: every limit passes through Scaled, so that a machine
// where everything runs slower (an emulated one) can stretch them all with one setting.
#pragma once

#include <chrono>
#include <cstdlib>

// DEVICETEST_WAIT_SCALE multiplies every limit; 1 when unset, and never less.
inline double WaitScale()
{
    static const double Scale = [] {
        const char* Text = std::getenv("DEVICETEST_WAIT_SCALE");
        const double Value = Text ? std::atof(Text) : 1.0;
        return Value > 1.0 ? Value : 1.0;
    }();
    return Scale;
}

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds Limit)
{
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(Limit.count()) * WaitScale()));
}
