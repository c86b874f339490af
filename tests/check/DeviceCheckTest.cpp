// Tests of DeviceCheck: the real program, run on the simulated device and on test libraries that
// break one rule each, from a fresh folder per case; its JSON report is read back and checked
// against the shape that the README gives, then its verdicts and exit code.
#include "DeviceLibrary.h"
#include "SysUtils.h"
#include "WaitScale.h"

#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;

// CTest gives the build's Unix paths; Wine's drive Z: is the Unix root.
fs::path UnixPath(const char* Path)
{
    return fs::path(L"Z:" + Utf8ToWide(Path));
}

const fs::path Checker = UnixPath(DEVICECHECK);
const fs::path Devices = UnixPath(DEVICES_FOLDER);
const fs::path Simulator = UnixPath(SIMULATOR);

// --- A JSON value, read back -------------------------------------------------------------------

struct TValue;
using TObject = std::vector<std::pair<std::string, TValue>>;
using TArray = std::vector<TValue>;

struct TValue {
    std::variant<std::nullptr_t, bool, double, std::string, TArray, TObject> Data;

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(Data); }
    bool IsNumber() const { return std::holds_alternative<double>(Data); }
    bool IsString() const { return std::holds_alternative<std::string>(Data); }
    double Number() const { return std::get<double>(Data); }
    const std::string& String() const { return std::get<std::string>(Data); }
    const TArray& Array() const { return std::get<TArray>(Data); }
    const TObject& Object() const { return std::get<TObject>(Data); }

    const TValue& operator[](const std::string& Name) const
    {
        for (const auto& [Key, Value] : Object())
            if (Key == Name)
                return Value;
        throw std::runtime_error("no member " + Name);
    }
};

// A strict reader: anything that is not JSON throws.
class TJsonReader {
public:
    explicit TJsonReader(std::string Text) : FText(std::move(Text)) {}

    TValue Read()
    {
        TValue Value = ReadValue();
        SkipSpace();
        if (FAt != FText.size())
            throw std::runtime_error("text after the value");
        return Value;
    }

private:
    void SkipSpace()
    {
        while (FAt < FText.size() && std::strchr(" \t\r\n", FText[FAt]))
            ++FAt;
    }
    bool Take(char Character)
    {
        SkipSpace();
        if (FAt < FText.size() && FText[FAt] == Character) {
            ++FAt;
            return true;
        }
        return false;
    }
    void Expect(char Character)
    {
        if (!Take(Character))
            throw std::runtime_error(std::string("expected ") + Character + " at " + std::to_string(FAt));
    }
    bool TakeWord(const char* Word)
    {
        SkipSpace();
        if (FText.compare(FAt, std::strlen(Word), Word) != 0)
            return false;
        FAt += std::strlen(Word);
        return true;
    }

    std::string ReadString()
    {
        Expect('"');
        std::string Text;
        while (FAt < FText.size() && FText[FAt] != '"') {
            char Character = FText[FAt++];
            if (static_cast<unsigned char>(Character) < 0x20)
                throw std::runtime_error("control character in a string");
            if (Character == '\\') {
                const char Escape = FText.at(FAt++);
                const std::map<char, char> Simple = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'n', '\n'},
                                                     {'r', '\r'}, {'t', '\t'}, {'b', '\b'}, {'f', '\f'}};
                if (Escape == 'u') {
                    Character = static_cast<char>(std::stoi(FText.substr(FAt, 4), nullptr, 16));
                    FAt += 4;
                } else {
                    Character = Simple.at(Escape);
                }
            }
            Text += Character;
        }
        Expect('"');
        return Text;
    }

    TValue ReadValue()
    {
        SkipSpace();
        if (FAt >= FText.size())
            throw std::runtime_error("no value");
        if (TakeWord("null"))
            return {nullptr};
        if (TakeWord("true"))
            return {true};
        if (TakeWord("false"))
            return {false};
        if (FText[FAt] == '"')
            return {ReadString()};
        if (Take('[')) {
            TArray Items;
            if (!Take(']')) {
                do
                    Items.push_back(ReadValue());
                while (Take(','));
                Expect(']');
            }
            return {std::move(Items)};
        }
        if (Take('{')) {
            TObject Members;
            if (!Take('}')) {
                do {
                    SkipSpace();
                    std::string Key = ReadString();
                    Expect(':');
                    Members.emplace_back(std::move(Key), ReadValue());
                } while (Take(','));
                Expect('}');
            }
            return {std::move(Members)};
        }
        size_t Used = 0;
        const double Number = std::stod(FText.substr(FAt), &Used);
        FAt += Used;
        return {Number};
    }

    std::string FText;
    size_t FAt = 0;
};

// --- The shape of the report, as the README gives it --------------------------------------------

// What a member may be: "n" number, "s" string, "b" boolean, "a" array, "o" object; a "?" after
// it allows null.
using TShape = std::vector<std::pair<std::string, std::string>>;

void ExpectShape(const TValue& Value, const TShape& Shape, const std::string& Where)
{
    ASSERT_TRUE(std::holds_alternative<TObject>(Value.Data)) << Where << " is no object";
    ASSERT_EQ(Value.Object().size(), Shape.size()) << Where << " has other members than the README's";
    for (size_t Index = 0; Index < Shape.size(); ++Index) {
        const auto& [Key, Kind] = Shape[Index];
        const auto& [Name, Member] = Value.Object()[Index];
        ASSERT_EQ(Name, Key) << Where;
        if (Kind.ends_with('?') && Member.IsNull())
            continue;
        const bool Fits = (Kind[0] == 'n' && Member.IsNumber()) || (Kind[0] == 's' && Member.IsString()) ||
                          (Kind[0] == 'b' && std::holds_alternative<bool>(Member.Data)) ||
                          (Kind[0] == 'a' && std::holds_alternative<TArray>(Member.Data)) ||
                          (Kind[0] == 'o' && std::holds_alternative<TObject>(Member.Data));
        EXPECT_TRUE(Fits) << Where << "." << Key << " is not of kind " << Kind;
    }
}

void ExpectEachShape(const TValue& Array, const TShape& Shape, const std::string& Where)
{
    for (const TValue& Item : Array.Array())
        ExpectShape(Item, Shape, Where + "[]");
}

const TShape LatencyShape = {{"min", "n"}, {"median", "n"}, {"mean", "n"}, {"p99", "n"}, {"max", "n"}};
const TShape PhaseShape = {{"planned", "n"},   {"made", "n"},    {"faulted", "n"},
                           {"cut_short", "b"}, {"seconds", "n"}, {"latency_us", "o"}};
const TShape SingleCallShape = {{"returned", "b"}, {"outcome", "s"}, {"result", "n?"}, {"latency_us", "n?"}};
const TShape FiguresShape = {
    {"threads", "n"}, {"handles", "n"}, {"gdi_objects", "n?"}, {"user_objects", "n?"}, {"private_bytes", "n"}};
const TShape ControlShape = {{"before", "s"}, {"after", "s"}};

