// The calls: what each entry point returned and how fast, and whether any call hung.
#include "Sections.h"

#include <algorithm>
#include <cwctype>
#include <string_view>

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"
#include "Faults.h"

namespace {

// Whether one call in a hundred is slow takes a hundred calls to tell; below that one slow call
// may be the system's doing.
constexpr size_t FewestCallsForP99 = 100;

// In microseconds, as the phases' times are. JudgeLatency counts a call as slow only above it, so
// one of exactly 10 ms is not slow.
constexpr double PollInterval = 10'000;  // µs, DeviceTest's

// How the checking process ended before its work was done, as its exit code and the exception
// that it noted last tell.
enum class TEndKind {
    Exit,       // the library ended it, with an exit code of its own choice
    Exception,  // an exception that nothing caught
    Broken,     // with no handler run: a heap or a stack so broken that the system ended it, or a fail-fast end
};

// What each kind is called: the key that EndJson writes and the finding that FindWhatStopped
// raises.
struct TEndKindInfo {
    const char* Key;  // in JSON
    const char* Finding;
};
// Indexed by the value of TEndKind, so the rows must keep the enumeration's order: a kind added in
// one place needs its row at the same position in the other, or an end is reported as another
// kind.
constexpr TEndKindInfo EndKinds[] = {
    {"exit", Finding::EndsTheProcess},
    {"exception", Finding::KilledByException},
    {"broken", Finding::BreaksTheProcess},
};

// Statuses with which the system ends a process without giving its handlers a turn. They say more
// than any exception noted before, so KindOf looks for them first.
constexpr unsigned long HeapCorruption = 0xC0000374, StackBufferOverrun = 0xC0000409, FailFast = 0xC0000602;

// Sorts an end by its exit code and by whether an exception was noted. With none noted, 0xC0000005
// gives Broken and 3 gives Exit; with one noted, both give Exception; 0xC0000374 gives Broken
// either way.
TEndKind KindOf(const TEarlyEnd& End)
{
    // Must come before the test of the exception: the process may have noted one and gone on, only
    // to end later by a broken heap, and that end would then be blamed on the exception.
    if (End.ExitCode == HeapCorruption || End.ExitCode == StackBufferOverrun || End.ExitCode == FailFast)
        return TEndKind::Broken;
    // The exit code is not compared with the exception's own code: one that was noted decides the
    // kind, whatever code the process ended with.
    if (End.Exception)
        return TEndKind::Exception;
    // An exception's status, with no exception raised: the system could not hand it to a handler.
    return End.ExitCode >= 0xC0000000 ? TEndKind::Broken : TEndKind::Exit;
}

// An exit code as its kind is written: a status in hexadecimal, any other in decimal.
std::wstring ExitCodeText(unsigned long Code)
{
    // Statuses of warnings and errors have the top bit set and are known by their hexadecimal
    // form: 0xC0000005 is written so, and not as 3221225477, while 3 stays "3".
    return Code >= 0x80000000 ? L"0x" + IntToHexW(Code, 8) : std::to_wstring(Code);
}

// "QEL_GetStatus() (call 20 of the full-speed phase)".
std::wstring CallText(const TCallInProgress& Call)
{
    // An empty Phase marks a call made outside the phases, whose number is left out:
    // "QEL_Init(0)". Phase may be empty but not null, as its first character is read.
    return Concat(
        {Call.EntryPoint, L"(", Call.Arguments, L")",
         *Call.Phase ? Concat({L" (call ", std::to_wstring(Call.Number), L" of the ", Call.Phase, L" phase)"}) : L""});
}

// Tells the end as a sentence for its kind, built around two parts that the kinds share: when it
// came and the exit code. It must choose by KindOf, as EndJson and FindWhatStopped do, so that the
// words, the key and the finding agree.
std::wstring EndText(const TEarlyEnd& End)
{
    const TCallInProgress& Call = End.Call;
    // The order of the cases matters. With no entry point there is no call to name; once the call
    // has returned, it is only the last one known, not the cause; and a callback is told before
    // the plain call, because it ran while the messages that the call left were dispatched, not in
    // the call itself.
    const std::wstring When = !*Call.EntryPoint ? L"before anything of the library's was called"
                              : !End.InCall     ? Concat({L"after ", CallText(Call), L" had returned"})
                              : Call.Callback   ? Concat({L"in ", Call.Callback,
                                                          L", run as DeviceCheck dispatched the "
                                                          L"messages that ",
                                                          CallText(Call), L" left on its thread"})
                                                : L"during " + CallText(Call);
    // For an exception this is the process's exit code, which need not equal the exception's code:
    // that one is told by its kind.
    const std::wstring Code = ExitCodeText(End.ExitCode);
    switch (KindOf(End)) {
        case TEndKind::Exception: {
            // FaultKind takes a whole record, but only the code came with the end: the other
            // fields stay zero, so they have nothing to tell about the fault. End.Exception is set
            // here, since KindOf answers Exception only when it is.
            EXCEPTION_RECORD Record{};
            Record.ExceptionCode = End.Exception->Code;
            return Concat({L"An exception ended the checking process ", When, L": ", FaultKind(Record), L" (", Code,
                           L") at ", End.Exception->Place, L", in thread ", std::to_wstring(End.Exception->Thread),
                           L". No handler of DeviceCheck's could take it: a handler of the library's own ended the "
                           L"process, or it came where nothing handles it. A program that calls the library ends the "
                           L"same way."});
        }
        case TEndKind::Broken:
            // The three known statuses are explained in brackets. Any other that KindOf counts as
            // Broken, 0xC0000005 with no exception noted for one, gets just a blank, which keeps
            // the words on both sides apart.
            return Concat(
                {L"The system ended the checking process with status ", Code,
                 End.ExitCode == HeapCorruption       ? L" (heap corruption) "
                 : End.ExitCode == StackBufferOverrun ? L" (a broken stack, or a fail-fast end) "
                 : End.ExitCode == FailFast           ? L" (a fail-fast end) "
                                                      : L" ",
                 When,
                 L", and no handler of DeviceCheck's saw an exception: the library broke its heap or its stack "
                 L"so that the fault could not be handled, asked for the process to end at once, or ended it "
                 L"with such a status itself. A program that calls it ends the same way, without a word."});
        case TEndKind::Exit:
            // The exit of the library's own choice is told after the switch, so that the function
            // returns a text on every path.
            break;
    }
    // Codes here lie below 0xC0000000, with no exception noted. Only 3 has a known meaning, the C
    // runtime's abort(), and gets words of its own; another code, such as 1, is given as it is.
    return Concat(
        {L"The checking process ended with exit code ", Code,
         End.ExitCode == 3 ? L", as the C runtime's abort() ends a program, " : L" ", When,
         L", before its work was done: the library ended it through a call of the system's that DeviceCheck "
         L"does not stop, as it stops ExitProcess, exit() and TerminateProcess, or broke its stack so that the "
         L"system ended it. A program that calls the library ends with it."});
}

// The same end for a program to read. The keys are the same for each kind of end, and a callback
// or an exception that was not there is an empty TJson. The exit code is a number here, but the
// exception's code is text, as ExitCodeText writes it.
TJson EndJson(const TEarlyEnd& End)
{
    return TJson::Object()
        .Set("kind", EndKinds[static_cast<int>(KindOf(End))].Key)
        .Set("exit_code", End.ExitCode)
        .Set("entry_point", End.Call.EntryPoint)
        .Set("arguments", End.Call.Arguments)
        .Set("phase", End.Call.Phase)
        .Set("call", End.Call.Number)
        .Set("in_call", End.InCall)
        .Set("callback", End.Call.Callback ? TJson(End.Call.Callback) : TJson())
        .Set("exception", End.Exception ? TJson::Object()
                                              .Set("code", ExitCodeText(End.Exception->Code))
                                              .Set("at", End.Exception->Place)
                                              .Set("thread", End.Exception->Thread)
                                        : TJson());
}

// A call that faulted has no time, so the calls made are the times and the faults together: 9,998
// times and 2 faults are 10,000 calls made. The latency is therefore that of the calls that
// returned.
TJson PhaseJson(const TPhase& Phase)
{
    return TJson::Object()
        .Set("planned", Phase.Planned)
        .Set("made", static_cast<unsigned>(Phase.Times.size() + Phase.Faulted))
        .Set("faulted", Phase.Faulted)
        .Set("cut_short", Phase.CutShort)
        .Set("seconds", Phase.Seconds)
        .Set("latency_us", TLatency::Of(Phase.Times).Json());
}

// The phase as a line of the report. What brings its own colon and blank, as in "QEL_GetStatus
// every 10 ms: ".
std::wstring PhaseLine(const wchar_t* What, const TPhase& Phase)
{
    // Planned is zero when the phase was not to run, as with --calls 0, which differs from a phase
    // that was planned and made no call: that one reads "0 of" its plan.
    if (Phase.Planned == 0)
        return Concat({What, L"none"});
    // The clauses lean on each other, so their order counts: "37 of 10000 calls in 0.120 s, 1 of
    // them faulted, which ended the phase". The latency follows only when a call returned, as
    // there is nothing to sum up otherwise.
    return Concat({What, std::to_wstring(Phase.Times.size() + Phase.Faulted), L" of ", std::to_wstring(Phase.Planned),
                   L" calls in ", Decimal(Phase.Seconds), L" s",
                   Phase.Faulted ? Concat({L", ", std::to_wstring(Phase.Faulted), L" of them faulted"}) : L"",
                   Phase.CutShort ? L", which ended the phase" : L"",
                   Phase.Times.empty() ? L"" : L"; " + TLatency::Of(Phase.Times).Text()});
}

// What became of a call made once in DeviceTest's order: its key in JSON, and its words.
struct TOutcome {
    const char* Key;
    std::wstring Text;
};

// Looks for the first explanation that fits: a result, a fault, the hang, the end of the process.
// What none of them explains was never called. Record must belong to the same entry point as
// Result, since the time told with the result is the record's last.
TOutcome OutcomeOf(const TObservations& Seen, const TEntryPointRecord& Record, const std::optional<int>& Result)
{
    // The same entry point may also be called in a phase, or have left messages whose callback
    // hung. Neither is the single call that is asked about, so the phase must be empty and no
    // callback named. The view makes the names compare by their characters, not by their pointers.
    const auto IsThisCall = [&](const TCallInProgress& Call) {
        return std::wstring_view(Call.EntryPoint) == Record.Name && !*Call.Phase && !Call.Callback;
    };
    if (Result)
        return {"returned",
                Concat({L"returned ", std::to_wstring(*Result), L" in ", Decimal(Record.LastMicroseconds), L" µs"})};
    // Faults in a phase are passed over here too: they say nothing of the single call.
    if (std::any_of(Seen.CallFaults.begin(), Seen.CallFaults.end(),
                    [&](const TCallFault& Fault) { return Fault.EntryPoint == Record.Name && Fault.Phase.empty(); }))
        return {"faulted", L"faulted"};
    if (Seen.TimedOut && IsThisCall(*Seen.TimedOut))
        return {"hung", L"did not return within " + SecondsText(Seen.Options.Timeout) + L" s"};
    // InCall is needed because the end keeps the last call even after it returned, and a process
    // that ended later was not ended by that call.
    if (Seen.Ended && Seen.Ended->InCall && IsThisCall(Seen.Ended->Call))
        return {"ended_process", L"ended the checking process"};
    // Nothing tells of the call: no result, fault, hang or end. The check stopped at something
    // earlier.
    return {"not_made", L"not called, as the check stopped before it"};
}

// The facts of a single call. Called is false for calls that the check never came to or was told
// to leave out, which give an empty TJson instead of an object. The result and the time are filled
// only when the call returned, so that a missing figure is not read as zero.
TJson CallFacts(const TObservations& Seen, const TEntryPointRecord& Record, const std::optional<int>& Result,
                bool Called)
{
    if (!Called)
        return TJson();
    return TJson::Object()
        .Set("returned", Result.has_value())
        .Set("outcome", OutcomeOf(Seen, Record, Result).Key)
        .Set("result", Result ? TJson(*Result) : TJson())
        .Set("latency_us", Result ? TJson(Record.LastMicroseconds) : TJson());
}

// One slow call may be the system's doing, which gave the thread's time to another: a library is
// slow when one call in a hundred or more is, which a hundred calls tell.
void JudgeLatency(const TObservations& Seen, TSection& Section)
{
    // Both flags cover the two phases together: one slow phase withholds the pass, and one phase
    // with enough calls suffices to word it with the latency.
    bool Slow = false, Judged = false;
    std::vector<std::wstring> TooFew;
    for (const TPhase* Phase : {&Seen.FullSpeed, &Seen.Polling}) {
        // A phase without times was not run or had no call return, and its line says so already;
        // it gets no remark about too few calls.
        if (Phase->Times.empty())
            continue;
        // From 1 to 99 calls the phase is not judged, however slow they were; the reason is kept
        // until the main verdict has been given.
        if (Phase->Times.size() < FewestCallsForP99) {
            TooFew.push_back(Concat({L"The ", Phase->Name, L" phase made too few calls of QEL_GetStatus (",
                                     std::to_wstring(Phase->Times.size()),
                                     L") to tell whether one in a hundred takes longer than DeviceTest's poll "
                                     L"interval of 10 ms: that takes at least 100."}));
            continue;
        }
        Judged = true;
        const size_t Calls = Phase->Times.size();
        const size_t SlowCalls = static_cast<size_t>(std::count_if(
            Phase->Times.begin(), Phase->Times.end(), [](double Time) { return Time > PollInterval; }));
        // Whole numbers keep the limit exact: of 10,000 calls, 100 slow ones warn and 99 do not;
        // of 150, two warn and one does not. Ten million slow calls, the most that --calls
        // accepts, make a product of 1,000,000,000, which a 32-bit size_t still holds.
        if (SlowCalls * 100 >= Calls) {
            Slow = true;
            // Each slow phase gives a finding of its own, named in its text. The slowest time is
            // divided by 1000 to turn microseconds into milliseconds: 25,000 is written as "25.000
            // ms".
            Section.Find(Finding::SlowStatus, TVerdict::Warn,
                         Concat({L"One call of QEL_GetStatus in a hundred or more took longer than DeviceTest's "
                                 L"poll interval of 10 ms (",
                                 Phase->Name, L" phase: ", std::to_wstring(SlowCalls), L" of ", std::to_wstring(Calls),
                                 L" calls, the slowest ", Decimal(TLatency::Of(Phase->Times).Max / 1000),
                                 L" ms): the window stalls while they run."}),
                         L"QEL_GetStatus");
        }
    }
    // "No call hung" holds only because JudgeCalls comes here when FindWhatStopped found neither a
    // hang nor an early end. The words about one in a hundred are added only if some phase had the
    // calls to show it.
    if (!Slow)
        Section.Judge(TVerdict::Pass, Judged ? L"No call hung, and fewer than one in a hundred calls of QEL_GetStatus "
                                               L"took longer than the 10 ms of DeviceTest's poll interval."
                                             : L"No call hung.");
    // Passes, as too few calls are no fault of the library's. They are told even when the other
    // phase was found slow.
    for (std::wstring& Reason : TooFew)
        Section.Judge(TVerdict::Pass, std::move(Reason));
}

}  // namespace

