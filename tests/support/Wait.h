// Waits of the tests: a condition checked until it holds or a limit, scaled for the machine
// (WaitScale.h), has passed. No wait is without a limit.
#pragma once

#include "WaitScale.h"

#include <chrono>
#include <functional>

// Checks Condition, running Between after each miss, until it holds or Limit, scaled for the
// machine, has passed; says whether it held.
bool PollUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit,
               const std::function<void()>& Between);

// The same, sleeping a few milliseconds between the checks.
bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = std::chrono::seconds(5));

// A limit, scaled for the machine, for the Win32 calls that take milliseconds.
unsigned long WaitLimitMs(std::chrono::milliseconds Limit);
