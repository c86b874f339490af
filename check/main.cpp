// DeviceCheck: checks a device library, qelapi2.dll, and reports everything wrong with it in one
// run, as text or as JSON, with an exit code that a library's own build can use.
#include "Checker.h"
#include "Console.h"
#include "CheckPage.h"
#include "DeviceLibrary.h"
#include "InCheckingProcess.h"
#include "SysUtils.h"
#include "Win32.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <exception>
#include <optional>
#include <string>

namespace {

// The command line's help, which names the library as DeviceTest looks for it.
std::wstring Usage()
{
    const std::wstring Library = Utf8ToWide(DeviceLibraryName);
    return Concat(
        {L"Usage: ", CheckerName,
         L" [PATH] [--calls N] [--seconds S] [--no-restart] [--timeout S] [--json]\n"
         L"                   [--strictness 1..3] [--seed N] [--unload] [--dump FOLDER]\n"
         L"                   [--only-failed] [--output FILE] [--junit FILE] [--version]\n"
         L"\n"
         L"Checks a device library: how it loads, what it exports, its calling convention, what its calls\n"
         L"do to their caller's state, how fast they return, their faults and its leaks.\n"
         L"\n"
         L"  PATH          the library to check; without it, ",
         Library,
         L" is looked for as DeviceTest does\n"
         L"  --calls N     calls of QEL_GetStatus at full speed (10000; 100000 at strictness 3)\n"
         L"  --seconds S   seconds of QEL_GetStatus every 10 ms, as DeviceTest polls (5; 30 at strictness 3)\n"
         L"  --no-restart  do not call QEL_Restart and Mode_SwitchToAT\n"
         L"  --timeout S   seconds that any one call may take before it is reported as hanging (5)\n"
         L"  --strictness L 1: the calls as DeviceTest makes them (the default); 2: also each entry\n"
         L"                point before QEL_Init, QEL_Init twice and after QEL_Restart, QEL_Restart\n"
         L"                while polling, Mode_SwitchToAT before QEL_Restart and many restarts in a\n"
         L"                row, in an order that the seed chooses, and the leaks of each entry point;\n"
         L"                3: those repeated more, and the longer runs above\n"
         L"  --seed N      the seed of those choices, as a report gives it, to make them again\n"
         L"  --unload      unload the library after the calls, as DeviceTest does as its window closes,\n"
         L"                and look at what it left behind: threads still running, the image still\n"
         L"                loaded, handles left open; a full check needs it\n"
         L"  --dump FOLDER write a minidump to FOLDER at the first fault of each kind and at a hang\n"
         L"  --json        print the report as JSON\n"
         L"  --only-failed leave the sections that passed or were skipped out of the text report\n"
         L"  --output FILE write the report to FILE (UTF-8) rather than to the standard output\n"
         L"  --junit FILE  also write the report to FILE as JUnit XML, a test case for each section\n"
         L"  --version     print the checker's name and version\n"
         L"\n"
         L"Exit code: 0 all passed, 1 warnings, 2 failures, 4 the library cannot be loaded (its load\n"
         L"failed, hung or ended the process that checks it) or lacks entry points (or the lookup of one\n"
         L"hung or ended it), 5 the check could not run\n"
         L"(a wrong command line, or the checker itself failed; the report then says how far it came).\n"
         L"No code is 3, which the C runtime's abort() ends a program with.\n"});
}

class EUsage : public Exception {
public:
    using Exception::Exception;
};

// The number that follows Option, from Least to Most: the limits keep every figure's room (a
// time for each call) and every wait within what the system can hold.
double Number(const wchar_t* Option, const wchar_t* Text, double Least, double Most)
{
    wchar_t* End = nullptr;
    const double Value = Text ? std::wcstod(Text, &End) : 0;
    if (!Text || End == Text || *End != L'\0' || !(Value >= Least && Value <= Most)) {
        wchar_t Range[64];
        std::swprintf(Range, std::size(Range), L" needs a number from %g to %g", Least, Most);
        throw EUsage(Option + std::wstring(Range));
    }
    return Value;
}

// The whole number that follows Option, from Least to Most, written in decimal digits alone: a count
// is never "0.5" nor "1e3".
unsigned WholeNumber(const wchar_t* Option, const wchar_t* Text, unsigned Least, unsigned Most)
{
    const bool Digits = Text && *Text && std::wcsspn(Text, L"0123456789") == std::wcslen(Text);
    const double Value = Digits ? std::wcstod(Text, nullptr) : -1;
    if (!Digits || Value < Least || Value > Most)
        throw EUsage(
            Concat({Option, L" needs a whole number from ", std::to_wstring(Least), L" to ", std::to_wstring(Most)}));
    return static_cast<unsigned>(Value);
}

constexpr unsigned MostCalls = 10'000'000;
constexpr double MostSeconds = 24 * 60 * 60;
constexpr unsigned MostSeed = 4'294'967'295;

struct TCommandLine {
    TCheckOptions Options;
    bool Json = false;
    bool OnlyFailed = false;  // in the text report
    bool Help = false;
    bool Version = false;
    std::wstring OutputPath;  // empty: the standard output
    std::wstring JUnitPath;   // empty: none
    // The handles of the link to DeviceCheck, in the checking process; null in DeviceCheck.
    const wchar_t* CheckingProcess = nullptr;
};

// The path of a file or a folder (What) that follows Option.
std::wstring PathAfter(const wchar_t* Option, const wchar_t* Text, const wchar_t* What = L"file")
{
    if (!Text || !*Text)
        throw EUsage(Concat({Option, L" needs the path of a ", What}));
    return Text;
}

// A file for a report, made before the check, so that a path that cannot be written fails at once.
TFileHandle CreateReportFile(const std::wstring& Path)
{
    const HANDLE File = CreateFileW(Path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        throw Exception(Concat({L"cannot write the report to ", Path, L": ", SysErrorMessage(GetLastError())}));
    return TFileHandle(File);
}

TCommandLine Parse(int Count, wchar_t** Arguments)
{
    TCommandLine Line;
    std::optional<unsigned> Calls;
    std::optional<double> Seconds;
    for (int Index = 1; Index < Count; ++Index) {
        const std::wstring Argument = Arguments[Index];
        const wchar_t* const Next = Index + 1 < Count ? Arguments[Index + 1] : nullptr;
        if (Argument.starts_with(CheckingProcessOption)) {
            Line.CheckingProcess = Arguments[Index] + std::size(CheckingProcessOption) - 1;
        } else if (Argument == L"--help" || Argument == L"-h" || Argument == L"/?") {
            Line.Help = true;
        } else if (Argument == L"--json") {
            Line.Json = true;
        } else if (Argument == L"--only-failed") {
            Line.OnlyFailed = true;
        } else if (Argument == L"--no-restart") {
            Line.Options.Restart = false;
        } else if (Argument == L"--unload") {
            Line.Options.Unload = true;
        } else if (Argument == L"--version") {
            Line.Version = true;
        } else if (Argument == L"--output") {
            Line.OutputPath = PathAfter(L"--output", Next);
            ++Index;
        } else if (Argument == L"--dump") {
            Line.Options.DumpFolder = PathAfter(L"--dump", Next, L"folder");
            ++Index;
        } else if (Argument == L"--junit") {
            Line.JUnitPath = PathAfter(L"--junit", Next);
            ++Index;
        } else if (Argument == L"--calls") {
            Calls = WholeNumber(L"--calls", Next, 0, MostCalls);
            ++Index;
        } else if (Argument == L"--seconds") {
            Seconds = Number(L"--seconds", Next, 0, MostSeconds);
            ++Index;
        } else if (Argument == L"--strictness") {
            Line.Options.Strictness = WholeNumber(L"--strictness", Next, 1, 3);
            ++Index;
        } else if (Argument == L"--seed") {
            Line.Options.Seed = WholeNumber(L"--seed", Next, 0, MostSeed);
            ++Index;
        } else if (Argument == L"--timeout") {
            Line.Options.Timeout = Number(L"--timeout", Next, 0.1, MostSeconds);
            ++Index;
        } else if (Argument.starts_with(L"--")) {
            throw EUsage(L"unknown option " + Argument);
        } else if (!Line.Options.Path.empty()) {
            throw EUsage(L"one library at a time: " + Argument);
        } else {
            // The loader wants a full path, and the report names the file by it.
            const DWORD Size = GetFullPathNameW(Argument.c_str(), 0, nullptr, nullptr);
            std::wstring Full(Size, L'\0');
            const DWORD Length = GetFullPathNameW(Argument.c_str(), Size, Full.data(), nullptr);
            if (Size == 0 || Length == 0 || Length >= Size)
                throw EUsage(L"not a path: " + Argument);
            Full.resize(Length);
            Line.Options.Path = Full;
        }
    }
    // Strictness 3 runs longer, unless told how long.
    const bool Longer = Line.Options.Strictness >= 3;
    Line.Options.Calls = Calls.value_or(Longer ? 100'000 : Line.Options.Calls);
    Line.Options.Seconds = Seconds.value_or(Longer ? 30 : Line.Options.Seconds);
    return Line;
}

// The command line after the program's path, as the checking process is given it.
std::wstring ArgumentsAfterProgram()
{
    const wchar_t* Rest = GetCommandLineW();
    // The path ends at the next quote when it begins with one, else at the first blank.
    if (*Rest == L'"') {
        for (++Rest; *Rest && *Rest != L'"'; ++Rest) {
        }
        if (*Rest)
            ++Rest;
    } else {
        while (*Rest && *Rest != L' ' && *Rest != L'\t')
            ++Rest;
    }
    while (*Rest == L' ' || *Rest == L'\t')
        ++Rest;
    return Rest;
}

// Checks as the command line asks and says how it went, as the exit code.
int Run(int Count, wchar_t** Arguments)
{
    const HANDLE Output = GetStdHandle(STD_OUTPUT_HANDLE), Errors = GetStdHandle(STD_ERROR_HANDLE);
    TCommandLine Line;
    try {
        Line = Parse(Count, Arguments);
    } catch (const EUsage& Error) {
        WriteText(Errors, Concat({CheckerName, L": ", Error.Message(), L"\n\n", Usage()}));
        return ExitCouldNotRun;
    }
    if (Line.CheckingProcess)
        CheckInThisProcess(Line.Options, Line.CheckingProcess);
    if (Line.Help) {
        WriteText(Output, Usage());
        return 0;
    }
    if (Line.Version) {
        WriteText(Output, Concat({CheckerNameAndVersion, L"\n"}));
        return 0;
    }
    TFileHandle File, JUnit;
    try {
        if (!Line.OutputPath.empty())
            File = CreateReportFile(Line.OutputPath);
        if (!Line.JUnitPath.empty())
            JUnit = CreateReportFile(Line.JUnitPath);
    } catch (const Exception& Error) {
        WriteFailure(Error.Message());
        return ExitCouldNotRun;
    }
    const HANDLE ReportTo = File ? File.get() : Output;
    const TReport Report = CheckLibrary(Line.Options, ArgumentsAfterProgram());
    WriteText(ReportTo, Line.Json ? Utf8ToWide(Report.Json()) : Report.Text(Line.OnlyFailed));
    if (JUnit) {
        const std::string Xml = Report.JUnit();
        DWORD Written = 0;
        WriteFile(JUnit.get(), Xml.data(), static_cast<DWORD>(Xml.size()), &Written, nullptr);
    }
    if (!Report.Failure.empty())
        WriteFailure(Report.Failure);
    return Report.ExitCode();
}

}  // namespace

int wmain(int Count, wchar_t** Arguments)
{
    int ExitCode = ExitCouldNotRun;
    try {
        ExitCode = Run(Count, Arguments);
    } catch (...) {
        WriteFailure(CurrentExceptionText());
    }
    return ExitCode;
}
