// What the benchmark measures of one run: the figures, the clock that the scripted device's log
// shares, CPU time from Wine's process list and from the Linux side, and the poll intervals of
// the device's call log.
#pragma once

#include <windows.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// The same conversion the scripted device uses, split so that the product cannot overflow, so
// that both sides of the comparison count the same microseconds.
std::int64_t MicrosecondsNow();

// Kernel plus user time of another process in seconds, from the system's process list. Wine's
// GetProcessTimes answers for another process with the caller's own times, while its process list
// carries the kernel's accounting of the right process; on Windows the two agree.
double CpuSeconds(DWORD ProcessId);

// The Linux process that Wine runs a program in, or 0 where none is found. Wine gives that process
// the command line that the program was started with, which names the run's own folder.
unsigned long LinuxProcessOf(const std::wstring& FolderPath);

// The nanoseconds that each thread of a Linux process has run, by thread: the first figure of
// /proc/PID/task/TID/schedstat, the run time that perf's task-clock counts too. Empty where none
// can be read.
std::map<std::string, std::uint64_t> ThreadRunTimes(unsigned long LinuxProcess);

struct TLogLine {
    std::int64_t Microseconds;
    std::string Call;
};

// calls.log holds "<microseconds> <call>" lines; a call with arguments reads "QEL_Init(0)".
std::vector<TLogLine> ReadCallLog(const std::wstring& Path);

// The start-up time and the poll intervals of a run that started at Start (microseconds) and was
// measured until MeasureEnd.
void ComputeIntervals(const std::vector<TLogLine>& Log, std::int64_t Start, std::int64_t MeasureEnd, TFigures& Figures);

// Readings of a program's Linux process when the window showed and when the polling ended.
struct TLinuxReadings {
    unsigned long Process = 0;
    std::map<std::string, std::uint64_t> AtShow, AtEnd;
};

// The Linux process's run time per 1000 of the polls made between the two readings.
void CountPerPoll(const std::vector<TLogLine>& Log, std::int64_t From, std::int64_t To, const TLinuxReadings& Linux,
                  TFigures& Figures);
