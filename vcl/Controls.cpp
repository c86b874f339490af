// Windowed controls.
#include "Controls.h"

#include "SysUtils.h"
#include "Win32.h"

#include <algorithm>

// Keeps a control's bounds, state and text in fields while it has no window, and afterwards passes
// changes of these on to the window as well. Setters can therefore run before HandleNeeded, and
// CreateParams turns the stored fields into the window's first state. SetParent keeps FParent and
// the parent's FControls in step, and window creation, tab order, scaling and the focus check
// follow these links. Notifications come back through the parent, whose WndProc hands each to the
// control that sent it.
const TClassInfo TWinControl::Class{
    L"TWinControl",
    nullptr,
    nullptr,
    {Property(L"Left", &TWinControl::SetLeft, AsInt), Property(L"Top", &TWinControl::SetTop, AsInt),
     Property(L"Width", &TWinControl::SetWidth, AsInt), Property(L"Height", &TWinControl::SetHeight, AsInt),
     Property(L"Enabled", &TWinControl::SetEnabled, AsBoolean),
     Property(L"Visible", &TWinControl::SetVisible, AsBoolean),
     Property(L"TabOrder", &TWinControl::SetTabOrder, AsInt)},
};

TWinControl::~TWinControl()
{
    // The owned components go while this window still exists, and then this window, so that no
    // child outlives the window it lives in.
    DestroyComponents();
    SetParent(nullptr);
    // Children with another owner survive this control. Their link is cleared directly, because
    // SetParent would erase from FControls during the loop.
    for (TWinControl* Child : FControls)
        Child->FParent = nullptr;
    DestroyWindowHandle();
}

void TWinControl::SetParent(TWinControl* Value)
{
    // Without this return, setting the same parent again would move the control to the end of
    // FControls and so change its creation order.
    if (Value == FParent)
        return;
    if (FParent)
        std::erase(FParent->FControls, this);
    FParent = Value;
    if (FParent)
        FParent->FControls.push_back(this);
}

void TWinControl::SetParentComponent(TComponent* Value)
{
    // A component that is not a windowed control casts to null, which leaves this control without
    // a parent.
    SetParent(dynamic_cast<TWinControl*>(Value));
}

void TWinControl::SetBounds(int Left, int Top, int Width, int Height)
{
    FLeft = Left, FTop = Top, FWidth = Width, FHeight = Height;
    if (HandleAllocated())
        MoveWindow(Handle(), FLeft, FTop, FWidth, FHeight, TRUE);
}

void TWinControl::SetEnabled(bool Value)
{
    FEnabled = Value;
    if (HandleAllocated())
        EnableWindow(Handle(), Value);
}

bool TWinControl::Visible() const
{
    // A window may be shown by other means than SetVisible (a form's Show), so ask it.
    return HandleAllocated() ? (GetWindowLongW(Handle(), GWL_STYLE) & WS_VISIBLE) != 0 : FVisible;
}

void TWinControl::SetVisible(bool Value)
{
    FVisible = Value;
    if (HandleAllocated())
        ShowWindow(Handle(), Value ? SW_SHOWNA : SW_HIDE);
}

void TWinControl::SetTabOrder(int Value)
{
    FTabOrder = Value;
    if (FParent)
        FParent->ApplyTabOrder();
}

std::wstring TWinControl::Text() const
{
    if (!HandleAllocated())
        return FText;
    // The extra character is for the terminator: "OK" needs a buffer of 3, and the count of 2
    // copied then trims it. The reported length may exceed the real one, so the copied count
    // decides.
    std::wstring Result(static_cast<size_t>(GetWindowTextLengthW(Handle())) + 1, L'\0');
    Result.resize(static_cast<size_t>(GetWindowTextW(Handle(), Result.data(), static_cast<int>(Result.size()))));
    return Result;
}

void TWinControl::SetText(std::wstring Value)
{
    FText = std::move(Value);
    if (HandleAllocated() && !SetWindowTextW(Handle(), FText.c_str()))
        ThrowLastError(L"SetWindowTextW");
}

