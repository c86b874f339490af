// End-to-end: the window as designed, and what the user does in it with the keyboard and mouse:
// focus, RESTART and the status, typing, pasting, closing, and the show command at start.
#include "EndToEnd.h"

#include <climits>
#include <cstring>

namespace {

// The status is 0 throughout, so RESTART is expected disabled, as the last field of its row in the
// table below says.
TEST_F(EndToEnd, WindowIsLaidOutAsDesigned)
{
    UseScriptedDevice();
    SetStatus(0);
    ASSERT_NO_FATAL_FAILURE(Start());

    EXPECT_EQ(WindowText(Form), L"Form2");
    RECT Client{};
    GetClientRect(Form, &Client);
    // The client area is compared rather than the whole window, because the frame around it varies
    // in thickness with the system's theme and settings.
    EXPECT_EQ(Client.right - Client.left, 426);
    EXPECT_EQ(Client.bottom - Client.top, 293);
    const LONG FormStyle = GetWindowLongW(Form, GWL_STYLE);
    const std::pair<LONG, const char*> FormStyles[] = {{WS_CAPTION, "caption"},
                                                       {WS_THICKFRAME, "sizing frame"},
                                                       {WS_SYSMENU, "system menu"},
                                                       {WS_MINIMIZEBOX, "minimise box"},
                                                       {WS_MAXIMIZEBOX, "maximise box"}};
    // Comparing with the whole mask matters for WS_CAPTION, which is two bits, WS_BORDER and
    // WS_DLGFRAME: a mere test for nonzero would pass with only one of them set.
    for (const auto& [Style, Name] : FormStyles)
        EXPECT_EQ(FormStyle & Style, Style) << "the window has no " << Name;

    // Bounds holds left, top, right and bottom within the parent, not a size: the memo's {120,
    // 144, 305, 233} is 185 wide and 89 high, RESTART's is 75 by 25. Style and ExStyle list bits
    // that must be set, AbsentStyle bits that must be clear. Without ES_AUTOHSCROLL a multiline
    // edit control wraps its lines at its own width.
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
        // A mask of 0, as in RESTART's row, lets this check pass whatever the style is; the same
        // holds for ExStyle below.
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
    // This asks the dialog manager for the next stop before a key is pressed, so that a wrong tab
    // order can be told from a key that went astray. FALSE asks for the next control, not the
    // previous one.
    EXPECT_EQ(GetNextDlgTabItem(Form, Memo, FALSE), Button) << "the tab order does not lead from the memo to RESTART";
    ASSERT_NO_FATAL_FAILURE(BringToFront(Form));
    PressKeys({VK_TAB});
    EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Button; }, 1s))
        << "after Tab the focus is on " << Describe(FocusedWindow());
    // RESTART is the last stop, so this Tab has to wrap round to the memo.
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
    // A 0 stands on both sides of each nonzero status, so every later row has to change the
    // button's state. The value -1 catches a test for greater than zero, and INT_MIN, whose low 16
    // bits are all 0, catches a status cut down to a shorter integer.
    const std::pair<int, bool> Statuses[] = {{0, false}, {1, true},       {0, false}, {-1, true},
                                             {0, false}, {INT_MIN, true}, {0, false}};
    for (const auto& [Status, Enabled] : Statuses) {
        SCOPED_TRACE(testing::Message() << "status " << Status);
        SetStatus(Status);
        EXPECT_TRUE(WaitUntil([&] { return (IsWindowEnabled(Button) != FALSE) == Enabled; }, 1s))
            << "RESTART does not follow within " << Scaled(1s).count() << " ms";
        // The state is looked at again after further polls, since the wait above would also be
        // content with a button that flickers through the right state once.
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
    // The length of the call log serves as a mark: CallsBesidesPolls(Before) leaves out what was
    // logged earlier, such as QEL_Init.
    const size_t Before = Calls().size();

    ASSERT_NO_FATAL_FAILURE(ClickRestart());

    ASSERT_TRUE(WaitUntil([&] { return CallsBesidesPolls(Before).size() >= 2; }, 2s)) << "the click calls too little";
    // Two calls are enough to end the wait above. These polls give a surplus third call time to be
    // logged, so that the exact comparison can find it.
    ASSERT_TRUE(WaitForPolls(3));
    EXPECT_EQ(CallsBesidesPolls(Before), (std::vector<std::string>{"QEL_Restart", "Mode_SwitchToAT"}));
    EXPECT_TRUE(WaitUntil([&] { return FocusedWindow() == Memo; }, 1s))
        << "the focus is on " << Describe(FocusedWindow());

    // A new line at the end: Return must stay in the memo rather than press a default button.
    PressKeys({VK_CONTROL, VK_END});
    PressKeys({VK_RETURN});
    TypeLetters("abc");
    // An edit control keeps a line break as the two characters \r\n, so one Return adds both.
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
    // Closing before the library is in use would prove nothing about its release, so some polls
    // have to come first.
    ASSERT_TRUE(WaitForPolls(3));
    EXPECT_EQ(CloseProgram(), 0u);
    const std::vector<std::string> Made = Calls();
    // Calling back() on an empty vector is undefined, hence an ASSERT, which leaves the test here.
    ASSERT_FALSE(Made.empty());
    // The entry must be the last one: a library call logged after it fails the test just as a
    // missing one does.
    EXPECT_EQ(Made.back(), "detach") << "the library was not unloaded before the process ended";
}

