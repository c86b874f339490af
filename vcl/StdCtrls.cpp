// The standard controls, on the system's EDIT and BUTTON classes.
#include "StdCtrls.h"

#include "FaultGuard.h"

#include "Win32.h"

const TClassInfo TMemo::Class{
    L"TMemo", &TWinControl::Class, &CreateComponent<TMemo>, {Property(L"Lines.Strings", &TMemo::SetLines, AsStrings)}};

TMemo::TMemo(TComponent* Owner) : TWinControl(Owner)
{
    SetBounds(0, 0, 185, 89);
}

std::vector<std::wstring> TMemo::Lines() const
{
    std::vector<std::wstring> Result;
    const std::wstring All = Text();
    size_t Start = 0;
    while (Start < All.size()) {
        size_t End = All.find(L"\r\n", Start);
        if (End == std::wstring::npos)
            End = All.size();
        Result.push_back(All.substr(Start, End - Start));
        Start = End + 2;
    }
    return Result;
}

void TMemo::SetLines(std::vector<std::wstring> Value)
{
    std::wstring All;
    for (const std::wstring& Line : Value)
        All += Line + L"\r\n";
    // The last line has no line break of its own.
    if (!All.empty())
        All.resize(All.size() - 2);
    SetText(std::move(All));
}

TCreateParams TMemo::CreateParams() const
{
    TCreateParams Params = TWinControl::CreateParams();
    Params.WindowClass = L"EDIT";
    // Without ES_AUTOHSCROLL the text wraps at word boundaries.
    Params.Style |= WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | ES_LEFT;
    Params.ExStyle |= WS_EX_CLIENTEDGE;
    return Params;
}

void TMemo::CreateWindowHandle()
{
    TWinControl::CreateWindowHandle();
    // An edit control stops taking text at 30,000 characters unless told otherwise; a memo
    // without a maximum length takes what memory holds.
    SendMessageW(Handle(), EM_SETLIMITTEXT, 0, 0);
}

const TClassInfo TButton::Class{
    L"TButton",
    &TWinControl::Class,
    &CreateComponent<TButton>,
    {Property(L"Caption", &TButton::SetCaption, AsString), Event(L"OnClick", &TButton::OnClick)}};

TButton::TButton(TComponent* Owner) : TWinControl(Owner)
{
    SetBounds(0, 0, 75, 25);
}

void TButton::SetCaption(std::wstring Value)
{
    FCaption = Value;
    SetText(std::move(Value));
}

void TButton::Click()
{
    if (!OnClick)
        return;
    // A click dispatched from inside a call into outside code is carried out once the call is back.
    if (InGuardedCall())
        PostponeEvent(*this, OnClick);
    else
        OnClick(this);
}

TCreateParams TButton::CreateParams() const
{
    TCreateParams Params = TWinControl::CreateParams();
    Params.WindowClass = L"BUTTON";
    Params.Style |= WS_TABSTOP | BS_PUSHBUTTON;
    return Params;
}

void TButton::CommandNotify(unsigned Code)
{
    if (Code == BN_CLICKED)
        Click();
}
