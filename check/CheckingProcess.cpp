#include "CheckingProcess.h"

#include "Dumps.h"
#include "Modules.h"
#include "SysUtils.h"
#include "Wire.h"

#include <chrono>
#include <cstdint>
#include <new>

namespace {

// How long the checking process may take for its last word at a hang: the faults of the
// library's threads that it takes then need the heap, whose lock the hanging call may hold.
constexpr DWORD LastWordTime = 500;  // ms

// The pipe's room: a message with the times of 20 ms of calls at full speed goes in one write,
// without waiting for DeviceCheck to read its parts.
constexpr DWORD PipeSize = 1 << 20;

// A message longer than this is no message of the checking process.
constexpr std::uint32_t MostMessageSize = 1u << 28;

}  // namespace

TCheckingProcess::TCheckingProcess(const std::wstring& Arguments, TObservations& Seen) : FObserved(Seen)
{
    TSharedPage Shared = MakeSharedPage(sizeof(TCheckPage));
    FMapping = std::move(Shared.Mapping);
    FPage = new (Shared.View) TCheckPage{};
    SECURITY_ATTRIBUTES Inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE Reading = nullptr, Writing = nullptr;
    if (!CreatePipe(&Reading, &Writing, &Inheritable, PipeSize))
        ThrowLastError(L"CreatePipe");
    FPipe.reset(Reading);
    const TKernelHandle WriteEnd(Writing);
    SetHandleInformation(Reading, HANDLE_FLAG_INHERIT, 0);
    FAsked.reset(CreateEventW(&Inheritable, FALSE, FALSE, nullptr));
    FAnswered.reset(CreateEventW(&Inheritable, FALSE, FALSE, nullptr));
    if (!FAsked || !FAnswered)
        ThrowLastError(L"CreateEventW");
    // Its standard output and error are DeviceCheck's standard error: its progress shows there,
    // and what the library prints stays out of the report.
    HANDLE Errors = nullptr;
    const TKernelHandle ErrorsOwn(DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE),
                                                  GetCurrentProcess(), &Errors, 0, TRUE, DUPLICATE_SAME_ACCESS)
                                      ? Errors
                                      : nullptr);
    const std::initializer_list<HANDLE> Handed = {FMapping.get(), WriteEnd.get(), FAsked.get(), FAnswered.get()};
    FProcess = StartProgramAgain(Concat({CheckingProcessOption, HandlesText(Handed), L" ", Arguments}), Handed,
                                 ErrorsOwn.get());
    // It goes, with any process that the library starts, when DeviceCheck goes, however it ends:
    // a call that hangs must not outlive it.
    FJob.reset(CreateJobObjectW(nullptr, nullptr));
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION Limits{};
    Limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (FJob && SetInformationJobObject(FJob.get(), JobObjectExtendedLimitInformation, &Limits, sizeof Limits))
        AssignProcessToJobObject(FJob.get(), FProcess.Process.get());
    // The pipe ends when the process does, once this end of writing is closed too.
    FReader.reset(CreateThread(nullptr, 0, &TCheckingProcess::Read, this, 0, nullptr));
    if (!FReader) {
        TerminateProcess(FProcess.Process.get(), 0);
        ThrowLastError(L"CreateThread");
    }
}

TCheckingProcess::~TCheckingProcess()
{
    if (WaitForSingleObject(FProcess.Process.get(), 0) == WAIT_TIMEOUT) {
        TerminateProcess(FProcess.Process.get(), 0);
        WaitForSingleObject(FProcess.Process.get(), INFINITE);
    }
    WaitForSingleObject(FReader.get(), INFINITE);
    FPage->~TCheckPage();
    UnmapViewOfFile(FPage);
}

void TCheckingProcess::Await()
{
    const auto Limit = std::chrono::duration<double>(FObserved.Options.Timeout);
    while (WaitForSingleObject(FProcess.Process.get(), LookInterval) == WAIT_TIMEOUT) {
        const std::optional<TCallWatch::TCall> Call = FPage->Watch.Look(TCallWatch::TClock::now());
        if (Call && Call->Running > Limit && FPage->Watch.Claim(*Call)) {
            EndHanging(*Call);
            break;
        }
    }
    // All that it sent is read before anything is judged.
    WaitForSingleObject(FReader.get(), INFINITE);
    if (FHung) {
        FObserved.TimedOut = FHung;
        FObserved.HangDump = FHangDump;
        return;
    }
    DWORD ExitCode = 0;
    GetExitCodeProcess(FProcess.Process.get(), &ExitCode);
    if (!FFinished)
        FObserved.Ended = EarlyEnd(ExitCode);
}

