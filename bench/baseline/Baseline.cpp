// The device test window written by hand on the bare Win32 API: the benchmark's point of comparison.
#include <windows.h>

namespace {

using TQEL_Init = int(__stdcall*)(int Mode);
using TMode_SwitchToAT = int(__stdcall*)();
using TQEL_GetStatus = int(__stdcall*)();
using TQEL_Restart = int(__stdcall*)();

constexpr int ClientWidth = 426;
constexpr int ClientHeight = 293;
constexpr UINT_PTR PollTimerId = 1;
// In milliseconds. WM_TIMER is generated only when the queue holds nothing more urgent, and missed
// ticks merge into one, so this is the shortest gap between polls, not a fixed rate.
constexpr UINT PollInterval = 10;
constexpr int ButtonId = 1;
const wchar_t* const WindowClassName = L"BaselineForm";

// The window's whole state; there is exactly one window, so it lives here rather than in the window's extra bytes.
struct TWindowState {
    HWND Memo = nullptr;
    HWND Button = nullptr;
    HFONT Font = nullptr;
    // Latches at the first show, since WM_SHOWWINDOW also comes when the window is hidden or shown
    // again.
    bool Shown = false;
    // These four pointers are either all null or all set, so a handler that tests one of them may
    // call the others.
    TQEL_Init Init = nullptr;
    TMode_SwitchToAT SwitchToAT = nullptr;
    TQEL_GetStatus GetStatus = nullptr;
    TQEL_Restart Restart = nullptr;
};

TWindowState State;

// Gives null when the library has no export of that name. TEntryPoint must state the export's real
// signature and calling convention, because the cast checks neither.
template <class TEntryPoint>
TEntryPoint EntryPoint(HMODULE Library, const char* Name)
{
    return reinterpret_cast<TEntryPoint>(reinterpret_cast<void*>(GetProcAddress(Library, Name)));
}

void CreateControls(HWND Window)
{
    const HINSTANCE Instance = GetModuleHandleW(nullptr);
    // A negative height asks for the character height without internal leading: 8 points at 96 DPI
    // is 8 * 96 / 72 = 10.67, rounded to 11 pixels.
    State.Font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
    State.Memo = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"Press RESTART and write here :)",
                                 WS_CHILD | WS_VISIBLE | WS_TABSTOP | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN,
                                 120, 144, 185, 89, Window, nullptr, Instance, nullptr);
    // Starts disabled, and only a poll that reads a nonzero status enables it, so it stays grey if
    // binding fails. For a child window the menu parameter carries the control's identifier.
    State.Button =
        CreateWindowExW(0, L"BUTTON", L"RESTART", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_DISABLED | BS_PUSHBUTTON, 104,
                        80, 75, 25, Window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(ButtonId)), Instance, nullptr);
    // The controls use the font without owning it, so it has to outlive them.
    SendMessageW(State.Memo, WM_SETFONT, reinterpret_cast<WPARAM>(State.Font), FALSE);
    SendMessageW(State.Button, WM_SETFONT, reinterpret_cast<WPARAM>(State.Font), FALSE);
}

// Binds the library at the first show, like the tool does, and starts polling only once it is bound.
void BindLibrary(HWND Window)
{
    // The module handle is neither stored nor freed: the library stays loaded until the process
    // ends, which keeps the stored pointers valid.
    const HMODULE Library = LoadLibraryA("qelapi2.dll");
    if (!Library) {
        MessageBoxW(Window, L"Cannot load the device library \"qelapi2.dll\".", L"Baseline", MB_ICONERROR);
        return;
    }
    const auto Init = EntryPoint<TQEL_Init>(Library, "QEL_Init");
    const auto SwitchToAT = EntryPoint<TMode_SwitchToAT>(Library, "Mode_SwitchToAT");
    const auto GetStatus = EntryPoint<TQEL_GetStatus>(Library, "QEL_GetStatus");
    const auto Restart = EntryPoint<TQEL_Restart>(Library, "QEL_Restart");
    // Checked on locals before anything is stored, so a library with only some of the exports
    // leaves State untouched and no timer running.
    if (!Init || !SwitchToAT || !GetStatus || !Restart) {
        MessageBoxW(Window, L"The device library \"qelapi2.dll\" lacks entry points.", L"Baseline", MB_ICONERROR);
        return;
    }
    State.Init = Init;
    State.SwitchToAT = SwitchToAT;
    State.GetStatus = GetStatus;
    State.Restart = Restart;
    // Comes before the timer starts, so no status is asked for ahead of initialisation.
    State.Init(0);
    SetTimer(Window, PollTimerId, PollInterval, nullptr);
}

