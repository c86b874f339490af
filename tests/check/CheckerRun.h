// Running DeviceCheck for the checker's tests: the build's paths, a fresh folder per case, a run
// of the real program with its output and exit code, and its JSON report read back, checked
// against its shape.
#pragma once

#include "JsonValue.h"

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// The checker, the test libraries' folder and the simulated device, as the build gives them.
extern const fs::path Checker, Devices, Simulator;

struct TRun {
    int ExitCode = -1;
    // The standard output, and the standard error, where the checker's messages go and whatever
    // the library's runtime writes.
    std::string Output, Errors;
    std::chrono::milliseconds Took{};
    TValue Report;
    bool OfScriptedDevice = false;  // the library checked is the scripted device, of either convention

    const TValue& Section(const std::string& Key) const;
    std::string Verdict(const std::string& Key) const { return Section(Key)["verdict"].String(); }
    std::string Reasons(const std::string& Key) const;
};

// A folder of its own for one case, removed afterwards.
class TCaseFolder {
public:
    TCaseFolder();
    ~TCaseFolder();
    TCaseFolder(const TCaseFolder&) = delete;
    TCaseFolder& operator=(const TCaseFolder&) = delete;
    const fs::path& Path() const { return FPath; }

private:
    static inline int NextCase = 0;
    fs::path FPath;
};

// What File holds, or nothing when it cannot be read.
std::string FileText(const fs::path& File);

// Runs DeviceCheck (Program) with Arguments in Folder, reading its standard output and its
// standard error apart, each to its end.
TRun RunChecker(const fs::path& Folder, const std::wstring& Arguments, const fs::path& Program = Checker);

// Calls at full speed unless a case says how many: where the waits are stretched (an emulated
// machine), a thousand rather than the checker's 10,000, since every call of the scripted device
// writes a log line, which emulation makes slow; a thousand show every verdict of the cases.
extern const int FullSpeedCalls;

// Arguments for this machine: the call count above, and the checker's limit on one call, 5 s
// unless told, a judgement that no machine stretches, stretched where the waits are.
std::wstring ForThisMachine(std::wstring Arguments);

// Runs the checker with --json and Arguments in Folder, and reads the report back, checking its
// shape.
TRun RunForReport(const fs::path& Folder, const std::wstring& Arguments, const fs::path& Program = Checker);

// A library that a case puts beside the one checked, with its name there.
struct TBeside {
    fs::path Library;
    const wchar_t* Name;
};

// The report on the library Library, copied into a fresh folder with fault.txt holding Faults,
// and the libraries Beside, the working folder of the checker.
TRun Check(const fs::path& Library, const std::string& Faults, const std::wstring& Options,
           const std::vector<TBeside>& Beside = {});

// Whether the Calls section warns only because this machine is slow: where the waits are
// stretched (an emulated machine), the scripted device, which writes a log line at every call,
// takes longer than the 10 ms poll interval, which a checker on a real machine may judge. That
// latency warning of that library is the one finding that such a machine may add.
bool WarnsOfASlowMachine(const TRun& Run);

// The exit code expected of a run whose own finding gives Expected.
int ExitCodeOn(const TRun& Run, int Expected);

// The exit codes beyond a verdict's, as the usage text and the README give them.
constexpr int ExitUnusable = 4, ExitCouldNotRun = 5;

// The test library of that folder of the devices' one.
fs::path Device(const wchar_t* Folder);