// The members of each section's facts, and of what they hold.
void ExpectFactsShape(const std::string& Key, const TValue& Facts)
{
    if (Key == "load") {
        ExpectShape(Facts,
                    {{"file", "s?"}, {"searched", "b"}, {"library_bits", "n?"}, {"dependencies", "a"},
                     {"loaded", "b"}, {"base", "s?"}, {"load_ms", "n"}},
                    Key);
        ExpectEachShape(Facts["dependencies"],
                        {{"name", "s"}, {"depth", "n"}, {"path", "s?"}, {"problem", "s?"}, {"detail", "s?"}},
                        Key + ".dependencies");
    } else if (Key == "exports") {
        ExpectShape(Facts, {{"entry_points", "a"}, {"other_exports", "a"}, {"forwarded", "a"}}, Key);
        ExpectEachShape(Facts["entry_points"],
                        {{"name", "s"}, {"present", "b"}, {"forwarded_to", "s?"}, {"module", "s?"}},
                        Key + ".entry_points");
        ExpectEachShape(Facts["forwarded"], {{"name", "s"}, {"to", "s"}}, Key + ".forwarded");
    } else if (Key == "calling_convention") {
        ExpectShape(Facts, {{"argument_bytes_passed", "n"}, {"argument_bytes_removed", "n?"}, {"convention", "s?"}},
                    Key);
    } else if (Key == "callers_state") {
        ExpectShape(Facts, {{"entry_points", "a"}}, Key);
        ExpectEachShape(Facts["entry_points"],
                        {{"name", "s"}, {"calls", "n"}, {"changed_registers", "a"}, {"direction_flag_set", "b"},
                         {"x87_control", "o?"}, {"mxcsr", "o?"}, {"thread_changes", "a"}},
                        Key + ".entry_points");
        for (const TValue& Entry : Facts["entry_points"].Array())
            ExpectEachShape(Entry["thread_changes"], {{"finding", "s"}, {"text", "s"}}, Key + ".thread_changes");
        for (const TValue& Entry : Facts["entry_points"].Array())
            for (const char* Control : {"x87_control", "mxcsr"})
                if (!Entry[Control].IsNull())
                    ExpectShape(Entry[Control], ControlShape, Key + "." + Control);
    } else if (Key == "calls") {
        ExpectShape(Facts,
                    {{"init", "o?"}, {"full_speed", "o"}, {"polling", "o"}, {"statuses", "a"}, {"restart", "o?"},
                     {"switch_to_at", "o?"}, {"guard_ns", "n"}, {"guard_share", "n?"}, {"timeout", "o?"},
                     {"ended", "o?"}},
                    Key);
        for (const char* Phase : {"full_speed", "polling"}) {
            ExpectShape(Facts[Phase], PhaseShape, Key + "." + Phase);
            ExpectShape(Facts[Phase]["latency_us"], LatencyShape, Key + "." + Phase + ".latency_us");
        }
        for (const char* Single : {"init", "restart", "switch_to_at"})
            if (!Facts[Single].IsNull())
                ExpectShape(Facts[Single], SingleCallShape, Key + "." + Single);
        ExpectEachShape(Facts["statuses"], {{"value", "n"}, {"count", "n"}}, Key + ".statuses");
        if (!Facts["timeout"].IsNull())
            ExpectShape(Facts["timeout"],
                        {{"entry_point", "s"},
                         {"arguments", "s"},
                         {"phase", "s"},
                         {"call", "n"},
                         {"seconds", "n"},
                         {"dump", "s?"}},
                        Key + ".timeout");
        if (!Facts["ended"].IsNull()) {
            ExpectShape(Facts["ended"],
                        {{"kind", "s"},
                         {"exit_code", "n"},
                         {"entry_point", "s"},
                         {"arguments", "s"},
                         {"phase", "s"},
                         {"call", "n"},
                         {"in_call", "b"},
                         {"callback", "s?"},
                         {"exception", "o?"}},
                        Key + ".ended");
            if (!Facts["ended"]["exception"].IsNull())
                ExpectShape(Facts["ended"]["exception"], {{"code", "s"}, {"at", "s"}, {"thread", "n"}},
                            Key + ".ended.exception");
        }
    } else if (Key == "call_order") {
        ExpectShape(Facts, {{"strictness", "n"}, {"seed", "n?"}, {"checks", "a"}}, Key);
        ExpectEachShape(Facts["checks"], {{"name", "s"}, {"calls", "a"}, {"made", "b"}, {"faults", "a"}},
                        Key + ".checks");
        for (const TValue& Order : Facts["checks"].Array())
            ExpectEachShape(Order["faults"],
                            {{"entry_point", "s"},
                             {"call", "n"},
                             {"count", "n"},
                             {"in_devicetests_order", "b"},
                             {"message", "s"},
                             {"at", "s?"},
                             {"dump", "s?"}},
                            Key + ".checks.faults");
    } else if (Key == "unload") {
        if (Facts["unloaded"].IsNull() || !std::get<bool>(Facts["unloaded"].Data)) {
            ExpectShape(Facts,
                        {{"unloaded", "b?"},
                         {"still_mapped", "b?"},
                         {"threads_left", "a"},
                         {"faults_in_image", "a"},
                         {"left_behind", "o?"}},
                        Key);
        } else {
            ExpectShape(Facts,
                        {{"unloaded", "b"},
                         {"unload_ms", "n"},
                         {"still_mapped", "b"},
                         {"threads_left", "a"},
                         {"faults_in_image", "a"},
                         {"left_behind", "o"}},
                        Key);
            ExpectShape(Facts["left_behind"], {{"handles", "n?"}, {"gdi_objects", "n?"}, {"user_objects", "n?"}},
                        Key + ".left_behind");
        }
    } else if (Key == "faults") {
        ExpectShape(Facts, {{"in_calls", "a"}, {"in_library_threads", "a"}, {"in_library_threads_repeated", "n"}},
                    Key);
        ExpectEachShape(Facts["in_calls"],
                        {{"entry_point", "s"},
                         {"phase", "s"},
                         {"call", "n"},
                         {"count", "n"},
                         {"message", "s"},
                         {"at", "s?"},
                         {"locks_left_held", "a"},
                         {"snapshot", "o?"},
                         {"dump", "s?"}},
                        Key + ".in_calls");
        ExpectEachShape(Facts["in_library_threads"],
                        {{"message", "s"}, {"at", "s?"}, {"snapshot", "o"}, {"dump", "s?"}},
                        Key + ".in_library_threads");
        for (const char* Kind : {"in_calls", "in_library_threads"})
            for (const TValue& Fault : Facts[Kind].Array())
                if (!Fault["snapshot"].IsNull())
                    ExpectShape(Fault["snapshot"], {{"registers", "o"}, {"code", "s"}, {"stack", "a"}},
                                Key + "." + Kind + ".snapshot");
    } else if (Key == "resources") {
        ExpectShape(Facts,
                    {{"before", "o"},
                     {"after", "o?"},
                     {"growth_per_1000_calls", "o?"},
                     {"per_entry_point", "a"},
                     {"settled", "o?"}},
                    Key);
        ExpectEachShape(Facts["per_entry_point"], {{"name", "s"}, {"calls_measured", "n"}, {"growth", "o"}},
                        Key + ".per_entry_point");
        for (const TValue& Entry : Facts["per_entry_point"].Array())
            ExpectShape(Entry["growth"],
                        {{"threads", "n?"},
                         {"handles", "n?"},
                         {"gdi_objects", "n?"},
                         {"user_objects", "n?"},
                         {"private_bytes", "n?"}},
                        Key + ".per_entry_point.growth");
        ExpectShape(Facts["before"], FiguresShape, Key + ".before");
        if (!Facts["after"].IsNull())
            ExpectShape(Facts["after"], FiguresShape, Key + ".after");
        if (!Facts["growth_per_1000_calls"].IsNull())
            ExpectShape(Facts["growth_per_1000_calls"], FiguresShape, Key + ".growth_per_1000_calls");
    } else {
        ADD_FAILURE() << "unknown section " << Key;
    }
}

// The report's sections, in its order.
const std::vector<std::string> AllSections = {"load",       "exports", "calling_convention", "callers_state", "calls",
                                              "call_order", "faults",  "resources",          "unload"};

void ExpectReportShape(const TValue& Report)
{
    ExpectShape(Report,
                {{"checker", "s"},
                 {"bits", "n"},
                 {"library", "s"},
                 {"verdict", "s"},
                 {"exit_code", "n"},
                 {"seconds", "n"},
                 {"sections", "a"}},
                "report");
    ASSERT_EQ(Report["sections"].Array().size(), AllSections.size());
    // The steps that sections time are parts of the whole check.
    double StepSeconds = 0;
    for (const TValue& Section : Report["sections"].Array())
        if (Section["seconds"].IsNumber())
            StepSeconds += Section["seconds"].Number();
    EXPECT_LE(StepSeconds, Report["seconds"].Number());
    for (size_t Index = 0; Index < AllSections.size(); ++Index) {
        const TValue& Section = Report["sections"].Array()[Index];
        ExpectShape(Section,
                    {{"number", "n"},
                     {"key", "s"},
                     {"title", "s"},
                     {"verdict", "s"},
                     {"reasons", "a"},
                     {"findings", "a"},
                     {"seconds", "n?"},
                     {"facts", "o"}},
                    "sections[" + std::to_string(Index) + "]");
        EXPECT_EQ(Section["number"].Number(), Index + 1);
        ASSERT_EQ(Section["key"].String(), AllSections[Index]);
        EXPECT_FALSE(Section["reasons"].Array().empty()) << AllSections[Index] << ": every verdict has its reason";
        ExpectEachShape(Section["findings"],
                        {{"id", "s"}, {"severity", "s"}, {"entry_point", "s?"}, {"text", "s"}, {"fix", "s"}},
                        AllSections[Index] + ".findings");
        // A finding is one of the reasons, with its fix, and a WARN or FAIL has one at least.
        for (const TValue& Finding : Section["findings"].Array()) {
            EXPECT_FALSE(Finding["fix"].String().empty()) << Finding["id"].String();
            const auto& Reasons = Section["reasons"].Array();
            EXPECT_TRUE(std::any_of(Reasons.begin(), Reasons.end(),
                                    [&](const TValue& Reason) { return Reason.String() == Finding["text"].String(); }))
                << Finding["id"].String();
        }
        const std::string Verdict = Section["verdict"].String();
        EXPECT_EQ(Verdict == "WARN" || Verdict == "FAIL", !Section["findings"].Array().empty()) << AllSections[Index];
        // A section that could not be checked at all has no facts.
        if (Section["facts"].Object().empty()) {
            EXPECT_TRUE(Verdict == "SKIP" || Verdict == "ERROR") << AllSections[Index];
        } else {
            ExpectFactsShape(AllSections[Index], Section["facts"]);
        }
    }
}

// --- Running the checker -----------------------------------------------------------------------

struct TRun {
    int ExitCode = -1;
    // The standard output, and the standard error, where the checker's messages go and whatever
    // the library's runtime writes.
    std::string Output, Errors;
    std::chrono::milliseconds Took{};
    TValue Report;
    bool OfScriptedDevice = false;  // the library checked is the scripted device, of either convention

    const TValue& Section(const std::string& Key) const
    {
        for (const TValue& Section : Report["sections"].Array())
            if (Section["key"].String() == Key)
                return Section;
        throw std::runtime_error("no section " + Key);
    }
    std::string Verdict(const std::string& Key) const { return Section(Key)["verdict"].String(); }
    std::string Reasons(const std::string& Key) const
    {
        std::string All;
        for (const TValue& Reason : Section(Key)["reasons"].Array())
            All += Reason.String() + "\n";
        return All;
    }
};

// A folder of its own for one case, removed afterwards.
class TCaseFolder {
public:
    TCaseFolder()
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
    ~TCaseFolder()
    {
        std::error_code Ignored;
        fs::remove_all(FPath, Ignored);
    }
    const fs::path& Path() const { return FPath; }

private:
    static inline int NextCase = 0;
    fs::path FPath;
};

