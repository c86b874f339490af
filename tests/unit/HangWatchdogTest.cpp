// Tests of the watch of calls into outside code, the schedule of the box about a call that hangs,
// and the box itself, on a thread whose guarded call hangs for real.
#include "CallWatch.h"
#include "FaultGuard.h"
#include "HangWatchdog.h"
#include "Modules.h"
#include "SysUtils.h"
#include "Wait.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TClock = TCallWatch::TClock;

// Only the addresses are used, as the identities of two functions; neither is called or read.
const int FunctionA = 0, FunctionB = 0;

// Each look uses up the note of an answer. Two notes before one look count as one, so the look at
// 250 ms says true and the one at 500 ms, with no new note, says false.
TEST(CallWatch, TellsWhetherTheThreadAnsweredMessagesSinceTheLookBefore)
{
    TCallWatch Watch;
    // Time is handed to each look, so the test needs no sleeping: any start will do.
    const TClock::time_point Start{};
    Watch.Enter(&FunctionA);
    EXPECT_FALSE(Watch.Look(Start)->Answering);
    Watch.NoteAnswered();
    Watch.NoteAnswered();
    EXPECT_TRUE(Watch.Look(Start + 250ms)->Answering);
    EXPECT_FALSE(Watch.Look(Start + 500ms)->Answering) << "the thread stopped answering";
    Watch.Leave();
}

TEST(CallWatch, TellsTheCallInProgressAndHowLongTheLooksHaveSeenIt)
{
    TCallWatch Watch;
    const TClock::time_point Start{};
    EXPECT_FALSE(Watch.Look(Start));

    Watch.Enter(&FunctionA, L"A");
    std::optional<TCallWatch::TCall> Call = Watch.Look(Start + 1s);
    ASSERT_TRUE(Call);
    EXPECT_EQ(Call->Function, &FunctionA);
    EXPECT_STREQ(Call->Name, L"A");
    EXPECT_EQ(Call->Running, 0s) << "a call is timed from the first look that finds it";
    Call = Watch.Look(Start + 4s);
    ASSERT_TRUE(Call);
    // 4 s less the 1 s of the first look that found the call.
    EXPECT_EQ(Call->Running, 3s);
    // The number identifies this one call, which the function's address cannot do when the same
    // function is called twice.
    const unsigned First = Call->Sequence;

    // A call inside it is part of it.
    Watch.Enter(&FunctionB);
    // This ends only the inner call. The outer one must keep its number, function and first look:
    // 5 s less 1 s gives the 4 s below.
    Watch.Leave();
    Call = Watch.Look(Start + 5s);
    ASSERT_TRUE(Call);
    EXPECT_EQ(Call->Sequence, First);
    EXPECT_EQ(Call->Function, &FunctionA);
    EXPECT_EQ(Call->Running, 4s);

    Watch.Leave();
    EXPECT_FALSE(Watch.Look(Start + 6s));

    // The next call, even of the same function, starts from nothing.
    Watch.Enter(&FunctionA, L"A");
    Call = Watch.Look(Start + 7s);
    ASSERT_TRUE(Call);
    EXPECT_NE(Call->Sequence, First);
    EXPECT_EQ(Call->Running, 0s);
    Watch.Leave();
}

// Leaving and claiming exclude each other: whichever comes first wins, and the other returns
// false. The claim is made with the result of an earlier look, which may be out of date by then.
TEST(CallWatch, AClaimedCallNeverLeavesAndAReturnedOneCannotBeClaimed)
{
    TClaimableCallWatch Watch;
    Watch.Enter(&FunctionA);
    const std::optional<TCallWatch::TCall> Returned = Watch.Look({});
    ASSERT_TRUE(Returned);
    EXPECT_TRUE(Watch.LeaveUnlessClaimed());
    EXPECT_FALSE(Watch.Claim(*Returned)) << "the call had returned";

    Watch.Enter(&FunctionA);
    const std::optional<TCallWatch::TCall> Hanging = Watch.Look({});
    ASSERT_TRUE(Hanging);
    EXPECT_TRUE(Watch.Claim(*Hanging));
    EXPECT_FALSE(Watch.LeaveUnlessClaimed()) << "the watchdog had claimed the call";
}

