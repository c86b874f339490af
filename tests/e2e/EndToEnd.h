// What the end-to-end tests share: the build's paths, reading and driving the windows of another
// process, the case's files, and the fixture that runs the real program from a folder of its own.
#pragma once

#include "ChildProcess.h"
#include "Narrow.h"
#include "Wait.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;
// The fixture's limits, and every case's, are written in seconds and milliseconds.
using namespace std::chrono_literals;

// What the build hands over on the command line.
struct TBuildPaths {
    fs::path Program, ProgramWithBrokenForm, ProgramFailingAtStart, ScriptedDevice, Devices, OtherBitnessDevice;
};
extern TBuildPaths Build;

// Sends Message to a window of another process and says whether it answered within Limit, scaled
// for the machine. Never with SMTO_ABORTIFHUNG: the system calls a window hung once its thread
// has read no message for 5 s, a limit that no machine stretches, and a start under emulation,
// with a cold Wine server, keeps the thread busy longer than that.
bool Answers(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam, DWORD_PTR& Result,
             std::chrono::milliseconds Limit = 2s);

// The text of a window of another process as that window itself tells it: a control's own
// text (an edit's content) is not what GetWindowTextW would read across processes.
std::wstring WindowText(HWND Window);

// ASCII text, such as a number, as wide text.
std::wstring Widened(std::string_view Text);

std::wstring ClassNameOf(HWND Window);
std::wstring Describe(HWND Window);

// The top-level windows of one class that belong to one process, hidden ones included.
std::vector<HWND> TopLevelWindows(DWORD ProcessId, const wchar_t* ClassName);

// Wine's crash dialog about the program, shown by its debugger after an unhandled fault.
HWND FindCrashDialog(const std::wstring& ProgramName);

RECT BoundsInParent(HWND Control);
POINT CentreOnScreen(HWND Window);

// Presses the keys in order and releases them in reverse, as a hand does with a chord.
void PressKeys(std::initializer_list<WORD> Chord);

// Types lower-case letters, one key each.
void TypeLetters(std::string_view Letters);

void ClickAt(POINT Point);

// Keyboard input goes to the foreground window, so that is where it must be first.
void BringToFront(HWND Window);

bool IsWine();

fs::path FreshFolder();

std::string ReadWholeFile(const fs::path& Path);

// Replaces the file in one step, so that the device never reads it half written. A failure
// throws, which ends the case: nothing after it would mean anything.
void WriteWholeFile(const fs::path& Path, std::string_view Text);

inline const wchar_t* const InitialMemoText = L"Press RESTART and write here :)";

// One run of the program from its own folder, with whatever library the case puts beside it.
// The teardown closes the window as a user would and expects the process to end with 0.
class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override { Folder = FreshFolder(); }

    void TearDown() override
    {
        if (Process) {
            const DWORD ExitCode = CloseProgram();
            EXPECT_EQ(ExitCode, 0u) << "exit code 0x" << std::hex << ExitCode;
            Process.reset();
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
        const auto Forms = TopLevelWindows(Process->Id(), L"TForm2");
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
        const TKernelHandle Output(CreateFileW((Folder / L"output.txt").c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &Inheritable,
                                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        const TKernelHandle Input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inheritable,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        try {
            Process.emplace(Program, TStartup{L"", Folder, ShowCommand, 0, Input.get(), Output.get(), Output.get()});
        } catch (const std::system_error& Error) {
            FAIL() << "cannot start " << Program << ", error " << Error.code().value();
        }
    }

    // An unhandled fault hands the program to the system's debugger, which waits for a user.
    bool Crashed() const
    {
        BOOL Debugged = FALSE;
        return CheckRemoteDebuggerPresent(Process->Handle(), &Debugged) && Debugged;
    }

    bool Ended() const { return Process->Ended(); }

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
            TerminateProcess(Process->Handle(), 0xDEAD);
            Process->WaitForEnd(WaitLimitMs(5s));
        }
        return Process->ExitCode();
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
        std::vector<HWND> Boxes = TopLevelWindows(Process->Id(), L"#32770");
        std::erase_if(Boxes, [](HWND Box) { return !IsWindowVisible(Box); });
        return Boxes;
    }

    // The visible box that offers End: the program's box about a call that hangs, which a process
    // that the program started shows.
    HWND HangBox() const
    {
        for (const TProcessEntry& Child : ChildProcesses(Process->Id()))
            for (HWND Box : TopLevelWindows(Child.Id, L"#32770"))
                if (IsWindowVisible(Box) && GetDlgItem(Box, IDABORT))
                    return Box;
        return nullptr;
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
    std::optional<TChildProcess> Process;
    HWND Form = nullptr, Memo = nullptr, Button = nullptr;
};