// What File holds, or nothing when it cannot be read.
std::string FileText(const fs::path& File)
{
    std::ifstream Stream(File, std::ios::binary);
    return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

struct TLimit {
    HANDLE Process;
    DWORD Milliseconds;
    bool Reached = false;
};

DWORD WINAPI EndAfterLimit(void* Parameter)
{
    auto& Limit = *static_cast<TLimit*>(Parameter);
    if (WaitForSingleObject(Limit.Process, Limit.Milliseconds) == WAIT_TIMEOUT) {
        Limit.Reached = true;
        TerminateProcess(Limit.Process, 99);
    }
    return 0;
}

// Reads a pipe to its end.
DWORD WINAPI ReadToEnd(void* Parameter)
{
    auto& [Pipe, Text] = *static_cast<std::pair<HANDLE, std::string>*>(Parameter);
    char Buffer[4096];
    DWORD Length = 0;
    while (ReadFile(Pipe, Buffer, sizeof(Buffer), &Length, nullptr) && Length > 0)
        Text.append(Buffer, Length);
    return 0;
}

// Runs DeviceCheck (Program) with Arguments in Folder, reading its standard output and its
// standard error apart, each to its end.
TRun RunChecker(const fs::path& Folder, const std::wstring& Arguments, const fs::path& Program = Checker)
{
    SECURITY_ATTRIBUTES Inherited{sizeof(Inherited), nullptr, TRUE};
    HANDLE Read = nullptr, Write = nullptr, ReadErrors = nullptr, WriteErrors = nullptr;
    EXPECT_TRUE(CreatePipe(&Read, &Write, &Inherited, 0));
    EXPECT_TRUE(CreatePipe(&ReadErrors, &WriteErrors, &Inherited, 0));
    SetHandleInformation(Read, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(ReadErrors, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW Startup{};
    Startup.cb = sizeof(Startup);
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdOutput = Write;
    Startup.hStdError = WriteErrors;
    Startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring CommandLine = L"\"" + Program.wstring() + L"\" " + Arguments;
    PROCESS_INFORMATION Process{};
    const auto Start = std::chrono::steady_clock::now();
    const BOOL Started = CreateProcessW(Program.c_str(), CommandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                                        nullptr, Folder.c_str(), &Startup, &Process);
    CloseHandle(Write);
    CloseHandle(WriteErrors);
    TRun Run;
    if (!Started) {
        ADD_FAILURE() << "cannot start " << Program.string();
        CloseHandle(Read);
        CloseHandle(ReadErrors);
        return Run;
    }
    // A checker that never ends is ended after the limit, which closes the pipes read below.
    TLimit Limit{Process.hProcess, static_cast<DWORD>(Scaled(std::chrono::milliseconds(60000)).count())};
    const HANDLE Enforcer = CreateThread(nullptr, 0, &EndAfterLimit, &Limit, 0, nullptr);
    std::pair<HANDLE, std::string> Errors{ReadErrors, {}};
    const HANDLE ErrorReader = CreateThread(nullptr, 0, &ReadToEnd, &Errors, 0, nullptr);
    std::pair<HANDLE, std::string> Output{Read, {}};
    ReadToEnd(&Output);
    for (const HANDLE Thread : {ErrorReader, Enforcer})
        if (Thread) {
            WaitForSingleObject(Thread, INFINITE);
            CloseHandle(Thread);
        }
    CloseHandle(Read);
    CloseHandle(ReadErrors);
    Run.Output = std::move(Output.second);
    Run.Errors = std::move(Errors.second);
    WaitForSingleObject(Process.hProcess, INFINITE);
    EXPECT_FALSE(Limit.Reached) << "the checker did not end";
    Run.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
    DWORD Code = 0;
    GetExitCodeProcess(Process.hProcess, &Code);
    Run.ExitCode = static_cast<int>(Code);
    CloseHandle(Process.hThread);
    CloseHandle(Process.hProcess);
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
TRun RunForReport(const fs::path& Folder, const std::wstring& Arguments, const fs::path& Program = Checker)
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

// A library that a case puts beside the one checked, with its name there.
struct TBeside {
    fs::path Library;
    const wchar_t* Name;
};

// The report on the library Library, copied into a fresh folder with fault.txt holding Faults,
// and the libraries Beside, the working folder of the checker.
TRun Check(const fs::path& Library, const std::string& Faults, const std::wstring& Options,
           const std::vector<TBeside>& Beside = {})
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

// The exit codes beyond a verdict's, as the usage text and the README give them.
constexpr int ExitUnusable = 4, ExitCouldNotRun = 5;

fs::path Device(const wchar_t* Folder)
{
    return Devices / Folder / L"qelapi2.dll";
}


// --- The cases ----------------------------------------------------------------------------------

TEST(DeviceCheck, TheSimulatedDevicePassesClean)
{
    const TRun Run = Check(Simulator, "", L"--seconds 1 --strictness 2 --unload");
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    for (const std::string& Key : AllSections)
        EXPECT_EQ(Run.Verdict(Key), "PASS") << Key << ": " << Run.Reasons(Key);
    const TValue& Calls = Run.Section("calls")["facts"];
    EXPECT_EQ(Calls["full_speed"]["made"].Number(), FullSpeedCalls);
    EXPECT_EQ(Calls["polling"]["made"].Number(), 100);
    EXPECT_GT(Calls["full_speed"]["latency_us"]["max"].Number(), 0);
    EXPECT_FALSE(Calls["restart"].IsNull());
    // The simulator boots for a second after QEL_Init: busy (0) at first.
    EXPECT_EQ(Calls["statuses"].Array().at(0)["value"].Number(), 0);
}

TEST(DeviceCheck, NoRestartLeavesTheDeviceAlone)
{
    const TRun Run = Check(Device(L"scripted"), "", L"--seconds 0 --calls 100 --no-restart");
    EXPECT_EQ(Run.ExitCode, ExitCodeOn(Run, 0)) << Run.Output;
    EXPECT_TRUE(Run.Section("calls")["facts"]["restart"].IsNull());
    EXPECT_EQ(Run.Section("callers_state")["facts"]["entry_points"].Array().at(2)["calls"].Number(), 0);
}

// One rule broken at a time: the section that must say so, its verdict, a text that its reasons
// must hold, and the exit code.
struct TBrokenLibrary {
    const char* Name;
    const wchar_t* Folder;
    const char* Faults;
    const wchar_t* Options;
    const char* Section;
    const char* Verdict;
    const char* Reason;
    int ExitCode;
    const char* Finding;  // the id of what the section finds wrong
    const char* AlsoFound = nullptr;  // the id of the one other finding that the section may give with it
};

const TBrokenLibrary BrokenLibraries[] = {
    {"CConvention", L"scripted-cdecl", "", L"--seconds 0", "calling_convention", "WARN",
     "the C calling convention (cdecl)", 1, "DC-CONV-001"},
    {"BreaksRegisters", L"scripted", "QEL_GetStatus break-registers\n", L"--seconds 0", "callers_state", "FAIL",
     sizeof(void*) == 4 ? "QEL_GetStatus does not preserve registers EBX, ESI, EDI and EBP and returns with the "
                          "direction flag set."
                        : "QEL_GetStatus does not preserve registers RBX, RBP, RSI, RDI, R12, R13, R14, R15, XMM6, "
                          "XMM7, XMM8, XMM9, XMM10, XMM11, XMM12, XMM13, XMM14 and XMM15 and returns with the "
                          "direction flag set.",
     2, "DC-STATE-001"},
    // The control words are decoded as their maker would look them up.
    {"ChangesFloatingPointSettings", L"scripted", "QEL_Init unmask-fp\n", L"--seconds 0", "callers_state", "FAIL",
     "and changes MXCSR from 1F80 to 6000 (rounds toward zero, was to nearest; unmasks the invalid operation, "
     "denormal operand, division by zero, overflow, underflow and precision exceptions, which then fault where they "
     "were quietly handled).",
     2, "DC-STATE-001"},
    {"NarrowsTheX87sPrecision", L"scripted", "Mode_SwitchToAT single-precision\n", L"--seconds 0", "callers_state",
     "FAIL", " (precision 24 bits, was ", 2, "DC-STATE-001"},
    {"SlowStatus", L"scripted", "QEL_GetStatus sleep 15\n", L"--calls 100 --seconds 0", "calls", "WARN",
     "One call of QEL_GetStatus in a hundred or more took longer than DeviceTest's poll interval of 10 ms "
     "(full-speed phase: 100 of 100 calls, the slowest ",
     1, "DC-CALLS-001"},
    // Exactly one call in a hundred, whose 99th percentile is a quick call.
    {"OneStatusInAHundredIsSlow", L"scripted", "QEL_GetStatus sleep-every 15 100\n", L"--calls 1000 --seconds 0",
     "calls", "WARN",
     "One call of QEL_GetStatus in a hundred or more took longer than DeviceTest's poll interval of 10 ms "
     "(full-speed phase: ",
     1, "DC-CALLS-001"},
    {"FaultsInACall", L"scripted", "QEL_GetStatus access\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: Access violation at address ", 2, "DC-FAULT-001"},
    {"FaultsOnItsOwnThread", L"scripted", "QEL_Init thread-access\n", L"--seconds 1", "faults", "FAIL",
     "in a thread of the device library (thread ", 2, "DC-FAULT-002"},
    // Its filter, which would end the process, is not set: the thread alone ends.
    {"FaultsOnItsOwnThreadUnderAFilterOfItsOwn", L"scripted", "QEL_Init own-filter-thread-access\n", L"--seconds 1",
     "faults", "FAIL", "in a thread of the device library (thread ", 2, "DC-FAULT-002"},
    {"ThrowsACppExceptionOfItsOwnRuntime", L"scripted", "QEL_GetStatus gcc-throw\n", L"--seconds 0", "faults", "FAIL",
     sizeof(void*) == 8 ? "QEL_GetStatus, call 1 of the full-speed phase: C++ exception of another module's GCC "
                          "runtime (code 20474343) at address "
                        : "QEL_GetStatus, call 1 of the full-speed phase: Call of abort() (a failed assertion, or a "
                          "C++ exception that nothing caught) at address ",
     2, "DC-FAULT-001"},
    {"CallsAbort", L"scripted", "QEL_Restart abort\n", L"--seconds 0", "faults", "FAIL",
     "QEL_Restart: Call of abort() (a failed assertion, or a C++ exception that nothing caught) at address ", 2,
     "DC-FAULT-001"},
    {"FaultsWithTheDirectionFlagSet", L"scripted", "QEL_GetStatus direction-access\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: Access violation at address ", 2, "DC-FAULT-001"},
    {"ManyOfItsThreadsFault", L"scripted", "QEL_Init thread-access 20\n", L"--seconds 1", "faults", "FAIL",
     " more threads of the library ended by the same fault at the same place as one above, each within 2 s of the "
     "last fault there.",
     2, "DC-FAULT-003", "DC-FAULT-002"},
    // Stopped where it would have ended the process or its caller's thread, the call is a finding of its own,
    // not a fault; abort() with the default action for SIGABRT back is a fault as any abort() is.
    {"CallsExitProcess", L"scripted", "QEL_GetStatus exit-process-after 19\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 20 of the full-speed phase: QEL_GetStatus of qelapi2.dll called ExitProcess with exit code "
     "7. DeviceCheck ended the call there and goes on",
     2, "DC-FAULT-004"},
    {"CallsTheRuntimesExit", L"scripted", "QEL_GetStatus exit-after 19\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 20 of the full-speed phase: QEL_GetStatus of qelapi2.dll called exit() with exit code 7.", 2,
     "DC-FAULT-004"},
    {"CallsTheUniversalRuntimesExit", L"universal-runtime-exit", "", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: QEL_GetStatus of qelapi2.dll called exit() with exit code 7.", 2,
     "DC-FAULT-004"},
    {"TerminatesItsOwnProcess", L"scripted", "QEL_Init terminate-process-after 0\n", L"--seconds 0", "faults", "FAIL",
     "QEL_Init: QEL_Init of qelapi2.dll called TerminateProcess with exit code 7.", 2, "DC-FAULT-004"},
    // Exit code 0, which the checker's own would read as a pass.
    {"CallsExitProcessWithExitCodeZeroInItsInitialisation", L"scripted", "QEL_Init exit-process-after 0 0\n",
     L"--seconds 0", "faults", "FAIL", "QEL_Init: QEL_Init of qelapi2.dll called ExitProcess with exit code 0.", 2,
     "DC-FAULT-004"},
    // What the guard cannot stop ends the checking process: the report comes from what it told before, with how
    // and where it ended.
    {"EndsItsProcessPastTheSystemsEndsWithExitCodeZero", L"scripted", "QEL_Init raw-exit-after 0\n", L"--seconds 0",
     "calls", "FAIL", "The checking process ended with exit code 0 during QEL_Init(0), before its work was done", 2,
     "DC-END-001"},
    {"EndsItsProcessAsItLoads", L"scripted", "DllMain raw-exit\n", L"--seconds 0", "load", "FAIL",
     "The checking process ended with exit code 0 during LoadLibrary(\"", 4, "DC-END-001"},
    {"EndsItsProcessPastTheSystemsEndsInItsTwentiethPoll", L"scripted", "QEL_GetStatus raw-exit-after 19 5\n",
     L"--seconds 0", "calls", "FAIL",
     "The checking process ended with exit code 5 during QEL_GetStatus() (call 20 of the full-speed phase), before "
     "its work was done",
     2, "DC-END-001"},
    {"EndsItsProcessFromAnExceptionHandlerOfItsOwn", L"scripted", "QEL_Restart handler-ends-access\n", L"--seconds 0",
     "calls", "FAIL",
     "An exception ended the checking process during QEL_Restart(): Access violation (0xC0000005) at qelapi2.dll+0x",
     2, "DC-END-002"},
    {"AsksForAFailFastEnd", L"scripted", "QEL_GetStatus fail-fast\n", L"--seconds 0", "calls", "FAIL",
     "The system ended the checking process with status 0xC0000602 (a fail-fast end) during QEL_GetStatus() (call 1 "
     "of the full-speed phase), and no handler of DeviceCheck's saw an exception",
     2, "DC-END-003"},
    // Wine ends a process whose stack is broken as the signal of its host ends it, with exit code 0.
    {"BreaksItsStack", L"scripted", "QEL_Init break-stack\n", L"--seconds 0", "calls", "FAIL",
     "The checking process ended with exit code 0 during QEL_Init(0), before its work was done", 2, "DC-END-001"},
    // Wine's heap refuses a block freed twice and goes on; a header overrun breaks it in its own code, in the call.
    {"OverrunsABlockOfAHeap", L"scripted", "QEL_Init heap-overrun\n", L"--seconds 0", "faults", "FAIL",
     "QEL_Init: Access violation at address ", 2, "DC-FAULT-001"},
    {"AbortsWithTheDefaultActionBack", L"scripted", "QEL_GetStatus default-abort\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: Call of abort() (a failed assertion, or a C++ exception that "
     "nothing caught) at address ",
     2, "DC-FAULT-001"},
    {"RemovesMoreThanItsArguments", L"scripted", "QEL_Init remove 40\n", L"--seconds 0", "calling_convention", "FAIL",
     "QEL_Init removes 40 bytes from the stack where 4 were passed: every caller's stack is broken.", 2, "DC-CONV-002"},
    {"ReturnsHoldingTheLoaderLock", L"scripted", "QEL_Restart hold-loader-lock\n", L"--seconds 0", "callers_state",
     "FAIL", "QEL_Restart returns holding the loader's lock, after 1 of its 1 calls.", 2, "DC-STATE-002"},
    {"ReturnsHoldingACriticalSection", L"scripted", "QEL_Init hold-critical-section\n", L"--seconds 0",
     "callers_state", "FAIL", "QEL_Init returns holding a critical section that it entered (qelapi2.dll+0x", 2,
     "DC-STATE-005"},
    // A lock that a fault left held is the fault's, not a lock that the call returned with.
    {"FaultsHoldingACriticalSection", L"scripted", "QEL_Restart critical-section-access\n", L"--seconds 0", "faults",
     "FAIL", ". It faulted holding a critical section that it entered (qelapi2.dll+0x", 2, "DC-FAULT-001"},
    {"RaisesItsCallersPriority", L"scripted", "QEL_GetStatus raise-priority\n", L"--seconds 0", "callers_state", "WARN",
     "QEL_GetStatus changes its caller's thread priority from normal to highest.", 1, "DC-STATE-003"},
    {"NarrowsItsCallersProcessors", L"scripted", "QEL_Init narrow-affinity\n", L"--seconds 0", "callers_state", "WARN",
     "QEL_Init changes the processors that its caller's thread may run on from 0x", 1, "DC-STATE-003"},
    {"LeavesAMessageInItsCallersQueue", L"scripted", "QEL_Init post-message\n", L"--seconds 0", "callers_state",
     "WARN", "QEL_Init leaves messages in its caller's message queue.", 1, "DC-STATE-004"},
    {"LeavesAWindowOnItsCallersThread", L"scripted", "Mode_SwitchToAT create-window\n", L"--seconds 0",
     "callers_state", "WARN", "Mode_SwitchToAT leaves windows on its caller's thread.", 1, "DC-STATE-004"},
    {"PostsAQuitMessage", L"scripted", "QEL_Restart post-quit\n", L"--seconds 0", "callers_state", "FAIL",
     "QEL_Restart posts a quit message (WM_QUIT) on its caller's thread: the message loop of a program that calls "
     "it takes it for the program's own, and the program ends.",
     2, "DC-STATE-006"},
    // Fewer than a hundred calls of 30 ms each: too few to judge their latency.
    {"RunsAMessageLoopOfItsOwn", L"scripted", "QEL_GetStatus pump 30\n", L"--calls 50 --seconds 0", "callers_state",
     "WARN",
     "QEL_GetStatus runs a message loop of its own on its caller's thread, which dispatched the caller's messages "
     "inside the call (call 1 of the full-speed phase)",
     1, "DC-STATE-007"},
    {"FaultsWhenPolledBeforeItsInitialisation", L"scripted", "QEL_GetStatus uninitialised-access\n",
     L"--seconds 0 --strictness 2", "call_order", "FAIL",
     "QEL_GetStatus before QEL_Init, call 1, QEL_GetStatus: Access violation at address ", 2, "DC-ORDER-001"},
    // One faulting place is one finding, whatever the orders it came in.
    {"FaultsWhenInitialisedAgain", L"scripted", "QEL_Init again-access\n", L"--seconds 0 --strictness 2", "call_order",
     "FAIL", " It came in 2 orders of calls: ", 2, "DC-ORDER-001"},
    {"FaultsWhenRestartedBeforeItsInitialisation", L"scripted", "QEL_Restart uninitialised-access\n",
     L"--seconds 0 --strictness 2", "call_order", "FAIL",
     "QEL_Restart before QEL_Init, call 1, QEL_Restart: Access violation at address ", 2, "DC-ORDER-001"},
    {"FaultsWhenSwitchedBeforeItsInitialisation", L"scripted", "Mode_SwitchToAT uninitialised-access\n",
     L"--seconds 0 --strictness 2", "call_order", "FAIL",
     "Mode_SwitchToAT before QEL_Init, call 1, Mode_SwitchToAT: Access violation at address ", 2, "DC-ORDER-001"},
    {"FaultsInEveryRestartInAnyOrder", L"scripted", "QEL_Restart access\n", L"--seconds 0 --strictness 2", "faults",
     "FAIL", "QEL_Restart: Access violation at address ", 2, "DC-FAULT-001"},
    {"LeavesAThreadRunningWhenUnloaded", L"scripted", "QEL_Init sleeping-thread\n", L"--seconds 0 --unload", "unload",
     "FAIL", "1 thread that the library started still runs after it was unloaded (starting at qelapi2.dll+0x", 2,
     "DC-UNLOAD-001", "DC-UNLOAD-003"},
    {"PinsItselfLoaded", L"scripted", "QEL_Init pin-itself\n", L"--seconds 0 --unload", "unload", "WARN",
     "The library stays loaded after FreeLibrary", 1, "DC-UNLOAD-002"},
    {"LeaksAHandleAtEveryCall", L"scripted", "QEL_GetStatus leak-handle\n", L"--seconds 0", "resources", "WARN",
     "The handles grow steadily with the calls of QEL_GetStatus", 1, "DC-RES-001"},
    // The other entry points are measured around each of their calls, which the orders of calls repeat.
    {"LeaksAHandleAtEveryRestart", L"scripted", "QEL_Restart leak-handle\n", L"--seconds 0 --strictness 2",
     "resources", "WARN", "QEL_Restart: +1 handle per call (", 1, "DC-RES-001"},
    {"StartsAThreadAtEveryInitialisation", L"scripted", "QEL_Init sleeping-thread\n", L"--seconds 0 --strictness 2",
     "resources", "WARN", "QEL_Init: +1 thread per call (3 calls after the first): a leak.", 1, "DC-RES-001"},
    // A thread that then runs into the image that is gone is the same cause, told in the same finding.
    {"LeavesAThreadThatFaultsInTheUnloadedImage", L"scripted", "QEL_Init ticking-thread\n", L"--seconds 0 --unload",
     "unload", "FAIL", "ran on in the unloaded image and faulted there, at qelapi2.dll+0x", 2,
     "DC-UNLOAD-001", "DC-UNLOAD-003"},
    {"HangsInItsInitialisation", L"hangs-in-initialisation", "", L"--timeout 2", "load", "FAIL",
     "\") did not return within 2 s.", 4, "DC-HANG-001"},
    {"HangsAfter100Calls", L"scripted", "QEL_GetStatus hang-after 100\n", L"--seconds 0 --timeout 2", "calls", "FAIL",
     "QEL_GetStatus() did not return within 2 s (call 101 of the full-speed phase).", 2, "DC-HANG-001"},

};

class BrokenLibrary : public testing::TestWithParam<TBrokenLibrary> {};

TEST_P(BrokenLibrary, GetsItsVerdictInItsSection)
{
    const TBrokenLibrary& Case = GetParam();
    const bool NeedsTwoConventions = std::wstring_view(Case.Folder) == L"scripted-cdecl" ||
                                     std::string_view(Case.Faults).find(" remove ") != std::string_view::npos;
    if (NeedsTwoConventions && sizeof(void*) == 8)
        GTEST_SKIP() << "x86_64 has one calling convention";
    DWORD_PTR Processors = 0, SystemProcessors = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &Processors, &SystemProcessors);
    if (std::string_view(Case.Faults).find("narrow-affinity") != std::string_view::npos && Processors == 1)
        GTEST_SKIP() << "one processor: there are no others to take away";
    const TRun Run = Check(Device(Case.Folder), Case.Faults, Case.Options);
    EXPECT_EQ(Run.Verdict(Case.Section), Case.Verdict) << Run.Output;
    EXPECT_NE(Run.Reasons(Case.Section).find(Case.Reason), std::string::npos) << Run.Reasons(Case.Section);
    // The reason is a finding under the id that docs/checking-a-library.md explains, and the text report leads with it.
    const auto& Findings = Run.Section(Case.Section)["findings"].Array();
    const auto Found = std::find_if(Findings.begin(), Findings.end(), [&](const TValue& Finding) {
        return Finding["text"].String().find(Case.Reason) != std::string::npos;
    });
    ASSERT_NE(Found, Findings.end()) << Run.Output;
    EXPECT_EQ((*Found)["id"].String(), Case.Finding);
    EXPECT_EQ((*Found)["severity"].String(), Case.Verdict);
    // Told once, under its own id: a call stopped as it would end the process is no fault besides, and a quit
    // message taken out is no message left in the queue.
    for (const TValue& Finding : Findings)
        EXPECT_TRUE(Finding["id"].String() == Case.Finding || (Case.AlsoFound && Finding["id"].String() == Case.AlsoFound))
            << Finding["text"].String();
    EXPECT_EQ(Run.ExitCode, ExitCodeOn(Run, Case.ExitCode)) << Run.Output;
    // No other section fails or warns for it.
    for (const std::string& Key : AllSections) {
        if (Key != Case.Section && !(Key == "calls" && WarnsOfASlowMachine(Run))) {
            EXPECT_TRUE(Run.Verdict(Key) == "PASS" || Run.Verdict(Key) == "SKIP") << Key << ": " << Run.Reasons(Key);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceCheck, BrokenLibrary, testing::ValuesIn(BrokenLibraries),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A call that faults holding the library's std::mutex leaves it held, and the next waits for it for
// good: the hang is told with the fault that most likely caused it.
TEST(DeviceCheck, AHangAfterAFaultIsLinkedToIt)
{
    const TRun Run = Check(Device(L"scripted"), "QEL_GetStatus mutex-access\n", L"--seconds 0 --timeout 2");
    EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
    EXPECT_EQ(Run.Verdict("faults"), "FAIL") << Run.Output;
    EXPECT_EQ(Run.Verdict("calls"), "FAIL") << Run.Output;
    EXPECT_NE(Run.Reasons("calls").find("QEL_GetStatus() did not return within 2 s (call 2 of the "), std::string::npos)
        << Run.Reasons("calls");
    EXPECT_NE(Run.Reasons("calls").find("It came after a fault in QEL_GetStatus (see Faults): a fault's unwinding "
                                        "runs no cleanups of C++ code"),
              std::string::npos)
        << Run.Reasons("calls");
}

// The library's own window, which its QEL_Init leaves with a message waiting: the checker
// dispatches it as it puts its thread back, and the window's procedure faults or never returns.
// Either is a finding of its own, and the report comes.
TEST(DeviceCheck, AWindowProcedureOfTheLibraryThatFaultsOrHangsIsFound)
{
    const struct {
        const char* Fault;
        const wchar_t* Options;
        const char* Section;
        const char* Reason;
    } Cases[] = {
        {"QEL_Init window-access\n", L"--seconds 0", "faults",
         ", in a window procedure of qelapi2.dll, for message WM_TIMER."},
        {"QEL_Init window-hang\n", L"--seconds 0 --timeout 2", "calls",
         "A window procedure of qelapi2.dll (message WM_TIMER) did not return within 2 s, run as DeviceCheck "
         "dispatched the messages that QEL_Init left on its thread."},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Fault);
        const TRun Run = Check(Device(L"scripted"), Case.Fault, Case.Options);
        EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
        EXPECT_EQ(Run.Verdict(Case.Section), "FAIL") << Run.Output;
        EXPECT_NE(Run.Reasons(Case.Section).find(Case.Reason), std::string::npos) << Run.Reasons(Case.Section);
        // It leaves its window and the message: told where the caller's state is judged.
        EXPECT_EQ(Run.Verdict("callers_state"), "WARN") << Run.Reasons("callers_state");
    }
}

// The 99th percentile tells of one call in a hundred from a hundred calls on: among fewer, it is
// the slowest call, which one call that the system delayed makes; among more, one such call does
// not move it.
TEST(DeviceCheck, OneSlowCallIsNoSlowLibrary)
{
    const struct {
        const wchar_t* Options;
        const char* Reasons;
    } Cases[] = {
        {L"--calls 50 --seconds 0",
         "No call hung.\nThe full-speed phase made too few calls of QEL_GetStatus (50) to tell whether one in a "
         "hundred takes longer than DeviceTest's poll interval of 10 ms: that takes at least 100.\n"},
        {L"--calls 200 --seconds 0",
         "No call hung, and fewer than one in a hundred calls of QEL_GetStatus took longer than the 10 ms of "
         "DeviceTest's poll interval.\n"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(WideToUtf8(Case.Options));
        const TRun Run = Check(Device(L"scripted"), "QEL_GetStatus sleep-once 15\n", Case.Options);
        EXPECT_GE(Run.Section("calls")["facts"]["full_speed"]["latency_us"]["max"].Number(), 15000);
        EXPECT_EQ(Run.ExitCode, ExitCodeOn(Run, 0)) << Run.Output;
        if (!WarnsOfASlowMachine(Run)) {
            EXPECT_EQ(Run.Reasons("calls"), Case.Reasons);
        }
    }
}

// "qelapi2.dll+0x1C47": the offset, which must be where the fault's absolute address lies in a
// module loaded at a multiple of 64 KB, as every module is.
void ExpectPlacedInTheLibrary(const std::string& Place, std::uintptr_t Address)
{
    ASSERT_TRUE(Place.starts_with("qelapi2.dll+0x")) << Place;
    const std::uintptr_t Offset = std::stoull(Place.substr(14), nullptr, 16);
    EXPECT_LT(Offset, Address);
    EXPECT_EQ((Address - Offset) % 0x10000, 0u) << Place << " for address " << std::hex << Address;
}

// The absolute address in "... at address 6FB20C47 in module ...".
std::uintptr_t FaultAddress(const std::string& Message)
{
    const size_t At = Message.find("at address ");
    return At == std::string::npos ? 0 : std::stoull(Message.substr(At + 11, sizeof(void*) * 2), nullptr, 16);
}

// A fault's snapshot: the registers, the instruction there and the frames that led to it, the
// innermost at the fault itself and, on x86_64, whose unwinding tables walk every frame, more
// than that one. On i686 the chain of frame pointers, which code built without them (as the
// library is) breaks, may end at the first.
void ExpectSnapshotOf(const TValue& Fault, const std::string& Output)
{
    const TValue& Snapshot = Fault["snapshot"];
    ASSERT_FALSE(Snapshot.IsNull()) << Output;
    const std::string Pointer = Snapshot["registers"][sizeof(void*) == 4 ? "EIP" : "RIP"].String();
    EXPECT_EQ(std::stoull(Pointer, nullptr, 16), FaultAddress(Fault["message"].String()));
    EXPECT_GE(Snapshot["code"].String().size(), 2u);
    const auto& Stack = Snapshot["stack"].Array();
    ASSERT_GE(Stack.size(), sizeof(void*) == 4 ? 1u : 2u) << Output;
    EXPECT_EQ(Stack[0].String(), Fault["at"].String());
}

// A fault is placed where a map file of its module finds it, and the faults of a phase are
// counted, as one finding, since the phase goes on after a fault, up to a hundred.
TEST(DeviceCheck, AFaultIsPlacedInItsModuleAsAMapFileFindsIt)
{
    // Unloaded before the report, the library is placed as it stood at the fault.
    const TRun InACall = Check(Device(L"scripted"), "QEL_GetStatus access\n", L"--calls 300 --seconds 0 --unload");
    const auto& InCalls = InACall.Section("faults")["facts"]["in_calls"].Array();
    ASSERT_EQ(InCalls.size(), 1u) << InACall.Output;
    const TValue& Fault = InCalls.at(0);
    ExpectPlacedInTheLibrary(Fault["at"].String(), FaultAddress(Fault["message"].String()));
    EXPECT_NE(InACall.Reasons("faults").find(" At " + Fault["at"].String() + "."), std::string::npos)
        << InACall.Reasons("faults");
    // The report gives where the library was loaded, which maps the fault's address to its place.
    const std::string Base = InACall.Section("load")["facts"]["base"].String();
    ASSERT_TRUE(Base.starts_with("0x")) << Base;
    EXPECT_EQ(std::stoull(Base.substr(2), nullptr, 16) + std::stoull(Fault["at"].String().substr(14), nullptr, 16),
              FaultAddress(Fault["message"].String()));
    // A hundred faults end the phase.
    const TValue& Phase = InACall.Section("calls")["facts"]["full_speed"];
    EXPECT_EQ(Fault["count"].Number(), 100);
    EXPECT_EQ(Phase["faulted"].Number(), 100);
    EXPECT_EQ(Phase["made"].Number(), 100);
    EXPECT_TRUE(std::get<bool>(Phase["cut_short"].Data));
    // Its snapshot: the frames that led to it are all in the library up to the checker's call.
    ExpectSnapshotOf(Fault, InACall.Output);
    if (sizeof(void*) == 8) {
        for (const TValue& Frame : Fault["snapshot"]["stack"].Array())
            EXPECT_EQ(Frame.String().rfind("qelapi2.dll+0x", 0), 0u) << Frame.String();
    }
    EXPECT_NE(InACall.Reasons("faults").find("The same fault came in 99 more calls of the phase."), std::string::npos)
        << InACall.Reasons("faults");

    // A fault of the library's own thread, caught by another path, is placed and snapshot alike.
    const TRun InAThread = Check(Device(L"scripted"), "QEL_Init thread-access\n", L"--seconds 1");
    const auto& InThreads = InAThread.Section("faults")["facts"]["in_library_threads"].Array();
    ASSERT_EQ(InThreads.size(), 1u) << InAThread.Output;
    ExpectPlacedInTheLibrary(InThreads[0]["at"].String(), FaultAddress(InThreads[0]["message"].String()));
    ExpectSnapshotOf(InThreads[0], InAThread.Output);
}

// With --dump, a minidump of the process at the first fault of each kind, the fault's record and
// context in it, and one as a call hangs: files that a debugger opens, named in the report.
TEST(DeviceCheck, WritesAMinidumpAtTheFirstFaultOfEachKindAndAtAHang)
{
    const auto ExpectDump = [](const TValue& Path) {
        ASSERT_TRUE(Path.IsString());
        std::ifstream File(fs::path(Utf8ToWide(Path.String())), std::ios::binary);
        char Signature[4] = {};
        File.read(Signature, sizeof Signature);
        EXPECT_EQ(std::string(Signature, 4), "MDMP") << Path.String();
    };
    TCaseFolder Dumps;
    // Made with the folder above it.
    const fs::path Folder = Dumps.Path() / L"not yet" / L"dumps";
    const std::wstring Option = L" --dump \"" + Folder.wstring() + L"\"";
    const TRun Faulting = Check(Device(L"scripted"), "QEL_GetStatus access\n", L"--calls 300 --seconds 0" + Option);
    const auto& Faults = Faulting.Section("faults")["facts"]["in_calls"].Array();
    ASSERT_EQ(Faults.size(), 1u) << Faulting.Output;
    ExpectDump(Faults[0]["dump"]);
    const TRun InAThread = Check(Device(L"scripted"), "QEL_Init thread-access\n", L"--seconds 1" + Option);
    const auto& ThreadFaults = InAThread.Section("faults")["facts"]["in_library_threads"].Array();
    ASSERT_EQ(ThreadFaults.size(), 1u) << InAThread.Output;
    ExpectDump(ThreadFaults[0]["dump"]);
    // The timeout, stretched where the waits are, gives the dump its time too.
    const TRun Hanging = Check(Device(L"scripted"), "QEL_GetStatus hang-after 10\n",
                               L"--calls 300 --seconds 0 --timeout " +
                                   std::to_wstring(static_cast<long long>(std::ceil(WaitScale()))) + Option);
    ExpectDump(Hanging.Section("calls")["facts"]["timeout"]["dump"]);
    // A fault that only another order of calls gives has its dump as well.
    const TRun OutOfOrder =
        Check(Device(L"scripted"), "QEL_Restart uninitialised-access\n", L"--calls 300 --seconds 0 --strictness 2" + Option);
    std::vector<const TValue*> OrderFaults;
    for (const TValue& Order : OutOfOrder.Section("call_order")["facts"]["checks"].Array())
        for (const TValue& Fault : Order["faults"].Array())
            OrderFaults.push_back(&Fault);
    ASSERT_EQ(OrderFaults.size(), 1u) << OutOfOrder.Output;
    ExpectDump((*OrderFaults[0])["dump"]);
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()), 4);
}

// A call made once that never returned, or that the check never reached, is told as such, not
// as a fault.
TEST(DeviceCheck, ACallThatHungIsToldAsHung)
{
    const TRun Run = Check(Device(L"scripted"), "Mode_SwitchToAT hang-after 0\n", L"--calls 100 --seconds 0 --timeout 2");
    const TValue& Calls = Run.Section("calls")["facts"];
    EXPECT_EQ(Calls["restart"]["outcome"].String(), "returned") << Run.Output;
    EXPECT_EQ(Calls["switch_to_at"]["outcome"].String(), "hung") << Run.Output;
    EXPECT_FALSE(std::get<bool>(Calls["switch_to_at"]["returned"].Data)) << Run.Output;
}

// A thread that each call starts for a while is seen around the calls, but ends: no leak.
TEST(DeviceCheck, AThreadThatACallStartsForAWhileIsNoLeak)
{
    const TRun Run = Check(Device(L"scripted"), "Mode_SwitchToAT short-thread\n", L"--seconds 0 --strictness 2");
    EXPECT_EQ(Run.Verdict("resources"), "PASS") << Run.Reasons("resources");
    const TValue& Facts = Run.Section("resources")["facts"];
    const TValue& SwitchToAT = Facts["per_entry_point"].Array().at(2);
    ASSERT_EQ(SwitchToAT["name"].String(), "Mode_SwitchToAT");
    EXPECT_EQ(SwitchToAT["growth"]["threads"].Number(), SwitchToAT["calls_measured"].Number()) << Run.Output;
    ASSERT_FALSE(Facts["settled"].IsNull()) << Run.Output;
    EXPECT_EQ(Facts["settled"]["threads"].Number(), Facts["before"]["threads"].Number()) << Run.Output;
}

TEST(DeviceCheck, ALeakIsMeasuredPerThousandCalls)
{
    const TRun Run = Check(Device(L"scripted"), "QEL_GetStatus leak-handle\n", L"--seconds 0");
    const TValue& Growth = Run.Section("resources")["facts"]["growth_per_1000_calls"];
    EXPECT_NEAR(Growth["handles"].Number(), 1000, 50);
    EXPECT_NEAR(Growth["threads"].Number(), 0, 0.5);
}

// A call that hangs ends the check within the timeout and a second, with the whole report: the
// load too (a library that cannot be loaded), and a call that holds the loader's lock, which the
// report must not wait for to name the module of a fault that a thread of the library had.
TEST(DeviceCheck, AHangEndsTheCheckWithinTheTimeoutAndASecond)
{
    const struct {
        const char* Name;
        const wchar_t* Folder;
        const char* Faults;
        std::vector<TBeside> Beside;
        const char* Section;  // the one that fails for the hang, with Reason
        const char* Reason;
        int ExitCode;
        const char* EntryPoint;  // the timeout's, in the Calls section; null for the load
        int Call;
        std::vector<std::pair<const char*, const char*>> AlsoFailing;  // sections with a reason
    } Cases[] = {
        {"in the initialisation",
         L"hangs-in-initialisation",
         "",
         {},
         "load",
         "\") did not return within 2 s.",
         ExitUnusable,
         nullptr,
         0,
         {}},
        {"in QEL_GetStatus",
         L"scripted",
         "QEL_GetStatus hang-after 100\n",
         {},
         "calls",
         "QEL_GetStatus() did not return within 2 s (call 101 of the full-speed phase).",
         2,
         "QEL_GetStatus",
         101,
         {}},
        // The last word of the checking process needs the heap: the report comes without it.
        {"in QEL_GetStatus, holding the heaps' locks",
         L"scripted",
         "QEL_GetStatus hang-holding-heaps-after 100\n",
         {},
         "calls",
         "QEL_GetStatus() did not return within 2 s (call 101 of the full-speed phase).",
         2,
         "QEL_GetStatus",
         101,
         {}},
        {"in QEL_GetStatus, holding the loader's lock",
         L"hangs-loading-a-library",
         "",
         {{Device(L"hangs-in-initialisation"), L"qelhang.dll"}},
         "calls",
         "QEL_GetStatus() did not return within 2 s (call 1 of the full-speed phase).",
         2,
         "QEL_GetStatus",
         1,
         {{"faults", " in module qelapi2.dll, in a thread of the device library (thread "}}},
    };
    // What a check of as many calls takes without a hang: starting and ending the checker, which
    // the machine's load and the emulated machine stretch, is not the hang's.
    const std::chrono::milliseconds WithoutAHang =
        Check(Device(L"scripted"), "", L"--calls 100 --seconds 0 --no-restart").Took;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRun Run = Check(Device(Case.Folder), Case.Faults, L"--seconds 0 --timeout 2", Case.Beside);
        EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
        EXPECT_LT(Run.Took, WithoutAHang + std::chrono::milliseconds(2000) + Scaled(std::chrono::milliseconds(1000)))
            << "without a hang: " << WithoutAHang.count() << " ms";
        EXPECT_EQ(Run.Verdict(Case.Section), "FAIL");
        EXPECT_NE(Run.Reasons(Case.Section).find(Case.Reason), std::string::npos) << Run.Reasons(Case.Section);
        for (const auto& [Section, Reason] : Case.AlsoFailing) {
            EXPECT_EQ(Run.Verdict(Section), "FAIL") << Section;
            EXPECT_NE(Run.Reasons(Section).find(Reason), std::string::npos) << Run.Reasons(Section);
        }
        if (!Case.EntryPoint)
            continue;
        const TValue& Calls = Run.Section("calls")["facts"];
        EXPECT_EQ(Calls["timeout"]["entry_point"].String(), Case.EntryPoint);
        EXPECT_EQ(Calls["timeout"]["call"].Number(), Case.Call);
        EXPECT_EQ(Calls["full_speed"]["made"].Number(), Case.Call - 1);
    }
}

// The processes of the program Program whose parent is Parent: a console program has the
// system's console host as a child too.
std::vector<DWORD> ChildrenOf(DWORD Parent, const fs::path& Program)
{
    std::vector<DWORD> Children;
    const HANDLE Snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (Snapshot == INVALID_HANDLE_VALUE)
        return Children;
    PROCESSENTRY32W Entry{};
    Entry.dwSize = sizeof Entry;
    for (BOOL More = Process32FirstW(Snapshot, &Entry); More; More = Process32NextW(Snapshot, &Entry))
        if (Entry.th32ParentProcessID == Parent && _wcsicmp(Entry.szExeFile, Program.filename().c_str()) == 0)
            Children.push_back(Entry.th32ProcessID);
    CloseHandle(Snapshot);
    return Children;
}

// DeviceCheck ended from outside while a call hangs takes its checking process with it: a call
// of the library never runs on where nothing watches it.
TEST(DeviceCheck, ItsCheckingProcessEndsWithIt)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"fault.txt") << "QEL_Init hang-after 0\n";
    std::wstring CommandLine =
        L"\"" + Checker.wstring() + L"\" \"" + (Folder.Path() / L"qelapi2.dll").wstring() + L"\" --timeout 600";
    STARTUPINFOW Startup{};
    Startup.cb = sizeof Startup;
    PROCESS_INFORMATION Started{};
    ASSERT_TRUE(CreateProcessW(Checker.c_str(), CommandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                               Folder.Path().c_str(), &Startup, &Started));
    CloseHandle(Started.hThread);
    HANDLE Child = nullptr;
    // Neither outlives the case, whatever it finds.
    const TScopeExit Ended([&] {
        for (const HANDLE Process : {Started.hProcess, Child})
            if (Process) {
                TerminateProcess(Process, 9);
                CloseHandle(Process);
            }
    });
    // Until QEL_Init hangs.
    const auto Deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::milliseconds(30000));
    while (FileText(Folder.Path() / L"calls.log").find("QEL_Init") == std::string::npos &&
           std::chrono::steady_clock::now() < Deadline)
        Sleep(50);
    const std::vector<DWORD> Children = ChildrenOf(Started.dwProcessId, Checker);
    ASSERT_EQ(Children.size(), 1u);
    Child = OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, Children[0]);
    ASSERT_NE(Child, nullptr);
    TerminateProcess(Started.hProcess, 9);
    EXPECT_EQ(WaitForSingleObject(Child, static_cast<DWORD>(Scaled(std::chrono::milliseconds(10000)).count())),
              WAIT_OBJECT_0);
}