// Writes the lines and facts first, whatever happened, so that a check cut short still shows how
// far it came, and gives the verdict last.
void JudgeCalls(const TObservations& Seen, TSection& Section)
{
    Section.Lines.push_back(L"QEL_Init(0): " + OutcomeOf(Seen, Seen.Init, Seen.InitResult).Text);
    Section.Lines.push_back(PhaseLine(L"QEL_GetStatus at full speed: ", Seen.FullSpeed));
    Section.Lines.push_back(PhaseLine(L"QEL_GetStatus every 10 ms: ", Seen.Polling));
    // One pass over the statuses builds both the line and the JSON, so the two agree: "0 (9998
    // times), 3 (1 time)".
    std::wstring Statuses;
    TJson StatusJson = TJson::Array();
    for (const auto& [Status, Count] : Seen.Statuses) {
        Statuses += Concat({Statuses.empty() ? L"" : L", ", std::to_wstring(Status), L" (", std::to_wstring(Count),
                            Count == 1 ? L" time)" : L" times)"});
        StatusJson.Add(TJson::Object().Set("value", Status).Set("count", Count));
    }
    Section.Lines.push_back(L"Statuses seen: " + (Statuses.empty() ? L"none" : Statuses));
    // A restart that was asked for but not reached gets no line: the check stopped before it, and
    // the hang or the early end tells why.
    if (!Seen.Options.Restart)
        Section.Lines.push_back(L"QEL_Restart and Mode_SwitchToAT: not called (--no-restart)");
    else if (Seen.RestartCalled)
        Section.Lines.push_back(Concat({L"QEL_Restart(): ", OutcomeOf(Seen, Seen.Restart, Seen.RestartResult).Text,
                                        L"; Mode_SwitchToAT(): ",
                                        OutcomeOf(Seen, Seen.SwitchToAT, Seen.SwitchResult).Text}));
    // The times are in microseconds and the guard's cost in nanoseconds, so the mean is brought to
    // nanoseconds: 2.5 µs becomes 2500, of which a guard of 50 ns is 2.000%. A mean of zero would
    // be divided by, so the share is then left out here and in the facts.
    const double Mean = TLatency::Of(Seen.FullSpeed.Times).Mean * 1000;  // ns
    Section.Lines.push_back(Concat(
        {L"The fault guard adds ", Decimal(Seen.GuardNanoseconds), L" ns to each call",
         Mean > 0 ? Concat({L": ", Decimal(100 * Seen.GuardNanoseconds / Mean), L"% of the mean call at full speed"})
                  : L""}));
    // Both calls of the restart hang on RestartCalled, as does their line above. The guard's share
    // is a fraction here, 0.02 where the line says 2.000%.
    Section.Facts.Set("init", CallFacts(Seen, Seen.Init, Seen.InitResult, true))
        .Set("full_speed", PhaseJson(Seen.FullSpeed))
        .Set("polling", PhaseJson(Seen.Polling))
        .Set("statuses", std::move(StatusJson))
        .Set("restart", CallFacts(Seen, Seen.Restart, Seen.RestartResult, Seen.RestartCalled))
        .Set("switch_to_at", CallFacts(Seen, Seen.SwitchToAT, Seen.SwitchResult, Seen.RestartCalled))
        .Set("guard_ns", Seen.GuardNanoseconds)
        .Set("guard_share", Mean > 0 ? TJson(Seen.GuardNanoseconds / Mean) : TJson());
    const std::optional<TCallInProgress>& Hung = Seen.TimedOut;
    // The dump of the hang is a fact of the timeout and is found under it; the seconds are the
    // limit that the call exceeded, not the time it took.
    Section.Facts.Set("timeout", Hung ? TJson::Object()
                                            .Set("entry_point", Hung->EntryPoint)
                                            .Set("arguments", Hung->Arguments)
                                            .Set("phase", Hung->Phase)
                                            .Set("call", Hung->Number)
                                            .Set("seconds", Seen.Options.Timeout)
                                            .Set("dump", Seen.HangDump.empty() ? TJson() : TJson(Seen.HangDump))
                                      : TJson());
    Section.Facts.Set("ended", Seen.Ended ? EndJson(*Seen.Ended) : TJson());
    if (!Seen.HangDump.empty())
        Section.Lines.push_back(L"Dump of the process as it hung: " + Seen.HangDump);
    // After a hang or an early end the latency is not judged: its pass would say that no call
    // hung, and the calls made are only part of those planned.
    if (!FindWhatStopped(Seen, Section))
        JudgeLatency(Seen, Section);
}

