// Forms: their properties, font and scaling, showing, focus and painting.
#pragma once

#include "Controls.h"
#include "SysUtils.h"

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HFONT__;

struct TFont {
    std::wstring Name = L"Tahoma";
    int Height = -11;  // negative: the character height in pixels
    TColor Color = clWindowText;
    int Charset = 1;  // DEFAULT_CHARSET
    bool Bold = false, Italic = false, Underline = false, StrikeOut = false;
};

// A top-level window with a sizeable frame, laid out from the description named after its
// class. The application object owns it.
class TForm : public TWinControl {
public:
    static const TClassInfo Class;
    const TClassInfo& Info() const override { return Class; }

    explicit TForm(TComponent* Owner);
    ~TForm() override;

    const std::wstring& Caption() const { return FCaption; }
    void SetCaption(std::wstring Value);
    int ClientWidth() const { return FClientWidth; }
    int ClientHeight() const { return FClientHeight; }
    void SetClientWidth(int Value);
    void SetClientHeight(int Value);
    TColor Color() const { return FColor; }
    void SetColor(TColor Value);
    const TFont& Font() const { return FFont; }
    int PixelsPerInch() const { return FPixelsPerInch; }
    void SetPixelsPerInch(int Value) { FPixelsPerInch = Value; }
    int TextHeight() const { return FTextHeight; }
    void SetTextHeight(int Value) { FTextHeight = Value; }

    // Shows the window with a system show command (SW_…): raises OnShow first.
    void Show(int ShowCommand);
    void Show();
    // Minimises the window without showing its content: OnShow waits until it is restored.
    void ShowMinimizedUnshown();
    void Hide();
    void Close();

    void Loaded() override;
    void WndProc(TMessage& Message) override;
    void Notification(TComponent* Component) override;

    TNotifyEvent OnShow;

protected:
    TCreateParams CreateParams() const override;
    HFONT__* FontHandle() const override;

private:
    void DoShow();
    void ApplyClientSize();
    void CreateFontHandle();
    void FocusFirstControl();
    // Gives the focus back to the control that had it last, or else to the first in tab order.
    void RestoreFocus();

    std::wstring FCaption;
    int FClientWidth = 0, FClientHeight = 0;
    TColor FColor = clBtnFace;
    TFont FFont;
    int FPixelsPerInch = 96;
    int FTextHeight = 13;
    bool FShowPending = false;
    TWinControl* FActiveControl = nullptr;
    struct TFontDeleter {
        void operator()(HFONT__* Font) const;
    };
    std::unique_ptr<HFONT__, TFontDeleter> FFontHandle;
};

// A form class publishes its component fields and handlers to its description with these.
template <class TFormClass>
using TFieldTable = std::vector<std::pair<std::wstring_view, std::function<void(TFormClass&, TComponent*)>>>;
template <class TFormClass>
using THandlerTable = std::vector<std::pair<std::wstring_view, void (TFormClass::*)(TObject*)>>;

template <class TFormClass, class TFieldClass>
std::function<void(TFormClass&, TComponent*)> Field(TFieldClass* TFormClass::*Member)
{
    return [Member](TFormClass& Form, TComponent* Component) {
        auto* Typed = dynamic_cast<TFieldClass*>(Component);
        if (!Typed)
            throw EFormError(L"the field " + Component->Name() + L" is of class " +
                             std::wstring(TFieldClass::Class.Name) + L", not " + std::wstring(Component->ClassName()));
        Form.*Member = Typed;
    };
}

template <class TFormClass>
bool SetFieldFromTable(TFormClass& Form, const TFieldTable<TFormClass>& Table, std::wstring_view Name,
                       TComponent* Component)
{
    for (const auto& [FieldName, Set] : Table)
        if (FieldName == Name) {
            Set(Form, Component);
            return true;
        }
    return false;
}

template <class TFormClass>
TNotifyEvent FindMethodInTable(TFormClass& Form, const THandlerTable<TFormClass>& Table, std::wstring_view Name)
{
    for (const auto& [MethodName, Method] : Table)
        if (MethodName == Name)
            return [&Form, Method](TObject* Sender) { (Form.*Method)(Sender); };
    return {};
}

// Set by the application object: told that Form closes, so that closing its main form ends the
// application.
extern void (*ApplicationFormClosed)(TForm& Form);
