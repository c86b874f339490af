// End-to-end tests: the real DeviceTest.exe beside a device library, read through Win32 and driven with real input.
#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include "WaitScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using TClock = std::chrono::steady_clock;

// What the build hands over on the command line.
struct TBuildPaths {
    fs::path Program, ProgramWithBrokenForm, ProgramFailingAtStart, ScriptedDevice, Devices, OtherBitnessDevice;
} Build;

// CTest passes the build's Unix paths; Wine's drive Z: is the Unix root.
fs::path WindowsPath(std::wstring Path)
{
    if (!Path.empty() && Path[0] == L'/')
        Path = L"Z:" + Path;
    for (wchar_t& Character : Path)
        if (Character == L'/')
            Character = L'\\';
    return fs::path(Path).lexically_normal();
}

// Checks Condition until it holds or Limit, scaled for the machine, has passed, and says whether
// it held.
bool WaitUntil(const std::function<bool()>& Condition, std::chrono::milliseconds Limit = 5s)
{
    const auto Deadline = TClock::now() + Scaled(Limit);
    while (!Condition()) {
        if (TClock::now() >= Deadline)
            return false;
        Sleep(5);
    }
    return true;
}

// A limit, scaled for the machine, for the Win32 calls that take milliseconds.
DWORD WaitLimitMs(std::chrono::milliseconds Limit)
{
    return static_cast<DWORD>(Scaled(Limit).count());
}

// Sends Message to a window of another process and says whether it answered within Limit, scaled
// for the machine. Never with SMTO_ABORTIFHUNG: the system calls a window hung once its thread
// has read no message for 5 s, a limit that no machine stretches, and a start under emulation,
// with a cold Wine server, keeps the thread busy longer than that.
bool Answers(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, DWORD_PTR& Result,
             std::chrono::milliseconds Limit = 2s)
{
    return SendMessageTimeoutW(Window, Message, WParam, LParam, SMTO_NORMAL, WaitLimitMs(Limit), &Result) != 0;
}

// The text of a window of another process as that window itself tells it: a control's own
// text (an edit's content) is not what GetWindowTextW would read across processes.
std::wstring WindowText(HWND Window)
{
    DWORD_PTR Length = 0;
    if (!Answers(Window, WM_GETTEXTLENGTH, 0, 0, Length))
        return L"<no answer to WM_GETTEXTLENGTH>";
    std::wstring Text(Length + 1, L'\0');
    DWORD_PTR Copied = 0;
    if (!Answers(Window, WM_GETTEXT, Text.size(), reinterpret_cast<LPARAM>(Text.data()), Copied))
        return L"<no answer to WM_GETTEXT>";
    Text.resize(Copied);
    return Text;
}

// ASCII text, such as a number, as wide text.
std::wstring Widened(std::string_view Text)
{
    return std::wstring(Text.begin(), Text.end());
}

std::string Utf8(std::wstring_view Text)
{
    const int Length =
        WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0, nullptr, nullptr);
    std::string Result(Length, '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), Result.data(), Length, nullptr,
                        nullptr);
    return Result;
}

std::wstring ClassNameOf(HWND Window)
{
    wchar_t Name[256] = {};
    GetClassNameW(Window, Name, static_cast<int>(std::size(Name)));
    return Name;
}

std::wstring Describe(HWND Window)
{
    if (!Window)
        return L"no window";
    return ClassNameOf(Window) + L" \"" + WindowText(Window) + L"\"";
}

struct TWindowSearch {
    DWORD ProcessId;
    std::wstring ClassName;
    std::vector<HWND> Found;
};

BOOL CALLBACK CollectWindow(HWND Window, LPARAM Parameter)
{
    auto& Search = *reinterpret_cast<TWindowSearch*>(Parameter);
    DWORD Owner = 0;
    GetWindowThreadProcessId(Window, &Owner);
    if (Owner == Search.ProcessId && ClassNameOf(Window) == Search.ClassName)
        Search.Found.push_back(Window);
    return TRUE;
}

// The top-level windows of one class that belong to one process, hidden ones included.
std::vector<HWND> TopLevelWindows(DWORD ProcessId, const wchar_t* ClassName)
{
    TWindowSearch Search{ProcessId, ClassName, {}};
    EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&Search));
    return Search.Found;
}

std::wstring ImageFileName(DWORD ProcessId)
{
    HANDLE Process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ProcessId);
    if (!Process)
        return {};
    wchar_t Path[MAX_PATH * 2] = {};
    DWORD Length = static_cast<DWORD>(std::size(Path));
    const bool Named = QueryFullProcessImageNameW(Process, 0, Path, &Length);
    CloseHandle(Process);
    return Named ? fs::path(std::wstring(Path, Length)).filename().wstring() : std::wstring();
}

struct TCrashDialogSearch {
    std::wstring ProgramName;
    bool Mentioned;
    HWND Found;
};

BOOL CALLBACK MentionsProgram(HWND Child, LPARAM Parameter)
{
    auto& Search = *reinterpret_cast<TCrashDialogSearch*>(Parameter);
    Search.Mentioned = WindowText(Child).find(Search.ProgramName) != std::wstring::npos;
    return !Search.Mentioned;
}

BOOL CALLBACK MatchCrashDialog(HWND Window, LPARAM Parameter)
{
    auto& Search = *reinterpret_cast<TCrashDialogSearch*>(Parameter);
    DWORD Owner = 0;
    GetWindowThreadProcessId(Window, &Owner);
    if (!IsWindowVisible(Window) || ClassNameOf(Window) != L"#32770" ||
        CompareStringOrdinal(ImageFileName(Owner).c_str(), -1, L"winedbg.exe", -1, TRUE) != CSTR_EQUAL)
        return TRUE;
    Search.Mentioned = false;
    EnumChildWindows(Window, &MentionsProgram, Parameter);
    if (!Search.Mentioned)
        return TRUE;
    Search.Found = Window;
    return FALSE;
}

// Wine's crash dialog about the program, shown by its debugger after an unhandled fault.
HWND FindCrashDialog(const std::wstring& ProgramName)
{
    TCrashDialogSearch Search{ProgramName, false, nullptr};
    EnumWindows(&MatchCrashDialog, reinterpret_cast<LPARAM>(&Search));
    return Search.Found;
}

RECT BoundsInParent(HWND Control)
{
    RECT Bounds{};
    GetWindowRect(Control, &Bounds);
    MapWindowPoints(HWND_DESKTOP, GetParent(Control), reinterpret_cast<POINT*>(&Bounds), 2);
    return Bounds;
}

POINT CentreOnScreen(HWND Window)
{
    RECT Bounds{};
    GetWindowRect(Window, &Bounds);
    return {(Bounds.left + Bounds.right) / 2, (Bounds.top + Bounds.bottom) / 2};
}

bool IsExtendedKey(WORD Key)
{
    switch (Key) {
        case VK_END:
        case VK_HOME:
        case VK_LEFT:
        case VK_RIGHT:
        case VK_UP:
        case VK_DOWN:
        case VK_INSERT:
        case VK_DELETE:
            return true;
        default:
            return false;
    }
}

INPUT KeyInput(WORD Key, bool Release)
{
    INPUT Input{};
    Input.type = INPUT_KEYBOARD;
    Input.ki.wVk = Key;
    Input.ki.wScan = static_cast<WORD>(MapVirtualKeyW(Key, MAPVK_VK_TO_VSC));
    Input.ki.dwFlags = (Release ? KEYEVENTF_KEYUP : 0) | (IsExtendedKey(Key) ? KEYEVENTF_EXTENDEDKEY : 0);
    return Input;
}

void SendInputs(std::vector<INPUT> Inputs)
{
    const UINT Sent = SendInput(static_cast<UINT>(Inputs.size()), Inputs.data(), sizeof(INPUT));
    EXPECT_EQ(Sent, Inputs.size()) << "SendInput refused some input, error " << GetLastError();
}

// Presses the keys in order and releases them in reverse, as a hand does with a chord.
void PressKeys(std::initializer_list<WORD> Chord)
{
    std::vector<INPUT> Inputs;
    for (WORD Key : Chord)
        Inputs.push_back(KeyInput(Key, false));
    for (auto Key = std::rbegin(Chord); Key != std::rend(Chord); ++Key)
        Inputs.push_back(KeyInput(*Key, true));
    SendInputs(Inputs);
}

// Types lower-case letters, one key each.
void TypeLetters(std::string_view Letters)
{
    for (char Letter : Letters)
        PressKeys({static_cast<WORD>('A' + (Letter - 'a'))});
}

void ClickAt(POINT Point)
{
    const int Width = GetSystemMetrics(SM_CXSCREEN), Height = GetSystemMetrics(SM_CYSCREEN);
    INPUT Move{};
    Move.type = INPUT_MOUSE;
    Move.mi.dx = MulDiv(Point.x, 65535, Width - 1);
    Move.mi.dy = MulDiv(Point.y, 65535, Height - 1);
    Move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE;
    // The press and the release carry the place too, and go only once the pointer is there: a
    // button pressed where the pointer was before, on a slow machine, is another button.
    INPUT Press = Move, Release = Move;
    Press.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTDOWN | MOUSEEVENTF_ABSOLUTE;
    Release.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTUP | MOUSEEVENTF_ABSOLUTE;
    SendInputs({Move});
    POINT Pointer{};
    // Scaling to the absolute range and back may round by a pixel.
    EXPECT_TRUE(WaitUntil(
        [&] {
            return GetCursorPos(&Pointer) && std::abs(Pointer.x - Point.x) <= 1 && std::abs(Pointer.y - Point.y) <= 1;
        },
        2s))
        << "the pointer does not reach " << Point.x << "," << Point.y << "; it is at " << Pointer.x << "," << Pointer.y;
    SendInputs({Press, Release});
}

// Keyboard input goes to the foreground window, so that is where it must be first.
void BringToFront(HWND Window)
{
    SetForegroundWindow(Window);
    ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == Window; }, 2s))
        << Describe(Window) << " does not come to the front; the front is " << Describe(GetForegroundWindow());
}

