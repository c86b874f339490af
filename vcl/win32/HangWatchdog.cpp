// The watchdog of the window's thread and its box. Everything the box needs, its thread, window,
// font and icon, is made when the watchdog starts; from then on the watchdog's thread only shows,
// hides and retitles its own window, reads the watch, and may end the process. It never waits for
// the watched thread, and calls nothing of the code that hangs.
#include "HangWatchdog.h"

#include "FaultGuard.h"
#include "SysUtils.h"
#include "win32/Win32.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace {

// How often the watchdog looks: the box comes at most this late, and the processor is woken no
// more often than this while nothing happens.
constexpr UINT LookInterval = 250;  // ms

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
std::wstring SecondsText(TCallWatch::TClock::duration Duration)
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
        Answering ? Program + L" still responds, but makes no other call into the library until this one returns, so "
                              L"nothing is read from it meanwhile."
                  : Program + L" cannot respond until it returns.";
    // The name may begin a sentence: "the initialisation (DllMain) of ..." does here.
    std::wstring Call = CallName;
    if (!Call.empty())
        CharUpperBuffW(Call.data(), 1);
    return Concat({Call, L" has not returned for ", SecondsText(Running), L". ", Meanwhile, L"\r\n\r\nEnd ",
                   Program, L" now, or wait: this box closes by itself as soon as the call returns."});
}

class THangWatchdog::TBox {
public:
    // The program's name is read here, on the thread that creates the watchdog: reading it takes the
    // loader's lock.
    TBox(const std::wstring& Title, THangSchedule::TLimits Limits)
        : FTitle(Title), FProgram(ProgramName()), FSchedule(Limits)
    {
        FReady.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (FReady)
            FThread.reset(CreateThread(nullptr, 0, &TBox::Run, this, 0, &FThreadId));
        if (!FThread)
            ThrowLastError(L"CreateThread");
    }

    ~TBox()
    {
        // Until the box is made, the thread has no message queue to take the message.
        WaitForSingleObject(FReady.get(), INFINITE);
        PostThreadMessageW(FThreadId, WM_QUIT, 0, 0);
        WaitForSingleObject(FThread.get(), INFINITE);
    }

    void WaitUntilReady()
    {
        WaitForSingleObject(FReady.get(), INFINITE);
        if (!FDialog) {
            SetLastError(FError);
            ThrowLastError(L"CreateDialogIndirectParamW");
        }
    }

    TCallWatch Watch;

    // The box of the watchdog of the calling thread, for the hook that notes outside code's windows.
    static thread_local TBox* Watching;

    // A hook on the watched thread: notes the top-level windows that outside code makes during a
    // guarded call.
    static LRESULT CALLBACK NoteWindowOfOutsideCode(int Code, WPARAM WParam, LPARAM LParam)
    {
        if (Code == HCBT_CREATEWND && Watching && InGuardedCall()) {
            const auto& Created = *reinterpret_cast<const CBT_CREATEWNDW*>(LParam);
            if (!(Created.lpcs->style & WS_CHILD)) {
                const auto Window = reinterpret_cast<HWND>(WParam);
                std::atomic<HWND>* const Slots = Watching->FOutsideWindows;
                Slots[Watching->FNextOutsideWindow++ % OutsideWindowSlots].store(Window, std::memory_order_relaxed);
            }
        }
        return CallNextHookEx(nullptr, Code, WParam, LParam);
    }

    void SetTitle(const std::wstring& Title)
    {
        WaitForSingleObject(FReady.get(), INFINITE);
        if (FDialog)
            SetWindowTextW(FDialog, Title.c_str());
    }

private:
    static DWORD WINAPI Run(void* Parameter)
    {
        static_cast<TBox*>(Parameter)->RunLoop();
        return 0;
    }

