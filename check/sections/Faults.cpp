// The faults: exceptions that calls left unhandled, counted by kind and place, and the library's
// own threads that faults ended.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "DynLibs.h"
#include "Wording.h"
#include "Faults.h"

namespace {

// What the snapshot of a fault shows, for a person: its registers, the code at its address and
// the frames that led to it.
std::vector<std::wstring> SnapshotLines(const TNamedSnapshot& Named)
{
    const TFaultSnapshot& Snapshot = Named.Snapshot;
    std::vector<std::wstring> Registers, Code;
    // Two hexadecimal digits for each byte of a pointer: 8 in a 32-bit build, 16 in a 64-bit one.
    for (unsigned Index = 0; Index < TFaultSnapshot::RegisterCount; ++Index)
        Registers.push_back(
            Concat({FaultSnapshotRegisterNames[Index], L"=", IntToHexW(Snapshot.Registers[Index], sizeof(void*) * 2)}));
    // Only the first CodeRead bytes were read from the fault's address; what the array holds
    // beyond them is not code. None are read when the address itself cannot be, as after a jump to
    // a bad pointer, and the line then says "unreadable".
    for (unsigned Index = 0; Index < Snapshot.CodeRead; ++Index)
        Code.push_back(IntToHexW(Snapshot.Code[Index], 2));
    return {L"  Registers: " + Joined(Registers, L" "),
            L"  Code at the fault: " + (Code.empty() ? L"unreadable" : Joined(Code, L" ")),
            L"  Stack, innermost first: " + Joined(Named.Frames, L" < ")};
}

// A fault's snapshot, and its dump if one was written, under a heading that says where it came.
void AddSnapshot(TSection& Section, unsigned& Numbered, const std::wstring& Where, const TNamedSnapshot& Snapshot,
                 const std::wstring& Dump)
{
    // Numbered is the caller's count and goes up before it is written, so the first fault is 1 and
    // those of calls and of threads share one series.
    Section.Lines.push_back(Concat({L"Fault ", std::to_wstring(++Numbered), L", in ", Where, L":"}));
    for (std::wstring& Line : SnapshotLines(Snapshot))
        Section.Lines.push_back(std::move(Line));
    if (!Dump.empty())
        Section.Lines.push_back(L"  Dump: " + Dump);
}

// The snapshot for a program to read, with the same digits as SnapshotLines writes. A fault
// without one gives an empty TJson.
TJson SnapshotJson(const std::optional<TNamedSnapshot>& Named)
{
    if (!Named)
        return TJson();
    const TFaultSnapshot& Snapshot = Named->Snapshot;
    TJson Registers = TJson::Object();
    for (unsigned Index = 0; Index < TFaultSnapshot::RegisterCount; ++Index)
        Registers.Set(WideToUtf8(FaultSnapshotRegisterNames[Index]),
                      IntToHex(Snapshot.Registers[Index], sizeof(void*) * 2));
    std::string Code;
    // The blank goes before each byte but the first, as in "8B 01 C3", so none is left at the end;
    // with no byte read the text is empty.
    for (unsigned Index = 0; Index < Snapshot.CodeRead; ++Index)
        Code += (Index ? " " : "") + IntToHex(Snapshot.Code[Index], 2);
    return TJson::Object()
        .Set("registers", std::move(Registers))
        .Set("code", Code)
        .Set("stack", TJson::ArrayOf(Named->Frames));
}

}  // namespace

