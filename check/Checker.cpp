// The check of a device library: the checking process makes the calls and tells what they show,
// and the section judges make the report of it once that process has ended, by itself, or by
// DeviceCheck at a call that hangs.
#include "Checker.h"

#include "CheckingProcess.h"
#include "Console.h"
#include "DeviceLibrary.h"
#include "Observations.h"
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
    TChecker(const TCheckOptions& Options, const std::wstring& Arguments) : FObserved(Options), FArguments(Arguments) {}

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
        const TTimed Timed(FObserved.CheckTime);
        TCheckingProcess Process(FArguments, FObserved);
        Process.Await();
        FFailure = Process.Failure();
        // Nothing of the library's had run: the checker itself could not go on.
        if (FObserved.Ended && FObserved.Stage == TObservations::TStage::Starting && FFailure.empty())
            FFailure = Concat({L"the checking process ended with exit code ",
                               std::to_wstring(FObserved.Ended->ExitCode), L" before it loaded the library"});
    }

    // The report of what is known now.
    TReport Finish()
    {
        TReport Report;
        Report.Library = FObserved.Options.Path.empty() ? Utf8ToWide(DeviceLibraryName) : FObserved.Options.Path;
        Report.Failure = FFailure;
        Report.Unusable = FFailure.empty() && !FObserved.Bound;
        Report.Seconds = FObserved.Clock.Seconds(FObserved.CheckTime.Ticks());
        Report.Properties.push_back({"command_line", Concat({CheckerName, L" ", FArguments})});
        if (FObserved.Options.Strictness >= 2 && !FObserved.OrderChecks.empty())
            Report.Properties.push_back({"seed", std::to_wstring(FObserved.Seed)});
        const std::wstring Why =
            !FFailure.empty()                        ? L"The check could not go on: " + ErrorBoxText(FFailure)
            : !FObserved.Loaded && FObserved.Ended
                ? L"The checking process ended as the library loaded: nothing was called."
            : !FObserved.Loaded                      ? L"The library did not load."
            : FObserved.TimedOut && !FObserved.Bound ? L"A lookup of an entry point hung: nothing was called."
            : FObserved.Ended && !FObserved.Bound
                ? L"The checking process ended in a lookup of an entry point: nothing was called."
                : L"The library lacks entry points: nothing was called.";
        for (const TSectionKind& Kind : SectionKinds) {
            Report.Sections.push_back({});
            TSection& Section = Report.Sections.back();
            Section.Key = Kind.Key;
            Section.Title = Kind.Title;
            // The load and the lookups are judged as far as they came; the calls only when
            // nothing stopped them.
            const bool Reached = FObserved.Stage >= Kind.Stage;
            if (Reached && (Kind.Stage != TObservations::TStage::Calling || FFailure.empty()))
                Kind.Judge(FObserved, Section);
            if (Section.Reasons.empty())
                Section.Judge(FFailure.empty() ? TVerdict::Skip : TVerdict::Error, Why);
            if (Kind.Time && (FObserved.*Kind.Time).Ran())
                Section.Seconds = FObserved.Clock.Seconds((FObserved.*Kind.Time).Ticks());
        }
        return Report;
    }

    TObservations FObserved;
    std::wstring FArguments;
    std::wstring FFailure;
};

}  // namespace

TReport CheckLibrary(const TCheckOptions& Options, const std::wstring& Arguments)
{
    return TChecker(Options, Arguments).Run();
}
