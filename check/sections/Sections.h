// The judges of the report's sections, one unit each: a judge reads what the run observed and
// writes its section's verdict, reasons, findings and facts. A judge is given only sections whose
// step the run reached; one that finds nothing to judge leaves the section without a reason.
#pragma once

#include "Observations.h"
#include "Report.h"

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
