// Runs the tool and the hand-written baseline on the scripted device; compares polling, CPU, start-up and
// memory, each as a median with its 95% interval, and judges the goals on those intervals.
#include "BenchReport.h"
#include "Statistics.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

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
