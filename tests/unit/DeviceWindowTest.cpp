// The device test window, created from its real description and driven against recording
// device libraries that stand in its search path as qelapi2.dll.
#include "Test.h"

#include "MessagePump.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The recording library's own exports, reached in the copy of qelapi2.dll that is loaded.
struct TRecording {
    using TLog = const char*(__stdcall*)();
    using TClear = void(__stdcall*)();
    using TSetStatus = void(__stdcall*)(int);

    // GetModuleHandleA adds no reference, so this only looks and never keeps the library loaded.
    // TearDown relies on that: it frees one reference per round until null comes back.
    static HMODULE Module() { return GetModuleHandleA("qelapi2.dll"); }

    // Gives null both when no library is loaded and when the loaded one lacks the name.
    template <class T>
    static T Export(const char* Name)
    {
        HMODULE Loaded = Module();
        return Loaded ? reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(Loaded, Name))) : nullptr;
    }

    // The log holds one call per line, oldest first, back to the last Clear. Without a loaded
    // library, or without the log export, the list is empty, so an empty list alone does not prove
    // that a library was loaded.
    static std::vector<std::string> Calls()
    {
        std::vector<std::string> Lines;
        auto Log = Export<TLog>("Recording_Log");
        if (!Log)
            return Lines;
        std::istringstream Stream(Log());
        for (std::string Line; std::getline(Stream, Line);)
            if (!Line.empty())
                Lines.push_back(Line);
        return Lines;
    }
    // The calls other than the status poll, which runs all the time.
    static std::vector<std::string> CallsBesidesPolls()
    {
        std::vector<std::string> Lines = Calls();
        std::erase(Lines, "QEL_GetStatus");
        return Lines;
    }
    // Polls are what the filter takes away: a log of QEL_Init(0), QEL_GetStatus, QEL_GetStatus has
    // 3 lines, 1 after filtering, so 2 polls.
    static int PollCount() { return static_cast<int>(Calls().size() - CallsBesidesPolls().size()); }
    // Unlike Calls, this and SetStatus call the export without a check: a recording library must
    // be loaded first, which ShowWithDevice brings about.
    static void Clear() { Export<TClear>("Recording_Clear")(); }
    static void SetStatus(int Status) { Export<TSetStatus>("Recording_SetStatus")(Status); }
};

std::wstring DeviceFolder(const std::wstring& Variant)
{
    wchar_t Path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, Path, MAX_PATH);
    std::wstring Folder(Path);
    Folder.resize(Folder.find_last_of(L'\\'));
    return Folder + L"\\..\\devices\\" + Variant;
}

RECT BoundsInParent(HWND Control)
{
    RECT Bounds{};
    GetWindowRect(Control, &Bounds);
    // GetWindowRect answers in screen coordinates. The rectangle is converted as two points, its
    // top left and bottom right corners; with a count of 1 the right and bottom edges would stay
    // in screen coordinates.
    MapWindowPoints(HWND_DESKTOP, GetParent(Control), reinterpret_cast<POINT*>(&Bounds), 2);
    return Bounds;
}

// Form2 and the four entry point pointers are globals that outlive a case, so SetUp and TearDown
// must undo each other completely. Two cases also call the pair by hand to start over in the
// middle.
class DeviceWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        Boxes.clear();
        // Installed before the form is created, so that a box shown during creation is recorded as
        // well. The function captures this fixture, which is why TearDown must put the previous
        // one back.
        PreviousBox = Application->SetMessageBoxFunction(
            [this](const std::wstring& Text, const std::wstring&) { Boxes.push_back(Text); });
        Application->CreateForm(Form2);
        ASSERT_NE(Form2, nullptr);
    }

    void TearDown() override
    {
        // The order matters: the form's polls call through the pointers cleared next, into the
        // library unloaded after that, so the form has to go first.
        Application->RemoveComponent(Form2);
        Form2 = nullptr;
        QEL_Init = nullptr, Mode_SwitchToAT = nullptr, QEL_GetStatus = nullptr, QEL_Restart = nullptr;
        // The window never unloads the library; the next case needs a fresh one, maybe another.
        while (HMODULE Loaded = TRecording::Module())
            FreeLibrary(Loaded);
        // Null restores the default search order, so the next case does not find this case's
        // library.
        SetDllDirectoryW(nullptr);
        Application->SetMessageBoxFunction(PreviousBox);
    }

    void ShowWithDevice(const std::wstring& Variant)
    {
        // The folder must be set before Show, because showing the window is what loads the
        // library. A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_TRUE(SetDllDirectoryW(DeviceFolder(Variant).c_str()));
        Form2->Show();
    }

    // Waits for two polls after a change, so that the second has surely read it.
    void WaitForPolls()
    {
        TRecording::Clear();
        ASSERT_TRUE(PumpUntil([] { return TRecording::PollCount() >= 2; })) << "the status is not polled";
    }

    std::vector<std::wstring> Boxes;
    TApplication::TMessageBoxFunction PreviousBox;
};