    void RunLoop()
    {
        const std::wstring End = L"End " + FProgram;
        const std::wstring Wait = L"Wait " + SecondsText(FSchedule.Limits().AfterWait) + L" more";
        TDialogTemplate Template(WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, WS_EX_TOPMOST, 252, 82,
                                 FTitle.c_str());
        Template.Add(StaticClass, SS_ICON, 10, 10, 21, 20, IconId, L"");
        Template.Add(StaticClass, SS_LEFT | SS_NOPREFIX, 40, 10, 204, 46, TextId, L"");
        Template.Add(ButtonClass, BS_PUSHBUTTON | WS_TABSTOP, 88, 62, 76, 14, EndId, End.c_str());
        Template.Add(ButtonClass, BS_DEFPUSHBUTTON | WS_TABSTOP, 168, 62, 76, 14, WaitId, Wait.c_str());
        FDialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), Template.Template(), nullptr, &TBox::DialogProc,
                                             reinterpret_cast<LPARAM>(this));
        if (!FDialog || !SetTimer(FDialog, 1, LookInterval, nullptr)) {
            FError = GetLastError();
            if (FDialog)
                DestroyWindow(std::exchange(FDialog, nullptr));
            SetEvent(FReady.get());
            return;
        }
        PaintOnce();
        SetEvent(FReady.get());
        MSG Message;
        while (GetMessageW(&Message, nullptr, 0, 0) > 0)
            if (!IsDialogMessageW(FDialog, &Message)) {
                TranslateMessage(&Message);
                DispatchMessageW(&Message);
            }
        DestroyWindow(FDialog);
    }

    // Paints the box once, into memory. Under Wine the controls bind some functions of other
    // libraries only when they first paint, and binding takes the loader's lock.
    void PaintOnce()
    {
        RECT Bounds{};
        GetWindowRect(FDialog, &Bounds);
        const TScreenDc Screen(GetDC(nullptr));
        const TMemoryDc Memory(CreateCompatibleDC(Screen.get()));
        const TBitmapHandle Bitmap(
            CreateCompatibleBitmap(Screen.get(), Bounds.right - Bounds.left, Bounds.bottom - Bounds.top));
        if (!Memory || !Bitmap)
            return;
        const HGDIOBJ Previous = SelectObject(Memory.get(), Bitmap.get());
        const auto Dc = reinterpret_cast<WPARAM>(Memory.get());
        SendMessageW(FDialog, WM_PRINT, Dc, PRF_NONCLIENT | PRF_CLIENT | PRF_ERASEBKGND);
        for (HWND Control = GetWindow(FDialog, GW_CHILD); Control; Control = GetWindow(Control, GW_HWNDNEXT))
            SendMessageW(Control, WM_PRINTCLIENT, Dc, PRF_CLIENT | PRF_ERASEBKGND);
        SelectObject(Memory.get(), Previous);
    }

    static INT_PTR CALLBACK DialogProc(HWND Dialog, UINT Message, WPARAM WParam, LPARAM LParam)
    {
        if (Message == WM_INITDIALOG) {
            SetWindowLongPtrW(Dialog, DWLP_USER, LParam);
            const auto Warning = reinterpret_cast<LPARAM>(LoadIconW(nullptr, IDI_WARNING));
            SendDlgItemMessageW(Dialog, IconId, STM_SETICON, static_cast<WPARAM>(Warning), 0);
            // The window's own icons too: lacking them, the system loads the default icon from
            // its resources when the window is first shown, which needs the loader's lock.
            SendMessageW(Dialog, WM_SETICON, ICON_BIG, Warning);
            SendMessageW(Dialog, WM_SETICON, ICON_SMALL, Warning);
            return TRUE;
        }
        auto* const Self = reinterpret_cast<TBox*>(GetWindowLongPtrW(Dialog, DWLP_USER));
        if (!Self)
            return FALSE;
        switch (Message) {
            case WM_TIMER:
                Self->Look();
                return TRUE;
            case WM_COMMAND:
                if (LOWORD(WParam) == EndId) {
                    // Not ExitProcess: that would run the libraries' DllMain, which may hang too.
                    TerminateProcess(GetCurrentProcess(), 0);
                } else if (LOWORD(WParam) == WaitId) {
                    Self->FSchedule.Wait();
                    Self->Hide();
                }
                return TRUE;
            default:
                return FALSE;
        }
    }

    // Whether a window that outside code made waits for the user: one that they can answer. Asked
    // only while the watched thread answers messages, so that it holds none of the locks that
    // asking about windows may need.
    bool OutsideWindowOpen() const
    {
        for (const std::atomic<HWND>& Noted : FOutsideWindows) {
            const HWND Window = Noted.load(std::memory_order_relaxed);
            if (Window && GetWindowThreadProcessId(Window, nullptr) == FWatchedThread && IsWindowVisible(Window) &&
                IsWindowEnabled(Window))
                return true;
        }
        return false;
    }

    void Look()
    {
        const std::optional<TCallWatch::TCall> Call = Watch.Look(TCallWatch::TClock::now());
        const bool WaitsForTheUser = Call && Call->Answering && OutsideWindowOpen();
        switch (FSchedule.Decide(Call, WaitsForTheUser)) {
            case THangSchedule::TAction::Show:
                SetText(HangText(FProgram, CallName(*Call), Call->Running, Call->Answering));
                Show();
                break;
            case THangSchedule::TAction::Update:
                SetText(HangText(FProgram, CallName(*Call), Call->Running, Call->Answering));
                break;
            case THangSchedule::TAction::Hide:
                // The call is back: so is the window that was in front before the box. It comes
                // to the front before the box goes, so that the box never leaves the front empty.
                if (FBefore && GetForegroundWindow() == FDialog)
                    SetForegroundWindow(FBefore);
                Hide();
                break;
            case THangSchedule::TAction::None:
                break;
        }
    }

    void SetText(const std::wstring& Text)
    {
        if (Text != FText) {
            FText = Text;
            SetDlgItemTextW(FDialog, TextId, FText.c_str());
        }
    }

    void Show()
    {
        FBefore = GetForegroundWindow();
        SetWindowPos(FDialog, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
        SetForegroundWindow(FDialog);
        SendMessageW(FDialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(GetDlgItem(FDialog, WaitId)), TRUE);
    }

    void Hide() { ShowWindow(FDialog, SW_HIDE); }

    std::wstring FTitle, FProgram;
    THangSchedule FSchedule;
    TKernelHandle FReady, FThread;
    DWORD FThreadId = 0;
    DWORD FError = 0;
    HWND FDialog = nullptr;
    HWND FBefore = nullptr;
    std::wstring FText;
    const DWORD FWatchedThread = GetCurrentThreadId();
    static constexpr unsigned OutsideWindowSlots = 8;
    std::atomic<HWND> FOutsideWindows[OutsideWindowSlots]{};
    unsigned FNextOutsideWindow = 0;  // the watched thread's own
};

thread_local THangWatchdog::TBox* THangWatchdog::TBox::Watching = nullptr;

void THangWatchdog::THookDeleter::operator()(void* Hook) const
{
    UnhookWindowsHookEx(static_cast<HHOOK>(Hook));
    TBox::Watching = nullptr;
}

THangWatchdog::THangWatchdog(const std::wstring& Title, THangSchedule::TLimits Limits)
    : FBox(std::make_unique<TBox>(Title, Limits))
{
    WatchGuardedCalls(&FBox->Watch);
    TBox::Watching = FBox.get();
    FWindowHook.reset(SetWindowsHookExW(WH_CBT, &TBox::NoteWindowOfOutsideCode, nullptr, GetCurrentThreadId()));
}

void THangWatchdog::WaitUntilReady()
{
    FBox->WaitUntilReady();
}

THangWatchdog::~THangWatchdog()
{
    WatchGuardedCalls(nullptr);
}

void THangWatchdog::SetTitle(const std::wstring& Title)
{
    FBox->SetTitle(Title);
}
