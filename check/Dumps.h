// Minidumps of the checking process, for a library's maker to open in a debugger: at the first
// fault of each kind, with the fault's record and context, written by the process itself, and at
// a hang, with every thread as it stands, written by DeviceCheck. In the checking process a thread
// of their own writes them, started before the library is loaded: a call that hangs may hold the
// loader's lock, which loading the system's dump writer then, or starting a thread, would wait for.
#pragma once

#include "Win32.h"

#include <string>

class TDumpWriter {
public:
    // Makes the folder if need be; throws Exception when it cannot, or the system has no writer.
    // A dump may take up to MostWriteTime ms.
    TDumpWriter(std::wstring Folder, DWORD MostWriteTime);
    ~TDumpWriter();
    TDumpWriter(const TDumpWriter&) = delete;
    TDumpWriter& operator=(const TDumpWriter&) = delete;

    // Writes Folder\Name.dmp, with Fault, where given, a fault of thread FaultThread (0: the
    // calling thread), and returns its path; empty when it could not be written, or not in its
    // time (the system's writer may wait for a lock that a hanging call holds), or while a write
    // that outlasted its time still runs. One request at a time.
    std::wstring Write(const std::wstring& Name, const EXCEPTION_POINTERS* Fault, DWORD FaultThread = 0);

private:
    static DWORD WINAPI WriteDumps(void* Writer);
    bool WriteRequested();

    std::wstring FFolder;
    DWORD FMostWriteTime;
    TKernelHandle FRequested, FWritten, FStop, FThread;
    // The request in progress: the file, the fault and its thread.
    std::wstring FPath;
    bool FHasFault = false;
    EXCEPTION_RECORD FRecord{};
    CONTEXT FContext{};
    DWORD FFaultThread = 0;
    bool FSucceeded = false;
    bool FOverdue = false;  // the last write outlasted its time, and may still run
};

// Writes Folder\Name.dmp, a dump of another process, Process, whose id is Id, as it stands, and
// returns its path; empty when it could not be written.
std::wstring WriteDumpOfProcess(const std::wstring& Folder, const std::wstring& Name, HANDLE Process, DWORD Id);
