// The resources: whether the process grows steadily with the calls.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

#include <optional>
#include <string>

const TFigure ProcessFigureKinds[5] = {
    {L"threads", "threads", [](const TProcessFigures& F) { return std::optional(0ULL + F.Threads); }, 1, false},
    {L"handles", "handles", [](const TProcessFigures& F) { return std::optional(0ULL + F.Handles); }, 1, true},
    {L"GDI objects", "gdi_objects",
     [](const TProcessFigures& F) { return F.GdiObjects ? std::optional(0ULL + *F.GdiObjects) : std::nullopt; }, 1,
     true},
    {L"USER objects", "user_objects",
     [](const TProcessFigures& F) { return F.UserObjects ? std::optional(0ULL + *F.UserObjects) : std::nullopt; }, 1,
     true},
    {L"private bytes", "private_bytes", [](const TProcessFigures& F) { return std::optional(F.PrivateBytes); }, 1024,
     false},
};

std::wstring FiguresText(const TProcessFigures& Process)
{
    std::vector<std::wstring> Counted;
    for (const TFigure& Figure : ProcessFigureKinds)
        if (const std::optional<unsigned long long> Value = Figure.Of(Process))
            Counted.push_back(Figure.Key == std::string("private_bytes")
                                  ? Concat({std::to_wstring(*Value / 1024), L" KB private"})
                                  : Concat({std::to_wstring(*Value), L" ", Figure.Name}));
    return Joined(Counted, L", ");
}

namespace {

TJson FiguresJson(const TProcessFigures& Process)
{
    TJson Json = TJson::Object();
    for (const TFigure& Figure : ProcessFigureKinds)
        Json.Set(Figure.Key, Figure.Of(Process) ? TJson(*Figure.Of(Process)) : TJson());
    return Json;
}

}  // namespace

void JudgeResources(const TObservations& Seen, TSection& Section)
{
    Section.Facts.Set("before", FiguresJson(Seen.ResourcesBefore));
    Section.Lines.push_back(L"Before the calls: " + FiguresText(Seen.ResourcesBefore));
    if (Seen.TimedOut || Seen.Ended) {
        Section.Facts.Set("after", TJson()).Set("growth_per_1000_calls", TJson());
        Section.Judge(TVerdict::Skip, Seen.TimedOut ? L"A call hung: the figures after the calls were not taken."
                                                    : L"The checking process ended before its work was done: the "
                                                      L"figures after the calls were not taken.");
        return;
    }
    Section.Facts.Set("after", FiguresJson(Seen.ResourcesAfter));
    Section.Lines.push_back(L"After the calls: " + FiguresText(Seen.ResourcesAfter));
    // The growth from the first quarter of the full-speed calls on, when every quarter grew: a
    // library may take what it keeps on its first calls.
    const std::vector<TResourceSample>& Samples = Seen.Samples;
    if (Samples.size() < 5) {
        Section.Facts.Set("growth_per_1000_calls", TJson());
        Section.Judge(TVerdict::Skip, L"Too few calls at full speed were made to measure a growth.");
        return;
    }
    // What handling a fault takes (an exception object the library's runtime never frees, the
    // system's own bookkeeping) would pass for a leak of the calls.
    if (Seen.FullSpeed.Faulted) {
        Section.Facts.Set("growth_per_1000_calls", TJson());
        Section.Judge(TVerdict::Skip,
                      L"Calls at full speed faulted: a growth would be the faults' as much as the "
                      L"calls'.");
        return;
    }
    const double Calls = Samples[4].Calls - Samples[1].Calls;
    TJson Growth = TJson::Object();
    std::wstring GrowthText;
    for (const TFigure& Figure : ProcessFigureKinds) {
        if (!Figure.Of(Samples[1].Figures) || !Figure.Of(Samples[4].Figures)) {
            Growth.Set(Figure.Key, TJson());
            continue;
        }
        const auto Value = [&](size_t Sample) { return static_cast<double>(*Figure.Of(Samples[Sample].Figures)); };
        const double PerThousand = (Value(4) - Value(1)) * 1000 / Calls;
        Growth.Set(Figure.Key, PerThousand);
        GrowthText += Concat({GrowthText.empty() ? L"" : L", ", Decimal(PerThousand), L" ", Figure.Name});
        bool Steady = true;
        for (size_t Index = 2; Index < Samples.size(); ++Index)
            Steady &= Figure.Of(Samples[Index].Figures) && Value(Index) > Value(Index - 1);
        if (Steady && PerThousand >= Figure.Least)
            Section.Find(Finding::Grows, TVerdict::Warn,
                         Concat({L"The ", Figure.Name, L" grow steadily with the calls of QEL_GetStatus, by ",
                                 Decimal(PerThousand), L" per 1,000 calls: a leak."}),
                         L"QEL_GetStatus");
    }
    Section.Facts.Set("growth_per_1000_calls", std::move(Growth));
    Section.Lines.push_back(L"Growth per 1,000 calls at full speed: " + GrowthText);
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass,
                      L"Threads, handles, GDI and USER objects (where the system counts them) and "
                      L"private bytes do not grow steadily with the calls.");
}
