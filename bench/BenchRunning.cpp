// Running one program for the benchmark: its run folder, its start, its window and its end.
#include "BenchRunning.h"

#include "ChildProcess.h"

#include <psapi.h>

#include <cwchar>
#include <iterator>
#include <optional>
#include <system_error>

namespace {

std::string SystemError(const char* What)
{
    return std::string(What) + " failed with error " + std::to_string(GetLastError());
}

std::wstring FileName(const std::wstring& Path)
{
    const std::size_t Slash = Path.find_last_of(L"\\/");
    return Slash == std::wstring::npos ? Path : Path.substr(Slash + 1);
}

// A folder of its own per run, so that each run's calls.log holds that run's calls only.
class TRunFolder {
public:
    TRunFolder()
    {
        static int Serial = 0;
        wchar_t Temporary[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, Temporary);
        // A folder that an earlier run left behind (Wine gives the driver the same process id each
        // time) is passed over.
        do {
            FPath = std::wstring(Temporary) + L"devicetest-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                    std::to_wstring(++Serial);
            FCreated = CreateDirectoryW(FPath.c_str(), nullptr) != 0;
        } while (!FCreated && GetLastError() == ERROR_ALREADY_EXISTS);
    }

    ~TRunFolder()
    {
        if (!FCreated)
            return;
        for (const wchar_t* Name : {L"calls.log", L"status.txt", L"qelapi2.dll"})
            DeleteFileW((FPath + L"\\" + Name).c_str());
        // The tool's box about a call that hangs runs from the same program file in a process of
        // its own, which ends a moment after the program: its file is free once that one is gone.
        for (const std::wstring& Name : FCopiedPrograms)
            for (int Tries = 0; !DeleteFileW((FPath + L"\\" + Name).c_str()) && Tries < 100; ++Tries)
                Sleep(20);
        RemoveDirectoryW(FPath.c_str());
    }

