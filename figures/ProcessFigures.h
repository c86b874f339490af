// What a process holds: threads, handles and private bytes, as the system counts them.
#pragma once

#include <windows.h>

struct TProcessFigures {
    unsigned long Threads = 0;
    unsigned long Handles = 0;
    unsigned long long PrivateBytes = 0;
};

// The figures of the process Process, whose id is ProcessId; zero for those that the system
// cannot tell.
TProcessFigures ProcessFigures(HANDLE Process, DWORD ProcessId);
