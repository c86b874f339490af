// The benchmark's measurements: clocks, CPU time, the Linux side's run time and the call log.
#include "BenchMeasuring.h"

#include "Narrow.h"
#include "ProcessList.h"
#include "Statistics.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <type_traits>

namespace {

// A search handle is ended with FindClose, not CloseHandle, so the plain handle deleter of other
// code would not do here.
struct TFindCloser {
    void operator()(HANDLE Handle) const { FindClose(Handle); }
};
using TFindHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, TFindCloser>;

// The entries of a folder of /proc whose names are numbers: processes in /proc, threads in
// /proc/PID/task. The drive Z: shows the Linux root in a prefix as Wine makes it.
std::vector<std::string> NumberedEntries(const std::string& Folder)
{
    std::vector<std::string> Names;
    WIN32_FIND_DATAW Entry{};
    // The star is appended directly, so Folder has to end in a backslash. Widening character by
    // character is enough for the plain ASCII paths under /proc.
    const HANDLE First = FindFirstFileW(std::wstring(Folder.begin(), Folder.end()).append(L"*").c_str(), &Entry);
    // The failure value is not null, so it has to be caught before the handle goes into
    // TFindHandle, which would pass it to FindClose. A folder that cannot be listed gives an empty
    // list.
    if (First == INVALID_HANDLE_VALUE)
        return Names;
    const TFindHandle Search(First);
    // FindFirstFileW has already filled Entry with the first match, so the body runs once before
    // the search moves on.
    do {
        const std::string Name = Narrow(Entry.cFileName);
        if (!Name.empty() && Name.find_first_not_of("0123456789") == std::string::npos)
            Names.push_back(Name);
    } while (FindNextFileW(Search.get(), &Entry));
    return Names;
}

// The run time of a Linux process between two readings, in milliseconds: each thread's growth,
// a thread that started in between from zero. A thread that ended in between is missed; while a
// program polls, its threads stay.
double RunMillisecondsBetween(const std::map<std::string, std::uint64_t>& Before,
                              const std::map<std::string, std::uint64_t>& After)
{
    // With {7: 5'000'000} before and {7: 8'000'000, 9: 1'000'000} after, the growth is 3'000'000 +
    // 1'000'000 ns, which gives 4 ms.
    std::uint64_t Nanoseconds = 0;
    for (const auto& [Thread, Time] : After) {
        const auto Earlier = Before.find(Thread);
        // The minimum keeps the unsigned subtraction from wrapping round: a reading lower than the
        // earlier one counts as no growth.
        Nanoseconds += Time - (Earlier == Before.end() ? 0 : std::min(Earlier->second, Time));
    }
    return static_cast<double>(Nanoseconds) / 1e6;
}

// The name has to end where the call ends or its arguments begin: "QEL_Init" and "QEL_Init(0)"
// match, "QEL_InitOther" does not.
bool IsCallOf(const std::string& Call, const std::string& EntryPoint)
{
    return Call.rfind(EntryPoint, 0) == 0 && (Call.size() == EntryPoint.size() || Call[EntryPoint.size()] == '(');
}

// The nearest-rank percentile of sorted values.
double Percentile(const std::vector<double>& Sorted, double Fraction)
{
    // Ranks count from 1: of 50 values, 0.99 gives 49.5, rounded up to rank 50 and so index 49.
    // Sorted must not be empty, as there would be no element to return.
    const auto Rank = static_cast<std::size_t>(std::ceil(Fraction * static_cast<double>(Sorted.size())));
    return Sorted[std::clamp<std::size_t>(Rank, 1, Sorted.size()) - 1];
}

}  // namespace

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
    // At 10'000'000 ticks per second, 25'000'003 ticks give 2'000'000 for the whole seconds plus
    // 500'000 for the rest.
    return Ticks / PerSecond * 1'000'000 + Ticks % PerSecond * 1'000'000 / PerSecond;
}

double CpuSeconds(DWORD ProcessId)
{
    const auto Entry = FindProcessEntry(ProcessId);
    // The times are in units of 100 ns, hence 1e7. A process that is no longer listed gives 0, so
    // both readings have to be taken before the program is closed.
    return Entry ? static_cast<double>(Entry->KernelTime.QuadPart + Entry->UserTime.QuadPart) / 1e7 : 0;
}

