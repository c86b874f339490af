// Forms: their properties, font and scaling, showing, focus and painting.
#include "Forms.h"

#include "Win32.h"

#include <cstddef>
#include <cstdint>
#include <limits>

void (*ApplicationFormClosed)(TForm& Form) = nullptr;

namespace {

// The value that Names gives the identifier in Value; What says what the names are, for the error.
template <class TValue, std::size_t Count>
TValue ValueOfName(const std::pair<std::wstring_view, TValue> (&Names)[Count], const TPropertyValue& Value,
                   std::wstring_view What)
{
    // Names are compared exactly, letter case included, so "clbtnface" is unknown although the
    // reader accepts its keywords in any case.
    const std::wstring Name = AsIdentifier(Value);
    for (const auto& [Known, Named] : Names)
        if (Known == Name)
            return Named;
    throw EFormError(Concat({L"unknown ", What, L" ", Quoted(Name)}));
}

TColor AsColor(const TPropertyValue& Value)
{
    if (std::holds_alternative<std::int64_t>(Value)) {
        // Descriptions write system colours both as negative numbers and as large hex ones.
        const std::int64_t Number = AsInteger(Value);
        // The range runs from the smallest signed to the largest unsigned 32-bit number, because
        // -2147483633 and $8000000F are two spellings of the same 32 bits.
        if (Number < std::numeric_limits<std::int32_t>::min() || Number > std::numeric_limits<std::uint32_t>::max())
            throw EFormError(L"integer out of range");
        return static_cast<TColor>(Number);
    }
    static const std::pair<std::wstring_view, TColor> Names[] = {{L"clBtnFace", clBtnFace},
                                                                 {L"clWindow", clWindow},
                                                                 {L"clWindowText", clWindowText},
                                                                 {L"clBlack", clBlack},
                                                                 {L"clWhite", clWhite}};
    return ValueOfName(Names, Value, L"colour");
}

int AsCharset(const TPropertyValue& Value)
{
    // A number is taken as it is, so character sets without a name in the list can still be given.
    if (std::holds_alternative<std::int64_t>(Value))
        return AsInt(Value);
    static const std::pair<std::wstring_view, int> Names[] = {{L"ANSI_CHARSET", ANSI_CHARSET},
                                                              {L"DEFAULT_CHARSET", DEFAULT_CHARSET},
                                                              {L"SYMBOL_CHARSET", SYMBOL_CHARSET},
                                                              {L"OEM_CHARSET", OEM_CHARSET}};
    return ValueOfName(Names, Value, L"character set");
}

COLORREF ColorToRgb(TColor Color)
{
    // A system colour carries its GetSysColor index in the low byte. It is looked up at each call,
    // so painting follows the user's current colours.
    return (Color & clSystemColor) ? GetSysColor(static_cast<int>(Color & 0xFF)) : Color;
}

int ScreenPixelsPerInch()
{
    // A null window gives the device context of the whole screen. LOGPIXELSY is 96 at normal
    // scaling and 120 at 125 percent.
    TScreenDc Screen(GetDC(nullptr));
    return GetDeviceCaps(Screen.get(), LOGPIXELSY);
}

int MeasureTextHeight(HFONT Font)
{
    TScreenDc Screen(GetDC(nullptr));
    HGDIOBJ Previous = SelectObject(Screen.get(), Font);
    TEXTMETRICW Metrics{};
    GetTextMetricsW(Screen.get(), &Metrics);
    // The old font goes back because a font must not stay selected in a device context when it is
    // deleted.
    SelectObject(Screen.get(), Previous);
    return Metrics.tmHeight;
}

bool IsChildOf(HWND Window, HWND Parent)
{
    // IsChild accepts descendants at any depth, but not the parent window itself.
    return Window && Parent && IsChild(Parent, Window);
}

}  // namespace

