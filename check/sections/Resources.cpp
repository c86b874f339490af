// The resources: whether the process grows steadily with the calls.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>
#include <string>

// The order of the rows matters: a record's Growth is indexed by the same position, so a row that
// moves must move there too. Adding 0ULL widens a count, so that each function returns exactly the
// optional type that Of points to. Private bytes are held in bytes throughout, with limits of 1024
// for 1,000 calls and 4096 for one call; only the texts turn them into KB.
const TFigure ProcessFigureKinds[5] = {
    {L"threads", "threads", [](const TProcessFigures& F) { return std::optional(0ULL + F.Threads); }, 1, false, 1,
     L"thread"},
    {L"handles", "handles", [](const TProcessFigures& F) { return std::optional(0ULL + F.Handles); }, 1, true, 1,
     L"handle"},
    {L"GDI objects", "gdi_objects",
     [](const TProcessFigures& F) { return F.GdiObjects ? std::optional(0ULL + *F.GdiObjects) : std::nullopt; }, 1,
     true, 1, L"GDI object"},
    {L"USER objects", "user_objects",
     [](const TProcessFigures& F) { return F.UserObjects ? std::optional(0ULL + *F.UserObjects) : std::nullopt; }, 1,
     true, 1, L"USER object"},
    {L"private bytes", "private_bytes", [](const TProcessFigures& F) { return std::optional(F.PrivateBytes); }, 1024,
     false, 4096, L"KB of private bytes"},
};

std::wstring FiguresText(const TProcessFigures& Process)
{
    std::vector<std::wstring> Counted;
    // A figure that is not counted is left out of the text. The key is compared as a std::string,
    // because == on two character pointers would compare addresses. The division drops the rest:
    // 2047 bytes read as 1 KB.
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
    // Unlike the text, this keeps a key for each figure, null where the system does not count it,
    // and gives private bytes in bytes.
    for (const TFigure& Figure : ProcessFigureKinds)
        Json.Set(Figure.Key, Figure.Of(Process) ? TJson(*Figure.Of(Process)) : TJson());
    return Json;
}

// "+1 handle", "+2.500 threads", "+12 KB of private bytes": a figure's growth for one call.
std::wstring GrowthText(const TFigure& Figure, double PerCall)
{
    const bool Bytes = Figure.Key == std::string_view("private_bytes");
    const double Amount = Bytes ? PerCall / 1024 : PerCall;
    // The cast cuts off the fraction, so the two are equal only for a whole number: 2.0 is whole,
    // 2.5 is not.
    const bool Whole = Amount == static_cast<double>(static_cast<long long>(Amount));
    // KB are rounded whatever the fraction: 12,700 bytes are about 12.4 KB and read "+12". Counts
    // keep their fraction, since half a handle per call still tells of a leak at every second
    // call.
    const std::wstring Number =
        Bytes ? std::to_wstring(std::llround(Amount)) : Whole ? std::to_wstring(std::llround(Amount)) : Decimal(Amount);
    // Only exactly 1 is singular, so 1.5 takes the "s". The unit of private bytes never does, as
    // it is a plural already.
    return Concat({L"+", Number, L" ", Figure.Unit, Bytes || (Whole && Amount == 1) ? L"" : L"s"});
}