unsigned long LinuxProcessOf(const std::wstring& FolderPath)
{
    // The closing backslash keeps a run folder ending in "-1" from matching one that ends in
    // "-10".
    const std::string FolderInCommandLine = Narrow(FolderPath) + "\\";
    for (const std::string& Process : NumberedEntries("Z:\\proc\\")) {
        std::ifstream File("Z:\\proc\\" + Process + "\\cmdline", std::ios::binary);
        const std::string CommandLine{std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
        if (CommandLine.find(FolderInCommandLine) != std::string::npos)
            return std::strtoul(Process.c_str(), nullptr, 10);
    }
    return 0;
}

std::map<std::string, std::uint64_t> ThreadRunTimes(unsigned long LinuxProcess)
{
    std::map<std::string, std::uint64_t> Times;
    const std::string Tasks = "Z:\\proc\\" + std::to_string(LinuxProcess) + "\\task\\";
    for (const std::string& Thread : NumberedEntries(Tasks)) {
        std::uint64_t Nanoseconds = 0;
        // Only the first number of the file is read. A thread that ends between the listing and
        // this read is left out instead of being entered with zero.
        if (std::ifstream(Tasks + Thread + "\\schedstat") >> Nanoseconds)
            Times[Thread] = Nanoseconds;
    }
    return Times;
}

std::vector<TLogLine> ReadCallLog(const std::wstring& Path)
{
    std::vector<TLogLine> Lines;
    std::ifstream File(Narrow(Path), std::ios::binary);
    for (std::string Text; std::getline(File, Text);) {
        std::istringstream Words(Text);
        TLogLine Line{};
        // A line that does not begin with a number and a word is skipped. A log that cannot be
        // opened gives no lines, which ComputeIntervals then reports as a missing QEL_Init.
        if (Words >> Line.Microseconds >> Line.Call)
            Lines.push_back(std::move(Line));
    }
    return Lines;
}

void ComputeIntervals(const std::vector<TLogLine>& Log, std::int64_t Start, std::int64_t MeasureEnd, TFigures& Figures)
{
    const auto Init =
        std::find_if(Log.begin(), Log.end(), [](const TLogLine& Line) { return IsCallOf(Line.Call, "QEL_Init"); });
    if (Init == Log.end()) {
        Figures.Problem = "calls.log has no QEL_Init";
        return;
    }
    // The start-up time is stored before the polls are looked at, so a run closed as soon as its
    // window shows still yields a start sample, even if it has too few polls to be Valid.
    Figures.StartToInitMs = static_cast<double>(Init->Microseconds - Start) / 1000.0;
    Figures.Started = true;

    // Only polls before the measurement ended count: closing the window does not belong to the rhythm.
    std::vector<std::int64_t> Polls;
    for (auto Line = Init; Line != Log.end(); ++Line)
        if (IsCallOf(Line->Call, "QEL_GetStatus") && Line->Microseconds <= MeasureEnd)
            Polls.push_back(Line->Microseconds);
    // Three polls give two intervals; the percentile and the maximum below rely on the list not
    // being empty.
    if (Polls.size() < 3) {
        Figures.Problem = "calls.log has fewer than 3 QEL_GetStatus calls";
        return;
    }
    std::vector<double> Intervals;
    for (std::size_t Index = 1; Index < Polls.size(); ++Index)
        Intervals.push_back(static_cast<double>(Polls[Index] - Polls[Index - 1]) / 1000.0);
    std::sort(Intervals.begin(), Intervals.end());
    Figures.Polls = Polls.size();
    // The mean is the whole span over the number of intervals: polls at 0, 10'000 and 21'000
    // microseconds give 21 ms / 2 = 10.5 ms.
    Figures.MeanMs = static_cast<double>(Polls.back() - Polls.front()) / 1000.0 / static_cast<double>(Intervals.size());
    Figures.MedianMs = Median(Intervals);
    Figures.P99Ms = Percentile(Intervals, 0.99);
    Figures.MaxMs = Intervals.back();
    Figures.Valid = true;
}

// From and To have to be the moments of the AtShow and AtEnd readings, or run time and polls would
// cover different spans. A problem here leaves Valid alone, so the run's other figures still
// count.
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
    // 30 ms of run time over 1200 polls gives 30 * 1000 / 1200 = 25. Without polls the figure
    // stays NaN and no reason is recorded.
    if (Polls > 0)
        Figures.LinuxCpuMsPerKPoll =
            RunMillisecondsBetween(Linux.AtShow, Linux.AtEnd) * 1000 / static_cast<double>(Polls);
}