TEST(CallWatch, NamesACallByItsOwnNameElseByItsFunctionsElseByItsAddress)
{
    // Static, because a name registered for an address stays findable by it; the address of a
    // local could later belong to another object.
    static const int Named = 0, Unnamed = 0;
    NameFunction(&Named, L"Named of some.dll");
    // The fields are sequence number, function, own name and running time. The own name wins
    // although the function has a registered one.
    EXPECT_EQ(CallName({1, &Named, KeptName(L"the initialisation (DllMain) of some.dll"), {}}),
              L"the initialisation (DllMain) of some.dll");
    EXPECT_EQ(CallName({1, &Named, nullptr, {}}), L"Named of some.dll");
    EXPECT_TRUE(CallName({1, &Unnamed, nullptr, {}}).starts_with(L"the function at address "));
    // This compares pointers, not text. The second name is joined at run time, so the two cannot
    // be equal merely because the compiler merged equal literals.
    EXPECT_EQ(KeptName(L"same"), KeptName(std::wstring(L"sa") + L"me")) << "one copy of each name";
}

// One step of a case: a look at a time, finding the call of a sequence number (0 for none), or the
// user's Wait; and what the box does then.
struct TStep {
    // Time since the start of the case.
    TClock::duration At;
    unsigned Call;  // odd: a call; 0: none; Wait: the user chose to wait
    THangSchedule::TAction Expected;
    bool WaitsForTheUser = false;  // the call waits in a window of outside code's own
};
// Even, so that it cannot be mistaken for a call's number; the cases use 1 and 3.
constexpr unsigned Wait = 2;

struct TScheduleCase {
    const char* Name;
    std::vector<TStep> Steps;
};

TEST(HangSchedule, ShowsAfterTheFirstLimitAgainAfterWaitAndHidesWhenTheCallReturns)
{
    using enum THangSchedule::TAction;
    // The times lie on both sides of each limit. Wait chosen at 6 s keeps the box away at 35 s and
    // lets it return at 36 s. A call last seen waiting for the user at 60 s gets no box at 64.9 s
    // but one at 65 s. A new call first seen at 6 s hides the box of the call before and gets its
    // own at 11 s.
    const TScheduleCase Cases[] = {
        {"ShowsOnlyOnceTheCallHasRunFiveSeconds",
         {{0s, 1, None}, {4900ms, 1, None}, {5s, 1, Show}, {5250ms, 1, Update}, {6s, 1, Update}}},
        {"ACallThatReturnsInTimeShowsNothing", {{0s, 1, None}, {4s, 1, None}, {4250ms, 0, None}, {10s, 0, None}}},
        {"HidesWhenTheCallReturns", {{0s, 1, None}, {5s, 1, Show}, {8s, 0, Hide}, {9s, 0, None}}},
        {"EachCallHasItsOwnFiveSeconds", {{0s, 1, None}, {5s, 1, Show}, {6s, 3, Hide}, {10s, 3, None}, {11s, 3, Show}}},
        {"WaitHidesTheBoxForThirtySecondsMore",
         {{0s, 1, None},
          {5s, 1, Show},
          {6s, 1, Update},
          {6s, Wait, None},
          {6250ms, 1, None},
          {35s, 1, None},
          {36s, 1, Show},
          {37s, 1, Update},
          {37s, Wait, None},
          {66s, 1, None},
          {67s, 1, Show}}},
        {"NoBoxWhileTheCallWaitsForTheUserAndFiveSecondsAfter",
         {{0s, 1, None},
          {5s, 1, None, true},
          {60s, 1, None, true},
          {61s, 1, None},
          {64900ms, 1, None},
          {65s, 1, Show}}},
        {"TheBoxGoesWhenTheCallTurnsToWaitForTheUser",
         {{0s, 1, None}, {5s, 1, Show}, {6s, 1, Hide, true}, {7s, 1, None, true}, {11s, 1, None}, {12s, 1, Show}}},
        {"WaitThenTheCallReturnsShowsNothingMore",
         {{0s, 1, None}, {5s, 1, Show}, {5s, Wait, None}, {7s, 0, None}, {7250ms, 3, None}, {36s, 3, Show}}},
    };
    for (const TScheduleCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        THangSchedule Schedule({5s, 30s});
        TClock::duration FirstSeen{};
        unsigned Seen = 0;
        for (const TStep& Step : Case.Steps) {
            // Wait is told no time, so the thirty seconds count from the look before; each such
            // step therefore repeats the time of that look. Skipping the rest leaves Seen alone,
            // so the call goes on ageing instead of starting anew, and the step's Expected is not
            // checked.
            if (Step.Call == Wait) {
                Schedule.Wait();
                continue;
            }
            std::optional<TCallWatch::TCall> Call;
            if (Step.Call) {
                // Ages the call as TCallWatch does: a changed number starts at 0. Call 3, first
                // seen at 6 s, has run 5 s at 11 s.
                if (Step.Call != Seen)
                    FirstSeen = Step.At;
                Call = TCallWatch::TCall{Step.Call, &FunctionA, nullptr, Step.At - FirstSeen};
            }
            Seen = Step.Call;
            EXPECT_EQ(Schedule.Decide(Call, Step.WaitsForTheUser), Step.Expected)
                << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(Step.At).count() << " ms";
        }
    }
}

