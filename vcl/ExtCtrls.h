// The timer component.
#pragma once

#include "Classes.h"
#include "Messages.h"

#include <memory>
#include <optional>
#include <string>

class TFineClockTick;

// Calls OnTimer every Interval milliseconds on the thread that created it, through that
// thread's message loop. It runs while it is enabled and has both an interval and a handler.
// A failing handler is reported without flooding: a tick that comes while the previous one is
// still in its handler or its error box is skipped, and a failure that repeats the last one
// reported, with no successful tick between them, is not shown again.
class TTimer : public TComponent, private TMessageWindow {
public:
    static const TClassInfo Class;
    const TClassInfo& Info() const override { return Class; }

    explicit TTimer(TComponent* Owner);
    ~TTimer() override;

    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    unsigned Interval() const { return FInterval; }
    void SetInterval(unsigned Value);
    void SetOnTimer(TNotifyEvent Value);
    // Whether the system timer is set: what the tests see of a timer that ticks too rarely to wait for.
    bool Running() const { return FRunning; }

private:
    void WndProc(TMessage& Message) override;
    void UpdateTimer();
    void Tick();
    // For use inside a catch block of Tick.
    void HandleTickException();

    bool FEnabled = true;
    unsigned FInterval = 1000;
    bool FRunning = false;
    std::unique_ptr<TFineClockTick> FFineTick;  // while running
    bool FInTick = false;
    std::optional<std::wstring> FLastFailure;
    TNotifyEvent FOnTimer;
};
