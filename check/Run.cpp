#include "Run.h"

#include "CriticalSections.h"
#include "DynLibs.h"
#include "FaultGuard.h"
#include "FaultSnapshot.h"
#include "Faults.h"
#include "FineClockTick.h"
#include "Findings.h"
#include "LoadedImage.h"
#include "Modules.h"
#include "SysUtils.h"
#include "Wording.h"
#include "sections/Sections.h"

#include <algorithm>
#include <cmath>
#include <tlhelp32.h>
#include <functional>

namespace {

TProcessFigures CurrentFigures()
{
    return ProcessFigures(GetCurrentProcess(), GetCurrentProcessId());
}

// Where a fault was raised. A call that the guard stopped as it would have ended the process was
// stopped inside the checker's own stand-in: its message says what the library called.
std::wstring FaultPlace(const EExternal& Fault)
{
    return Fault.Code() == EndInOutsideCode ? L"" : ModuleAndOffset(Fault.Address());
}

// " (call 3 of the 100 Hz phase)", or nothing for a call made once.
std::wstring CallPlace(const TPhase* Phase, unsigned Number)
{
    return Phase ? Concat({L" (call ", std::to_wstring(Number), L" of the ", Phase->Name, L" phase)"}) : L"";
}

}  // namespace

// The run on the checking thread, which takes the faults of the library's callbacks there.
TRun* CallbacksRun = nullptr;

TRun::TRun(TObservations& Observations, TParentLink& Link, TProgress& Progress, TDumpWriter* Dumps)
    : FObserved(Observations), FLink(Link), FProgress(Progress), FDumps(Dumps)
{
    // The library's windows, timers and hooks on this thread run under the guard, and on the
    // watchdog's watch, wherever the thread's messages are dispatched.
    GuardCallbacksOfOutsideCode();
    CallbacksRun = this;
    ApplicationHandleException = &TRun::NoteCallbackFault;
    FName = FObserved.Options.Path.empty() ? DeviceLibraryName : WideToUtf8(FObserved.Options.Path);
    FLoadArgument = Quoted(Utf8ToWide(FName));
    FObserved.Seed = FObserved.Options.Seed ? *FObserved.Options.Seed
                                            : static_cast<std::uint32_t>(TTickClock::Now() ^ (TTickClock::Now() >> 32));
}

template <class TFunction, class... TArgs>
std::optional<int> TRun::Call(TEntryPointRecord& Record, const wchar_t* Arguments, TPhase* Phase, unsigned Number,
                              TFunction Function, TArgs... Args)
{
    TCallEffects Effects;
    LONGLONG Before = 0, After = 0;
    try {
        const int Result = FLink.Watched({Record.Name, Arguments, Phase ? Phase->Name : L"", Number}, [&] {
            return Measured(Record, [&] {
                Before = TTickClock::Now();
                const int Value = CallGuardedObserving(&Effects, Function, Args...);
                After = TTickClock::Now();
                return Value;
            });
        });
        Record.Observe(Effects);
        NoteCallersMessages(Record, CallPlace(Phase, Number));
        NoteThreadChanges(Record, Phase, Number);
        Record.LastMicroseconds = FObserved.Clock.Microseconds(After - Before);
        if (Phase)
            Phase->Times.push_back(Record.LastMicroseconds);
        FLink.Report(FObserved);
        return Result;
    } catch (const EExternal& Fault) {
        NoteCallersMessages(Record, CallPlace(Phase, Number));
        std::vector<std::wstring> Locks = NoteThreadChanges(Record, Phase, Number, true);
        if (Phase)
            ++Phase->Faulted;
        NoteFault({Record.Name, Phase ? Phase->Name : L"", Number, Fault.Message(), FaultPlace(Fault), 1,
                   TNamedSnapshot(LastFaultSnapshot()), L"", Fault.Code(), std::move(Locks)});
        FLink.Report(FObserved);
        return std::nullopt;
    }
}

