/*
 * Collects what the checks of a library conclude, section by section, and turns it into one
 * verdict, an exit code, and text, JUnit XML and JSON reports. Judging comes first: each judgement
 * adds a reason to its section, and a finding holds the index of its reason rather than a copy, so
 * Reasons must not be reordered or shortened once findings exist. One ranking of severity decides
 * both how verdicts combine and the ordinary exit codes. The text and JSON forms work out the
 * overall verdict afresh from the sections as they stand, so they are to be made once the judging
 * is over.
 */
#include "Report.h"

#include "Findings.h"
#include "Modules.h"
#include "SysUtils.h"
#include "Wording.h"

#include <algorithm>

// The two literals are joined at compile time, so DEVICETEST_VERSION must be a string literal
// itself.
const std::wstring CheckerNameAndVersion = CheckerName + std::wstring(L" " DEVICETEST_VERSION);

namespace {

// The order of severity; skipped sections count neither way, and one that the checker's failure
// left unchecked outweighs every other: the report passed nothing.
int Severity(TVerdict Verdict)
{
    switch (Verdict) {
        case TVerdict::Error: return 3;
        case TVerdict::Fail: return 2;
        case TVerdict::Warn: return 1;
        // Pass and Skip. A verdict added to the enumeration would land here too and rank as passed
        // until it has a case of its own.
        default: return 0;
    }
}

}  // namespace

const char* VerdictName(TVerdict Verdict)
{
    switch (Verdict) {
        case TVerdict::Pass: return "PASS";
        case TVerdict::Warn: return "WARN";
        case TVerdict::Fail: return "FAIL";
        case TVerdict::Skip: return "SKIP";
        case TVerdict::Error: return "ERROR";
    }
    // Reached only by a value that none of the cases names. Without a default, a compiler can warn
    // when a new verdict has no name here.
    return "";
}

// The verdict only climbs among Pass, Warn, Fail and Error, but the reason is kept even when it
// changes nothing: Warn and then Pass leaves Warn with both reasons.
void TSection::Judge(TVerdict Least, std::wstring Reason)
{
    // Pass and Skip both rank 0, so the comparison alone could never move a section from one to
    // the other; the two tests for Skip do that.
    if (Least == TVerdict::Skip || Verdict == TVerdict::Skip || Severity(Least) > Severity(Verdict))
        Verdict = Least;
    Reasons.push_back(std::move(Reason));
}

void TSection::Find(const char* Id, TVerdict Severity, std::wstring Reason, std::wstring EntryPoint)
{
    Judge(Severity, std::move(Reason));
    // Judge has just appended the reason, so the last index is this finding's. The call must stay
    // ahead of this line: for a first finding the size is then 1 and the index 0.
    Findings.push_back({Id, Severity, std::move(EntryPoint), Reasons.size() - 1});
}

// Starts from Pass and moves only to a higher rank, so a report with no sections, or with skipped
// ones only, is a Pass and never a Skip.
TVerdict TReport::Verdict() const
{
    TVerdict Worst = TVerdict::Pass;
    for (const TSection& Section : Sections)
        if (Severity(Section.Verdict) > Severity(Worst))
            Worst = Section.Verdict;
    return Worst;
}

int TReport::ExitCode() const
{
    // Tested before Unusable, so a failure of the checker hides what it found out about the
    // library. Past this point no section is at Error, which leaves 0, 1 or 2 from Severity.
    if (!Failure.empty() || Verdict() == TVerdict::Error)
        return ExitCouldNotRun;
    return Unusable ? ExitUnusable : Severity(Verdict());
}