TEST_F(DeviceWindow, IsLaidOutFromItsDescription)
{
    HWND Form = Form2->Handle();
    EXPECT_EQ(Form2->Caption(), L"Form2");
    EXPECT_EQ(Form2->TextHeight(), 13) << "the design font should give 13 pixels at 96 dpi";
    // The layout is measured with the designed font, not with a stand-in of other metrics.
    HDC Dc = GetDC(Form);
    const auto MemoFont = reinterpret_cast<HFONT>(SendMessageW(Form2->Memo1->Handle(), WM_GETFONT, 0, 0));
    const HGDIOBJ Previous = SelectObject(Dc, MemoFont);
    // WM_GETFONT only tells which font was asked for. Selecting it into a device context and
    // reading the face back tells which one the system really chose.
    wchar_t Face[LF_FACESIZE] = {};
    GetTextFaceW(Dc, LF_FACESIZE, Face);
    SelectObject(Dc, Previous);
    ReleaseDC(Form, Dc);
    EXPECT_STREQ(Face, L"Tahoma") << "the system draws \"Tahoma\" with another font";
    RECT Client{};
    GetClientRect(Form, &Client);
    EXPECT_EQ(Client.right, 426);
    EXPECT_EQ(Client.bottom, 293);
    const LONG FormStyle = GetWindowLongW(Form, GWL_STYLE);
    // Compared with the whole style rather than with zero, since WS_CAPTION consists of two bits
    // and one of them alone would pass a test for nonzero.
    for (LONG Style : {WS_THICKFRAME, WS_SYSMENU, WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_CAPTION})
        EXPECT_EQ(FormStyle & Style, Style) << std::hex << Style;

    // Bounds are written as left, top, left + width, top + height: the memo spans 120,144 to
    // 305,233 and the button 104,80 to 179,105. The button starts disabled, as no status has been
    // read yet.
    struct {
        TWinControl* Control;
        RECT Bounds;
        const wchar_t* Text;
        bool Enabled;
    } Controls[] = {
        {Form2->Memo1, {120, 144, 120 + 185, 144 + 89}, L"Press RESTART and write here :)", true},
        {Form2->Button1, {104, 80, 104 + 75, 80 + 25}, L"RESTART", false},
    };
    for (const auto& Expected : Controls) {
        const RECT Bounds = BoundsInParent(Expected.Control->Handle());
        EXPECT_TRUE(EqualRect(&Bounds, &Expected.Bounds))
            << Expected.Control->Name() << " at " << Bounds.left << "," << Bounds.top << " to " << Bounds.right << ","
            << Bounds.bottom;
        EXPECT_EQ(Expected.Control->Text(), Expected.Text);
        EXPECT_EQ(IsWindowEnabled(Expected.Control->Handle()) != FALSE, Expected.Enabled) << Expected.Control->Name();
    }
    EXPECT_EQ(Form2->Memo1->Lines(), std::vector<std::wstring>{L"Press RESTART and write here :)"});

    const LONG MemoStyle = GetWindowLongW(Form2->Memo1->Handle(), GWL_STYLE);
    EXPECT_TRUE(MemoStyle & ES_MULTILINE);
    EXPECT_TRUE(MemoStyle & ES_WANTRETURN);
    EXPECT_FALSE(MemoStyle & (WS_VSCROLL | WS_HSCROLL | ES_AUTOHSCROLL)) << "no scroll bars, words wrap";
    EXPECT_TRUE(GetWindowLongW(Form2->Memo1->Handle(), GWL_EXSTYLE) & WS_EX_CLIENTEDGE);

    // Tab order: the memo, then the button.
    EXPECT_EQ(GetWindow(Form, GW_CHILD), Form2->Memo1->Handle());
    // Tabbing follows the order of sibling windows, which is read here from the windows
    // themselves: GW_CHILD gives the first child, GW_HWNDNEXT the one after it.
    EXPECT_EQ(GetWindow(Form2->Memo1->Handle(), GW_HWNDNEXT), Form2->Button1->Handle());

    EXPECT_EQ(Form2->Timer1->Interval(), 10u);
    EXPECT_TRUE(Form2->Timer1->Running());
}

