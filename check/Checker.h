// The checks of a device library, in the order of the report's sections: load, exports, calling
// convention, caller's state, calls, faults and resources.
#pragma once

#include "Options.h"
#include "Report.h"

#include <functional>

// Runs the checks and returns the report. Every call into the library is made from this thread,
// under the fault guard. A second thread watches them: when one does not return within the
// timeout, it hands the report so far, with the call that hangs, to Publish and ends the process
// with the report's exit code, since nothing can take the hanging thread back. A failure of the
// checker itself ends the checks: the report then holds what was found so far, and the failure.
TReport CheckLibrary(const TCheckOptions& Options, const std::function<void(const TReport&)>& Publish);