template <class TMake>
int TRun::Measured(TEntryPointRecord& Record, TMake Make)
{
    if (&Record == &FObserved.GetStatus)  // judged over its phases, where this would cost each call
        return Make();
    const TProcessFigures Before = CurrentFigures();
    const int Result = Make();
    const TProcessFigures After = CurrentFigures();
    // The first call may take what the library keeps for good.
    if (Record.Growth.empty()) {
        Record.Growth.resize(std::size(ProcessFigureKinds));
        return Result;
    }
    ++Record.CallsMeasured;
    for (size_t Index = 0; Index < std::size(ProcessFigureKinds); ++Index) {
        const std::optional<unsigned long long> From = ProcessFigureKinds[Index].Of(Before),
                                                To = ProcessFigureKinds[Index].Of(After);
        if (!From || !To)
            continue;
        const long long Change = static_cast<long long>(*To) - static_cast<long long>(*From);
        Record.Growth[Index].Net += Change;
        Record.Growth[Index].GrewAt += Change > 0 ? 1 : 0;
    }
    return Result;
}

// A quit message is taken out after every call, and looking for a message loop costs nothing:
// both are looked at after every call, at full speed too.
void TRun::NoteCallersMessages(TEntryPointRecord& Record, const std::wstring& Where)
{
    // Each kind once, at the first call that showed it.
    const auto NoteOnce = [&](const char* Finding, TVerdict Severity, std::wstring Text) {
        if (std::none_of(Record.ThreadChanges.begin(), Record.ThreadChanges.end(),
                         [&](const TThreadChange& Known) { return Known.Finding == Finding; }))
            Record.ThreadChanges.push_back({Finding, Severity, std::move(Text)});
    };
    if (TakeQuitPosted())
        NoteOnce(Finding::PostsQuit, TVerdict::Fail,
                 Concat({L"posts a quit message (WM_QUIT) on its caller's thread", Where,
                         L": the message loop of a program that calls it takes it for the program's own, and the "
                         L"program ends"}));
    if (FDispatchProbe.Take())
        NoteOnce(Finding::DispatchesCallersMessages, TVerdict::Warn,
                 Concat({L"runs a message loop of its own on its caller's thread, which dispatched the caller's "
                         L"messages inside the call",
                         Where,
                         L": the caller's own code runs there, in the middle of the call, and may call the library "
                         L"again"}));
}

TEntryPointRecord& TRun::RecordOf(const wchar_t* EntryPoint)
{
    for (TEntryPointRecord* Record : {&FObserved.Init, &FObserved.GetStatus, &FObserved.Restart, &FObserved.SwitchToAT})
        if (std::wstring_view(Record->Name) == EntryPoint)
            return *Record;
    throw Exception(L"No record of the entry point " + std::wstring(EntryPoint));
}

// What the call changed of the checking thread, which is then put back as far as it can be. The
// loader's lock is looked at after every call; the rest, which takes a hundred times as long as a
// quick call, after every call but those at full speed, of which the first 16 and every 256th
// are looked at: a library that does it at every call is found all the same.
std::vector<std::wstring> TRun::NoteThreadChanges(TEntryPointRecord& Record, const TPhase* Phase, unsigned Number,
                                                  bool Faulted)
{
    const bool Whole = Phase != &FObserved.FullSpeed || Number <= 16 || Number % 256 == 0;
    const TThreadState After = Whole ? TThreadState::OfThisThread() : TThreadState::LoaderLockNow(FThreadState);
    std::vector<TThreadChange> Changes = ThreadChanges(FThreadState, After);
    std::vector<std::wstring> Locks;
    if (Faulted) {
        Locks = LocksTaken(FThreadState, After);
        std::erase_if(Changes, [](const TThreadChange& Change) { return Change.IsLockHeld(); });
    }
    if (Changes.empty() && Locks.empty())
        return Locks;
    Record.Observe(Changes);
    FLink.Report(FObserved, true);
    RestoreThreadState(FThreadState, After);
    FThreadState = TThreadState::OfThisThread();
    return Locks;
}

