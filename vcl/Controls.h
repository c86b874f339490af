// Windowed controls: bounds, state, parent and child windows, focus and tab order.
#pragma once

#include "Classes.h"
#include "Messages.h"

#include <cstdint>
#include <string>
#include <vector>

struct HFONT__;

// A colour: 0x00BBGGRR, or a system colour index tagged with clSystemColor.
using TColor = std::uint32_t;
constexpr TColor clSystemColor = 0xFF000000;
constexpr TColor clBtnFace = clSystemColor | 15;    // COLOR_BTNFACE
constexpr TColor clWindow = clSystemColor | 5;      // COLOR_WINDOW
constexpr TColor clWindowText = clSystemColor | 8;  // COLOR_WINDOWTEXT
constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;

// A control with a window of its own. It lives inside its parent's window and is owned by
// its owner, usually the form.
class TWinControl : public TComponent, public TMessageWindow {
public:
    static const TClassInfo Class;
    const TClassInfo& Info() const override { return Class; }

    explicit TWinControl(TComponent* Owner) : TComponent(Owner) {}
    ~TWinControl() override;

    TWinControl* Parent() const { return FParent; }
    void SetParent(TWinControl* Value);
    void SetParentComponent(TComponent* Value) override;
    const std::vector<TWinControl*>& Controls() const { return FControls; }

    int Left() const { return FLeft; }
    int Top() const { return FTop; }
    int Width() const { return FWidth; }
    int Height() const { return FHeight; }
    void SetLeft(int Value) { SetBounds(Value, FTop, FWidth, FHeight); }
    void SetTop(int Value) { SetBounds(FLeft, Value, FWidth, FHeight); }
    void SetWidth(int Value) { SetBounds(FLeft, FTop, Value, FHeight); }
    void SetHeight(int Value) { SetBounds(FLeft, FTop, FWidth, Value); }
    virtual void SetBounds(int Left, int Top, int Width, int Height);

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    bool Visible() const;
    void SetVisible(bool Value);
    int TabOrder() const { return FTabOrder; }
    void SetTabOrder(int Value);

    // The window text: a button's caption, a memo's lines.
    std::wstring Text() const;
    void SetText(std::wstring Value);

    // Creates the window, and those of the children, once the properties are known.
    void HandleNeeded();
    bool CanFocus() const;
    // Raises EInvalidOperation when the control or a parent is disabled or hidden.
    void SetFocus();

    // Multiplies position and size by Numerator / Denominator, children included.
    void ScaleBy(int Numerator, int Denominator);

    void WndProc(TMessage& Message) override;

protected:
    virtual TCreateParams CreateParams() const;
    // After the window exists: settings that CreateWindowExW does not take.
    virtual void CreateWindowHandle();
    // A WM_COMMAND notification that the parent received from this control.
    virtual void CommandNotify(unsigned Code) { (void)Code; }
    virtual HFONT__* FontHandle() const { return FParent ? FParent->FontHandle() : nullptr; }
    // The children in tab order, which is also the order of their windows.
    std::vector<TWinControl*> TabList() const;

private:
    void ApplyTabOrder();

    TWinControl* FParent = nullptr;
    std::vector<TWinControl*> FControls;
    int FLeft = 0, FTop = 0, FWidth = 0, FHeight = 0;
    bool FEnabled = true;
    bool FVisible = true;
    int FTabOrder = -1;
    std::wstring FText;
};
