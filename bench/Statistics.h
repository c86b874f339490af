// The benchmark's statistics: the median of noisy samples with a 95% interval, and a goal's verdict on it.
#pragma once

#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

// The median of some samples, with an interval that holds the true median at least Coverage of the
// time. Too few samples give no interval: then HasInterval is false and Lower and Upper are NaN.
struct TMedianEstimate {
    std::size_t Count = 0;
    double Median = NAN;
    bool HasInterval = false;
    double Lower = NAN, Upper = NAN;
    double Coverage = 0;
};

// Samples that are not finite (a ratio over a zero) say nothing and are left out.
TMedianEstimate EstimateMedian(std::vector<double> Samples, double Confidence = 0.95);

double Median(std::vector<double> Samples);

// The fewest samples that give an interval of the confidence: 6 for 95%.
std::size_t FewestSamplesForInterval(double Confidence = 0.95);

// The values that meet a goal, its limits included: "at most 1.1" is {-inf, 1.1}.
struct TGoalRange {
    double Least = -INFINITY;
    double Most = INFINITY;
};

enum class TVerdict { Met, Missed, NotDecided };

struct TJudgement {
    TVerdict Verdict = TVerdict::NotDecided;
    // For a goal not decided: about how many samples in all would decide it, if the interval
    // narrowed as 1/sqrt(samples) around the same median. None when no count is likely to: the
    // median sits on a limit, or there is no interval yet.
    std::optional<std::size_t> SamplesToDecide;
};

// Met when the whole interval meets the goal, missed when none of it does, not decided otherwise.
TJudgement Judge(const TMedianEstimate& Estimate, const TGoalRange& Goal);
