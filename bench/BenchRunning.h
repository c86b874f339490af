// How the benchmark runs a program: the options that say what and how long, and one run from a
// fresh folder of its own with the scripted device beside it, measured while it polls.
#pragma once

#include "BenchMeasuring.h"

#include <string>
#include <vector>

struct TOptions {
    std::wstring OursPath;
    std::wstring BaselinePath;
    std::wstring DevicePath;
    std::wstring SummaryPath;
    int Seconds = 12;
    int Rounds = 20;
    int Starts = 30;
};

struct TProgram {
    std::string Label;
    std::wstring Path;
    std::vector<TFigures> Runs;
    std::vector<double> StartSamples;
};

// One run of Program, polling for Seconds once its window shows (none: closed as soon as it shows).
TFigures RunOnce(const TProgram& Program, const TOptions& Options, int Seconds);

bool WriteTextFile(const std::wstring& Path, const std::string& Text);
