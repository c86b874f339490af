// The end-to-end tests' shared helpers, and their entry, which reads the build's paths.
#include "EndToEnd.h"

#include <shellapi.h>

#include <cstdio>
#include <system_error>

TBuildPaths Build;

namespace {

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

}  // namespace

// Sends Message to a window of another process and says whether it answered within Limit, scaled
// for the machine. Never with SMTO_ABORTIFHUNG: the system calls a window hung once its thread
// has read no message for 5 s, a limit that no machine stretches, and a start under emulation,
// with a cold Wine server, keeps the thread busy longer than that.
bool Answers(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, DWORD_PTR& Result,
             std::chrono::milliseconds Limit)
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

// The top-level windows of one class that belong to one process, hidden ones included.
std::vector<HWND> TopLevelWindows(DWORD ProcessId, const wchar_t* ClassName)
{
    TWindowSearch Search{ProcessId, ClassName, {}};
    EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&Search));
    return Search.Found;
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
