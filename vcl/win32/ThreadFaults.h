// Faults on threads other than the window's: the thread ends, the program goes on.
#pragma once

#include "win32/Win32.h"

#include <string>
#include <vector>

// From now on, a thread other than the calling one whose exception nothing handles is ended
// rather than the process, and Message is posted to Window for it. The calling thread's own
// unhandled exceptions go where they went before.
void CatchOtherThreadsFaults(HWND Window, UINT Message);

// What happened on the threads ended since the last call, oldest first, one sentence each.
std::vector<std::wstring> TakeOtherThreadsFaults();