bool IsWine()
{
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

fs::path FreshFolder()
{
    static int Counter = 0;
    wchar_t Temporary[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, Temporary);
    const fs::path Folder = fs::path(Temporary) / (L"devicetest-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                                   std::to_wstring(++Counter));
    fs::remove_all(Folder);
    fs::create_directories(Folder);
    return Folder;
}

std::string ReadWholeFile(const fs::path& Path)
{
    // The device keeps its log open for appending: reading must share writing.
    HANDLE File = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        return {};
    std::string Text;
    char Buffer[65536];
    DWORD Length = 0;
    while (ReadFile(File, Buffer, sizeof(Buffer), &Length, nullptr) && Length > 0)
        Text.append(Buffer, Length);
    CloseHandle(File);
    return Text;
}

// Replaces the file in one step, so that the device never reads it half written. A failure
// throws, which ends the case: nothing after it would mean anything.
void WriteWholeFile(const fs::path& Path, std::string_view Text)
{
    const fs::path Temporary = Path.wstring() + L".new";
    HANDLE File =
        CreateFileW(Temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (File == INVALID_HANDLE_VALUE)
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), Temporary.string());
    DWORD Written = 0;
    const bool Complete =
        WriteFile(File, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr) && Written == Text.size();
    CloseHandle(File);
    // The device may be reading the old file at this very moment, which Wine does not let a
    // replacement pass: it is tried again until the reader is done.
    DWORD Error = 0;
    const bool Replaced =
        Complete &&
        WaitUntil(
            [&] {
                Error = MoveFileExW(Temporary.c_str(), Path.c_str(), MOVEFILE_REPLACE_EXISTING) ? 0 : GetLastError();
                return Error != ERROR_ACCESS_DENIED && Error != ERROR_SHARING_VIOLATION;
            },
            2s) &&
        Error == 0;
    if (!Replaced)
        throw std::system_error(static_cast<int>(Complete ? Error : GetLastError()), std::system_category(),
                                Path.string());
}

const wchar_t* const InitialMemoText = L"Press RESTART and write here :)";

// One run of the program from its own folder, with whatever library the case puts beside it.
// The teardown closes the window as a user would and expects the process to end with 0.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { Folder = FreshFolder(); }

    void TearDown() override
    {
        if (Process.hProcess) {
            const DWORD ExitCode = CloseProgram();
            EXPECT_EQ(ExitCode, 0u) << "exit code 0x" << std::hex << ExitCode;
            CloseHandle(Process.hThread);
            CloseHandle(Process.hProcess);
            Process = {};
        }
        const std::string Output = ReadWholeFile(Folder / L"output.txt");
        if (HasFailure() && !Output.empty())
            std::printf("The program's output:\n%s\n", Output.c_str());
        // After a crash, Wine's debugger may keep the program's files open for a moment.
        WaitUntil([&] {
            std::error_code Error;
            fs::remove_all(Folder, Error);
            return !Error;
        });
    }

    // Throws when the source is missing, which ends the case.
    void PutLibrary(const fs::path& Source)
    {
        fs::copy_file(Source, Folder / L"qelapi2.dll", fs::copy_options::overwrite_existing);
    }

    void UseScriptedDevice() { PutLibrary(Build.ScriptedDevice); }

    void SetStatus(int Status) { WriteWholeFile(Folder / L"status.txt", std::to_string(Status)); }

    void SetFault(std::string_view Fault) { WriteWholeFile(Folder / L"fault.txt", Fault); }

    // Starts the program as the shell would, with a show command, and waits for its window.
    void Start(int ShowCommand = SW_SHOWNORMAL)
    {
        ASSERT_NO_FATAL_FAILURE(Launch(Build.Program, ShowCommand));
        ASSERT_TRUE(WaitUntil([&] { return FindForm(); }, 10s))
            << "the window TForm2 with its memo and button never appeared";
        // A first start can keep the window's thread busy for a while after its windows exist.
        DWORD_PTR Ignored = 0;
        ASSERT_TRUE(Answers(Form, WM_NULL, 0, 0, Ignored, 10s)) << "the window TForm2 never answered";
    }

    // Finds the window TForm2 with its memo and button, and says whether they are all there.
    bool FindForm()
    {
        const auto Forms = TopLevelWindows(Process.dwProcessId, L"TForm2");
        Form = Forms.empty() ? nullptr : Forms.front();
        Memo = Form ? FindWindowExW(Form, nullptr, L"Edit", nullptr) : nullptr;
        Button = Form ? FindWindowExW(Form, nullptr, L"Button", nullptr) : nullptr;
        return Form && Memo && Button;
    }

    // Starts a copy of Source, named ProgramName, from the case's folder.
    void Launch(const fs::path& Source, int ShowCommand = SW_SHOWNORMAL)
    {
        const fs::path Program = Folder / ProgramName;
        fs::copy_file(Source, Program, fs::copy_options::overwrite_existing);
        // The program's output goes to a file of the case rather than to this test's output: a
        // crash handler that the program starts inherits it and may outlive the case, and CTest
        // waits for every holder of its pipe.
        SECURITY_ATTRIBUTES Inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE Output = CreateFileW((Folder / L"output.txt").c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &Inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        HANDLE Input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inheritable,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW Startup{};
        Startup.cb = sizeof(Startup);
        Startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
        Startup.wShowWindow = static_cast<WORD>(ShowCommand);
        Startup.hStdInput = Input;
        Startup.hStdOutput = Startup.hStdError = Output;
        std::wstring CommandLine = L"\"" + Program.wstring() + L"\"";
        const BOOL Started = CreateProcessW(Program.c_str(), CommandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                            Folder.c_str(), &Startup, &Process);
        const DWORD Error = GetLastError();
        CloseHandle(Output);
        CloseHandle(Input);
        ASSERT_TRUE(Started) << "cannot start " << Program << ", error " << Error;
    }

    // An unhandled fault hands the program to the system's debugger, which waits for a user.
    bool Crashed() const
    {
        BOOL Debugged = FALSE;
        return CheckRemoteDebuggerPresent(Process.hProcess, &Debugged) && Debugged;
    }

    bool Ended() const { return WaitForSingleObject(Process.hProcess, 0) == WAIT_OBJECT_0; }

    // Wine's debugger keeps the crashed program, and this test's error output that it inherited,
    // until a user closes its dialog; CTest would wait for that output to close. The dialog
    // names the program but not the process, so every such dialog is closed until this process
    // has ended: any other one is left from an earlier crash of a copy that is gone.
    void CloseCrashDialogs()
    {
        WaitUntil(
            [&] {
                if (HWND Dialog = FindCrashDialog(ProgramName)) {
                    PostMessageW(Dialog, WM_COMMAND, IDOK, 0);
                    WaitUntil([&] { return !IsWindow(Dialog); }, 1s);
                }
                return Ended();
            },
            5s);
    }

    // Posts WM_CLOSE and waits for the process to end: its exit code, or 0xDEAD when it had to be
    // ended because it crashed or did not close.
    DWORD CloseProgram()
    {
        if (Crashed()) {
            ADD_FAILURE() << "the program crashed";
        } else if (!Ended()) {
            if (Form)
                PostMessageW(Form, WM_CLOSE, 0, 0);
            if (!WaitUntil([&] { return Ended() || Crashed(); }, 10s))
                ADD_FAILURE() << "the program was still running " << Scaled(10s).count() << " ms after WM_CLOSE";
            else if (!Ended())
                ADD_FAILURE() << "the program crashed while closing";
        }
        if (Crashed())
            CloseCrashDialogs();
        if (!Ended()) {
            TerminateProcess(Process.hProcess, 0xDEAD);
            WaitForSingleObject(Process.hProcess, WaitLimitMs(5s));
        }
        DWORD ExitCode = 0;
        GetExitCodeProcess(Process.hProcess, &ExitCode);
        return ExitCode;
    }

    // The calls in the device's log, without their times; a line still being written is left out.
    std::vector<std::string> Calls() const
    {
        std::vector<std::string> Names;
        const std::string Log = ReadWholeFile(Folder / L"calls.log");
        size_t Start = 0;
        for (size_t End; (End = Log.find('\n', Start)) != std::string::npos; Start = End + 1) {
            const size_t Space = Log.find(' ', Start);
            if (Space < End)
                Names.push_back(Log.substr(Space + 1, End - Space - 1));
        }
        return Names;
    }

    // The calls other than the status poll, which runs all the time.
    std::vector<std::string> CallsBesidesPolls(size_t From = 0) const
    {
        std::vector<std::string> Names = Calls();
        Names.erase(Names.begin(), Names.begin() + std::min(From, Names.size()));
        std::erase(Names, "QEL_GetStatus");
        return Names;
    }

    size_t PollCount() const { return Calls().size() - CallsBesidesPolls().size(); }

    bool WaitForPolls(size_t Count)
    {
        const size_t Before = PollCount();
        return WaitUntil([&] { return PollCount() >= Before + Count; }, 2s);
    }

    // The control that has the keyboard focus in the program's window thread.
    HWND FocusedWindow() const
    {
        GUITHREADINFO Info{};
        Info.cbSize = sizeof(Info);
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(Form, nullptr), &Info))
            return nullptr;
        return Info.hwndFocus;
    }

    std::vector<HWND> ErrorBoxes() const
    {
        std::vector<HWND> Boxes = TopLevelWindows(Process.dwProcessId, L"#32770");
        std::erase_if(Boxes, [](HWND Box) { return !IsWindowVisible(Box); });
        return Boxes;
    }

    // The visible box that offers End: the program's box about a call that hangs, which a process
    // that the program started shows.
    HWND HangBox() const
    {
        for (const DWORD Child : ChildProcesses(Process.dwProcessId))
            for (HWND Box : TopLevelWindows(Child, L"#32770"))
                if (IsWindowVisible(Box) && GetDlgItem(Box, IDABORT))
                    return Box;
        return nullptr;
    }

    static std::vector<DWORD> ChildProcesses(DWORD Parent)
    {
        std::vector<DWORD> Children;
        const HANDLE Snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (Snapshot == INVALID_HANDLE_VALUE)
            return Children;
        PROCESSENTRY32W Entry{};
        Entry.dwSize = sizeof(Entry);
        for (BOOL More = Process32FirstW(Snapshot, &Entry); More; More = Process32NextW(Snapshot, &Entry))
            if (Entry.th32ParentProcessID == Parent)
                Children.push_back(Entry.th32ProcessID);
        CloseHandle(Snapshot);
        return Children;
    }

    HWND WaitForErrorBox()
    {
        HWND Box = nullptr;
        WaitUntil([&] {
            const auto Boxes = ErrorBoxes();
            Box = Boxes.empty() ? nullptr : Boxes.front();
            return Box != nullptr || Crashed() || Ended();
        });
        return Box;
    }

    static std::wstring BoxText(HWND Box) { return WindowText(GetDlgItem(Box, 0xFFFF)); }

    // The error box belongs to Owner, shows an icon and has one button, OK.
    static void ExpectErrorBoxLook(HWND Box, HWND Owner)
    {
        EXPECT_EQ(GetWindow(Box, GW_OWNER), Owner) << "the box belongs to " << Describe(GetWindow(Box, GW_OWNER));
        std::vector<HWND> Buttons;
        HWND Icon = nullptr;
        for (HWND Child = GetWindow(Box, GW_CHILD); Child; Child = GetWindow(Child, GW_HWNDNEXT)) {
            if (ClassNameOf(Child) == L"Button" && IsWindowVisible(Child))
                Buttons.push_back(Child);
            if (ClassNameOf(Child) == L"Static" && (GetWindowLongW(Child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                Icon = Child;
        }
        ASSERT_EQ(Buttons.size(), 1u) << "the box has other buttons than OK";
        EXPECT_EQ(GetDlgCtrlID(Buttons.front()), IDOK);
        // Which icon it is, another process cannot tell: the application's tests check that.
        EXPECT_NE(Icon, nullptr) << "the box shows no icon";
    }

    // Presses OK with the Return key, as a user would, and waits for the box to go.
    void PressOk(HWND Box)
    {
        ASSERT_NO_FATAL_FAILURE(BringToFront(Box));
        PressKeys({VK_RETURN});
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(Box); }, 2s)) << "Return does not close the box";
    }

    void ClickRestart()
    {
        ASSERT_NO_FATAL_FAILURE(BringToFront(Form));
        const POINT Centre = CentreOnScreen(Button);
        ASSERT_EQ(WindowFromPoint(Centre), Button) << "something covers RESTART: " << Describe(WindowFromPoint(Centre));
        ClickAt(Centre);
    }

    std::wstring ProgramName = L"DeviceTest.exe";
    fs::path Folder;
    PROCESS_INFORMATION Process{};
    HWND Form = nullptr, Memo = nullptr, Button = nullptr;
};

