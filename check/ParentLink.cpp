#include "ParentLink.h"

#include "Modules.h"
#include "Report.h"

#include <cstdint>
#include <cstring>
#include <optional>

namespace {

// The page of the link that notes the exceptions: a handler of exceptions is told nothing else.
TCheckPage* ExceptionPage = nullptr;

// "qelapi2.dll+0x1C47", or the bare address outside the modules named, written without
// allocating: the thread that raised the exception may hold the heap's lock.
template <size_t Size>
void WritePlace(wchar_t (&To)[Size], const void* Address) noexcept
{
    size_t At = 0;
    const auto Put = [&](wchar_t Character) {
        if (At + 1 < Size)
            To[At++] = Character;
    };
    const auto PutHex = [&](std::uintptr_t Value, unsigned Digits) {
        while (Digits > 1 && !(Value >> (4 * (Digits - 1))))
            --Digits;
        while (Digits--)
            Put(L"0123456789ABCDEF"[(Value >> (4 * Digits)) & 15]);
    };
    const auto Value = reinterpret_cast<std::uintptr_t>(Address);
    if (const std::optional<TNamedModule> Module = NamedModuleOf(Address)) {
        for (const wchar_t* Name = Module->Name; *Name; ++Name)
            Put(*Name);
        Put(L'+');
        Put(L'0');
        Put(L'x');
        PutHex(Value - reinterpret_cast<std::uintptr_t>(Module->Base), 2 * sizeof(void*));
    } else {
        for (unsigned Digit = 2 * sizeof(void*); Digit-- > 0;)
            Put(L"0123456789ABCDEF"[(Value >> (4 * Digit)) & 15]);
    }
    To[At] = L'\0';
}

}  // namespace

TParentLink::TParentLink(const wchar_t* Handles)
{
    const std::vector<HANDLE> Given = HandlesFrom(Handles, 4);
    FMapping.reset(Given[0]);
    FPipe.reset(Given[1]);
    FAsked.reset(Given[2]);
    FAnswered.reset(Given[3]);
    // Processes that the library starts must not hold the pipe open once this one has ended.
    for (const HANDLE Handle : Given)
        SetHandleInformation(Handle, HANDLE_FLAG_INHERIT, 0);
    void* const View = MapViewOfFile(FMapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TCheckPage));
    if (!View)
        ThrowLastError(L"MapViewOfFile");
    FPage = static_cast<TCheckPage*>(View);  // made by DeviceCheck
    // What the guard runs outside the calls, the library's callbacks on this thread, is marked too.
    WatchGuardedCalls(&FPage->Watch);
    ExceptionPage = FPage;
    FNoting = AddVectoredExceptionHandler(1, &TParentLink::NoteException);
    LARGE_INTEGER Frequency;
    QueryPerformanceFrequency(&Frequency);
    FInterval = Frequency.QuadPart / 50;  // 20 ms
    FStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    const TKernelHandle Running(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    FRunning = Running.get();
    if (FStop && Running)
        FAnswerer.reset(CreateThread(nullptr, 0, &TParentLink::Answer, this, 0, nullptr));
    // A thread starts under the loader's lock, which a load that hangs holds for good: it must
    // run before the first call.
    if (!FAnswerer || WaitForSingleObject(Running.get(), INFINITE) != WAIT_OBJECT_0)
        ThrowLastError(L"CreateThread");
}

TParentLink::~TParentLink()
{
    SetEvent(FStop.get());
    WaitForSingleObject(FAnswerer.get(), INFINITE);
    RemoveVectoredExceptionHandler(FNoting);
    ExceptionPage = nullptr;
    WatchGuardedCalls(nullptr);
    UnmapViewOfFile(FPage);
}

void TParentLink::Describe(const TCallInProgress& Call) noexcept
{
    TCheckPage::TCall& Page = FPage->Call;
    Page.Name = Call.EntryPoint;
    CopyText(Page.EntryPoint, Call.EntryPoint);
    CopyText(Page.Arguments, Call.Arguments);
    CopyText(Page.Phase, Call.Phase);
    Page.Number = Call.Number;
}

void TParentLink::Report(const TObservations& Seen, bool Urgent)
{
    if (!Urgent && TTickClock::Now() - FLastSent < FInterval)
        return;
    const std::lock_guard Guard(FSending);
    Send(Seen, {});
}

void TParentLink::Finish(const TObservations& Seen, const std::wstring& Failure)
{
    const std::lock_guard Guard(FSending);
    Send(Seen, {true, Failure});
}

void TParentLink::AnswerHangsWith(const TObservations& Seen, std::function<void()> Gather)
{
    const std::lock_guard Guard(FSending);
    FObserved = &Seen;
    FGather = std::move(Gather);
}

void TParentLink::Send(const TObservations& Seen, const TWireHeader& Header)
{
    // Its size first, filled in once it is known.
    std::uint32_t Size = 0;
    FMessage.assign(sizeof Size, '\0');
    EncodeObservations(Header, Seen, FSent, FMessage);
    Size = static_cast<std::uint32_t>(FMessage.size() - sizeof Size);
    std::memcpy(FMessage.data(), &Size, sizeof Size);
    DWORD Written = 0;
    if (!WriteFile(FPipe.get(), FMessage.data(), static_cast<DWORD>(FMessage.size()), &Written, nullptr) ||
        Written != FMessage.size())
        // DeviceCheck is gone: there is no one left to check for.
        TerminateProcess(GetCurrentProcess(), ExitCouldNotRun);
    FLastSent = TTickClock::Now();
    // Room for the next message, and for all the times that the phases may still add, while the
    // heap is free: the last word at a hang needs none of it.
    const size_t Times = Seen.FullSpeed.Planned + Seen.Polling.Planned;
    FMessage.reserve(2 * FMessage.size() + Times * sizeof(double));
}

DWORD WINAPI TParentLink::Answer(void* Parameter)
{
    auto& Link = *static_cast<TParentLink*>(Parameter);
    SetEvent(Link.FRunning);
    const HANDLE Events[] = {Link.FStop.get(), Link.FAsked.get()};
    if (WaitForMultipleObjects(2, Events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
        return 0;
    // Whatever fails here, DeviceCheck reports what it was told before.
    try {
        const std::lock_guard Guard(Link.FSending);
        if (Link.FGather)
            Link.FGather();
        if (Link.FObserved)
            Link.Send(*Link.FObserved, {});
    } catch (...) {
    }
    SetEvent(Link.FAnswered.get());
    return 0;
}

LONG WINAPI TParentLink::NoteException(EXCEPTION_POINTERS* Pointers)
{
    TCheckPage::TException& Note = ExceptionPage->Exception;
    while (Note.Writing.test_and_set(std::memory_order_acquire))
        YieldProcessor();
    Note.Code = Pointers->ExceptionRecord->ExceptionCode;
    Note.Thread = GetCurrentThreadId();
    WritePlace(Note.Place, Pointers->ExceptionRecord->ExceptionAddress);
    Note.Writing.clear(std::memory_order_release);
    return EXCEPTION_CONTINUE_SEARCH;
}