TEST(HangText, NamesTheCallHowLongItHasRunAndWhatFollows)
{
    // Seconds are cut, not rounded: 6.9 s reads as 6.
    EXPECT_EQ(HangText(L"DeviceTest", L"QEL_GetStatus of qelapi2.dll", 6900ms),
              L"QEL_GetStatus of qelapi2.dll has not returned for 6 seconds. DeviceTest cannot respond until it "
              L"returns.\r\n\r\nEnd DeviceTest now, or wait: this box closes by itself as soon as the call returns.");
    // The full stop in the searched text makes sure that one second is not written as a plural.
    EXPECT_NE(HangText(L"P", L"C", 1s).find(L"for 1 second."), std::wstring::npos);
    // A name that begins in lower case begins the sentence in upper case.
    EXPECT_TRUE(HangText(L"P", L"the unloading (DllMain) of some.dll", 5s)
                    .starts_with(L"The unloading (DllMain) of some.dll has not returned for 5 seconds."));
    // A call that runs a message loop leaves the window answering: the box must not say otherwise.
    EXPECT_EQ(HangText(L"DeviceTest", L"QEL_GetStatus of qelapi2.dll", 6900ms, true),
              L"QEL_GetStatus of qelapi2.dll has not returned for 6 seconds. DeviceTest still responds, but makes no "
              L"other call into the library until this one returns, so nothing is read from it meanwhile.\r\n\r\n"
              L"End DeviceTest now, or wait: this box closes by itself as soon as the call returns.");
}

// --- The box, on a thread that hangs for real -------------------------------------------------

const wchar_t* const BoxTitle = L"HangWatchdogTest box";

// Called by EnumWindows for each top-level window: TRUE goes on to the next, FALSE stops at the
// match. Windows of this process are passed over, since the box must belong to another one; #32770
// is the system's class for dialogs.
BOOL CALLBACK MatchBox(HWND Window, LPARAM Found)
{
    DWORD Process = 0;
    GetWindowThreadProcessId(Window, &Process);
    wchar_t Class[32] = {}, Caption[64] = {};
    GetClassNameW(Window, Class, 32);
    GetWindowTextW(Window, Caption, 64);
    if (Process == GetCurrentProcessId() || !IsWindowVisible(Window) || std::wstring(Class) != L"#32770" ||
        std::wstring(Caption) != BoxTitle)
        return TRUE;
    *reinterpret_cast<HWND*>(Found) = Window;
    return FALSE;
}

// The box of this process's watchdog, while it is visible; else null. Another process shows it.
HWND FindVisibleBox()
{
    HWND Found = nullptr;
    // The result says nothing here: EnumWindows also returns FALSE when the callback stops it.
    // Found stays null if nothing matched.
    EnumWindows(&MatchBox, reinterpret_cast<LPARAM>(&Found));
    return Found;
}

// Cuts the text at 511 characters. A null window gives an empty text, so a missing control fails
// the comparison that follows and not the helper.
std::wstring TextOf(HWND Window)
{
    wchar_t Text[512] = {};
    GetWindowTextW(Window, Text, 512);
    return Text;
}

// Made by the test before the call and set by its observer; WaitForRelease waits for it.
HANDLE Release = nullptr;
// Volatile on both levels, so that the compiler can neither assume the null nor drop the read: the
// fault has to happen at run time.
volatile int* volatile NullAddress = nullptr;

