// Which call into outside code a thread is making, and for how long: marked on the thread that
// calls, read by a watchdog on another thread that must not wait for it.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

class TCallWatch {
public:
    using TClock = std::chrono::steady_clock;

    // The call in progress as the watchdog sees it.
    struct TCall {
        unsigned Sequence;  // tells one call from the next
        const void* Function;
        const wchar_t* Name;  // as Enter was given it: null to name the call by its function
        // How long it has run at least: since the first look that found it.
        TClock::duration Running;
        // The thread answered messages of the program's since the look before: the call waits in
        // a message loop (outside code's own, or its message box) rather than in a hang.
        bool Answering = false;
    };

    // --- On the thread that calls ---------------------------------------------------------------
    // Marks the start of a call of Function, which Name names: null, or text that outlasts every
    // look at the call, such as a KeptName. A few stores and no system call, so that every
    // guarded call can afford it. A call made inside another is part of it: the outer one is what
    // the watchdog sees.
    void Enter(const void* Function, const wchar_t* Name = nullptr) noexcept
    {
        if (FDepth++)
            return;
        // A look that reads this call's function must find the last call's end too (Look).
        std::atomic_thread_fence(std::memory_order_release);
        FFunction.store(Function, std::memory_order_relaxed);
        FName.store(Name, std::memory_order_relaxed);
        FSequence.store(FSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Marks its end.
    void Leave() noexcept
    {
        if (--FDepth == 0)
            FSequence.store(FSequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    // Marks that the thread answered one of the program's messages during the call: a store.
    void NoteAnswered() noexcept { FAnswered.store(FAnswered.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

    // --- On the watchdog's thread, which alone looks ------------------------------------------
    // The call in progress at Now, if any. The watchdog looks every so often, and a call that
    // was not there at the look before began after it: so Running errs short by at most the time
    // between two looks, and no call pays for reading a clock.
    std::optional<TCall> Look(TClock::time_point Now);

protected:
    // Odd while a call runs.
    std::atomic<unsigned> FSequence{0};
    std::atomic<const void*> FFunction{nullptr};
    std::atomic<const wchar_t*> FName{nullptr};
    std::atomic<unsigned> FAnswered{0};
    unsigned FDepth = 0;  // the calling thread's own

private:
    // The watchdog's own: the call that it saw last, and when it first saw it.
    unsigned FSeen = 0;
    TClock::time_point FSeenSince;
    unsigned FAnsweredSeen = 0;
};

// A watch whose watchdog may take a call that hangs over for good, so that nothing that its thread
// would do after the call runs: DeviceCheck's, which then ends the checking process. The guard
// marks its calls on it as on any watch.
class TClaimableCallWatch : public TCallWatch {
public:
    // On the thread that calls: marks the call's end unless the watchdog has claimed it (Claim):
    // then the caller must not go on.
    bool LeaveUnlessClaimed() noexcept
    {
        if (--FDepth)
            return true;
        unsigned Sequence = FSequence.load(std::memory_order_relaxed);
        return Sequence != Claimed && FSequence.compare_exchange_strong(Sequence, Sequence + 1);
    }

    // On the watchdog's thread: takes the call over for good, unless it has returned meanwhile.
    bool Claim(const TCall& Call) noexcept
    {
        unsigned Sequence = Call.Sequence;
        return FSequence.compare_exchange_strong(Sequence, Claimed);
    }

private:
    // The sequence once the watchdog has taken a call over.
    static constexpr unsigned Claimed = ~0u;
};

// Names Function for the watchdogs: "QEL_GetStatus of qelapi2.dll".
void NameFunction(const void* Function, const std::wstring& Name);

// How a watchdog names a call of Function, given Name or null: by that name, else by its
// function's, else by its address. It takes no lock that the calling thread may hold, the
// loader's included.
std::wstring CallName(const void* Function, const wchar_t* Name);
// The same name as text that lasts as long as the process, or null where the call is named by
// its address: for a watchdog that may not allocate, as the calling thread may hold the heap's lock.
const wchar_t* KeptCallName(const void* Function, const wchar_t* Name);
inline std::wstring CallName(const TCallWatch::TCall& Call)
{
    return CallName(Call.Function, Call.Name);
}
