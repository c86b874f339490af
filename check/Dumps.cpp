#include "Dumps.h"

#include "Modules.h"
#include "SysUtils.h"

#include <windows.h>

#include <dbghelp.h>

namespace {

using TMiniDumpWriteDump = decltype(&MiniDumpWriteDump);

// The system's dump writer, loaded once; null where the system has none.
TMiniDumpWriteDump SystemDumpWriter()
{
    static const TMiniDumpWriteDump Writer = [] {
        const HMODULE DbgHelp = LoadLibraryExW(L"dbghelp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        return SystemFunction<TMiniDumpWriteDump>(DbgHelp, "MiniDumpWriteDump");
    }();
    return Writer;
}

// The threads, their stacks and what the modules' data holds: enough for a debugger to show
// where each thread stands and the values of the library's own variables.
constexpr auto DumpKind =
    static_cast<MINIDUMP_TYPE>(MiniDumpWithDataSegs | MiniDumpWithHandleData | MiniDumpWithThreadInfo);

// The folder, and the folders above it that do not exist yet.
void MakeFolder(const std::wstring& Folder)
{
    const size_t Parent = Folder.find_last_of(L"\\/");
    if (Parent != std::wstring::npos && Parent > 0 && Folder[Parent - 1] != L':' && Folder[Parent - 1] != L'\\' &&
        GetFileAttributesW(Folder.substr(0, Parent).c_str()) == INVALID_FILE_ATTRIBUTES)
        MakeFolder(Folder.substr(0, Parent));
    if (!CreateDirectoryW(Folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw Exception(Concat({L"cannot make the folder for dumps ", Folder, L": ", SysErrorMessage(GetLastError())}));
}

std::wstring DumpPath(const std::wstring& Folder, const std::wstring& Name)
{
    return Concat({Folder, Folder.ends_with(L"\\") ? L"" : L"\\", Name, L".dmp"});
}

// Writes the dump of Process to Path; whether it could.
bool WriteDump(const std::wstring& Path, HANDLE Process, DWORD Id, MINIDUMP_EXCEPTION_INFORMATION* Fault)
{
    const HANDLE Created =
        CreateFileW(Path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Created == INVALID_HANDLE_VALUE)
        return false;
    const TFileHandle File(Created);
    return SystemDumpWriter()(Process, Id, File.get(), DumpKind, Fault, nullptr, nullptr);
}

}  // namespace

std::wstring WriteDumpOfProcess(const std::wstring& Folder, const std::wstring& Name, HANDLE Process, DWORD Id)
{
    if (!SystemDumpWriter())
        return L"";
    try {
        MakeFolder(Folder);
    } catch (const Exception&) {
        return L"";
    }
    const std::wstring Path = DumpPath(Folder, Name);
    return WriteDump(Path, Process, Id, nullptr) ? Path : L"";
}

TDumpWriter::TDumpWriter(std::wstring Folder, DWORD MostWriteTime)
    : FFolder(std::move(Folder)), FMostWriteTime(MostWriteTime)
{
    MakeFolder(FFolder);
    if (!SystemDumpWriter())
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
    FPath = DumpPath(FFolder, Name);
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
    EXCEPTION_POINTERS Fault{&FRecord, &FContext};
    MINIDUMP_EXCEPTION_INFORMATION Exception{FFaultThread, &Fault, FALSE};
    return WriteDump(FPath, GetCurrentProcess(), GetCurrentProcessId(), FHasFault ? &Exception : nullptr);
}