// A library that cannot be used gets exit code 4 and the explanation that DeviceTest's box gives:
// with the checker beside the library, as DeviceTest would stand, both find it by its bare name.
TEST(DeviceCheck, AnUnusableLibraryGetsDeviceTestsExplanation)
{
    const struct {
        const wchar_t* Folder;
        const char* Section;
        const char* Explanation;  // after the folder, where one is named
    } Cases[] = {
        {L"needs-driver", "load", "\\qelapi2.dll\" needs qeldrv.dll, which cannot be found."},
        {L"without-QEL_Init", "exports", "The device library \"qelapi2.dll\" lacks the entry points: QEL_Init."},
        {L"without-Mode_SwitchToAT", "exports",
         "The device library \"qelapi2.dll\" lacks the entry points: Mode_SwitchToAT."},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(WideToUtf8(Case.Folder));
        TCaseFolder Folder;
        fs::copy_file(Device(Case.Folder), Folder.Path() / L"qelapi2.dll");
        fs::copy_file(Checker, Folder.Path() / L"DeviceCheck.exe");
        const TRun Run = RunForReport(Folder.Path(), L"", Folder.Path() / L"DeviceCheck.exe");
        EXPECT_EQ(Run.ExitCode, ExitUnusable) << Run.Output;
        const std::string Expected =
            std::string(Case.Section) == "load"
                ? "Cannot load the device library \"qelapi2.dll\": \"" + WideToUtf8(Folder.Path().wstring()) +
                      Case.Explanation
                : std::string(Case.Explanation);
        EXPECT_EQ(Run.Verdict(Case.Section), "FAIL");
        EXPECT_EQ(Run.Reasons(Case.Section), Expected + "\n");
        for (size_t Index = std::string(Case.Section) == "load" ? 1 : 2; Index < AllSections.size(); ++Index)
            EXPECT_EQ(Run.Verdict(AllSections[Index]), "SKIP") << AllSections[Index];
    }
}

