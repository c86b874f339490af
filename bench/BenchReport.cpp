// The benchmark's report: its table, its summary, and the goals' verdicts.
#include "BenchReport.h"

#include "Narrow.h"
#include "Statistics.h"

#include <algorithm>
#include <cstdio>

namespace {

using TFigureOf = double (*)(const TFigures&);

// One figure over a program's valid runs.
std::vector<double> ValuesOver(const std::vector<TFigures>& Runs, TFigureOf Of)
{
    std::vector<double> Values;
    // Runs are chosen by Valid alone; a valid run that lacks this figure still adds its NaN.
    for (const TFigures& Run : Runs)
        if (Run.Valid)
            Values.push_back(Of(Run));
    return Values;
}

}  // namespace

double Ratio(double Ours, double Baseline)
{
    // A baseline of zero gives NaN, which Format shows as "-", instead of an infinite ratio.
    return Baseline != 0 ? Ours / Baseline : NAN;
}

namespace {

// One ratio per round, each from that round's run of each program: the two ran a few seconds
// apart, so a slow spell of the machine weighs on both sides of the same ratio.
std::vector<double> RoundRatios(const std::vector<TFigures>& Ours, const std::vector<TFigures>& Baseline, TFigureOf Of)
{
    std::vector<double> Ratios;
    // Rounds are paired by index, so both lists need one entry per round. The driver appends
    // failed runs too, which keeps later rounds from shifting against each other.
    for (std::size_t Round = 0; Round < std::min(Ours.size(), Baseline.size()); ++Round)
        if (Ours[Round].Valid && Baseline[Round].Valid)
            Ratios.push_back(Ratio(Of(Ours[Round]), Of(Baseline[Round])));
    return Ratios;
}

// Counts the rounds in which both programs gave a valid run, the same condition that RoundRatios
// uses. Goals takes zero as nothing measured.
std::size_t ValidRounds(const std::vector<TFigures>& Ours, const std::vector<TFigures>& Baseline)
{
    std::size_t Count = 0;
    for (std::size_t Round = 0; Round < std::min(Ours.size(), Baseline.size()); ++Round)
        Count += Ours[Round].Valid && Baseline[Round].Valid;
    return Count;
}

std::string Format(const char* Pattern, double Value)
{
    // NaN and infinity become a dash, so callers can pass a missing figure or an undefined ratio
    // without a check of their own.
    if (!std::isfinite(Value))
        return "-";
    // Pattern has to take exactly one double. A longer text would be cut to 63 characters, not
    // written past the buffer.
    char Text[64];
    std::snprintf(Text, sizeof(Text), Pattern, Value);
    return Text;
}

// "1.07 [0.98, 1.21]": the median and its 95% interval; the median alone where too few samples
// give no interval. Plain ASCII, so that the report reads the same whatever code page the console has.
std::string Format(const char* Pattern, const TMedianEstimate& Estimate, const std::string& Unit = "")
{
    if (Estimate.Count == 0)
        return "-";
    // The unit follows the median only, as in "10.012 ms [9.950, 10.071]".
    std::string Text = Format(Pattern, Estimate.Median) + Unit;
    if (Estimate.HasInterval)
        Text += " [" + Format(Pattern, Estimate.Lower) + ", " + Format(Pattern, Estimate.Upper) + "]";
    return Text;
}

// Every column is a string, the numbers too, so that a dash can stand where a figure is missing.
// The widths here and in TableRow have to stay equal for the columns to line up.
const char* const TableHeader = "%-16s %7s %8s %8s %8s %8s %9s %9s %8s %10s %11s %11s\n";
const char* const TableRow = "%-16s %7s %8s %8s %8s %8s %9s %9s %8s %10s %11s %11s\n";

}  // namespace

void PrintHeader()
{
    // PrintRow and PrintRatios pass their values by position, so a column added or moved here has
    // to change in both of them as well.
    std::printf(TableHeader, "program", "polls", "mean ms", "med ms", "p99 ms", "max ms", "CPU s/s", "shown s/s",
                "ms/kpoll", "start ms", "peak WS KB", "peak PF KB");
}

