// The unload (--unload): what unloading the library after the calls left behind.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

namespace {

// What the unloaded library left open of each figure that it may leave none of: null where the
// system does not count it, or the image is still there to hold it.
TJson LeftBehind(const TObservations& Seen, TSection& Section)
{
    // Seen.Unloaded must be set: JudgeUnload returns before it comes here when it is not.
    const TUnload& Unloaded = *Seen.Unloaded;
    TJson Left = TJson::Object();
    std::vector<std::wstring> Found;
    for (const TFigure& Figure : ProcessFigureKinds) {
        // A figure that is not judged has no key at all in the result, unlike one that could not
        // be compared, which is null.
        if (!Figure.JudgedAtUnload)
            continue;
        // The comparison starts before the load, not before the calls, so that what the library
        // opened while it loaded counts as well.
        const std::optional<unsigned long long> Before = Figure.Of(Seen.ResourcesBeforeLoad),
                                                After = Figure.Of(Unloaded.Figures);
        if (!Before || !After || Unloaded.StillMapped) {
            Left.Set(Figure.Key, TJson());
            continue;
        }
        // The counts are unsigned, so they are subtracted only when the later one is larger: 28
        // before and 30 after give 2, while 30 and 28 give 0 and not a huge number.
        const unsigned long long More = *After > *Before ? *After - *Before : 0;
        Left.Set(Figure.Key, More);
        if (More)
            Found.push_back(Concat({std::to_wstring(More), L" ", Figure.Name}));
    }
    // All kinds of figure go into one finding, since they tell of one thing: what the library did
    // not close.
    if (!Found.empty())
        Section.Find(Finding::LeavesResources, TVerdict::Warn,
                     Concat({L"After the unload, the process holds ", ListOf(Found),
                             L" more than before the load: the library left them open."}));
    return Left;
}

}  // namespace

// There are three ways through: the unload was not asked for, it was asked for but never came, or
// it was done. The first two write the same keys and return, and only the last judges the library.
void JudgeUnload(const TObservations& Seen, TSection& Section)
{
    if (!Seen.Options.Unload) {
        // Null for "unloaded" means that nobody asked for the unload; the next case writes false,
        // for one that was asked for but did not happen.
        Section.Facts.Set("unloaded", TJson())
            .Set("still_mapped", TJson())
            .Set("threads_left", TJson::Array())
            .Set("faults_in_image", TJson::Array())
            .Set("left_behind", TJson());
        Section.Judge(TVerdict::Skip,
                      L"Not checked: --unload unloads the library after the calls, as DeviceTest does when its "
                      L"window closes, and looks for threads that it leaves running, an image that stays loaded "
                      L"and handles left open. A full check needs it.");
        return;
    }
    if (!Seen.Unloaded) {  // a call before it hung, or the checker failed
        Section.Facts.Set("unloaded", false)
            .Set("still_mapped", TJson())
            .Set("threads_left", TJson::Array())
            .Set("faults_in_image", TJson::Array())
            .Set("left_behind", TJson());
        // When neither a hang nor an early end explains it, the section is left without a reason
        // here.
        if (Seen.TimedOut)
            Section.Judge(TVerdict::Skip, L"A call hung: the library was not unloaded.");
        else if (Seen.Ended)
            Section.Judge(TVerdict::Skip, L"The checking process ended before the library was unloaded.");
        return;
    }
    const TUnload& Unloaded = *Seen.Unloaded;
    Section.Facts.Set("unloaded", true)
        .Set("unload_ms", Unloaded.Milliseconds)
        .Set("still_mapped", Unloaded.StillMapped)
        .Set("threads_left", TJson::ArrayOf(Unloaded.ThreadsLeft))
        .Set("faults_in_image", TJson::ArrayOf(Unloaded.FaultsInImage));
    Section.Lines.push_back(Concat({L"FreeLibrary returned in ", Decimal(Unloaded.Milliseconds), L" ms",
                                    Unloaded.StillMapped ? L"; the image is still mapped" : L"; the image is gone"}));
    Section.Lines.push_back(L"Before the load: " + FiguresText(Seen.ResourcesBeforeLoad));
    Section.Lines.push_back(L"After the unload: " + FiguresText(Unloaded.Figures));
    // A thread that then faults in the image that is gone is the same cause: one finding.
    const std::vector<std::wstring>& Faulted = Unloaded.FaultsInImage;
    // This text either follows the finding about the threads that still run, and then starts with
    // a space and "Such a thread", or opens a finding of its own, and then has to say whose thread
    // it was.
    const std::wstring FaultedText =
        Faulted.empty() ? L""
                        : Concat({Unloaded.ThreadsLeft.empty() ? L"A thread of the library ran on" : L" Such a thread ran on",
                                  L" in the unloaded image and faulted there, at ", ListOf(Faulted), L"."});
    // Either threads still running or faults in the image make this one kind of finding, never
    // two. The faults alone are enough: a thread that has faulted may no longer be among those
    // left.
    if (!Unloaded.ThreadsLeft.empty())
        Section.Find(Finding::ThreadsOutliveUnload, TVerdict::Fail,
                     Concat({std::to_wstring(Unloaded.ThreadsLeft.size()),
                             Unloaded.ThreadsLeft.size() == 1 ? L" thread that the library started still runs"
                                                              : L" threads that the library started still run",
                             L" after it was unloaded (starting at ", ListOf(Unloaded.ThreadsLeft),
                             Unloaded.StillMapped ? L"): they end the program once the image goes."
                                                  : L"): they end the program when they next run.",
                             FaultedText}));
    else if (!Faulted.empty())
        Section.Find(Finding::ThreadsOutliveUnload, TVerdict::Fail,
                     FaultedText + L" Such a thread ends the program that unloads the library.");
    // A finding apart from the threads' one, as both can hold at once. While the image is mapped,
    // LeftBehind reports null for its figures and finds nothing.
    if (Unloaded.StillMapped)
        Section.Find(Finding::StaysLoaded, TVerdict::Warn,
                     L"The library stays loaded after FreeLibrary: it holds a reference to itself (a LoadLibrary of "
                     L"its own, or a pin), so a program cannot unload it.");
    // LeftBehind may add a finding besides the value that it returns, so it has to run before the
    // reasons are tested for the pass.
    Section.Facts.Set("left_behind", LeftBehind(Seen, Section));
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass,
                      L"FreeLibrary unloaded the library, none of its threads runs on, and it left no handles open "
                      L"(nor GDI or USER objects, where the system counts them).");
}