TRun::~TRun()
{
    ApplicationHandleException = nullptr;
    CallbacksRun = nullptr;
}

void TRun::NoteCallbackFault(TObject*)
{
    try {
        throw;
    } catch (const EExternal& Fault) {
        // Its message names the callback; it belongs to no call of an entry point.
        if (CallbacksRun)
            CallbacksRun->NoteFault({L"a callback of the library", L"", 0, Fault.Message(), FaultPlace(Fault), 1,
                                     TNamedSnapshot(LastFaultSnapshot()), L"", Fault.Code(), {}});
    }
}

std::wstring TRun::DumpOfFirstOfItsKind(const TCallFault& Fault, const std::wstring& Name)
{
    if (!FDumps)
        return L"";
    const auto Same = [&](const TCallFault& Earlier) { return Earlier.SameAs(Fault); };
    if (std::any_of(FObserved.CallFaults.begin(), FObserved.CallFaults.end(), Same))
        return L"";
    for (const TOrderCheck& Check : FObserved.OrderChecks)
        if (std::any_of(Check.Faults.begin(), Check.Faults.end(), Same))
            return L"";
    const EXCEPTION_POINTERS Pointers = LastFaultPointers();
    return FDumps->Write(Name, &Pointers);
}

// Faults of the same kind at the same place in the same entry point and phase are one finding,
// counted: a library that faults on every call is told about once, with how often.
void TRun::NoteFault(TCallFault Fault)
{
    if (!AddOrCount(FObserved.CallFaults, Fault))
        return;
    if (FDumps) {
        const EXCEPTION_POINTERS Pointers = LastFaultPointers();
        FObserved.CallFaults.back().Dump =
            FDumps->Write(Concat({L"fault-", std::to_wstring(FObserved.CallFaults.size()), L"-",
                                  FObserved.CallFaults.back().EntryPoint}),
                          &Pointers);
    }
    FLink.Report(FObserved, true);
}

// What the guard adds to a call: a function of ours, guarded and plain, the same way.
void TRun::MeasureGuard()
{
    constexpr int Calls = 20000;
    int (*volatile Plain)() = [] { return 1; };
    volatile int Sum = 0;
    LONGLONG Start = TTickClock::Now();
    for (int Index = 0; Index < Calls; ++Index)
        Sum = Sum + Plain();
    const LONGLONG PlainTicks = TTickClock::Now() - Start;
    Start = TTickClock::Now();
    for (int Index = 0; Index < Calls; ++Index)
        Sum = Sum + CallGuarded(Plain);
    const LONGLONG GuardedTicks = TTickClock::Now() - Start;
    FObserved.GuardNanoseconds = std::max(0.0, FObserved.Clock.Microseconds(GuardedTicks - PlainTicks) * 1000 / Calls);
}

bool TRun::Load()
{
    FObserved.File = FObserved.Options.Path;
    FObserved.Stage = TObservations::TStage::Loading;
    // What the checker's own look at its thread and its fine clock take the first time (a
    // message queue, the timer's handles) is taken now, so that it is not counted against the
    // library when the unload is judged.
    TThreadState::OfThisThread();
    {
        const TFineClockTick FineTick;
    }
    FObserved.ResourcesBeforeLoad = CurrentFigures();
    FLink.Report(FObserved, true);
    const TTimed Timed(FObserved.LoadTime);
    const LONGLONG Start = TTickClock::Now();
    try {
        FLibrary =
            FLink.Watched({L"LoadLibrary", FLoadArgument.c_str(), L"", 1}, [&] { return LoadDeviceLibrary(FName); });
    } catch (const Exception& Error) {
        FObserved.LoadError = ErrorBoxText(Error.Message());
    }
    FObserved.LoadMilliseconds = FObserved.Clock.Microseconds(TTickClock::Now() - Start) / 1000;
    FObserved.ResourcesBefore = CurrentFigures();
    if (FLibrary) {
        FObserved.Base = reinterpret_cast<std::uintptr_t>(FLibrary);
        FObserved.File = ModulePathOf(FLibrary);
        SetModuleRole(FLibrary, L"the device library");
    }
    ReadImage();
    FObserved.Loaded = FLibrary != nullptr;
    FLink.Report(FObserved, true);
    return FObserved.Loaded;
}

