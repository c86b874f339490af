// What the benchmark prints and writes: a row per run and per round's ratios, the summary over all
// rounds, and the goals judged on the medians' intervals.
#pragma once

#include "BenchRunning.h"

#include <string>
#include <vector>

double Ratio(double Ours, double Baseline);

void PrintHeader();
void PrintRow(const std::string& Label, const TFigures& Figures);
void PrintRatios(const std::string& Label, const TFigures& Ours, const TFigures& Baseline);
void PrintSummary(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios);

struct TGoal {
    std::string Name, Figure, Target, Result;
};

std::vector<TGoal> Goals(const TProgram& Ours, const TProgram& Baseline, const std::vector<double>& StartRatios);
void WriteSummary(const std::wstring& Path, const std::vector<TGoal>& Goals);
