// The watchdog of the window's thread, and its box, both in a process of their own: the program
// started again as the watchdog's helper. A call that hangs may hold locks that anything more in
// the program would need (the heap's, the C runtime's, the loader's), and a look, a window or a
// box in the program would need some of them. So the calling thread only marks its calls on a page
// that the two processes share, a few stores each, and the helper looks at them, makes the text,
// shows the box and ends the program for End. It ends with the program, or with the watchdog.
//
// What it costs the program: no thread of its own, and one process start, when the watch begins:
// just before the first call into outside code, since starting a process needs locks that such
// code may hold.
#include "HangWatchdog.h"

#include "FaultGuard.h"
#include "Modules.h"
#include "SysUtils.h"
#include "Faults.h"
#include "Win32.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <new>
#include <utility>
#include <vector>

namespace {

// The box's controls. Escape and the close box mean Wait, as IDCANCEL.
constexpr WORD TextId = 0xFFFF, IconId = 0x0014, EndId = IDABORT, WaitId = IDCANCEL;

// A dialog template in memory, laid out as resource compilers lay it out: a DLGTEMPLATE with its
// caption and font, then the items, each aligned to a DWORD.
class TDialogTemplate {
public:
    TDialogTemplate(DWORD Style, DWORD ExStyle, short Width, short Height, const wchar_t* Caption)
    {
        AddDword(Style | DS_SETFONT);
        AddDword(ExStyle);
        FWords.push_back(0);  // the number of items, counted as they come
        for (short Value : {short{0}, short{0}, Width, Height})
            FWords.push_back(static_cast<WORD>(Value));
        FWords.push_back(0);  // no menu
        FWords.push_back(0);  // the system's dialog class
        AddText(Caption);
        FWords.push_back(8);  // points
        AddText(L"MS Shell Dlg");
    }

    // A control of a system class given by its atom: 0x0080 a button, 0x0082 a static control.
    void Add(WORD ClassAtom, DWORD Style, short X, short Y, short Width, short Height, WORD Id, const wchar_t* Text)
    {
        if (FWords.size() % 2)
            FWords.push_back(0);
        AddDword(Style | WS_CHILD | WS_VISIBLE);
        AddDword(0);
        for (short Value : {X, Y, Width, Height})
            FWords.push_back(static_cast<WORD>(Value));
        FWords.push_back(Id);
        FWords.push_back(0xFFFF);
        FWords.push_back(ClassAtom);
        AddText(Text);
        FWords.push_back(0);  // no creation data
        ++FWords[4];
    }

    const DLGTEMPLATE* Template() const { return reinterpret_cast<const DLGTEMPLATE*>(FWords.data()); }

private:
    void AddDword(DWORD Value)
    {
        FWords.push_back(LOWORD(Value));
        FWords.push_back(HIWORD(Value));
    }
    void AddText(const wchar_t* Text)
    {
        for (; *Text; ++Text)
            FWords.push_back(*Text);
        FWords.push_back(0);
    }

    std::vector<WORD> FWords;
};

constexpr WORD ButtonClass = 0x0080, StaticClass = 0x0082;

// "1 second", "6 seconds": whole seconds, rounded down.
std::wstring SecondsInWords(TCallWatch::TClock::duration Duration)
{
    const long long Seconds = std::chrono::duration_cast<std::chrono::seconds>(Duration).count();
    return std::to_wstring(Seconds) + (Seconds == 1 ? L" second" : L" seconds");
}

}  // namespace

THangSchedule::TAction THangSchedule::Decide(const std::optional<TCallWatch::TCall>& Call, bool WaitsForTheUser)
{
    if (!Call || Call->Sequence != FSequence) {
        // The call returned, and perhaps another began.
        const bool WasShown = std::exchange(FShown, false);
        FSequence = Call ? Call->Sequence : 0;
        FDue = FLimits.First;
        if (WasShown)
            return TAction::Hide;
    }
    if (!Call)
        return TAction::None;
    FRunning = Call->Running;
    if (WaitsForTheUser) {
        FDue = std::max(FDue, FRunning + FLimits.First);
        return std::exchange(FShown, false) ? TAction::Hide : TAction::None;
    }
    if (FShown)
        return TAction::Update;
    if (FRunning < FDue)
        return TAction::None;
    FShown = true;
    return TAction::Show;
}

void THangSchedule::Wait()
{
    FShown = false;
    FDue = FRunning + FLimits.AfterWait;
}

