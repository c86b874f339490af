// The calls of a check, one step after another: the load, the lookups of the entry points, and
// the calls of each entry point, made from the calling thread one at a time under the fault
// guard, each marked for DeviceCheck's watch. What they show goes into the observations as it
// comes, and to DeviceCheck soon after, so that a report made while a call hangs, or once the
// library has ended the process, holds everything up to it.
#pragma once

#include "Console.h"
#include "DeviceLibrary.h"
#include "Dumps.h"
#include "Observations.h"
#include "ParentLink.h"

#include <optional>
#include <random>
#include <string>

class TObject;

class TRun {
public:
    // Dumps, when given, writes a minidump at the first fault of each kind.
    TRun(TObservations& Observations, TParentLink& Link, TProgress& Progress, TDumpWriter* Dumps);
    ~TRun();
    TRun(const TRun&) = delete;
    TRun& operator=(const TRun&) = delete;

    // Each step returns whether the next can be taken.
    void MeasureGuard();
    bool Load();
    bool Bind();
    void MakeCalls();
    // Unloads the library and looks at what it left behind.
    void Unload();

    // Takes the faults of the library's threads that have come since the last time, with a dump
    // of the first of each kind where dumps are written and WithDumps is true.
    void TakeThreadFaults(bool WithDumps = true);

private:
    // Calls an entry point under the guard, noting its time, what it did and any fault. Empty
    // when it faulted.
    template <class TFunction, class... TArgs>
    std::optional<int> Call(TEntryPointRecord& Record, const wchar_t* Arguments, TPhase* Phase, unsigned Number,
                            TFunction Function, TArgs... Args);
    void NoteFault(TCallFault Fault);
    // A minidump of the fault being handled, named Name, where dumps are written and no fault
    // of the same kind at the same place came before it, in any order of calls; its path, or empty.
    std::wstring DumpOfFirstOfItsKind(const TCallFault& Fault, const std::wstring& Name);
    // Calls Make, which makes a guarded call of Record's entry point, and notes how the process's
    // figures changed across it, where that entry point's calls are measured one by one.
    template <class TMake>
    int Measured(TEntryPointRecord& Record, TMake Make);
    // Notes the fault being handled: one of the library's callbacks (its window procedures, timer
    // callbacks and hooks), which the checking thread's dispatch of messages ran under the guard.
    static void NoteCallbackFault(TObject* Sender);
    // Notes what the call changed of the calling thread. For a call that faulted, the locks that
    // it held are its fault's, as its unwinding left them: returns them, in words.
    std::vector<std::wstring> NoteThreadChanges(TEntryPointRecord& Record, const TPhase* Phase, unsigned Number,
                                                bool Faulted = false);
    // What the call did with its caller's messages; Where names the call: " (call 3 of the 100 Hz
    // phase)", or empty for a single call.
    void NoteCallersMessages(TEntryPointRecord& Record, const std::wstring& Where);
    TEntryPointRecord& RecordOf(const wchar_t* EntryPoint);
    void ReadImage();
    void CallAtFullSpeed();
    void PollEvery10Ms();
    // The orders of calls other than DeviceTest's: each entry point before QEL_Init, which must
    // come before anything else, and the others after DeviceTest's calls, in an order and with
    // lengths that the seed chooses.
    void CheckCallsBeforeInit();
    void CheckOtherOrders();
    // Where an entry point's calls seemed to leak, waits up to two seconds for the process's
    // threads and handles to stop changing for half a second, and notes its figures then.
    void SettleAfterCalls();
    // Notes the locks that a call of an order check took and kept: a change of the state of
    // Returned, the record of the call that returned, or, for a call that faulted (null), the
    // locks that its fault left held, returned in words.
    std::vector<std::wstring> NoteLocksTaken(TEntryPointRecord* Returned);
    // Calls an entry point for an order check, noting what it returned or its fault there.
    template <class TFunction, class... TArgs>
    void OrderCall(TOrderCheck& Check, const wchar_t* EntryPoint, const wchar_t* Arguments, TFunction Function,
                   TArgs... Args);

    TObservations& FObserved;
    TParentLink& FLink;
    TProgress& FProgress;
    TDumpWriter* FDumps;
    std::string FName;           // the library's name or full path, as it is loaded
    std::wstring FLoadArgument;  // the same, quoted
    void* FLibrary = nullptr;
    TDeviceEntryPoints FEntryPoints;
    TThreadState FThreadState;  // the checking thread's, as the last call left it
    TDispatchProbe FDispatchProbe;
    std::mt19937 FChoices;      // seeded: the same seed makes the same choices on every system
    std::wstring FImageName;    // the library's file name, for a place in its image once it is gone
};
