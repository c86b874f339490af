// Outside code that a message loop reaches on its own, with no call of the program's: the
// procedures of the windows that outside code makes, its timer callbacks and its hooks. A device
// library makes a hidden helper window in its initialisation, or a timer, or a hook, and from
// then on the thread's message loops run its code whenever a message comes. That code runs here
// under the fault guard and on the thread's watch, as a call does, so that a fault there is one
// box and a hang there brings the watchdog's box, naming what it was.
//
// Windows are subclassed as they are made (a CBT hook), where their procedure lies in outside
// code; timer callbacks and hooks go through the program's stand-ins of SetTimer and
// SetWindowsHookEx, which outside code's imports reach (ImportRedirects.cpp).
#include "FaultGuard.h"

#include "CallWatch.h"
#include "Modules.h"

#include "Faults.h"
#include "OutsideCallbacks.h"
#include "Win32.h"

#include <array>
#include <atomic>
#include <map>
#include <utility>

namespace {

// Guards the names of callbacks, which the guarded threads make as they first meet them.
SRWLOCK NamesLock = SRWLOCK_INIT;

// The threads whose callbacks are guarded: the window's thread, or the checker's. Few, and set
// before any outside code runs.
std::atomic<DWORD> GuardedThreads[4]{};

bool IsGuardedThread(DWORD Thread)
{
    for (const std::atomic<DWORD>& Guarded : GuardedThreads)
        if (Thread && Guarded.load(std::memory_order_relaxed) == Thread)
            return true;
    return false;
}

// A message's name as its header names it, "WM_TIMER", or "WM_USER+5", "0xC123".
std::wstring MessageName(UINT Message)
{
    struct TKnown {
        UINT Message;
        const wchar_t* Name;
    };
    static constexpr TKnown Known[] = {
        {WM_NULL, L"WM_NULL"},
        {WM_CREATE, L"WM_CREATE"},
        {WM_DESTROY, L"WM_DESTROY"},
        {WM_MOVE, L"WM_MOVE"},
        {WM_SIZE, L"WM_SIZE"},
        {WM_ACTIVATE, L"WM_ACTIVATE"},
        {WM_SETFOCUS, L"WM_SETFOCUS"},
        {WM_KILLFOCUS, L"WM_KILLFOCUS"},
        {WM_ENABLE, L"WM_ENABLE"},
        {WM_SETTEXT, L"WM_SETTEXT"},
        {WM_GETTEXT, L"WM_GETTEXT"},
        {WM_PAINT, L"WM_PAINT"},
        {WM_CLOSE, L"WM_CLOSE"},
        {WM_QUERYENDSESSION, L"WM_QUERYENDSESSION"},
        {WM_ERASEBKGND, L"WM_ERASEBKGND"},
        {WM_SHOWWINDOW, L"WM_SHOWWINDOW"},
        {WM_ACTIVATEAPP, L"WM_ACTIVATEAPP"},
        {WM_SETCURSOR, L"WM_SETCURSOR"},
        {WM_MOUSEACTIVATE, L"WM_MOUSEACTIVATE"},
        {WM_GETMINMAXINFO, L"WM_GETMINMAXINFO"},
        {WM_WINDOWPOSCHANGING, L"WM_WINDOWPOSCHANGING"},
        {WM_WINDOWPOSCHANGED, L"WM_WINDOWPOSCHANGED"},
        {WM_COPYDATA, L"WM_COPYDATA"},
        {WM_GETICON, L"WM_GETICON"},
        {WM_NCCREATE, L"WM_NCCREATE"},
        {WM_NCDESTROY, L"WM_NCDESTROY"},
        {WM_NCCALCSIZE, L"WM_NCCALCSIZE"},
        {WM_NCHITTEST, L"WM_NCHITTEST"},
        {WM_NCPAINT, L"WM_NCPAINT"},
        {WM_NCACTIVATE, L"WM_NCACTIVATE"},
        {WM_KEYDOWN, L"WM_KEYDOWN"},
        {WM_KEYUP, L"WM_KEYUP"},
        {WM_CHAR, L"WM_CHAR"},
        {WM_COMMAND, L"WM_COMMAND"},
        {WM_SYSCOMMAND, L"WM_SYSCOMMAND"},
        {WM_TIMER, L"WM_TIMER"},
        {WM_MOUSEMOVE, L"WM_MOUSEMOVE"},
        {WM_LBUTTONDOWN, L"WM_LBUTTONDOWN"},
        {WM_LBUTTONUP, L"WM_LBUTTONUP"},
        {WM_DEVICECHANGE, L"WM_DEVICECHANGE"},
        {WM_POWERBROADCAST, L"WM_POWERBROADCAST"},
    };
    for (const TKnown& Entry : Known)
        if (Entry.Message == Message)
            return Entry.Name;
    if (Message >= WM_APP && Message < 0xC000)
        return L"WM_APP+" + std::to_wstring(Message - WM_APP);
    if (Message >= WM_USER && Message < WM_APP)
        return L"WM_USER+" + std::to_wstring(Message - WM_USER);
    return L"0x" + IntToHexW(Message, 4);
}

// What a callback of Kind ("a window procedure") at Function is called, with Detail ("message
// WM_TIMER") where given: by a watchdog, "a window procedure of qelapi2.dll (message WM_TIMER)",
// and at the end of a fault's message, "a window procedure of qelapi2.dll, for message WM_TIMER",
// which ends as the error box wants. Made once per text and kept, as a watch needs it.
struct TCallbackName {
    const wchar_t* Watched;
    const wchar_t* Faulted;
};

TCallbackName CallbackName(const wchar_t* Kind, const void* Function, const std::wstring& Detail)
{
    static std::map<std::pair<const void*, std::wstring>, TCallbackName> Names;
    const TSrwLockHold Locked(NamesLock, TSrwLockHold::Exclusive);
    const auto Key = std::make_pair(Function, Kind + Detail);
    if (const auto Found = Names.find(Key); Found != Names.end())
        return Found->second;
    const std::wstring Module = ModuleOf(Function);
    const std::wstring Name = std::wstring(Kind) + L" of " + (Module.empty() ? L"outside code" : Module);
    const TCallbackName Made =
        Detail.empty() ? TCallbackName{KeptName(Name), KeptName(Name)}
                       : TCallbackName{KeptName(Name + L" (" + Detail + L")"), KeptName(Name + L", for " + Detail)};
    return Names[Key] = Made;
}

// Runs Function, outside code's callback with up to four arguments, under the guard as Name. A
// fault is handed to the application with the name added to its message, unless Told says that this
// callback's last fault that was told was of the same kind (Told notes each kind that it is
// asked about): a procedure that faults at every message, with normal returns from others in
// between, is told once. Fallback then runs in the callback's place.
template <class TTold, class TFallback>
std::uintptr_t RunCallback(const void* Function, const std::uintptr_t (&Arguments)[4], unsigned Count,
                           TCallbackName Name, TTold Told, TFallback Fallback)
{
    try {
        return RunGuarded(Function, Arguments, Count, nullptr, Name.Watched);
    } catch (const EExternal& Fault) {
        if (!Fault.Repeat() && !Told(Fault.Code())) {
            try {
                throw EExternal(Fault.Message() + L", in " + Name.Faulted, false, Fault.Code(), Fault.Address());
            } catch (...) {
                HandleCallbackException();
            }
        }
    } catch (...) {
        HandleCallbackException();
    }
    return Fallback();
}

// Notes Code as the last kind of fault told of a callback, and says whether it was that already.
bool ToldBefore(unsigned long& LastTold, unsigned long Code)
{
    return std::exchange(LastTold, Code) == Code;
}

// --- Window procedures ----------------------------------------------------------------------

struct TSubclassed {
    WNDPROC Original;
    bool Unicode;
    unsigned long LastFaultCode;
};
// The windows of outside code on the guarded threads, and their own procedures. Each window's
// messages come on the thread that made it; the lock keeps the threads apart, and is never held
// while outside code runs.
std::map<HWND, TSubclassed> Subclassed;
SRWLOCK SubclassedLock = SRWLOCK_INIT;

// Runs Action on the window's entry, if it is known, under the lock.
template <class TAction>
bool WithSubclassed(HWND Window, TAction Action)
{
    const TSrwLockHold Locked(SubclassedLock, TSrwLockHold::Exclusive);
    const auto Found = Subclassed.find(Window);
    if (Found == Subclassed.end())
        return false;
    Action(Found->second);
    return true;
}

LRESULT CALLBACK GuardedWindowProcedure(HWND Window, UINT Message, WPARAM WParam, LPARAM LParam)
{
    // Copied: the procedure may destroy its window, which forgets it.
    TSubclassed Known{};
    if (!WithSubclassed(Window, [&](const TSubclassed& Entry) { Known = Entry; }))
        return DefWindowProcW(Window, Message, WParam, LParam);
    const bool Unicode = Known.Unicode;
    const void* const Original = reinterpret_cast<const void*>(Known.Original);
    const auto Told = [Window](unsigned long Code) {
        bool Before = true;
        WithSubclassed(Window, [&](TSubclassed& Entry) { Before = ToldBefore(Entry.LastFaultCode, Code); });
        return Before;
    };
    const std::uintptr_t Arguments[4] = {AsRegister(Window), Message, WParam, static_cast<std::uintptr_t>(LParam)};
    const LRESULT Result = static_cast<LRESULT>(RunCallback(
        Original, Arguments, 4, CallbackName(L"a window procedure", Original, L"message " + MessageName(Message)), Told,
        [&]() -> std::uintptr_t {
            // What the system does with the message where nobody handles it.
            return static_cast<std::uintptr_t>(Unicode ? DefWindowProcW(Window, Message, WParam, LParam)
                                                       : DefWindowProcA(Window, Message, WParam, LParam));
        }));
    if (Message == WM_NCDESTROY) {
        const TSrwLockHold Locked(SubclassedLock, TSrwLockHold::Exclusive);
        Subclassed.erase(Window);
    }
    return Result;
}

// Subclasses a window that is being made, when its procedure is outside code's.
LRESULT CALLBACK SubclassWindowsOfOutsideCode(int Code, WPARAM WParam, LPARAM LParam)
{
    if (Code == HCBT_CREATEWND) {
        const auto Window = reinterpret_cast<HWND>(WParam);
        const bool Unicode = IsWindowUnicode(Window) != FALSE;
        const auto Procedure = reinterpret_cast<WNDPROC>(Unicode ? GetWindowLongPtrW(Window, GWLP_WNDPROC)
                                                                 : GetWindowLongPtrA(Window, GWLP_WNDPROC));
        if (Procedure && IsOutsideCode(reinterpret_cast<const void*>(Procedure))) {
            {
                const TSrwLockHold Locked(SubclassedLock, TSrwLockHold::Exclusive);
                Subclassed[Window] = {Procedure, Unicode, 0};
            }
            const auto Guarded = reinterpret_cast<LONG_PTR>(&GuardedWindowProcedure);
            if (Unicode)
                SetWindowLongPtrW(Window, GWLP_WNDPROC, Guarded);
            else
                SetWindowLongPtrA(Window, GWLP_WNDPROC, Guarded);
        }
    }
    return CallNextHookEx(nullptr, Code, WParam, LParam);
}

// --- Timer callbacks ------------------------------------------------------------------------

struct TTimerKey {
    HWND Window;
    UINT_PTR Id;
    auto operator<=>(const TTimerKey&) const = default;
};
struct TTimerCallback {
    TIMERPROC Original;
    unsigned long LastFaultCode;
};
// Set on any thread that sets a timer for a guarded one, read on that one.
std::map<TTimerKey, TTimerCallback> TimerCallbacks;
SRWLOCK TimerCallbacksLock = SRWLOCK_INIT;

void CALLBACK GuardedTimerProcedure(HWND Window, UINT Message, UINT_PTR Id, DWORD Time)
{
    TTimerCallback* Callback = nullptr;
    {
        const TSrwLockHold Locked(TimerCallbacksLock, TSrwLockHold::Shared);
        const auto Found = TimerCallbacks.find({Window, Id});
        Callback = Found == TimerCallbacks.end() ? nullptr : &Found->second;
    }
    if (!Callback)
        return;
    const void* const Original = reinterpret_cast<const void*>(Callback->Original);
    const std::uintptr_t Arguments[4] = {AsRegister(Window), Message, Id, Time};
    RunCallback(
        Original, Arguments, 4, CallbackName(L"a timer callback", Original, L""),
        [Callback](unsigned long Code) { return ToldBefore(Callback->LastFaultCode, Code); },
        [] { return std::uintptr_t{0}; });
}

// --- Hooks ----------------------------------------------------------------------------------

// A hook procedure has no parameter to tell one hook from another, so each hook of outside code
// gets a procedure of its own from a few, each reading its own slot.
struct THookSlot {
    std::atomic<HOOKPROC> Original{nullptr};
    std::atomic<HHOOK> Hook{nullptr};
    int Kind = 0;
    unsigned long LastFaultCode = 0;
};
constexpr size_t HookSlotCount = 16;
THookSlot HookSlots[HookSlotCount];

// The hook's kind as its header names it.
std::wstring HookKindName(int Kind)
{
    // From WH_MSGFILTER, -1, on.
    static constexpr const wchar_t* Names[] = {
        L"WH_MSGFILTER",   L"WH_JOURNALRECORD", L"WH_JOURNALPLAYBACK", L"WH_KEYBOARD",       L"WH_GETMESSAGE",
        L"WH_CALLWNDPROC", L"WH_CBT",           L"WH_SYSMSGFILTER",    L"WH_MOUSE",          L"WH_HARDWARE",
        L"WH_DEBUG",       L"WH_SHELL",         L"WH_FOREGROUNDIDLE",  L"WH_CALLWNDPROCRET", L"WH_KEYBOARD_LL",
        L"WH_MOUSE_LL"};
    static_assert(std::size(Names) == WH_MOUSE_LL - WH_MSGFILTER + 1);
    if (Kind >= WH_MSGFILTER && Kind <= WH_MOUSE_LL)
        return Names[Kind - WH_MSGFILTER];
    return L"kind " + std::to_wstring(Kind);
}

template <size_t Index>
LRESULT CALLBACK GuardedHookProcedure(int Code, WPARAM WParam, LPARAM LParam)
{
    THookSlot& Slot = HookSlots[Index];
    const void* const Original = reinterpret_cast<const void*>(Slot.Original.load(std::memory_order_acquire));
    if (!Original)
        return CallNextHookEx(nullptr, Code, WParam, LParam);
    const std::uintptr_t Arguments[4] = {static_cast<std::uintptr_t>(Code), WParam,
                                         static_cast<std::uintptr_t>(LParam)};
    return static_cast<LRESULT>(RunCallback(
        Original, Arguments, 3, CallbackName(L"a hook procedure", Original, HookKindName(Slot.Kind)),
        [&Slot](unsigned long Code) { return ToldBefore(Slot.LastFaultCode, Code); },
        [&] { return static_cast<std::uintptr_t>(CallNextHookEx(nullptr, Code, WParam, LParam)); }));
}

template <size_t... Indices>
constexpr std::array<HOOKPROC, sizeof...(Indices)> HookProcedures(std::index_sequence<Indices...>)
{
    return {&GuardedHookProcedure<Indices>...};
}
constexpr auto GuardedHookProcedures = HookProcedures(std::make_index_sequence<HookSlotCount>{});

}  // namespace