void PrintRow(const std::string& Label, const TFigures& Figures)
{
    // A failed run prints its reason in place of the figures, since those may be unset or only
    // partly filled.
    if (!Figures.Valid) {
        std::printf("%-16s failed: %s\n", Label.c_str(), Figures.Problem.c_str());
        return;
    }
    // The strings that Format returns live until the whole call ends, so their c_str() pointers
    // stay valid while printf reads them.
    std::printf(TableRow, Label.c_str(), std::to_string(Figures.Polls).c_str(), Format("%.3f", Figures.MeanMs).c_str(),
                Format("%.3f", Figures.MedianMs).c_str(), Format("%.3f", Figures.P99Ms).c_str(),
                Format("%.3f", Figures.MaxMs).c_str(), Format("%.4f", Figures.CpuPerWall).c_str(),
                Format("%.4f", Figures.ShownCpuPerWall).c_str(), Format("%.2f", Figures.LinuxCpuMsPerKPoll).c_str(),
                Format("%.1f", Figures.StartToInitMs).c_str(), Format("%.0f", Figures.PeakWorkingSetKb).c_str(),
                Format("%.0f", Figures.PeakPagefileKb).c_str());
}

void PrintRatios(const std::string& Label, const TFigures& Ours, const TFigures& Baseline)
{
    // Takes a pointer to a member, so one lambda serves every figure that is a double. Polls is an
    // integer count and is therefore converted and divided separately below.
    const auto Of = [&](double TFigures::*Figure, const char* Pattern) {
        return Format(Pattern, Ratio(Ours.*Figure, Baseline.*Figure));
    };
    std::printf(TableRow, Label.c_str(),
                Format("%.2f", Ratio(static_cast<double>(Ours.Polls), static_cast<double>(Baseline.Polls))).c_str(),
                Of(&TFigures::MeanMs, "%.3f").c_str(), Of(&TFigures::MedianMs, "%.3f").c_str(),
                Of(&TFigures::P99Ms, "%.3f").c_str(), Of(&TFigures::MaxMs, "%.3f").c_str(),
                Of(&TFigures::CpuPerWall, "%.2f").c_str(), Of(&TFigures::ShownCpuPerWall, "%.2f").c_str(),
                Of(&TFigures::LinuxCpuMsPerKPoll, "%.2f").c_str(), Of(&TFigures::StartToInitMs, "%.2f").c_str(),
                Of(&TFigures::PeakWorkingSetKb, "%.2f").c_str(), Of(&TFigures::PeakPagefileKb, "%.2f").c_str());
}

