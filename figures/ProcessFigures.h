// What a process holds: threads, handles, GDI and USER objects and private bytes, as the system
// counts them.
#pragma once

#include <windows.h>

#include <optional>

struct TProcessFigures {
    unsigned long Threads = 0;
    unsigned long Handles = 0;
    // Empty where the system does not count them (Wine): a process that has loaded the user
    // interface's libraries always holds some.
    std::optional<unsigned long> GdiObjects, UserObjects;
    unsigned long long PrivateBytes = 0;
};

// The figures of the process Process, whose id is ProcessId; zero for those that the system
// cannot tell.
TProcessFigures ProcessFigures(HANDLE Process, DWORD ProcessId);
