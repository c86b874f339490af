// Runs the tool and the hand-written baseline on the scripted device; compares polling, CPU, start-up and memory.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <winternl.h>

#include "ProcessList.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct TOptions {
    std::wstring OursPath;
    std::wstring BaselinePath;
    std::wstring DevicePath;
    std::wstring SummaryPath;
    int Seconds = 12;
    int Rounds = 5;
    int Starts = 6;
};

// Fewer rounds than this give figures but no verdicts: from two rounds, the CPU ratio moved
// between 1.07 and 1.40 over runs of the same build on a shared machine.
constexpr int MinimumRounds = 5;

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
        FPath = std::wstring(Temporary) + L"devicetest-bench-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(++Serial);
        FCreated = CreateDirectoryW(FPath.c_str(), nullptr) != 0;
    }

    ~TRunFolder()
    {
        if (!FCreated)
            return;
        for (const wchar_t* Name : {L"calls.log", L"status.txt", L"qelapi2.dll"})
            DeleteFileW((FPath + L"\\" + Name).c_str());
        for (const std::wstring& Name : FCopiedPrograms)
            DeleteFileW((FPath + L"\\" + Name).c_str());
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

double Median(std::vector<double> Values)
{
    std::sort(Values.begin(), Values.end());
    const std::size_t Middle = Values.size() / 2;
    return Values.size() % 2 ? Values[Middle] : (Values[Middle - 1] + Values[Middle]) / 2;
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
    PROCESS_INFORMATION Process{};
    std::wstring CommandLine = L"\"" + ProgramCopy + L"\"";
    const std::int64_t Start = MicrosecondsNow();
    if (!CreateProcessW(ProgramCopy.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        Folder.Path().c_str(), &Startup, &Process)) {
        Figures.Problem = SystemError("CreateProcessW");
        return Figures;
    }
    CloseHandle(Process.hThread);

    HWND Window = nullptr;
    const std::int64_t ShowLimit = Start + 30'000'000;
    while (!(Window = VisibleWindowOf(Process.dwProcessId))) {
        if (WaitForSingleObject(Process.hProcess, 5) == WAIT_OBJECT_0 || MicrosecondsNow() > ShowLimit)
            break;
    }
    if (!Window) {
        Figures.Problem = "the window did not become visible";
        if (WaitForSingleObject(Process.hProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(Process.hProcess, 1);
            WaitForSingleObject(Process.hProcess, 5'000);
        }
        CloseHandle(Process.hProcess);
        return Figures;
    }
    const std::int64_t Shown = MicrosecondsNow();
    const double CpuAtShow = CpuSeconds(Process.dwProcessId);

    Sleep(static_cast<DWORD>(Seconds) * 1000);

    const std::int64_t MeasureEnd = MicrosecondsNow();
    const double Cpu = CpuSeconds(Process.dwProcessId);
    Figures.CpuPerWall = Cpu / (static_cast<double>(MeasureEnd - Start) / 1e6);
    Figures.ShownCpuPerWall = (Cpu - CpuAtShow) / (static_cast<double>(MeasureEnd - Shown) / 1e6);
    PROCESS_MEMORY_COUNTERS Memory{};
    Memory.cb = sizeof(Memory);
    if (GetProcessMemoryInfo(Process.hProcess, &Memory, sizeof(Memory))) {
        Figures.PeakWorkingSetKb = static_cast<double>(Memory.PeakWorkingSetSize) / 1024.0;
        Figures.PeakPagefileKb = static_cast<double>(Memory.PeakPagefileUsage) / 1024.0;
    }
    CloseProgram(Window, Process.hProcess);
    CloseHandle(Process.hProcess);

    ComputeIntervals(ReadCallLog(Folder.PathOf(L"calls.log")), Start, MeasureEnd, Figures);
    return Figures;
}

// The median of some samples with the least and the most of them: a figure and how far it moved.
struct TSpread {
    std::size_t Count = 0;
    double Median = NAN, Least = NAN, Most = NAN;
};

TSpread SpreadOf(std::vector<double> Values)
{
    // A ratio over a zero reads NaN; it says nothing, so it is left out rather than sorted in.
    Values.erase(std::remove_if(Values.begin(), Values.end(), [](double Value) { return !std::isfinite(Value); }),
                 Values.end());
    TSpread Spread;
    Spread.Count = Values.size();
    if (Values.empty())
        return Spread;
    const auto [Least, Most] = std::minmax_element(Values.begin(), Values.end());
    Spread.Least = *Least;
    Spread.Most = *Most;
    Spread.Median = Median(std::move(Values));
    return Spread;
}

using TFigureOf = double (*)(const TFigures&);

// One figure over a program's valid runs.
TSpread SpreadOver(const std::vector<TFigures>& Runs, TFigureOf Of)
{
    std::vector<double> Values;
    for (const TFigures& Run : Runs)
        if (Run.Valid)
            Values.push_back(Of(Run));
    return SpreadOf(std::move(Values));
}

double Ratio(double Ours, double Baseline)
{
    return Baseline != 0 ? Ours / Baseline : NAN;
}

// One ratio per round, each from that round's run of each program: the two ran a few seconds
// apart, so a slow spell of the machine weighs on both sides of the same ratio.
TSpread RoundRatios(const std::vector<TFigures>& Ours, const std::vector<TFigures>& Baseline, TFigureOf Of)
{
    std::vector<double> Ratios;
    for (std::size_t Round = 0; Round < std::min(Ours.size(), Baseline.size()); ++Round)
        if (Ours[Round].Valid && Baseline[Round].Valid)
            Ratios.push_back(Ratio(Of(Ours[Round]), Of(Baseline[Round])));
    return SpreadOf(std::move(Ratios));
}

std::size_t ValidRounds(const std::vector<TFigures>& Ours, const std::vector<TFigures>& Baseline)
{
    std::size_t Count = 0;
    for (std::size_t Round = 0; Round < std::min(Ours.size(), Baseline.size()); ++Round)
        Count += Ours[Round].Valid && Baseline[Round].Valid;
    return Count;
}

const char* const TableHeader = "%-16s %7s %8s %8s %8s %8s %9s %9s %10s %11s %11s\n";
const char* const TableRow = "%-16s %7zu %8.3f %8.3f %8.3f %8.3f %9.4f %9.4f %10.1f %11.0f %11.0f\n";

void PrintHeader()
{
    std::printf(TableHeader, "program", "polls", "mean ms", "med ms", "p99 ms", "max ms", "CPU s/s", "shown s/s",
                "start ms", "peak WS KB", "peak PF KB");
}

void PrintRow(const std::string& Label, const TFigures& Figures)
{
    if (!Figures.Valid) {
        std::printf("%-16s failed: %s\n", Label.c_str(), Figures.Problem.c_str());
        return;
    }
    std::printf(TableRow, Label.c_str(), Figures.Polls, Figures.MeanMs, Figures.MedianMs, Figures.P99Ms, Figures.MaxMs,
                Figures.CpuPerWall, Figures.ShownCpuPerWall, Figures.StartToInitMs, Figures.PeakWorkingSetKb,
                Figures.PeakPagefileKb);
}

void PrintRatios(const std::string& Label, const TFigures& Ours, const TFigures& Baseline)
{
    std::printf(
        "%-16s %7.2f %8.3f %8.3f %8.3f %8.3f %9.2f %9.2f %10.2f %11.2f %11.2f\n", Label.c_str(),
        Ratio(static_cast<double>(Ours.Polls), static_cast<double>(Baseline.Polls)),
        Ratio(Ours.MeanMs, Baseline.MeanMs), Ratio(Ours.MedianMs, Baseline.MedianMs), Ratio(Ours.P99Ms, Baseline.P99Ms),
        Ratio(Ours.MaxMs, Baseline.MaxMs), Ratio(Ours.CpuPerWall, Baseline.CpuPerWall),
        Ratio(Ours.ShownCpuPerWall, Baseline.ShownCpuPerWall), Ratio(Ours.StartToInitMs, Baseline.StartToInitMs),
        Ratio(Ours.PeakWorkingSetKb, Baseline.PeakWorkingSetKb), Ratio(Ours.PeakPagefileKb, Baseline.PeakPagefileKb));
}

struct TGoal {
    std::string Name;
    std::string Figure;
    std::string Target;
    bool Met;
    bool Judged = true;
};

std::string Format(const char* Pattern, double Value)
{
    char Text[64];
    std::snprintf(Text, sizeof(Text), Pattern, Value);
    return Text;
}

// "1.07 (0.98-1.21)": the median, then the least and the most. A plain hyphen keeps the report
// ASCII, so that it reads the same whatever code page the console has.
std::string Format(const char* Pattern, const TSpread& Spread, const std::string& Unit = "")
{
    if (Spread.Count == 0)
        return "-";
    return Format(Pattern, Spread.Median) + Unit + " (" + Format(Pattern, Spread.Least) + "-" +
           Format(Pattern, Spread.Most) + ")";
}

struct TFigureRow {
    const char* Name;
    const char* Pattern;
    const char* RatioPattern;
    TFigureOf Of;
};

const TFigureRow FigureRows[] = {
    {"polls", "%.0f", "%.2f", [](const TFigures& Run) { return static_cast<double>(Run.Polls); }},
    {"mean ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MeanMs; }},
    {"median ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MedianMs; }},
    {"p99 ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.P99Ms; }},
    {"max ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MaxMs; }},
    {"CPU s/s", "%.4f", "%.2f", [](const TFigures& Run) { return Run.CpuPerWall; }},
    {"shown s/s", "%.4f", "%.2f", [](const TFigures& Run) { return Run.ShownCpuPerWall; }},
    {"peak WS KB", "%.0f", "%.2f", [](const TFigures& Run) { return Run.PeakWorkingSetKb; }},
    {"peak PF KB", "%.0f", "%.2f", [](const TFigures& Run) { return Run.PeakPagefileKb; }},
};

void PrintSummary(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios)
{
    const char* const Row = "%-12s %-24s %-24s %s\n";
    std::printf(
        "\nOver %zu round(s): the median (least-most) of each program's runs, and of the ratios taken round by "
        "round.\n",
        ValidRounds(Ours.Runs, Baseline.Runs));
    std::printf(Row, "figure", "ours", "baseline", "ours/baseline");
    for (const TFigureRow& Figure : FigureRows)
        std::printf(Row, Figure.Name, Format(Figure.Pattern, SpreadOver(Ours.Runs, Figure.Of)).c_str(),
                    Format(Figure.Pattern, SpreadOver(Baseline.Runs, Figure.Of)).c_str(),
                    Format(Figure.RatioPattern, RoundRatios(Ours.Runs, Baseline.Runs, Figure.Of)).c_str());
    std::printf(Row, "start ms *", Format("%.1f", SpreadOf(Ours.StartSamples)).c_str(),
                Format("%.1f", SpreadOf(Baseline.StartSamples)).c_str(), Format("%.2f", SpreadOf(StartRatios)).c_str());
    std::printf(
        "* every measured start, the rounds' and the start-only ones (%zu and %zu); its ratio is taken per "
        "pair of starts\n  of the two programs one after the other (%zu pairs).\n",
        Ours.StartSamples.size(), Baseline.StartSamples.size(), StartRatios.size());
}

std::vector<TGoal> Goals(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios)
{
    const std::size_t Rounds = ValidRounds(Ours.Runs, Baseline.Runs);
    if (Rounds == 0)
        return {{"run figures", "unavailable", "both programs measured", false}};
    const TSpread MeanMs = SpreadOver(Ours.Runs, [](const TFigures& Run) { return Run.MeanMs; });
    const TSpread P99Ms = SpreadOver(Ours.Runs, [](const TFigures& Run) { return Run.P99Ms; });
    const TSpread CpuRatio = RoundRatios(Ours.Runs, Baseline.Runs, [](const TFigures& Run) { return Run.CpuPerWall; });
    const TSpread StartRatio = SpreadOf(StartRatios);
    const TSpread MemoryRatio =
        RoundRatios(Ours.Runs, Baseline.Runs, [](const TFigures& Run) { return Run.PeakWorkingSetKb; });
    std::vector<TGoal> Result{
        {"mean poll interval", Format("%.3f", MeanMs, " ms"), "within 2% of 10 ms",
         std::fabs(MeanMs.Median - 10.0) <= 0.2},
        {"p99 poll interval", Format("%.3f", P99Ms, " ms"), "<= 15 ms", P99Ms.Median <= 15.0},
        {"CPU ratio", Format("%.2f", CpuRatio), "<= 1.1", CpuRatio.Median <= 1.1},
        {"start ratio", Format("%.2f", StartRatio), "<= 1.2", StartRatio.Median <= 1.2},
        {"peak memory ratio", Format("%.2f", MemoryRatio), "<= 1.2", MemoryRatio.Median <= 1.2},
    };
    for (TGoal& Goal : Result)
        Goal.Judged = Rounds >= MinimumRounds;
    return Result;
}

void WriteSummary(const std::wstring& Path, const std::vector<TGoal>& Goals)
{
    std::string Text;
    for (const TGoal& Goal : Goals) {
        const std::string Result = !Goal.Judged ? "needs " + std::to_string(MinimumRounds) + " rounds"
                                   : Goal.Met   ? "met"
                                                : "not met";
        Text += Goal.Name + "\t" + Goal.Figure + "\t" + Goal.Target + "\t" + Result + "\n";
    }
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
                     "[--seconds=12] [--rounds=5] [--starts=6] [--summary=goals.tsv]\n");
        return 2;
    }

    std::vector<TProgram> Programs = {{"ours", Options.OursPath, {}, {}}, {"baseline", Options.BaselinePath, {}, {}}};
    std::printf(
        "Each run: a fresh folder with the program and the scripted device (status 1), %d s of polling after "
        "the window shows.\nAfter one unmeasured start of each program: %d round(s) of runs, then %d start(s) "
        "of each closed as soon as the window shows; the order flips every time.\n",
        Options.Seconds, Options.Rounds, Options.Starts);
    if (Options.Rounds < MinimumRounds)
        std::printf("Fewer than %d rounds: the figures are shown, the goals are not judged.\n", MinimumRounds);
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
        "end of the measurement.\nCPU s/s: kernel+user seconds per wall second from CreateProcessW; shown s/s: "
        "the same from the window showing on.\nstart ms: from just before CreateProcessW to QEL_Init. "
        "WS: working set, PF: pagefile (private) bytes.\n");

    const std::vector<TGoal> RunGoals = Goals(Programs[0], Programs[1], StartRatios);
    if (!Options.SummaryPath.empty())
        WriteSummary(Options.SummaryPath, RunGoals);
    const bool AllRan = std::all_of(Programs.begin(), Programs.end(), [](const TProgram& Program) {
        return std::all_of(Program.Runs.begin(), Program.Runs.end(), [](const TFigures& Run) { return Run.Valid; });
    });
    return AllRan ? 0 : 1;
}