// Puts Text on the clipboard, as another program's copy would.
void CopyToClipboard(const std::wstring& Text)
{
    // A failed ASSERT only returns from this function, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(OpenClipboard(nullptr)) << "the clipboard is busy, error " << GetLastError();
    EmptyClipboard();
    // The clipboard format needs the terminating null, and GlobalAlloc counts bytes: 10 characters
    // take (10 + 1) * 2 = 22.
    const size_t Bytes = (Text.size() + 1) * sizeof(wchar_t);
    HGLOBAL Memory = GlobalAlloc(GMEM_MOVEABLE, Bytes);
    if (Memory) {
        std::memcpy(GlobalLock(Memory), Text.c_str(), Bytes);
        GlobalUnlock(Memory);
        // Once this succeeds the system owns the memory, which must then not be freed here; only a
        // refused block is still ours.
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
    // The caret goes to the end first, so that the paste is added after the initial text instead
    // of landing within it.
    PressKeys({VK_CONTROL, VK_END});
    PressKeys({VK_CONTROL, 'V'});
    const std::wstring Expected = InitialMemoText + Text;
    // The length alone is polled while the paste arrives; the full text is compared once,
    // afterwards.
    EXPECT_TRUE(WaitUntil([&] { return WindowText(Memo).size() == Expected.size(); }, 2s))
        << "the memo holds " << WindowText(Memo).size() << " characters of " << Expected.size();
    EXPECT_EQ(WindowText(Memo), Expected);
}

// Minimised selects the branch of the test: true expects an untouched library until the window is
// restored, false expects a maximised window at once.
struct TShowCase {
    const char* Name;
    int ShowCommand;
    bool Minimised;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TShowCase; otherwise the parameter would be printed as raw bytes.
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
        // The whole log is compared, polls included, so neither QEL_Init nor a single status query
        // may have happened yet.
        EXPECT_EQ(Calls(), std::vector<std::string>{}) << "the library is used before the window is seen";
        EXPECT_TRUE(IsIconic(Form));
        // The restore is posted as the system menu would send it, and from here both cases meet
        // the same expectations.
        PostMessageW(Form, WM_SYSCOMMAND, SC_RESTORE, 0);
        EXPECT_TRUE(WaitUntil([&] { return !IsIconic(Form) && IsWindowVisible(Form); }, 2s)) << "not restored";
    } else {
        EXPECT_TRUE(WaitUntil([&] { return IsZoomed(Form) != FALSE; }, 2s)) << "not maximised";
    }
    ASSERT_TRUE(WaitUntil([&] { return PollCount() >= 2; }, 2s)) << "the status is not polled";
    // The next check filters the polls out and so cannot see their order; this one shows that
    // QEL_Init came before the first of them.
    EXPECT_EQ(Calls().front(), "QEL_Init(0)");
    EXPECT_EQ(CallsBesidesPolls(), std::vector<std::string>{"QEL_Init(0)"});
    EXPECT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 1s))
        << "RESTART does not follow the status";
}

// The lambda turns Name into part of the test's name, so each Name must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Startup, ShowCommand,
                         ::testing::Values(TShowCase{"Maximised", SW_SHOWMAXIMIZED, false},
                                           TShowCase{"MinimisedWithoutActivation", SW_SHOWMINNOACTIVE, true}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
