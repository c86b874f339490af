// The timer: ticks through the message loop, and failing handlers that do not flood the user.
#include "ExtCtrls.h"
#include "Forms.h"

#include "MessagePump.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Puts a recording function in place of the application's error box, so that failures end up in
// Boxes instead of waiting for a user. Each test starts with a timer of 10 ms that has no handler
// yet.
class Timer : public ::testing::Test {
protected:
    void SetUp() override
    {
        PreviousBox = Application->SetMessageBoxFunction([this](const std::wstring& Text, const std::wstring&) {
            Boxes.push_back(Text);
            // A real error box runs its own loop for as long as it is open.
            ++OpenBoxes;
            // A box opened from inside PumpFor would find OpenBoxes at 1 and raise it to 2, which
            // stays recorded here after both have closed.
            DeepestNesting = std::max(DeepestNesting, OpenBoxes);
            PumpFor(BoxOpenFor);
            --OpenBoxes;
        });
        Subject = std::make_unique<TTimer>(nullptr);
        Subject->SetInterval(10);
    }
    // The application outlives the fixture, and the recording function captures this, so the
    // previous function has to return before the fixture goes.
    void TearDown() override { Application->SetMessageBoxFunction(PreviousBox); }

    std::unique_ptr<TTimer> Subject;
    std::vector<std::wstring> Boxes;
    std::chrono::milliseconds BoxOpenFor{0};
    int OpenBoxes = 0;
    int DeepestNesting = 0;
    TApplication::TMessageBoxFunction PreviousBox;
};

TEST_F(Timer, RunsOnceItHasIntervalAndHandlerAndStopsWhenDisabled)
{
    int Ticks = 0;
    EXPECT_FALSE(Subject->Running()) << "no handler yet";
    Subject->SetOnTimer([&](TObject* Sender) {
        EXPECT_EQ(Sender, Subject.get());
        ++Ticks;
    });
    EXPECT_TRUE(Subject->Running());
    // Five ticks rather than one show that the timer repeats.
    EXPECT_TRUE(PumpUntil([&] { return Ticks >= 5; }, std::chrono::seconds(5)));
    Subject->SetEnabled(false);
    const int Stopped = Ticks;
    // Five intervals long, so a timer that still ran would have time to tick.
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(Ticks, Stopped);
}

TEST_F(Timer, TickDuringTheErrorBoxOfThePreviousOneIsSkipped)
{
    BoxOpenFor = std::chrono::milliseconds(150);
    int Calls = 0;
    // Numbers each failure so that its text differs from the last: a repeated failure would be
    // shown only once, and Boxes would never reach three.
    int Failure = 0;
    Subject->SetOnTimer([&](TObject*) {
        ++Calls;
        throw Exception(L"failure " + std::to_wstring(++Failure));
    });
    // Each box stays open for 15 ticks; none of them may open another box inside it.
    EXPECT_TRUE(PumpUntil([&] { return Boxes.size() >= 3; }, std::chrono::seconds(5)));
    Subject->SetEnabled(false);
    EXPECT_EQ(DeepestNesting, 1);
    // Every run of the handler throws a new text and so opens one box. More calls than boxes would
    // mean that the handler ran while a box was open.
    EXPECT_EQ(static_cast<int>(Boxes.size()), Calls) << "a skipped tick does not run the handler";
}

TEST_F(Timer, RepeatedFailureIsShownOnceUntilATickSucceeds)
{
    // Only the failure just before counts as the same: in the last row "down" is shown again
    // because "gone" came between, while the second "gone" is dropped.
    struct {
        const char* Name;
        std::vector<const wchar_t*> Outcomes;  // null: the tick succeeds
        std::vector<std::wstring> Shown;
    } Cases[] = {
        {"same failure again and again", {L"down", L"down", L"down", L"down"}, {L"down."}},
        {"a success in between", {L"down", L"down", nullptr, L"down"}, {L"down.", L"down."}},
        {"another failure", {L"down", L"gone", L"gone", L"down"}, {L"down.", L"gone.", L"down."}},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        Boxes.clear();
        // A new timer for each row, so that nothing the last row left in it, such as its failure
        // or its disabled state, carries over.
        Subject = std::make_unique<TTimer>(nullptr);
        Subject->SetInterval(10);
        size_t Tick = 0;
        Subject->SetOnTimer([&](TObject*) {
            // One tick beyond the outcomes ends the row, by which time the last outcome has been
            // dealt with.
            if (Tick >= Case.Outcomes.size()) {
                Subject->SetEnabled(false);
                return;
            }
            // The index moves on before the throw, so a failing tick uses up its outcome too.
            if (const wchar_t* Failure = Case.Outcomes[Tick++])
                throw Exception(Failure);
        });
        EXPECT_TRUE(PumpUntil([&] { return !Subject->Enabled(); }, std::chrono::seconds(5)));
        EXPECT_EQ(Tick, Case.Outcomes.size());
        EXPECT_EQ(Boxes, Case.Shown);
    }
}

TEST_F(Timer, AbortIsSilentAndDoesNotCountAsSuccess)
{
    // If the abort counted as a success, the second "down" would be shown again and Boxes would
    // hold two texts.
    const wchar_t* Outcomes[] = {L"down", nullptr /* abort */, L"down"};
    size_t Tick = 0;
    Subject->SetOnTimer([&](TObject*) {
        if (Tick >= std::size(Outcomes)) {
            Subject->SetEnabled(false);
            return;
        }
        if (const wchar_t* Failure = Outcomes[Tick++])
            throw Exception(Failure);
        throw EAbort();
    });
    EXPECT_TRUE(PumpUntil([&] { return !Subject->Enabled(); }, std::chrono::seconds(5)));
    EXPECT_EQ(Boxes, std::vector<std::wstring>{L"down."});
}

// An aborted tick and a repeated failure show nothing, but release the mouse like any failure.
TEST_F(Timer, EveryFailureReleasesTheMouseCapture)
{
    // SetCapture needs a window of the calling thread; the system's STATIC class spares the test
    // registering its own.
    HWND Window =
        CreateWindowW(L"STATIC", L"", WS_POPUP | WS_VISIBLE, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(Window, nullptr);
    // Each tick finds out whether the previous one's capture was released, then captures the
    // mouse again and fails.
    std::vector<bool> Released;
    int Tick = 0;
    Subject->SetOnTimer([&](TObject*) {
        // The first tick has no predecessor to check. Ticks one to three fail, and ticks two to
        // four each record a result, which makes the three entries expected below.
        if (Tick > 0)
            Released.push_back(GetCapture() == nullptr);
        if (Tick == 3) {
            Subject->SetEnabled(false);
            return;
        }
        SetCapture(Window);
        if (++Tick == 1)
            throw EAbort();
        throw Exception(L"down");
    });
    EXPECT_TRUE(PumpUntil([&] { return !Subject->Enabled(); }));
    EXPECT_EQ(Released, (std::vector<bool>{true, true, true})) << "after the abort, the failure, its repetition";
    EXPECT_EQ(Boxes, std::vector<std::wstring>{L"down."});
    DestroyWindow(Window);
}

}  // namespace