TEST(DeviceCheck, ALibraryGivenByAPathThatHoldsNoFileIsUnusable)
{
    TCaseFolder Folder;
    const std::wstring Missing = (Folder.Path() / L"qelapi2.dll").wstring();
    const TRun Run = RunForReport(Folder.Path(), L"\"" + Missing + L"\"");
    EXPECT_EQ(Run.ExitCode, ExitUnusable);
    EXPECT_EQ(Run.Reasons("load"), "Cannot load the device library \"" + WideToUtf8(Missing) +
                                        "\": there is no such file.\n");
}

// The guard hands each entry point the settings that the library left: only the one that
// changes them is named.
TEST(DeviceCheck, OnlyTheEntryPointThatChangesTheFloatingPointSettingsIsNamed)
{
    const TRun Run = Check(Device(L"scripted"), "QEL_Init unmask-fp\n", L"--seconds 0 --calls 100");
    const TArray& EntryPoints = Run.Section("callers_state")["facts"]["entry_points"].Array();
    ASSERT_EQ(EntryPoints.size(), 4u);
    EXPECT_EQ(EntryPoints[0]["name"].String(), "QEL_Init");
    EXPECT_FALSE(EntryPoints[0]["x87_control"].IsNull());
    EXPECT_FALSE(EntryPoints[0]["mxcsr"].IsNull());
    for (size_t Index = 1; Index < EntryPoints.size(); ++Index) {
        EXPECT_TRUE(EntryPoints[Index]["x87_control"].IsNull()) << EntryPoints[Index]["name"].String();
        EXPECT_TRUE(EntryPoints[Index]["mxcsr"].IsNull()) << EntryPoints[Index]["name"].String();
    }
}

