// The checks of a device library, in the order of the report's sections: load, exports, calling
// convention, caller's state, calls, call order, faults, resources and unload.
#pragma once

#include "Options.h"
#include "Report.h"

#include <string>

// Runs the checks and returns the report. The library is loaded and called in the checking
// process, started with Arguments, the command line's own; this process loads nothing of it. A
// call that does not return within the timeout, or an end of that process before its work is
// done, ends the check with the report of what it had told so far and of how it stopped. A
// failure of the checker itself ends the checks: the report then holds what was found so far, and
// the failure.
TReport CheckLibrary(const TCheckOptions& Options, const std::wstring& Arguments);
