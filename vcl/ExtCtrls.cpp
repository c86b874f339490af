// The timer component, on a system timer of a hidden message-only window.
#include "ExtCtrls.h"

#include "DynLibs.h"
#include "SysUtils.h"
#include "win32/Win32.h"

namespace {

constexpr UINT_PTR TimerId = 1;

// Windows fires system timers, and ends waits, on its clock tick, about 15.6 ms by default,
// which would turn a 10 ms interval into 15.6. While any TFineClockTick lives (each running timer
// holds one), the process asks for a 1 ms tick; the request is withdrawn when the last one goes.
// The request goes straight to ntdll, which every process has loaded, rather than through
// timeBeginPeriod, whose winmm.dll (and what it pulls in) would lengthen every start.
void RequestFineClockTick(bool Fine)
{
    using TSetTimerResolution = LONG(WINAPI*)(ULONG Resolution, BOOLEAN Set, ULONG * Current);
    static const auto SetTimerResolution =
        EntryPoint<TSetTimerResolution>(GetModuleHandleW(L"ntdll.dll"), "NtSetTimerResolution");
    ULONG Current = 0;
    if (SetTimerResolution)
        SetTimerResolution(10000, Fine, &Current);  // in units of 100 ns: 1 ms
}

int FineClockTickHolders = 0;

unsigned AsInterval(const TPropertyValue& Value)
{
    const int Interval = AsInt(Value);
    if (Interval < 0)
        throw EFormError(L"the interval cannot be negative");
    return static_cast<unsigned>(Interval);
}

}  // namespace

TFineClockTick::TFineClockTick()
{
    if (FineClockTickHolders++ == 0)
        RequestFineClockTick(true);
}

TFineClockTick::~TFineClockTick()
{
    if (--FineClockTickHolders == 0)
        RequestFineClockTick(false);
}

const TClassInfo TTimer::Class{
    L"TTimer",
    nullptr,
    &CreateComponent<TTimer>,
    {Property(L"Enabled", &TTimer::SetEnabled, AsBoolean),
     Property(L"Interval", &TTimer::SetInterval, AsInterval),
     {L"OnTimer", [](TComponent& Target, const TPropertyValue& Value, const TBindContext& Context) {
          static_cast<TTimer&>(Target).SetOnTimer(Context.Method(Value));
      }}}};

TTimer::~TTimer()
{
    FEnabled = false;
    UpdateTimer();
}

void TTimer::SetEnabled(bool Value)
{
    FEnabled = Value;
    UpdateTimer();
}

void TTimer::SetInterval(unsigned Value)
{
    FInterval = Value;
    UpdateTimer();
}

void TTimer::SetOnTimer(TNotifyEvent Value)
{
    FOnTimer = std::move(Value);
    UpdateTimer();
}

void TTimer::UpdateTimer()
{
    if (FRunning) {
        KillTimer(Handle(), TimerId);
        FFineTick.reset();
    }
    FRunning = false;
    if (!FEnabled || FInterval == 0 || !FOnTimer)
        return;
    if (!HandleAllocated()) {
        TCreateParams Params;
        Params.Parent = HWND_MESSAGE;
        CreateWindowHandle(Params, L"TTimerWindow");
    }
    if (!SetTimer(Handle(), TimerId, FInterval, nullptr))
        ThrowLastError(L"SetTimer");
    // WM_TIMER itself stays what it is: delivered by any message loop of the thread, never
    // queued twice, so a late tick never comes as a volley.
    FFineTick.emplace();
    FRunning = true;
}

void TTimer::WndProc(TMessage& Message)
{
    if (Message.Msg == WM_TIMER && Message.WParam == TimerId) {
        Tick();
        return;
    }
    DefaultHandler(Message);
}

void TTimer::Tick()
{
    // An error box runs a message loop of its own, which goes on dispatching ticks.
    if (FInTick || !FOnTimer)
        return;
    FInTick = true;
    const TScopeExit TickDone([&] { FInTick = false; });
    try {
        FOnTimer(this);
        FLastFailure.reset();
    } catch (...) {
        HandleTickException();
    }
}

// Every failure goes to the application's handling, which releases the mouse capture first and
// drops an EAbort. A failure whose message repeats the last one shown goes there as an EAbort,
// so that a handler that fails at every tick shows one box rather than a hundred a second.
void TTimer::HandleTickException()
{
    try {
        throw;
    } catch (const EAbort&) {
        HandleCallbackException();
    } catch (const Exception& Error) {
        if (FLastFailure == Error.Message()) {
            try {
                throw EAbort();
            } catch (...) {
                HandleCallbackException();
            }
            return;
        }
        FLastFailure = Error.Message();
        HandleCallbackException();
    } catch (...) {
        HandleCallbackException();
    }
}
