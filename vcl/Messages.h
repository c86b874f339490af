// System messages as the library passes them around, and the owner of one system window
// (Messages.cpp holds the one window procedure, through which every window of ours goes).
#pragma once

#include <cstdint>
#include <memory>

struct HWND__;  // The system's window handle type, without pulling in <windows.h>.

struct TMessage {
    unsigned Msg;
    std::uintptr_t WParam;
    std::intptr_t LParam;
    std::intptr_t Result = 0;
};

// What a window of ours is made with; mirrors the arguments of CreateWindowExW.
struct TCreateParams {
    const wchar_t* WindowClass = nullptr;  // a system class such as L"EDIT", or null for our own
    const wchar_t* Caption = L"";
    unsigned long Style = 0;
    unsigned long ExStyle = 0;
    int X = 0, Y = 0, Width = 0, Height = 0;
    HWND__* Parent = nullptr;
};

// Owns one system window and receives its messages through the library's single window
// procedure. A system class (EDIT, BUTTON) is subclassed so that it reaches us too.
class TMessageWindow {
public:
    TMessageWindow() = default;
    TMessageWindow(const TMessageWindow&) = delete;
    TMessageWindow& operator=(const TMessageWindow&) = delete;
    virtual ~TMessageWindow();

    HWND__* Handle() const { return FHandle.get(); }
    bool HandleAllocated() const { return FHandle != nullptr; }

    // Every message of the window arrives here; exceptions are caught by the caller.
    virtual void WndProc(TMessage& Message) { DefaultHandler(Message); }
    // The system's own processing: the subclassed class's procedure, or DefWindowProcW.
    void DefaultHandler(TMessage& Message);

protected:
    // RegisterClassName names our own window class; ignored for system classes.
    void CreateWindowHandle(const TCreateParams& Params, const wchar_t* RegisterClassName);
    void DestroyWindowHandle();

private:
    friend struct TWindowProcedure;
    struct TWindowDeleter {
        void operator()(HWND__* Window) const;
    };
    std::unique_ptr<HWND__, TWindowDeleter> FHandle;
    void* FDefaultProcedure = nullptr;
};

// The window of a handle, when it is one of ours.
TMessageWindow* FindMessageWindow(HWND__* Handle);