// The entry points other than QEL_GetStatus, measured around each call: a figure that grew with
// each call leaks where the process kept at least half that growth once it settled. A thread that
// a call starts for a while, and its stack, are no leak.
void JudgeGrowthPerCall(const TObservations& Seen, TSection& Section)
{
    TJson PerEntryPoint = TJson::Array();
    for (const TEntryPointRecord* Record : Seen.Records()) {
        // Told apart by its address within Seen, not by its name. JudgeGrowthOfStatus judges it
        // from the samples of its calls at full speed.
        if (Record == &Seen.GetStatus)
            continue;
        TJson Growth = TJson::Object();
        std::vector<std::wstring> Grown;
        for (size_t Index = 0; Index < std::size(ProcessFigureKinds); ++Index) {
            const TFigure& Figure = ProcessFigureKinds[Index];
            // Not counted where the system does not count it (GDI and USER objects under Wine).
            if (Record->Growth.size() <= Index || !Record->CallsMeasured || !Figure.Of(Seen.ResourcesBefore)) {
                // Null says "not measured", where 0 says "did not change". The test above also
                // keeps Growth[Index] in range and the division by Calls away from zero, so it
                // must stay ahead of both.
                Growth.Set(Figure.Key, TJson());
                continue;
            }
            const TFigureGrowth& Figured = Record->Growth[Index];
            Growth.Set(Figure.Key, Figured.Net);
            const unsigned Calls = Record->CallsMeasured;
            // The growth of the whole process from before the calls until it settled, not of this
            // entry point alone. The subtraction is signed, so a figure that fell gives a negative
            // number and does not wrap. It reads ResourcesSettled, so the condition below tests
            // that first.
            const auto Kept = [&] {
                const std::optional<unsigned long long> Before = Figure.Of(Seen.ResourcesBefore),
                                                        Settled = Figure.Of(*Seen.ResourcesSettled);
                return static_cast<long long>(Settled.value_or(0)) - static_cast<long long>(Before.value_or(0));
            };
            // With a net growth of 10 handles, 5 still there once settled are enough for a finding
            // (2 * 5 >= 10), and 4 are not.
            if (GrowsWithEachCall(*Record, Index) && Seen.ResourcesSettled && 2 * Kept() >= Figured.Net) {
                Section.Find(Finding::Grows, TVerdict::Warn,
                             Concat({Record->Name, L": ", GrowthText(Figure, static_cast<double>(Figured.Net) / Calls),
                                     L" per call (", std::to_wstring(Calls),
                                     L" calls after the first): a leak."}),
                             Record->Name);
            }
            // Each net change is listed, also one too small or too irregular for a finding.
            // Private bytes appear here in bytes.
            if (Figured.Net)
                Grown.push_back(Concat({std::to_wstring(Figured.Net), L" ", Figure.Name}));
        }
        // An entry point with no measured call gets no line, but keeps its object in the JSON with
        // null for each figure.
        if (Record->CallsMeasured)
            Section.Lines.push_back(Concat({Record->Name, L", over ", std::to_wstring(Record->CallsMeasured),
                                            L" calls after its first: ",
                                            Grown.empty() ? L"no growth" : L"a change of " + ListOf(Grown)}));
        PerEntryPoint.Add(TJson::Object()
                              .Set("name", Record->Name)
                              .Set("calls_measured", Record->CallsMeasured)
                              .Set("growth", std::move(Growth)));
    }
    Section.Facts.Set("per_entry_point", std::move(PerEntryPoint))
        .Set("settled", Seen.ResourcesSettled ? FiguresJson(*Seen.ResourcesSettled) : TJson());
    if (Seen.ResourcesSettled)
        Section.Lines.push_back(L"Once settled after the calls: " + FiguresText(*Seen.ResourcesSettled));
}