std::wstring HangText(const std::wstring& Program, const std::wstring& CallName, TCallWatch::TClock::duration Running,
                      bool Answering)
{
    const std::wstring Meanwhile =
        Answering ? Program +
                        L" still responds, but makes no other call into the library until this one returns, so "
                        L"nothing is read from it meanwhile."
                  : Program + L" cannot respond until it returns.";
    // The name may begin a sentence: "the initialisation (DllMain) of ..." does here.
    std::wstring Call = CallName;
    if (!Call.empty())
        CharUpperBuffW(Call.data(), 1);
    return Concat({Call, L" has not returned for ", SecondsInWords(Running), L". ", Meanwhile, L"\r\n\r\nEnd ", Program,
                   L" now, or wait: this box closes by itself as soon as the call returns."});
}

namespace {

// How often the helper looks: the box comes at most this late.
constexpr DWORD LookInterval = 250;  // ms

constexpr unsigned OutsideWindowSlots = 8;

// What the program and the helper share. The program marks its calls on the watch, notes the
// windows that outside code makes, and writes the title; the helper reads the rest.
struct TWatchPage {
    TCallWatch Watch;
    DWORD WatchedThread;
    // Top-level windows that outside code made during guarded calls, the latest eight.
    std::atomic<HWND> OutsideWindows[OutsideWindowSlots];
    std::atomic<LONG> TitleVersion;  // bumped after each new title
    wchar_t Title[256];
    wchar_t Program[128];
    LONG FirstMs, AfterWaitMs;
    std::atomic<LONG> Stop;  // the watchdog is gone, and so goes the helper
};

// How the helper is told where its page, its event and its program are: handles that it inherits.
constexpr wchar_t HangBoxOption[] = L"--hang-box=";

LONG Milliseconds(TCallWatch::TClock::duration Duration)
{
    return static_cast<LONG>(std::chrono::duration_cast<std::chrono::milliseconds>(Duration).count());
}

}  // namespace

// --- In the program -------------------------------------------------------------------------------

class THangWatchdog::TProgramSide {
public:
    // The program's name is read here, on the thread that creates the watchdog: reading it takes the
    // loader's lock.
    TProgramSide(const std::wstring& Title, THangSchedule::TLimits Limits)
    {
        TSharedPage Shared = MakeSharedPage(sizeof(TWatchPage));
        FMapping = std::move(Shared.Mapping);
        FPage = new (Shared.View) TWatchPage{};
        FPage->WatchedThread = GetCurrentThreadId();
        CopyText(FPage->Title, Title);
        CopyText(FPage->Program, ProgramName());
        FPage->FirstMs = Milliseconds(Limits.First);
        FPage->AfterWaitMs = Milliseconds(Limits.AfterWait);
        SECURITY_ATTRIBUTES Inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        FChanged.reset(CreateEventW(&Inheritable, FALSE, FALSE, nullptr));
        HANDLE Self = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &Self,
                        PROCESS_TERMINATE | PROCESS_VM_READ | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0);
        FSelf.reset(Self);
        if (!FChanged || !FSelf)
            ThrowLastError(L"CreateEventW");
    }

    ~TProgramSide()
    {
        FPage->Stop = 1;
        SetEvent(FChanged.get());
        UnmapViewOfFile(FPage);
    }

    void BeginWatching()
    {
        if (FHelper)
            return;
        const std::initializer_list<HANDLE> Handed = {FMapping.get(), FChanged.get(), FSelf.get()};
        FHelper = StartProgramAgain(HangBoxOption + HandlesText(Handed), Handed).Process;
    }

    void SetTitle(const std::wstring& Title)
    {
        CopyText(FPage->Title, Title);
        ++FPage->TitleVersion;
        SetEvent(FChanged.get());
    }

    TCallWatch& Watch() { return FPage->Watch; }

    // The watchdog of the calling thread, for the hook that notes outside code's windows.
    static thread_local TProgramSide* Watching;

    // A hook on the watched thread: notes the top-level windows that outside code makes during a
    // guarded call.
    static LRESULT CALLBACK NoteWindowOfOutsideCode(int Code, WPARAM WParam, LPARAM LParam)
    {
        if (Code == HCBT_CREATEWND && Watching && InGuardedCall()) {
            const auto& Created = *reinterpret_cast<const CBT_CREATEWNDW*>(LParam);
            if (!(Created.lpcs->style & WS_CHILD)) {
                const auto Window = reinterpret_cast<HWND>(WParam);
                Watching->FPage->OutsideWindows[Watching->FNextOutsideWindow++ % OutsideWindowSlots].store(
                    Window, std::memory_order_relaxed);
            }
        }
        return CallNextHookEx(nullptr, Code, WParam, LParam);
    }

private:
    TKernelHandle FMapping, FChanged, FSelf, FHelper;
    TWatchPage* FPage = nullptr;
    unsigned FNextOutsideWindow = 0;  // the watched thread's own
};