std::vector<TWinControl*> TWinControl::TabList() const
{
    std::vector<TWinControl*> List = FControls;
    // Controls without a tab order keep their creation order, after the ordered ones.
    std::stable_sort(List.begin(), List.end(), [](const TWinControl* A, const TWinControl* B) {
        // As unsigned, the default -1 becomes the largest value, so orders 2, -1, 0 sort as 0, 2,
        // -1.
        return static_cast<unsigned>(A->FTabOrder) < static_cast<unsigned>(B->FTabOrder);
    });
    return List;
}

void TWinControl::ApplyTabOrder()
{
    if (!HandleAllocated())
        return;
    // The dialog navigation follows the order of the child windows.
    HWND Previous = HWND_TOP;
    for (TWinControl* Child : TabList()) {
        if (!Child->HandleAllocated())
            continue;
        // Each window goes directly behind Previous, the first one to the top. The flags make the
        // zero position and size ignored.
        SetWindowPos(Child->Handle(), Previous, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
        Previous = Child->Handle();
    }
}

TCreateParams TWinControl::CreateParams() const
{
    TCreateParams Params;
    // The caption points into FText, so the result must be used before the text changes.
    Params.Caption = FText.c_str();
    Params.Style = WS_CHILD | WS_CLIPSIBLINGS | (FVisible ? WS_VISIBLE : 0) | (FEnabled ? 0 : WS_DISABLED);
    Params.X = FLeft, Params.Y = FTop, Params.Width = FWidth, Params.Height = FHeight;
    Params.Parent = FParent ? FParent->Handle() : nullptr;
    return Params;
}

void TWinControl::CreateWindowHandle()
{
    const TCreateParams Params = CreateParams();
    TMessageWindow::CreateWindowHandle(Params, ClassName().data());
    if (HFONT Font = FontHandle())
        SendMessageW(Handle(), WM_SETFONT, reinterpret_cast<WPARAM>(Font), FALSE);
}

void TWinControl::HandleNeeded()
{
    if (HandleAllocated())
        return;
    if (FParent)
        FParent->HandleNeeded();
    CreateWindowHandle();
    // Children in tab order, so that their windows stand in that order.
    for (TWinControl* Child : TabList())
        Child->HandleNeeded();
}

bool TWinControl::CanFocus() const
{
    // A window can count as enabled while its parent is disabled, so every ancestor is asked too.
    for (const TWinControl* Control = this; Control; Control = Control->FParent)
        if (!Control->HandleAllocated() || !IsWindowVisible(Control->Handle()) || !IsWindowEnabled(Control->Handle()))
            return false;
    return true;
}

void TWinControl::SetFocus()
{
    if (!CanFocus())
        throw EInvalidOperation(L"Cannot focus a disabled or invisible window");
    ::SetFocus(Handle());
}

void TWinControl::ScaleBy(int Numerator, int Denominator)
{
    // MulDiv rounds to the nearest integer: 7 scaled by 5 / 4 is 8.75 and becomes 9. A zero
    // Denominator gives -1.
    SetBounds(MulDiv(FLeft, Numerator, Denominator), MulDiv(FTop, Numerator, Denominator),
              MulDiv(FWidth, Numerator, Denominator), MulDiv(FHeight, Numerator, Denominator));
    for (TWinControl* Child : FControls)
        Child->ScaleBy(Numerator, Denominator);
}

void TWinControl::WndProc(TMessage& Message)
{
    // LParam is zero for menu and accelerator commands, which go to DefaultHandler.
    if (Message.Msg == WM_COMMAND && Message.LParam) {
        // Notifications come to the parent; the control they concern handles them.
        if (auto* Child = dynamic_cast<TWinControl*>(FindMessageWindow(reinterpret_cast<HWND>(Message.LParam)))) {
            Child->CommandNotify(HIWORD(Message.WParam));
            return;
        }
    }
    DefaultHandler(Message);
}
