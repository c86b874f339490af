// The caller's state: what the calls leave changed of what their caller may rely on.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

namespace {

// The exceptions that a control word's mask bits stand for, lowest bit first: the x87's bits 0-5,
// and MXCSR's bits 7-12.
constexpr const wchar_t* ExceptionNames[] = {L"invalid operation", L"denormal operand", L"division by zero",
                                             L"overflow", L"underflow", L"precision"};
// RoundingChange indexes this with a two-bit field, so the four names cover every value it can
// hold, and their order has to follow the encoding that the x87 and MXCSR share.
constexpr const wchar_t* RoundingNames[] = {L"to nearest", L"down", L"up", L"toward zero"};

// What changed of the exception masks, in words: "unmasks the invalid operation and overflow
// exceptions".
void MaskChanges(unsigned Before, unsigned After, unsigned FirstBit, std::vector<std::wstring>& Changes)
{
    // Two lists, so that all the exceptions changed in one direction share one phrase and one
    // verb.
    std::vector<std::wstring> Unmasked, Masked;
    for (unsigned Bit = 0; Bit < std::size(ExceptionNames); ++Bit) {
        // FirstBit shifts the shared list of names onto either register: overflow, entry 3, is bit
        // 3 of the x87 control word (FirstBit 0) and bit 10 of MXCSR (FirstBit 7).
        const unsigned Mask = 1u << (FirstBit + Bit);
        // A set bit masks its exception, so a bit going from 1 to 0 unmasks it. From 0x037F to
        // 0x0376 bits 0 and 3 are cleared, which gives invalid operation and overflow. Bits that
        // stay as they were land in neither list.
        if ((Before & Mask) && !(After & Mask))
            Unmasked.push_back(ExceptionNames[Bit]);
        else if (!(Before & Mask) && (After & Mask))
            Masked.push_back(ExceptionNames[Bit]);
    }
    // The pairs hold pointers to the lists, so nothing is copied. Verb is a plain pointer, and the
    // wstring_view makes the comparison below one of text, not of the addresses of two literals.
    for (const auto& [Names, Verb] : {std::pair{&Unmasked, L"unmasks the "}, std::pair{&Masked, L"masks the "}})
        if (!Names->empty())
            Changes.push_back(Concat({Verb, ListOf(*Names), Names->size() == 1 ? L" exception" : L" exceptions",
                                      Verb == std::wstring_view(L"unmasks the ")
                                          ? L", which then fault where they were quietly handled"
                                          : L""}));
}

// FirstBit is the lower bit of the rounding field: 10 in the x87 control word, 13 in MXCSR. From
// 0x037F to 0x0F7F the x87 field goes from 0 to 3, which reads "rounds toward zero, was to
// nearest".
void RoundingChange(unsigned Before, unsigned After, unsigned FirstBit, std::vector<std::wstring>& Changes)
{
    const unsigned From = (Before >> FirstBit) & 3, To = (After >> FirstBit) & 3;
    if (From != To)
        Changes.push_back(Concat({L"rounds ", RoundingNames[To], L", was ", RoundingNames[From]}));
}

// The x87 control word's change in words, as a maker would look it up: "precision 24 bits, was 64".
std::wstring X87ChangeText(unsigned Before, unsigned After)
{
    // Indexed by bits 8-9 of the control word. 0x037F holds 3 there (64 bits), 0x027F holds 2 (53)
    // and 0x007F holds 0 (24); the entry for 1 keeps the index valid for a word that holds the
    // reserved value.
    constexpr const wchar_t* PrecisionBits[] = {L"24", L"(reserved)", L"53", L"64"};
    std::vector<std::wstring> Changes;
    const unsigned FromPrecision = (Before >> 8) & 3, ToPrecision = (After >> 8) & 3;
    if (FromPrecision != ToPrecision)
        Changes.push_back(Concat({L"precision ", PrecisionBits[ToPrecision], L" bits, was ", PrecisionBits[FromPrecision]}));
    RoundingChange(Before, After, 10, Changes);
    MaskChanges(Before, After, 0, Changes);
    // Empty when the words differ only in bits that none of the three comparisons looks at; the
    // finding then shows just the two hexadecimal values.
    return Changes.empty() ? L"" : L" (" + Joined(Changes, L"; ") + L")";
}

// MXCSR's change in words. Its flags (bits 0-5) only record exceptions that came, and are left out.
std::wstring SseChangeText(unsigned Before, unsigned After)
{
    std::vector<std::wstring> Changes;
    RoundingChange(Before, After, 13, Changes);
    MaskChanges(Before, After, 7, Changes);
    // These two modes are single bits apart from the masks and the rounding field. From 0x1F80 to
    // 0x9FC0 both go from 0 to 1: "sets flush to zero; sets denormals are zero".
    for (const auto& [Bit, Name] : {std::pair{15u, L"flush to zero"}, std::pair{6u, L"denormals are zero"}}) {
        const bool From = (Before >> Bit) & 1, To = (After >> Bit) & 1;
        if (From != To)
            Changes.push_back(Concat({To ? L"sets " : L"clears ", Name}));
    }
    return Changes.empty() ? L"" : L" (" + Joined(Changes, L"; ") + L")";
}

// What the entry point's calls broke, in words; empty when nothing.
std::vector<std::wstring> Breaches(const TEntryPointRecord& Record)
{
    std::vector<std::wstring> Found = RegisterBreaches(Record.Registers, Record.DirectionFlag);
    // Without recorded settings there is nothing to compare, so only the registers and the
    // direction flag can add a breach.
    if (const std::optional<TCallEffects>& Settings = Record.FloatingPoint) {
        if (Settings->X87ControlAfter != Settings->X87ControlBefore)
            Found.push_back(Concat({L"changes the x87 control word from ", IntToHexW(Settings->X87ControlBefore, 4),
                                    L" to ", IntToHexW(Settings->X87ControlAfter, 4),
                                    X87ChangeText(Settings->X87ControlBefore, Settings->X87ControlAfter)}));
        if (Settings->SseControlAfter != Settings->SseControlBefore)
            Found.push_back(Concat({L"changes MXCSR from ", IntToHexW(Settings->SseControlBefore, 4), L" to ",
                                    IntToHexW(Settings->SseControlAfter, 4),
                                    SseChangeText(Settings->SseControlBefore, Settings->SseControlAfter)}));
    }
    return Found;
}

// {"finding": "DC-STATE-003", "text": "changes ..."} for each change of the caller's thread.
TJson ThreadChangesJson(const TEntryPointRecord& Record)
{
    // Thread changes stay apart from what Breaches returns because each carries a finding and a
    // severity of its own, while the breaches of one entry point are joined into a single finding.
    TJson Changes = TJson::Array();
    for (const TThreadChange& Change : Record.ThreadChanges)
        Changes.Add(TJson::Object().Set("finding", Change.Finding).Set("text", Change.Text));
    return Changes;
}

}  // namespace