// The image's bitness and the libraries that it needs, where the file can be read.
void TRun::ReadImage()
{
    if (FObserved.File.empty() || GetFileAttributesW(FObserved.File.c_str()) == INVALID_FILE_ATTRIBUTES)
        return;
    try {
        TPEImage Image = ReadImageFile(FObserved.File);
        FObserved.Dependencies = DependenciesOf(FObserved.File, FName);
        FObserved.Image = std::move(Image);
    } catch (const EImageFormat& Error) {
        FObserved.ImageError = Error.Message();
    }
}

bool TRun::Bind()
{
    FObserved.Stage = TObservations::TStage::Binding;
    FLink.Report(FObserved, true);
    const TTimed Timed(FObserved.LookupTime);
    for (const char* const EntryPointName : DeviceEntryPointNames) {
        TEntryPointLookup Lookup;
        Lookup.Name = Utf8ToWide(EntryPointName);
        const std::wstring Quoted = L"\"" + Lookup.Name + L"\"";
        // A forwarded entry point loads the library that it leads to, whose initialisation may
        // hang like any other.
        void* const Address = FLink.Watched({L"GetProcAddress", KeptName(Quoted), L"", 1},
                                            [&] { return ProcAddress(FLibrary, EntryPointName); });
        Lookup.Present = Address != nullptr;
        if (Address)
            Lookup.Module = ModulePathOf(Address);
        if (FObserved.Image)
            for (const auto& [Export, To] : FObserved.Image->ForwardedExports)
                if (Export == EntryPointName)
                    Lookup.ForwardedTo = To;
        FObserved.Lookups.push_back(std::move(Lookup));
        FLink.Report(FObserved, true);
    }
    try {
        FEntryPoints = BindDeviceEntryPoints(FLibrary, FName);
        FObserved.Bound = true;
    } catch (const Exception& Error) {
        FObserved.BindError = ErrorBoxText(Error.Message());
    }
    FLink.Report(FObserved, true);
    return FObserved.Bound;
}

void TRun::MakeCalls()
{
    FObserved.Stage = TObservations::TStage::Calling;
    FLink.Report(FObserved, true);
    CountCriticalSectionsOf(FLibrary);
    FDispatchProbe.Start();
    FThreadState = TThreadState::OfThisThread();
    if (FObserved.Options.Strictness >= 2) {
        const TTimed Timed(FObserved.OrderTime);
        CheckCallsBeforeInit();
    }
    {
        const TTimed Timed(FObserved.CallTime);
        FObserved.InitResult = Call(FObserved.Init, L"0", nullptr, 1, FEntryPoints.Init, 0);
        CallAtFullSpeed();
        PollEvery10Ms();
        FProgress.Clear();
        if (FObserved.Options.Restart) {
            FObserved.RestartCalled = true;
            FObserved.RestartResult = Call(FObserved.Restart, L"", nullptr, 1, FEntryPoints.Restart);
            FObserved.SwitchResult = Call(FObserved.SwitchToAT, L"", nullptr, 1, FEntryPoints.SwitchToAT);
        }
        FObserved.ResourcesAfter = CurrentFigures();
    }
    if (FObserved.Options.Strictness >= 2) {
        const TTimed Timed(FObserved.OrderTime);
        CheckOtherOrders();
        SettleAfterCalls();
    }
    if (FObserved.Options.Unload) {
        const TTimed Timed(FObserved.UnloadTime);
        Unload();
    }
}