TEST(DeviceCheck, AForwardedEntryPointIsFollowedIntoItsLibrary)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"forwards-status"), Folder.Path() / L"qelapi2.dll");
    fs::copy_file(Devices / L"driver" / L"qeldrv.dll", Folder.Path() / L"qeldrv.dll");
    const TRun Run = RunForReport(Folder.Path(), L"qelapi2.dll --calls 100 --seconds 0");
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    const TValue& Exports = Run.Section("exports")["facts"];
    const auto& EntryPoints = Exports["entry_points"].Array();
    const auto Found = std::find_if(EntryPoints.begin(), EntryPoints.end(),
                                    [](const TValue& EntryPoint) { return EntryPoint["name"].String() == "QEL_GetStatus"; });
    ASSERT_NE(Found, EntryPoints.end());
    const TValue& Status = *Found;
    EXPECT_EQ(Status["forwarded_to"].String(), "qeldrv.QELDRV_Version");
    EXPECT_EQ(fs::path(Utf8ToWide(Status["module"].String())).filename(), L"qeldrv.dll");
    ASSERT_EQ(Exports["forwarded"].Array().size(), 1u);
    EXPECT_EQ(Exports["forwarded"].Array()[0]["to"].String(), "qeldrv.QELDRV_Version");
    // The driver's function answers for it: the status is its version, 1.
    const TValue& Statuses = Run.Section("calls")["facts"]["statuses"];
    ASSERT_EQ(Statuses.Array().size(), 1u);
    EXPECT_EQ(Statuses.Array()[0]["value"].Number(), 1);
}

