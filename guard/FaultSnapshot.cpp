// The snapshot of a fault, taken by the guard's handler while the faulting frames are still on
// the stack. The handler runs inside the system's dispatch of the exception, on a thread whose
// state outside code may have broken: so nothing here allocates or takes a lock (the thread's
// room for its snapshot is made before its first guarded call), and every read
// of memory that the code could have spoilt goes through ReadProcessMemory, which fails rather
// than faults.
#include "FaultSnapshot.h"
#include "LoadedImage.h"

#include <windows.h>

#if defined(__i386__)
const wchar_t* const FaultSnapshotRegisterNames[TFaultSnapshot::RegisterCount] = {
    L"EAX", L"EBX", L"ECX", L"EDX", L"ESI", L"EDI", L"EBP", L"ESP", L"EIP", L"EFLAGS"};
#else
const wchar_t* const FaultSnapshotRegisterNames[TFaultSnapshot::RegisterCount] = {
    L"RAX", L"RBX", L"RCX", L"RDX", L"RSI", L"RDI", L"RBP", L"RSP", L"R8",
    L"R9",  L"R10", L"R11", L"R12", L"R13", L"R14", L"R15", L"RIP", L"EFLAGS"};
#endif

namespace {

thread_local TFaultSnapshot LastSnapshot;
// The fault itself, as the system gave it, for a dump of the process.
thread_local EXCEPTION_RECORD LastRecord;
thread_local CONTEXT LastContext;

// Reads Size bytes at Address into To; false where they cannot be read.
bool ReadSafely(const void* Address, void* To, size_t Size)
{
    SIZE_T Read = 0;
    return ReadProcessMemory(GetCurrentProcess(), Address, To, Size, &Read) && Read == Size;
}

// The calling thread's stack, from the lowest address that it may grow to up to its base: the
// region that holds this function's own frame, which the faulting frames lie above.
struct TStack {
    std::uintptr_t Low = 0, High = 0;

    static TStack OfThisThread()
    {
        MEMORY_BASIC_INFORMATION Region{};
        TStack Stack;
        if (VirtualQuery(&Region, &Region, sizeof Region)) {
            Stack.Low = reinterpret_cast<std::uintptr_t>(Region.AllocationBase);
            Stack.High = reinterpret_cast<std::uintptr_t>(Region.BaseAddress) + Region.RegionSize;
        }
        return Stack;
    }
    bool Holds(std::uintptr_t Address) const { return Address >= Low && Address < High; }
};

void ReadRegisters(const CONTEXT& Context, TFaultSnapshot& Snapshot)
{
#if defined(__i386__)
    const std::uintptr_t Values[] = {Context.Eax, Context.Ebx, Context.Ecx, Context.Edx, Context.Esi,
                                     Context.Edi, Context.Ebp, Context.Esp, Context.Eip, Context.EFlags};
#else
    const std::uintptr_t Values[] = {Context.Rax, Context.Rbx, Context.Rcx, Context.Rdx, Context.Rsi, Context.Rdi,
                                     Context.Rbp, Context.Rsp, Context.R8,  Context.R9,  Context.R10, Context.R11,
                                     Context.R12, Context.R13, Context.R14, Context.R15, Context.Rip, Context.EFlags};
#endif
    static_assert(std::size(Values) == TFaultSnapshot::RegisterCount);
    for (unsigned Index = 0; Index < TFaultSnapshot::RegisterCount; ++Index)
        Snapshot.Registers[Index] = Values[Index];
}

// The return addresses of the frames that led to the fault, up to the first in our own image (on
// a thread that outside code started, as far as the stack goes): on x86_64 by the modules'
// unwinding tables, on i686 along the chain of saved frame pointers, which code built without
// them breaks early.
void WalkStack(const CONTEXT& Fault, TFaultSnapshot& Snapshot)
{
    const TStack Stack = TStack::OfThisThread();
#if defined(__i386__)
    std::uintptr_t Frame = Fault.Ebp;
    while (Snapshot.FrameCount < TFaultSnapshot::MostFrames && Stack.Holds(Frame) && Frame % 4 == 0) {
        std::uintptr_t Saved[2];  // the caller's frame pointer, then the return address
        if (!ReadSafely(reinterpret_cast<const void*>(Frame), Saved, sizeof Saved) ||
            IsInOwnImage(reinterpret_cast<const void*>(Saved[1])) || Saved[1] == 0)
            break;
        Snapshot.Frames[Snapshot.FrameCount++] = reinterpret_cast<const void*>(Saved[1]);
        if (Saved[0] <= Frame)
            break;
        Frame = Saved[0];
    }
#else
    CONTEXT Context = Fault;
    while (Snapshot.FrameCount < TFaultSnapshot::MostFrames && Stack.Holds(Context.Rsp)) {
        DWORD64 Base = 0;
        if (const RUNTIME_FUNCTION* const Function = RtlLookupFunctionEntry(Context.Rip, &Base, nullptr)) {
            void* HandlerData = nullptr;
            DWORD64 Establisher = 0;
            RtlVirtualUnwind(UNW_FLAG_NHANDLER, Base, Context.Rip, const_cast<RUNTIME_FUNCTION*>(Function), &Context,
                             &HandlerData, &Establisher, nullptr);
        } else {  // a leaf function: its return address is at the top of the stack
            if (!ReadSafely(reinterpret_cast<const void*>(Context.Rsp), &Context.Rip, sizeof Context.Rip))
                break;
            Context.Rsp += 8;
        }
        const void* const Return = reinterpret_cast<const void*>(Context.Rip);
        if (!Return || IsInOwnImage(Return))
            break;
        Snapshot.Frames[Snapshot.FrameCount++] = Return;
    }
#endif
}

}  // namespace

void FillFaultSnapshot(const EXCEPTION_RECORD& Fault, const CONTEXT& Context, TFaultSnapshot& Snapshot)
{
    Snapshot = {};
    ReadRegisters(Context, Snapshot);
    const void* const At = Fault.ExceptionAddress;
    for (; Snapshot.CodeRead < TFaultSnapshot::CodeBytes; ++Snapshot.CodeRead)
        if (!ReadSafely(static_cast<const unsigned char*>(At) + Snapshot.CodeRead, &Snapshot.Code[Snapshot.CodeRead],
                        1))
            break;
    Snapshot.Frames[Snapshot.FrameCount++] = At;
    // Walking needs stack that an overflow has not left.
    if (Fault.ExceptionCode != EXCEPTION_STACK_OVERFLOW)
        WalkStack(Context, Snapshot);
}

void TakeFaultSnapshot(const EXCEPTION_RECORD& Fault, const CONTEXT& Context)
{
    LastRecord = Fault;
    LastRecord.ExceptionRecord = nullptr;
    LastContext = Context;
    FillFaultSnapshot(Fault, Context, LastSnapshot);
}

void PrepareFaultSnapshots()
{
    // A read of each is its first use.
    [[maybe_unused]] volatile const void* Made[] = {&LastRecord, &LastContext, &LastSnapshot};
}

const TFaultSnapshot& LastFaultSnapshot()
{
    return LastSnapshot;
}

EXCEPTION_POINTERS LastFaultPointers()
{
    return {&LastRecord, &LastContext};
}
