// Runs the tool and the hand-written baseline on the scripted device; compares polling, CPU, start-up and
// memory, each as a median with its 95% interval, and judges the goals on those intervals.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <winternl.h>

#include "ProcessList.h"
#include "Statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace {

struct TOptions {
    std::wstring OursPath;
    std::wstring BaselinePath;
    std::wstring DevicePath;
    std::wstring SummaryPath;
    int Seconds = 12;
    int Rounds = 20;
    int Starts = 30;
};

struct THandleCloser {
    void operator()(HANDLE Handle) const { CloseHandle(Handle); }
};
using THandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, THandleCloser>;

struct TFindCloser {
    void operator()(HANDLE Handle) const { FindClose(Handle); }
};
using TFindHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, TFindCloser>;

// The figures of one run of one program; Valid is false when the run failed, and Problem says why.
struct TFigures {
    bool Valid = false;
    bool Started = false;
    std::string Problem;
    std::size_t Polls = 0;
    double MeanMs = 0, MedianMs = 0, P99Ms = 0, MaxMs = 0;
    double CpuPerWall = 0, ShownCpuPerWall = 0;
    double StartToInitMs = 0;
    double PeakWorkingSetKb = 0, PeakPagefileKb = 0;
    // From the Linux side while polling: the run time of the program's process per 1000 polls;
    // NaN where it could not be read, and LinuxCpuProblem says why.
    double LinuxCpuMsPerKPoll = NAN;
    std::string LinuxCpuProblem;
};

struct TProgram {
    std::string Label;
    std::wstring Path;
    std::vector<TFigures> Runs;
    std::vector<double> StartSamples;
};

// The same conversion the scripted device uses, split so that the product cannot overflow, so
// that both sides of the comparison count the same microseconds.
std::int64_t MicrosecondsNow()
{
    static const std::int64_t PerSecond = [] {
        LARGE_INTEGER Frequency{};
        QueryPerformanceFrequency(&Frequency);
        return static_cast<std::int64_t>(Frequency.QuadPart);
    }();
    LARGE_INTEGER Counter{};
    QueryPerformanceCounter(&Counter);
    const std::int64_t Ticks = Counter.QuadPart;
    return Ticks / PerSecond * 1'000'000 + Ticks % PerSecond * 1'000'000 / PerSecond;
}

std::string Narrow(const std::wstring& Text)
{
    if (Text.empty())
        return {};
    const int Length =
        WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0, nullptr, nullptr);
    std::string Result(static_cast<std::size_t>(Length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Length, nullptr,
                        nullptr);
    return Result;
}

std::string SystemError(const char* What)
{
    return std::string(What) + " failed with error " + std::to_string(GetLastError());
}

std::wstring FileName(const std::wstring& Path)
{
    const std::size_t Slash = Path.find_last_of(L"\\/");
    return Slash == std::wstring::npos ? Path : Path.substr(Slash + 1);
}

