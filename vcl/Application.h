// The application object: start-up, reading forms, the message loop and the error display.
#pragma once

#include "Forms.h"
#include "SysUtils.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class THangWatchdog;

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
