// The exports: the four entry points, how each was found, and what else the library exports.
#include "Sections.h"

#include "DeviceLibrary.h"
#include "Findings.h"
#include "SysUtils.h"

#include <algorithm>
#include <iterator>

// Reports the lookups of the four entry points, then what the image itself lists, and judges last
// by whether binding succeeded.
void JudgeExports(const TObservations& Seen, TSection& Section)
{
    TJson EntryPoints = TJson::Array();
    for (const TEntryPointLookup& Lookup : Seen.Lookups) {
        std::wstring Line = Lookup.Name + (Lookup.Present ? L": present" : L": missing");
        // The module is named only if the forward led somewhere: a missing entry point still shows
        // where it was forwarded to, but no module.
        if (Lookup.ForwardedTo)
            Line += Concat(
                {L", forwarded to ", Utf8ToWide(*Lookup.ForwardedTo), Lookup.Present ? L", in " + Lookup.Module : L""});
        Section.Lines.push_back(Line);
        EntryPoints.Add(TJson::Object()
                            .Set("name", Lookup.Name)
                            .Set("present", Lookup.Present)
                            .Set("forwarded_to", Lookup.ForwardedTo ? TJson(*Lookup.ForwardedTo) : TJson())
                            .Set("module", Lookup.Module.empty() ? TJson() : TJson(Lookup.Module)));
    }
    TJson Others = TJson::Array(), Forwarded = TJson::Array();
    // Without an image both arrays stay empty and no line is written, whereas "Other exports:
    // none" says that the image was read and has no others.
    if (Seen.Image) {
        std::vector<std::wstring> OtherNames;
        for (const std::string& Export : Seen.Image->ExportNames)
            if (std::find(std::begin(DeviceEntryPointNames), std::end(DeviceEntryPointNames), Export) ==
                std::end(DeviceEntryPointNames)) {
                OtherNames.push_back(Utf8ToWide(Export));
                Others.Add(Export);
            }
        Section.Lines.push_back(L"Other exports: " + (OtherNames.empty() ? L"none" : ListOf(OtherNames)));
        // Not filtered by name, so a forwarded entry point may be listed here as well as in its
        // own line above.
        for (const auto& [Export, To] : Seen.Image->ForwardedExports) {
            Forwarded.Add(TJson::Object().Set("name", Export).Set("to", To));
            Section.Lines.push_back(Concat({L"Forwarded: ", Utf8ToWide(Export), L" to ", Utf8ToWide(To)}));
        }
    }
    Section.Facts.Set("entry_points", std::move(EntryPoints))
        .Set("other_exports", std::move(Others))
        .Set("forwarded", std::move(Forwarded));
    // A hang or an early end is looked for before the binding error, as it explains why binding
    // never finished. The call records its finding itself, so the error isn't reported on top of
    // it.
    if (Seen.Bound)
        Section.Judge(TVerdict::Pass, L"It exports the four entry points.");
    else if (!FindWhatStopped(Seen, Section) && !Seen.BindError.empty())
        Section.Find(Finding::MissingEntryPoints, TVerdict::Fail, Seen.BindError);
}