void TCheckingProcess::EndHanging(const TCallWatch::TCall& Call)
{
    // The faults of the library's threads that the stuck checking thread would have taken.
    SetEvent(FAsked.get());
    WaitForSingleObject(FAnswered.get(), LastWordTime);
    FHung = LastCall();
    // A call marked by a name of its own is one of the library's callbacks, which the checking
    // thread's dispatch of messages ran after the last call.
    if (Call.Name != FPage->Call.Name)
        FHung->Callback = Call.Name ? KeptName(TextOfProcess(Call.Name)) : L"code of the library";
    if (!FObserved.Options.DumpFolder.empty())
        FHangDump = WriteDumpOfProcess(FObserved.Options.DumpFolder, Concat({L"hang-", FHung->EntryPoint}),
                                       FProcess.Process.get(), FProcess.Id);
    TerminateProcess(FProcess.Process.get(), 0);
    WaitForSingleObject(FProcess.Process.get(), INFINITE);
}

TCallInProgress TCheckingProcess::LastCall() const
{
    const TCheckPage::TCall& Call = FPage->Call;
    return {KeptName(Call.EntryPoint), KeptName(Call.Arguments), KeptName(Call.Phase), Call.Number};
}

TEarlyEnd TCheckingProcess::EarlyEnd(unsigned long ExitCode)
{
    TEarlyEnd End;
    End.ExitCode = ExitCode;
    End.Call = LastCall();
    if (const std::optional<TCallWatch::TCall> Call = FPage->Watch.Look(TCallWatch::TClock::now())) {
        End.InCall = true;
        // Its name was in the memory of the process, which is gone.
        if (Call->Name != FPage->Call.Name)
            End.Call.Callback = L"a callback of the library (a window procedure, timer callback or hook)";
    }
    const TCheckPage::TException& Last = FPage->Exception;
    // Exit codes from 0x80000000 on are the system's status codes, which exceptions have.
    if (Last.Code == ExitCode && ExitCode >= 0x80000000)
        End.Exception = TEarlyEnd::TException{Last.Code, Last.Place, Last.Thread};
    return End;
}

std::wstring TCheckingProcess::TextOfProcess(const wchar_t* Address) const
{
    std::wstring Text;
    wchar_t Character = 0;
    SIZE_T Read = 0;
    while (Text.size() < 256 &&
           ReadProcessMemory(FProcess.Process.get(), Address + Text.size(), &Character, sizeof Character, &Read) &&
           Read == sizeof Character && Character)
        Text += Character;
    return Text;
}

DWORD WINAPI TCheckingProcess::Read(void* Process)
{
    static_cast<TCheckingProcess*>(Process)->ReadMessages();
    return 0;
}

void TCheckingProcess::ReadMessages()
{
    // A message cut short by the end of the process is no word of it.
    std::uint32_t Size = 0;
    std::string Message;
    while (ReadExactly(&Size, sizeof Size) && Size <= MostMessageSize) {
        Message.resize(Size);
        if (!ReadExactly(Message.data(), Size))
            return;
        try {
            const TWireHeader Header = DecodeObservations(Message, FObserved);
            FFinished = Header.Finished;
            if (!Header.Failure.empty())
                FFailure = Header.Failure;
        } catch (const Exception& Error) {
            FFailure = Error.Message();
            return;
        }
    }
}

bool TCheckingProcess::ReadExactly(void* Into, DWORD Size)
{
    auto* const Bytes = static_cast<char*>(Into);
    DWORD Done = 0;
    while (Done < Size) {
        DWORD Read = 0;
        if (!ReadFile(FPipe.get(), Bytes + Done, Size - Done, &Read, nullptr) || Read == 0)
            return false;
        Done += Read;
    }
    return true;
}
