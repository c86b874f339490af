// Starting programs with CreateProcessW, and reading their output through pipes.
#include "ChildProcess.h"

#include <tlhelp32.h>

#include <system_error>
#include <utility>

namespace {

// Reads the calling thread's last error, which a later system call may replace, so it belongs
// directly after the call that failed.
std::system_error SystemError(const std::string& What)
{
    return std::system_error(static_cast<int>(GetLastError()), std::system_category(), What);
}

// A pipe whose write end the program inherits and whose read end stays here.
struct TPipe {
    TKernelHandle Read, Write;

    TPipe()
    {
        // TRUE makes both ends inheritable, since CreatePipe cannot treat them differently; the
        // read end has this taken back below.
        SECURITY_ATTRIBUTES Inherited{sizeof(Inherited), nullptr, TRUE};
        HANDLE ReadEnd = nullptr, WriteEnd = nullptr;
        if (!CreatePipe(&ReadEnd, &WriteEnd, &Inherited, 0))
            throw SystemError("CreatePipe");
        Read.reset(ReadEnd);
        Write.reset(WriteEnd);
        SetHandleInformation(ReadEnd, HANDLE_FLAG_INHERIT, 0);
    }
};

// Carries the pipe in and the text out of a reading thread, so it must outlive that thread and be
// read only after the join.
struct TReading {
    HANDLE Pipe;
    std::string Text;
};

// Reads a pipe to its end.
DWORD WINAPI ReadToEnd(void* Parameter)
{
    auto& Reading = *static_cast<TReading*>(Parameter);
    char Buffer[4096];
    DWORD Length = 0;
    // ReadFile fails once the last write end is closed and the pipe is empty: that is the normal
    // end here, not an error to report.
    while (ReadFile(Reading.Pipe, Buffer, sizeof(Buffer), &Length, nullptr) && Length > 0)
        Reading.Text.append(Buffer, Length);
    return 0;
}

struct TLimit {
    HANDLE Process;
    DWORD Milliseconds;
    bool Reached = false;
};

DWORD WINAPI EndAfterLimit(void* Parameter)
{
    auto& Limit = *static_cast<TLimit*>(Parameter);
    // A program that ends in time wakes this wait early, and Reached stays false.
    if (WaitForSingleObject(Limit.Process, Limit.Milliseconds) == WAIT_TIMEOUT) {
        Limit.Reached = true;
        TerminateProcess(Limit.Process, 99);
    }
    return 0;
}

// An empty handle, from a CreateThread that failed, is passed over.
void Join(const TKernelHandle& Thread)
{
    if (Thread)
        WaitForSingleObject(Thread.get(), INFINITE);
}

}  // namespace

TChildProcess::TChildProcess(const std::filesystem::path& Program, const TStartup& Startup)
{
    STARTUPINFOW Info{};
    Info.cb = sizeof(Info);
    if (Startup.ShowCommand >= 0) {
        Info.dwFlags |= STARTF_USESHOWWINDOW;
        Info.wShowWindow = static_cast<WORD>(Startup.ShowCommand);
    }
    // One given handle switches all three over, and those not given are passed as null.
    const bool Redirected = Startup.Input || Startup.Output || Startup.Errors;
    if (Redirected) {
        Info.dwFlags |= STARTF_USESTDHANDLES;
        Info.hStdInput = Startup.Input;
        Info.hStdOutput = Startup.Output;
        Info.hStdError = Startup.Errors;
    }
    // The quotes keep a path with spaces together as the first argument.
    std::wstring CommandLine = L"\"" + Program.wstring() + L"\"";
    if (!Startup.Arguments.empty())
        CommandLine += L" " + Startup.Arguments;
    PROCESS_INFORMATION Started{};
    // CreateProcessW may write into the command line, so it gets the string's own buffer, not a
    // constant.
    if (!CreateProcessW(Program.c_str(), CommandLine.data(), nullptr, nullptr, Redirected, Startup.CreationFlags,
                        nullptr, Startup.Folder.empty() ? nullptr : Startup.Folder.c_str(), &Info, &Started))
        throw SystemError("cannot start " + Program.string());
    CloseHandle(Started.hThread);
    // Holding the process handle keeps the exit code readable, and the id from being reused, after
    // the program has ended.
    FProcess.reset(Started.hProcess);
    FId = Started.dwProcessId;
}

bool TChildProcess::Ended() const
{
    return WaitForEnd(0);
}

bool TChildProcess::WaitForEnd(DWORD Milliseconds) const
{
    return WaitForSingleObject(FProcess.get(), Milliseconds) == WAIT_OBJECT_0;
}

DWORD TChildProcess::ExitCode() const
{
    // While the program still runs the system reports STILL_ACTIVE, 259, so wait for the end
    // first.
    DWORD Code = 0;
    GetExitCodeProcess(FProcess.get(), &Code);
    return Code;
}

// Both pipes are read at the same time, standard error on a thread and standard output on this
// one. Read one after the other, a program that fills the second pipe would block in its write and
// never close the first. Startup is a copy, so the caller's handles stay as they were.
TFinishedRun RunToEnd(const std::filesystem::path& Program, TStartup Startup, DWORD LimitMs)
{
    TPipe Output, Errors;
    Startup.Output = Output.Write.get();
    Startup.Errors = Errors.Write.get();
    const auto Start = std::chrono::steady_clock::now();
    const TChildProcess Process(Program, Startup);
    // Only the program holds the write ends now, so that the reads below end with it.
    Output.Write.reset();
    Errors.Write.reset();
    // A program that never ends is ended after the limit, which closes the pipes read below.
    TLimit Limit{Process.Handle(), LimitMs};
    const TKernelHandle Enforcer(CreateThread(nullptr, 0, &EndAfterLimit, &Limit, 0, nullptr));
    TReading ErrorText{Errors.Read.get(), {}}, OutputText{Output.Read.get(), {}};
    const TKernelHandle ErrorReader(CreateThread(nullptr, 0, &ReadToEnd, &ErrorText, 0, nullptr));
    ReadToEnd(&OutputText);
    Join(ErrorReader);
    // Limit, like the texts, is a local that a thread writes to; the joins make it final before it
    // is read or goes out of scope.
    Join(Enforcer);
    // TerminateProcess returns before the process is gone, so this wait makes sure that the exit
    // code is the final one.
    Process.WaitForEnd(INFINITE);
    TFinishedRun Run;
    Run.Took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start);
    Run.ExitCode = static_cast<int>(Process.ExitCode());
    Run.Output = std::move(OutputText.Text);
    Run.Errors = std::move(ErrorText.Text);
    Run.LimitReached = Limit.Reached;
    return Run;
}

std::vector<TProcessEntry> ChildProcesses(DWORD Parent)
{
    std::vector<TProcessEntry> Children;
    // Failure is INVALID_HANDLE_VALUE here, not null, so it is checked before the handle gets an
    // owner; the caller then sees an empty list.
    const HANDLE Taken = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (Taken == INVALID_HANDLE_VALUE)
        return Children;
    const TKernelHandle Snapshot(Taken);
    PROCESSENTRY32W Entry{};
    // Process32FirstW fails unless the size is set beforehand.
    Entry.dwSize = sizeof(Entry);
    for (BOOL More = Process32FirstW(Snapshot.get(), &Entry); More; More = Process32NextW(Snapshot.get(), &Entry))
        if (Entry.th32ParentProcessID == Parent)
            Children.push_back({Entry.th32ProcessID, Entry.szExeFile});
    return Children;
}