// QEL_GetStatus, measured at each quarter of its full-speed calls.
void JudgeGrowthOfStatus(const TObservations& Seen, TSection& Section)
{
    Section.Facts.Set("before", FiguresJson(Seen.ResourcesBefore));
    Section.Lines.push_back(L"Before the calls: " + FiguresText(Seen.ResourcesBefore));
    // The facts keep their keys, as null, so that the JSON has the same shape on every way out. A
    // hang is named first when both are set. The return ends this part only: JudgeResources still
    // goes on to the other entry points.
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
    // The samples are the start and the end of each quarter, 0 to 4; the growth below is taken
    // between the samples 1 and 4, so all five must be there.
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
    // The calls of the last three quarters: samples at 0, 1000, 2000, 3000 and 4000 calls give
    // 3000. It is the divisor below, so sample 4 must stand at more calls than sample 1.
    const double Calls = Samples[4].Calls - Samples[1].Calls;
    TJson Growth = TJson::Object();
    // Inside this function the string hides the function GrowthText above.
    std::wstring GrowthText;
    for (const TFigure& Figure : ProcessFigureKinds) {
        if (!Figure.Of(Samples[1].Figures) || !Figure.Of(Samples[4].Figures)) {
            Growth.Set(Figure.Key, TJson());
            continue;
        }
        const auto Value = [&](size_t Sample) { return static_cast<double>(*Figure.Of(Samples[Sample].Figures)); };
        // From 100 to 130 handles over 3000 calls is 30 * 1000 / 3000, or 10 per 1,000 calls. A
        // figure that fell gives a negative number, which is reported but never a finding.
        const double PerThousand = (Value(4) - Value(1)) * 1000 / Calls;
        Growth.Set(Figure.Key, PerThousand);
        GrowthText += Concat({GrowthText.empty() ? L"" : L", ", Decimal(PerThousand), L" ", Figure.Name});
        // Steady asks for a rise at each step from sample 1 on: 100, 110, 110, 130 is not steady,
        // although it ends higher. A single jump, such as a cache that is filled once, is thus no
        // leak.
        bool Steady = true;
        for (size_t Index = 2; Index < Samples.size(); ++Index)
            Steady &= Figure.Of(Samples[Index].Figures) && Value(Index) > Value(Index - 1);
        // Both are needed: a steady rise below the figure's least is left alone.
        if (Steady && PerThousand >= Figure.Least)
            Section.Find(Finding::Grows, TVerdict::Warn,
                         Concat({L"The ", Figure.Name, L" grow steadily with the calls of QEL_GetStatus, by ",
                                 Decimal(PerThousand), L" per 1,000 calls: a leak."}),
                         L"QEL_GetStatus");
    }
    Section.Facts.Set("growth_per_1000_calls", std::move(Growth));
    Section.Lines.push_back(L"Growth per 1,000 calls at full speed: " + GrowthText);
}

}  // namespace

bool GrowsWithEachCall(const TEntryPointRecord& Record, size_t Figure)
{
    // A record may hold fewer figures than the table, or none; what was not measured did not grow.
    if (Record.Growth.size() <= Figure)
        return false;
    // Memory that grew with the threads is their stacks, which the threads' own figure tells of:
    // the system may keep a stack for a while after its thread has ended (32-bit Wine does).
    const auto IndexOf = [](std::string_view Key) {
        // The search has no end of its own, so Key must be one of the table's keys, as both uses
        // below are. A string_view compares the characters, not the pointers.
        size_t Index = 0;
        while (ProcessFigureKinds[Index].Key != Key)
            ++Index;
        return Index;
    };
    // One call that added a thread is enough to set the memory aside. The row of the threads comes
    // before that of the private bytes, so the size check above covers it too.
    if (Figure == IndexOf("private_bytes") && Record.Growth[IndexOf("threads")].GrewAt > 0)
        return false;
    // Of 10 measured calls, 5 must have grown the figure; 4 are too few. Those 5 need a net growth
    // of 5 handles, or of 5 * 4096 = 20480 private bytes. With 2 calls, one that grew is half of
    // them but still fails the least of two.
    const TFigureGrowth& Figured = Record.Growth[Figure];
    return Figured.GrewAt >= 2 && 2 * Figured.GrewAt >= Record.CallsMeasured &&
           static_cast<double>(Figured.Net) >= ProcessFigureKinds[Figure].LeastPerCall * Figured.GrewAt;
}

void JudgeResources(const TObservations& Seen, TSection& Section)
{
    // Both parts run whatever the first one found, and the pass below needs both to have left no
    // reason: a skip for QEL_GetStatus must not be covered by a pass.
    JudgeGrowthOfStatus(Seen, Section);
    JudgeGrowthPerCall(Seen, Section);
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass,
                      L"Threads, handles, GDI and USER objects (where the system counts them) and "
                      L"private bytes do not grow steadily with the calls.");
}
