/*
 * Reads what the calling thread holds and has pending, words the difference between two such
 * states, and puts back what can be put back. A state taken before a call and one taken after it
 * go to ThreadChanges or LocksTaken for the wording, and to RestoreThreadState for the undoing.
 * The states are read from the calling thread and the undoing acts on it, so all of it belongs on
 * the thread that made the call. TDispatchProbe adds a timer whose message, when delivered inside
 * a guarded call, shows that messages were dispatched there.
 */
#include "ThreadState.h"

#include "CriticalSections.h"
#include "DynLibs.h"
#include "FaultGuard.h"
#include "Findings.h"
#include "Modules.h"
#include "SysUtils.h"

#include <winternl.h>

#include <cstdint>
#include <string_view>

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
    // Looked up once and kept, as the block stays in place for the life of the process. A failed
    // query is kept too: with null, the lock counts as not held.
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
    // Read without entering the lock. Only the owner changes the count, so it stands still when
    // the owner is this thread, and another owner's id differs from ours.
    const CRITICAL_SECTION* const Lock = LoaderLock();
    const bool Ours =
        Lock && Lock->OwningThread == reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId()));
    return Ours ? Lock->RecursionCount : 0;
}

// Laid out as the system fills it. Only AffinityMask is used, but the fields before it give it its
// offset, and the query refuses a size other than the whole structure's.
struct TThreadBasicInformation {
    NTSTATUS ExitStatus;
    void* TebBaseAddress;
    CLIENT_ID ClientId;
    ULONG_PTR AffinityMask;
    LONG Priority;
    LONG BasePriority;
};

// Asked of the native call, as SetThreadAffinityMask tells the old mask only by setting a new one.
// 0 means that the query failed, since a real mask has a bit set; RestoreThreadState relies on
// that.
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
            // Also the way out for THREAD_PRIORITY_ERROR_RETURN, which GetThreadPriority returns
            // when it fails: it reads 2147483647.
            return std::to_wstring(Priority);
    }
}

const std::wstring LoaderLockText = L"the loader's lock";

// "a critical section that it entered (qelapi2.dll+0x5040, at 0x6A445040)": where it lies, where
// known, for its maker to find it.
std::wstring CriticalSectionText(const void* Section)
{
    const std::wstring Entered = L"a critical section that it entered";
    if (!Section)
        return Entered;
    const std::wstring Place = ModuleAndOffset(Section);
    const std::wstring Address = L"0x" + IntToHexW(reinterpret_cast<std::uintptr_t>(Section), sizeof(void*) * 2);
    return Place.empty() ? Concat({Entered, L" (at ", Address, L", in memory of no module's image: a heap)"})
                         : Concat({Entered, L" (", Place, L", at ", Address, L")"});
}

// Without padding: processors 0 and 2 are the mask 5, shown as 0x5.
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
    State.CriticalSection = CriticalSectionHeldByLibrary();
    State.Priority = GetThreadPriority(GetCurrentThread());
    State.Affinity = AffinityOfThisThread();
    // The checker's own timer (TDispatchProbe) is due between calls: a timer of the thread's own,
    // which the library may leave, is told by its message, which belongs to no window.
    MSG ThreadTimer;
    // The high word tells what waits now, the low one only what came since the last query. Read
    // before the peek below, which delivers pending sent messages and so would clear their flag.
    State.QueuedMessages = HIWORD(GetQueueStatus(QS_ALLINPUT & ~QS_TIMER));
    if (PeekMessageW(&ThreadTimer, reinterpret_cast<HWND>(-1), WM_TIMER, WM_TIMER, PM_NOREMOVE | PM_NOYIELD))
        State.QueuedMessages |= QS_TIMER;
    State.Windows = WindowsOfThisThread();
    return State;
}

// Whatever is not read again stays as in Known, so a comparison with Known can show nothing but
// locks.
TThreadState TThreadState::LoaderLockNow(TThreadState Known)
{
    Known.LoaderLockHeld = LoaderLockHeldByThisThread();
    Known.CriticalSections = CriticalSectionsEnteredByLibrary();
    Known.CriticalSection = CriticalSectionHeldByLibrary();
    return Known;
}

bool TThreadChange::IsLockHeld() const
{
    // Compared as text, not as pointers: a change that came through Wire.cpp points at the
    // reader's own copy of the id.
    return Finding == std::string_view(Finding::HoldsLoaderLock) ||
           Finding == std::string_view(Finding::HoldsCriticalSection);
}

