// Tests of the application object: its title, how it shows exceptions, and creating forms.
#include "Application.h"
#include "ExtCtrls.h"
#include "FaultGuard.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "SysUtils.h"

#include "MessagePump.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(TitleFromFileName, KeepsFirstCharacterAndLowersTheRestOfTheNameBeforeItsFirstDot)
{
    const std::vector<std::pair<std::wstring, std::wstring>> Cases = {
        {L"C:\\tools\\DeviceTest.exe", L"Devicetest"},
        {L"DEVICE.TEST.EXE", L"Device"},
        {L"x.exe", L"x"},
        {L"my tool.exe", L"my tool"},
        {L"\u00C4BC.exe", L"\u00C4bc"},
        {L"\u00E4\u00D6\u00DC.exe", L"\u00E4\u00F6\u00FC"},
        {L"NOEXT", L"Noext"},
        {L"/unix/path/App.bin", L"App"},
        {L"C:\\my.dir\\Tool", L"Tool"},
        {L"C:/mixed\\Sep/Tool.v2.exe", L"Tool"},
        {L".hidden", L""},
        {L"C:\\dir\\", L""},
        {L"", L""},
    };
    for (const auto& [Path, Title] : Cases)
        EXPECT_EQ(TitleFromFileName(Path), Title) << WideToUtf8(Path);
}

TEST(TApplication, DefaultTitleComesFromTheProgramFile)
{
    EXPECT_EQ(Application->Title(), L"Applicationtest");
}

// Records what the application would show in its error box, for as long as it lives.
class TShownBoxes {
public:
    struct TBox {
        std::wstring Text, Caption;
    };
    std::vector<TBox> Boxes;

    TShownBoxes()
        : FPrevious(Application->SetMessageBoxFunction([this](const std::wstring& Text, const std::wstring& Caption) {
              Boxes.push_back({Text, Caption});
          }))
    {
    }
    ~TShownBoxes() { Application->SetMessageBoxFunction(std::move(FPrevious)); }

private:
    TApplication::TMessageBoxFunction FPrevious;
};

// A shown form with a button and a timer, for the handlers that the system calls back.
struct TShownForm {
    TShownForm()
    {
        Form->SetClientWidth(200);
        Form->SetClientHeight(100);
        Button->SetParent(Form.get());
        Button->SetCaption(L"Press");
        Timer->SetEnabled(false);
        Form->Show();
    }

    std::unique_ptr<TForm> Form = std::make_unique<TForm>(nullptr);
    TButton* Button = Form->InsertComponent(std::make_unique<TButton>(Form.get()));
    TTimer* Timer = Form->InsertComponent(std::make_unique<TTimer>(Form.get()));
};

// Gives the application another title for as long as it lives.
class TTitleScope {
public:
    explicit TTitleScope(std::wstring Title) { Application->SetTitle(std::move(Title)); }
    ~TTitleScope() { Application->SetTitle(FPrevious); }

private:
    std::wstring FPrevious = Application->Title();
};

struct THandledCase {
    const char* Name;
    std::function<void()> Throw;
    std::optional<std::wstring> Shown;  // nothing: no box at all
};

TEST(TApplication, HandleExceptionShowsTheMessageAndReleasesTheMouse)
{
    const TShownForm Shown;
    const std::vector<THandledCase> Cases = {
        {"EAbort", [] { throw EAbort(); }, std::nullopt},
        {"repeated fault of outside code", [] { throw EAccessViolation(L"Access violation", true); }, std::nullopt},
        {"first fault of outside code", [] { throw EAccessViolation(L"Access violation"); }, L"Access violation."},
        {"Exception", [] { throw Exception(L"Boom"); }, L"Boom."},
        {"Exception ending in a full stop", [] { throw Exception(L"Done."); }, L"Done."},
        {"derived exception", [] { throw EFormError(L"Line 1: bad"); }, L"Line 1: bad."},
        {"int", [] { throw 42; }, L""},
        {"std::runtime_error, as at start-up", [] { throw std::runtime_error("bad"); }, L""},
    };
    const TTitleScope Title(L"Handling test");
    for (const THandledCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TShownBoxes Boxes;
        SetCapture(Shown.Form->Handle());
        ASSERT_EQ(GetCapture(), Shown.Form->Handle());
        try {
            Case.Throw();
        } catch (...) {
            Application->HandleException(nullptr);
        }
        // A drag in progress must not outlive the error: the mouse is free again.
        EXPECT_EQ(GetCapture(), nullptr);
        if (!Case.Shown) {
            EXPECT_TRUE(Boxes.Boxes.empty());
            continue;
        }
        ASSERT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_EQ(Boxes.Boxes[0].Text, *Case.Shown);
        EXPECT_EQ(Boxes.Boxes[0].Caption, L"Handling test");
    }
}

