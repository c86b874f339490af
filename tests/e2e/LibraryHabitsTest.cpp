// End-to-end: libraries with habits of their own that are no fault: a message loop inside a call,
// a box of their own, the C calling convention, floating-point settings of their own.
#include "EndToEnd.h"

#include <algorithm>

namespace {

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

}  // namespace