TEST_F(EndToEnd, WindowIsLaidOutAsDesigned)
{
    UseScriptedDevice();
    SetStatus(0);
    ASSERT_NO_FATAL_FAILURE(Start());

    EXPECT_EQ(WindowText(Form), L"Form2");
    RECT Client{};
    GetClientRect(Form, &Client);
    EXPECT_EQ(Client.right - Client.left, 426);
    EXPECT_EQ(Client.bottom - Client.top, 293);
    const LONG FormStyle = GetWindowLongW(Form, GWL_STYLE);
    const std::pair<LONG, const char*> FormStyles[] = {{WS_CAPTION, "caption"},
                                                       {WS_THICKFRAME, "sizing frame"},
                                                       {WS_SYSMENU, "system menu"},
                                                       {WS_MINIMIZEBOX, "minimise box"},
                                                       {WS_MAXIMIZEBOX, "maximise box"}};
    for (const auto& [Style, Name] : FormStyles)
        EXPECT_EQ(FormStyle & Style, Style) << "the window has no " << Name;

    struct {
        const char* Name;
        HWND Window;
        RECT Bounds;
        const wchar_t* Text;
        LONG Style, AbsentStyle, ExStyle;
        bool Enabled;
    } const Controls[] = {
        {"memo",
         Memo,
         {120, 144, 305, 233},
         InitialMemoText,
         WS_VISIBLE | WS_TABSTOP | ES_MULTILINE,
         WS_VSCROLL | WS_HSCROLL | ES_AUTOHSCROLL,
         WS_EX_CLIENTEDGE,
         true},
        {"RESTART", Button, {104, 80, 179, 105}, L"RESTART", WS_VISIBLE | WS_TABSTOP, 0, 0, false},
    };
    for (const auto& Control : Controls) {
        SCOPED_TRACE(Control.Name);
        const RECT Bounds = BoundsInParent(Control.Window);
        EXPECT_TRUE(EqualRect(&Bounds, &Control.Bounds))
            << "at " << Bounds.left << "," << Bounds.top << " to " << Bounds.right << "," << Bounds.bottom;
        EXPECT_EQ(WindowText(Control.Window), Control.Text);
        const LONG Style = GetWindowLongW(Control.Window, GWL_STYLE);
        EXPECT_EQ(Style & Control.Style, Control.Style) << std::hex << Style;
        EXPECT_EQ(Style & Control.AbsentStyle, 0) << std::hex << Style;
        EXPECT_EQ(GetWindowLongW(Control.Window, GWL_EXSTYLE) & Control.ExStyle, Control.ExStyle);
        EXPECT_EQ(IsWindowEnabled(Control.Window) != FALSE, Control.Enabled);
    }
}

TEST_F(EndToEnd, FocusStartsInTheMemoAndTabMovesItToRestartAndBack)
{
    UseScriptedDevice();
    SetStatus(0);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return GetForegroundWindow() == Form; })) << "the window never became active";
    EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 1s))
        << "the focus is on " << Describe(FocusedWindow());

    // A disabled button is no tab stop: Tab can only reach RESTART while the device reports a status.
    SetStatus(1);
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 2s));
    EXPECT_EQ(GetNextDlgTabItem(Form, Memo, FALSE), Button) << "the tab order does not lead from the memo to RESTART";
    ASSERT_NO_FATAL_FAILURE(BringToFront(Form));
    PressKeys({VK_TAB});
    EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Button; }, 1s))
        << "after Tab the focus is on " << Describe(FocusedWindow());
    PressKeys({VK_TAB});
    EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 1s))
        << "after the second Tab the focus is on " << Describe(FocusedWindow());
    EXPECT_EQ(WindowText(Memo), InitialMemoText) << "Tab must move the focus, not write into the memo";
}

TEST_F(EndToEnd, RestartIsEnabledExactlyWhileTheStatusIsNonzero)
{
    UseScriptedDevice();
    SetStatus(0);
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::pair<int, bool> Statuses[] = {{0, false}, {1, true},       {0, false}, {-1, true},
                                             {0, false}, {INT_MIN, true}, {0, false}};
    for (const auto& [Status, Enabled] : Statuses) {
        SCOPED_TRACE(testing::Message() << "status " << Status);
        SetStatus(Status);
        EXPECT_TRUE(WaitUntil([&] { return (IsWindowEnabled(Button) != FALSE) == Enabled; }, 1s))
            << "RESTART does not follow within " << Scaled(1s).count() << " ms";
        ASSERT_TRUE(WaitForPolls(3)) << "the status is not polled";
        EXPECT_EQ(IsWindowEnabled(Button) != FALSE, Enabled) << "RESTART does not stay so";
    }
}

TEST_F(EndToEnd, ClickRestartsOnceSwitchesToAtModeAndTypingGoesToTheMemo)
{
    UseScriptedDevice();
    SetStatus(1);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 2s));
    const size_t Before = Calls().size();

    ASSERT_NO_FATAL_FAILURE(ClickRestart());

    ASSERT_TRUE(WaitUntil([&] { return CallsBesidesPolls(Before).size() >= 2; }, 2s)) << "the click calls too little";
    ASSERT_TRUE(WaitForPolls(3));
    EXPECT_EQ(CallsBesidesPolls(Before), (std::vector<std::string>{"QEL_Restart", "Mode_SwitchToAT"}));
    EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 1s))
        << "the focus is on " << Describe(FocusedWindow());

    // A new line at the end: Return must stay in the memo rather than press a default button.
    PressKeys({VK_CONTROL, VK_END});
    PressKeys({VK_RETURN});
    TypeLetters("abc");
    const std::wstring Expected = std::wstring(InitialMemoText) + L"\r\nabc";
    EXPECT_TRUE(WaitUntil([&] { return WindowText(Memo) == Expected; }, 2s))
        << "the memo holds \"" << WindowText(Memo) << "\"";
    ASSERT_TRUE(WaitForPolls(3));
    EXPECT_EQ(CallsBesidesPolls(Before).size(), 2u) << "typing in the memo called the library";
}

// Closing the window unloads the library while the program still watches its calls, so that its
// DllMain releases the device; the process then ends with 0.
TEST_F(EndToEnd, ClosingTheWindowUnloadsTheLibraryThroughItsDllMain)
{
    UseScriptedDevice();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitForPolls(3));
    EXPECT_EQ(CloseProgram(), 0u);
    const std::vector<std::string> Made = Calls();
    ASSERT_FALSE(Made.empty());
    EXPECT_EQ(Made.back(), "detach") << "the library was not unloaded before the process ended";
}

// A library that waits for its device with a message loop of its own dispatches the program's
// messages inside its call: the poll that falls due then is skipped, a click waits until the call
// is back, and nothing calls into the library inside its own call.
struct TMessageLoopCase {
    const char* Name;
    const char* Fault;
    bool Click;
};

class LibraryWithAMessageLoop : public EndToEnd, public ::testing::WithParamInterface<TMessageLoopCase> {};