// The threads of this process whose code starts in [Base, Base + Size).
static std::vector<const void*> ThreadsStartingIn(const BYTE* Base, size_t Size)
{
    std::vector<const void*> Starts;
    const HANDLE Taken = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (Taken == INVALID_HANDLE_VALUE)
        return Starts;
    const TKernelHandle Snapshot(Taken);
    THREADENTRY32 Entry{};
    Entry.dwSize = sizeof Entry;
    for (BOOL More = Thread32First(Snapshot.get(), &Entry); More; More = Thread32Next(Snapshot.get(), &Entry)) {
        if (Entry.th32OwnerProcessID != GetCurrentProcessId())
            continue;
        const TKernelHandle Thread(OpenThread(THREAD_QUERY_INFORMATION, FALSE, Entry.th32ThreadID));
        const auto* const Start = Thread ? static_cast<const BYTE*>(ThreadStartAddress(Thread.get())) : nullptr;
        if (Start >= Base && Start < Base + Size)
            Starts.push_back(Start);
    }
    return Starts;
}

void TRun::Unload()
{
    // The image's place and name, read while it is loaded.
    const auto* const Base = static_cast<const BYTE*>(FLibrary);
    const size_t Size = TLoadedImage(FLibrary).Size();
    const std::wstring Path = ModulePathOf(FLibrary);
    const std::wstring Name = FileNameOf(Path);
    FImageName = Name;
    TUnload& Unloaded = FObserved.Unloaded.emplace();
    Unloaded.Base = reinterpret_cast<std::uintptr_t>(Base);
    Unloaded.Size = Size;
    FLink.Report(FObserved, true);
    const LONGLONG Start = TTickClock::Now();
    FLink.Watched({L"FreeLibrary", FLoadArgument.c_str(), L"", 1},
                  [&] { return FreeLibrary(static_cast<HMODULE>(FLibrary)); });
    Unloaded.Milliseconds = FObserved.Clock.Microseconds(TTickClock::Now() - Start) / 1000;
    Unloaded.Returned = true;
    MEMORY_BASIC_INFORMATION Region{};
    Unloaded.StillMapped = VirtualQuery(Base, &Region, sizeof Region) && Region.State == MEM_COMMIT &&
                           Region.Type == MEM_IMAGE && Region.AllocationBase == Base;
    for (const void* Thread : ThreadsStartingIn(Base, Size))
        Unloaded.ThreadsLeft.push_back(Concat({Name, L"+0x", IntToHexW(static_cast<const BYTE*>(Thread) - Base, 1)}));
    // A thread left running faults as soon as it runs on in the image that is gone: given a
    // moment, a twentieth of the time that a call may take, its fault is told with the unload
    // that caused it.
    constexpr DWORD Moment = 10;  // ms
    const auto Moments = static_cast<int>(FObserved.Options.Timeout * 1000 / 20 / Moment);
    for (int Waited = 0; Waited < Moments && !Unloaded.StillMapped &&
                         Unloaded.FaultsInImage.size() < Unloaded.ThreadsLeft.size();
         ++Waited) {
        Sleep(Moment);
        TakeThreadFaults();
    }
    Unloaded.Figures = CurrentFigures();
    FLink.Report(FObserved, true);
}

std::vector<std::wstring> TRun::NoteLocksTaken(TEntryPointRecord* Returned)
{
    const TThreadState After = TThreadState::LoaderLockNow(FThreadState);
    std::vector<std::wstring> Locks = LocksTaken(FThreadState, After);
    if (Locks.empty())
        return Locks;
    if (Returned) {
        Returned->Observe(ThreadChanges(FThreadState, After));
        Locks.clear();
    }
    RestoreThreadState(FThreadState, After);
    FThreadState = TThreadState::LoaderLockNow(FThreadState);
    return Locks;
}

