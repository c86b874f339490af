// The guard's side of the fault snapshot: taken by its handler, read through LastFaultSnapshot.
#pragma once

#include "FaultGuard.h"

#include <windows.h>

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
