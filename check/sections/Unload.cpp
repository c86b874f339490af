// The unload (--unload): what unloading the library after the calls left behind.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

void JudgeUnload(const TObservations& Seen, TSection& Section)
{
    if (!Seen.Options.Unload) {
        Section.Facts.Set("unloaded", TJson()).Set("still_mapped", TJson()).Set("threads_left", TJson::Array());
        Section.Judge(TVerdict::Skip,
                      L"Not checked: --unload unloads the library after the calls, which DeviceTest "
                      L"never does.");
        return;
    }
    if (!Seen.Unloaded) {  // a call before it hung, or the checker failed
        Section.Facts.Set("unloaded", false).Set("still_mapped", TJson()).Set("threads_left", TJson::Array());
        if (Seen.TimedOut)
            Section.Judge(TVerdict::Skip, L"A call hung: the library was not unloaded.");
        return;
    }
    const TUnload& Unloaded = *Seen.Unloaded;
    Section.Facts.Set("unloaded", true)
        .Set("unload_ms", Unloaded.Milliseconds)
        .Set("still_mapped", Unloaded.StillMapped)
        .Set("threads_left", TJson::ArrayOf(Unloaded.ThreadsLeft));
    Section.Lines.push_back(Concat({L"FreeLibrary returned in ", Decimal(Unloaded.Milliseconds), L" ms",
                                    Unloaded.StillMapped ? L"; the image is still mapped" : L"; the image is gone"}));
    if (!Unloaded.ThreadsLeft.empty())
        Section.Find(Finding::ThreadsOutliveUnload, TVerdict::Fail,
                     Concat({std::to_wstring(Unloaded.ThreadsLeft.size()),
                             Unloaded.ThreadsLeft.size() == 1 ? L" thread that the library started still runs"
                                                              : L" threads that the library started still run",
                             L" after it was unloaded (starting at ", ListOf(Unloaded.ThreadsLeft),
                             Unloaded.StillMapped ? L"): they end the program once the image goes."
                                                  : L"): they end the program when they next run."}));
    if (Unloaded.StillMapped)
        Section.Find(Finding::StaysLoaded, TVerdict::Warn,
                     L"The library stays loaded after FreeLibrary: it holds a reference to itself (a LoadLibrary of "
                     L"its own, or a pin), so a program cannot unload it.");
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass, L"FreeLibrary unloaded the library, and none of its threads runs on.");
}
