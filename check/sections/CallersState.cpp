// The caller's state: what the calls leave changed of what their caller may rely on.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"

#include <algorithm>

namespace {

// What the entry point's calls broke, in words; empty when nothing.
std::vector<std::wstring> Breaches(const TEntryPointRecord& Record)
{
    std::vector<std::wstring> Found = RegisterBreaches(Record.Registers, Record.DirectionFlag);
    if (const std::optional<TCallEffects>& Settings = Record.FloatingPoint) {
        if (Settings->X87ControlAfter != Settings->X87ControlBefore)
            Found.push_back(Concat({L"changes the x87 control word from ", IntToHexW(Settings->X87ControlBefore, 4),
                                    L" to ", IntToHexW(Settings->X87ControlAfter, 4)}));
        if (Settings->SseControlAfter != Settings->SseControlBefore)
            Found.push_back(Concat({L"changes MXCSR from ", IntToHexW(Settings->SseControlBefore, 4), L" to ",
                                    IntToHexW(Settings->SseControlAfter, 4)}));
    }
    return Found;
}

// {"finding": "DC-STATE-003", "text": "changes ..."} for each change of the caller's thread.
TJson ThreadChangesJson(const TEntryPointRecord& Record)
{
    TJson Changes = TJson::Array();
    for (const TThreadChange& Change : Record.ThreadChanges)
        Changes.Add(TJson::Object().Set("finding", Change.Finding).Set("text", Change.Text));
    return Changes;
}

}  // namespace

void JudgeCallersState(const TObservations& Seen, TSection& Section)
{
    TJson EntryPoints = TJson::Array();
    for (const TEntryPointRecord* Record : Seen.Records()) {
        const std::vector<std::wstring> Found = Breaches(*Record);
        const TCallEffects* Settings = Record->FloatingPoint ? &*Record->FloatingPoint : nullptr;
        const auto Setting = [](unsigned Before, unsigned After) {
            return TJson::Object().Set("before", IntToHex(Before, 4)).Set("after", IntToHex(After, 4));
        };
        EntryPoints.Add(
            TJson::Object()
                .Set("name", Record->Name)
                .Set("calls", Record->Returned)
                .Set("changed_registers", TJson::ArrayOf(Record->Registers))
                .Set("direction_flag_set", Record->DirectionFlag)
                .Set("x87_control", Settings ? Setting(Settings->X87ControlBefore, Settings->X87ControlAfter) : TJson())
                .Set("mxcsr", Settings ? Setting(Settings->SseControlBefore, Settings->SseControlAfter) : TJson())
                .Set("thread_changes", ThreadChangesJson(*Record)));
        if (Record->Returned == 0 && Record->ThreadChanges.empty())
            Section.Lines.push_back(std::wstring(Record->Name) + L": never returned, not observed");
        else if (Found.empty() && Record->ThreadChanges.empty())
            Section.Lines.push_back(Concat({Record->Name, L": leaves it as it was (", std::to_wstring(Record->Returned),
                                            Record->Returned == 1 ? L" call)" : L" calls)"}));
        if (!Found.empty())
            Section.Find(Finding::ChangesCallersState, TVerdict::Fail,
                         Concat({Record->Name, L" ", ListOf(Found), L"."}), Record->Name);
        for (const TThreadChange& Change : Record->ThreadChanges)
            Section.Find(Change.Finding, Change.Severity, Concat({Record->Name, L" ", Change.Text, L"."}),
                         Record->Name);
    }
    Section.Facts.Set("entry_points", std::move(EntryPoints));
    const bool RegistersBroken =
        std::any_of(Section.Findings.begin(), Section.Findings.end(),
                    [](const TFinding& Found) { return Found.Id == std::string(Finding::ChangesCallersState); });
    if (Section.Reasons.empty())
        Section.Judge(TVerdict::Pass,
                      L"No entry point changes its caller's registers, direction flag, floating-point "
                      L"settings or thread.");
    else if (RegistersBroken)
        Section.Reasons.push_back(
            L"DeviceTest protects itself, but a caller that trusts the library may crash "
            L"or compute wrong results.");
}