bool ParseOptions(int Count, wchar_t** Arguments, TOptions& Options)
{
    for (int Index = 1; Index < Count; ++Index) {
        const std::wstring Argument = Arguments[Index];
        const std::size_t Equals = Argument.find(L'=');
        if (Argument.rfind(L"--", 0) != 0 || Equals == std::wstring::npos)
            return false;
        const std::wstring Name = Argument.substr(2, Equals - 2), Value = Argument.substr(Equals + 1);
        if (Name == L"ours")
            Options.OursPath = Value;
        else if (Name == L"baseline")
            Options.BaselinePath = Value;
        else if (Name == L"device")
            Options.DevicePath = Value;
        else if (Name == L"summary")
            Options.SummaryPath = Value;
        else if (Name == L"seconds")
            Options.Seconds = std::max(1, _wtoi(Value.c_str()));
        else if (Name == L"rounds")
            Options.Rounds = std::max(1, _wtoi(Value.c_str()));
        else if (Name == L"starts")
            Options.Starts = std::max(0, _wtoi(Value.c_str()));
        else
            return false;
    }
    return !Options.OursPath.empty() && !Options.BaselinePath.empty() && !Options.DevicePath.empty();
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

// Kernel plus user time of another process in seconds, from the system's process list. Wine's
// GetProcessTimes answers for another process with the caller's own times, while its process list
// carries the kernel's accounting of the right process; on Windows the two agree.
double CpuSeconds(DWORD ProcessId)
{
    const auto Entry = FindProcessEntry(ProcessId);
    return Entry ? static_cast<double>(Entry->KernelTime.QuadPart + Entry->UserTime.QuadPart) / 1e7 : 0;
}

// The entries of a folder of /proc whose names are numbers: processes in /proc, threads in
// /proc/PID/task. The drive Z: shows the Linux root in a prefix as Wine makes it.
std::vector<std::string> NumberedEntries(const std::string& Folder)
{
    std::vector<std::string> Names;
    WIN32_FIND_DATAW Entry{};
    const HANDLE First = FindFirstFileW(std::wstring(Folder.begin(), Folder.end()).append(L"*").c_str(), &Entry);
    if (First == INVALID_HANDLE_VALUE)
        return Names;
    const TFindHandle Search(First);
    do {
        const std::string Name = Narrow(Entry.cFileName);
        if (!Name.empty() && Name.find_first_not_of("0123456789") == std::string::npos)
            Names.push_back(Name);
    } while (FindNextFileW(Search.get(), &Entry));
    return Names;
}

// The Linux process that Wine runs a program in, or 0 where none is found. Wine gives that process
// the command line that the program was started with, which names the run's own folder.
unsigned long LinuxProcessOf(const std::wstring& FolderPath)
{
    const std::string FolderInCommandLine = Narrow(FolderPath) + "\\";
    for (const std::string& Process : NumberedEntries("Z:\\proc\\")) {
        std::ifstream File("Z:\\proc\\" + Process + "\\cmdline", std::ios::binary);
        const std::string CommandLine{std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
        if (CommandLine.find(FolderInCommandLine) != std::string::npos)
            return std::strtoul(Process.c_str(), nullptr, 10);
    }
    return 0;
}

// The nanoseconds that each thread of a Linux process has run, by thread: the first figure of
// /proc/PID/task/TID/schedstat, the run time that perf's task-clock counts too. Empty where none
// can be read.
std::map<std::string, std::uint64_t> ThreadRunTimes(unsigned long LinuxProcess)
{
    std::map<std::string, std::uint64_t> Times;
    const std::string Tasks = "Z:\\proc\\" + std::to_string(LinuxProcess) + "\\task\\";
    for (const std::string& Thread : NumberedEntries(Tasks)) {
        std::uint64_t Nanoseconds = 0;
        if (std::ifstream(Tasks + Thread + "\\schedstat") >> Nanoseconds)
            Times[Thread] = Nanoseconds;
    }
    return Times;
}

// The run time of a Linux process between two readings, in milliseconds: each thread's growth,
// a thread that started in between from zero. A thread that ended in between is missed; while a
// program polls, its threads stay.
double RunMillisecondsBetween(const std::map<std::string, std::uint64_t>& Before,
                              const std::map<std::string, std::uint64_t>& After)
{
    std::uint64_t Nanoseconds = 0;
    for (const auto& [Thread, Time] : After) {
        const auto Earlier = Before.find(Thread);
        Nanoseconds += Time - (Earlier == Before.end() ? 0 : std::min(Earlier->second, Time));
    }
    return static_cast<double>(Nanoseconds) / 1e6;
}

struct TLogLine {
    std::int64_t Microseconds;
    std::string Call;
};

// calls.log holds "<microseconds> <call>" lines; a call with arguments reads "QEL_Init(0)".
std::vector<TLogLine> ReadCallLog(const std::wstring& Path)
{
    std::vector<TLogLine> Lines;
    std::ifstream File(Narrow(Path), std::ios::binary);
    for (std::string Text; std::getline(File, Text);) {
        std::istringstream Words(Text);
        TLogLine Line{};
        if (Words >> Line.Microseconds >> Line.Call)
            Lines.push_back(std::move(Line));
    }
    return Lines;
}

bool IsCallOf(const std::string& Call, const std::string& EntryPoint)
{
    return Call.rfind(EntryPoint, 0) == 0 && (Call.size() == EntryPoint.size() || Call[EntryPoint.size()] == '(');
}

// The nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& Sorted, double Fraction)
{
    const auto Rank = static_cast<std::size_t>(std::ceil(Fraction * static_cast<double>(Sorted.size())));
    return Sorted[std::clamp<std::size_t>(Rank, 1, Sorted.size()) - 1];
}

void ComputeIntervals(const std::vector<TLogLine>& Log, std::int64_t Start, std::int64_t MeasureEnd, TFigures& Figures)
{
    const auto Init =
        std::find_if(Log.begin(), Log.end(), [](const TLogLine& Line) { return IsCallOf(Line.Call, "QEL_Init"); });
    if (Init == Log.end()) {
        Figures.Problem = "calls.log has no QEL_Init";
        return;
    }
    Figures.StartToInitMs = static_cast<double>(Init->Microseconds - Start) / 1000.0;
    Figures.Started = true;

    // Only polls before the measurement ended count: closing the window does not belong to the rhythm.
    std::vector<std::int64_t> Polls;
    for (auto Line = Init; Line != Log.end(); ++Line)
        if (IsCallOf(Line->Call, "QEL_GetStatus") && Line->Microseconds <= MeasureEnd)
            Polls.push_back(Line->Microseconds);
    if (Polls.size() < 3) {
        Figures.Problem = "calls.log has fewer than 3 QEL_GetStatus calls";
        return;
    }
    std::vector<double> Intervals;
    for (std::size_t Index = 1; Index < Polls.size(); ++Index)
        Intervals.push_back(static_cast<double>(Polls[Index] - Polls[Index - 1]) / 1000.0);
    std::sort(Intervals.begin(), Intervals.end());
    Figures.Polls = Polls.size();
    Figures.MeanMs = static_cast<double>(Polls.back() - Polls.front()) / 1000.0 / static_cast<double>(Intervals.size());
    Figures.MedianMs = Median(Intervals);
    Figures.P99Ms = Percentile(Intervals, 0.99);
    Figures.MaxMs = Intervals.back();
    Figures.Valid = true;
}

// Readings of a program's Linux process when the window showed and when the polling ended.
struct TLinuxReadings {
    unsigned long Process = 0;
    std::map<std::string, std::uint64_t> AtShow, AtEnd;
};

// The Linux process's run time per 1000 of the polls made between the two readings.
void CountPerPoll(const std::vector<TLogLine>& Log, std::int64_t From, std::int64_t To, const TLinuxReadings& Linux,
                  TFigures& Figures)
{
    if (Linux.Process == 0) {
        Figures.LinuxCpuProblem = "the program's Linux process was not found under Z:\\proc";
        return;
    }
    if (Linux.AtShow.empty() || Linux.AtEnd.empty()) {
        Figures.LinuxCpuProblem = "Z:\\proc\\" + std::to_string(Linux.Process) + "\\task\\*\\schedstat was not read";
        return;
    }
    const auto Polls = std::count_if(Log.begin(), Log.end(), [&](const TLogLine& Line) {
        return IsCallOf(Line.Call, "QEL_GetStatus") && Line.Microseconds >= From && Line.Microseconds <= To;
    });
    if (Polls > 0)
        Figures.LinuxCpuMsPerKPoll =
            RunMillisecondsBetween(Linux.AtShow, Linux.AtEnd) * 1000 / static_cast<double>(Polls);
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

    STARTUPINFOW Startup{};
    Startup.cb = sizeof(Startup);
    Startup.dwFlags = STARTF_USESHOWWINDOW;
    Startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION Started{};
    std::wstring CommandLine = L"\"" + ProgramCopy + L"\"";
    const std::int64_t Start = MicrosecondsNow();
    if (!CreateProcessW(ProgramCopy.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        Folder.Path().c_str(), &Startup, &Started)) {
        Figures.Problem = SystemError("CreateProcessW");
        return Figures;
    }
    CloseHandle(Started.hThread);
    const THandle Process(Started.hProcess);

    HWND Window = nullptr;
    const std::int64_t ShowLimit = Start + 30'000'000;
    while (!(Window = VisibleWindowOf(Started.dwProcessId))) {
        if (WaitForSingleObject(Process.get(), 5) == WAIT_OBJECT_0 || MicrosecondsNow() > ShowLimit)
            break;
    }
    if (!Window) {
        Figures.Problem = "the window did not become visible";
        if (WaitForSingleObject(Process.get(), 0) != WAIT_OBJECT_0) {
            TerminateProcess(Process.get(), 1);
            WaitForSingleObject(Process.get(), 5'000);
        }
        return Figures;
    }
    // Found before the polling is timed, since the search reads every process's command line.
    TLinuxReadings Linux;
    if (Seconds > 0)
        Linux.Process = LinuxProcessOf(Folder.Path());
    const std::int64_t Shown = MicrosecondsNow();
    const double CpuAtShow = CpuSeconds(Started.dwProcessId);
    if (Linux.Process != 0)
        Linux.AtShow = ThreadRunTimes(Linux.Process);

    Sleep(static_cast<DWORD>(Seconds) * 1000);

    const std::int64_t MeasureEnd = MicrosecondsNow();
    const double Cpu = CpuSeconds(Started.dwProcessId);
    if (Linux.Process != 0)
        Linux.AtEnd = ThreadRunTimes(Linux.Process);
    Figures.CpuPerWall = Cpu / (static_cast<double>(MeasureEnd - Start) / 1e6);
    Figures.ShownCpuPerWall = (Cpu - CpuAtShow) / (static_cast<double>(MeasureEnd - Shown) / 1e6);
    PROCESS_MEMORY_COUNTERS Memory{};
    Memory.cb = sizeof(Memory);
    if (GetProcessMemoryInfo(Process.get(), &Memory, sizeof(Memory))) {
        Figures.PeakWorkingSetKb = static_cast<double>(Memory.PeakWorkingSetSize) / 1024.0;
        Figures.PeakPagefileKb = static_cast<double>(Memory.PeakPagefileUsage) / 1024.0;
    }
    CloseProgram(Window, Process.get());

    const std::vector<TLogLine> Log = ReadCallLog(Folder.PathOf(L"calls.log"));
    ComputeIntervals(Log, Start, MeasureEnd, Figures);
    if (Figures.Valid && Seconds > 0)
        CountPerPoll(Log, Shown, MeasureEnd, Linux, Figures);
    return Figures;
}

using TFigureOf = double (*)(const TFigures&);

// One figure over a program's valid runs.
std::vector<double> ValuesOver(const std::vector<TFigures>& Runs, TFigureOf Of)
{
    std::vector<double> Values;
    for (const TFigures& Run : Runs)
        if (Run.Valid)
            Values.push_back(Of(Run));
    return Values;
}

double Ratio(double Ours, double Baseline)
{
    return Baseline != 0 ? Ours / Baseline : NAN;
}

// One ratio per round, each from that round's run of each program: the two ran a few seconds
// apart, so a slow spell of the machine weighs on both sides of the same ratio.
std::vector<double> RoundRatios(const std::vector<TFigures>& Ours, const std::vector<TFigures>& Baseline, TFigureOf Of)
{
    std::vector<double> Ratios;
    for (std::size_t Round = 0; Round < std::min(Ours.size(), Baseline.size()); ++Round)
        if (Ours[Round].Valid && Baseline[Round].Valid)
            Ratios.push_back(Ratio(Of(Ours[Round]), Of(Baseline[Round])));
    return Ratios;
}

std::size_t ValidRounds(const std::vector<TFigures>& Ours, const std::vector<TFigures>& Baseline)
{
    std::size_t Count = 0;
    for (std::size_t Round = 0; Round < std::min(Ours.size(), Baseline.size()); ++Round)
        Count += Ours[Round].Valid && Baseline[Round].Valid;
    return Count;
}

std::string Format(const char* Pattern, double Value)
{
    if (!std::isfinite(Value))
        return "-";
    char Text[64];
    std::snprintf(Text, sizeof(Text), Pattern, Value);
    return Text;
}

// "1.07 [0.98, 1.21]": the median and its 95% interval; the median alone where too few samples
// give no interval. Plain ASCII, so that the report reads the same whatever code page the console has.
std::string Format(const char* Pattern, const TMedianEstimate& Estimate, const std::string& Unit = "")
{
    if (Estimate.Count == 0)
        return "-";
    std::string Text = Format(Pattern, Estimate.Median) + Unit;
    if (Estimate.HasInterval)
        Text += " [" + Format(Pattern, Estimate.Lower) + ", " + Format(Pattern, Estimate.Upper) + "]";
    return Text;
}

const char* const TableHeader = "%-16s %7s %8s %8s %8s %8s %9s %9s %8s %10s %11s %11s\n";
const char* const TableRow = "%-16s %7s %8s %8s %8s %8s %9s %9s %8s %10s %11s %11s\n";

void PrintHeader()
{
    std::printf(TableHeader, "program", "polls", "mean ms", "med ms", "p99 ms", "max ms", "CPU s/s", "shown s/s",
                "ms/kpoll", "start ms", "peak WS KB", "peak PF KB");
}

void PrintRow(const std::string& Label, const TFigures& Figures)
{
    if (!Figures.Valid) {
        std::printf("%-16s failed: %s\n", Label.c_str(), Figures.Problem.c_str());
        return;
    }
    std::printf(TableRow, Label.c_str(), std::to_string(Figures.Polls).c_str(), Format("%.3f", Figures.MeanMs).c_str(),
                Format("%.3f", Figures.MedianMs).c_str(), Format("%.3f", Figures.P99Ms).c_str(),
                Format("%.3f", Figures.MaxMs).c_str(), Format("%.4f", Figures.CpuPerWall).c_str(),
                Format("%.4f", Figures.ShownCpuPerWall).c_str(), Format("%.2f", Figures.LinuxCpuMsPerKPoll).c_str(),
                Format("%.1f", Figures.StartToInitMs).c_str(), Format("%.0f", Figures.PeakWorkingSetKb).c_str(),
                Format("%.0f", Figures.PeakPagefileKb).c_str());
}

void PrintRatios(const std::string& Label, const TFigures& Ours, const TFigures& Baseline)
{
    const auto Of = [&](double TFigures::*Figure, const char* Pattern) {
        return Format(Pattern, Ratio(Ours.*Figure, Baseline.*Figure));
    };
    std::printf(TableRow, Label.c_str(),
                Format("%.2f", Ratio(static_cast<double>(Ours.Polls), static_cast<double>(Baseline.Polls))).c_str(),
                Of(&TFigures::MeanMs, "%.3f").c_str(), Of(&TFigures::MedianMs, "%.3f").c_str(),
                Of(&TFigures::P99Ms, "%.3f").c_str(), Of(&TFigures::MaxMs, "%.3f").c_str(),
                Of(&TFigures::CpuPerWall, "%.2f").c_str(), Of(&TFigures::ShownCpuPerWall, "%.2f").c_str(),
                Of(&TFigures::LinuxCpuMsPerKPoll, "%.2f").c_str(), Of(&TFigures::StartToInitMs, "%.2f").c_str(),
                Of(&TFigures::PeakWorkingSetKb, "%.2f").c_str(), Of(&TFigures::PeakPagefileKb, "%.2f").c_str());
}

struct TFigureRow {
    const char* Name;
    const char* Pattern;
    const char* RatioPattern;
    TFigureOf Of;
    // For a figure that a machine may not give: why a run lacks it.
    const std::string TFigures::*Problem = nullptr;
};

const TFigureRow FigureRows[] = {
    {"polls", "%.0f", "%.2f", [](const TFigures& Run) { return static_cast<double>(Run.Polls); }},
    {"mean ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MeanMs; }},
    {"median ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MedianMs; }},
    {"p99 ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.P99Ms; }},
    {"max ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MaxMs; }},
    {"CPU s/s", "%.4f", "%.2f", [](const TFigures& Run) { return Run.CpuPerWall; }},
    {"shown s/s", "%.4f", "%.2f", [](const TFigures& Run) { return Run.ShownCpuPerWall; }},
    {"ms/kpoll", "%.2f", "%.2f", [](const TFigures& Run) { return Run.LinuxCpuMsPerKPoll; },
     &TFigures::LinuxCpuProblem},
    {"peak WS KB", "%.0f", "%.2f", [](const TFigures& Run) { return Run.PeakWorkingSetKb; }},
    {"peak PF KB", "%.0f", "%.2f", [](const TFigures& Run) { return Run.PeakPagefileKb; }},
};

// Why no run gave a figure: the first reason that a run gives.
std::string WhyMissing(const TProgram& Ours, const TProgram& Baseline, const std::string TFigures::*Problem)
{
    for (const TProgram* Program : {&Ours, &Baseline})
        for (const TFigures& Run : Program->Runs)
            if (Run.Valid && !(Run.*Problem).empty())
                return Run.*Problem;
    return "no run counted it";
}

void PrintSummary(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios)
{
    const char* const Row = "%-12s %-30s %-30s %s\n";
    std::printf(
        "\nOver %zu round(s): the median [95%% interval] of each program's runs, and of the ratios taken round by "
        "round.\n",
        ValidRounds(Ours.Runs, Baseline.Runs));
    std::printf(Row, "figure", "ours", "baseline", "ours/baseline");
    for (const TFigureRow& Figure : FigureRows) {
        const TMedianEstimate OursFigure = EstimateMedian(ValuesOver(Ours.Runs, Figure.Of));
        const TMedianEstimate BaselineFigure = EstimateMedian(ValuesOver(Baseline.Runs, Figure.Of));
        if (Figure.Problem && OursFigure.Count == 0 && BaselineFigure.Count == 0) {
            std::printf("%-12s not available here (%s)\n", Figure.Name,
                        WhyMissing(Ours, Baseline, Figure.Problem).c_str());
            continue;
        }
        std::printf(
            Row, Figure.Name, Format(Figure.Pattern, OursFigure).c_str(),
            Format(Figure.Pattern, BaselineFigure).c_str(),
            Format(Figure.RatioPattern, EstimateMedian(RoundRatios(Ours.Runs, Baseline.Runs, Figure.Of))).c_str());
    }
    std::printf(Row, "start ms *", Format("%.1f", EstimateMedian(Ours.StartSamples)).c_str(),
                Format("%.1f", EstimateMedian(Baseline.StartSamples)).c_str(),
                Format("%.2f", EstimateMedian(StartRatios)).c_str());
    std::printf(
        "* every measured start, the rounds' and the start-only ones (%zu and %zu); its ratio is taken per "
        "pair of starts\n  of the two programs one after the other (%zu pairs).\n",
        Ours.StartSamples.size(), Baseline.StartSamples.size(), StartRatios.size());
}

struct TGoal {
    std::string Name, Figure, Target, Result;
};

// "met", "missed", or "not decided" with about how many more samples would likely decide it.
std::string Verdict(const TMedianEstimate& Estimate, const TGoalRange& Goal, const std::string& Samples)
{
    const TJudgement Judgement = Judge(Estimate, Goal);
    if (Judgement.Verdict == TVerdict::Met)
        return "met";
    if (Judgement.Verdict == TVerdict::Missed)
        return "missed";
    if (!Estimate.HasInterval)
        return "not decided: an interval needs " + std::to_string(FewestSamplesForInterval()) + " " + Samples;
    if (!Judgement.SamplesToDecide)
        return "not decided: the median is on the limit";
    return "not decided (about " + std::to_string(*Judgement.SamplesToDecide - Estimate.Count) + " more " + Samples +
           " would, estimated)";
}

std::vector<TGoal> Goals(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios)
{
    if (ValidRounds(Ours.Runs, Baseline.Runs) == 0)
        return {{"run figures", "unavailable", "both programs measured", "not measured"}};
    const auto OursFigure = [&](TFigureOf Of) { return EstimateMedian(ValuesOver(Ours.Runs, Of)); };
    const auto RatioOf = [&](TFigureOf Of) { return EstimateMedian(RoundRatios(Ours.Runs, Baseline.Runs, Of)); };
    const auto Goal = [](const char* Name, const TMedianEstimate& Estimate, const char* Pattern, const char* Unit,
                         const char* Target, TGoalRange Range, const char* Samples) {
        return TGoal{Name, Format(Pattern, Estimate, Unit), Target, Verdict(Estimate, Range, Samples)};
    };
    const TMedianEstimate LinuxCpuRatio = RatioOf([](const TFigures& Run) { return Run.LinuxCpuMsPerKPoll; });
    return {
        Goal("mean poll interval", OursFigure([](const TFigures& Run) { return Run.MeanMs; }), "%.3f", " ms",
             "within 2% of 10 ms", {9.8, 10.2}, "rounds"),
        Goal("p99 poll interval", OursFigure([](const TFigures& Run) { return Run.P99Ms; }), "%.3f", " ms", "<= 15 ms",
             {-INFINITY, 15}, "rounds"),
        Goal("CPU ratio while polling", RatioOf([](const TFigures& Run) { return Run.ShownCpuPerWall; }), "%.2f", "",
             "<= 1.1", {-INFINITY, 1.1}, "rounds"),
        LinuxCpuRatio.Count > 0
            ? Goal("CPU ratio per poll, Linux", LinuxCpuRatio, "%.2f", "", "<= 1.1", {-INFINITY, 1.1}, "rounds")
            : TGoal{"CPU ratio per poll, Linux", "-", "<= 1.1",
                    "not available here (" + WhyMissing(Ours, Baseline, &TFigures::LinuxCpuProblem) + ")"},
        Goal("start ratio", EstimateMedian(StartRatios), "%.2f", "", "<= 1.1", {-INFINITY, 1.1}, "pairs of starts"),
        Goal("peak working set ratio", RatioOf([](const TFigures& Run) { return Run.PeakWorkingSetKb; }), "%.2f", "",
             "<= 1.1", {-INFINITY, 1.1}, "rounds"),
        Goal("peak private bytes ratio", RatioOf([](const TFigures& Run) { return Run.PeakPagefileKb; }), "%.2f", "",
             "<= 1.1", {-INFINITY, 1.1}, "rounds"),
    };
}

void WriteSummary(const std::wstring& Path, const std::vector<TGoal>& Goals)
{
    std::string Text;
    for (const TGoal& Goal : Goals)
        Text += Goal.Name + "\t" + Goal.Figure + "\t" + Goal.Target + "\t" + Goal.Result + "\n";
    if (!WriteTextFile(Path, Text))
        std::fprintf(stderr, "cannot write the summary %s\n", Narrow(Path).c_str());
}

}  // namespace

int wmain(int Count, wchar_t** Arguments)
{
    // Binary mode keeps the console runtime from turning line ends into CR LF on the way to the shell.
    _setmode(_fileno(stdout), _O_BINARY);
    TOptions Options;
    if (!ParseOptions(Count, Arguments, Options)) {
        std::fprintf(stderr,
                     "usage: BenchDriver --ours=DeviceTest.exe --baseline=Baseline.exe --device=qelapi2.dll "
                     "[--seconds=12] [--rounds=20] [--starts=30] [--summary=goals.tsv]\n");
        return 2;
    }

    std::vector<TProgram> Programs = {{"ours", Options.OursPath, {}, {}}, {"baseline", Options.BaselinePath, {}, {}}};
    std::printf(
        "Each run: a fresh folder with the program and the scripted device (status 1), %d s of polling after "
        "the window shows.\nAfter one unmeasured start of each program: %d round(s) of runs, then %d pair(s) of "
        "starts closed as soon as the window shows; the order flips every time.\n",
        Options.Seconds, Options.Rounds, Options.Starts);
    if (static_cast<std::size_t>(Options.Rounds) < FewestSamplesForInterval())
        std::printf("Fewer than %zu rounds give no 95%% interval: the figures are shown, the goals not decided.\n",
                    FewestSamplesForInterval());
    std::printf("\n");
    // The first start of a session pays for reading Wine's own DLLs from disk: one start of each
    // program that is not measured keeps that cost out of whichever program would run first.
    for (const TProgram& Program : Programs)
        RunOnce(Program, Options, 0);
    PrintHeader();
    // The order flips every round, so that neither program always runs right after the other.
    std::vector<double> StartRatios;
    for (int Round = 1; Round <= Options.Rounds; ++Round) {
        for (int Step = 0; Step < 2; ++Step) {
            TProgram& Program = Programs[static_cast<std::size_t>((Step + Round + 1) % 2)];
            Program.Runs.push_back(RunOnce(Program, Options, Options.Seconds));
            PrintRow(Program.Label + " #" + std::to_string(Round), Program.Runs.back());
            std::fflush(stdout);
        }
        const TFigures& Ours = Programs[0].Runs.back();
        const TFigures& Baseline = Programs[1].Runs.back();
        if (Ours.Valid && Baseline.Valid)
            PrintRatios("ratio #" + std::to_string(Round), Ours, Baseline);
        if (Ours.Started && Baseline.Started)
            StartRatios.push_back(Ratio(Ours.StartToInitMs, Baseline.StartToInitMs));
    }
    for (TProgram& Program : Programs)
        for (const TFigures& Run : Program.Runs)
            if (Run.Started)
                Program.StartSamples.push_back(Run.StartToInitMs);

    // Start-up time varies most from run to run and costs the least to sample, so it gets more
    // samples of its own: starts that end as soon as the window shows, in pairs like the rounds.
    for (int Sample = 1; Sample <= Options.Starts; ++Sample) {
        TFigures Pair[2];
        for (int Step = 0; Step < 2; ++Step) {
            const std::size_t Index = static_cast<std::size_t>((Step + Sample + 1) % 2);
            Pair[Index] = RunOnce(Programs[Index], Options, 0);
            if (Pair[Index].Started)
                Programs[Index].StartSamples.push_back(Pair[Index].StartToInitMs);
        }
        if (Pair[0].Started && Pair[1].Started)
            StartRatios.push_back(Ratio(Pair[0].StartToInitMs, Pair[1].StartToInitMs));
    }

    PrintSummary(Programs[0], Programs[1], StartRatios);
    std::printf(
        "\npolls: QEL_GetStatus calls counted; intervals run between consecutive ones, from QEL_Init to the "
        "end of the measurement.\nCPU s/s: kernel+user seconds per wall second from CreateProcessW, as Wine's "
        "process list gives them; shown s/s:\n  the same from the window showing on, while polling.\n"
        "ms/kpoll: run time (task-clock) in ms of the program's Linux process per 1000 polls while polling, "
        "from\n  /proc/PID/task/*/schedstat: the kernel's own count, whatever the number of polls that Wine's "
        "timer gave.\nstart ms: from just before CreateProcessW to QEL_Init. WS: working set, PF: pagefile (private) "
        "bytes.\n");

    const std::vector<TGoal> RunGoals = Goals(Programs[0], Programs[1], StartRatios);
    if (!Options.SummaryPath.empty())
        WriteSummary(Options.SummaryPath, RunGoals);
    const bool AllRan = std::all_of(Programs.begin(), Programs.end(), [](const TProgram& Program) {
        return std::all_of(Program.Runs.begin(), Program.Runs.end(), [](const TFigures& Run) { return Run.Valid; });
    });
    return AllRan ? 0 : 1;
}