std::wstring TReport::Text(bool OnlyFailed) const
{
    std::wstring Text = Concat({CheckerNameAndVersion, L" (", std::to_wstring(Bits), L"-bit) on ", Library, L"\n"});
    std::vector<std::wstring> NotShown;
    for (size_t Index = 0; Index < Sections.size(); ++Index) {
        const TSection& Section = Sections[Index];
        // Warnings rank 1 and so are still shown. The numbers come from the index among all
        // sections, so they stay the same whether or not some are left out.
        if (OnlyFailed && Severity(Section.Verdict) == 0) {
            NotShown.push_back(Concat({std::to_wstring(Index + 1), L". ", Section.Title, L" (",
                                       Utf8ToWide(VerdictName(Section.Verdict)), L")"}));
            continue;
        }
        Text += Concat({L"\n", std::to_wstring(Index + 1), L". ", Section.Title, L": ",
                        Utf8ToWide(VerdictName(Section.Verdict)),
                        Section.Seconds ? Concat({L" (", Decimal(*Section.Seconds), L" s)"}) : L"", L"\n"});
        for (size_t Reason = 0; Reason < Section.Reasons.size(); ++Reason) {
            // Looks up the finding that points at this reason. A reason given through Judge alone
            // has none, and is printed without an identifier or a fix.
            const auto Finding = std::find_if(Section.Findings.begin(), Section.Findings.end(),
                                              [&](const TFinding& Finding) { return Finding.Reason == Reason; });
            const bool Found = Finding != Section.Findings.end();
            const std::wstring Id = Found ? Utf8ToWide(Finding->Id) + L": " : L"";
            Text += L"   - " + Id + Section.Reasons[Reason] + L"\n";
            // The variable named Finding does not get in the way of Finding::FixFor, as a name
            // before :: is looked up among namespaces and types only.
            if (Found)
                Text += Concat({L"     Fix: ", Finding::FixFor(Finding->Id), L"\n"});
        }
        for (const std::wstring& Line : Section.Lines)
            Text += L"   " + Line + L"\n";
    }
    if (!NotShown.empty())
        Text += Concat({L"\nNot shown, as they passed or were skipped: ", Joined(NotShown, L", "), L".\n"});
    return Text + Concat({L"\nChecked in ", Decimal(Seconds), L" s.\nVerdict: ", Utf8ToWide(VerdictName(Verdict())),
                          L" (exit code ", std::to_wstring(ExitCode()), L")\n"});
}

namespace {

// Text as XML character data or an attribute's value.
std::string XmlEscaped(const std::wstring& Text)
{
    std::string Escaped;
    // Going byte by byte is sound in UTF-8, where the bytes of a character beyond ASCII are all
    // 0x80 or above and match no case. Apostrophes pass unchanged, so attributes must be put in
    // double quotes.
    for (const char Character : WideToUtf8(Text)) {
        switch (Character) {
            case '&': Escaped += "&amp;"; break;
            case '<': Escaped += "&lt;"; break;
            case '>': Escaped += "&gt;"; break;
            case '"': Escaped += "&quot;"; break;
            default: Escaped += Character;
        }
    }
    return Escaped;
}

}  // namespace

