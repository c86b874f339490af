// Runs the application's message loop inside a test, always with a limit.
#pragma once

#include "Application.h"
#include "Wait.h"

#include <windows.h>

#include <chrono>
#include <functional>

// Runs the message loop until Done holds or Limit, scaled for the machine, has passed; says
// whether Done held.
inline bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit = std::chrono::seconds(5))
{
    return PollUntil(Done, Limit, [] {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
        Application->ProcessMessages();
    });
}

inline void PumpFor(std::chrono::milliseconds Duration)
{
    PumpUntil([] { return false; }, Duration);
}
