// End-to-end: a library whose call, initialisation, unloading or callback never returns, or takes
// long: the box that names it, and the user's End or Wait.
#include "EndToEnd.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {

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
    RecordProperty("BoxText", Narrow(Text));
    EXPECT_TRUE(Text.starts_with(std::wstring(Case.Call) + L" has not returned for "))
        << "the box says \"" << Text << "\"";
    const wchar_t* const Meanwhile = Case.Answering
                                         ? L"DeviceTest still responds, but makes no other call into the library until "
                                           L"this one returns, so nothing is read from it meanwhile."
                                         : L"DeviceTest cannot respond until it returns.";
    EXPECT_NE(Text.find(Meanwhile), std::wstring::npos) << Narrow(Text);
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