// Outside code that does not return until the test lets it.
DWORD __stdcall WaitForRelease()
{
    // The limit keeps a failed test from hanging for good. The result tells the two ends apart:
    // WAIT_OBJECT_0 when released, WAIT_TIMEOUT otherwise.
    return WaitForSingleObject(Release, static_cast<DWORD>(Scaled(60s).count()));
}

// What the observing thread saw of the box while this thread hung in the call.
struct TObserved {
    // Each flag starts at the value that fails its check, hence Owned at true. The observer writes
    // them, and the test reads them only after joining it.
    bool Shown = false, TopMost = false, Owned = true, HasIcon = false, HiddenByWait = false, ShownAgain = false;
    std::wstring Text, EndButton, WaitButton;
};

TEST(HangWatchdog, ABoxNamesTheCallThatHangsComesAgainAfterWaitAndGoesWhenTheCallReturns)
{
    Release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(Release, nullptr);
    NameFunction(reinterpret_cast<const void*>(&WaitForRelease), L"WaitForRelease of the test");
    // The first limit is short to keep the test quick; the second is the one named on the Wait
    // button, "Wait 2 seconds more".
    THangWatchdog Watchdog(BoxTitle, {300ms, 2s});
    Watchdog.BeginWatching();
    EXPECT_EQ(FindVisibleBox(), nullptr) << "a box before any call";

    TObserved Observed;
    // The looking needs a thread of its own, because the test's thread is stuck in the guarded
    // call until this one sets the event.
    std::thread Observer([&] {
        HWND Box = nullptr;
        Observed.Shown = WaitUntil([&] { return (Box = FindVisibleBox()) != nullptr; }, 5s);
        if (Observed.Shown) {
            Observed.TopMost = (GetWindowLongW(Box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
            Observed.Owned = GetWindow(Box, GW_OWNER) != nullptr;
            Observed.HasIcon = SendDlgItemMessageW(Box, 0x0014, STM_GETICON, 0, 0) != 0;
            Observed.Text = TextOf(GetDlgItem(Box, 0xFFFF));
            Observed.EndButton = TextOf(GetDlgItem(Box, IDABORT));
            Observed.WaitButton = TextOf(GetDlgItem(Box, IDCANCEL));
            // Acts as a press of the Wait button. Posted, so the observer does not wait for the
            // box to handle it.
            PostMessageW(Box, WM_COMMAND, IDCANCEL, 0);
            Observed.HiddenByWait = WaitUntil([&] { return !IsWindowVisible(Box); }, 2s);
            // Watches the same handle as before: the box is expected to be hidden and shown again,
            // not made anew.
            Observed.ShownAgain = WaitUntil([&] { return IsWindowVisible(Box) != FALSE; }, 5s);
        }
        // Outside the condition, so that the call is let go even when no box appeared.
        SetEvent(Release);
    });
    const DWORD Result = CallGuarded(&WaitForRelease);
    // Joined before the handle is closed and the results are read, as the observer uses both.
    Observer.join();
    CloseHandle(Release);

    EXPECT_EQ(Result, WAIT_OBJECT_0) << "the call was not let go by the observer";
    ASSERT_TRUE(Observed.Shown) << "no box while the call hung";
    EXPECT_TRUE(Observed.TopMost);
    EXPECT_FALSE(Observed.Owned) << "a box owned by the hung window would hang with it";
    EXPECT_TRUE(Observed.HasIcon);
    EXPECT_TRUE(Observed.Text.starts_with(L"WaitForRelease of the test has not returned for "))
        << WideToUtf8(Observed.Text);
    EXPECT_EQ(Observed.EndButton, L"End HangWatchdogTest");
    EXPECT_EQ(Observed.WaitButton, L"Wait 2 seconds more");
    EXPECT_TRUE(Observed.HiddenByWait) << "Wait does not close the box";
    EXPECT_TRUE(Observed.ShownAgain) << "the box does not come again while the call still hangs";
    // Polled, because another process takes the box away, some time after the call returns.
    EXPECT_TRUE(WaitUntil([] { return FindVisibleBox() == nullptr; }, 2s)) << "the box stays after the call returned";
}

// The threads of this process, or the processes that it started.
std::set<DWORD> Snapshot(DWORD What)
{
    // The snapshot covers the whole system, so the entries are filtered by owner or by parent
    // process. A failed snapshot gives an empty set.
    std::set<DWORD> Found;
    const HANDLE Taken = CreateToolhelp32Snapshot(What, 0);
    if (Taken == INVALID_HANDLE_VALUE)
        return Found;
    if (What == TH32CS_SNAPTHREAD) {
        THREADENTRY32 Entry{};
        // Must be set before the first entry is asked for, or Thread32First fails; the same holds
        // for processes below.
        Entry.dwSize = sizeof(Entry);
        for (BOOL More = Thread32First(Taken, &Entry); More; More = Thread32Next(Taken, &Entry))
            if (Entry.th32OwnerProcessID == GetCurrentProcessId())
                Found.insert(Entry.th32ThreadID);
    } else {
        PROCESSENTRY32W Entry{};
        Entry.dwSize = sizeof(Entry);
        for (BOOL More = Process32FirstW(Taken, &Entry); More; More = Process32NextW(Taken, &Entry))
            if (Entry.th32ParentProcessID == GetCurrentProcessId())
                Found.insert(Entry.th32ProcessID);
    }
    CloseHandle(Taken);
    return Found;
}

// A process that cannot be opened counts as gone. One that opens may still have ended, as its
// object lives while somebody holds a handle; the wait of no length tells, since a process is
// signalled once it ends.
bool Running(DWORD Process)
{
    const HANDLE Opened = OpenProcess(SYNCHRONIZE, FALSE, Process);
    if (!Opened)
        return false;
    const bool Alive = WaitForSingleObject(Opened, 0) == WAIT_TIMEOUT;
    CloseHandle(Opened);
    return Alive;
}

TEST(HangWatchdog, AddsNoThreadToTheProgramStartsItsHelperWithTheWatchAndEndsItWithItself)
{
    const std::set<DWORD> ThreadsBefore = Snapshot(TH32CS_SNAPTHREAD);
    const std::set<DWORD> StartedBefore = Snapshot(TH32CS_SNAPPROCESS);
    // Leaves out the processes started before this test, so that a helper of an earlier one is not
    // counted.
    const auto NewlyStarted = [&] {
        std::set<DWORD> Started;
        for (const DWORD Process : Snapshot(TH32CS_SNAPPROCESS))
            if (!StartedBefore.contains(Process))
                Started.insert(Process);
        return Started;
    };
    // Outlives the block, because the helper is checked after the watchdog's destructor has run.
    std::set<DWORD> Helpers;
    {
        THangWatchdog Watchdog(BoxTitle, {200ms, 1s});
        EXPECT_TRUE(NewlyStarted().empty()) << "a helper before the watch began";
        Watchdog.BeginWatching();
        // Beginning twice must not start a second helper; the count of one below checks it.
        Watchdog.BeginWatching();
        // The plus sign turns the lambda into a plain function pointer. The call comes before the
        // threads are compared, so a thread started by guarding would be noticed too.
        EXPECT_EQ(CallGuarded(+[]() -> int { return 7; }), 7);
        EXPECT_EQ(Snapshot(TH32CS_SNAPTHREAD), ThreadsBefore) << "the watchdog runs a thread in the program";
        Helpers = NewlyStarted();
        ASSERT_EQ(Helpers.size(), 1u) << "no helper, or more than one";
    }
    const DWORD Helper = *Helpers.begin();
    EXPECT_TRUE(WaitUntil([&] { return !Running(Helper); }, 2s)) << "the helper outlives its watchdog";
}

TEST(HangWatchdog, TheWatchIsLeftWhateverWayTheCallEnds)
{
    // A fault and one of our own exceptions end the call as surely as a return: no box follows.
    THangWatchdog Watchdog(BoxTitle, {200ms, 1s});
    Watchdog.BeginWatching();
    // The read of address 0 faults, and CallGuarded is expected to turn the fault into EExternal.
    EXPECT_THROW(CallGuarded(+[]() -> int { return *NullAddress; }), EExternal);
    EXPECT_THROW(CallGuarded(+[]() -> int { throw std::runtime_error("ours"); }), std::runtime_error);
    // Three times the first limit, time enough for a box if either call still counted as running.
    // Success means that the wait runs out.
    EXPECT_FALSE(WaitUntil([] { return FindVisibleBox() != nullptr; }, 600ms)) << "a box about a call that ended";
}

}  // namespace