// For each entry point this writes a JSON object, a line, one finding for all its breaches
// together and one for each change of its thread. The section's closing judgement rests on what
// the loop recorded, so it has to come after it.
void JudgeCallersState(const TObservations& Seen, TSection& Section)
{
    TJson EntryPoints = TJson::Array();
    for (const TEntryPointRecord* Record : Seen.Records()) {
        const std::vector<std::wstring> Found = Breaches(*Record);
        // Points into the record, which Seen owns; null when no settings were recorded, and then
        // both control words become empty JSON values instead of a made-up before and after.
        const TCallEffects* Settings = Record->FloatingPoint ? &*Record->FloatingPoint : nullptr;
        const auto Setting = [](unsigned Before, unsigned After) {
            return TJson::Object().Set("before", IntToHex(Before, 4)).Set("after", IntToHex(After, 4));
        };
        // Added for every record, even one whose calls never returned. A reader of the JSON has to
        // look at "calls" first: with 0 there, an unset direction flag means that nothing was
        // observed, not that the flag was kept.
        EntryPoints.Add(
            TJson::Object()
                .Set("name", Record->Name)
                .Set("calls", Record->Returned)
                .Set("changed_registers", TJson::ArrayOf(Record->Registers))
                .Set("direction_flag_set", Record->DirectionFlag)
                .Set("x87_control", Settings ? Setting(Settings->X87ControlBefore, Settings->X87ControlAfter) : TJson())
                .Set("mxcsr", Settings ? Setting(Settings->SseControlBefore, Settings->SseControlAfter) : TJson())
                .Set("thread_changes", ThreadChangesJson(*Record)));
        const std::wstring Calls =
            Concat({std::to_wstring(Record->Returned), Record->Returned == 1 ? L" call" : L" calls"});
        // Counts changes, not findings: two breaches and one thread change read "3 changes",
        // though the breaches share one finding.
        const size_t Changes = Found.size() + Record->ThreadChanges.size();
        // Has to be tested before the count: an entry point that never returned may have no
        // changes either, and would otherwise be said to leave everything as it was. A thread
        // change is reported even without a return.
        if (Record->Returned == 0 && Record->ThreadChanges.empty())
            Section.Lines.push_back(std::wstring(Record->Name) + L": never returned, not observed");
        else if (Changes == 0)
            Section.Lines.push_back(Concat({Record->Name, L": leaves it as it was (", Calls, L")"}));
        else
            Section.Lines.push_back(Concat({Record->Name, L": ", std::to_wstring(Changes),
                                            Changes == 1 ? L" change" : L" changes", L", found below (", Calls, L")"}));
        if (!Found.empty())
            Section.Find(Finding::ChangesCallersState, TVerdict::Fail,
                         Concat({Record->Name, L" ", ListOf(Found), L"."}), Record->Name);
        // A lock left held is looked at after every call: how many left it so tells a lock left
        // on one path from one left at every call.
        for (const TThreadChange& Change : Record->ThreadChanges)
            Section.Find(Change.Finding, Change.Severity,
                         Concat({Record->Name, L" ", Change.Text,
                                 Change.IsLockHeld() ? Concat({L", after ", std::to_wstring(Change.Calls), L" of its ",
                                                              std::to_wstring(Record->Returned), L" calls"})
                                                     : L"",
                                 L"."}),
                         Record->Name);
    }
    Section.Facts.Set("entry_points", std::move(EntryPoints));
    // True only for breaches of registers, direction flag or floating-point settings. Thread
    // changes carry other findings, so on their own they don't bring in the closing words about a
    // crash or wrong results.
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