LRESULT CALLBACK WindowProcedure(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    switch (Message) {
        case WM_CREATE:
            CreateControls(Window);
            return 0;
        case WM_SHOWWINDOW:
            if (WParam && !State.Shown) {
                // Set before binding, because an error box there runs its own message loop and
                // messages can reach this procedure again meanwhile.
                State.Shown = true;
                BindLibrary(Window);
            }
            break;
        case WM_TIMER:
            if (WParam == PollTimerId && State.GetStatus) {
                EnableWindow(State.Button, State.GetStatus() != 0);
                return 0;
            }
            break;
        case WM_COMMAND:
            // The button's notifications share WM_COMMAND: the low word is the control's
            // identifier, the high word the event.
            if (LOWORD(WParam) == ButtonId && HIWORD(WParam) == BN_CLICKED && State.Restart) {
                State.Restart();
                State.SwitchToAT();
                // The click left the focus on the button; moving it lets typing go straight into
                // the edit control.
                SetFocus(State.Memo);
                return 0;
            }
            break;
        case WM_DESTROY:
            KillTimer(Window, PollTimerId);
            // Makes GetMessageW return 0, which ends the loop in WinMain.
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(Window, Message, WParam, LParam);
}

}  // namespace

int WINAPI WinMain(HINSTANCE Instance, HINSTANCE, LPSTR, int ShowCommand)
{
    WNDCLASSEXW WindowClass{};
    WindowClass.cbSize = sizeof(WindowClass);
    WindowClass.lpfnWndProc = &WindowProcedure;
    WindowClass.hInstance = Instance;
    WindowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    // A system colour passed as a brush needs 1 added, so that colour index 0 is not taken for a
    // null brush.
    WindowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    WindowClass.lpszClassName = WindowClassName;
    if (!RegisterClassExW(&WindowClass))
        return 1;

    // The frame is sized so that the client area matches the tool's 426 x 293.
    const DWORD Style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    const DWORD ExtendedStyle = WS_EX_CONTROLPARENT;
    RECT Frame{0, 0, ClientWidth, ClientHeight};
    // Moves the left and top edges below zero, so the window's size is the difference of the
    // edges, not right and bottom alone.
    AdjustWindowRectEx(&Frame, Style, FALSE, ExtendedStyle);
    const HWND Window =
        CreateWindowExW(ExtendedStyle, WindowClassName, L"Form2", Style, CW_USEDEFAULT, CW_USEDEFAULT,
                        Frame.right - Frame.left, Frame.bottom - Frame.top, nullptr, nullptr, Instance, nullptr);
    if (!Window)
        return 1;
    // WM_SHOWWINDOW is sent directly to the window procedure, so the library is loaded and
    // initialised inside this call, before the message loop starts.
    ShowWindow(Window, ShowCommand);
    UpdateWindow(Window);

    MSG Message;
    // GetMessageW returns -1 on an error, which a plain nonzero test would take for a message.
    while (GetMessageW(&Message, nullptr, 0, 0) > 0) {
        TranslateMessage(&Message);
        DispatchMessageW(&Message);
    }
    if (State.Font)
        DeleteObject(State.Font);
    return 0;
}
