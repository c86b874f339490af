// The checking process's side of its link to DeviceCheck: the page where its calls into the
// library are marked, the pipe that takes its observations as they come, and a thread that sends
// a last word when DeviceCheck finds a call hanging.
#pragma once

#include "CheckPage.h"
#include "Observations.h"
#include "SysUtils.h"
#include "Wire.h"
#include "Win32.h"

#include <functional>
#include <mutex>
#include <string>

class TParentLink {
public:
    // From the handles that follow CheckingProcessOption on the command line, on the checking
    // thread, whose guarded calls it marks. Notes every exception of the process on the page from
    // now on.
    explicit TParentLink(const wchar_t* Handles);
    ~TParentLink();
    TParentLink(const TParentLink&) = delete;
    TParentLink& operator=(const TParentLink&) = delete;

    // Runs Action, a call into the library, marked on the page. A call that DeviceCheck has
    // claimed as hanging never returns to its caller: DeviceCheck ends the process.
    template <class TAction>
    auto Watched(const TCallInProgress& Call, TAction Action)
    {
        Describe(Call);
        FPage->Watch.Enter(nullptr, Call.EntryPoint);
        const TScopeExit Returned([&] {
            if (!FPage->Watch.LeaveUnlessClaimed())
                for (;;)
                    Sleep(INFINITE);
        });
        return Action();
    }

    // Sends the observations: at once when Urgent, else when the last were sent long enough ago,
    // so that the calls at full speed do not pay for it.
    void Report(const TObservations& Seen, bool Urgent = false);
    // Sends them as the last word: the work is done, or the checker itself failed (Failure).
    void Finish(const TObservations& Seen, const std::wstring& Failure);

    // What the thread that answers DeviceCheck at a hang sends, Seen, and what it does first:
    // take what the stuck checking thread would have taken (Gather, which may be empty).
    void AnswerHangsWith(const TObservations& Seen, std::function<void()> Gather);

private:
    void Describe(const TCallInProgress& Call) noexcept;
    // With FSending held.
    void Send(const TObservations& Seen, const TWireHeader& Header);
    static DWORD WINAPI Answer(void* Link);
    static LONG WINAPI NoteException(EXCEPTION_POINTERS* Pointers);

    TKernelHandle FMapping, FPipe, FAsked, FAnswered, FStop, FAnswerer;
    HANDLE FRunning = nullptr;  // set by the answerer as it starts, while the constructor waits
    TCheckPage* FPage = nullptr;
    void* FNoting = nullptr;  // the handler that notes exceptions
    // Held while a message is made and sent, and while the answerer works or its work is changed:
    // what it gathers is sent as it comes too.
    std::recursive_mutex FSending;
    TTimesSent FSent;
    std::string FMessage;                   // the last one sent, whose room the next one takes
    LONGLONG FLastSent = 0, FInterval = 0;  // performance counter ticks
    const TObservations* FObserved = nullptr;
    std::function<void()> FGather;
};
