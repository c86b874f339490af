// The judges of the report's sections, one unit each: a judge reads what the run observed and
// writes its section's verdict, reasons, findings and facts. A judge is given only sections whose
// step the run reached; one that finds nothing to judge leaves the section without a reason.
#pragma once

#include "Observations.h"
#include "Report.h"

#include <optional>
#include <string>

void JudgeLoad(const TObservations& Seen, TSection& Section);
void JudgeExports(const TObservations& Seen, TSection& Section);
void JudgeConvention(const TObservations& Seen, TSection& Section);
void JudgeCallersState(const TObservations& Seen, TSection& Section);
void JudgeCalls(const TObservations& Seen, TSection& Section);
void JudgeCallOrder(const TObservations& Seen, TSection& Section);
void JudgeFaults(const TObservations& Seen, TSection& Section);
void JudgeResources(const TObservations& Seen, TSection& Section);
void JudgeUnload(const TObservations& Seen, TSection& Section);

// The call that hung: "QEL_GetStatus() did not return within 5 s (call 3 of the 100 Hz phase)."
std::wstring TimeoutText(const TObservations& Seen);

// The call that hung, or how the checking process ended before its work was done, as a finding of
// Section, the section of the step that it stopped; false when neither stopped the check.
bool FindWhatStopped(const TObservations& Seen, TSection& Section);

// One of the process's figures, as the Resources and Unload sections judge them.
struct TFigure {
    const wchar_t* Name;
    const char* Key;
    std::optional<unsigned long long> (*Of)(const TProcessFigures&);  // empty when not counted
    double Least;                                                     // per 1,000 calls, for a leak
    // Whether an unloaded library may leave none of it behind: handles and GDI and USER objects.
    // Threads have their own finding, and private bytes hold the checker's own growth.
    bool JudgedAtUnload;
    // The same for an entry point's calls measured one by one: the system's memory moves in pages.
    double LeastPerCall;
    const wchar_t* Unit;  // for one: "handle", "KB of private bytes"
};
extern const TFigure ProcessFigureKinds[5];

// Whether Record's calls after its first grew the figure ProcessFigureKinds[Figure] as a leak
// does, while each call was measured: at half of them or more, at least twice, by the figure's
// least for each. A leak once the figures have settled (TObservations::ResourcesSettled) still.
bool GrowsWithEachCall(const TEntryPointRecord& Record, size_t Figure);

// "2 threads, 28 handles, 6888 KB private": the figures that the system counts.
std::wstring FiguresText(const TProcessFigures& Process);