void GuardCallbacksOfOutsideCode()
{
    const DWORD Thread = GetCurrentThreadId();
    if (IsGuardedThread(Thread))
        return;
    for (std::atomic<DWORD>& Slot : GuardedThreads) {
        DWORD Free = 0;
        if (Slot.compare_exchange_strong(Free, Thread))
            break;
    }
    // Kept for the thread's life: the windows that it subclasses outlive any one caller.
    SetWindowsHookExW(WH_CBT, &SubclassWindowsOfOutsideCode, nullptr, Thread);
}

UINT_PTR GuardedSetTimer(decltype(&::SetTimer) SetTimer, HWND Window, UINT_PTR Id, UINT Elapse, TIMERPROC Callback)
{
    const DWORD Thread = Window ? GetWindowThreadProcessId(Window, nullptr) : GetCurrentThreadId();
    if (!Callback || !IsGuardedThread(Thread) || !IsOutsideCode(reinterpret_cast<const void*>(Callback)))
        return SetTimer(Window, Id, Elapse, Callback);
    const UINT_PTR Made = SetTimer(Window, Id, Elapse, &GuardedTimerProcedure);
    if (Made) {
        // A window's timer keeps the identifier that it was given; a thread's gets one.
        const TSrwLockHold Locked(TimerCallbacksLock, TSrwLockHold::Exclusive);
        TimerCallbacks[{Window, Window ? Id : Made}] = {Callback, 0};
    }
    return Made;
}

