// The check of a device library: the run makes the calls and keeps what they show, and the
// section judges make the report of it, at the end or, when a call hangs, on the watchdog's
// thread while the checking thread is stuck in the call.
#include "Checker.h"

#include "CallWatchdog.h"
#include "Console.h"
#include "DeviceLibrary.h"
#include "Dumps.h"
#include "DynLibs.h"
#include "FaultGuard.h"
#include "Observations.h"
#include "Run.h"
#include "SysUtils.h"
#include "sections/Sections.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace {

// The report's sections, in its order: their names in JSON, their headings, the step of the run
// that they judge, their judges, and the time of the run that is theirs alone: the sections that
// judge the calls as DeviceTest makes them in other ways than the Calls section have none.
struct TSectionKind {
    const char* Key;
    const wchar_t* Title;
    TObservations::TStage Stage;
    void (*Judge)(const TObservations&, TSection&);
    TStopwatch TObservations::*Time;
};
using enum TObservations::TStage;
constexpr TSectionKind SectionKinds[] = {
    {"load", L"Load", Loading, JudgeLoad, &TObservations::LoadTime},
    {"exports", L"Exports", Binding, JudgeExports, &TObservations::LookupTime},
    {"calling_convention", L"Calling convention", Calling, JudgeConvention, nullptr},
    {"callers_state", L"Caller's state", Calling, JudgeCallersState, nullptr},
    {"calls", L"Calls", Calling, JudgeCalls, &TObservations::CallTime},
    {"call_order", L"Call order", Calling, JudgeCallOrder, &TObservations::OrderTime},
    {"faults", L"Faults", Calling, JudgeFaults, nullptr},
    {"resources", L"Resources", Calling, JudgeResources, nullptr},
    {"unload", L"Unload", Calling, JudgeUnload, &TObservations::UnloadTime},
};

class TChecker {
public:
    TChecker(const TCheckOptions& Options, const std::function<void(const TReport&)>& Publish)
        : FSeen(Options), FPublish(Publish)
    {
    }

    // The report, whatever happens: a failure of the checker itself ends the check with what it
    // found so far.
    TReport Run()
    {
        try {
            Check();
        } catch (...) {
            FFailure = CurrentExceptionText();
        }
        return Finish();
    }

private:
    void Check()
    {
        const TTimed Timed(FSeen.CheckTime);
        CatchOtherThreadsFaults();
        if (!FSeen.Options.DumpFolder.empty())
            // A dump may take half a minute, or as long as six calls may where that is longer: a
            // machine on which calls are given longer writes dumps slowly too.
            FDumps.emplace(FSeen.Options.DumpFolder,
                           static_cast<DWORD>(std::max(30.0, 6 * FSeen.Options.Timeout) * 1000));
        TCallWatchdog Watchdog(FSeen.Options.Timeout, [this](const TCallInProgress& Call) { Hung(Call); });
        TRun Run(FSeen, Watchdog, FProgress, FDumps ? &*FDumps : nullptr);
        FRun = &Run;
        const TScopeExit Ended([&] { FRun = nullptr; });
        Run.MeasureGuard();
        if (Run.Load() && Run.Bind()) {
            // Named while the loader's lock is free, for the report of a call that hangs holding it.
            NameLoadedModules();
            Run.MakeCalls();
        }
        Run.TakeThreadFaults();
    }

    // On the watchdog's thread: the report of a call that hangs, and the end of the process.
    [[noreturn]] void Hung(const TCallInProgress& Call)
    {
        FSeen.TimedOut = Call;
        if (FDumps)
            FSeen.HangDump = FDumps->Write(Concat({L"hang-", Call.EntryPoint}), nullptr);
        // The checking thread, which takes them otherwise, is stuck. They get no dumps of their
        // own, each of which could wait as long again for a lock that the hanging call holds.
        FRun->TakeThreadFaults(false);
        const TReport Report = Finish();
        FPublish(Report);
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(Report.ExitCode()));
        for (;;)
            Sleep(INFINITE);
    }

    // The report of what is known now.
    TReport Finish()
    {
        FProgress.Clear();
        TReport Report;
        Report.Library = FSeen.Options.Path.empty() ? Utf8ToWide(DeviceLibraryName) : FSeen.Options.Path;
        Report.Failure = FFailure;
        Report.Unusable = FFailure.empty() && !FSeen.Bound;
        Report.Seconds = FSeen.Clock.Seconds(FSeen.CheckTime.Ticks());
        const std::wstring Why = !FFailure.empty() ? L"The check could not go on: " + ErrorBoxText(FFailure)
                                 : !FSeen.Loaded   ? L"The library did not load."
                                 : FSeen.TimedOut && !FSeen.Bound
                                     ? L"A lookup of an entry point hung: nothing was called."
                                     : L"The library lacks entry points: nothing was called.";
        for (const TSectionKind& Kind : SectionKinds) {
            Report.Sections.push_back({});
            TSection& Section = Report.Sections.back();
            Section.Key = Kind.Key;
            Section.Title = Kind.Title;
            // The load and the lookups are judged as far as they came; the calls only when
            // nothing stopped them.
            const bool Reached = FSeen.Stage >= Kind.Stage;
            if (Reached && (Kind.Stage != TObservations::TStage::Calling || FFailure.empty()))
                Kind.Judge(FSeen, Section);
            if (Section.Reasons.empty())
                Section.Judge(TVerdict::Skip, Why);
            if (Kind.Time && (FSeen.*Kind.Time).Ran())
                Section.Seconds = FSeen.Clock.Seconds((FSeen.*Kind.Time).Ticks());
        }
        return Report;
    }

    TObservations FSeen;
    const std::function<void(const TReport&)>& FPublish;
    TProgress FProgress;
    std::optional<TDumpWriter> FDumps;
    TRun* FRun = nullptr;  // while the calls run
    std::wstring FFailure;
};

}  // namespace

TReport CheckLibrary(const TCheckOptions& Options, const std::function<void(const TReport&)>& Publish)
{
    return TChecker(Options, Publish).Run();
}