void PrintTo(const TMessageLoopCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

TEST_P(LibraryWithAMessageLoop, IsNeverCalledInsideItsOwnCall)
{
    const TMessageLoopCase& Case = GetParam();
    UseScriptedDevice();
    SetStatus(1);
    SetFault(Case.Fault);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 5s)) << "RESTART stays disabled";
    const size_t Before = Calls().size();
    if (Case.Click) {
        // Three clicks in a row, each while a poll waits in the library's loop.
        for (int Click = 0; Click < 3; ++Click)
            ASSERT_NO_FATAL_FAILURE(ClickRestart());
        ASSERT_TRUE(WaitUntil([&] { return CallsBesidesPolls(Before).size() >= 2; }, 5s))
            << "the clicks call too little: " << testing::PrintToString(CallsBesidesPolls(Before));
        EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 2s))
            << "the focus is on " << Describe(FocusedWindow());
    }
    ASSERT_TRUE(WaitForPolls(5));
    const std::vector<std::string> Made = CallsBesidesPolls();
    EXPECT_EQ(
        std::count_if(Made.begin(), Made.end(), [](const std::string& Call) { return Call.ends_with(" nested"); }), 0)
        << "a call inside another: " << testing::PrintToString(Made);
    if (Case.Click) {
        // Each restart whole, and in order; the clicks may fold into fewer.
        const std::vector<std::string> Clicked = CallsBesidesPolls(Before);
        ASSERT_EQ(Clicked.size() % 2, 0u) << testing::PrintToString(Clicked);
        for (size_t Index = 0; Index < Clicked.size(); Index += 2)
            EXPECT_EQ(std::vector<std::string>(Clicked.begin() + Index, Clicked.begin() + Index + 2),
                      (std::vector<std::string>{"QEL_Restart", "Mode_SwitchToAT"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LibraryWithAMessageLoop,
                         ::testing::Values(TMessageLoopCase{"InQEL_Init", "QEL_Init pump 500", false},
                                           TMessageLoopCase{"InEveryPoll", "QEL_GetStatus pump 60", true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// A library's own box inside a call waits for the user, who can answer it: that is no hang.
TEST_F(EndToEnd, ALibrarysOwnBoxInsideACallIsNoHang)
{
    UseScriptedDevice();
    SetStatus(1);
    SetFault("QEL_GetStatus own-box 20");
    ASSERT_NO_FATAL_FAILURE(Start());
    HWND LibraryBox = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (LibraryBox = FindWindowW(L"#32770", L"qelapi2")) != nullptr; }, 5s))
        << "the library's box never came";
    // Longer than the 5 s after which a call that hangs gets its box, on a clock that emulation
    // does not stretch.
    Sleep(7000);
    for (HWND Box : ErrorBoxes())
        if (Box != LibraryBox)
            ADD_FAILURE() << "a box of the program's came: \"" << BoxText(Box) << "\"";
    if (HWND Box = HangBox())
        ADD_FAILURE() << "the box about a call that hangs came: \"" << BoxText(Box) << "\"";
    ASSERT_NO_FATAL_FAILURE(PressOk(LibraryBox));
    ASSERT_TRUE(WaitForPolls(5)) << "the poll does not go on";
    EXPECT_EQ(CallsBesidesPolls(), (std::vector<std::string>{"QEL_Init(0)", "QEL_GetStatus box-closed"}));
    EXPECT_TRUE(ErrorBoxes().empty());
}

// Puts Text on the clipboard, as another program's copy would.
void CopyToClipboard(const std::wstring& Text)
{
    ASSERT_TRUE(OpenClipboard(nullptr)) << "the clipboard is busy, error " << GetLastError();
    EmptyClipboard();
    const size_t Bytes = (Text.size() + 1) * sizeof(wchar_t);
    HGLOBAL Memory = GlobalAlloc(GMEM_MOVEABLE, Bytes);
    if (Memory) {
        std::memcpy(GlobalLock(Memory), Text.c_str(), Bytes);
        GlobalUnlock(Memory);
        if (!SetClipboardData(CF_UNICODETEXT, Memory))
            GlobalFree(Memory);
    }
    CloseClipboard();
}

// A plain edit control would stop at 30,000 characters; the memo has no maximum length.
TEST_F(EndToEnd, PasteOfMoreThanThirtyThousandCharactersArrivesWhole)
{
    UseScriptedDevice();
    SetStatus(0);
    ASSERT_NO_FATAL_FAILURE(Start());
    std::wstring Text;
    for (int Line = 0; Text.size() < 40000; ++Line)
        Text += L"line " + std::to_wstring(Line) + L" of a long paste\r\n";
    ASSERT_NO_FATAL_FAILURE(CopyToClipboard(Text));
    ASSERT_NO_FATAL_FAILURE(BringToFront(Form));
    ASSERT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 1s))
        << "the focus is on " << Describe(FocusedWindow());
    PressKeys({VK_CONTROL, VK_END});
    PressKeys({VK_CONTROL, 'V'});
    const std::wstring Expected = InitialMemoText + Text;
    EXPECT_TRUE(WaitUntil([&] { return WindowText(Memo).size() == Expected.size(); }, 2s))
        << "the memo holds " << WindowText(Memo).size() << " characters of " << Expected.size();
    EXPECT_EQ(WindowText(Memo), Expected);
}

// Such a library leaves QEL_Init's argument on the stack: the tool must still run as designed.
TEST_F(EndToEnd, LibraryOfTheCCallingConventionServesAsWell)
{
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "x86_64 has one calling convention: this library is the standard one there";
    PutLibrary(Build.Devices / L"scripted-cdecl" / L"qelapi2.dll");
    SetStatus(1);
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 2s))
        << "RESTART does not follow the status";
    std::vector<std::string> Expected{"QEL_Init(0)"};
    for (int Click = 0; Click < 3; ++Click) {
        const size_t Before = Calls().size();
        ASSERT_NO_FATAL_FAILURE(ClickRestart());
        ASSERT_TRUE(WaitUntil([&] { return CallsBesidesPolls(Before).size() >= 2; }, 2s)) << "click " << Click;
        Expected.insert(Expected.end(), {"QEL_Restart", "Mode_SwitchToAT"});
    }
    ASSERT_TRUE(WaitForPolls(3));
    EXPECT_EQ(CallsBesidesPolls(), Expected);
    EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 1s))
        << "the focus is on " << Describe(FocusedWindow());
    SetStatus(0);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindowEnabled(Button); }, 2s)) << "RESTART does not follow the status";
}

// The library unmasks every floating-point exception and rounds toward zero in each call, and
// relies on finding that again in its next one. The tool and the system's own code must go on
// with their own settings all the while.
TEST_F(EndToEnd, LibraryThatUnmasksFloatingPointExceptionsKeepsThatToItself)
{
    UseScriptedDevice();
    SetStatus(1);
    SetFault("QEL_Init unmask-fp\nQEL_GetStatus unmask-fp\nQEL_Restart unmask-fp\nMode_SwitchToAT unmask-fp\n");
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 2s)) << "RESTART stays disabled";

    ASSERT_NO_FATAL_FAILURE(BringToFront(Form));
    RECT Bounds{};
    GetWindowRect(Form, &Bounds);
    SetWindowPos(Form, nullptr, 0, 0, Bounds.right - Bounds.left + 150, Bounds.bottom - Bounds.top + 90,
                 SWP_NOMOVE | SWP_NOZORDER);
    for (const WPARAM Command : {SC_MAXIMIZE, SC_RESTORE}) {
        PostMessageW(Form, WM_SYSCOMMAND, Command, 0);
        EXPECT_TRUE(WaitUntil([&] { return (IsZoomed(Form) != FALSE) == (Command == SC_MAXIMIZE); }, 2s));
        ASSERT_TRUE(WaitForPolls(3));
    }
    const size_t Before = Calls().size();
    ASSERT_NO_FATAL_FAILURE(ClickRestart());
    ASSERT_TRUE(WaitUntil([&] { return CallsBesidesPolls(Before).size() >= 2; }, 2s)) << "the click calls too little";
    ASSERT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 1s));
    PressKeys({VK_CONTROL, VK_END});
    TypeLetters("fp");
    EXPECT_TRUE(WaitUntil([&] { return WindowText(Memo) == std::wstring(InitialMemoText) + L"fp"; }, 2s))
        << "the memo holds \"" << WindowText(Memo) << "\"";
    SetStatus(0);
    EXPECT_TRUE(WaitUntil([&] { return !IsWindowEnabled(Button); }, 2s)) << "RESTART does not follow the status";

    EXPECT_TRUE(ErrorBoxes().empty()) << "a box says \"" << BoxText(ErrorBoxes().front()) << "\"";
    EXPECT_FALSE(Crashed());
    EXPECT_EQ(CallsBesidesPolls(Before), (std::vector<std::string>{"QEL_Restart", "Mode_SwitchToAT"}))
        << "the library lost its settings between calls";
}

struct TShowCase {
    const char* Name;
    int ShowCommand;
    bool Minimised;
};

void PrintTo(const TShowCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

class ShowCommand : public EndToEnd, public ::testing::WithParamInterface<TShowCase> {};

TEST_P(ShowCommand, ShowsTheWindowSoAndUsesTheLibraryOnceItIsSeen)
{
    const TShowCase& Case = GetParam();
    UseScriptedDevice();
    SetStatus(1);
    ASSERT_NO_FATAL_FAILURE(Start(Case.ShowCommand));
    if (Case.Minimised) {
        EXPECT_TRUE(WaitUntil([&] { return IsIconic(Form) != FALSE; }, 2s)) << "not minimised";
        // Nothing may happen here, so only a wait of fixed length can show it.
        Sleep(WaitLimitMs(300ms));
        EXPECT_EQ(Calls(), std::vector<std::string>{}) << "the library is used before the window is seen";
        EXPECT_TRUE(IsIconic(Form));
        PostMessageW(Form, WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !IsIconic(Form) && IsWindowVisible(Form); }, 2s)) << "not restored";
    } else {
        EXPECT_TRUE(WaitUntil([&] { return IsZoomed(Form) != FALSE; }, 2s)) << "not maximised";
    }
    ASSERT_TRUE(WaitUntil([&] { return PollCount() >= 2; }, 2s)) << "the status is not polled";
    EXPECT_EQ(Calls().front(), "QEL_Init(0)");
    EXPECT_EQ(CallsBesidesPolls(), std::vector<std::string>{"QEL_Init(0)"});
    EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 1s))
        << "RESTART does not follow the status";
}

