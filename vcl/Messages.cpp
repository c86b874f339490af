// The one window procedure, the link from a window handle to its object, and subclassing.
#include "Messages.h"

#include "FaultGuard.h"

#include "Win32.h"

#include <set>
#include <string>

namespace {

// Our own window classes, registered on first use and kept for the process.
void RegisterWindowClass(const wchar_t* Name, WNDPROC Procedure)
{
    static std::set<std::wstring> Registered;
    if (Registered.contains(Name))
        return;
    WNDCLASSEXW Class{};
    Class.cbSize = sizeof(Class);
    Class.style = CS_DBLCLKS;
    Class.lpfnWndProc = Procedure;
    Class.hInstance = GetModuleHandleW(nullptr);
    Class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    Class.hIcon = LoadIconW(Class.hInstance, L"MAINICON");
    Class.lpszClassName = Name;
    if (!RegisterClassExW(&Class))
        ThrowLastError(L"RegisterClassExW");
    Registered.insert(Name);
}

}  // namespace

struct TWindowProcedure {
    static LRESULT CALLBACK Dispatch(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam)
    {
        if (Msg == WM_NCCREATE) {
            // The only raw object pointer that crosses into the system.
            auto* Target = static_cast<TMessageWindow*>(reinterpret_cast<CREATESTRUCTW*>(LParam)->lpCreateParams);
            if (Target) {
                Target->FHandle.reset(Window);
                SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Target));
            }
        }
        auto* Target = reinterpret_cast<TMessageWindow*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
        if (!Target)
            return DefWindowProcW(Window, Msg, WParam, LParam);

        // A message of ours dispatched from inside a call into outside code: the thread answers.
        NoteMessageAnswered();
        TMessage Message{Msg, WParam, LParam};
        try {
            Target->WndProc(Message);
        } catch (...) {
            HandleCallbackException();
        }
        if (Msg == WM_NCDESTROY) {
            SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
            Target->FHandle.release();
        }
        return Message.Result;
    }
};

void TMessageWindow::TWindowDeleter::operator()(HWND__* Window) const
{
    DestroyWindow(Window);
}

TMessageWindow::~TMessageWindow()
{
    DestroyWindowHandle();
}

void TMessageWindow::DefaultHandler(TMessage& Message)
{
    HWND Window = Handle();
    if (FDefaultProcedure)
        Message.Result = CallWindowProcW(reinterpret_cast<WNDPROC>(FDefaultProcedure), Window, Message.Msg,
                                         Message.WParam, Message.LParam);
    else
        Message.Result = DefWindowProcW(Window, Message.Msg, Message.WParam, Message.LParam);
}

void TMessageWindow::CreateWindowHandle(const TCreateParams& Params, const wchar_t* RegisterClassName)
{
    const wchar_t* WindowClass = Params.WindowClass;
    if (!WindowClass) {
        RegisterWindowClass(RegisterClassName, &TWindowProcedure::Dispatch);
        WindowClass = RegisterClassName;
    }
    HWND Window = CreateWindowExW(Params.ExStyle, WindowClass, Params.Caption, Params.Style, Params.X, Params.Y,
                                  Params.Width, Params.Height, Params.Parent, nullptr, GetModuleHandleW(nullptr),
                                  Params.WindowClass ? nullptr : this);
    if (!Window)
        ThrowLastError(L"CreateWindowExW");
    if (Params.WindowClass) {
        // A system class: link and subclass it, so that its messages pass through us first.
        FHandle.reset(Window);
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        FDefaultProcedure = reinterpret_cast<void*>(
            SetWindowLongPtrW(Window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&TWindowProcedure::Dispatch)));
    }
}

void TMessageWindow::DestroyWindowHandle()
{
    HWND Window = Handle();
    if (!Window)
        return;
    // Unlink first: a dying object must not receive the messages that destruction sends.
    SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
    if (FDefaultProcedure)
        SetWindowLongPtrW(Window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(FDefaultProcedure));
    FDefaultProcedure = nullptr;
    FHandle.reset();
}

TMessageWindow* FindMessageWindow(HWND__* Handle)
{
    if (!Handle)
        return nullptr;
    // GWLP_USERDATA of windows that are not ours may hold anything: only trust it for the
    // windows whose procedure is ours.
    if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(Handle, GWLP_WNDPROC)) != &TWindowProcedure::Dispatch)
        return nullptr;
    return reinterpret_cast<TMessageWindow*>(GetWindowLongPtrW(Handle, GWLP_USERDATA));
}