template <class TFunction, class... TArgs>
void TRun::OrderCall(TOrderCheck& Check, const wchar_t* EntryPoint, const wchar_t* Arguments, TFunction Function,
                     TArgs... Args)
{
    const unsigned Number = static_cast<unsigned>(Check.Calls.size()) + 1;
    std::wstring Made = Concat({EntryPoint, L"(", Arguments, L")"});
    try {
        const int Result = FLink.Watched({EntryPoint, Arguments, Check.Name, Number}, [&] {
            return Measured(RecordOf(EntryPoint), [&] { return CallGuarded(Function, Args...); });
        });
        Made += L" = " + std::to_wstring(Result);
        ++RecordOf(EntryPoint).Returned;
        NoteLocksTaken(&RecordOf(EntryPoint));
    } catch (const EExternal& Fault) {
        Made += L" faulted";
        TCallFault Seen{EntryPoint, Check.Name, Number, Fault.Message(), FaultPlace(Fault), 1,
                        TNamedSnapshot(LastFaultSnapshot()), L"", Fault.Code(), NoteLocksTaken(nullptr)};
        Seen.Dump = DumpOfFirstOfItsKind(
            Seen, Concat({L"order-fault-", std::to_wstring(FObserved.OrderChecks.size()), L"-", EntryPoint}));
        if (AddOrCount(Check.Faults, Seen))
            FLink.Report(FObserved, true);
    }
    NoteCallersMessages(RecordOf(EntryPoint), Concat({L" (", Check.Name, L", call ", std::to_wstring(Number), L")"}));
    Check.Calls.push_back(std::move(Made));
    FLink.Report(FObserved);
}

void TRun::CheckCallsBeforeInit()
{
    TOrderCheck& Status = FObserved.OrderChecks.emplace_back(L"QEL_GetStatus before QEL_Init");
    for (int Call = 0; Call < 3; ++Call)
        OrderCall(Status, L"QEL_GetStatus", L"", FEntryPoints.GetStatus);
    Status.Made = true;
    if (!FObserved.Options.Restart)
        return;
    TOrderCheck& Restart = FObserved.OrderChecks.emplace_back(L"QEL_Restart before QEL_Init");
    OrderCall(Restart, L"QEL_Restart", L"", FEntryPoints.Restart);
    Restart.Made = true;
    TOrderCheck& Switch = FObserved.OrderChecks.emplace_back(L"Mode_SwitchToAT before QEL_Init");
    OrderCall(Switch, L"Mode_SwitchToAT", L"", FEntryPoints.SwitchToAT);
    Switch.Made = true;
}

