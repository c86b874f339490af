// The application object: start-up, reading forms, the message loop and the error display.
#include "Application.h"

#include "ExtCtrls.h"
#include "FaultGuard.h"
#include "FormBinder.h"
#include "FormReader.h"
#include "HangWatchdog.h"
#include "Modules.h"
#include "StdCtrls.h"
#include "Win32.h"

#include <algorithm>
#include <utility>

namespace {

// The classes that form descriptions may create by name.
const TClassInfo* const KnownClasses[] = {&TMemo::Class, &TButton::Class, &TTimer::Class};

}  // namespace

// The application's own hidden window: it owns the error box while no form is active, and
// receives what other threads and the fault guard hand to the window's thread.
class TApplication::TApplicationWindow : public TMessageWindow {
public:
    // Posted when a thread other than the window's was ended by a fault.
    static constexpr UINT ThreadFaulted = WM_APP + 1;
    // Posted when an error text waits to be shown.
    static constexpr UINT ErrorWaiting = WM_APP + 2;

    explicit TApplicationWindow(const std::wstring& Title)
    {
        TCreateParams Params;
        Params.Caption = Title.c_str();
        Params.Style = WS_POPUP;
        CreateWindowHandle(Params, L"TApplication");
    }

    void WndProc(TMessage& Message) override
    {
        switch (Message.Msg) {
            case ThreadFaulted:
                for (const TOtherThreadFault& Fault : TakeOtherThreadsFaults())
                    if (!Fault.Repeat)
                        Application->ShowExceptionLater(Fault.Description);
                break;
            case ErrorWaiting:
                Application->ShowWaitingErrors();
                break;
            default:
                DefaultHandler(Message);
        }
    }
};

const TClassInfo TApplication::Class{L"TApplication", nullptr, nullptr, {}};

namespace {

TApplication TheApplication;

void HandleApplicationException(TObject* Sender)
{
    Application->HandleException(Sender);
}

void ShowOutsideCodeWarning(const std::wstring& Message)
{
    Application->ShowExceptionLater(Message);
}

void EndWithMainForm(TForm& Form)
{
    if (Application->MainForm() == &Form)
        Application->Terminate();
}

}  // namespace

TApplication* Application = &TheApplication;
void (*InitProc)() = nullptr;

TApplication::TApplication() : TComponent(nullptr)
{
    FTitle = TitleFromFileName(ModuleFileName(nullptr));
    ApplicationHandleException = &HandleApplicationException;
    ApplicationFormClosed = &EndWithMainForm;
    ReportOutsideCodeWarning = &ShowOutsideCodeWarning;
}

TApplication::~TApplication()
{
    FHangWatchdog.reset();
    ReportOutsideCodeWarning = nullptr;
    ApplicationFormClosed = nullptr;
    ApplicationHandleException = nullptr;
    DestroyComponents();
}

void TApplication::Initialize()
{
    // The watch of calls that hang: its helper starts just before outside code first runs.
    if (!FHangWatchdog)
        FHangWatchdog = std::make_unique<THangWatchdog>(FTitle);
    // The window next: it owns the error box of whatever fails from here on, the hook included.
    if (!FWindow) {
        FWindow = std::make_unique<TApplicationWindow>(FTitle);
        CatchOtherThreadsFaults(FWindow->Handle(), TApplicationWindow::ThreadFaulted);
        // Outside code's windows, timers and hooks on this thread run under the guard too.
        GuardCallbacksOfOutsideCode();
    }
    if (InitProc) {
        // The hook may call outside code already.
        FHangWatchdog->BeginWatching();
        InitProc();
    }
}

void TApplication::ReadForm(TForm& Form)
{
    const std::wstring ResourceName(Form.ClassName());
    HRSRC Resource = FindResourceW(nullptr, ResourceName.c_str(), MAKEINTRESOURCEW(10));  // RT_RCDATA
    if (!Resource)
        throw EFormError(L"The form description " + ResourceName + L" is missing from the program");
    HGLOBAL Loaded = LoadResource(nullptr, Resource);
    const auto* Bytes = static_cast<const char*>(LockResource(Loaded));
    if (!Bytes)
        ThrowLastError(L"LoadResource");
    const TObjectNode Description = ParseFormDescription({Bytes, SizeofResource(nullptr, Resource)});
    ReadComponent(Form, Description, KnownClasses);
    if (!FMainForm)
        FMainForm = &Form;
}

void TApplication::SetTitle(std::wstring Value)
{
    FTitle = std::move(Value);
    if (FWindow)
        SetWindowTextW(FWindow->Handle(), FTitle.c_str());
    if (FHangWatchdog)
        FHangWatchdog->SetTitle(FTitle);
}

void TApplication::Run()
{
    FTerminated = false;
    // Showing the main form loads outside code (the device library).
    if (FHangWatchdog)
        FHangWatchdog->BeginWatching();
    if (FMainForm)
        ShowMainForm();
    while (!FTerminated)
        HandleMessage(TWhenIdle::Wait);
}

void TApplication::ShowMainForm()
{
    STARTUPINFOW Startup{};
    Startup.cb = sizeof(Startup);
    GetStartupInfoW(&Startup);
    const int Command = (Startup.dwFlags & STARTF_USESHOWWINDOW) ? Startup.wShowWindow : SW_SHOWNORMAL;
    switch (Command) {
        case SW_SHOWMINNOACTIVE:
            FMainForm->ShowMinimizedUnshown();
            break;
        case SW_HIDE:
            FMainForm->Show(SW_SHOWNORMAL);
            break;
        default:
            FMainForm->Show(Command);
    }
}