TEST(DeviceCheck, WithoutAPathItTakesTheLibraryThatTheSearchOrderFinds)
{
    // The working folder is on the search order; the checker's own folder holds the simulator,
    // which comes first, as it does for DeviceTest.
    TCaseFolder Folder;
    const TRun Run = RunForReport(Folder.Path(), L"--calls 10 --seconds 0 --no-restart");
    EXPECT_EQ(Run.Report["library"].String(), "qelapi2.dll");
    const TValue& Load = Run.Section("load")["facts"];
    EXPECT_TRUE(std::get<bool>(Load["searched"].Data));
    EXPECT_EQ(fs::path(Utf8ToWide(Load["file"].String())).parent_path(), Checker.parent_path());
}

TEST(DeviceCheck, TheTextReportHasEverySectionAndTheVerdict)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"fault.txt") << "QEL_GetStatus access\nQEL_Restart raise-priority\n";
    const TRun Run = RunChecker(Folder.Path(), L"qelapi2.dll --seconds 0");
    EXPECT_EQ(Run.ExitCode, 2);
    // Each finding comes with its fix, and each entry point with a line of facts, one with a
    // finding too.
    for (const char* Heading :
         {"\r\n1. Load: PASS (", "\r\n2. Exports: PASS (", "\r\n3. Calling convention: ",
          "\r\n4. Caller's state: WARN\r\n", "\r\n   QEL_Restart: 1 change, found below (1 call)\r\n",
          "\r\n   Mode_SwitchToAT: leaves it as it was (1 call)\r\n", "\r\n5. Calls: PASS (",
          "\r\n6. Call order: SKIP\r\n",
          "\r\n7. Faults: FAIL\r\n   - DC-FAULT-001: QEL_GetStatus, call 1 of the full-speed phase: ",
          "\r\n     Fix: Look the place up in the library's map file; never let an exception leave an entry point.\r\n",
          "\r\n8. Resources: ", "\r\n9. Unload: SKIP\r\n", "\r\nChecked in ", " s.\r\nVerdict: FAIL (exit code 2)\r\n"})
        EXPECT_NE(Run.Output.find(Heading), std::string::npos) << Heading << " in\n" << Run.Output;

    // --only-failed shows the failing sections alone, and names the others.
    const TRun Failed = RunChecker(Folder.Path(), L"qelapi2.dll --seconds 0 --only-failed");
    EXPECT_EQ(Failed.ExitCode, 2);
    EXPECT_NE(Failed.Output.find("\r\n7. Faults: FAIL\r\n   - DC-FAULT-001: "), std::string::npos) << Failed.Output;
    EXPECT_EQ(Failed.Output.find("\r\n1. Load: "), std::string::npos) << Failed.Output;
    EXPECT_NE(Failed.Output.find("\r\n4. Caller's state: WARN\r\n"), std::string::npos) << Failed.Output;
    EXPECT_NE(Failed.Output.find("\r\nNot shown, as they passed or were skipped: 1. Load (PASS), 2. Exports (PASS), "),
              std::string::npos)
        << Failed.Output;
    EXPECT_NE(Failed.Output.find(", 9. Unload (SKIP).\r\n"), std::string::npos) << Failed.Output;
}

// The progress indicator shows every 256 calls at full speed and at every poll, on a console
// alone: none where the standard error is a pipe, as here, though the phases are long enough.
TEST(DeviceCheck, NoProgressIndicatorWhereTheStandardErrorIsNoConsole)
{
    TCaseFolder Folder;
    fs::copy_file(Simulator, Folder.Path() / L"qelapi2.dll");
    const TRun Run = RunChecker(Folder.Path(),
                                ForThisMachine(L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() + L"\" --seconds 1"));
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    EXPECT_NE(Run.Output.find("\r\n8. Resources: "), std::string::npos) << Run.Output;
    EXPECT_EQ(Run.Errors, "") << "progress where the standard error is a pipe";
}

TEST(DeviceCheck, TellsItsVersionAndWritesTheReportToAFileWhenAsked)
{
    const TRun Version = RunChecker(fs::temp_directory_path(), L"--version");
    EXPECT_EQ(Version.ExitCode, 0);
    ASSERT_TRUE(Version.Output.starts_with("DeviceCheck ") && Version.Output.ends_with("\r\n")) << Version.Output;

    TCaseFolder Folder;
    fs::copy_file(Simulator, Folder.Path() / L"qelapi2.dll");
    const fs::path File = Folder.Path() / L"report.json";
    const TRun Run = RunChecker(Folder.Path(), ForThisMachine(L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() +
                                                             L"\" --seconds 0 --json --output \"" + File.wstring() +
                                                             L"\""));
    EXPECT_EQ(Run.ExitCode, 0) << Run.Errors;
    EXPECT_EQ(Run.Output, "");
    const TValue Report = TJsonReader(FileText(File)).Read();
    ExpectReportShape(Report);
    EXPECT_EQ(Report["checker"].String() + "\r\n", Version.Output);
    EXPECT_EQ(Report["exit_code"].Number(), 0);

    // A file that cannot be made ends the check before it starts.
    const TRun Unwritable = RunChecker(Folder.Path(), L"--output \"" + (Folder.Path() / L"no" / L"such.txt").wstring() +
                                                          L"\"");
    EXPECT_EQ(Unwritable.ExitCode, ExitCouldNotRun);
    EXPECT_EQ(Unwritable.Errors.rfind("DeviceCheck: cannot write the report to ", 0), 0u) << Unwritable.Errors;
}

