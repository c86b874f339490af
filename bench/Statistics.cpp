// The benchmark's statistics: the median of noisy samples with a 95% interval, and a goal's verdict on it.
//
// The interval is the exact order-statistic interval for the median, not a bootstrap. Each of n
// independent samples falls below the true median with probability 1/2, so the k-th least of them
// lies above it with probability P(Binomial(n, 1/2) <= k - 1), and the k-th greatest below it
// with the same: the interval between the two holds the median with 1 - 2 P(...) whatever the
// samples' distribution. It needs no randomness and no seed, and its coverage is at least the
// stated one for every n. A percentile bootstrap of the median of a dozen samples can only land
// on a few of those same order statistics, and it covers less than it claims at such sizes.
// Samples taken minutes apart on a machine whose load drifts are alike more than independent
// ones would be, and then the interval is narrower than it should be.
#include "Statistics.h"

#include <algorithm>

namespace {

// P(X <= Count) for X the number of heads in Tosses tosses of a fair coin; in logarithms, so
// that no factor overflows however many tosses.
double FairBinomialAtMost(std::size_t Tosses, std::size_t Count)
{
    const double N = static_cast<double>(Tosses);
    double Sum = 0;
    for (std::size_t Heads = 0; Heads <= Count && Heads <= Tosses; ++Heads) {
        const double K = static_cast<double>(Heads);
        Sum += std::exp(std::lgamma(N + 1) - std::lgamma(K + 1) - std::lgamma(N - K + 1) - N * std::log(2.0));
    }
    return Sum;
}

// How many samples in all would bring an end of the interval, now Spread from the median of
// Count samples, to within Distance of it, were the ends to move in as 1/sqrt(samples).
double SamplesToBring(std::size_t Count, double Spread, double Distance)
{
    if (!(Distance > 0))
        return INFINITY;
    const double Factor = Spread / Distance;
    return static_cast<double>(Count) * Factor * Factor;
}

}  // namespace

double Median(std::vector<double> Samples)
{
    std::sort(Samples.begin(), Samples.end());
    const std::size_t Middle = Samples.size() / 2;
    return Samples.size() % 2 ? Samples[Middle] : (Samples[Middle - 1] + Samples[Middle]) / 2;
}

TMedianEstimate EstimateMedian(std::vector<double> Samples, double Confidence)
{
    Samples.erase(std::remove_if(Samples.begin(), Samples.end(), [](double Value) { return !std::isfinite(Value); }),
                  Samples.end());
    std::sort(Samples.begin(), Samples.end());
    TMedianEstimate Estimate;
    const std::size_t Count = Estimate.Count = Samples.size();
    if (Count == 0)
        return Estimate;
    Estimate.Median = Median(Samples);

    // The widest k whose interval [k-th least, k-th greatest] still misses with at most 1 - Confidence.
    const double Miss = 1 - Confidence;
    std::size_t Rank = 0;
    while (Rank + 1 <= (Count + 1) / 2 && 2 * FairBinomialAtMost(Count, Rank) <= Miss)
        ++Rank;
    if (Rank == 0)
        return Estimate;
    Estimate.HasInterval = true;
    Estimate.Lower = Samples[Rank - 1];
    Estimate.Upper = Samples[Count - Rank];
    Estimate.Coverage = 1 - 2 * FairBinomialAtMost(Count, Rank - 1);
    return Estimate;
}

std::size_t FewestSamplesForInterval(double Confidence)
{
    std::size_t Count = 1;
    while (2 * FairBinomialAtMost(Count, 0) > 1 - Confidence)
        ++Count;
    return Count;
}

TJudgement Judge(const TMedianEstimate& Estimate, const TGoalRange& Goal)
{
    if (!Estimate.HasInterval)
        return {};
    if (Estimate.Lower >= Goal.Least && Estimate.Upper <= Goal.Most)
        return {TVerdict::Met, std::nullopt};
    if (Estimate.Upper < Goal.Least || Estimate.Lower > Goal.Most)
        return {TVerdict::Missed, std::nullopt};

    // The interval straddles a limit. A median beyond a limit decides "missed" once the interval's
    // near end passes that limit; a median within the goal decides "met" once both ends are inside.
    const double Median = Estimate.Median;
    double Samples = 0;
    if (Median > Goal.Most)
        Samples = SamplesToBring(Estimate.Count, Median - Estimate.Lower, Median - Goal.Most);
    else if (Median < Goal.Least)
        Samples = SamplesToBring(Estimate.Count, Estimate.Upper - Median, Goal.Least - Median);
    else {
        if (Estimate.Upper > Goal.Most)
            Samples = SamplesToBring(Estimate.Count, Estimate.Upper - Median, Goal.Most - Median);
        if (Estimate.Lower < Goal.Least)
            Samples = std::max(Samples, SamplesToBring(Estimate.Count, Median - Estimate.Lower, Median - Goal.Least));
    }
    if (!std::isfinite(Samples))
        return {};
    return {TVerdict::NotDecided, std::max(Estimate.Count + 1, static_cast<std::size_t>(std::ceil(Samples)))};
}