// Maps the names used in descriptions to setters and converters. The Font entries only fill in
// FFont; the system font is made from it in Loaded, so they take effect when they are set before
// that.
const TClassInfo TForm::Class{
    L"TForm",
    &TWinControl::Class,
    nullptr,
    {
        Property(L"Caption", &TForm::SetCaption, AsString),
        Property(L"ClientWidth", &TForm::SetClientWidth, AsInt),
        Property(L"ClientHeight", &TForm::SetClientHeight, AsInt),
        Property(L"Color", &TForm::SetColor, AsColor),
        Property(L"PixelsPerInch", &TForm::SetPixelsPerInch, AsInt),
        Property(L"TextHeight", &TForm::SetTextHeight, AsInt),
        Event(L"OnShow", &TForm::OnShow),
        {L"Font.Name", [](TComponent& Form, const TPropertyValue& Value,
                          const TBindContext&) { static_cast<TForm&>(Form).FFont.Name = AsString(Value); }},
        {L"Font.Height", [](TComponent& Form, const TPropertyValue& Value,
                            const TBindContext&) { static_cast<TForm&>(Form).FFont.Height = AsInt(Value); }},
        {L"Font.Color", [](TComponent& Form, const TPropertyValue& Value,
                           const TBindContext&) { static_cast<TForm&>(Form).FFont.Color = AsColor(Value); }},
        {L"Font.Charset", [](TComponent& Form, const TPropertyValue& Value,
                             const TBindContext&) { static_cast<TForm&>(Form).FFont.Charset = AsCharset(Value); }},
        {L"Font.Style",
         [](TComponent& Form, const TPropertyValue& Value, const TBindContext&) {
             TFont& Font = static_cast<TForm&>(Form).FFont;
             // The set replaces the whole style, so all four flags are cleared first: [] gives
             // plain text and [fsItalic] removes an earlier bold.
             Font.Bold = Font.Italic = Font.Underline = Font.StrikeOut = false;
             for (const std::wstring& Style : AsSet(Value)) {
                 if (Style == L"fsBold")
                     Font.Bold = true;
                 else if (Style == L"fsItalic")
                     Font.Italic = true;
                 else if (Style == L"fsUnderline")
                     Font.Underline = true;
                 else if (Style == L"fsStrikeOut")
                     Font.StrikeOut = true;
                 else
                     throw EFormError(L"unknown font style \"" + Style + L"\"");
             }
         }},
    }};

void TForm::TFontDeleter::operator()(HFONT__* Font) const
{
    // Defined here because the header only declares HFONT__ and does not include the Windows
    // headers.
    DeleteObject(Font);
}

TForm::TForm(TComponent* Owner) : TWinControl(Owner)
{
    // A form starts out hidden, so it can be filled and scaled before Show brings it up.
    SetVisible(false);
}

TForm::~TForm()
{
    // The controls go first, while the font they use still exists.
    DestroyComponents();
    // Members are destroyed after this body, so FFontHandle outlives both the controls and the
    // window.
    DestroyWindowHandle();
}

void TForm::SetCaption(std::wstring Value)
{
    // The copy must come first, as the next line moves Value away.
    FCaption = Value;
    SetText(std::move(Value));
}

void TForm::SetClientWidth(int Value)
{
    FClientWidth = Value;
    ApplyClientSize();
}

void TForm::SetClientHeight(int Value)
{
    FClientHeight = Value;
    ApplyClientSize();
}

