// What a check of a device library is asked to do, from DeviceCheck's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct TCheckOptions {
    std::wstring Path;       // the library's full path; empty to look for qelapi2.dll as DeviceTest does
    unsigned Calls = 10000;  // QEL_GetStatus at full speed
    double Seconds = 5;      // QEL_GetStatus at 100 Hz, as DeviceTest polls
    double Timeout = 5;      // seconds that any one call may take
    bool Restart = true;     // whether to call QEL_Restart and Mode_SwitchToAT
    // 1: the calls as DeviceTest makes them; 2: also in other orders; 3: those repeated more, and
    // longer runs (the command line's part).
    unsigned Strictness = 1;
    std::optional<std::uint32_t> Seed;  // of the orders' choices; empty: one from the clock
    bool Unload = false;      // whether to unload the library after the calls, as DeviceTest does as it ends
    std::wstring DumpFolder;  // where to write minidumps at faults and hangs; empty for none
};
