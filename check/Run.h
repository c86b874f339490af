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
    // Notes the fault being handled: one of the library's callbacks (its window procedures, timer
    // callbacks and hooks), which the checking thread's dispatch of messages ran under the guard.
    static void NoteCallbackFault(TObject* Sender);
    void NoteThreadChanges(TEntryPointRecord& Record, const TPhase* Phase, unsigned Number);
    // What the call did with its caller's messages; Where names the call: " (call 3 of the 100 Hz
    // phase)", or empty for a single call.
    void NoteCallersMessages(TEntryPointRecord& Record, const std::wstring& Where);
    TEntryPointRecord& RecordOf(const wchar_t* EntryPoint);
    void ReadImage();
    void CallAtFullSpeed();
    void PollEvery10Ms();
    // The orders of calls other than DeviceTest's: QEL_GetStatus before QEL_Init, which must come
    // before anything else, and the others after DeviceTest's calls, in an order and with lengths
    // that the seed chooses.
    void CheckStatusBeforeInit();
    void CheckOtherOrders();
    // Calls an entry point for an order check, noting what it returned or its fault there.
    template <class TFunction, class... TArgs>
    void OrderCall(TOrderCheck& Check, const wchar_t* EntryPoint, const wchar_t* Arguments, TFunction Function,
                   TArgs... Args);

    TObservations& FSeen;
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
};