std::vector<TThreadChange> ThreadChanges(const TThreadState& Before, const TThreadState& After)
{
    std::vector<TThreadChange> Changes;
    if (After.LoaderLockHeld > Before.LoaderLockHeld)
        Changes.push_back({Finding::HoldsLoaderLock, TVerdict::Fail, L"returns holding " + LoaderLockText});
    if (After.CriticalSections > Before.CriticalSections)
        Changes.push_back({Finding::HoldsCriticalSection, TVerdict::Fail,
                           L"returns holding " + CriticalSectionText(After.CriticalSection)});
    if (After.Priority != Before.Priority)
        Changes.push_back({Finding::ChangesThread, TVerdict::Warn,
                           Concat({L"changes its caller's thread priority from ", PriorityName(Before.Priority),
                                   L" to ", PriorityName(After.Priority)})});
    if (After.Affinity != Before.Affinity)
        Changes.push_back({Finding::ChangesThread, TVerdict::Warn,
                           Concat({L"changes the processors that its caller's thread may "
                                   L"run on from ",
                                   Mask(Before.Affinity), L" to ", Mask(After.Affinity)})});
    // Only kinds of message that were not waiting before count. With a posted message in both
    // states nothing is reported, even if the call posted another, so the queue has to be emptied
    // between calls for each to be judged.
    if (After.QueuedMessages & ~Before.QueuedMessages)
        Changes.push_back(
            {Finding::LeavesMessagesOrWindows, TVerdict::Warn, L"leaves messages in its caller's message queue"});
    // Not counted in words: the system adds windows of its own to a thread's first (the input
    // method's).
    if (After.Windows > Before.Windows)
        Changes.push_back({Finding::LeavesMessagesOrWindows, TVerdict::Warn, L"leaves windows on its caller's thread"});
    return Changes;
}

// The conditions are those of the first two changes in ThreadChanges; keep the two alike. However
// many critical sections were entered, only the last is named.
std::vector<std::wstring> LocksTaken(const TThreadState& Before, const TThreadState& After)
{
    std::vector<std::wstring> Locks;
    if (After.LoaderLockHeld > Before.LoaderLockHeld)
        Locks.push_back(LoaderLockText);
    if (After.CriticalSections > Before.CriticalSections)
        Locks.push_back(CriticalSectionText(After.CriticalSection));
    return Locks;
}

// After must be this thread's present state: its count says how often to leave the loader's lock,
// twice when it went from 0 to 2. Critical sections of the library are not left here.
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
    // Messages of a window are dispatched, not dropped: PM_REMOVE does not take out a WM_PAINT,
    // which goes only once its window has handled it. Those without a window, such as a thread
    // timer's, are discarded.
    while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE))
        if (Message.hwnd)
            DispatchMessageW(&Message);
}

TDispatchProbe::TDispatchProbe()
{
    constexpr wchar_t ClassName[] = L"DeviceCheckDispatchProbe";
    WNDCLASSEXW Class{};
    Class.cbSize = sizeof Class;
    Class.lpfnWndProc = Procedure;
    Class.hInstance = GetModuleHandleW(nullptr);
    Class.lpszClassName = ClassName;
    RegisterClassExW(&Class);
    FWindow = CreateWindowExW(0, ClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Class.hInstance, nullptr);
    // Procedure finds the probe through this pointer, so the object must stay where it is. Without
    // a window, Start does nothing and Take returns false.
    if (FWindow)
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

// Must run on the thread that made the window, as no other can destroy it; the timer goes with it.
TDispatchProbe::~TDispatchProbe()
{
    if (FWindow)
        DestroyWindow(FWindow);
}

void TDispatchProbe::Start()
{
    // The shortest period that the system keeps.
    if (FWindow)
        SetTimer(FWindow, 1, USER_TIMER_MINIMUM, nullptr);
}

// Asking clears the mark, so asking after each call ties the answer to that call.
bool TDispatchProbe::Take()
{
    const bool Dispatched = FDispatched;
    FDispatched = false;
    return Dispatched;
}

LRESULT CALLBACK TDispatchProbe::Procedure(HWND Window, UINT Message, WPARAM WParameter, LPARAM LParameter)
{
    if (Message != WM_TIMER)
        return DefWindowProcW(Window, Message, WParameter, LParameter);
    // The checker's own dispatching, as in RestoreThreadState, can deliver the timer too; outside
    // a guarded call it leaves no mark.
    if (InGuardedCall())
        if (auto* const Probe = reinterpret_cast<TDispatchProbe*>(GetWindowLongPtrW(Window, GWLP_USERDATA)))
            Probe->FDispatched = true;
    return 0;
}

std::optional<std::wstring> TakeQuitPosted()
{
    std::optional<std::wstring> By = TakeQuitPostedByOutsideCode();
    // With no poster known, the queue is left untouched.
    if (By) {
        MSG Quit;
        PeekMessageW(&Quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    return By;
}
