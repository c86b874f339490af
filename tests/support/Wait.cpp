// Waits with a limit, on the steady clock.
#include "Wait.h"

#include <windows.h>

bool PollUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit,
               const std::function<void()>& Between)
{
    const auto Deadline = std::chrono::steady_clock::now() + Scaled(Limit);
    while (!Condition()) {
        // The clock is read only after a miss, so Condition is checked at least once, even with a
        // Limit of zero.
        if (std::chrono::steady_clock::now() >= Deadline)
            return false;
        Between();
    }
    return true;
}

bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit)
{
    return PollUntil(Condition, Limit, [] { Sleep(5); });
}

unsigned long WaitLimitMs(std::chrono::milliseconds Limit)
{
    // Callers pass the unscaled limit: at a scale of 2, 5 s gives 10000.
    return static_cast<unsigned long>(Scaled(Limit).count());
}
