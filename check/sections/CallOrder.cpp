// The call order: whether the library bears orders of calls other than DeviceTest's.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

#include <algorithm>

namespace {

// The calls in a line, a run of the same call and result once with its count: "QEL_Restart() = 0
// (37 times)".
std::wstring CallsText(const std::vector<std::wstring>& Calls)
{
    std::vector<std::wstring> Runs;
    // First is where a run starts and Next the first call that differs, so each round moves on by
    // at least one. Only neighbours are merged: A, A, B gives "A (2 times), B", but A, B, A stays
    // as three.
    for (size_t First = 0, Next; First < Calls.size(); First = Next) {
        for (Next = First + 1; Next < Calls.size() && Calls[Next] == Calls[First]; ++Next) {
        }
        Runs.push_back(Next - First == 1 ? Calls[First]
                                         : Concat({Calls[First], L" (", std::to_wstring(Next - First), L" times)"}));
    }
    return Joined(Runs, L", ");
}

// " The same fault came in 2 more calls of this order."; empty for one fault.
std::wstring MoreText(unsigned Count)
{
    // Count includes the call already told of, so 3 gives "2 more calls"; it must be at least 1.
    if (Count == 1)
        return L"";
    return Concat({L" The same fault came in ", std::to_wstring(Count - 1),
                   Count == 2 ? L" more call of this order." : L" more calls of this order."});
}

// A fault of one kind at one place, in the orders where it came: one finding, however many orders
// a faulting place shows in.
struct TFaultAcrossOrders {
    // The fault that opened the group, which gives the finding its entry point and its dump. It
    // points into the observations, which must outlive the group.
    const TCallFault* First;
    // Each order with its own fault, in the order met; never empty, as a group is made with its
    // first pair.
    std::vector<std::pair<const TOrderCheck*, const TCallFault*>> In;
};

// "QEL_Init twice (call 2, and 1 more call)".
std::wstring InOrderText(const TOrderCheck& Check, const TCallFault& Fault)
{
    // The call named is one of Count, so a Count of 4 adds "and 3 more calls".
    return Concat({Check.Name, L" (call ", std::to_wstring(Fault.Call),
                   Fault.Count == 1   ? L")"
                   : Fault.Count == 2 ? L", and 1 more call)"
                                      : Concat({L", and ", std::to_wstring(Fault.Count - 1), L" more calls)"})});
}

// With one order, its name and the call lead the sentence. With several, the entry point leads and
// the orders are listed at the end, each with its own call and count.
std::wstring FindingText(const TFaultAcrossOrders& Fault)
{
    const auto& [Check, First] = Fault.In.front();
    if (Fault.In.size() == 1)
        return Concat({Check->Name, L", call ", std::to_wstring(First->Call), L", ", First->EntryPoint, L": ",
                       ErrorBoxText(First->Message), PlaceText(First->Place), MoreText(First->Count)});
    std::vector<std::wstring> Orders;
    for (const auto& [In, Seen] : Fault.In)
        Orders.push_back(InOrderText(*In, *Seen));
    return Concat({First->EntryPoint, L": ", ErrorBoxText(First->Message), PlaceText(First->Place), L" It came in ",
                   std::to_wstring(Orders.size()), L" orders of calls: ", ListOf(Orders), L"."});
}

}  // namespace

// Every fault of every order goes into the JSON facts, but only those that DeviceTest's own order
// did not give are gathered into groups, and each group makes one finding. Those findings wait
// until all orders are read, since a later order may still join a group.
void JudgeCallOrder(const TObservations& Seen, TSection& Section)
{
    const TCheckOptions& Options = Seen.Options;
    Section.Facts.Set("strictness", Options.Strictness);
    if (Options.Strictness < 2) {
        // The same keys are set as after a real run, so a reader of the JSON finds them at any
        // strictness.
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
    // Remembers that a fault was left to the other section, so that the verdict below does not
    // claim that every call returned.
    bool AsInDeviceTestsOrder = false;
    std::vector<TFaultAcrossOrders> Found;
    for (const TOrderCheck& Check : Seen.OrderChecks) {
        TJson Faults = TJson::Array();
        for (const TCallFault& Fault : Check.Faults) {
            // A fault that DeviceTest's own order of calls gave as well is the Faults section's.
            const bool InDeviceTestsOrder = std::any_of(Seen.CallFaults.begin(), Seen.CallFaults.end(),
                                                        [&](const TCallFault& Known) { return Known.SameAs(Fault); });
            AsInDeviceTestsOrder |= InDeviceTestsOrder;
            if (!InDeviceTestsOrder) {
                // A linear search that compares with the first fault of each group and keeps the
                // groups in the order met, which is the order of the findings.
                const auto Known = std::find_if(Found.begin(), Found.end(), [&](const TFaultAcrossOrders& Earlier) {
                    return Earlier.First->SameAs(Fault);
                });
                if (Known == Found.end())
                    Found.push_back({&Fault, {{&Check, &Fault}}});
                else
                    Known->In.push_back({&Check, &Fault});
            }
            // Faults left out of the findings are listed here too, told apart by
            // in_devicetests_order.
            Faults.Add(TJson::Object()
                           .Set("entry_point", Fault.EntryPoint)
                           .Set("call", Fault.Call)
                           .Set("count", Fault.Count)
                           .Set("in_devicetests_order", InDeviceTestsOrder)
                           .Set("message", ErrorBoxText(Fault.Message))
                           .Set("at", Fault.Place.empty() ? TJson() : TJson(Fault.Place))
                           .Set("dump", Fault.Dump.empty() ? TJson() : TJson(Fault.Dump)));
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
    for (const TFaultAcrossOrders& Fault : Found) {
        Section.Find(Finding::FaultsOutOfOrder, TVerdict::Fail, FindingText(Fault), Fault.First->EntryPoint);
        // Only the dump of the group's first fault gets a line; those of the others are in the
        // JSON.
        if (!Fault.First->Dump.empty())
            Section.Lines.push_back(Concat({L"Dump of the fault of ", Fault.First->EntryPoint, L" in ",
                                            Fault.In.front().first->Name, L": ", Fault.First->Dump}));
    }
    if (!Options.Restart)
        Section.Lines.push_back(L"The orders with QEL_Restart and Mode_SwitchToAT: not tried (--no-restart)");
    // The first case that holds gives the wording. The last one says that every call returned, so
    // it must come after a fault seen in DeviceTest's order, a hang and an early end of the
    // process have all been ruled out.
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass, AsInDeviceTestsOrder ? L"No call faulted in the orders tried but as it did in "
                                                             L"DeviceTest's order (see Faults)."
                                      : Seen.TimedOut ? L"No call faulted in the orders tried before a call hung."
                                      : Seen.Ended    ? L"No call faulted in the orders tried before the checking "
                                                     L"process ended."
                                                   : L"Every call returned in every order tried.");
}