INSTANTIATE_TEST_SUITE_P(Startup, ShowCommand,
                         ::testing::Values(TShowCase{"Maximised", SW_SHOWMAXIMIZED, false},
                                           TShowCase{"MinimisedWithoutActivation", SW_SHOWMINNOACTIVE, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TTitleCase {
    const char* Name;
    const wchar_t* FileName;
    const wchar_t* Title;
};

void PrintTo(const TTitleCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

class ApplicationTitle : public EndToEnd, public ::testing::WithParamInterface<TTitleCase> {};

TEST_P(ApplicationTitle, CaptionsTheErrorBox)
{
    // Without a library beside it the program reports the failed load, in a box under its title.
    ProgramName = GetParam().FileName;
    ASSERT_NO_FATAL_FAILURE(Start());
    HWND Box = WaitForErrorBox();
    ASSERT_NE(Box, nullptr) << "no error box";
    EXPECT_EQ(WindowText(Box), GetParam().Title);
    ASSERT_NO_FATAL_FAILURE(PressOk(Box));
}

INSTANTIATE_TEST_SUITE_P(FromTheFileName, ApplicationTitle,
                         ::testing::Values(TTitleCase{"MixedCase", L"DeviceTest.exe", L"Devicetest"},
                                           TTitleCase{"UpperCaseWithTwoDots", L"TESTER.V2.EXE", L"Tester"},
                                           TTitleCase{"LowerCaseFirstLetterStays", L"my.tool.exe", L"my"},
                                           TTitleCase{"BeyondAscii", L"\u00C4RGER.exe", L"\u00C4rger"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TStartupFailureCase {
    const char* Name;
    fs::path TBuildPaths::*Program;
    const wchar_t* Text;
};

void PrintTo(const TStartupFailureCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

class StartupFailure : public EndToEnd, public ::testing::WithParamInterface<TStartupFailureCase> {};

// What escapes start-up is shown in one box under the application's own window, and the
// program then ends with exit code 0.
TEST_P(StartupFailure, ShowsOneBoxAndEndsWithZero)
{
    ASSERT_NO_FATAL_FAILURE(Launch(Build.*GetParam().Program));
    HWND Box = WaitForErrorBox();
    ASSERT_NE(Box, nullptr) << (Crashed() ? "the program crashed" : Ended() ? "the program ended" : "no error box");
    EXPECT_FALSE(WaitUntil([&] { return ErrorBoxes().size() > 1; }, 300ms)) << "a second box";
    EXPECT_EQ(WindowText(Box), L"Devicetest");
    EXPECT_EQ(BoxText(Box), GetParam().Text);
    const auto ApplicationWindows = TopLevelWindows(Process.dwProcessId, L"TApplication");
    ASSERT_EQ(ApplicationWindows.size(), 1u);
    ExpectErrorBoxLook(Box, ApplicationWindows.front());
    EXPECT_TRUE(TopLevelWindows(Process.dwProcessId, L"TForm2").empty()) << "a window although start-up failed";
    ASSERT_NO_FATAL_FAILURE(PressOk(Box));
    EXPECT_TRUE(WaitUntil([&] { return Ended(); }, 5s)) << "the program goes on after the box";
    // The teardown checks the exit code.
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(TStartupFailureCase{"BrokenFormDescription", &TBuildPaths::ProgramWithBrokenForm,
                                          L"Line 4: unterminated string."},
                      TStartupFailureCase{"NoExceptionFromTheStartUpHook", &TBuildPaths::ProgramFailingAtStart, L""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

enum class TLibrary { Missing, TextFile, OtherBitness, OtherBitnessInSystemFolder, Foreign, Recording, Scripted };

// The system folder of the other bitness on 64-bit Windows, where a program of this one reads it
// unredirected: SysWOW64 for a 64-bit one, System32 through Sysnative for a 32-bit one. Empty
// where Windows is not 64-bit.
fs::path OtherSystemFolder()
{
    wchar_t Folder[MAX_PATH] = {};
    if (sizeof(void*) == 8) {
        GetSystemWow64DirectoryW(Folder, MAX_PATH);
        return Folder;
    }
    BOOL Wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &Wow64) || !Wow64)
        return {};
    GetWindowsDirectoryW(Folder, MAX_PATH);
    return fs::path(Folder) / L"Sysnative";
}

struct TBadLibraryCase {
    const char* Name;
    TLibrary Library;
    // The recording variant's folder, or the line for the scripted device's fault.txt.
    const char* Detail;
    bool FaultsOnClick;
    const wchar_t* TextStart;
    const wchar_t* TextContains;
    // The scripted device's calls, polls aside, once the box is there: a fault ends the handler.
    std::vector<std::string> Calls;
    // Libraries that the recording variant needs, put beside it: paths below the devices' folder.
    std::vector<const wchar_t*> Beside = {};
    // How the box starts instead under Wine, whose loader binds a missing import to a stub that
    // raises an exception when called, where Windows refuses to load the library.
    const wchar_t* TextStartUnderWine = nullptr;
    // The box comes from the message loop once the window is shown, and so belongs to it, rather
    // than to the application's window, which owns what fails while the window is being shown.
    bool ShownLater = false;
    // How a second box starts, for a failure that waited for the first box's OK; it has the
    // first one's owner.
    const wchar_t* ThenStart = nullptr;
    // The case needs the caller to remove the arguments, as on i686 alone.
    bool CallerRemovesArgumentsOnlyOnI686 = false;
};

// Whether the calls are the expected ones, where an expected call that ends in "*" stands for
// any call that starts so, and one that ends in "**" for one or more such calls in a row.
bool SameCalls(const std::vector<std::string>& Calls, const std::vector<std::string>& Expected)
{
    auto Call = Calls.begin();
    for (const std::string& Pattern : Expected) {
        const bool Many = Pattern.ends_with("**");
        const std::string Start = Pattern.substr(0, Pattern.size() - (Many ? 2 : Pattern.ends_with('*') ? 1 : 0));
        const auto Matches = [&](const std::string& Made) {
            return Pattern.ends_with('*') ? Made.starts_with(Start) : Made == Pattern;
        };
        if (Call == Calls.end() || !Matches(*Call))
            return false;
        ++Call;
        while (Many && Call != Calls.end() && Matches(*Call))
            ++Call;
    }
    return Call == Calls.end();
}

void PrintTo(const TBadLibraryCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

class BadLibrary : public EndToEnd, public ::testing::WithParamInterface<TBadLibraryCase> {
protected:
    void TearDown() override
    {
        EndToEnd::TearDown();
        if (!InSystemFolder.empty()) {
            std::error_code Ignored;
            fs::remove(InSystemFolder, Ignored);
        }
    }

    fs::path InSystemFolder;

    void PutBadLibrary(const TBadLibraryCase& Case)
    {
        switch (Case.Library) {
            case TLibrary::Missing:
                return;
            case TLibrary::TextFile:
                return WriteWholeFile(Folder / L"qelapi2.dll", "This is no library.\r\n");
            case TLibrary::OtherBitness:
                if (!fs::exists(Build.OtherBitnessDevice))
                    GTEST_SKIP() << "no device library of the other bitness at " << Build.OtherBitnessDevice
                                 << "; build the other preset's test-libraries first";
                return PutLibrary(Build.OtherBitnessDevice);
            case TLibrary::OtherBitnessInSystemFolder:
                if (OtherSystemFolder().empty())
                    GTEST_SKIP() << "this is no 64-bit Windows: it has one system folder";
                if (!fs::exists(Build.OtherBitnessDevice))
                    GTEST_SKIP() << "no device library of the other bitness at " << Build.OtherBitnessDevice;
                // Where a driver package of the other bitness installs it; taken away after the case.
                InSystemFolder = OtherSystemFolder() / L"qelapi2.dll";
                fs::copy_file(Build.OtherBitnessDevice, InSystemFolder, fs::copy_options::overwrite_existing);
                return;
            case TLibrary::Foreign: {
                wchar_t System[MAX_PATH] = {};
                GetSystemDirectoryW(System, MAX_PATH);
                return PutLibrary(fs::path(System) / L"version.dll");
            }
            case TLibrary::Recording:
                for (const wchar_t* Library : Case.Beside)
                    fs::copy_file(Build.Devices / Library, Folder / fs::path(Library).filename());
                return PutLibrary(Build.Devices / Case.Detail / L"qelapi2.dll");
            case TLibrary::Scripted:
                if (Case.CallerRemovesArgumentsOnlyOnI686 && sizeof(void*) == 8)
                    GTEST_SKIP() << "x86_64 has one calling convention, in which the caller removes the arguments";
                UseScriptedDevice();
                // The click cases need RESTART enabled.
                SetStatus(Case.FaultsOnClick ? 1 : 0);
                SetFault(Case.Detail);
                return;
        }
    }
};

TEST_P(BadLibrary, EndsInOneErrorBoxAndTheWindowLivesOn)
{
    const TBadLibraryCase& Case = GetParam();
    ASSERT_NO_FATAL_FAILURE(PutBadLibrary(Case));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(Start());
    if (Case.FaultsOnClick) {
        ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 2s)) << "RESTART stays disabled";
        ASSERT_NO_FATAL_FAILURE(ClickRestart());
    }

    HWND Box = WaitForErrorBox();
    ASSERT_NE(Box, nullptr) << (Crashed() ? "the program crashed" : "no error box")
                            << "; calls besides polls: " << testing::PrintToString(CallsBesidesPolls());
    EXPECT_FALSE(WaitUntil([&] { return ErrorBoxes().size() > 1; }, 300ms)) << "a second box while the first is open";
    // A failure while the window is being shown comes before it is active: the application's
    // own window owns the box then.
    const bool WhileShowing = !Case.ShownLater && (Case.Library != TLibrary::Scripted ||
                                                   std::string_view(Case.Detail).starts_with("QEL_Init"));
    const auto ApplicationWindows = TopLevelWindows(Process.dwProcessId, L"TApplication");
    ASSERT_EQ(ApplicationWindows.size(), 1u);
    const HWND Owner = WhileShowing ? ApplicationWindows.front() : Form;
    ExpectErrorBoxLook(Box, Owner);
    const std::wstring Text = BoxText(Box);
    RecordProperty("BoxText", Utf8(Text));
    const bool BoundByWine = Case.TextStartUnderWine && IsWine();
    const wchar_t* const Start = BoundByWine ? Case.TextStartUnderWine : Case.TextStart;
    const wchar_t* const Contains = BoundByWine ? L", during a call into qelapi2.dll" : Case.TextContains;
    EXPECT_TRUE(Text.starts_with(Start)) << "the box says \"" << Text << "\"";
    if (Contains) {
        EXPECT_NE(Text.find(Contains), std::wstring::npos) << "the box says \"" << Text << "\"";
    }
    // Every message of ours ends in a letter or a digit, so that the box adds its full stop.
    EXPECT_TRUE(Text.ends_with(L".")) << "the box says \"" << Text << "\"";
    if (Case.Library != TLibrary::Scripted && !BoundByWine) {
        EXPECT_EQ(Text.find(L"%1"), std::wstring::npos)
            << "the system's reason keeps its placeholder: \"" << Text << "\"";
    }
    if (Case.Library == TLibrary::Scripted) {
        EXPECT_PRED2(SameCalls, CallsBesidesPolls(), Case.Calls);
        // A thread of the library's own is named by its number.
        std::vector<std::string> Threads;
        for (const std::string& Call : CallsBesidesPolls())
            if (const size_t At = Call.find(" thread "); At != std::string::npos)
                Threads.push_back(Call.substr(At + 8));
        if (!Threads.empty()) {
            EXPECT_TRUE(std::any_of(Threads.begin(), Threads.end(),
                                    [&](const std::string& Thread) {
                                        return Text.find(L"(thread " + Widened(Thread) + L")") != std::wstring::npos;
                                    }))
                << "the box names none of the library's threads: \"" << Text << "\"";
        }
    }

    ASSERT_NO_FATAL_FAILURE(PressOk(Box));
    if (Case.ThenStart) {
        HWND Then = WaitForErrorBox();
        ASSERT_NE(Then, nullptr) << "no box for the failure that waited";
        ExpectErrorBoxLook(Then, Owner);
        EXPECT_TRUE(BoxText(Then).starts_with(Case.ThenStart)) << "the second box says \"" << BoxText(Then) << "\"";
        ASSERT_NO_FATAL_FAILURE(PressOk(Then));
    }
    EXPECT_FALSE(WaitUntil([&] { return !ErrorBoxes().empty(); }, 500ms))
        << "another box after OK: \"" << BoxText(ErrorBoxes().front()) << "\"";
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(Form) && IsWindowEnabled(Form); }, 2s))
        << "the window is not usable after OK";
    DWORD_PTR Ignored = 0;
    EXPECT_TRUE(Answers(Form, WM_NULL, 0, 0, Ignored)) << "the window does not answer";
    if (Case.Library == TLibrary::Scripted) {
        EXPECT_PRED2(SameCalls, CallsBesidesPolls(), Case.Calls) << "after OK";
        // Once the library behaves, RESTART follows its status again.
        SetFault("");
        for (const int Status : {1, 0, 1}) {
            SetStatus(Status);
            EXPECT_TRUE(WaitUntil([&] { return (IsWindowEnabled(Button) != FALSE) == (Status != 0); }, 2s))
                << "RESTART does not follow the status " << Status;
        }
        // Nothing more: in particular no call that finds the library's lock still held.
        EXPECT_PRED2(SameCalls, CallsBesidesPolls(), Case.Calls) << "once the library behaves";
    }
}

const wchar_t* const CannotLoad = L"Cannot load the device library \"qelapi2.dll\": ";
const wchar_t* const OfTheOtherBitness =
    sizeof(void*) == 8 ? L"\\qelapi2.dll\" is a 32-bit library; DeviceTest is a 64-bit program. Use DeviceTest-"
                       : L"\\qelapi2.dll\" is a 64-bit library; DeviceTest is a 32-bit program. Use DeviceTest-";
const wchar_t* const AccessViolation = L"Access violation at address ";
const wchar_t* const InTheLibrary = L"in module qelapi2.dll";
const wchar_t* const AbortCalled =
    L"Call of abort() (a failed assertion, or a C++ exception that nothing caught) at address ";
const wchar_t* const BrokenRegisters =
    sizeof(void*) == 4
        ? L"QEL_GetStatus of qelapi2.dll does not preserve registers EBX, ESI, EDI and EBP and returns with the "
          L"direction flag set. DeviceTest protects itself, but other programs that use this library may crash."
        : L"QEL_GetStatus of qelapi2.dll does not preserve registers RBX, RBP, RSI, RDI, R12, R13, R14, R15, XMM6, "
          L"XMM7, XMM8, XMM9, XMM10, XMM11, XMM12, XMM13, XMM14 and XMM15 and returns with the direction flag set. "
          L"DeviceTest protects itself, but other programs that use this library may crash.";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadLibrary,
    ::testing::Values(
        TBadLibraryCase{
            "Missing",
            TLibrary::Missing,
            "",
            false,
            L"Cannot load the device library \"qelapi2.dll\": there is no file of that name in the program's folder (",
            L"), the system folders (",
            {}},
        TBadLibraryCase{
            "TextFile", TLibrary::TextFile, "", false, CannotLoad, L"\\qelapi2.dll\" is not a Windows library (", {}},
        TBadLibraryCase{"OtherBitness", TLibrary::OtherBitness, "", false, CannotLoad, OfTheOtherBitness, {}},
        TBadLibraryCase{"OtherBitnessOnlyInTheOtherSystemFolder",
                        TLibrary::OtherBitnessInSystemFolder,
                        "",
                        false,
                        L"Cannot load the device library \"qelapi2.dll\": the only file of that name is \"",
                        sizeof(void*) == 8
                            ? L"\\qelapi2.dll\", a 32-bit library, which this 64-bit DeviceTest cannot load. Use "
                              L"DeviceTest-"
                            : L"\\System32\\qelapi2.dll\", a 64-bit library, which this 32-bit DeviceTest cannot load. "
                              L"Use DeviceTest-",
                        {}},
        TBadLibraryCase{"DriverMissing",
                        TLibrary::Recording,
                        "needs-driver",
                        false,
                        CannotLoad,
                        L"\\qelapi2.dll\" needs qeldrv.dll, which cannot be found.",
                        {}},
        TBadLibraryCase{"DriverOfTheMiddleLayerMissing",
                        TLibrary::Recording,
                        "needs-middle",
                        false,
                        CannotLoad,
                        L"\\qelmid.dll\"), which needs qeldrv.dll, which cannot be found.",
                        {},
                        {L"middle\\qelmid.dll"}},
        TBadLibraryCase{"DriverLacksTheFunction",
                        TLibrary::Recording,
                        "needs-driver",
                        false,
                        CannotLoad,
                        L"\\qelapi2.dll\" needs the function QELDRV_Open from qeldrv.dll (\"",
                        {},
                        {L"driver-old\\qeldrv.dll"},
                        L"Call of the function QELDRV_Open missing from qeldrv.dll at address "},
        TBadLibraryCase{
            "InitialisationFails",
            TLibrary::Recording,
            "fails-initialisation",
            false,
            CannotLoad,
            L"\\qelapi2.dll\" was found, but its initialisation (DllMain), or that of a library that it needs, failed.",
            {}},
        TBadLibraryCase{"InitialisationFaults",
                        TLibrary::Recording,
                        "faults-in-initialisation",
                        false,
                        CannotLoad,
                        L"\\qelapi2.dll\" was found, but its initialisation (DllMain) raised an access violation at "
                        L"address ",
                        {}},
        TBadLibraryCase{"ForeignWithoutTheNames",
                        TLibrary::Foreign,
                        "",
                        false,
                        L"The device library \"qelapi2.dll\" lacks the entry points: QEL_Init, Mode_SwitchToAT, "
                        L"QEL_GetStatus, QEL_Restart.",
                        nullptr,
                        {}},
        TBadLibraryCase{"WithoutQEL_Init",
                        TLibrary::Recording,
                        "without-QEL_Init",
                        false,
                        L"The device library \"qelapi2.dll\" lacks the entry points: QEL_Init.",
                        nullptr,
                        {}},
        TBadLibraryCase{"WithoutMode_SwitchToAT",
                        TLibrary::Recording,
                        "without-Mode_SwitchToAT",
                        false,
                        L"The device library \"qelapi2.dll\" lacks the entry points: Mode_SwitchToAT.",
                        nullptr,
                        {}},
        TBadLibraryCase{"WithoutQEL_GetStatus",
                        TLibrary::Recording,
                        "without-QEL_GetStatus",
                        false,
                        L"The device library \"qelapi2.dll\" lacks the entry points: QEL_GetStatus.",
                        nullptr,
                        {}},
        TBadLibraryCase{"WithoutQEL_Restart",
                        TLibrary::Recording,
                        "without-QEL_Restart",
                        false,
                        L"The device library \"qelapi2.dll\" lacks the entry points: QEL_Restart.",
                        nullptr,
                        {}},
        TBadLibraryCase{"AccessViolationInQEL_Init",
                        TLibrary::Scripted,
                        "QEL_Init access",
                        false,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        TBadLibraryCase{"AccessViolationInQEL_GetStatus",
                        TLibrary::Scripted,
                        "QEL_GetStatus access",
                        false,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        TBadLibraryCase{"AccessViolationInQEL_Restart",
                        TLibrary::Scripted,
                        "QEL_Restart access",
                        true,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)", "QEL_Restart"}},
        TBadLibraryCase{"AccessViolationInMode_SwitchToAT",
                        TLibrary::Scripted,
                        "Mode_SwitchToAT access",
                        true,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)", "QEL_Restart", "Mode_SwitchToAT"}},
        TBadLibraryCase{"DivisionByZeroInQEL_GetStatus",
                        TLibrary::Scripted,
                        "QEL_GetStatus divide",
                        false,
                        L"Division by zero at address ",
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        // The poll overflows the stack again at every tick until the library behaves.
        TBadLibraryCase{"StackOverflowInQEL_GetStatus",
                        TLibrary::Scripted,
                        "QEL_GetStatus overflow",
                        false,
                        L"Stack overflow at address ",
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        TBadLibraryCase{"StackOverflowInQEL_Restart",
                        TLibrary::Scripted,
                        "QEL_Restart overflow",
                        true,
                        L"Stack overflow at address ",
                        InTheLibrary,
                        {"QEL_Init(0)", "QEL_Restart"}},
        TBadLibraryCase{"BreakpointInQEL_GetStatus",
                        TLibrary::Scripted,
                        "QEL_GetStatus breakpoint",
                        false,
                        L"Breakpoint at address ",
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        TBadLibraryCase{"ForeignCppExceptionInQEL_Init",
                        TLibrary::Scripted,
                        "QEL_Init foreign-throw",
                        false,
                        L"C++ exception of another compiler's runtime (code E06D7363) at address ",
                        L", during a call into qelapi2.dll",
                        {"QEL_Init(0)"}},
        // A thread that the library started faults long after the call: only that thread ends.
        TBadLibraryCase{"AccessViolationInAThreadOfTheLibrary",
                        TLibrary::Scripted,
                        "QEL_Init thread-access",
                        false,
                        AccessViolation,
                        L"in module qelapi2.dll, in a thread of the device library (thread ",
                        {"QEL_Init(0)", "QEL_Init thread *"},
                        {},
                        nullptr,
                        true},
        // A hand-written entry point that breaks the calling convention, at every poll.
        TBadLibraryCase{"QEL_GetStatusBreaksTheCallersRegisters",
                        TLibrary::Scripted,
                        "QEL_GetStatus break-registers",
                        false,
                        BrokenRegisters,
                        nullptr,
                        {"QEL_Init(0)"},
                        {},
                        nullptr,
                        true},
        // The show handler's box is open while every poll faults: the poll's box waits for its OK.
        TBadLibraryCase{"AccessViolationInQEL_InitAndEveryPoll",
                        TLibrary::Scripted,
                        "QEL_Init access\nQEL_GetStatus divide",
                        false,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)"},
                        {},
                        nullptr,
                        false,
                        L"Division by zero at address "},
        // Every poll faults at another address: one box, and the window is the user's again.
        TBadLibraryCase{"AccessViolationAtAnotherAddressInEveryPoll",
                        TLibrary::Scripted,
                        "QEL_GetStatus moving-access",
                        false,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        // The poll faults while it holds the library's lock, which its cleanup releases.
        TBadLibraryCase{"AccessViolationWhileTheLibraryHoldsItsLock",
                        TLibrary::Scripted,
                        "QEL_GetStatus finally-access",
                        false,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        // Each module's runtime unwinds only its own frames on i686, and the library's ends the
        // program through abort() when it finds no handler; on x86_64 the exception travels as an
        // exception of the system's.
        TBadLibraryCase{"CppExceptionOfTheLibrarysOwnRuntimeInQEL_GetStatus",
                        TLibrary::Scripted,
                        "QEL_GetStatus gcc-throw",
                        false,
                        sizeof(void*) == 8
                            ? L"C++ exception of another module's GCC runtime (code 20474343) at address "
                            : AbortCalled,
                        L", during a call into qelapi2.dll",
                        {"QEL_Init(0)"}},
        // A library of Microsoft's universal C runtime, which keeps its own abort() handler.
        TBadLibraryCase{"AbortOfTheUniversalCRuntimeInQEL_GetStatus",
                        TLibrary::Recording,
                        "universal-runtime-abort",
                        false,
                        AbortCalled,
                        L", during a call into qelapi2.dll",
                        {},
                        {},
                        nullptr,
                        true},
        TBadLibraryCase{"AbortInQEL_Restart",
                        TLibrary::Scripted,
                        "QEL_Restart abort",
                        true,
                        AbortCalled,
                        L", during a call into qelapi2.dll",
                        {"QEL_Init(0)", "QEL_Restart"}},
        TBadLibraryCase{"AccessViolationWithTheDirectionFlagSet",
                        TLibrary::Scripted,
                        "QEL_GetStatus direction-access",
                        false,
                        AccessViolation,
                        InTheLibrary,
                        {"QEL_Init(0)"}},
        TBadLibraryCase{"AbortInAThreadOfTheLibrary",
                        TLibrary::Scripted,
                        "QEL_Init thread-abort",
                        false,
                        AbortCalled,
                        L"in module kernelbase.dll, in a thread of the device library (thread ",
                        {"QEL_Init(0)", "QEL_Init thread *"},
                        {},
                        nullptr,
                        true},
        // Every poll starts a thread that faults: one box, until the threads behave.
        TBadLibraryCase{"AccessViolationInAThreadStartedByEveryPoll",
                        TLibrary::Scripted,
                        "QEL_GetStatus thread-access",
                        false,
                        AccessViolation,
                        L"in module qelapi2.dll, in a thread of the device library (thread ",
                        {"QEL_Init(0)", "QEL_GetStatus thread **"},
                        {},
                        nullptr,
                        true},
        // A wrong prototype: QEL_Init takes its one argument and removes 40 bytes.
        TBadLibraryCase{"QEL_InitRemovesMoreThanItsArguments",
                        TLibrary::Scripted,
                        "QEL_Init remove 40",
                        false,
                        L"QEL_Init of qelapi2.dll removes 40 bytes from the stack, where its arguments take 4. "
                        L"DeviceTest protects itself, but other programs that use this library may crash.",
                        nullptr,
                        {"QEL_Init(0)"},
                        {},
                        nullptr,
                        true,
                        nullptr,
                        true},
        TBadLibraryCase{"ForeignCppExceptionInMode_SwitchToAT",
                        TLibrary::Scripted,
                        "Mode_SwitchToAT foreign-throw",
                        true,
                        L"C++ exception of another compiler's runtime (code E06D7363) at address ",
                        L", during a call into qelapi2.dll",
                        {"QEL_Init(0)", "QEL_Restart", "Mode_SwitchToAT"}},
        // A library that would end the process, or its caller's thread: the call ends there.
        TBadLibraryCase{"ExitProcessInQEL_Init",
                        TLibrary::Scripted,
                        "QEL_Init exit-process-after 0",
                        false,
                        L"QEL_Init of qelapi2.dll called ExitProcess with exit code 7. DeviceTest ended the call there "
                        L"and goes on; other programs that use this library would end at this point.",
                        nullptr,
                        {"QEL_Init(0)"}},
        TBadLibraryCase{"ExitProcessInTheTwentiethPoll",
                        TLibrary::Scripted,
                        "QEL_GetStatus exit-process-after 19",
                        false,
                        L"QEL_GetStatus of qelapi2.dll called ExitProcess with exit code 7.",
                        nullptr,
                        {"QEL_Init(0)"}},
        // The runtime's exit() would run the library's atexit handlers first: it is stopped before.
        TBadLibraryCase{"CRuntimeExitInTheTwentiethPoll",
                        TLibrary::Scripted,
                        "QEL_GetStatus exit-after 19",
                        false,
                        L"QEL_GetStatus of qelapi2.dll called exit() with exit code 7.",
                        nullptr,
                        {"QEL_Init(0)"}},
        TBadLibraryCase{"UniversalCRuntimeExitInQEL_GetStatus",
                        TLibrary::Recording,
                        "universal-runtime-exit",
                        false,
                        L"QEL_GetStatus of qelapi2.dll called exit() with exit code 7.",
                        nullptr,
                        {},
                        {},
                        nullptr,
                        true},
        TBadLibraryCase{"QuickExitInQEL_Restart",
                        TLibrary::Scripted,
                        "QEL_Restart quick-exit-after 0",
                        true,
                        L"QEL_Restart of qelapi2.dll called _exit() with exit code 7.",
                        nullptr,
                        {"QEL_Init(0)", "QEL_Restart"}},
        TBadLibraryCase{"TerminateProcessOnItselfInMode_SwitchToAT",
                        TLibrary::Scripted,
                        "Mode_SwitchToAT terminate-process-after 0",
                        true,
                        L"Mode_SwitchToAT of qelapi2.dll called TerminateProcess with exit code 7.",
                        nullptr,
                        {"QEL_Init(0)", "QEL_Restart", "Mode_SwitchToAT"}},
        TBadLibraryCase{"ExitThreadOfTheCallerInTheTwentiethPoll",
                        TLibrary::Scripted,
                        "QEL_GetStatus exit-thread-after 19",
                        false,
                        L"QEL_GetStatus of qelapi2.dll called ExitThread with exit code 7.",
                        nullptr,
                        {"QEL_Init(0)"}},
        // The default action of SIGABRT would end the process with exit code 3.
        TBadLibraryCase{"AbortWithTheDefaultActionInQEL_GetStatus",
                        TLibrary::Scripted,
                        "QEL_GetStatus default-abort",
                        false,
                        AbortCalled,
                        L", during a call into qelapi2.dll",
                        {"QEL_Init(0)"}},
        // A window procedure copied from a template posts WM_QUIT as the library's window goes.
        TBadLibraryCase{"QuitPostedInQEL_Restart",
                        TLibrary::Scripted,
                        "QEL_Restart post-quit",
                        true,
                        L"QEL_Restart of qelapi2.dll posted a quit message (WM_QUIT). DeviceTest did not ask for it, "
                        L"and goes on; other programs that use this library may end at this point.",
                        nullptr,
                        {"QEL_Init(0)", "QEL_Restart", "Mode_SwitchToAT"},
                        {},
                        nullptr,
                        true},
        // A crash reporter's filter would end the process at the thread's fault.
        TBadLibraryCase{"AccessViolationInAThreadUnderTheLibrarysOwnFilter",
                        TLibrary::Scripted,
                        "QEL_Init own-filter-thread-access",
                        false,
                        AccessViolation,
                        L"in module qelapi2.dll, in a thread of the device library (thread ",
                        {"QEL_Init(0)", "QEL_Init thread *"},
                        {},
                        nullptr,
                        true},
        // The thread starts in the C runtime, and faults in the library's code.
        TBadLibraryCase{"AccessViolationInAThreadStartedByTheCRuntime",
                        TLibrary::Scripted,
                        "QEL_Init crt-thread-access",
                        false,
                        AccessViolation,
                        L"in module qelapi2.dll, in a thread of the device library (thread ",
                        {"QEL_Init(0)", "QEL_Init thread *"},
                        {},
                        nullptr,
                        true},
        // Outside every call: the library's code that the program's message loop runs.
        TBadLibraryCase{"AccessViolationInAWindowProcedureOfTheLibrary",
                        TLibrary::Scripted,
                        "QEL_Init window-access",
                        false,
                        AccessViolation,
                        L"0000, in a window procedure of qelapi2.dll, for message WM_TIMER.",
                        {"QEL_Init(0)", "QEL_Init callback-set"},
                        {},
                        nullptr,
                        true},
        TBadLibraryCase{"AccessViolationInATimerCallbackOfTheLibrary",
                        TLibrary::Scripted,
                        "QEL_Init timer-access",
                        false,
                        AccessViolation,
                        L", in a timer callback of qelapi2.dll.",
                        {"QEL_Init(0)", "QEL_Init callback-set"},
                        {},
                        nullptr,
                        true},
        TBadLibraryCase{"AccessViolationInAHookOfTheLibrary",
                        TLibrary::Scripted,
                        "QEL_Init hook-access",
                        false,
                        AccessViolation,
                        L", in a hook procedure of qelapi2.dll, for WH_GETMESSAGE.",
                        {"QEL_Init(0)", "QEL_Init callback-set"},
                        {},
                        nullptr,
                        true},
        // Two threads fault at two places at once: two faults, each told.
        TBadLibraryCase{"AccessViolationsAtTwoPlacesInThreadsOfTheLibrary",
                        TLibrary::Scripted,
                        "QEL_Init moving-thread-access 2",
                        false,
                        AccessViolation,
                        L"in module qelapi2.dll, in a thread of the device library (thread ",
                        {"QEL_Init(0)", "QEL_Init thread *", "QEL_Init thread *"},
                        {},
                        nullptr,
                        true,
                        AccessViolation}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// --- A library that stops returning ------------------------------------------------------------

// What the user does about the box, and what comes of it.
enum class THangEnd {
    End,              // ends the program
    ReturnsByItself,  // the call returns while the box is open
    WaitThenReturns,  // Wait, and the call returns before the box would come again
};

struct THangCase {
    const char* Name;
    // The scripted device's fault.txt, where "{sleep}" stands for a sleep that outlasts the box
    // on this machine; null for the library whose initialisation never returns.
    const char* Fault;
    bool OnClick;  // the call that hangs follows a click on RESTART
    const wchar_t* Call;
    THangEnd Then;
    bool UnderFaultBox = false;  // an error box is open when the call hangs, and stays
    bool Answering = false;      // the call runs a message loop: the window still answers
    // The recording library to use where Fault is null, and the name of the one beside it that
    // hangs in its initialisation, if any.
    const wchar_t* Library = L"hangs-in-initialisation";
    const wchar_t* HangingBeside = nullptr;
    bool OnClose = false;        // the call that hangs follows the closing of the window
    bool AfterFaultBox = false;  // a fault's box comes first, and the call that hangs follows its OK
};

void PrintTo(const THangCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

class HangingLibrary : public EndToEnd, public ::testing::WithParamInterface<THangCase> {
protected:
    // The microseconds of the performance counter, as the device writes them in its log.
    static std::int64_t Microseconds()
    {
        LARGE_INTEGER Counter{}, Frequency{};
        QueryPerformanceCounter(&Counter);
        QueryPerformanceFrequency(&Frequency);
        return Counter.QuadPart / Frequency.QuadPart * 1'000'000 +
               Counter.QuadPart % Frequency.QuadPart * 1'000'000 / Frequency.QuadPart;
    }

    // When the device logged its last call: the one that hangs, once nothing follows it.
    std::int64_t LastCallTime() const
    {
        const std::string Log = ReadWholeFile(Folder / L"calls.log");
        const size_t End = Log.rfind('\n');
        if (End == std::string::npos)
            return 0;
        const size_t Start = End == 0 ? std::string::npos : Log.rfind('\n', End - 1);
        return std::atoll(Log.c_str() + (Start == std::string::npos ? 0 : Start + 1));
    }

    // Clicks the button of Box with the given identifier, with the mouse, as a user would.
    void ClickBoxButton(HWND Box, int Id)
    {
        const HWND Button = GetDlgItem(Box, Id);
        ASSERT_NE(Button, nullptr);
        const POINT Centre = CentreOnScreen(Button);
        ASSERT_EQ(WindowFromPoint(Centre), Button)
            << "something covers the button: " << Describe(WindowFromPoint(Centre));
        ClickAt(Centre);
    }
};

// The box comes when a call has run 5 s, on a clock that emulation does not stretch: a call meant
// to return while it is open takes so much longer that the test can see the box meanwhile, and
// returns within 30 s of it, before Wait would bring the box again.
std::string SleepOutlastingTheBox()
{
    return std::to_string(5000 + std::min(Scaled(3s), std::chrono::milliseconds(25s)).count());
}

TEST_P(HangingLibrary, NamesTheCallAndLetsTheUserEndOrWait)
{
    const THangCase& Case = GetParam();
    std::string Fault = Case.Fault ? Case.Fault : "";
    if (const size_t At = Fault.find("{sleep}"); At != std::string::npos)
        Fault.replace(At, 7, SleepOutlastingTheBox());
    if (Case.Fault) {
        UseScriptedDevice();
        SetStatus(Case.OnClick ? 1 : 0);
        SetFault(Fault);
    } else {
        PutLibrary(Build.Devices / Case.Library / L"qelapi2.dll");
        if (Case.HangingBeside)
            fs::copy_file(Build.Devices / L"hangs-in-initialisation" / L"qelapi2.dll", Folder / Case.HangingBeside);
    }
    // The window may hang before it ever answers.
    ASSERT_NO_FATAL_FAILURE(Launch(Build.Program));
    if (Case.OnClick) {
        ASSERT_TRUE(WaitUntil([&] { return FindForm() && IsWindowEnabled(Button); }, 10s))
            << "RESTART never became enabled";
        ASSERT_NO_FATAL_FAILURE(ClickRestart());
    }
    if (Case.OnClose) {
        ASSERT_TRUE(WaitUntil([&] { return FindForm() && PollCount() > 0; }, 10s)) << "the window never polled";
        PostMessageW(Form, WM_CLOSE, 0, 0);
    }
    if (Case.AfterFaultBox) {
        HWND FaultBox = WaitForErrorBox();
        ASSERT_NE(FaultBox, nullptr) << "no box for the fault";
        ASSERT_NO_FATAL_FAILURE(PressOk(FaultBox));
    }

    HWND Box = nullptr;
    ASSERT_TRUE(WaitUntil([&] { return (Box = HangBox()) != nullptr || Ended() || Crashed(); }, 10s + 5s))
        << "no box about the call that hangs; calls besides polls: " << testing::PrintToString(CallsBesidesPolls());
    ASSERT_NE(Box, nullptr) << (Crashed() ? "the program crashed" : "the program ended");
    if (Case.Fault) {
        const double Seconds = static_cast<double>(Microseconds() - LastCallTime()) / 1e6;
        EXPECT_GE(Seconds, 4.9) << "the box came before the call had run 5 s";
        RecordProperty("SecondsBeforeTheBox", std::to_string(Seconds));
    }
    const std::wstring Text = BoxText(Box);
    RecordProperty("BoxText", Utf8(Text));
    EXPECT_TRUE(Text.starts_with(std::wstring(Case.Call) + L" has not returned for "))
        << "the box says \"" << Text << "\"";
    const wchar_t* const Meanwhile = Case.Answering
                                         ? L"DeviceTest still responds, but makes no other call into the library until "
                                           L"this one returns, so nothing is read from it meanwhile."
                                         : L"DeviceTest cannot respond until it returns.";
    EXPECT_NE(Text.find(Meanwhile), std::wstring::npos) << Utf8(Text);
    EXPECT_EQ(WindowText(Box), L"Devicetest") << "the box's caption is not the application's title";
    EXPECT_EQ(GetWindow(Box, GW_OWNER), nullptr) << "the box belongs to " << Describe(GetWindow(Box, GW_OWNER));
    EXPECT_NE(GetWindowLongW(Box, GWL_EXSTYLE) & WS_EX_TOPMOST, 0) << "the box is not top-most";
    EXPECT_TRUE(WindowText(GetDlgItem(Box, IDABORT)).starts_with(L"End"));
    EXPECT_TRUE(WindowText(GetDlgItem(Box, IDCANCEL)).starts_with(L"Wait"));
    EXPECT_EQ(ErrorBoxes().size(), Case.UnderFaultBox ? 1u : 0u)
        << "boxes of the program's besides the one about the call";

    switch (Case.Then) {
        case THangEnd::End:
            ASSERT_NO_FATAL_FAILURE(ClickBoxButton(Box, IDABORT));
            EXPECT_TRUE(WaitUntil([&] { return Ended(); }, 2s)) << "End does not end the program";
            return;  // the teardown expects exit code 0
        case THangEnd::ReturnsByItself:
            EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(Box); }, 5s))
                << "the box stays after the call returned";
            EXPECT_TRUE(WaitUntil([&] { return FindForm() && GetForegroundWindow() == Form; }, 2s))
                << "the window is not in front again; the front is " << Describe(GetForegroundWindow());
            break;
        case THangEnd::WaitThenReturns: {
            ASSERT_NO_FATAL_FAILURE(ClickBoxButton(Box, IDCANCEL));
            EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(Box); }, 1s)) << "Wait does not close the box";
            ASSERT_FALSE(WaitUntil([&] { return Ended(); }, 500ms)) << "Wait ended the program";
            // The call returns well before the box would come again; the polls that follow say so.
            const size_t Polls = PollCount();
            bool CameAgain = false;
            EXPECT_TRUE(WaitUntil(
                [&] {
                    CameAgain = CameAgain || IsWindowVisible(Box);
                    return PollCount() > Polls;
                },
                3s + 3s))
                << "the call never returned";
            EXPECT_FALSE(CameAgain || WaitUntil([&] { return IsWindowVisible(Box) != FALSE; }, 500ms))
                << "the box came again";
            break;
        }
    }
    // The window is the user's again: it answers, takes typed text and follows the status.
    ASSERT_TRUE(FindForm());
    DWORD_PTR Ignored = 0;
    ASSERT_TRUE(Answers(Form, WM_NULL, 0, 0, Ignored)) << "the window does not answer";
    ASSERT_NO_FATAL_FAILURE(BringToFront(Form));
    PressKeys({VK_CONTROL, VK_END});
    TypeLetters("back");
    EXPECT_TRUE(WaitUntil([&] { return WindowText(Memo).ends_with(L"back"); }, 2s))
        << "the memo holds \"" << WindowText(Memo) << "\"";
    for (const int Status : {1, 0, 1}) {
        SetStatus(Status);
        EXPECT_TRUE(WaitUntil([&] { return (IsWindowEnabled(Button) != FALSE) == (Status != 0); }, 2s))
            << "RESTART does not follow the status " << Status;
    }
    EXPECT_EQ(HangBox(), nullptr) << "the box came again";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HangingLibrary,
    ::testing::Values(
        THangCase{"QEL_GetStatusNeverReturnsFromItsTwentiethCall", "QEL_GetStatus hang-after 19", false,
                  L"QEL_GetStatus of qelapi2.dll", THangEnd::End},
        THangCase{"QEL_GetStatusTakesLongerThanTheBoxOnce", "QEL_GetStatus sleep-once {sleep}", false,
                  L"QEL_GetStatus of qelapi2.dll", THangEnd::ReturnsByItself},
        THangCase{"WaitThenTheCallReturns", "QEL_GetStatus sleep-once {sleep}", false, L"QEL_GetStatus of qelapi2.dll",
                  THangEnd::WaitThenReturns},
        THangCase{"QEL_InitNeverReturns", "QEL_Init hang-after 0", false, L"QEL_Init of qelapi2.dll", THangEnd::End},
        // Nothing in the program may allocate from then on: the box must come all the same.
        THangCase{"QEL_GetStatusNeverReturnsHoldingTheHeapsLocks", "QEL_GetStatus hang-holding-heaps-after 19", false,
                  L"QEL_GetStatus of qelapi2.dll", THangEnd::End},
        THangCase{"QEL_RestartNeverReturnsAfterAClick", "QEL_Restart hang-after 0", true, L"QEL_Restart of qelapi2.dll",
                  THangEnd::End},
        THangCase{"DllMainNeverReturns", nullptr, false, L"The initialisation (DllMain) of qelapi2.dll", THangEnd::End},
        // The poll runs inside the error box's own loop, and hangs there: both boxes are open.
        THangCase{"QEL_GetStatusHangsWhileAnErrorBoxIsOpen", "QEL_Init access\nQEL_GetStatus hang-after 19", false,
                  L"QEL_GetStatus of qelapi2.dll", THangEnd::End, true},
        // The call waits in a message loop of the library's, with no window of its own open.
        THangCase{"QEL_GetStatusWaitsInAMessageLoopForLong", "QEL_GetStatus pump 60000", false,
                  L"QEL_GetStatus of qelapi2.dll", THangEnd::End, false, true},
        // The first poll faults holding a std::mutex, whose lock_guard's cleanup the fault's
        // unwinding does not run: the next poll, once the fault's box is answered, waits for it.
        THangCase{"QEL_GetStatusWaitsForAMutexThatAFaultLeftHeld", "QEL_GetStatus mutex-access", false,
                  L"QEL_GetStatus of qelapi2.dll", THangEnd::End, false, false, nullptr, nullptr, false, true},
        // The library's code that the program's message loop runs outside every call.
        THangCase{"AWindowProcedureOfTheLibraryNeverReturns", "QEL_Init window-hang", false,
                  L"A window procedure of qelapi2.dll (message WM_TIMER)", THangEnd::End},
        THangCase{"ATimerCallbackOfTheLibraryNeverReturns", "QEL_Init timer-hang", false,
                  L"A timer callback of qelapi2.dll", THangEnd::End},
        THangCase{"AHookOfTheLibraryNeverReturns", "QEL_Init hook-hang", false,
                  L"A hook procedure of qelapi2.dll (WH_GETMESSAGE)", THangEnd::End},
        // A forwarded entry point loads the library that it leads to as it is looked up.
        THangCase{"TheLookupOfAnEntryPointForwardedToALibraryThatHangsNeverReturns", nullptr, false,
                  L"The lookup of QEL_GetStatus in qelapi2.dll", THangEnd::End, false, false,
                  L"forwards-status-to-hanging", L"qelhang.dll"},
        // Its DllMain waits for a thread of its own as it is unloaded, which needs the loader's lock
        // to end.
        THangCase{"TheUnloadingNeverReturns", "QEL_Init detach-waits-for-thread", false,
                  L"The unloading (DllMain) of qelapi2.dll", THangEnd::End, false, false, nullptr, nullptr, true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    int Count = 0;
    wchar_t** Arguments = CommandLineToArgvW(GetCommandLineW(), &Count);
    const std::pair<std::wstring_view, fs::path*> Options[] = {
        {L"--program=", &Build.Program},
        {L"--program-with-broken-form=", &Build.ProgramWithBrokenForm},
        {L"--program-failing-at-start=", &Build.ProgramFailingAtStart},
        {L"--scripted-device=", &Build.ScriptedDevice},
        {L"--devices=", &Build.Devices},
        {L"--other-bitness-device=", &Build.OtherBitnessDevice}};
    for (int Index = 1; Index < Count; ++Index) {
        const std::wstring_view Argument = Arguments[Index];
        for (const auto& [Prefix, Path] : Options)
            if (Argument.starts_with(Prefix))
                *Path = WindowsPath(std::wstring(Argument.substr(Prefix.size())));
    }
    LocalFree(Arguments);
    if (Build.Program.empty() || Build.ProgramWithBrokenForm.empty() || Build.ProgramFailingAtStart.empty() ||
        Build.ScriptedDevice.empty() || Build.Devices.empty()) {
        fprintf(stderr,
                "usage: EndToEndTest --program=DeviceTest.exe --program-with-broken-form=EXE "
                "--program-failing-at-start=EXE --scripted-device=qelapi2.dll "
                "--devices=FOLDER [--other-bitness-device=qelapi2.dll]\n");
        return 2;
    }
    return RUN_ALL_TESTS();
}
