// Faults on threads other than the window's (or the checker's). A library's own thread that
// faults would end the whole process; the system's last-chance filter ends just that thread
// instead, and the window's thread tells the user. The filter runs on the faulting thread, in
// whatever state it is in: its own code takes no lock and allocates nothing, it only fills a
// slot with the fault and its snapshot, posts a message and ends the thread. A thread that dies
// holding a lock of the system's (the loader's, the heap's) can still stop the others that need
// it: that the filter cannot undo.
#include "FaultGuard.h"
#include "FaultSnapshot.h"
#include "Faults.h"
#include "Modules.h"

#include <algorithm>
#include <atomic>
#include <vector>

namespace {

struct TThreadFault {
    enum TState : LONG { Free, Filling, Ready };
    std::atomic<LONG> State{Free};
    unsigned Sequence = 0;
    EXCEPTION_RECORD Fault{};
    CONTEXT Context{};
    TFaultSnapshot Snapshot{};
    DWORD ThreadId = 0;
    const void* StartAddress = nullptr;
    ULONGLONG Tick = 0;  // when the thread faulted, in ms
};

// The window's thread empties the slots as soon as it gets the message, a checker at its next
// look; a thread that finds them all taken waits for that.
TThreadFault Slots[16];
std::atomic<unsigned> NextSequence{0};

DWORD CatchingThread = 0;
HWND Target = nullptr;
UINT TargetMessage = 0;
LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = nullptr;

LONG WINAPI EndFaultingThread(EXCEPTION_POINTERS* Pointers)
{
    if (!CatchesFaultsOfThisThread())
        return PreviousFilter ? PreviousFilter(Pointers) : EXCEPTION_CONTINUE_SEARCH;
    for (;;) {
        for (TThreadFault& Slot : Slots) {
            LONG Expected = TThreadFault::Free;
            if (!Slot.State.compare_exchange_strong(Expected, TThreadFault::Filling))
                continue;
            Slot.Sequence = NextSequence++;
            Slot.Fault = *Pointers->ExceptionRecord;
            Slot.Fault.ExceptionRecord = nullptr;
            Slot.Context = *Pointers->ContextRecord;
            FillFaultSnapshot(Slot.Fault, Slot.Context, Slot.Snapshot);
            Slot.ThreadId = GetCurrentThreadId();
            Slot.Tick = GetTickCount64();
            Slot.StartAddress = ThreadStartAddress(GetCurrentThread());
            Slot.State = TThreadFault::Ready;
            if (Target)
                PostMessageW(Target, TargetMessage, 0, 0);
            ExitThread(Pointers->ExceptionRecord->ExceptionCode);
        }
        Sleep(10);
    }
}

// The code that a thread's fault belongs to: the innermost frame in a module whose role the
// program named (the device library, where a fault inside a system function that it called, or an
// abort() that the system raises for it, leaves the fault's own address elsewhere); else where the
// thread started, in such a module (the walk may not get past frames without a frame pointer);
// else where the fault was raised; else where the thread started. A thread of the C runtime's or
// the thread pool's starts outside the library whose code it runs.
const void* OwningCode(const TThreadFault& Slot)
{
    for (unsigned Frame = 0; Frame < Slot.Snapshot.FrameCount; ++Frame)
        if (HasModuleRole(Slot.Snapshot.Frames[Frame]))
            return Slot.Snapshot.Frames[Frame];
    if (Slot.StartAddress && HasModuleRole(Slot.StartAddress))
        return Slot.StartAddress;
    if (ModuleHandleOf(Slot.Fault.ExceptionAddress))
        return Slot.Fault.ExceptionAddress;
    return Slot.StartAddress;
}

// "Access violation at address ... in module qelapi2.dll, in a thread of the device library
// (thread 1234). Read of address 00000000. The thread was ended; the device library may not
// work as before"
std::wstring ThreadFaultText(const TThreadFault& Slot)
{
    // Code outside every module (its library unloaded) runs in just another thread.
    const void* const Code = OwningCode(Slot);
    const std::wstring Owner = Code ? ModuleRole(Code) : L"";
    const std::wstring Thread = L"(thread " + std::to_wstring(Slot.ThreadId) + L")";
    return FaultSummary(Slot.Fault) + (Owner.empty() ? L", in another thread " : L", in a thread of " + Owner + L" ") +
           Thread + FaultDetail(Slot.Fault) + L". The thread was ended; " + (Owner.empty() ? L"the program" : Owner) +
           L" may not work as before";
}

// The last fault of each kind at each place in other threads, for telling a repeat: read and
// written by the taking thread alone.
struct TLastThreadFault {
    DWORD Code;
    const void* Address;
    ULONGLONG Tick;
};
std::vector<TLastThreadFault> LastThreadFaults;

// Notes the fault and says whether it repeats one of the same kind at the same place that came
// less than ThreadFaultRepeatWindow before it: each repeat keeps the window open.
bool NoteThreadFault(const TThreadFault& Slot)
{
    for (TLastThreadFault& Last : LastThreadFaults)
        if (Last.Code == Slot.Fault.ExceptionCode && Last.Address == Slot.Fault.ExceptionAddress) {
            const bool Repeat = Slot.Tick < Last.Tick + ThreadFaultRepeatWindow;
            Last.Tick = std::max(Last.Tick, Slot.Tick);
            return Repeat;
        }
    LastThreadFaults.push_back({Slot.Fault.ExceptionCode, Slot.Fault.ExceptionAddress, Slot.Tick});
    return false;
}

}  // namespace

bool CatchesFaultsOfThisThread()
{
    // The catching thread's own faults, and any fault once there is no window to tell, go where
    // they went before.
    return CatchingThread && GetCurrentThreadId() != CatchingThread && !(Target && !IsWindow(Target));
}

bool CatchesOtherThreadsFaults()
{
    return CatchingThread != 0;
}

void CatchOtherThreadsFaults(void* Window, unsigned Message)
{
    CatchingThread = GetCurrentThreadId();
    Target = static_cast<HWND>(Window);
    TargetMessage = Message;
    const LPTOP_LEVEL_EXCEPTION_FILTER Previous = SetUnhandledExceptionFilter(&EndFaultingThread);
    if (Previous != &EndFaultingThread)
        PreviousFilter = Previous;
}

std::vector<TOtherThreadFault> TakeOtherThreadsFaults()
{
    std::vector<TThreadFault*> Ready;
    for (TThreadFault& Slot : Slots)
        if (Slot.State == TThreadFault::Ready)
            Ready.push_back(&Slot);
    std::sort(Ready.begin(), Ready.end(),
              [](const TThreadFault* Left, const TThreadFault* Right) { return Left->Sequence < Right->Sequence; });
    std::vector<TOtherThreadFault> Taken;
    for (TThreadFault* Slot : Ready) {
        Taken.push_back({ThreadFaultText(*Slot), Slot->Fault.ExceptionAddress, NoteThreadFault(*Slot), Slot->Snapshot,
                         std::make_shared<const TSystemFault>(Slot->Fault, Slot->Context, Slot->ThreadId)});
        Slot->State = TThreadFault::Free;
    }
    return Taken;
}
