// The standard controls: a multi-line edit and a push button.
#pragma once

#include "Controls.h"

#include <string>
#include <vector>

// A bordered, word-wrapping, multi-line text area without scroll bars; Enter starts a new line.
class TMemo : public TWinControl {
public:
    static const TClassInfo Class;
    const TClassInfo& Info() const override { return Class; }

    explicit TMemo(TComponent* Owner);

    std::vector<std::wstring> Lines() const;
    void SetLines(std::vector<std::wstring> Value);

protected:
    TCreateParams CreateParams() const override;
    void CreateWindowHandle() override;
};

class TButton : public TWinControl {
public:
    static const TClassInfo Class;
    const TClassInfo& Info() const override { return Class; }

    explicit TButton(TComponent* Owner);

    const std::wstring& Caption() const { return FCaption; }
    void SetCaption(std::wstring Value);
    // What a press of the button does: runs OnClick.
    virtual void Click();

    TNotifyEvent OnClick;

protected:
    TCreateParams CreateParams() const override;
    void CommandNotify(unsigned Code) override;

private:
    std::wstring FCaption;
};