// Turns each record of a fault into a finding, an entry in the JSON and, with a snapshot, lines of
// the report: first those of calls, then those of the library's threads. The pass comes last,
// since it depends on what was found before.
void JudgeFaults(const TObservations& Seen, TSection& Section)
{
    TJson InCalls = TJson::Array(), InThreads = TJson::Array();
    unsigned Numbered = 0;
    for (const TCallFault& Fault : Seen.CallFaults) {
        // Names the call as precisely as the record allows: "QEL_GetStatus, call 20 of the
        // full-speed phase", or the entry point alone for a call outside the phases.
        const std::wstring Where = Fault.Phase.empty()
                                       ? Fault.EntryPoint
                                       : Concat({Fault.EntryPoint, L", call ", std::to_wstring(Fault.Call), L" of the ",
                                                 Fault.Phase, L" phase"});
        // A call that would have ended the process or its thread was stopped by the guard, not by
        // a fault of its own: a finding of its own, which its message tells whole.
        const bool Ending = Fault.Code == EndInOutsideCode;
        // Count includes the call already named, so one less is told: a count of 3 gives "2 more
        // calls of the phase", 2 gives "1 more call" and 1 gives nothing.
        const std::wstring More =
            Fault.Count > 1
                ? Concat({Ending ? L" It did the same in " : L" The same fault came in ", std::to_wstring(Fault.Count - 1),
                          Fault.Count == 2 ? L" more call of the phase." : L" more calls of the phase."})
                : L"";
        // One cause, one finding: the lock that the fault left held is told with it.
        const std::wstring Locks =
            Fault.LocksLeftHeld.empty()
                ? L""
                : Concat({L" It faulted holding ", ListOf(Fault.LocksLeftHeld),
                          L", which the fault's unwinding left held: the next call that needs it waits for good."});
        // One finding for each record, however often the fault came back, so that 10,000 equal
        // faults do not fill the report.
        Section.Find(Ending ? Finding::EndsItsCaller : Finding::FaultInCall, TVerdict::Fail,
                     Concat({Where, L": ", ErrorBoxText(Fault.Message), PlaceText(Fault.Place), More, Locks}),
                     Fault.EntryPoint);
        InCalls.Add(TJson::Object()
                        .Set("entry_point", Fault.EntryPoint)
                        .Set("phase", Fault.Phase)
                        .Set("call", Fault.Call)
                        .Set("count", Fault.Count)
                        .Set("message", ErrorBoxText(Fault.Message))
                        .Set("at", Fault.Place.empty() ? TJson() : TJson(Fault.Place))
                        .Set("locks_left_held", TJson::ArrayOf(Fault.LocksLeftHeld))
                        .Set("snapshot", SnapshotJson(Fault.Snapshot))
                        .Set("dump", Fault.Dump.empty() ? TJson() : TJson(Fault.Dump)));
        // A fault without a snapshot gets no number and no lines, so the numbers in the report can
        // be fewer than the findings. Its dump, if there is one, is still in the JSON.
        if (Fault.Snapshot)
            AddSnapshot(Section, Numbered, Where, *Fault.Snapshot, Fault.Dump);
    }
    for (const TLibraryThreadFault& Fault : Seen.ThreadFaults) {
        // No entry point is given with this finding: the fault came on a thread of the library's
        // own, and no call can be named for it.
        Section.Find(Finding::FaultInThread, TVerdict::Fail, Fault.Message + PlaceText(Fault.Place));
        InThreads.Add(TJson::Object()
                          .Set("message", Fault.Message)
                          .Set("at", Fault.Place.empty() ? TJson() : TJson(Fault.Place))
                          .Set("snapshot", SnapshotJson(Fault.Snapshot))
                          .Set("dump", Fault.Dump.empty() ? TJson() : TJson(Fault.Dump)));
        AddSnapshot(Section, Numbered, L"a thread of the library", Fault.Snapshot, Fault.Dump);
    }
    // These are only counted: their kind and place are those of a fault already told, so they give
    // one finding together, with no snapshot. The window is in milliseconds and is divided to be
    // written in seconds.
    if (Seen.ThreadFaultRepeats)
        Section.Find(
            Finding::ThreadFaultRepeats, TVerdict::Fail,
            Concat({std::to_wstring(Seen.ThreadFaultRepeats),
                    Seen.ThreadFaultRepeats == 1
                        ? L" more thread of the library ended by the same fault at the same place as one above, within "
                        : L" more threads of the library ended by the same fault at the same place as one above, each "
                          L"within ",
                    std::to_wstring(ThreadFaultRepeatWindow / 1000), L" s of the last fault there."}));
    // Set even when nothing faulted: the arrays are then empty and the count is 0, so a reader
    // finds the same keys in each report.
    Section.Facts.Set("in_calls", std::move(InCalls))
        .Set("in_library_threads", std::move(InThreads))
        .Set("in_library_threads_repeated", Seen.ThreadFaultRepeats);
    // Asks the section itself instead of counting the faults, so a reason put there by any step
    // above withholds the pass.
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass, L"No call faulted, and no thread of the library.");
}