// What the real error box showed, read from inside its own message loop.
struct TBoxLook {
    HWND Owner = nullptr;
    HICON Icon = nullptr;
    std::vector<int> ButtonIds;
    std::wstring Caption;
    bool NeverShown = false;
};
TBoxLook SeenBox;
// Until when the box may take to show before it is closed unseen.
std::chrono::steady_clock::time_point BoxDeadline;

struct TBoxSearch {
    bool VisibleOnly;
    HWND Found;
};

BOOL CALLBACK FindBox(HWND Window, LPARAM Parameter)
{
    auto& Search = *reinterpret_cast<TBoxSearch*>(Parameter);
    wchar_t Class[16] = {};
    GetClassNameW(Window, Class, 16);
    if (std::wstring_view(Class) != L"#32770" || (Search.VisibleOnly && !IsWindowVisible(Window)))
        return TRUE;
    Search.Found = Window;
    return FALSE;
}

// Runs on a timer inside the box's loop: reads the box of this thread, then presses OK. A box
// that does not show in time is closed all the same, so that the test never waits for ever.
void CALLBACK ReadAndCloseBox(HWND, UINT, UINT_PTR Timer, DWORD)
{
    TBoxSearch Search{true, nullptr};
    EnumThreadWindows(GetCurrentThreadId(), &FindBox, reinterpret_cast<LPARAM>(&Search));
    if (!Search.Found && std::chrono::steady_clock::now() >= BoxDeadline) {
        Search.VisibleOnly = false;
        EnumThreadWindows(GetCurrentThreadId(), &FindBox, reinterpret_cast<LPARAM>(&Search));
        SeenBox.NeverShown = true;
        KillTimer(nullptr, Timer);
        if (Search.Found)
            PostMessageW(Search.Found, WM_COMMAND, IDOK, 0);
        return;
    }
    const HWND Box = Search.Found;
    if (!Box)
        return;
    KillTimer(nullptr, Timer);
    SeenBox.Owner = GetWindow(Box, GW_OWNER);
    wchar_t Caption[64] = {};
    GetWindowTextW(Box, Caption, 64);
    SeenBox.Caption = Caption;
    for (HWND Child = GetWindow(Box, GW_CHILD); Child; Child = GetWindow(Child, GW_HWNDNEXT)) {
        wchar_t Class[16] = {};
        GetClassNameW(Child, Class, 16);
        if (std::wstring_view(Class) == L"Button" && IsWindowVisible(Child))
            SeenBox.ButtonIds.push_back(GetDlgCtrlID(Child));
        if (std::wstring_view(Class) == L"Static" && (GetWindowLongW(Child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
            SeenBox.Icon = reinterpret_cast<HICON>(SendMessageW(Child, STM_GETICON, 0, 0));
    }
    PostMessageW(Box, WM_COMMAND, IDOK, 0);
}

TEST(TApplication, ErrorBoxBelongsToTheActiveWindowAndShowsTheErrorIconAndOk)
{
    const TShownForm Shown;
    SetActiveWindow(Shown.Form->Handle());
    const TTitleScope Title(L"Box test");
    // The real box, not a test's stand-in.
    auto Previous = Application->SetMessageBoxFunction(nullptr);
    SeenBox = {};
    BoxDeadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
    const UINT_PTR Timer = SetTimer(nullptr, 0, 10, &ReadAndCloseBox);
    Application->ShowException(Exception(L"Boom"));
    KillTimer(nullptr, Timer);
    Application->SetMessageBoxFunction(std::move(Previous));

    ASSERT_FALSE(SeenBox.NeverShown) << "the box did not show within " << Scaled(std::chrono::seconds(5)).count()
                                     << " ms";
    EXPECT_EQ(SeenBox.Owner, GetActiveWindow());
    EXPECT_EQ(SeenBox.Owner, Shown.Form->Handle());
    EXPECT_EQ(SeenBox.Caption, L"Box test");
    EXPECT_EQ(SeenBox.Icon, LoadIconW(nullptr, IDI_ERROR));
    EXPECT_EQ(SeenBox.ButtonIds, std::vector<int>{IDOK});
}

struct TBarrierCase {
    const char* Name;
    // Makes Handler the one the event calls.
    std::function<void(TShownForm&, TNotifyEvent Handler)> Attach;
    // Makes the event happen once and returns when it has.
    std::function<void(TShownForm&, const int& Calls)> Raise;
};

TEST(TApplication, FailingHandlerIsShownOnceAndTheProgramGoesOn)
{
    // The timer keeps running, but only the tick that a raise waits for reaches the handler:
    // where a failure takes longer than the interval, one pump can bring two ticks.
    bool TickWanted = false;
    const std::vector<TBarrierCase> Cases = {
        {"button click through the window procedure",
         [](TShownForm& Shown, TNotifyEvent Handler) { Shown.Button->OnClick = std::move(Handler); },
         [](TShownForm& Shown, const int&) { SendMessageW(Shown.Button->Handle(), BM_CLICK, 0, 0); }},
        {"timer tick through the message loop",
         [&TickWanted](TShownForm& Shown, TNotifyEvent Handler) {
             Shown.Timer->SetInterval(1);
             Shown.Timer->SetOnTimer([&TickWanted, Handler](TObject* Sender) {
                 if (std::exchange(TickWanted, false))
                     Handler(Sender);
             });
             Shown.Timer->SetEnabled(true);
         },
         [&TickWanted](TShownForm&, const int& Calls) {
             const int Before = Calls;
             TickWanted = true;
             PumpUntil([&] { return Calls != Before; });
         }},
        {"form shown again", [](TShownForm& Shown, TNotifyEvent Handler) { Shown.Form->OnShow = std::move(Handler); },
         [](TShownForm& Shown, const int&) {
             Shown.Form->Hide();
             Shown.Form->Show();
         }},
    };
    for (const TBarrierCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        TShownForm Shown;
        TShownBoxes Boxes;
        int Calls = 0;
        // Fails the first time only, so that the second call shows whether the event still works.
        Case.Attach(Shown, [&Calls](TObject*) {
            if (++Calls == 1)
                throw Exception(L"Handler failed");
        });
        Case.Raise(Shown, Calls);
        EXPECT_EQ(Calls, 1);
        ASSERT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_EQ(Boxes.Boxes[0].Text, L"Handler failed.");
        Case.Raise(Shown, Calls);
        EXPECT_EQ(Calls, 2);
        EXPECT_EQ(Boxes.Boxes.size(), 1u);
        EXPECT_TRUE(IsWindowVisible(Shown.Form->Handle()));
    }
}

TEST(TApplication, FailingErrorBoxDoesNotEndTheProgram)
{
    const TShownForm Shown;
    // Nothing may cross the system's frames, not even a failure of the report itself.
    const auto Previous = Application->SetMessageBoxFunction(
        [](const std::wstring&, const std::wstring&) { throw std::runtime_error("box failed"); });
    int Calls = 0;
    Shown.Button->OnClick = [&Calls](TObject*) {
        ++Calls;
        throw Exception(L"Handler failed");
    };
    SendMessageW(Shown.Button->Handle(), BM_CLICK, 0, 0);
    SendMessageW(Shown.Button->Handle(), BM_CLICK, 0, 0);
    Application->SetMessageBoxFunction(Previous);
    EXPECT_EQ(Calls, 2);
}

// Outside code that waits in a message loop of its own inside its call, as a device library may:
// it clicks the shown button (as a user would meanwhile) and dispatches whatever comes for 100 ms.
HWND ButtonToClick = nullptr;

void WaitInOwnMessageLoop()
{
    PostMessageW(ButtonToClick, BM_CLICK, 0, 0);
    PostMessageW(ButtonToClick, BM_CLICK, 0, 0);
    const ULONGLONG Deadline = GetTickCount64() + 100;
    while (GetTickCount64() < Deadline) {
        MSG Message;
        while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&Message);
            DispatchMessageW(&Message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
}

TEST(TApplication, HandlersWaitWhileOutsideCodeDispatchesTheirMessagesInsideItsCall)
{
    const TShownForm Shown;
    int Ticks = 0, Clicks = 0, TicksInsideTheCall = 0;
    bool InsideTheCall = false;
    Shown.Timer->SetInterval(10);
    Shown.Timer->SetOnTimer([&](TObject*) {
        ++Ticks;
        TicksInsideTheCall += InsideTheCall;
    });
    Shown.Timer->SetEnabled(true);
    Shown.Button->OnClick = [&](TObject*) {
        EXPECT_FALSE(InsideTheCall) << "a click ran inside the call";
        ++Clicks;
    };
    ButtonToClick = Shown.Button->Handle();
    InsideTheCall = true;
    CallGuarded(&WaitInOwnMessageLoop);
    InsideTheCall = false;
    EXPECT_EQ(TicksInsideTheCall, 0) << "the timer ticked inside the call";
    EXPECT_EQ(Clicks, 0) << "the clicks ran before the call was back";
    // The program's own loop carries out the clicks, once, and the ticks come again.
    EXPECT_TRUE(PumpUntil([&] { return Clicks > 0 && Ticks > 2; }));
    PumpFor(std::chrono::milliseconds(50));
    EXPECT_EQ(Clicks, 1) << "the clicks inside one call fold into one";
    Shown.Timer->SetEnabled(false);
}

VOID CALLBACK TerminateApplication(HWND, UINT, UINT_PTR Timer, DWORD)
{
    KillTimer(nullptr, Timer);
    Application->Terminate();
}

// A window procedure of a library's, copied from a template, posts WM_QUIT as its window goes.
TEST(TApplication, AQuitMessageThatItDidNotPostEndsNothingAndIsTold)
{
    Application->Initialize();
    TShownBoxes Boxes;
    PostQuitMessage(0);
    SetTimer(nullptr, 0, 100, &TerminateApplication);
    Application->Run();  // returns only once Terminate is called
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text, L"A quit message (WM_QUIT) came that ApplicationTest did not post. It goes on.");
}

// A form class that no description in this program is for.
class TUndescribedForm : public TForm {
public:
    explicit TUndescribedForm(TComponent* Owner) : TForm(Owner) {}
    std::wstring_view ClassName() const override { return L"TUndescribedForm"; }
};

TEST(TApplication, CreateFormWithoutDescriptionFailsAndLeavesNothingBehind)
{
    TUndescribedForm* Reference = nullptr;
    const std::size_t Owned = Application->Components().size();
    try {
        Application->CreateForm(Reference);
        ADD_FAILURE() << "no EFormError";
    } catch (const EFormError& Error) {
        EXPECT_EQ(Error.Message(), L"The form description TUndescribedForm is missing from the program");
    }
    EXPECT_EQ(Reference, nullptr);
    EXPECT_EQ(Application->Components().size(), Owned);
    EXPECT_EQ(Application->MainForm(), nullptr);
}

TEST(TApplication, ErrorBoxesComeOneAtATimeAndTheSameTextWaitsOnce)
{
    // Failures while a box is open: from the box's own message loop, and from elsewhere.
    std::vector<std::wstring> Shown;
    int Open = 0, MostOpen = 0;
    const auto Previous = Application->SetMessageBoxFunction([&](const std::wstring& Text, const std::wstring&) {
        MostOpen = std::max(MostOpen, ++Open);
        Shown.push_back(Text);
        if (Shown.size() == 1) {
            Application->ShowException(Exception(L"Second"));
            Application->ShowException(Exception(L"First"));
            Application->ShowExceptionLater(L"Third");
            Application->ShowException(Exception(L"Second"));
        }
        --Open;
    });
    Application->ShowException(Exception(L"First"));
    PumpFor(std::chrono::milliseconds(50));
    Application->SetMessageBoxFunction(Previous);
    EXPECT_EQ(MostOpen, 1);
    EXPECT_EQ(Shown, (std::vector<std::wstring>{L"First.", L"Second.", L"Third."}));
}

TEST(TApplication, ShowExceptionLaterShowsOnceTheMessagesAreDispatched)
{
    Application->Initialize();
    TShownBoxes Boxes;
    Application->ShowExceptionLater(L"Later");
    EXPECT_TRUE(Boxes.Boxes.empty());
    EXPECT_TRUE(PumpUntil([&] { return !Boxes.Boxes.empty(); }));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Text, L"Later.");
}

volatile int* volatile NullAddress = nullptr;

DWORD WINAPI ReadNull(void*)
{
    return *NullAddress;
}

// Starts a thread that reads address 0; returns its handle, and its id in Id.
HANDLE StartFaultingThread(DWORD& Id)
{
    return CreateThread(nullptr, 0, &ReadNull, nullptr, 0, &Id);
}

// Waits for the thread to end, and says whether the fault ended it.
bool EndedByFault(HANDLE Thread)
{
    DWORD ExitCode = 0;
    const bool Ended =
        WaitForSingleObject(Thread, static_cast<DWORD>(Scaled(std::chrono::seconds(5)).count())) == WAIT_OBJECT_0 &&
        GetExitCodeThread(Thread, &ExitCode) && ExitCode == static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION);
    CloseHandle(Thread);
    return Ended;
}

std::wstring ThreadFaultText(DWORD Id)
{
    return L", in a thread of module ApplicationTest.exe (thread " + std::to_wstring(Id) + L"). Read of address " +
           std::wstring(sizeof(void*) * 2, L'0') +
           L". The thread was ended; module ApplicationTest.exe may not work as before.";
}

TEST(TApplication, AStormOfFaultsOnOtherThreadsEndsOnlyThoseThreadsAndIsShownOnce)
{
    Application->Initialize();
    TShownBoxes Boxes;
    // More than the faults that can wait at once for the window's thread.
    constexpr int Count = 24;
    std::vector<HANDLE> Threads;
    std::vector<DWORD> Ids(Count);
    for (DWORD& Id : Ids) {
        Threads.push_back(StartFaultingThread(Id));
        ASSERT_NE(Threads.back(), nullptr);
    }
    // The threads wait for the window's thread to take their faults.
    EXPECT_TRUE(PumpUntil([&] {
        return WaitForMultipleObjects(Count, Threads.data(), TRUE, 0) == WAIT_OBJECT_0;
    }));
    for (HANDLE Thread : Threads)
        EXPECT_TRUE(EndedByFault(Thread));
    // Every fault is taken, and only the first is shown.
    PumpFor(std::chrono::milliseconds(300));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    const std::wstring& Text = Boxes.Boxes[0].Text;
    EXPECT_TRUE(Text.starts_with(L"Access violation at address ")) << WideToUtf8(Text);
    EXPECT_TRUE(std::any_of(Ids.begin(), Ids.end(), [&](DWORD Id) { return Text.ends_with(ThreadFaultText(Id)); }))
        << WideToUtf8(Text);

    // Once the module's threads have behaved for long enough, the next fault is shown again.
    PumpFor(std::chrono::milliseconds(ThreadFaultRepeatWindow + 200));
    DWORD Id = 0;
    ASSERT_TRUE(EndedByFault(StartFaultingThread(Id)));
    EXPECT_TRUE(PumpUntil([&] { return Boxes.Boxes.size() == 2; }));
    ASSERT_EQ(Boxes.Boxes.size(), 2u);
    EXPECT_TRUE(Boxes.Boxes[1].Text.ends_with(ThreadFaultText(Id))) << WideToUtf8(Boxes.Boxes[1].Text);
}

// A thread whose code runs outside every module (a library's thread once the library is
// unloaded, or code that it wrote itself) is told as another thread, of no module.
TEST(TApplication, AFaultOnAThreadOfNoModuleIsToldAsAnotherThreads)
{
    Application->Initialize();
    TShownBoxes Boxes;
    // "Read address 0", in memory that no module holds: mov eax, [0] / mov rax, [0].
    const std::vector<unsigned char> Code = sizeof(void*) == 4
                                                ? std::vector<unsigned char>{0xA1, 0, 0, 0, 0}
                                                : std::vector<unsigned char>{0x48, 0x8B, 0x04, 0x25, 0, 0, 0, 0};
    void* const Memory = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    ASSERT_NE(Memory, nullptr);
    std::memcpy(Memory, Code.data(), Code.size());
    FlushInstructionCache(GetCurrentProcess(), Memory, Code.size());
    DWORD Id = 0;
    ASSERT_TRUE(
        EndedByFault(CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(Memory), nullptr, 0, &Id)));
    EXPECT_TRUE(PumpUntil([&] { return Boxes.Boxes.size() == 1; }));
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_TRUE(Boxes.Boxes[0].Text.ends_with(L", in another thread (thread " + std::to_wstring(Id) +
                                              L"). Read of address " + std::wstring(sizeof(void*) * 2, L'0') +
                                              L". The thread was ended; the program may not work as before."))
        << WideToUtf8(Boxes.Boxes[0].Text);
    VirtualFree(Memory, 0, MEM_RELEASE);
}

TEST(TApplication, TheErrorsWaitingForTheBoxAreBounded)
{
    Application->Initialize();
    TShownBoxes Boxes;
    for (int Index = 0; Index < 100; ++Index)
        Application->ShowExceptionLater(L"Failure " + std::to_wstring(Index));
    PumpFor(std::chrono::milliseconds(300));
    ASSERT_EQ(Boxes.Boxes.size(), 16u);
    EXPECT_EQ(Boxes.Boxes.front().Text, L"Failure 0.");
    EXPECT_EQ(Boxes.Boxes.back().Text, L"Failure 15.");
    // The line takes new ones again once it is empty.
    Application->ShowExceptionLater(L"Later");
    EXPECT_TRUE(PumpUntil([&] { return Boxes.Boxes.size() == 17; }));
}

}  // namespace
