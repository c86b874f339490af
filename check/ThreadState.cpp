#include "ThreadState.h"

#include "CriticalSections.h"
#include "Findings.h"
#include "SysUtils.h"

#include <winternl.h>

namespace {

// Where the process's block keeps the loader's lock, a critical section; its layout is the
// system's, the same on every version.
#if defined(_WIN64)
constexpr size_t LoaderLockOffset = 0x110;
#else
constexpr size_t LoaderLockOffset = 0xA0;
#endif

// The loader's lock, a critical section that the process's block points to.
CRITICAL_SECTION* LoaderLock()
{
    static CRITICAL_SECTION* const Lock = [] {
        PROCESS_BASIC_INFORMATION Information{};
        if (NtQueryInformationProcess(GetCurrentProcess(), ProcessBasicInformation, &Information, sizeof Information,
                                      nullptr) < 0 ||
            !Information.PebBaseAddress)
            return static_cast<CRITICAL_SECTION*>(nullptr);
        const auto* const Block = reinterpret_cast<const char*>(Information.PebBaseAddress);
        return *reinterpret_cast<CRITICAL_SECTION* const*>(Block + LoaderLockOffset);
    }();
    return Lock;
}

// How many times this thread holds the loader's lock: 0 when it does not.
long LoaderLockHeldByThisThread()
{
    const CRITICAL_SECTION* const Lock = LoaderLock();
    const bool Ours =
        Lock && Lock->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    return Ours ? Lock->RecursionCount : 0;
}

struct TThreadBasicInformation {
    NTSTATUS ExitStatus;
    void* TebBaseAddress;
    CLIENT_ID ClientId;
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
};

ULONG_PTR AffinityOfThisThread()
{
    constexpr auto BasicInformation = static_cast<THREADINFOCLASS>(0);  // ThreadBasicInformation
    TThreadBasicInformation Information{};
    if (NtQueryInformationThread(GetCurrentThread(), BasicInformation, &Information, sizeof Information, nullptr) < 0)
        return 0;
    return Information.AffinityMask;
}

BOOL CALLBACK CountWindow(HWND, LPARAM Counter)
{
    ++*reinterpret_cast<unsigned*>(Counter);
    return TRUE;
}

unsigned WindowsOfThisThread()
{
    unsigned Count = 0;
    EnumThreadWindows(GetCurrentThreadId(), CountWindow, reinterpret_cast<LPARAM>(&Count));
    return Count;
}

std::wstring PriorityName(int Priority)
{
    switch (Priority) {
        case THREAD_PRIORITY_IDLE:
            return L"idle";
        case THREAD_PRIORITY_LOWEST:
            return L"lowest";
        case THREAD_PRIORITY_BELOW_NORMAL:
            return L"below normal";
        case THREAD_PRIORITY_NORMAL:
            return L"normal";
        case THREAD_PRIORITY_ABOVE_NORMAL:
            return L"above normal";
        case THREAD_PRIORITY_HIGHEST:
            return L"highest";
        case THREAD_PRIORITY_TIME_CRITICAL:
            return L"time-critical";
        default:
            return std::to_wstring(Priority);
    }
}

std::wstring Mask(ULONG_PTR Value)
{
    return L"0x" + IntToHexW(Value, 1);
}

}  // namespace

TThreadState TThreadState::OfThisThread()
{
    TThreadState State;
    State.LoaderLockHeld = LoaderLockHeldByThisThread();
    State.CriticalSections = CriticalSectionsEnteredByLibrary();
    State.Priority = GetThreadPriority(GetCurrentThread());
    State.Affinity = AffinityOfThisThread();
    State.QueuedMessages = HIWORD(GetQueueStatus(QS_ALLINPUT));
    State.Windows = WindowsOfThisThread();
    return State;
}

TThreadState TThreadState::LoaderLockNow(TThreadState Known)
{
    Known.LoaderLockHeld = LoaderLockHeldByThisThread();
    Known.CriticalSections = CriticalSectionsEnteredByLibrary();
    return Known;
}

std::vector<TThreadChange> ThreadChanges(const TThreadState& Before, const TThreadState& After)
{
    std::vector<TThreadChange> Changes;
    if (After.LoaderLockHeld > Before.LoaderLockHeld)
        Changes.push_back({Finding::HoldsLoaderLock, TVerdict::Fail, L"returns holding the loader's lock"});
    if (After.CriticalSections > Before.CriticalSections)
        Changes.push_back(
            {Finding::HoldsCriticalSection, TVerdict::Fail, L"returns holding a critical section that it entered"});
    if (After.Priority != Before.Priority)
        Changes.push_back({Finding::ChangesThread, TVerdict::Warn,
                           Concat({L"changes its caller's thread priority from ", PriorityName(Before.Priority),
                                   L" to ", PriorityName(After.Priority)})});
    if (After.Affinity != Before.Affinity)
        Changes.push_back({Finding::ChangesThread, TVerdict::Warn,
                           Concat({L"changes the processors that its caller's thread may "
                                   L"run on from ",
                                   Mask(Before.Affinity), L" to ", Mask(After.Affinity)})});
    if (After.QueuedMessages & ~Before.QueuedMessages)
        Changes.push_back(
            {Finding::LeavesMessagesOrWindows, TVerdict::Warn, L"leaves messages in its caller's message queue"});
    // Not counted in words: the system adds windows of its own to a thread's first (the input
    // method's).
    if (After.Windows > Before.Windows)
        Changes.push_back({Finding::LeavesMessagesOrWindows, TVerdict::Warn, L"leaves windows on its caller's thread"});
    return Changes;
}

void RestoreThreadState(const TThreadState& Before, const TThreadState& After)
{
    // Another thread that starts or ends, the checker's own watchdog included, would wait for the
    // lock for good.
    for (long Held = After.LoaderLockHeld; Held > Before.LoaderLockHeld; --Held)
        LeaveCriticalSection(LoaderLock());
    if (After.Priority != Before.Priority)
        SetThreadPriority(GetCurrentThread(), Before.Priority);
    if (After.Affinity != Before.Affinity && Before.Affinity)
        SetThreadAffinityMask(GetCurrentThread(), Before.Affinity);
    MSG Message;
    while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE))
        if (Message.hwnd)
            DispatchMessageW(&Message);
}