HHOOK GuardedSetWindowsHookEx(decltype(&::SetWindowsHookExW) SetWindowsHookEx, int Kind, HOOKPROC Procedure,
                              HINSTANCE Module, DWORD Thread)
{
    // A hook of every thread runs in other processes too, from the module that holds it.
    if (!Procedure || !IsGuardedThread(Thread) || !IsOutsideCode(reinterpret_cast<const void*>(Procedure)))
        return SetWindowsHookEx(Kind, Procedure, Module, Thread);
    for (size_t Index = 0; Index < HookSlotCount; ++Index) {
        THookSlot& Slot = HookSlots[Index];
        HOOKPROC Free = nullptr;
        if (!Slot.Original.compare_exchange_strong(Free, Procedure))
            continue;
        Slot.Kind = Kind;
        Slot.LastFaultCode = 0;
        const HHOOK Hook = SetWindowsHookEx(Kind, GuardedHookProcedures[Index], nullptr, Thread);
        if (!Hook) {
            Slot.Original.store(nullptr);
            return nullptr;
        }
        Slot.Hook.store(Hook);
        return Hook;
    }
    // All taken: the hook runs as outside code asked, unguarded.
    return SetWindowsHookEx(Kind, Procedure, Module, Thread);
}

void ForgetGuardedHook(HHOOK Hook)
{
    for (THookSlot& Slot : HookSlots)
        if (Hook && Slot.Hook.load() == Hook) {
            Slot.Hook.store(nullptr);
            Slot.Original.store(nullptr);
        }
}
