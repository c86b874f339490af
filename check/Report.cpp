#include "Report.h"

#include "SysUtils.h"

#include <algorithm>

const wchar_t* const CheckerNameAndVersion = L"DeviceCheck " DEVICETEST_VERSION;

namespace {

// The order of severity; skipped sections count neither way.
int Severity(TVerdict Verdict)
{
    switch (Verdict) {
        case TVerdict::Fail: return 2;
        case TVerdict::Warn: return 1;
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
    }
    return "";
}

void TSection::Judge(TVerdict Least, std::wstring Reason)
{
    if (Least == TVerdict::Skip || Verdict == TVerdict::Skip || Severity(Least) > Severity(Verdict))
        Verdict = Least;
    Reasons.push_back(std::move(Reason));
}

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
    if (!Failure.empty())
        return ExitCouldNotRun;
    return Unusable ? ExitUnusable : Severity(Verdict());
}

std::wstring TReport::Text() const
{
    std::wstring Text = Concat({CheckerNameAndVersion, L" (", std::to_wstring(Bits), L"-bit) on ", Library, L"\n"});
    for (size_t Index = 0; Index < Sections.size(); ++Index) {
        const TSection& Section = Sections[Index];
        Text += Concat({L"\n", std::to_wstring(Index + 1), L". ", Section.Title, L": ",
                        Utf8ToWide(VerdictName(Section.Verdict)), L"\n"});
        for (const std::wstring& Reason : Section.Reasons)
            Text += L"   - " + Reason + L"\n";
        for (const std::wstring& Line : Section.Lines)
            Text += L"   " + Line + L"\n";
    }
    return Text + Concat({L"\nVerdict: ", Utf8ToWide(VerdictName(Verdict())), L" (exit code ",
                          std::to_wstring(ExitCode()), L")\n"});
}

std::string TReport::Json() const
{
    TJson Sections = TJson::Array();
    for (size_t Index = 0; Index < this->Sections.size(); ++Index) {
        const TSection& Section = this->Sections[Index];
        Sections.Add(TJson::Object()
                         .Set("number", static_cast<int>(Index + 1))
                         .Set("key", Section.Key)
                         .Set("title", Section.Title)
                         .Set("verdict", VerdictName(Section.Verdict))
                         .Set("reasons", TJson::ArrayOf(Section.Reasons))
                         .Set("facts", Section.Facts));
    }
    return TJson::Object()
        .Set("checker", CheckerNameAndVersion)
        .Set("bits", Bits)
        .Set("library", Library)
        .Set("verdict", VerdictName(Verdict()))
        .Set("exit_code", ExitCode())
        .Set("sections", std::move(Sections))
        .Text();
}
