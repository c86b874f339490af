#include "Dumps.h"

#include "SysUtils.h"

#include <windows.h>

#include <dbghelp.h>

TDumpWriter::TDumpWriter(std::wstring Folder, DWORD MostWriteTime)
    : FFolder(std::move(Folder)), FMostWriteTime(MostWriteTime)
{
    if (!CreateDirectoryW(FFolder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw Exception(
            Concat({L"cannot make the folder for dumps ", FFolder, L": ", SysErrorMessage(GetLastError())}));
    FDbgHelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (FDbgHelp)
        FWriteDump = reinterpret_cast<TMiniDumpWriteDump>(
            reinterpret_cast<void*>(GetProcAddress(FDbgHelp, "MiniDumpWriteDump")));
    if (!FWriteDump)
        throw Exception(L"cannot write dumps: the system's dbghelp.dll has no MiniDumpWriteDump");
    FRequested.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    FWritten.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    FStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (FRequested && FWritten && FStop)
        FThread.reset(CreateThread(nullptr, 0, &TDumpWriter::WriteDumps, this, 0, nullptr));
    if (!FThread)
        throw Exception(L"Cannot start the thread that writes dumps: " + SysErrorMessage(GetLastError()));
}

TDumpWriter::~TDumpWriter()
{
    SetEvent(FStop.get());
    WaitForSingleObject(FThread.get(), INFINITE);
}

std::wstring TDumpWriter::Write(const std::wstring& Name, const EXCEPTION_POINTERS* Fault, DWORD FaultThread)
{
    // A write that outlasted its time still reads the request: none is made until it ends.
    if (FOverdue) {
        if (WaitForSingleObject(FWritten.get(), 0) != WAIT_OBJECT_0)
            return L"";
        FOverdue = false;
    }
    FPath = Concat({FFolder, FFolder.ends_with(L"\\") ? L"" : L"\\", Name, L".dmp"});
    // Copies, which a writer that outlasts its time may still read.
    FHasFault = Fault != nullptr;
    if (Fault) {
        FRecord = *Fault->ExceptionRecord;
        FRecord.ExceptionRecord = nullptr;
        FContext = *Fault->ContextRecord;
    }
    FFaultThread = FaultThread ? FaultThread : GetCurrentThreadId();
    SetEvent(FRequested.get());
    FOverdue = WaitForSingleObject(FWritten.get(), FMostWriteTime) != WAIT_OBJECT_0;
    return !FOverdue && FSucceeded ? FPath : L"";
}

DWORD WINAPI TDumpWriter::WriteDumps(void* Writer)
{
    auto& Self = *static_cast<TDumpWriter*>(Writer);
    const HANDLE Events[] = {Self.FStop.get(), Self.FRequested.get()};
    while (WaitForMultipleObjects(2, Events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        Self.FSucceeded = Self.WriteRequested();
        SetEvent(Self.FWritten.get());
    }
    return 0;
}

bool TDumpWriter::WriteRequested()
{
    const HANDLE Created =
        CreateFileW(FPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Created == INVALID_HANDLE_VALUE)
        return false;
    const TFileHandle File(Created);
    EXCEPTION_POINTERS Fault{&FRecord, &FContext};
    MINIDUMP_EXCEPTION_INFORMATION Exception{FFaultThread, &Fault, FALSE};
    // The threads, their stacks and what the modules' data holds: enough for a debugger to show
    // where each thread stands and the values of the library's own variables.
    const int Kind = MiniDumpWithDataSegs | MiniDumpWithHandleData | MiniDumpWithThreadInfo;
    return FWriteDump(GetCurrentProcess(), GetCurrentProcessId(), File.get(), Kind, FHasFault ? &Exception : nullptr,
                      nullptr, nullptr);
}