void TForm::ApplyClientSize()
{
    // Without a window the sizes are just kept; CreateParams uses them when the window is created.
    if (!HandleAllocated())
        return;
    // The frame around the client area is the system's, whatever the style.
    RECT Client{}, Window{};
    GetClientRect(Handle(), &Client);
    GetWindowRect(Handle(), &Window);
    // The window's size minus the client's is the frame, which is added to the wanted size. With a
    // window of 816, a client area of 800 and a wanted width of 1000, the result is 816 + 1000 -
    // 800 = 1016. The zero position is ignored because of SWP_NOMOVE.
    SetWindowPos(Handle(), nullptr, 0, 0, Window.right - Window.left + FClientWidth - Client.right,
                 Window.bottom - Window.top + FClientHeight - Client.bottom,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::SetColor(TColor Value)
{
    FColor = Value;
    // TRUE asks for the background to be erased, and the WM_ERASEBKGND handling is what paints
    // FColor.
    if (HandleAllocated())
        InvalidateRect(Handle(), nullptr, TRUE);
}

void TForm::Loaded()
{
    TWinControl::Loaded();
    // The layout was designed at PixelsPerInch with text TextHeight pixels high. The font
    // follows the screen's density; when its text then has another height, so does every
    // position and size.
    const int ScreenDensity = ScreenPixelsPerInch();
    // MulDiv rounds to the nearest integer: a height of -11 designed at 96 becomes -14 at 120,
    // from -13.75.
    if (ScreenDensity != FPixelsPerInch)
        FFont.Height = MulDiv(FFont.Height, ScreenDensity, FPixelsPerInch);
    // Has to follow the height change and precede the measuring, which needs the final font.
    CreateFontHandle();
    const int Measured = MeasureTextHeight(FFontHandle.get());
    // A TextHeight of zero or less turns this scaling off; it also could not serve as a divisor.
    // With 13 designed and 16 measured, a client width of 400 becomes 492.
    if (Measured != FTextHeight && FTextHeight > 0) {
        FClientWidth = MulDiv(FClientWidth, Measured, FTextHeight);
        FClientHeight = MulDiv(FClientHeight, Measured, FTextHeight);
        for (TWinControl* Control : Controls())
            Control->ScaleBy(Measured, FTextHeight);
        // Changed only after the loop, since every control is scaled by the ratio to the old
        // height.
        FTextHeight = Measured;
    }
    // The fields now describe the layout as it is on this screen, so the same factors are not
    // applied a second time.
    FPixelsPerInch = ScreenDensity;
    // Comes last so that CreateParams sees the scaled client size.
    HandleNeeded();
}

void TForm::CreateFontHandle()
{
    LOGFONTW Font{};
    // Windows reads a negative height as the character height and a positive one as the cell
    // height, which includes internal leading.
    Font.lfHeight = FFont.Height;
    Font.lfWeight = FFont.Bold ? FW_BOLD : FW_NORMAL;
    Font.lfItalic = FFont.Italic;
    Font.lfUnderline = FFont.Underline;
    Font.lfStrikeOut = FFont.StrikeOut;
    Font.lfCharSet = static_cast<BYTE>(FFont.Charset);
    Font.lfQuality = DEFAULT_QUALITY;
    // copy writes no terminator. The structure starts zeroed and at most LF_FACESIZE - 1
    // characters are copied, so the last one stays null; a longer name is cut.
    FFont.Name.copy(Font.lfFaceName, LF_FACESIZE - 1);
    FFontHandle.reset(CreateFontIndirectW(&Font));
    if (!FFontHandle)
        ThrowLastError(L"CreateFontIndirectW");
}

HFONT__* TForm::FontHandle() const
{
    // Null until CreateFontHandle has run. The form keeps ownership, so callers must not delete
    // it.
    return FFontHandle.get();
}

TCreateParams TForm::CreateParams() const
{
    TCreateParams Params = TWinControl::CreateParams();
    // WS_CLIPCHILDREN keeps the background erase from painting over the controls, and the control
    // parent style below lets Tab navigation enter the form's children.
    Params.Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    Params.ExStyle = WS_EX_CONTROLPARENT;
    RECT Frame{0, 0, FClientWidth, FClientHeight};
    // Grows the client rectangle outwards by the frame, so left and top become negative and the
    // size must be taken as a difference. With 8 pixels each side, a width of 800 runs from -8 to
    // 808, which is 816.
    AdjustWindowRectEx(&Frame, Params.Style, FALSE, Params.ExStyle);
    // The system places the window; only its size is ours.
    Params.X = Params.Y = CW_USEDEFAULT;
    Params.Width = Frame.right - Frame.left;
    Params.Height = Frame.bottom - Frame.top;
    Params.Parent = nullptr;
    return Params;
}

void TForm::DoShow()
{
    // A failing OnShow is reported here and showing goes on.
    try {
        if (OnShow)
            OnShow(this);
    } catch (...) {
        if (ApplicationHandleException)
            ApplicationHandleException(this);
    }
}

void TForm::Show(int ShowCommand)
{
    HandleNeeded();
    // A window minimised by ShowMinimizedUnshown counts as visible to the system although OnShow
    // has not run, hence the second test. A form already shown does not raise OnShow again.
    if (!IsWindowVisible(Handle()) || FShowPending) {
        // Cleared before the handler runs and before ShowWindow, whose WM_SIZE would otherwise
        // raise OnShow a second time.
        FShowPending = false;
        DoShow();
    }
    ShowWindow(Handle(), ShowCommand);
    // These three commands show a window without activating it, so bringing it to the front would
    // defeat them.
    if (ShowCommand != SW_SHOWMINNOACTIVE && ShowCommand != SW_SHOWNOACTIVATE && ShowCommand != SW_SHOWNA)
        SetForegroundWindow(Handle());
}

void TForm::Show()
{
    Show(SW_SHOWNORMAL);
}

void TForm::ShowMinimizedUnshown()
{
    HandleNeeded();
    FShowPending = true;
    // The WM_SIZE this causes reports SIZE_MINIMIZED, which WndProc does not take as the first
    // showing, so the flag stays set.
    ShowWindow(Handle(), SW_SHOWMINNOACTIVE);
}

void TForm::Hide()
{
    SetVisible(false);
}

void TForm::Close()
{
    if (ApplicationFormClosed)
        ApplicationFormClosed(*this);
    Hide();
}

void TForm::Notification(TComponent* Component)
{
    // FActiveControl does not own its control. Without this, RestoreFocus could call into a
    // component that no longer exists.
    if (Component == FActiveControl)
        FActiveControl = nullptr;
}

void TForm::FocusFirstControl()
{
    // Takes the first control in tab order that can have the focus and is a tab stop; when there
    // is none, the focus stays where it is.
    for (TWinControl* Control : TabList())
        if (Control->CanFocus() && (GetWindowLongW(Control->Handle(), GWL_STYLE) & WS_TABSTOP)) {
            ::SetFocus(Control->Handle());
            return;
        }
}

void TForm::RestoreFocus()
{
    // The remembered control may have become unable to take the focus in the meantime, so it is
    // asked again.
    if (FActiveControl && FActiveControl->CanFocus())
        ::SetFocus(FActiveControl->Handle());
    else
        FocusFirstControl();
}

// What a form does not handle itself, or only looks at (WM_SIZE), goes on to the control's
// handling and from there to the system's.
void TForm::WndProc(TMessage& Message)
{
    switch (Message.Msg) {
        case WM_CLOSE:
            Close();
            // Not passed on, because the system's default handling of WM_CLOSE destroys the
            // window.
            return;
        case WM_ACTIVATE:
            if (LOWORD(Message.WParam) == WA_INACTIVE) {
                // Remember where the focus was, to put it back when the form is active again.
                const HWND Focus = GetFocus();
                // If the focus is elsewhere, the control remembered earlier is kept. If the window
                // found belongs to no TWinControl, the cast gives null and RestoreFocus later
                // starts from the first control.
                if (IsChildOf(Focus, Handle()))
                    FActiveControl = dynamic_cast<TWinControl*>(FindMessageWindow(Focus));
            } else if (!HIWORD(Message.WParam)) {  // not while minimised
                RestoreFocus();
            }
            // The system's default handling would give the focus to the form itself, undoing
            // RestoreFocus.
            return;
        case WM_SETFOCUS:
            // Reached when the form's own window receives the focus; it is handed straight to a
            // control.
            RestoreFocus();
            return;
        case WM_NEXTDLGCTL: {
            // A control that takes every key itself, such as a multi-line edit, passes Tab on here.
            HWND Next = LOWORD(Message.LParam) ? reinterpret_cast<HWND>(Message.WParam)
                                               : GetNextDlgTabItem(Handle(), GetFocus(), Message.WParam != 0);
            // With a nonzero low word in LParam, WParam is the window to focus; otherwise a
            // nonzero WParam means the previous tab stop and zero the next.
            if (Next)
                ::SetFocus(Next);
            return;
        }
        case WM_SIZE:
            // A form started minimised is shown for the first time when the user restores it.
            if (FShowPending && Message.WParam != SIZE_MINIMIZED) {
                // Cleared first, so a size change made by the OnShow handler does not raise the
                // event again.
                FShowPending = false;
                DoShow();
            }
            break;
        case WM_ERASEBKGND: {
            RECT Client{};
            GetClientRect(Handle(), &Client);
            TBrushHandle Brush(CreateSolidBrush(ColorToRgb(FColor)));
            FillRect(reinterpret_cast<HDC>(Message.WParam), &Client, Brush.get());
            // A nonzero result tells the system that the background has been erased.
            Message.Result = 1;
            return;
        }
    }
    TWinControl::WndProc(Message);
}