namespace {

// Describes one line of the summary: how to take the figure from a run and how to print it and its
// ratio. Of is a plain function pointer, so the lambdas in the table cannot capture anything. With
// Problem left null, the line is printed even when it has no values.
struct TFigureRow {
    const char* Name;
    const char* Pattern;
    const char* RatioPattern;
    TFigureOf Of;
    // For a figure that a machine may not give: why a run lacks it.
    const std::string TFigures::*Problem = nullptr;
};

// PrintSummary walks this table in order, so a new figure of a run needs only a new entry.
// Start-up time is not listed, because its samples also come from starts outside the rounds.
const TFigureRow FigureRows[] = {
    {"polls", "%.0f", "%.2f", [](const TFigures& Run) { return static_cast<double>(Run.Polls); }},
    {"mean ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MeanMs; }},
    {"median ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MedianMs; }},
    {"p99 ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.P99Ms; }},
    {"max ms", "%.3f", "%.3f", [](const TFigures& Run) { return Run.MaxMs; }},
    {"CPU s/s", "%.4f", "%.2f", [](const TFigures& Run) { return Run.CpuPerWall; }},
    {"shown s/s", "%.4f", "%.2f", [](const TFigures& Run) { return Run.ShownCpuPerWall; }},
    {"ms/kpoll", "%.2f", "%.2f", [](const TFigures& Run) { return Run.LinuxCpuMsPerKPoll; },
     &TFigures::LinuxCpuProblem},
    {"peak WS KB", "%.0f", "%.2f", [](const TFigures& Run) { return Run.PeakWorkingSetKb; }},
    {"peak PF KB", "%.0f", "%.2f", [](const TFigures& Run) { return Run.PeakPagefileKb; }},
};

// Why no run gave a figure: the first reason that a run gives.
std::string WhyMissing(const TProgram& Ours, const TProgram& Baseline, const std::string TFigures::*Problem)
{
    // Our runs are searched before the baseline's. Failed runs are passed over, as CountPerPoll is
    // called for valid ones only.
    for (const TProgram* Program : {&Ours, &Baseline})
        for (const TFigures& Run : Program->Runs)
            if (Run.Valid && !(Run.*Problem).empty())
                return Run.*Problem;
    // Reached when valid runs left no reason, as when no poll fell between the two Linux readings.
    return "no run counted it";
}

}  // namespace

void PrintSummary(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios)
{
    const char* const Row = "%-12s %-30s %-30s %s\n";
    std::printf(
        "\nOver %zu round(s): the median [95%% interval] of each program's runs, and of the ratios taken round by "
        "round.\n",
        ValidRounds(Ours.Runs, Baseline.Runs));
    std::printf(Row, "figure", "ours", "baseline", "ours/baseline");
    for (const TFigureRow& Figure : FigureRows) {
        const TMedianEstimate OursFigure = EstimateMedian(ValuesOver(Ours.Runs, Figure.Of));
        const TMedianEstimate BaselineFigure = EstimateMedian(ValuesOver(Baseline.Runs, Figure.Of));
        // The line is replaced only if neither program has the figure. If one of them has it, the
        // normal line is printed with a dash for the other.
        if (Figure.Problem && OursFigure.Count == 0 && BaselineFigure.Count == 0) {
            std::printf("%-12s not available here (%s)\n", Figure.Name,
                        WhyMissing(Ours, Baseline, Figure.Problem).c_str());
            continue;
        }
        // The last column is the median of the rounds' ratios, not the ratio of the two medians.
        // With ours at 10, 12, 20 and the baseline at 10, 10, 25, the ratios are 1.0, 1.2 and 0.8
        // with median 1.0, while the medians alone would give 1.2.
        std::printf(
            Row, Figure.Name, Format(Figure.Pattern, OursFigure).c_str(),
            Format(Figure.Pattern, BaselineFigure).c_str(),
            Format(Figure.RatioPattern, EstimateMedian(RoundRatios(Ours.Runs, Baseline.Runs, Figure.Of))).c_str());
    }
    // StartSamples holds each program's successful starts, even from runs that failed later.
    // StartRatios has entries only where both programs of a pair started, so it can be shorter
    // than either list.
    std::printf(Row, "start ms *", Format("%.1f", EstimateMedian(Ours.StartSamples)).c_str(),
                Format("%.1f", EstimateMedian(Baseline.StartSamples)).c_str(),
                Format("%.2f", EstimateMedian(StartRatios)).c_str());
    std::printf(
        "* every measured start, the rounds' and the start-only ones (%zu and %zu); its ratio is taken per "
        "pair of starts\n  of the two programs one after the other (%zu pairs).\n",
        Ours.StartSamples.size(), Baseline.StartSamples.size(), StartRatios.size());
}

namespace {

// "met", "missed", or "not decided" with about how many more samples would likely decide it.
std::string Verdict(const TMedianEstimate& Estimate, const TGoalRange& Goal, const std::string& Samples)
{
    const TJudgement Judgement = Judge(Estimate, Goal);
    if (Judgement.Verdict == TVerdict::Met)
        return "met";
    if (Judgement.Verdict == TVerdict::Missed)
        return "missed";
    // Asked before SamplesToDecide, so that a lack of samples is named as the reason and not a
    // median on the limit.
    if (!Estimate.HasInterval)
        return "not decided: an interval needs " + std::to_string(FewestSamplesForInterval()) + " " + Samples;
    // SamplesToDecide may be empty, and the line after this one dereferences it, so this check has
    // to stay in front.
    if (!Judgement.SamplesToDecide)
        return "not decided: the median is on the limit";
    // SamplesToDecide is a total that includes the samples already taken: a total of 45 with 20 at
    // hand reads "about 25 more". The subtraction relies on the total being the larger number.
    return "not decided (about " + std::to_string(*Judgement.SamplesToDecide - Estimate.Count) + " more " + Samples +
           " would, estimated)";
}

}  // namespace

std::vector<TGoal> Goals(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios)
{
    // Without a single round that both programs completed, one placeholder goal is returned
    // instead of a list of empty estimates, so the written summary still has a line.
    if (ValidRounds(Ours.Runs, Baseline.Runs) == 0)
        return {{"run figures", "unavailable", "both programs measured", "not measured"}};
    const auto OursFigure = [&](TFigureOf Of) { return EstimateMedian(ValuesOver(Ours.Runs, Of)); };
    const auto RatioOf = [&](TFigureOf Of) { return EstimateMedian(RoundRatios(Ours.Runs, Baseline.Runs, Of)); };
    // Builds the shown figure and the verdict from the same estimate, so the interval in the
    // report is the one that was judged.
    const auto Goal = [](const char* Name, const TMedianEstimate& Estimate, const char* Pattern, const char* Unit,
                         const char* Target, TGoalRange Range, const char* Samples) {
        return TGoal{Name, Format(Pattern, Estimate, Unit), Target, Verdict(Estimate, Range, Samples)};
    };
    // Taken ahead of the list because its count decides between a judged goal and one marked as
    // not available with the reason.
    const TMedianEstimate LinuxCpuRatio = RatioOf([](const TFigures& Run) { return Run.LinuxCpuMsPerKPoll; });
    // The target text and the range are given separately, so a changed limit has to be changed in
    // both. The mean interval is bounded on both sides, 10 ms less and plus 2% being 9.8 and 10.2,
    // so polling too fast misses it too. The others have no lower bound: a ratio of 0.5 is within
    // "<= 1.1".
    return {
        Goal("mean poll interval", OursFigure([](const TFigures& Run) { return Run.MeanMs; }), "%.3f", " ms",
             "within 2% of 10 ms", {9.8, 10.2}, "rounds"),
        Goal("p99 poll interval", OursFigure([](const TFigures& Run) { return Run.P99Ms; }), "%.3f", " ms", "<= 15 ms",
             {-INFINITY, 15}, "rounds"),
        Goal("CPU ratio while polling", RatioOf([](const TFigures& Run) { return Run.ShownCpuPerWall; }), "%.2f", "",
             "<= 1.1", {-INFINITY, 1.1}, "rounds"),
        LinuxCpuRatio.Count > 0
            ? Goal("CPU ratio per poll, Linux", LinuxCpuRatio, "%.2f", "", "<= 1.1", {-INFINITY, 1.1}, "rounds")
            : TGoal{"CPU ratio per poll, Linux", "-", "<= 1.1",
                    "not available here (" + WhyMissing(Ours, Baseline, &TFigures::LinuxCpuProblem) + ")"},
        Goal("start ratio", EstimateMedian(StartRatios), "%.2f", "", "<= 1.1", {-INFINITY, 1.1}, "pairs of starts"),
        Goal("peak working set ratio", RatioOf([](const TFigures& Run) { return Run.PeakWorkingSetKb; }), "%.2f", "",
             "<= 1.1", {-INFINITY, 1.1}, "rounds"),
        Goal("peak private bytes ratio", RatioOf([](const TFigures& Run) { return Run.PeakPagefileKb; }), "%.2f", "",
             "<= 1.1", {-INFINITY, 1.1}, "rounds"),
    };
}

void WriteSummary(const std::wstring& Path, const std::vector<TGoal>& Goals)
{
    std::string Text;
    // One line per goal with four fields separated by tabs. Nothing is escaped, so the fields must
    // not contain tabs or line ends themselves.
    for (const TGoal& Goal : Goals)
        Text += Goal.Name + "\t" + Goal.Figure + "\t" + Goal.Target + "\t" + Goal.Result + "\n";
    // A failed write is only reported on stderr; nothing is returned, so the driver's exit code
    // still depends on the runs alone.
    if (!WriteTextFile(Path, Text))
        std::fprintf(stderr, "cannot write the summary %s\n", Narrow(Path).c_str());
}
