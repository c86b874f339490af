// Running DeviceCheck as a program, and reading back what it wrote.
#include "CheckerRun.h"

#include "ChildProcess.h"
#include "ReportShape.h"
#include "SysUtils.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

namespace {

// CTest gives the build's Unix paths; Wine's drive Z: is the Unix root.
fs::path UnixPath(const char* Path)
{
    return fs::path(L"Z:" + Utf8ToWide(Path));
}

}  // namespace

const fs::path Checker = UnixPath(DEVICECHECK);
const fs::path Devices = UnixPath(DEVICES_FOLDER);
const fs::path Simulator = UnixPath(SIMULATOR);

const TValue& TRun::Section(const std::string& Key) const
{
    for (const TValue& Section : Report["sections"].Array())
        if (Section["key"].String() == Key)
            return Section;
    throw std::runtime_error("no section " + Key);
}

std::string TRun::Reasons(const std::string& Key) const
{
    std::string All;
    for (const TValue& Reason : Section(Key)["reasons"].Array())
        All += Reason.String() + "\n";
    return All;
}

TCaseFolder::TCaseFolder()
{
    wchar_t Temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, Temp);
    // Process ids come back soon under Wine: the clock makes the name unique.
    LARGE_INTEGER Now{};
    QueryPerformanceCounter(&Now);
    FPath = fs::path(Temp) / (L"devicecheck-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(Now.QuadPart) + L"-" + std::to_wstring(NextCase++));
    fs::create_directories(FPath);
}

TCaseFolder::~TCaseFolder()
{
    std::error_code Ignored;
    fs::remove_all(FPath, Ignored);
}

std::string FileText(const fs::path& File)
{
    std::ifstream Stream(File, std::ios::binary);
    return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

TRun RunChecker(const fs::path& Folder, const std::wstring& Arguments, const fs::path& Program)
{
    TRun Run;
    TStartup Startup;
    Startup.Arguments = Arguments;
    Startup.Folder = Folder;
    Startup.CreationFlags = CREATE_NO_WINDOW;
    Startup.Input = GetStdHandle(STD_INPUT_HANDLE);
    TFinishedRun Finished;
    try {
        Finished = RunToEnd(Program, Startup, WaitLimitMs(std::chrono::seconds(60)));
    } catch (const std::system_error&) {
        ADD_FAILURE() << "cannot start " << Program.string();
        return Run;
    }
    EXPECT_FALSE(Finished.LimitReached) << "the checker did not end";
    Run.ExitCode = Finished.ExitCode;
    Run.Output = std::move(Finished.Output);
    Run.Errors = std::move(Finished.Errors);
    Run.Took = Finished.Took;
    return Run;
}

// Calls at full speed unless a case says how many: where the waits are stretched (an emulated
// machine), a thousand rather than the checker's 10,000, since every call of the scripted device
// writes a log line, which emulation makes slow; a thousand show every verdict of the cases.
const int FullSpeedCalls = WaitScale() > 1 ? 1000 : 10000;

// Arguments for this machine: the call count above, and the checker's limit on one call, 5 s
// unless told, a judgement that no machine stretches, stretched where the waits are.
std::wstring ForThisMachine(std::wstring Arguments)
{
    if (WaitScale() <= 1)
        return Arguments;
    if (Arguments.find(L"--calls") == std::wstring::npos)
        Arguments += L" --calls " + std::to_wstring(FullSpeedCalls);
    if (Arguments.find(L"--timeout") == std::wstring::npos)
        Arguments += L" --timeout " + std::to_wstring(static_cast<long long>(std::ceil(5 * WaitScale())));
    return Arguments;
}

// Runs the checker with --json and Arguments in Folder, and reads the report back, checking its
// shape.
TRun RunForReport(const fs::path& Folder, const std::wstring& Arguments, const fs::path& Program)
{
    TRun Run = RunChecker(Folder, L"--json " + ForThisMachine(Arguments), Program);
    try {
        Run.Report = TJsonReader(Run.Output).Read();
    } catch (const std::exception& Error) {
        ADD_FAILURE() << "the output is no JSON (" << Error.what() << "):\n" << Run.Output;
        throw;
    }
    ExpectReportShape(Run.Report);
    EXPECT_EQ(Run.Report["exit_code"].Number(), Run.ExitCode);
    return Run;
}

// The report on the library Library, copied into a fresh folder with fault.txt holding Faults,
// and the libraries Beside, the working folder of the checker.
TRun Check(const fs::path& Library, const std::string& Faults, const std::wstring& Options,
           const std::vector<TBeside>& Beside)
{
    TCaseFolder Folder;
    fs::copy_file(Library, Folder.Path() / L"qelapi2.dll");
    for (const auto& [Other, Name] : Beside)
        fs::copy_file(Other, Folder.Path() / Name);
    if (!Faults.empty())
        std::ofstream(Folder.Path() / L"fault.txt") << Faults;
    TRun Run = RunForReport(Folder.Path(), L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() + L"\" " + Options);
    Run.OfScriptedDevice = Library.parent_path().filename().wstring().starts_with(L"scripted");
    return Run;
}

// Whether the Calls section warns only because this machine is slow: where the waits are
// stretched (an emulated machine), the scripted device, which writes a log line at every call,
// takes longer than the 10 ms poll interval, which a checker on a real machine may judge. That
// latency warning of that library is the one finding that such a machine may add.
bool WarnsOfASlowMachine(const TRun& Run)
{
    return WaitScale() > 1 && Run.OfScriptedDevice && Run.Verdict("calls") == "WARN" &&
           Run.Reasons("calls").find("One call of QEL_GetStatus in a hundred or more took longer") != std::string::npos;
}

// The exit code expected of a run whose own finding gives Expected.
int ExitCodeOn(const TRun& Run, int Expected)
{
    return WarnsOfASlowMachine(Run) ? std::max(Expected, 1) : Expected;
}

fs::path Device(const wchar_t* Folder)
{
    return Devices / Folder / L"qelapi2.dll";
}
