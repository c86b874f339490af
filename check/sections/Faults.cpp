// The faults: exceptions that calls left unhandled, counted by kind and place, and the library's
// own threads that faults ended.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

void JudgeFaults(const TObservations& Seen, TSection& Section)
{
    TJson InCalls = TJson::Array(), InThreads = TJson::Array();
    for (const TCallFault& Fault : Seen.CallFaults) {
        const std::wstring Where = Fault.Phase.empty()
                                       ? Fault.EntryPoint
                                       : Concat({Fault.EntryPoint, L", call ", std::to_wstring(Fault.Call), L" of the ",
                                                 Fault.Phase, L" phase"});
        const std::wstring More =
            Fault.Count > 1 ? Concat({L" The same fault came in ", std::to_wstring(Fault.Count - 1),
                                      Fault.Count == 2 ? L" more call of the phase." : L" more calls of the phase."})
                            : L"";
        Section.Find(Finding::FaultInCall, TVerdict::Fail,
                     Concat({Where, L": ", ErrorBoxText(Fault.Message), PlaceText(Fault.Place), More}),
                     Fault.EntryPoint);
        InCalls.Add(TJson::Object()
                        .Set("entry_point", Fault.EntryPoint)
                        .Set("phase", Fault.Phase)
                        .Set("call", Fault.Call)
                        .Set("count", Fault.Count)
                        .Set("message", ErrorBoxText(Fault.Message))
                        .Set("at", Fault.Place.empty() ? TJson() : TJson(Fault.Place)));
    }
    for (const std::wstring& Fault : Seen.ThreadFaults) {
        Section.Find(Finding::FaultInThread, TVerdict::Fail, Fault);
        InThreads.Add(Fault);
    }
    if (Seen.ThreadFaultRepeats)
        Section.Find(Finding::ThreadFaultRepeats, TVerdict::Fail,
                     Concat({std::to_wstring(Seen.ThreadFaultRepeats),
                             L" more threads of the library ended as one above, each within ",
                             std::to_wstring(ThreadFaultRepeatWindow / 1000), L" s of the one before."}));
    Section.Facts.Set("in_calls", std::move(InCalls))
        .Set("in_library_threads", std::move(InThreads))
        .Set("in_library_threads_repeated", Seen.ThreadFaultRepeats);
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass, L"No call faulted, and no thread of the library.");
}