void TRun::CheckOtherOrders()
{
    FChoices.seed(FObserved.Seed);
    const auto Below = [&](unsigned Bound) { return static_cast<unsigned>(FChoices() % Bound); };
    // Strictness 3 repeats what strictness 2 does a few times.
    const unsigned Many = FObserved.Options.Strictness >= 3 ? 10 : 1;
    const TDeviceEntryPoints& Call = FEntryPoints;
    using TCheck = std::pair<const wchar_t*, std::function<void(TOrderCheck&)>>;
    std::vector<TCheck> Checks = {
        {L"QEL_Init twice",
         [&](TOrderCheck& Check) {
             OrderCall(Check, L"QEL_Init", L"0", Call.Init, 0);
             OrderCall(Check, L"QEL_Init", L"0", Call.Init, 0);
             OrderCall(Check, L"QEL_GetStatus", L"", Call.GetStatus);
         }},
    };
    if (FObserved.Options.Restart) {
        Checks.push_back({L"QEL_Restart while polling", [&](TOrderCheck& Check) {
                              for (unsigned Round = 0, Rounds = 1 + Below(3 * Many); Round < Rounds; ++Round) {
                                  for (unsigned Poll = 0, Polls = 1 + Below(10); Poll < Polls; ++Poll)
                                      OrderCall(Check, L"QEL_GetStatus", L"", Call.GetStatus);
                                  OrderCall(Check, L"QEL_Restart", L"", Call.Restart);
                              }
                              OrderCall(Check, L"QEL_GetStatus", L"", Call.GetStatus);
                          }});
        Checks.push_back({L"QEL_Init after QEL_Restart", [&](TOrderCheck& Check) {
                              OrderCall(Check, L"QEL_Restart", L"", Call.Restart);
                              OrderCall(Check, L"QEL_Init", L"0", Call.Init, 0);
                              OrderCall(Check, L"QEL_GetStatus", L"", Call.GetStatus);
                          }});
        Checks.push_back({L"Mode_SwitchToAT before QEL_Restart", [&](TOrderCheck& Check) {
                              OrderCall(Check, L"Mode_SwitchToAT", L"", Call.SwitchToAT);
                              OrderCall(Check, L"QEL_Restart", L"", Call.Restart);
                              OrderCall(Check, L"QEL_GetStatus", L"", Call.GetStatus);
                          }});
        Checks.push_back({L"Many restarts in a row", [&](TOrderCheck& Check) {
                              for (unsigned Restart = 0, Restarts = 10 + Below(40 * Many); Restart < Restarts;
                                   ++Restart)
                                  OrderCall(Check, L"QEL_Restart", L"", Call.Restart);
                              OrderCall(Check, L"Mode_SwitchToAT", L"", Call.SwitchToAT);
                              OrderCall(Check, L"QEL_GetStatus", L"", Call.GetStatus);
                          }});
    }
    // The order, shuffled the same way for the same seed (std::shuffle may differ between
    // runtimes; the generator may not).
    for (size_t Index = Checks.size(); Index > 1; --Index)
        std::swap(Checks[Index - 1], Checks[Below(static_cast<unsigned>(Index))]);
    for (const auto& [Name, Make] : Checks) {
        TOrderCheck& Check = FObserved.OrderChecks.emplace_back(Name);
        Make(Check);
        Check.Made = true;
        TakeThreadFaults();
    }
}

void TRun::SettleAfterCalls()
{
    bool Suspect = false;
    for (const TEntryPointRecord* Record : FObserved.Records())
        for (size_t Figure = 0; Figure < std::size(ProcessFigureKinds); ++Figure)
            Suspect |= GrowsWithEachCall(*Record, Figure);
    if (!Suspect)
        return;
    // Settled: the same for half a second, within two.
    constexpr int MostLooks = 20, SameLooks = 5;
    constexpr DWORD Pause = 100;  // ms
    TProcessFigures Last = CurrentFigures();
    for (int Look = 0, Same = 0; Look < MostLooks && Same < SameLooks; ++Look) {
        Sleep(Pause);
        const TProcessFigures Now = CurrentFigures();
        Same = Now.Threads == Last.Threads && Now.Handles == Last.Handles ? Same + 1 : 0;
        Last = Now;
    }
    FObserved.ResourcesSettled = Last;
    FLink.Report(FObserved, true);
}

// At full speed, with the process's figures at each quarter, to tell a steady growth.
void TRun::CallAtFullSpeed()
{
    TPhase& Phase = FObserved.FullSpeed;
    const unsigned Calls = FObserved.Options.Calls;
    Phase.Plan(Calls);
    FObserved.Samples.push_back({0, CurrentFigures()});
    Phase.Begin();
    for (unsigned Number = 1; Number <= Calls; ++Number) {
        if (const std::optional<int> Status = Call(FObserved.GetStatus, L"", &Phase, Number, FEntryPoints.GetStatus))
            ++FObserved.Statuses[*Status];
        else if ((Phase.CutShort = Phase.Faulted >= MostFaultsInAPhase))
            break;
        if (Number % (Calls / 4 ? Calls / 4 : 1) == 0 && FObserved.Samples.size() < 5)
            FObserved.Samples.push_back({Number, CurrentFigures()});
        if (Number % 256 == 0) {
            TakeThreadFaults();
            FProgress.Show(
                Concat({L"QEL_GetStatus at full speed: ", std::to_wstring(Number), L" of ", std::to_wstring(Calls)}));
        }
    }
    Phase.End(FObserved.Clock);
    FLink.Report(FObserved, true);
}