thread_local THangWatchdog::TProgramSide* THangWatchdog::TProgramSide::Watching = nullptr;

void THangWatchdog::THookDeleter::operator()(void* Hook) const
{
    UnhookWindowsHookEx(static_cast<HHOOK>(Hook));
    TProgramSide::Watching = nullptr;
}

THangWatchdog::THangWatchdog(const std::wstring& Title, THangSchedule::TLimits Limits)
    : FProgramSide(std::make_unique<TProgramSide>(Title, Limits))
{
    WatchGuardedCalls(&FProgramSide->Watch());
    TProgramSide::Watching = FProgramSide.get();
    FWindowHook.reset(SetWindowsHookExW(WH_CBT, &TProgramSide::NoteWindowOfOutsideCode, nullptr, GetCurrentThreadId()));
}

void THangWatchdog::BeginWatching()
{
    FProgramSide->BeginWatching();
}

THangWatchdog::~THangWatchdog()
{
    WatchGuardedCalls(nullptr);
}

void THangWatchdog::SetTitle(const std::wstring& Title)
{
    FProgramSide->SetTitle(Title);
}

// --- In the helper: the looks and the box -------------------------------------------------------------

namespace {

class THangBox {
public:
    THangBox(TWatchPage& Page, HANDLE Changed, HANDLE Program)
        : FPage(Page), FChanged(Changed), FProgram(Program), FProgramName(Page.Program),
          FSchedule({std::chrono::milliseconds(Page.FirstMs), std::chrono::milliseconds(Page.AfterWaitMs)})
    {
    }
    ~THangBox()
    {
        if (FDialog)
            DestroyWindow(FDialog);
    }
    THangBox(const THangBox&) = delete;
    THangBox& operator=(const THangBox&) = delete;

    // Looks at the program's calls until the program or the watchdog is gone.
    void Serve()
    {
        const HANDLE Waited[] = {FChanged, FProgram};
        for (;;) {
            const DWORD Woken = MsgWaitForMultipleObjects(2, Waited, FALSE, LookInterval, QS_ALLINPUT);
            if (Woken == WAIT_OBJECT_0 + 1 || Woken == WAIT_FAILED || FPage.Stop)
                return;
            if (FDialog && FPage.TitleVersion != FTitleVersion)
                UpdateTitle();
            Look();
            MSG Message;
            while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE))
                if (!FDialog || !IsDialogMessageW(FDialog, &Message)) {
                    TranslateMessage(&Message);
                    DispatchMessageW(&Message);
                }
        }
    }

