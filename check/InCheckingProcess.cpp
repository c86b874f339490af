#include "InCheckingProcess.h"

#include "Console.h"
#include "Dumps.h"
#include "DynLibs.h"
#include "FaultGuard.h"
#include "ParentLink.h"
#include "Run.h"

#include <algorithm>
#include <optional>

namespace {

// The calls of the check, one step after another, each step's observations sent as it goes.
void CheckCalls(TObservations& Seen, TParentLink& Link)
{
    CatchOtherThreadsFaults();
    std::optional<TDumpWriter> Dumps;
    if (!Seen.Options.DumpFolder.empty())
        // A dump may take half a minute, or as long as six calls may where that is longer: a
        // machine on which calls are given longer writes dumps slowly too.
        Dumps.emplace(Seen.Options.DumpFolder, static_cast<DWORD>(std::max(30.0, 6 * Seen.Options.Timeout) * 1000));
    TProgress Progress;
    TRun Run(Seen, Link, Progress, Dumps ? &*Dumps : nullptr);
    // The faults of the library's threads, which the stuck checking thread would take next.
    Link.AnswerHangsWith(Seen, [&] { Run.TakeThreadFaults(false); });
    const TScopeExit Forget([&] { Link.AnswerHangsWith(Seen, nullptr); });
    Run.MeasureGuard();
    if (Run.Load() && Run.Bind()) {
        // Named while the loader's lock is free, for the report of a call that hangs holding it.
        NameLoadedModules();
        Run.MakeCalls();
    }
    Run.TakeThreadFaults();
    Progress.Clear();
}

}  // namespace

void CheckInThisProcess(const TCheckOptions& Options, const wchar_t* Handles)
{
    std::optional<TParentLink> Link;
    try {
        Link.emplace(Handles);
    } catch (...) {
        WriteFailure(CurrentExceptionText());
        TerminateProcess(GetCurrentProcess(), ExitCouldNotRun);
    }
    TObservations Seen(Options);
    std::wstring Failure;
    try {
        CheckCalls(Seen, *Link);
    } catch (...) {
        Failure = CurrentExceptionText();
    }
    Link->Finish(Seen, Failure);
    // Ended here rather than through the runtime's exit, which would run the library's own
    // ending (DllMain), where a library may hang or end the process after the last word.
    TerminateProcess(GetCurrentProcess(), 0);
    for (;;)
        Sleep(INFINITE);
}