// Every 10 ms, as DeviceTest polls, with the system's clock ticking every millisecond.
void TRun::PollEvery10Ms()
{
    const TFineClockTick FineTick;
    const double Period = 10'000;  // µs
    TPhase& Phase = FObserved.Polling;
    const unsigned Polls = static_cast<unsigned>(FObserved.Options.Seconds * 100);
    Phase.Plan(Polls);
    Phase.Begin();
    for (unsigned Number = 1; Number <= Polls; ++Number) {
        const double Due = (Number - 1) * Period;
        const double Now = FObserved.Clock.Microseconds(TTickClock::Now() - Phase.Start);
        if (Due > Now)
            Sleep(static_cast<DWORD>(std::ceil((Due - Now) / 1000)));
        if (const std::optional<int> Status = Call(FObserved.GetStatus, L"", &Phase, Number, FEntryPoints.GetStatus))
            ++FObserved.Statuses[*Status];
        else if ((Phase.CutShort = Phase.Faulted >= MostFaultsInAPhase))
            break;
        TakeThreadFaults();
        FProgress.Show(Concat({L"QEL_GetStatus every 10 ms: ", std::to_wstring(Number / 100), L" of ",
                               SecondsText(FObserved.Options.Seconds), L" s"}));
    }
    Phase.End(FObserved.Clock);
    FLink.Report(FObserved, true);
}

// The faults of the library's threads, taken as they come: the slots that keep them are few,
// and a thread that finds them all taken waits.
void TRun::TakeThreadFaults(bool WithDumps)
{
    for (const TOtherThreadFault& Fault : TakeOtherThreadsFaults()) {
        // A thread that ran on in the image of the unloaded library: the unload's finding.
        if (TUnload* const Unloaded = FObserved.Unloaded ? &*FObserved.Unloaded : nullptr;
            Unloaded && Unloaded->Returned && !Unloaded->StillMapped) {
            const auto Address = reinterpret_cast<std::uintptr_t>(Fault.Address);
            if (Address >= Unloaded->Base && Address - Unloaded->Base < Unloaded->Size) {
                const std::wstring Place = Concat({FImageName, L"+0x", IntToHexW(Address - Unloaded->Base, 1)});
                std::vector<std::wstring>& Places = Unloaded->FaultsInImage;
                if (std::find(Places.begin(), Places.end(), Place) == Places.end())
                    Places.push_back(Place);
                FLink.Report(FObserved, true);
                continue;
            }
        }
        if (Fault.Repeat) {
            ++FObserved.ThreadFaultRepeats;
            continue;
        }
        TLibraryThreadFault Seen{ErrorBoxText(Fault.Description), ModuleAndOffset(Fault.Address),
                                 Fault.System->Record.ExceptionCode, TNamedSnapshot(Fault.Snapshot), L""};
        const bool FirstOfItsKind =
            std::none_of(FObserved.ThreadFaults.begin(), FObserved.ThreadFaults.end(),
                         [&](const TLibraryThreadFault& Earlier) { return Earlier.SameKindAs(Seen); });
        if (FDumps && WithDumps && FirstOfItsKind) {
            // The thread has ended: the dump holds its registers at the fault, not its stack.
            const EXCEPTION_POINTERS Pointers = Fault.System->Pointers();
            Seen.Dump = FDumps->Write(Concat({L"thread-fault-", std::to_wstring(FObserved.ThreadFaults.size() + 1)}),
                                      &Pointers, Fault.System->ThreadId);
        }
        FObserved.ThreadFaults.push_back(std::move(Seen));
        FLink.Report(FObserved, true);
    }
}
