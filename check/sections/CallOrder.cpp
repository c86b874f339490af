// The call order: whether the library bears orders of calls other than DeviceTest's.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

namespace {

// The calls in a line, a run of the same call and result once with its count: "QEL_Restart() = 0
// (37 times)".
std::wstring CallsText(const std::vector<std::wstring>& Calls)
{
    std::vector<std::wstring> Runs;
    for (size_t First = 0, Next; First < Calls.size(); First = Next) {
        for (Next = First + 1; Next < Calls.size() && Calls[Next] == Calls[First]; ++Next) {
        }
        Runs.push_back(Next - First == 1 ? Calls[First]
                                         : Concat({Calls[First], L" (", std::to_wstring(Next - First), L" times)"}));
    }
    return Joined(Runs, L", ");
}

}  // namespace

void JudgeCallOrder(const TObservations& Seen, TSection& Section)
{
    const TCheckOptions& Options = Seen.Options;
    Section.Facts.Set("strictness", Options.Strictness);
    if (Options.Strictness < 2) {
        Section.Facts.Set("seed", TJson()).Set("checks", TJson::Array());
        Section.Judge(TVerdict::Skip,
                      L"Not checked at strictness 1: --strictness 2 calls the entry points in other "
                      L"orders.");
        return;
    }
    Section.Facts.Set("seed", static_cast<unsigned long long>(Seen.Seed));
    Section.Lines.push_back(Concat({L"Seed: ", std::to_wstring(Seen.Seed), L" (--seed ", std::to_wstring(Seen.Seed),
                                    L" makes the same choices again)"}));
    TJson Checks = TJson::Array();
    for (const TOrderCheck& Check : Seen.OrderChecks) {
        TJson Faults = TJson::Array();
        for (const TCallFault& Fault : Check.Faults) {
            Section.Find(Finding::FaultsOutOfOrder, TVerdict::Fail,
                         Concat({Check.Name, L", call ", std::to_wstring(Fault.Call), L", ", Fault.EntryPoint, L": ",
                                 ErrorBoxText(Fault.Message), PlaceText(Fault.Place)}),
                         Fault.EntryPoint);
            Faults.Add(TJson::Object()
                           .Set("entry_point", Fault.EntryPoint)
                           .Set("call", Fault.Call)
                           .Set("message", ErrorBoxText(Fault.Message))
                           .Set("at", Fault.Place.empty() ? TJson() : TJson(Fault.Place)));
        }
        Section.Lines.push_back(
            Concat({Check.Name, L": ", CallsText(Check.Calls), Check.Made ? L"" : L" (cut short)"}));
        Checks.Add(TJson::Object()
                       .Set("name", Check.Name)
                       .Set("calls", TJson::ArrayOf(Check.Calls))
                       .Set("made", Check.Made)
                       .Set("faults", std::move(Faults)));
    }
    Section.Facts.Set("checks", std::move(Checks));
    if (!Options.Restart)
        Section.Lines.push_back(L"The orders with QEL_Restart and Mode_SwitchToAT: not tried (--no-restart)");
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass, Seen.TimedOut ? L"No call faulted in the orders tried before a call hung."
                                                    : L"Every call returned in every order tried.");
}