bool TApplication::HandleMessage(TWhenIdle WhenIdle)
{
    MSG Msg;
    if (WhenIdle == TWhenIdle::Wait) {
        const BOOL Result = GetMessageW(&Msg, nullptr, 0, 0);
        if (Result == -1)
            ThrowLastError(L"GetMessageW");
    } else if (!PeekMessageW(&Msg, nullptr, 0, 0, PM_REMOVE)) {
        return false;
    }
    if (Msg.message == WM_QUIT) {
        if (std::exchange(FQuitAsked, false))
            FTerminated = true;
        else
            ShowExceptionLater(UnaskedQuitText(TakeQuitPostedByOutsideCode()));
        return true;
    }
    bool ForFormControls = false;
    if (Msg.message >= WM_KEYFIRST && Msg.message <= WM_KEYLAST) {
        // Tab and the arrow keys move between the controls of a form.
        const HWND Root = GetAncestor(Msg.hwnd, GA_ROOT);
        ForFormControls = dynamic_cast<TForm*>(FindMessageWindow(Root)) && IsDialogMessageW(Root, &Msg);
    }
    if (!ForFormControls) {
        TranslateMessage(&Msg);
        DispatchMessageW(&Msg);
    }
    // Whatever outside code dispatched from inside its call and had to wait: the call is back.
    RunPostponedEvents();
    return true;
}

std::wstring TApplication::UnaskedQuitText(const std::optional<std::wstring>& PostedBy) const
{
    const std::wstring Program = ProgramName();
    const std::wstring GoesOn = Program + L" did not ask for it, and goes on; other programs that use this library "
                                          L"may end at this point";
    if (PostedBy)
        return Concat({*PostedBy, L" posted a quit message (WM_QUIT). ", GoesOn});
    return L"A quit message (WM_QUIT) came that " + Program + L" did not post. It goes on";
}

void TApplication::ProcessMessages()
{
    while (HandleMessage(TWhenIdle::Return) && !FTerminated) {
    }
}

void TApplication::Terminate()
{
    // Dispatched from inside a call into outside code, by its own message loop: that loop would
    // take the quit message for its own, and the call has to come back first anyway.
    if (InGuardedCall()) {
        PostponeEvent(*this, [this](TObject*) { Terminate(); });
        return;
    }
    FQuitAsked = true;
    PostQuitMessage(0);
}

void TApplication::HandleException(TObject* Sender)
{
    (void)Sender;
    if (HWND Capture = GetCapture())
        SendMessageW(Capture, WM_CANCELMODE, 0, 0);
    try {
        throw;
    } catch (const EAbort&) {
    } catch (const EExternal& Error) {
        if (!Error.Repeat())
            ShowException(Error);
    } catch (const Exception& Error) {
        ShowException(Error);
    } catch (...) {
        // Whatever is no Exception, a standard one included, shows as an empty box, as at start-up.
        ShowException(Exception(L""));
    }
}

void TApplication::ShowException(const Exception& Error)
{
    AddWaitingError(Error.Message());
    ShowWaitingErrors();
}

void TApplication::ShowExceptionLater(const std::wstring& Message)
{
    AddWaitingError(Message);
    if (FWindow)
        PostMessageW(FWindow->Handle(), TApplicationWindow::ErrorWaiting, 0, 0);
}

void TApplication::AddWaitingError(const std::wstring& Message)
{
    const std::wstring Text = ErrorBoxText(Message);
    if (FWaitingErrors.size() < MaxWaitingErrors &&
        std::find(FWaitingErrors.begin(), FWaitingErrors.end(), Text) == FWaitingErrors.end())
        FWaitingErrors.push_back(Text);
}

void TApplication::ShowWaitingErrors()
{
    // A box runs a message loop of its own, from which failures keep coming: they wait here.
    if (FShowingError)
        return;
    FShowingError = true;
    const TScopeExit Shown([&] {
        FShowingError = false;
        // A box that failed leaves the rest for the next turn of the message loop.
        if (!FWaitingErrors.empty() && FWindow)
            PostMessageW(FWindow->Handle(), TApplicationWindow::ErrorWaiting, 0, 0);
    });
    // The text on screen stays first in line until its box closes, so that the same failure
    // meanwhile is folded into it. A deque keeps it in place while others join the line.
    while (!FWaitingErrors.empty()) {
        const TScopeExit Closed([&] { FWaitingErrors.pop_front(); });
        const std::wstring& Text = FWaitingErrors.front();
        if (FMessageBox) {
            // A copy: the function may replace itself while it runs.
            const TMessageBoxFunction Show = FMessageBox;
            Show(Text, FTitle);
            continue;
        }
        HWND Owner = GetActiveWindow();
        if (!Owner && FWindow)
            Owner = FWindow->Handle();
        MessageBoxW(Owner, Text.c_str(), FTitle.c_str(), MB_OK | MB_ICONERROR);
    }
}

TApplication::TMessageBoxFunction TApplication::SetMessageBoxFunction(TMessageBoxFunction Value)
{
    return std::exchange(FMessageBox, std::move(Value));
}

void TApplication::Notification(TComponent* Component)
{
    if (Component == FMainForm)
        FMainForm = nullptr;
}

std::wstring TitleFromFileName(std::wstring_view Path)
{
    const size_t Slash = Path.find_last_of(L"\\/");
    std::wstring_view Name = Slash == std::wstring_view::npos ? Path : Path.substr(Slash + 1);
    Name = Name.substr(0, Name.find(L'.'));
    std::wstring Title(Name);
    if (Title.size() > 1)
        CharLowerBuffW(Title.data() + 1, static_cast<DWORD>(Title.size() - 1));
    return Title;
}
