// Programs that the tests and the benchmark start: a process whose handle closes with it, a run
// to the end that reads what the program writes, and the processes that a program started.
#pragma once

#include "Win32.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// How a program starts.
struct TStartup {
    std::wstring Arguments;        // after the program's own path, which the command line opens with
    std::filesystem::path Folder;  // its working folder
    int ShowCommand = -1;          // the show command that it is given, where not negative
    DWORD CreationFlags = 0;
    // Its standard handles; the program inherits handles only where one of them is given.
    HANDLE Input = nullptr, Output = nullptr, Errors = nullptr;
};

// A started program, which the object does not end: it only closes its handles.
class TChildProcess {
public:
    // Throws std::system_error, with the system's error, when the program cannot start.
    TChildProcess(const std::filesystem::path& Program, const TStartup& Startup);

    HANDLE Handle() const { return FProcess.get(); }
    DWORD Id() const { return FId; }
    bool Ended() const;
    // Waits up to Milliseconds, as given, and says whether the process ended.
    bool WaitForEnd(DWORD Milliseconds) const;
    DWORD ExitCode() const;

private:
    TKernelHandle FProcess;
    DWORD FId = 0;
};

// A program that ran to its end: what it wrote to its standard output and standard error.
struct TFinishedRun {
    int ExitCode = -1;
    std::string Output, Errors;
    std::chrono::milliseconds Took{};
    bool LimitReached = false;  // it was ended, with exit code 99, once the limit had passed
};

// Runs Program, reading its standard output and standard error apart, each to its end; one that
// runs longer than LimitMs is ended. Throws as TChildProcess does.
TFinishedRun RunToEnd(const std::filesystem::path& Program, TStartup Startup, DWORD LimitMs);

struct TProcessEntry {
    DWORD Id;
    std::wstring FileName;
};

// The processes whose parent is Parent.
std::vector<TProcessEntry> ChildProcesses(DWORD Parent);