// How many times Part occurs in Text.
size_t Occurrences(const std::string& Text, const std::string& Part)
{
    size_t Count = 0;
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size()))
        ++Count;
    return Count;
}

TEST(DeviceCheck, WritesJUnitXmlWithATestCaseForEachSection)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"fault.txt") << "QEL_GetStatus access\nQEL_Init raise-priority\n";
    const fs::path File = Folder.Path() / L"report.xml";
    const TRun Run = RunForReport(Folder.Path(), L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() +
                                                     L"\" --seconds 0 --strictness 2 --seed 7 --junit \"" +
                                                     File.wstring() + L"\"");
    const std::string Xml = FileText(File);
    ASSERT_TRUE(Xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ")) << Xml;
    // The counts are the report's: a failure for each FAIL section, a skip for each SKIP one.
    size_t Failed = 0, Skipped = 0;
    for (const TValue& Section : Run.Report["sections"].Array()) {
        Failed += Section["verdict"].String() == "FAIL";
        Skipped += Section["verdict"].String() == "SKIP";
    }
    ASSERT_GT(Failed, 0u);
    const std::string Counts = "tests=\"" + std::to_string(AllSections.size()) + "\" failures=\"" + std::to_string(Failed) + "\" errors=\"0\" skipped=\"" +
                               std::to_string(Skipped) + "\"";
    EXPECT_EQ(Occurrences(Xml, Counts), 2u) << Xml;  // the suites and the suite
    // The library's name groups the cases; what makes the check again is among the properties.
    EXPECT_EQ(Occurrences(Xml, "<testcase classname=\"DeviceCheck.qelapi2\" name=\""), AllSections.size());
    EXPECT_NE(Xml.find("    <properties>\n      <property name=\"command_line\" value=\"DeviceCheck --json "), std::string::npos)
        << Xml;
    EXPECT_NE(Xml.find("<property name=\"seed\" value=\"7\"/>\n    </properties>\n"), std::string::npos) << Xml;
    // A warning shows in its case's output, with its fix.
    EXPECT_NE(Xml.find("<system-out>WARN DC-STATE-003: QEL_Init changes its caller's thread priority from normal to "
                       "highest. Fix: "),
              std::string::npos)
        << Xml;
    EXPECT_EQ(Occurrences(Xml, "</testcase>"), AllSections.size());
    EXPECT_EQ(Occurrences(Xml, "<skipped "), Skipped);
    EXPECT_EQ(Occurrences(Xml, "name=\"5. Calls\" time=\""), 1u) << Xml;
    // The fault is a failure of the Faults case, carrying its finding.
    const size_t Faults = Xml.find("name=\"7. Faults\">");
    ASSERT_NE(Faults, std::string::npos) << Xml;
    EXPECT_EQ(Xml.find("<failure type=\"DC-FAULT-001\" message=\"DC-FAULT-001: QEL_GetStatus, call 1 of the full-speed "
                       "phase: Access violation at address "),
              Xml.find("<failure ", Faults))
        << Xml;
    EXPECT_TRUE(Xml.ends_with("  </testsuite>\n</testsuites>\n"));
}

// Unloaded, a library leaves no handle open that it opened, and the checker's own do not count:
// the simulated device leaves none (it passes clean), and one handle more taken by a call is one
// more left behind. The scripted device's own threads library keeps two for the calling thread,
// which count as well.
TEST(DeviceCheck, HandlesThatAnUnloadedLibraryLeavesOpenAreCounted)
{
    const TRun Clean = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0 --unload");
    const TRun Leaking = Check(Device(L"scripted"), "QEL_Init leak-handle\n", L"--calls 0 --seconds 0 --unload");
    const auto Left = [](const TRun& Run) { return Run.Section("unload")["facts"]["left_behind"]["handles"].Number(); };
    EXPECT_EQ(Left(Leaking), Left(Clean) + 1) << Leaking.Output;
    EXPECT_EQ(Leaking.Verdict("unload"), "WARN") << Leaking.Output;
    const auto& Findings = Leaking.Section("unload")["findings"].Array();
    ASSERT_EQ(Findings.size(), 1u) << Leaking.Output;
    EXPECT_EQ(Findings[0]["id"].String(), "DC-UNLOAD-003");
    EXPECT_NE(Findings[0]["text"].String().find("After the unload, the process holds " +
                                                std::to_string(static_cast<int>(Left(Leaking))) +
                                                " handles more than before the load: the library left them open."),
              std::string::npos)
        << Findings[0]["text"].String();
}

// A section that judges a step of the run of its own gives that step's time, which holds what
// the step's facts time; the sections that judge the same calls in other ways, and a step that
// was not taken, have none.
TEST(DeviceCheck, EachSectionWithAStepOfItsOwnGivesItsTime)
{
    const TRun Run = Check(Device(L"scripted"), "", L"--calls 0 --seconds 1 --strictness 2 --unload");
    const auto Seconds = [&](const char* Key) { return Run.Section(Key)["seconds"]; };
    EXPECT_GE(Seconds("load").Number() * 1000, Run.Section("load")["facts"]["load_ms"].Number());
    EXPECT_GE(Seconds("exports").Number(), 0);
    EXPECT_GE(Seconds("calls").Number(), Run.Section("calls")["facts"]["polling"]["seconds"].Number());
    EXPECT_GT(Seconds("call_order").Number(), 0);
    EXPECT_GE(Seconds("unload").Number() * 1000, Run.Section("unload")["facts"]["unload_ms"].Number());
    for (const char* Key : {"calling_convention", "callers_state", "faults", "resources"})
        EXPECT_TRUE(Seconds(Key).IsNull()) << Key;
    const TRun Unasked = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0");
    EXPECT_TRUE(Unasked.Section("call_order")["seconds"].IsNull());
    EXPECT_TRUE(Unasked.Section("unload")["seconds"].IsNull());
}

// The seed makes the same choices again, the same orders of the same calls, and another seed
// others; without one, the report says which it took.
TEST(DeviceCheck, TheSeedMakesTheSameOrdersOfCallsAgain)
{
    const auto Orders = [](const std::wstring& Seed) {
        const TRun Run = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0 --strictness 2" + Seed);
        std::vector<std::string> Calls;
        for (const TValue& Order : Run.Section("call_order")["facts"]["checks"].Array())
            for (const TValue& Call : Order["calls"].Array())
                Calls.push_back(Order["name"].String() + ": " + Call.String().substr(0, Call.String().find(')') + 1));
        return std::pair(Calls, Run.Section("call_order")["facts"]["seed"].Number());
    };
    const auto [First, FirstSeed] = Orders(L" --seed 42");
    const auto [Again, SeedAgain] = Orders(L" --seed 42");
    const auto [Other, OtherSeed] = Orders(L" --seed 43");
    EXPECT_EQ(FirstSeed, 42);
    EXPECT_EQ(OtherSeed, 43);
    EXPECT_EQ(First, Again);
    EXPECT_NE(First, Other);
    EXPECT_GT(First.size(), 20u);
    const TRun Unseeded = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0 --strictness 2");
    EXPECT_TRUE(Unseeded.Section("call_order")["facts"]["seed"].IsNumber()) << Unseeded.Output;
}

// A check that could not run passed nothing, in any of its formats: a build that reads the JSON or
// the JUnit file alone must not go green.
TEST(DeviceCheck, ACheckThatCouldNotRunIsAnErrorInEveryFormat)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"in the way") << "a file where the folder of dumps would go";
    const fs::path JUnit = Folder.Path() / L"report.xml";
    const std::wstring Arguments = L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() + L"\" --seconds 0 --dump \"" +
                                   (Folder.Path() / L"in the way" / L"dumps").wstring() + L"\" --junit \"" +
                                   JUnit.wstring() + L"\"";
    const TRun Json = RunForReport(Folder.Path(), Arguments);
    EXPECT_EQ(Json.ExitCode, ExitCouldNotRun);
    EXPECT_EQ(Json.Report["verdict"].String(), "ERROR");
    EXPECT_NE(Json.Errors.find("DeviceCheck: cannot make the folder for dumps "), std::string::npos) << Json.Errors;
    size_t Errors = 0;
    for (const TValue& Section : Json.Report["sections"].Array())
        Errors += Section["verdict"].String() == "ERROR";
    EXPECT_EQ(Errors, AllSections.size());
    const std::string Xml = FileText(JUnit);
    EXPECT_EQ(Occurrences(Xml, "errors=\"" + std::to_string(Errors) + "\""), 2u) << Xml;
    EXPECT_EQ(Occurrences(Xml, "<error type=\"DeviceCheck\" message=\"The check could not go on: "), Errors) << Xml;
    const TRun Text = RunChecker(Folder.Path(), Arguments);
    EXPECT_NE(Text.Output.find("\r\nVerdict: ERROR (exit code 5)\r\n"), std::string::npos) << Text.Output;
}

TEST(DeviceCheck, AWrongCommandLineSaysWhatIsWrong)
{
    TCaseFolder Folder;
    for (const wchar_t* Arguments :
         {L"--calls", L"--calls many", L"--calls 400000000", L"--calls 0.5", L"--calls 1e3", L"--calls -1",
          L"--seconds -1", L"--timeout 0", L"--output", L"--junit", L"--dump", L"--bogus", L"a.dll b.dll", L"--strictness 0",
          L"--strictness 4", L"--strictness 2.5", L"--seed", L"--seed -1", L"--seed 4294967296"}) {
        const TRun Run = RunChecker(Folder.Path(), Arguments);
        EXPECT_EQ(Run.ExitCode, ExitCouldNotRun) << WideToUtf8(Arguments);
        EXPECT_EQ(Run.Output, "");
        EXPECT_EQ(Run.Errors.rfind("DeviceCheck: ", 0), 0u) << Run.Errors;
        EXPECT_NE(Run.Errors.find("Usage: DeviceCheck"), std::string::npos);
    }
}

}  // namespace
