// The benchmark's medians, their 95% intervals and the goals' verdicts, on constructed samples.
#include "Statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace {

// 1, 2, ..., Count in a shuffled order, so that the k-th least sample is k.
std::vector<double> Ranks(std::size_t Count)
{
    std::vector<double> Samples(Count);
    std::iota(Samples.begin(), Samples.end(), 1.0);
    std::reverse(Samples.begin(), Samples.end());
    std::rotate(Samples.begin(), Samples.begin() + static_cast<std::ptrdiff_t>(Count / 3), Samples.end());
    return Samples;
}

TEST(StatisticsTest, IntervalIsTheWidestPairOfOrderStatisticsThatCovers95Percent)
{
    // Coverage 1 - 2 P(Binomial(n, 1/2) <= k - 1), worked out by hand.
    struct {
        std::size_t Count;
        double Lower, Upper, Coverage;
    } Cases[] = {
        {6, 1, 6, 1 - 2.0 / 64},          {8, 1, 8, 1 - 2.0 / 256},           {9, 2, 8, 1 - 2 * 10.0 / 512},
        {12, 3, 10, 1 - 2 * 79.0 / 4096}, {15, 4, 12, 1 - 2 * 576.0 / 32768}, {20, 6, 15, 1 - 2 * 21700.0 / 1048576},
    };
    for (const auto& Case : Cases) {
        const TMedianEstimate Estimate = EstimateMedian(Ranks(Case.Count));
        SCOPED_TRACE(Case.Count);
        EXPECT_EQ(Estimate.Count, Case.Count);
        EXPECT_DOUBLE_EQ(Estimate.Median, (Case.Count + 1) / 2.0);
        ASSERT_TRUE(Estimate.HasInterval);
        EXPECT_EQ(Estimate.Lower, Case.Lower);
        EXPECT_EQ(Estimate.Upper, Case.Upper);
        EXPECT_NEAR(Estimate.Coverage, Case.Coverage, 1e-12);
        EXPECT_GE(Estimate.Coverage, 0.95);
    }
}

TEST(StatisticsTest, FiveSamplesGiveAMedianButNoInterval)
{
    EXPECT_EQ(FewestSamplesForInterval(), 6u);
    const TMedianEstimate Estimate = EstimateMedian(Ranks(5));
    EXPECT_EQ(Estimate.Median, 3);
    EXPECT_FALSE(Estimate.HasInterval);
    const TJudgement Judgement = Judge(Estimate, {-INFINITY, 100});
    EXPECT_EQ(Judgement.Verdict, TVerdict::NotDecided);
    EXPECT_FALSE(Judgement.SamplesToDecide);
}

TEST(StatisticsTest, SamplesThatAreNotFiniteAreLeftOut)
{
    std::vector<double> Samples = Ranks(6);
    Samples.insert(Samples.begin() + 2, NAN);
    Samples.push_back(INFINITY);
    const TMedianEstimate Estimate = EstimateMedian(Samples);
    EXPECT_EQ(Estimate.Count, 6u);
    EXPECT_EQ(Estimate.Median, 3.5);
    EXPECT_EQ(Estimate.Upper, 6);
    EXPECT_EQ(EstimateMedian({NAN}).Count, 0u);
}

TEST(StatisticsTest, VerdictFollowsWhereTheIntervalLiesAgainstTheGoal)
{
    // 100 ... 111: median 105.5, interval [102, 109].
    std::vector<double> Samples = Ranks(12);
    for (double& Sample : Samples)
        Sample += 99;
    const TMedianEstimate Estimate = EstimateMedian(Samples);
    ASSERT_EQ(Estimate.Lower, 102);
    ASSERT_EQ(Estimate.Upper, 109);

    // Samples to decide: 12 (spread / distance)^2, the spread from the median to the interval's end
    // beyond the limit, the distance from the median to the limit.
    struct {
        TGoalRange Goal;
        TVerdict Verdict;
        std::size_t SamplesToDecide;
    } Cases[] = {
        {{-INFINITY, 109}, TVerdict::Met, 0},
        {{102, INFINITY}, TVerdict::Met, 0},
        {{100, 110}, TVerdict::Met, 0},
        {{-INFINITY, 101.9}, TVerdict::Missed, 0},
        {{109.1, INFINITY}, TVerdict::Missed, 0},
        {{110, 120}, TVerdict::Missed, 0},
        {{-INFINITY, 107}, TVerdict::NotDecided, 66},   // 12 (3.5 / 1.5)^2 = 65.3: to be met
        {{-INFINITY, 105}, TVerdict::NotDecided, 588},  // 12 (3.5 / 0.5)^2: to be missed
        {{103, INFINITY}, TVerdict::NotDecided, 24},    // 12 (3.5 / 2.5)^2 = 23.5: to be met
        {{106, INFINITY}, TVerdict::NotDecided, 588},   // to be missed
        {{103, 107.25}, TVerdict::NotDecided, 48},      // both ends: 12 (3.5 / 2.5)^2 and 12 (3.5 / 1.75)^2
        {{-INFINITY, 105.5}, TVerdict::NotDecided, 0},  // on the limit: no count is likely to decide
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Goal.Least << " to " << Case.Goal.Most);
        const TJudgement Judgement = Judge(Estimate, Case.Goal);
        EXPECT_EQ(Judgement.Verdict, Case.Verdict);
        EXPECT_EQ(Judgement.SamplesToDecide.value_or(0), Case.SamplesToDecide);
    }
}

}  // namespace
