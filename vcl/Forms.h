// The application object and forms (Forms.cpp, Application.cpp).
#pragma once

#include "Controls.h"
#include "SysUtils.h"

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HFONT__;
class THangWatchdog;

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

// The process's one application object: creates the forms, runs the message loop and shows
// the exceptions that reach it.
class TApplication : public TComponent {
public:
    static const TClassInfo Class;
    const TClassInfo& Info() const override { return Class; }

    TApplication();
    ~TApplication() override;

    // Starts the watchdog of the calling thread's guarded calls and creates the application's
    // window, then runs the pending initialisation hook (InitProc) once the watchdog is ready.
    void Initialize();

    // Creates a form owned by the application, stores it in Reference before reading its
    // description, and makes the first form the main form.
    template <class TFormClass>
    void CreateForm(TFormClass*& Reference)
    {
        auto* Form = InsertComponent(std::make_unique<TFormClass>(this));
        Reference = Form;
        try {
            ReadForm(*Form);
        } catch (...) {
            Reference = nullptr;
            RemoveComponent(Form);
            throw;
        }
    }

    // Shows the main form with the process's show command, once the watchdog is ready, then
    // dispatches messages until Terminate.
    void Run();
    // Dispatches the messages that are waiting, then returns.
    void ProcessMessages();
    // Ends the message loop, once any call into outside code in progress has returned. A quit
    // message that the program did not post this way (outside code's PostQuitMessage) ends
    // nothing: the error box says who posted it, and the loop goes on.
    void Terminate();

    TForm* MainForm() const { return FMainForm; }
    const std::wstring& Title() const { return FTitle; }
    void SetTitle(std::wstring Value);

    // For use inside a catch block: drops an EAbort and a repeated fault of outside code, and
    // shows every other exception.
    void HandleException(TObject* Sender);
    // Shows the exception's message in the error box. There is never more than one error box:
    // while one is open, others wait for its OK, and one that is already waiting is not added
    // again; nor is any once 16 are waiting.
    void ShowException(const Exception& Error);
    // Shows Message in the error box once the messages waiting now are dispatched.
    void ShowExceptionLater(const std::wstring& Message);

    // Where the error box goes; tests replace it to read what would be shown.
    using TMessageBoxFunction = std::function<void(const std::wstring& Text, const std::wstring& Caption)>;
    TMessageBoxFunction SetMessageBoxFunction(TMessageBoxFunction Value);

    void Notification(TComponent* Component) override;

private:
    // What HandleMessage does when no message is waiting.
    enum class TWhenIdle { Wait, Return };

    void ReadForm(TForm& Form);
    // Puts the message's error box text in line, unless the same text is in line already or the
    // line is full: a flood of failures, each of its own, must not keep the window from the user
    // for ever.
    void AddWaitingError(const std::wstring& Message);
    static constexpr size_t MaxWaitingErrors = 16;
    // Shows the waiting error texts one box at a time, unless a box is open already.
    void ShowWaitingErrors();
    // Dispatches one message; says whether there was one.
    bool HandleMessage(TWhenIdle WhenIdle);
    void ShowMainForm();
    // The error box's text about a quit message that the program did not post: outside code
    // posted it (PostedBy, as TakeQuitPostedByOutsideCode names it), or something unknown did.
    std::wstring UnaskedQuitText(const std::optional<std::wstring>& PostedBy) const;

    class TApplicationWindow;
    std::unique_ptr<TApplicationWindow> FWindow;
    std::unique_ptr<THangWatchdog> FHangWatchdog;
    TForm* FMainForm = nullptr;
    bool FTerminated = false;
    // Terminate was called: a quit message that comes before is not the program's own.
    bool FQuitAsked = false;
    std::wstring FTitle;
    TMessageBoxFunction FMessageBox;
    std::deque<std::wstring> FWaitingErrors;
    bool FShowingError = false;
};

extern TApplication* Application;
// Run by Initialize when set: the place for start-up work that must come before any form.
extern void (*InitProc)();

// The default application title: the file name without directory and without everything
// from its first "." on, every character after the first in lower case.
std::wstring TitleFromFileName(std::wstring_view Path);