    bool Created() const { return FCreated; }
    std::wstring PathOf(const std::wstring& Name) const { return FPath + L"\\" + Name; }
    const std::wstring& Path() const { return FPath; }
    void Remember(const std::wstring& ProgramName) { FCopiedPrograms.push_back(ProgramName); }

private:
    std::wstring FPath;
    std::vector<std::wstring> FCopiedPrograms;
    bool FCreated = false;
};

struct TWindowSearch {
    DWORD ProcessId = 0;
    HWND Found = nullptr;
};

BOOL CALLBACK MatchWindow(HWND Window, LPARAM Parameter)
{
    auto& Search = *reinterpret_cast<TWindowSearch*>(Parameter);
    DWORD Owner = 0;
    GetWindowThreadProcessId(Window, &Owner);
    wchar_t Caption[16] = {};
    GetWindowTextW(Window, Caption, static_cast<int>(std::size(Caption)));
    if (Owner == Search.ProcessId && IsWindowVisible(Window) && std::wcscmp(Caption, L"Form2") == 0) {
        Search.Found = Window;
        return FALSE;
    }
    return TRUE;
}

// The program's visible "Form2" window, found by process so that both programs are found the same way.
HWND VisibleWindowOf(DWORD ProcessId)
{
    TWindowSearch Search{ProcessId, nullptr};
    EnumWindows(&MatchWindow, reinterpret_cast<LPARAM>(&Search));
    return Search.Found;
}

// Ends the program as a user would; only a program that ignores that is terminated, by its own handle.
void CloseProgram(HWND Window, HANDLE Process)
{
    PostMessageW(Window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(Process, 10'000) == WAIT_OBJECT_0)
        return;
    std::fprintf(stderr, "  the program was still running 10 s after WM_CLOSE; terminating it\n");
    TerminateProcess(Process, 1);
    WaitForSingleObject(Process, 5'000);
}

}  // namespace

bool WriteTextFile(const std::wstring& Path, const std::string& Text)
{
    const HANDLE File =
        CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        return false;
    DWORD Written = 0;
    const bool Done =
        WriteFile(File, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr) && Written == Text.size();
    CloseHandle(File);
    return Done;
}

TFigures RunOnce(const TProgram& Program, const TOptions& Options, int Seconds)
{
    TFigures Figures;
    TRunFolder Folder;
    if (!Folder.Created()) {
        Figures.Problem = SystemError("CreateDirectoryW");
        return Figures;
    }
    const std::wstring ProgramName = FileName(Program.Path);
    Folder.Remember(ProgramName);
    const std::wstring ProgramCopy = Folder.PathOf(ProgramName);
    if (!CopyFileW(Program.Path.c_str(), ProgramCopy.c_str(), FALSE) ||
        !CopyFileW(Options.DevicePath.c_str(), Folder.PathOf(L"qelapi2.dll").c_str(), FALSE)) {
        Figures.Problem = SystemError("CopyFileW");
        return Figures;
    }
    if (!WriteTextFile(Folder.PathOf(L"status.txt"), "1")) {
        Figures.Problem = SystemError("writing status.txt");
        return Figures;
    }

    TStartup Startup;
    Startup.Folder = Folder.Path();
    Startup.ShowCommand = SW_SHOWNORMAL;
    const std::int64_t Start = MicrosecondsNow();
    std::optional<TChildProcess> Started;
    try {
        Started.emplace(ProgramCopy, Startup);
    } catch (const std::system_error& Error) {
        Figures.Problem = "CreateProcessW failed with error " + std::to_string(Error.code().value());
        return Figures;
    }
    const HANDLE Process = Started->Handle();

    HWND Window = nullptr;
    const std::int64_t ShowLimit = Start + 30'000'000;
    while (!(Window = VisibleWindowOf(Started->Id()))) {
        if (WaitForSingleObject(Process, 5) == WAIT_OBJECT_0 || MicrosecondsNow() > ShowLimit)
            break;
    }
    if (!Window) {
        Figures.Problem = "the window did not become visible";
        if (WaitForSingleObject(Process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(Process, 1);
            WaitForSingleObject(Process, 5'000);
        }
        return Figures;
    }
    // Found before the polling is timed, since the search reads every process's command line.
    TLinuxReadings Linux;
    if (Seconds > 0)
        Linux.Process = LinuxProcessOf(Folder.Path());
    const std::int64_t Shown = MicrosecondsNow();
    const double CpuAtShow = CpuSeconds(Started->Id());
    if (Linux.Process != 0)
        Linux.AtShow = ThreadRunTimes(Linux.Process);

    Sleep(static_cast<DWORD>(Seconds) * 1000);

    const std::int64_t MeasureEnd = MicrosecondsNow();
    const double Cpu = CpuSeconds(Started->Id());
    if (Linux.Process != 0)
        Linux.AtEnd = ThreadRunTimes(Linux.Process);
    Figures.CpuPerWall = Cpu / (static_cast<double>(MeasureEnd - Start) / 1e6);
    Figures.ShownCpuPerWall = (Cpu - CpuAtShow) / (static_cast<double>(MeasureEnd - Shown) / 1e6);
    PROCESS_MEMORY_COUNTERS Memory{};
    Memory.cb = sizeof(Memory);
    if (GetProcessMemoryInfo(Process, &Memory, sizeof(Memory))) {
        Figures.PeakWorkingSetKb = static_cast<double>(Memory.PeakWorkingSetSize) / 1024.0;
        Figures.PeakPagefileKb = static_cast<double>(Memory.PeakPagefileUsage) / 1024.0;
    }
    CloseProgram(Window, Process);

    const std::vector<TLogLine> Log = ReadCallLog(Folder.PathOf(L"calls.log"));
    ComputeIntervals(Log, Start, MeasureEnd, Figures);
    if (Figures.Valid && Seconds > 0)
        CountPerPoll(Log, Shown, MeasureEnd, Linux, Figures);
    return Figures;
}