std::string TReport::JUnit() const
{
    // The counts stand in the opening tags, ahead of the cases, so the cases are gathered in a
    // string of their own and the document is put together last.
    size_t Failures = 0, Errors = 0, Skipped = 0;
    std::string Cases;
    // "DeviceCheck.qelapi2": the library's name, where CI pages group the test cases by it.
    const std::wstring File = FileNameOf(Library);
    // Without a dot in the name, rfind gives npos and substr keeps the whole name.
    const std::string ClassName = XmlEscaped(Concat({CheckerName, L".", File.substr(0, File.rfind(L'.'))}));
    std::string Properties;
    // The local string hides the member of the same name, hence this->.
    for (const auto& [Name, Value] : this->Properties)
        Properties += "      <property name=\"" + Name + "\" value=\"" + XmlEscaped(Value) + "\"/>\n";
    if (!Properties.empty())
        Properties = "    <properties>\n" + Properties + "    </properties>\n";
    for (size_t Index = 0; Index < Sections.size(); ++Index) {
        const TSection& Section = Sections[Index];
        Cases += "    <testcase classname=\"" + ClassName + "\" name=\"" + std::to_string(Index + 1) + ". " +
                 XmlEscaped(Section.Title) + "\"" +
                 (Section.Seconds ? " time=\"" + XmlEscaped(Decimal(*Section.Seconds)) + "\"" : "") + ">\n";
        // Escaped once here for each use below; a second pass would turn "&lt;" into "&amp;lt;".
        const std::string Reason = XmlEscaped(Section.Reasons.empty() ? L"" : Section.Reasons[0]);
        if (Section.Verdict == TVerdict::Skip) {
            ++Skipped;
            Cases += "      <skipped message=\"" + Reason + "\"/>\n";
        } else if (Section.Verdict == TVerdict::Error) {
            ++Errors;
            Cases += "      <error type=\"DeviceCheck\" message=\"" + Reason + "\">" + Reason + "</error>\n";
        }
        std::wstring Warnings;
        for (const TFinding& Finding : Section.Findings) {
            const std::wstring Text = Concat({Utf8ToWide(Finding.Id), L": ", Section.Reasons[Finding.Reason],
                                              L" Fix: ", Finding::FixFor(Finding.Id)});
            // A warning must not make the test case fail, so it goes to the case's output instead.
            // Warnings gathers raw text, which is escaped when it is written.
            if (Finding.Severity == TVerdict::Warn) {
                Warnings += Concat({L"WARN ", Text, L"\n"});
                continue;
            }
            Cases += "      <failure type=\"" + std::string(Finding.Id) + "\" message=\"" + XmlEscaped(Text) +
                     "\">" + XmlEscaped(Text) + "</failure>\n";
        }
        // Counts sections, not elements: a failed section with three failing findings adds three
        // failure elements but one to the count.
        if (Section.Verdict == TVerdict::Fail)
            ++Failures;
        if (!Warnings.empty())
            Cases += "      <system-out>" + XmlEscaped(Warnings) + "</system-out>\n";
        Cases += "    </testcase>\n";
    }
    // There is a single suite, so the same counts serve both the outer and the inner element.
    const std::string Counts = "tests=\"" + std::to_string(Sections.size()) + "\" failures=\"" +
                               std::to_string(Failures) + "\" errors=\"" + std::to_string(Errors) + "\" skipped=\"" +
                               std::to_string(Skipped) + "\" time=\"" + XmlEscaped(Decimal(Seconds)) + "\"";
    const std::string Name = XmlEscaped(Concat({CheckerNameAndVersion, L" on ", Library}));
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"" + Name + "\" " + Counts +
           ">\n  <testsuite name=\"" + Name + "\" " + Counts + ">\n" + Properties + Cases +
           "  </testsuite>\n</testsuites>\n";
}

std::string TReport::Json() const
{
    TJson Sections = TJson::Array();
    for (size_t Index = 0; Index < this->Sections.size(); ++Index) {
        const TSection& Section = this->Sections[Index];
        TJson Findings = TJson::Array();
        // The text repeats an entry of the section's reasons, so that a finding can be read by
        // itself. A missing entry point, like missing seconds below, is passed as a default-made
        // TJson rather than as an empty string or a zero.
        for (const TFinding& Finding : Section.Findings)
            Findings.Add(TJson::Object()
                             .Set("id", Finding.Id)
                             .Set("severity", VerdictName(Finding.Severity))
                             .Set("entry_point", Finding.EntryPoint.empty() ? TJson() : TJson(Finding.EntryPoint))
                             .Set("text", Section.Reasons[Finding.Reason])
                             .Set("fix", Finding::FixFor(Finding.Id)));
        Sections.Add(TJson::Object()
                         .Set("number", static_cast<int>(Index + 1))
                         .Set("key", Section.Key)
                         .Set("title", Section.Title)
                         .Set("verdict", VerdictName(Section.Verdict))
                         .Set("reasons", TJson::ArrayOf(Section.Reasons))
                         .Set("findings", std::move(Findings))
                         .Set("seconds", Section.Seconds ? TJson(*Section.Seconds) : TJson())
                         .Set("facts", Section.Facts));
    }
    return TJson::Object()
        .Set("checker", CheckerNameAndVersion)
        .Set("bits", Bits)
        .Set("library", Library)
        .Set("verdict", VerdictName(Verdict()))
        .Set("exit_code", ExitCode())
        .Set("seconds", Seconds)
        .Set("sections", std::move(Sections))
        .Text();
}