TEST_F(DeviceWindow, TicksBeforeTheFirstShowCallNothing)
{
    ASSERT_TRUE(SetDllDirectoryW(DeviceFolder(L"full").c_str()));
    // At an interval of 10 ms this leaves room for several ticks. The folder of a working device
    // is already set, so a tick that tried to load the library would succeed and be noticed.
    PumpFor(std::chrono::milliseconds(100));
    EXPECT_EQ(TRecording::Module(), nullptr) << "the library is loaded only when the window is shown";
    EXPECT_FALSE(Form2->Button1->Enabled());
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(DeviceWindow, ShowBindsTheFourEntryPointsThenInitialisesOnce)
{
    ShowWithDevice(L"full");
    ASSERT_NE(TRecording::Module(), nullptr);
    EXPECT_EQ(TRecording::CallsBesidesPolls(), std::vector<std::string>{"QEL_Init(0)"});
    const std::pair<void*, const char*> Bound[] = {{reinterpret_cast<void*>(QEL_Init), "QEL_Init"},
                                                   {reinterpret_cast<void*>(Mode_SwitchToAT), "Mode_SwitchToAT"},
                                                   {reinterpret_cast<void*>(QEL_GetStatus), "QEL_GetStatus"},
                                                   {reinterpret_cast<void*>(QEL_Restart), "QEL_Restart"}};
    for (const auto& [Pointer, Name] : Bound)
        EXPECT_EQ(Pointer, reinterpret_cast<void*>(GetProcAddress(TRecording::Module(), Name))) << Name;
    // This also clears the log, so the QEL_Init(0) checked above is gone and another one in the
    // list below would be a second call.
    WaitForPolls();
    EXPECT_EQ(TRecording::CallsBesidesPolls(), std::vector<std::string>{}) << "QEL_Init is called once";
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(DeviceWindow, RestartFollowsEveryStatus)
{
    ShowWithDevice(L"full");
    // Zero disables and anything else enables, negative values included. The zeros in between make
    // the button change state again, while INT_MIN followed by 2 checks that it stays enabled from
    // one nonzero status to the next.
    const std::pair<int, bool> Statuses[] = {{0, false}, {1, true},       {0, false}, {-1, true},
                                             {0, false}, {INT_MIN, true}, {2, true},  {0, false}};
    for (const auto& [Status, Enabled] : Statuses) {
        TRecording::SetStatus(Status);
        WaitForPolls();
        EXPECT_EQ(Form2->Button1->Enabled(), Enabled) << "status " << Status;
        EXPECT_EQ(IsWindowEnabled(Form2->Button1->Handle()) != FALSE, Enabled) << "status " << Status;
    }
}

TEST_F(DeviceWindow, ClickRestartsSwitchesToAtModeAndFocusesTheMemo)
{
    ShowWithDevice(L"full");
    TRecording::SetStatus(1);
    ASSERT_TRUE(PumpUntil([] { return Form2->Button1->Enabled(); }));
    // The focus starts on the button, so that finding it on the memo afterwards is the click's
    // doing.
    SetFocus(Form2->Button1->Handle());
    TRecording::Clear();

    // SendMessageW returns after the click has been handled, so the results can be checked at
    // once, without pumping messages.
    SendMessageW(Form2->Button1->Handle(), BM_CLICK, 0, 0);

    EXPECT_EQ(TRecording::CallsBesidesPolls(), (std::vector<std::string>{"QEL_Restart", "Mode_SwitchToAT"}));
    EXPECT_EQ(GetFocus(), Form2->Memo1->Handle());
    EXPECT_EQ(Form2->Memo1->Text(), L"Press RESTART and write here :)");
    EXPECT_TRUE(Form2->Button1->Enabled()) << "the click leaves the button to the next poll";
    EXPECT_TRUE(Boxes.empty());
}

TEST_F(DeviceWindow, FocusOnAHiddenMemoFailsAfterBothLibraryCalls)
{
    ShowWithDevice(L"full");
    TRecording::SetStatus(1);
    ASSERT_TRUE(PumpUntil([] { return Form2->Button1->Enabled(); }));
    // The click has to get past both library calls before the focus fails: the log below still
    // holds the two in order, and the failure arrives as a message box.
    Form2->Memo1->SetVisible(false);
    TRecording::Clear();

    SendMessageW(Form2->Button1->Handle(), BM_CLICK, 0, 0);

    EXPECT_EQ(TRecording::CallsBesidesPolls(), (std::vector<std::string>{"QEL_Restart", "Mode_SwitchToAT"}));
    EXPECT_EQ(Boxes, std::vector<std::wstring>{L"Cannot focus a disabled or invisible window."});
}

TEST_F(DeviceWindow, UnusableLibraryIsReportedOnceAndNothingIsCalled)
{
    struct {
        const wchar_t* Variant;
        const wchar_t* Message;  // null: the system's reason follows the fixed start
    } Cases[] = {
        {L"none", nullptr},
        {L"without-QEL_Init", L"The device library \"qelapi2.dll\" lacks the entry points: QEL_Init."},
        {L"without-Mode_SwitchToAT", L"The device library \"qelapi2.dll\" lacks the entry points: Mode_SwitchToAT."},
        {L"without-QEL_GetStatus", L"The device library \"qelapi2.dll\" lacks the entry points: QEL_GetStatus."},
        {L"without-QEL_Restart", L"The device library \"qelapi2.dll\" lacks the entry points: QEL_Restart."},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << "device " << std::string(Case.Variant, Case.Variant + wcslen(Case.Variant)));
        // Each variant needs a new form and an unloaded library. The first TearDown here ends the
        // framework's own SetUp, and the framework's final TearDown ends the last SetUp of the
        // loop, so the calls stay paired.
        TearDown();
        SetUp();
        ShowWithDevice(Case.Variant);
        // Time for several ticks, any of which could repeat the message or call into the library;
        // the single box below shows that none did.
        PumpFor(std::chrono::milliseconds(60));

        ASSERT_EQ(Boxes.size(), 1u);
        if (Case.Message) {
            EXPECT_EQ(Boxes[0], Case.Message);
        } else {
            const std::wstring Start = L"Cannot load the device library \"qelapi2.dll\": ";
            EXPECT_EQ(Boxes[0].substr(0, Start.size()), Start);
            // The system's wording varies, so only its presence is checked: at least three
            // characters must follow the fixed start.
            EXPECT_GT(Boxes[0].size(), Start.size() + 2) << "the system's reason is missing";
        }
        // The full log, polls included: a library that lacks one entry point must not even be
        // asked for its status.
        EXPECT_EQ(TRecording::Calls(), std::vector<std::string>{});
        // Binding is all or nothing: with one name missing, the three that were found are left
        // null too.
        EXPECT_TRUE(!QEL_Init && !Mode_SwitchToAT && !QEL_GetStatus && !QEL_Restart);
        EXPECT_FALSE(Form2->Button1->Enabled());
        EXPECT_TRUE(IsWindowVisible(Form2->Handle())) << "the window stays open";
    }
}

TEST_F(DeviceWindow, SeveralMissingEntryPointsAreNamedTogether)
{
    // A library that is not a device library at all: loads fine, exports none of the names.
    ASSERT_TRUE(SetDllDirectoryW(DeviceFolder(L"none").c_str()));
    HMODULE Stranger = LoadLibraryW(L"version.dll");
    ASSERT_NE(Stranger, nullptr);
    // Binding by hand the way the window does, with the stranger standing in as qelapi2.dll,
    // needs a copy under that name.
    wchar_t Source[MAX_PATH] = {};
    // The library was loaded only to learn where its file lies.
    GetModuleFileNameW(Stranger, Source, MAX_PATH);
    FreeLibrary(Stranger);
    wchar_t TempFolder[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, TempFolder);
    // The process id keeps test programs that run at the same time out of each other's folder.
    const std::wstring Folder =
        std::wstring(TempFolder) + L"devicetest-stranger-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(Folder.c_str(), nullptr);
    const std::wstring Copy = Folder + L"\\qelapi2.dll";
    ASSERT_TRUE(CopyFileW(Source, Copy.c_str(), FALSE));
    ASSERT_TRUE(SetDllDirectoryW(Folder.c_str()));

    Form2->Show();

    EXPECT_EQ(Boxes, std::vector<std::wstring>{L"The device library \"qelapi2.dll\" lacks the entry points: QEL_Init, "
                                               L"Mode_SwitchToAT, QEL_GetStatus, QEL_Restart."});
    // The copy cannot be deleted while it is loaded, and TearDown unloads it. SetUp then makes the
    // form that the framework's own TearDown will remove.
    TearDown();
    SetUp();
    DeleteFileW(Copy.c_str());
    RemoveDirectoryW(Folder.c_str());
}

}  // namespace
