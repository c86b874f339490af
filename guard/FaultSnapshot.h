// The snapshot of a fault, taken by the guard's handler before anything is unwound, and the
// fault as the system described it: what the user and DeviceCheck are told of where it happened.
#pragma once

#include <windows.h>

#include <cstdint>

// What the processor and the stack held where a fault was raised, as the guard found them before
// it unwound anything: for the maker of the code, who finds the place in a map file of the module
// and the instruction in its disassembly.
struct TFaultSnapshot {
    static constexpr unsigned MostFrames = 16, CodeBytes = 16, RegisterCount = sizeof(void*) == 4 ? 10 : 18;
    // The general registers, the instruction pointer and the flags, in the order of
    // FaultSnapshotRegisterNames.
    std::uintptr_t Registers[RegisterCount];
    // The code at the fault's address, as much of it as could be read.
    unsigned char Code[CodeBytes];
    unsigned CodeRead;
    // The fault's address, then the return addresses of the frames of outside code that led to it,
    // innermost first, as far as the stack could be walked.
    const void* Frames[MostFrames];
    unsigned FrameCount;
};
extern const wchar_t* const FaultSnapshotRegisterNames[TFaultSnapshot::RegisterCount];

// The snapshot of the last fault that the guard caught on the calling thread, taken at the fault:
// what the EExternal just caught came from.
const TFaultSnapshot& LastFaultSnapshot();
// The same fault as the system described it: its record and the processor's context, kept on the
// thread until its next fault, as a dump of the process wants them.
EXCEPTION_POINTERS LastFaultPointers();

// Fills Snapshot with what Fault, raised in Context on the calling thread, left: the calling
// thread must be the faulting one, whose stack the walk reads.
void FillFaultSnapshot(const EXCEPTION_RECORD& Fault, const CONTEXT& Context, TFaultSnapshot& Snapshot);

// Takes the snapshot of Fault, raised in Context, as the calling thread's last.
void TakeFaultSnapshot(const EXCEPTION_RECORD& Fault, const CONTEXT& Context);

// Makes the calling thread's room for its snapshots, before its first guarded call: a thread's
// thread-local variables are allocated at their first use (mingw-w64 emulates them), which
// TakeFaultSnapshot, running inside the dispatch of a fault, must not be.
void PrepareFaultSnapshots();

// A fault as the system described it, kept for a dump of the process after its thread ended.
struct TSystemFault {
    EXCEPTION_RECORD Record;  // without the records chained to it
    CONTEXT Context;
    DWORD ThreadId;

    EXCEPTION_POINTERS Pointers() const
    {
        return {const_cast<EXCEPTION_RECORD*>(&Record), const_cast<CONTEXT*>(&Context)};
    }
};
