// The checks of a device library, in the order of the report's sections: load, exports, calling
// convention, caller's state, calls, faults and resources.
#pragma once

#include "Report.h"

#include <functional>
#include <string>

struct TCheckOptions {
    std::wstring Path;      // the library's full path; empty to look for qelapi2.dll as DeviceTest does
    unsigned Calls = 10000;  // QEL_GetStatus at full speed
    double Seconds = 5;      // QEL_GetStatus at 100 Hz, as DeviceTest polls
    double Timeout = 5;      // seconds that any one call may take
    bool Restart = true;     // whether to call QEL_Restart and Mode_SwitchToAT
};

// Runs the checks and returns the report. Every call into the library is made from this thread,
// under the fault guard. A second thread watches them: when one does not return within the
// timeout, it hands the report so far, with the call that hangs, to Publish and ends the process
// with the report's exit code, since nothing can take the hanging thread back. A failure of the
// checker itself ends the checks: the report then holds what was found so far, and the failure.
TReport CheckLibrary(const TCheckOptions& Options, const std::function<void(const TReport&)>& Publish);

// What the exception being handled says, whatever its kind.
std::wstring CurrentExceptionText();
