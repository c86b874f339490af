// The checking process's own work: the calls of the check, made by the run, with their
// observations sent to DeviceCheck through the link to it as they come.
#pragma once

#include "Options.h"

// The check in the checking process, with the handles that the command line gives: the library's
// calls, their observations sent to DeviceCheck as they come. Never returns: the process ends
// once the last word is sent, and no ending of the library's own runs.
[[noreturn]] void CheckInThisProcess(const TCheckOptions& Options, const wchar_t* Handles);