private:
    void Look()
    {
        const std::optional<TCallWatch::TCall> Call = FPage.Watch.Look(TCallWatch::TClock::now());
        const bool WaitsForTheUser = Call && Call->Answering && OutsideWindowOpen();
        switch (FSchedule.Decide(Call, WaitsForTheUser)) {
            case THangSchedule::TAction::None:
                return;
            case THangSchedule::TAction::Hide:
                Hide();
                return;
            case THangSchedule::TAction::Show:
            case THangSchedule::TAction::Update:
                Show(*Call);
                return;
        }
    }

    // Whether a window that outside code made waits for the user: one that they can answer. Asked
    // only while the watched thread answers messages, so that it holds none of the locks that
    // answering about its windows may need.
    bool OutsideWindowOpen() const
    {
        for (const std::atomic<HWND>& Noted : FPage.OutsideWindows) {
            const HWND Window = Noted.load(std::memory_order_relaxed);
            if (Window && GetWindowThreadProcessId(Window, nullptr) == FPage.WatchedThread &&
                IsWindowVisible(Window) && IsWindowEnabled(Window))
                return true;
        }
        return false;
    }

    // The box is made the first time it is to come: until then the helper has no window at all.
    void MakeDialog()
    {
        const std::wstring End = L"End " + FProgramName;
        const std::wstring Wait =
            L"Wait " + SecondsInWords(std::chrono::milliseconds(FPage.AfterWaitMs)) + L" more";
        TDialogTemplate Template(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, WS_EX_TOPMOST, 252, 82,
                                 FPage.Title);
        Template.Add(StaticClass, SS_ICON, 10, 10, 21, 20, IconId, L"");
        Template.Add(StaticClass, SS_LEFT | SS_NOPREFIX, 40, 10, 204, 46, TextId, L"");
        Template.Add(ButtonClass, BS_PUSHBUTTON | WS_TABSTOP, 88, 62, 76, 14, EndId, End.c_str());
        Template.Add(ButtonClass, BS_DEFPUSHBUTTON | WS_TABSTOP, 168, 62, 76, 14, WaitId, Wait.c_str());
        FTitleVersion = FPage.TitleVersion;
        FDialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), Template.Template(), nullptr,
                                             &THangBox::DialogProc, reinterpret_cast<LPARAM>(this));
    }

    static INT_PTR CALLBACK DialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam)
    {
        if (Message == WM_INITDIALOG) {
            SetWindowLongPtrW(Dialog, DWLP_USER, LParam);
            const auto Warning = reinterpret_cast<LPARAM>(LoadIconW(nullptr, IDI_WARNING));
            SendDlgItemMessageW(Dialog, IconId, STM_SETICON, static_cast<WPARAM>(Warning), 0);
            SendMessageW(Dialog, WM_SETICON, ICON_BIG, Warning);
            SendMessageW(Dialog, WM_SETICON, ICON_SMALL, Warning);
            return TRUE;
        }
        auto* const Self = reinterpret_cast<THangBox*>(GetWindowLongPtrW(Dialog, DWLP_USER));
        if (!Self || Message != WM_COMMAND)
            return FALSE;
        if (LOWORD(WParam) == EndId) {
            // Not ExitProcess in the program: that would run the libraries' DllMain, which may hang
            // too.
            TerminateProcess(Self->FProgram, 0);
            ExitProcess(0);
        } else if (LOWORD(WParam) == WaitId) {
            Self->FSchedule.Wait();
            Self->Hide();
        }
        return TRUE;
    }

    void UpdateTitle()
    {
        FTitleVersion = FPage.TitleVersion;
        SetWindowTextW(FDialog, FPage.Title);
    }

    void Show(const TCallWatch::TCall& Call)
    {
        if (!FDialog)
            MakeDialog();
        if (!FDialog)
            return;
        const std::wstring Text = HangText(FProgramName, CallNameInProgram(Call), Call.Running, Call.Answering);
        if (Text != FText) {
            FText = Text;
            SetDlgItemTextW(FDialog, TextId, FText.c_str());
        }
        if (IsWindowVisible(FDialog))
            return;
        FBefore = GetForegroundWindow();
        SetWindowPos(FDialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        SetForegroundWindow(FDialog);
        SendMessageW(FDialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(FDialog, WaitId)), TRUE);
    }

    // The window that was in front before the box comes back before the box goes, so that the box
    // never leaves the front empty.
    void Hide()
    {
        if (!FDialog || !IsWindowVisible(FDialog))
            return;
        if (FBefore && GetForegroundWindow() == FDialog)
            SetForegroundWindow(FBefore);
        ShowWindow(FDialog, SW_HIDE);
    }

    // The call's name, read from the program's memory, where it lasts as long as the program.
    std::wstring CallNameInProgram(const TCallWatch::TCall& Call) const
    {
        std::wstring Name;
        const auto* At = Call.Name;
        for (wchar_t Piece[64]; At && Name.size() < 1024; At += std::size(Piece)) {
            SIZE_T Read = 0;
            // A piece may end past the name's block: a shorter one is read then.
            size_t Wanted = std::size(Piece);
            while (Wanted && !ReadProcessMemory(FProgram, At, Piece, Wanted * sizeof(wchar_t), &Read))
                Wanted /= 2;
            const size_t Length = std::find(Piece, Piece + Wanted, L'\0') - Piece;
            Name.append(Piece, Length);
            if (Length < std::size(Piece))
                break;
        }
        if (Name.empty())
            return L"the function at address " + HexAddress(Call.Function);
        return Name;
    }

    TWatchPage& FPage;
    const HANDLE FChanged, FProgram;
    const std::wstring FProgramName;
    THangSchedule FSchedule;
    HWND FDialog = nullptr;
    HWND FBefore = nullptr;
    std::wstring FText;
    LONG FTitleVersion = 0;
};

// In the helper, before anything of the program's runs: watches the program for as long as it
// lives, then ends. Anywhere else it does nothing.
bool ServeHangBoxIfAsked()
{
    const wchar_t* const Option = std::wcsstr(GetCommandLineW(), HangBoxOption);
    if (!Option)
        return false;
    const std::vector<HANDLE> Handles = HandlesFrom(Option + std::size(HangBoxOption) - 1, 3);
    const HANDLE Mapping = Handles[0], Changed = Handles[1], Program = Handles[2];
    void* const View = MapViewOfFile(Mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TWatchPage));
    if (View) {
        THangBox Box(*static_cast<TWatchPage*>(View), Changed, Program);
        Box.Serve();
    }
    ExitProcess(View ? 0 : 2);
}

[[maybe_unused]] const bool ServedHangBox = ServeHangBoxIfAsked();

}  // namespace
