// The load: the file, its bitness, the libraries that it needs, and whether it loaded.
#include "Sections.h"

#include "Findings.h"
#include "SysUtils.h"
#include "Wording.h"

namespace {

// The words that the JSON uses for a dependency's problem. None leaves the switch and gives null.
// There is no default label, so a compiler can warn when a new problem has no case here; without
// one it would be reported as null, just like None.
TJson ProblemKey(TDependency::TProblem Problem)
{
    switch (Problem) {
        case TDependency::TProblem::NotFound:
            return "not_found";
        case TDependency::TProblem::NotALibrary:
            return "not_a_library";
        case TDependency::TProblem::OtherKind:
            return "other_kind";
        case TDependency::TProblem::MissingFunction:
            return "missing_function";
        case TDependency::TProblem::None:
            break;
    }
    return {};
}

// The image's bitness and the libraries that it needs, where the file could be read.
void DescribeImage(const TObservations& Seen, TSection& Load)
{
    // The checker's own bitness, from the size of its pointers: 4 bytes make 32, 8 make 64. The
    // image's bitness is compared with it below.
    const int Bits = sizeof(void*) * 8;
    // Made before the image is looked at, so that the fact is an empty array, not a missing key,
    // when the file could not be read.
    TJson Dependencies = TJson::Array();
    if (Seen.Image) {
        const TPEImage& Image = *Seen.Image;
        Load.Lines.push_back(Concat(
            {L"Bitness: ", std::to_wstring(Image.Bits), L"-bit (", Utf8ToWide(MachineName(Image.Machine)), L"), ",
             Image.Bits == Bits ? Concat({L"as ", CheckerName, L"'s own"})
                                : Concat({L"where ", CheckerName, L" is ", std::to_wstring(Bits), L"-bit"})}));
        Load.Lines.push_back(L"Needs:");
        for (const TDependency& Needed : Seen.Dependencies) {
            // The path is the start, and a problem changes it. NotFound replaces it whole, and its
            // detail then shows only in the JSON. Otherwise a detail is added: for a
            // MissingFunction with the detail "Foo", the line ends in ": Foo is missing"; for the
            // other problems the detail stands as it is.
            std::wstring Where = Needed.Path.empty() ? L"not found" : Needed.Path;
            if (Needed.Problem == TDependency::TProblem::NotFound)
                Where = L"not found along the search order";
            else if (!Needed.Detail.empty())
                Where += L": " + Needed.Detail +
                         (Needed.Problem == TDependency::TProblem::MissingFunction ? L" is missing" : L"");
            // Two spaces for each level of depth show which library needs which: depth 2 is
            // indented by four. This reads as a tree only while the list keeps its order.
            Load.Lines.push_back(Concat({std::wstring(2 * Needed.Depth, L' '), Needed.Name, L": ", Where}));
            Dependencies.Add(TJson::Object()
                                 .Set("name", Needed.Name)
                                 .Set("depth", Needed.Depth)
                                 .Set("path", Needed.Path.empty() ? TJson() : TJson(Needed.Path))
                                 .Set("problem", ProblemKey(Needed.Problem))
                                 .Set("detail", Needed.Detail.empty() ? TJson() : TJson(Needed.Detail)));
        }
    } else if (!Seen.ImageError.empty()) {
        Load.Lines.push_back(L"Not a Windows image: " + Seen.ImageError);
    }
    Load.Facts.Set("library_bits", Seen.Image ? TJson(Seen.Image->Bits) : TJson())
        .Set("dependencies", std::move(Dependencies));
}

}  // namespace

// The file, the image and the base are described whatever came of the load, and the verdict comes
// last. A library that failed to load thus still shows its bitness and what it needs, which may
// explain the failure.
void JudgeLoad(const TObservations& Seen, TSection& Section)
{
    // An empty path in the options means that no file was named and the system's search order
    // chose one.
    Section.Facts.Set("file", Seen.File.empty() ? TJson() : TJson(Seen.File))
        .Set("searched", Seen.Options.Path.empty());
    if (!Seen.File.empty())
        Section.Lines.push_back(Concat(
            {L"File: ", Seen.File, Seen.Options.Path.empty() ? L" (found along the system's search order)" : L""}));
    DescribeImage(Seen, Section);
    // Where it was loaded, so that its maker can map any address of the report to the library.
    const std::wstring Base = L"0x" + IntToHexW(Seen.Base, sizeof(void*) * 2);
    // The base is null unless the library loaded, but the time is given for a failed load too.
    Section.Facts.Set("loaded", Seen.Loaded)
        .Set("base", Seen.Loaded ? TJson(Base) : TJson())
        .Set("load_ms", Seen.LoadMilliseconds);
    // With a base of 0x10000000, for example, the address 0x10001234 lies at 0x1234 in the image.
    if (Seen.Loaded)
        Section.Lines.push_back(Concat({L"Loaded at ", Base,
                                        L": an address A of the report lies at A minus this in the image, where its "
                                        L"map file names it"}));
    // FindWhatStopped does more than test: it adds the finding for a hang or an early end itself.
    // It therefore runs before LoadError is looked at, and when it returns true no second finding
    // is made for the same failure. If it returns false and there is no error text, the section is
    // left without a reason.
    if (Seen.Loaded) {
        Section.Judge(TVerdict::Pass,
                      Concat({L"It loaded and initialised (DllMain) in ", Decimal(Seen.LoadMilliseconds), L" ms."}));
    } else if (!FindWhatStopped(Seen, Section) && !Seen.LoadError.empty()) {
        Section.Lines.push_back(Concat({L"Load time: ", Decimal(Seen.LoadMilliseconds), L" ms, then it failed"}));
        Section.Find(Finding::CannotLoad, TVerdict::Fail, Seen.LoadError);
    }
}
