// The timer component, on a system timer of a hidden message-only window.
#include "ExtCtrls.h"

#include "FaultGuard.h"

#include "FineClockTick.h"
#include "SysUtils.h"
#include "Win32.h"

namespace {

constexpr UINT_PTR TimerId = 1;

unsigned AsInterval(const TPropertyValue& Value)
{
    const int Interval = AsInt(Value);
    if (Interval < 0)
        throw EFormError(L"the interval cannot be negative");
    return static_cast<unsigned>(Interval);
}

}  // namespace

const TClassInfo TTimer::Class{
    L"TTimer",
    nullptr,
    &CreateComponent<TTimer>,
    {Property(L"Enabled", &TTimer::SetEnabled, AsBoolean),
     Property(L"Interval", &TTimer::SetInterval, AsInterval),
     {L"OnTimer", [](TComponent& Target, const TPropertyValue& Value, const TBindContext& Context) {
          static_cast<TTimer&>(Target).SetOnTimer(Context.Method(Value));
      }}}};

TTimer::TTimer(TComponent* Owner) : TComponent(Owner) {}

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
    FFineTick = std::make_unique<TFineClockTick>();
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
    // An error box runs a message loop of its own, which goes on dispatching ticks; so may outside
    // code inside a call, which its handler must not call again. Either way this tick is skipped:
    // the next one comes as usual.
    if (FInTick || !FOnTimer || InGuardedCall())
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