// Raises the one finding for what cut the check short and returns whether there was any, so that a
// caller can leave out verdicts that need a complete check.
bool FindWhatStopped(const TObservations& Seen, TSection& Section)
{
    // The hang goes first: when an end of the process is noted as well, it is not raised as a
    // second finding.
    if (Seen.TimedOut)
        Section.Find(Finding::Hangs, TVerdict::Fail, TimeoutText(Seen), Seen.TimedOut->EntryPoint);
    else if (Seen.Ended)
        Section.Find(EndKinds[static_cast<int>(KindOf(*Seen.Ended))].Finding, TVerdict::Fail, EndText(*Seen.Ended),
                     Seen.Ended->Call.EntryPoint);
    return Seen.TimedOut || Seen.Ended;
}

// Seen.TimedOut must be set, as it is read without a test; FindWhatStopped sees to that before it
// calls.
std::wstring TimeoutText(const TObservations& Seen)
{
    const TCallInProgress& Hung = *Seen.TimedOut;
    // Empty for a call outside the phases, and the brackets around it are then left out as well.
    const std::wstring Place =
        *Hung.Phase ? Concat({L"call ", std::to_wstring(Hung.Number), L" of the ", Hung.Phase, L" phase"}) : L"";
    const std::wstring Within = L" did not return within " + SecondsText(Seen.Options.Timeout) + L" s";
    // A callback hung, not the entry point, so the sentence begins with the callback and names the
    // call only as the source of the messages. It returns before any word of an earlier fault.
    if (Hung.Callback) {
        std::wstring Callback = Hung.Callback;  // it begins the sentence
        Callback[0] = static_cast<wchar_t>(std::towupper(Callback[0]));
        return Concat({Callback, Within, L", run as DeviceCheck dispatched the messages that ", Hung.EntryPoint,
                       Place.empty() ? L"" : L" (" + Place + L")", L" left on its thread."});
    }
    // A fault unwinds the library's frames without the cleanups of its C++ code, which is the
    // likeliest cause of a call that then waits for good.
    const TCallFault* const Fault = Seen.CallFaults.empty() ? nullptr : &Seen.CallFaults.front();
    // Only the first fault is named, whichever entry point it was in. When the locks it left held
    // are known they are listed; else the text gives the general reason why a lock may still be
    // held.
    const std::wstring AfterAFault =
        !Fault                         ? L""
        : !Fault->LocksLeftHeld.empty() ? Concat({L" It came after a fault in ", Fault->EntryPoint, L" (see Faults), which left ",
                                                 ListOf(Fault->LocksLeftHeld), L" held."})
                                       : Concat({L" It came after a fault in ", Fault->EntryPoint,
                                                 L" (see Faults): a fault's unwinding runs no cleanups of C++ code, such "
                                                 L"as a std::lock_guard's, so a lock that the faulting code held stays "
                                                 L"held."});
    return Concat({Hung.EntryPoint, L"(", Hung.Arguments, L")", Within, Place.empty() ? L"" : L" (" + Place + L")",
                   L".", AfterAFault});
}
