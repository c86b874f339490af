// The checker's report: a verdict for each section with its reasons and facts, as text for a
// person or as JSON for a library's build, and the exit code that sums it up.
#pragma once

#include "Json.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

enum class TVerdict {
    Pass,
    Warn,
    Fail,
    Skip,   // could not be checked, for a reason given: counts neither way
    Error,  // not checked, as the checker itself failed before it: nothing passed
};

// A reason that tells what is wrong: a WARN or a FAIL, under its id (Findings.h).
struct TFinding {
    const char* Id;
    TVerdict Severity;
    std::wstring EntryPoint;  // the entry point that it concerns, or empty
    size_t Reason;            // its text, in the section's Reasons
};

struct TSection {
    std::string Key;      // the section's name in JSON: "calling_convention"
    std::wstring Title;   // its heading: "Calling convention"
    TVerdict Verdict = TVerdict::Pass;
    std::vector<std::wstring> Reasons;  // why the verdict, one sentence each
    std::vector<TFinding> Findings;     // those of the reasons that tell what is wrong
    std::vector<std::wstring> Lines;    // the facts for a person, one line each
    TJson Facts = TJson::Object();      // the same facts for a program
    // The time of the run's step that only this section judges, if there is one and it was taken.
    std::optional<double> Seconds;

    // Notes a reason, making the verdict at least Least.
    void Judge(TVerdict Least, std::wstring Reason);
    // Notes what is wrong, as a reason that makes the verdict at least Severity.
    void Find(const char* Id, TVerdict Severity, std::wstring Reason, std::wstring EntryPoint = L"");
};

// The exit codes beyond a verdict's 0 (PASS), 1 (WARN) and 2 (FAIL). The C runtime's abort()
// ends a program with 3, which is left to it.
constexpr int ExitUnusable = 4;     // the library cannot be loaded or lacks entry points
constexpr int ExitCouldNotRun = 5;  // a wrong command line, or a failure of the checker itself

struct TReport {
    std::wstring Library;  // what was checked: the path given, or the name looked for
    int Bits = sizeof(void*) * 8;
    // The load failed or hung, or an entry point is missing or its lookup hung: nothing else
    // could be checked.
    bool Unusable = false;
    // The checker's own failure, which cut the check short; empty when none.
    std::wstring Failure;
    std::vector<TSection> Sections;
    double Seconds = 0;  // the whole check's time, up to the report
    // What makes the check again, for a CI page: the command line, and the seed of the orders of
    // calls where they were tried.
    std::vector<std::pair<std::string, std::wstring>> Properties;

    TVerdict Verdict() const;
    // The severity of the verdict (0 to 2); ExitUnusable when the library is unusable, and
    // ExitCouldNotRun when the checker failed (the verdict is then ERROR).
    int ExitCode() const;
    // The report for a person; OnlyFailed leaves out the sections that passed or were skipped,
    // naming them in one line.
    std::wstring Text(bool OnlyFailed = false) const;
    std::string Json() const;
    // JUnit XML, as CI systems show test results: a test case for each section, which fails with
    // a failure for each FAIL finding, is skipped when the section was, errs when the checker's
    // failure left it unchecked, and passes otherwise, its warnings in its output.
    std::string JUnit() const;
};

// The checker's name, and "DeviceCheck 1.0.0", the checker and its version, as the report and
// --version name it.
constexpr const wchar_t* CheckerName = L"DeviceCheck";
extern const std::wstring CheckerNameAndVersion;

// "PASS", "WARN", "FAIL", "SKIP", "ERROR".
const char* VerdictName(TVerdict Verdict);
