// The checks of a device library. The calls are made from the thread that runs the checks, one
// at a time, each under the fault guard, which also tells what the call did to its caller's
// state. What is learnt is kept here until the report is made, at the end or when a call hangs.
#include "Checker.h"
#include "Findings.h"

#include "CallWatch.h"
#include "Console.h"
#include "DeviceLibrary.h"
#include "DynLibs.h"
#include "ExtCtrls.h"
#include "FaultGuard.h"
#include "PEImage.h"
#include "ProcessFigures.h"
#include "SysUtils.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

constexpr const wchar_t* CheckerName = L"DeviceCheck";

// The report's sections, in its order: their names in JSON and their headings.
constexpr std::pair<const char*, const wchar_t*> SectionNames[] = {{"load", L"Load"},
                                                                   {"exports", L"Exports"},
                                                                   {"calling_convention", L"Calling convention"},
                                                                   {"callers_state", L"Caller's state"},
                                                                   {"calls", L"Calls"},
                                                                   {"faults", L"Faults"},
                                                                   {"resources", L"Resources"}};

// A phase's 99th percentile tells whether one call in a hundred is slow only from a hundred calls
// on; below that it is the slowest call.
constexpr size_t FewestCallsForP99 = 100;

// A number with three decimals: "12.345".
std::wstring Decimal(double Value)
{
    wchar_t Text[64];
    std::swprintf(Text, std::size(Text), L"%.3f", Value);
    return Text;
}

std::wstring Hex(std::uint32_t Value, int Digits)
{
    return Utf8ToWide(IntToHex(Value, Digits));
}

// A number of seconds as the command line gives it: "5", "0.5".
std::wstring SecondsText(double Seconds)
{
    wchar_t Text[64];
    std::swprintf(Text, std::size(Text), L"%g", Seconds);
    return Text;
}

class TClock {
public:
    TClock() { QueryPerformanceFrequency(&FFrequency); }

    static LONGLONG Now()
    {
        LARGE_INTEGER Counter;
        QueryPerformanceCounter(&Counter);
        return Counter.QuadPart;
    }
    double Microseconds(LONGLONG Ticks) const { return static_cast<double>(Ticks) * 1e6 / FFrequency.QuadPart; }

private:
    LARGE_INTEGER FFrequency;
};

// Minimum, median, mean, 99th percentile (the nearest rank: the maximum with fewer than 100
// times) and maximum of a phase's call times, in microseconds. The clock may tick only every
// 0.1 µs (Wine's does): the mean of many calls is finer than that.
struct TLatency {
    double Min = 0, Median = 0, Mean = 0, P99 = 0, Max = 0;

    static TLatency Of(std::vector<double> Times)
    {
        TLatency Latency;
        if (Times.empty())
            return Latency;
        std::sort(Times.begin(), Times.end());
        const size_t Count = Times.size();
        Latency.Min = Times.front();
        Latency.Median = Count % 2 ? Times[Count / 2] : (Times[Count / 2 - 1] + Times[Count / 2]) / 2;
        double Sum = 0;
        for (const double Time : Times)
            Sum += Time;
        Latency.Mean = Sum / Count;
        Latency.P99 = Times[static_cast<size_t>(std::ceil(0.99 * Count)) - 1];
        Latency.Max = Times.back();
        return Latency;
    }

    std::wstring Text() const
    {
        return Concat({L"min ", Decimal(Min), L", median ", Decimal(Median), L", mean ", Decimal(Mean), L", p99 ",
                       Decimal(P99), L", max ", Decimal(Max), L" µs"});
    }

    TJson Json() const
    {
        return TJson::Object().Set("min", Min).Set("median", Median).Set("mean", Mean).Set("p99", P99).Set("max", Max);
    }
};

// What the calls of one entry point did to their caller's state, over all of them.
struct TEntryPointRecord {
    TEntryPointRecord(const wchar_t* EntryPoint, unsigned BytesPassed)
        : Name(EntryPoint), ArgumentBytesPassed(BytesPassed)
    {
    }

    const wchar_t* Name;
    unsigned Returned = 0;
    double LastMicroseconds = 0;  // how long the last call that returned took
    std::vector<std::wstring> Registers;
    bool DirectionFlag = false;
    std::optional<TCallEffects> FloatingPoint;  // the first call that changed the settings
    unsigned ArgumentBytesPassed;
    // What the first call removed of its arguments, and the first number that differed from
    // the bytes passed, if any call's did.
    std::optional<unsigned> ArgumentBytesRemoved, UnexpectedBytesRemoved;

    void Observe(const TCallEffects& Effects)
    {
        ++Returned;
        for (const std::wstring& Register : Effects.ChangedRegisters)
            if (std::find(Registers.begin(), Registers.end(), Register) == Registers.end())
                Registers.push_back(Register);
        DirectionFlag |= Effects.DirectionFlagSet;
        if (!FloatingPoint && (Effects.X87ControlAfter != Effects.X87ControlBefore ||
                               Effects.SseControlAfter != Effects.SseControlBefore))
            FloatingPoint = Effects;
        if (!ArgumentBytesRemoved)
            ArgumentBytesRemoved = Effects.ArgumentBytesRemoved;
        if (!UnexpectedBytesRemoved && Effects.ArgumentBytesRemoved != ArgumentBytesPassed && sizeof(void*) == 4)
            UnexpectedBytesRemoved = Effects.ArgumentBytesRemoved;
    }

    // What it broke, in words; empty when nothing.
    std::vector<std::wstring> Breaches() const
    {
        std::vector<std::wstring> Found;
        if (!Registers.empty())
            Found.push_back((Registers.size() == 1 ? L"does not preserve register " : L"does not preserve registers ") +
                            ListOf(Registers));
        if (DirectionFlag)
            Found.push_back(L"returns with the direction flag set");
        if (FloatingPoint && FloatingPoint->X87ControlAfter != FloatingPoint->X87ControlBefore)
            Found.push_back(Concat({L"changes the x87 control word from ", Hex(FloatingPoint->X87ControlBefore, 4),
                                    L" to ", Hex(FloatingPoint->X87ControlAfter, 4)}));
        if (FloatingPoint && FloatingPoint->SseControlAfter != FloatingPoint->SseControlBefore)
            Found.push_back(Concat({L"changes MXCSR from ", Hex(FloatingPoint->SseControlBefore, 4), L" to ",
                                    Hex(FloatingPoint->SseControlAfter, 4)}));
        return Found;
    }
};

struct TCallFault {
    std::wstring EntryPoint, Phase;
    unsigned Call;
    std::wstring Message;
    std::wstring Place;  // "qelapi2.dll+0x1C47", or empty outside every module
};

// " At qelapi2.dll+0x1C47.": where a fault was raised, as a map file of the module finds it.
std::wstring PlaceText(const std::wstring& Place)
{
    return Place.empty() ? L"" : Concat({L" At ", Place, L"."});
}

// The call in progress, as the watchdog reports it when it hangs.
struct TCallInProgress {
    const wchar_t* EntryPoint = L"";
    const wchar_t* Arguments = L"";
    const wchar_t* Phase = L"";
    unsigned Number = 0;
};

struct TPhase {
    explicit TPhase(const wchar_t* Phase) : Name(Phase) {}

    // Makes room for the calls' times before the first call. The room is written to as well:
    // memory is taken from the system only as it is first touched, which would look like a
    // growth of the process during the calls.
    void Plan(unsigned Calls)
    {
        Planned = Calls;
        Times.assign(Calls, 0.0);
        Times.clear();
    }

    const wchar_t* Name;
    unsigned Planned = 0;
    std::vector<double> Times;  // µs, one for each call that returned
    LONGLONG Start = 0;         // the performance counter when it began; 0 before
    double Seconds = 0;         // from its beginning to its end, or until now while it runs
    bool Over = false;

    void Begin() { Start = TClock::Now(); }
    void End(const TClock& Clock)
    {
        Seconds = Clock.Microseconds(TClock::Now() - Start) / 1e6;
        Over = true;
    }
    bool EndedByFault = false;
};

struct TResourceSample {
    unsigned Calls;  // made before it was taken
    TProcessFigures Figures;
};

class TChecker {
public:
    TChecker(const TCheckOptions& Options, const std::function<void(const TReport&)>& Publish)
        : FOptions(Options), FPublish(Publish)
    {
        FName = Options.Path.empty() ? DeviceLibraryName : WideToUtf8(Options.Path);
        FReport.Library = Utf8ToWide(FName);
        FLoadArgument = Quoted(FReport.Library);
        // The watchdog may add the sections left while the checking thread is inside a call that
        // holds a reference to one: they must not move.
        FReport.Sections.reserve(std::size(SectionNames));
    }

    // The report, whatever happens: a failure of the checker itself ends the check with what it
    // found so far.
    TReport Run()
    {
        try {
            Check();
        } catch (...) {
            FReport.Failure = CurrentExceptionText();
        }
        return Finish();
    }

private:
    void Check()
    {
        CatchOtherThreadsFaults();
        MeasureGuard();
        FDone.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        FWatching.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (FDone && FWatching)
            FWatchdog.reset(CreateThread(nullptr, 0, &TChecker::Watch, this, 0, nullptr));
        // A thread starts under the loader's lock, which a load that hangs in its initialisation
        // holds for good: the watchdog must be running before the first call.
        if (!FWatchdog || WaitForSingleObject(FWatching.get(), INFINITE) != WAIT_OBJECT_0)
            throw Exception(L"Cannot start the thread that watches the calls: " + SysErrorMessage(GetLastError()));
        {
            // The watchdog looks at this object until it has ended.
            const TScopeExit Joined([&] {
                SetEvent(FDone.get());
                WaitForSingleObject(FWatchdog.get(), INFINITE);
            });
            if (Load() && Bind()) {
                // Named while the loader's lock is free, for the report of a call that hangs
                // holding it.
                NameLoadedModules();
                MakeCalls();
            }
        }
    }

    // --- The calls, watched ---------------------------------------------------------------------

    // Runs Action, a call into the library, where the watchdog can see it. A call that the
    // watchdog has claimed never comes back here: the process ends with its report.
    template <class TAction>
    auto Watched(const TCallInProgress& Call, TAction Action)
    {
        FCurrent = Call;
        FWatch.Enter(nullptr, Call.EntryPoint);
        const TScopeExit Returned([&] {
            if (!FWatch.LeaveUnlessClaimed())
                for (;;)
                    Sleep(INFINITE);  // the watchdog reports this call and ends the process
        });
        return Action();
    }

    static DWORD WINAPI Watch(void* Checker)
    {
        // Nothing may leave a thread's function; the process ends either way.
        try {
            static_cast<TChecker*>(Checker)->WatchCalls();
        } catch (...) {
            WriteFailure(CurrentExceptionText());
            TerminateProcess(GetCurrentProcess(), ExitCouldNotRun);
        }
        return 0;
    }

    void WatchCalls()
    {
        const auto Limit = std::chrono::duration<double>(FOptions.Timeout);
        SetEvent(FWatching.get());
        while (WaitForSingleObject(FDone.get(), LookInterval) == WAIT_TIMEOUT) {
            const std::optional<TCallWatch::TCall> Call = FWatch.Look(TCallWatch::TClock::now());
            if (!Call || Call->Running <= Limit || !FWatch.Claim(*Call))
                continue;
            FTimedOut = FCurrent;
            const TReport Report = Finish();
            FPublish(Report);
            TerminateProcess(GetCurrentProcess(), static_cast<UINT>(Report.ExitCode()));
        }
    }

    // Calls an entry point under the guard, noting its time, what it did and any fault. Empty
    // when it faulted.
    template <class TFunction, class... TArgs>
    std::optional<int> Call(TEntryPointRecord& Record, const wchar_t* Arguments, TPhase* Phase, unsigned Number,
                            TFunction Function, TArgs... Args)
    {
        TCallEffects Effects;
        LONGLONG Before = 0, After = 0;
        try {
            const int Result = Watched({Record.Name, Arguments, Phase ? Phase->Name : L"", Number}, [&] {
                Before = TClock::Now();
                const int Value = CallGuardedObserving(&Effects, Function, Args...);
                After = TClock::Now();
                return Value;
            });
            Record.Observe(Effects);
            Record.LastMicroseconds = FClock.Microseconds(After - Before);
            if (Phase)
                Phase->Times.push_back(Record.LastMicroseconds);
            return Result;
        } catch (const EExternal& Fault) {
            FCallFaults.push_back(
                {Record.Name, Phase ? Phase->Name : L"", Number, Fault.Message(), ModuleAndOffset(Fault.Address())});
            if (Phase)
                Phase->EndedByFault = true;
            return std::nullopt;
        }
    }

    // --- The steps ------------------------------------------------------------------------------

    // What the guard adds to a call: a function of ours, guarded and plain, the same way.
    void MeasureGuard()
    {
        constexpr int Calls = 20000;
        int (*volatile Plain)() = [] { return 1; };
        int Sum = 0;
        LONGLONG Start = TClock::Now();
        for (int Index = 0; Index < Calls; ++Index)
            Sum += Plain();
        const LONGLONG PlainTicks = TClock::Now() - Start;
        Start = TClock::Now();
        for (int Index = 0; Index < Calls; ++Index)
            Sum += CallGuarded(Plain);
        const LONGLONG GuardedTicks = TClock::Now() - Start;
        FGuardNanoseconds = std::max(0.0, FClock.Microseconds(GuardedTicks - PlainTicks) * 1000 / Calls);
        FGuardSink = Sum;
    }

    bool Load()
    {
        TSection& Load = NextSection();
        // The facts as they stand while the load runs, should it hang.
        Load.Facts.Set("file", FOptions.Path.empty() ? TJson() : TJson(FOptions.Path))
            .Set("searched", FOptions.Path.empty())
            .Set("library_bits", TJson())
            .Set("dependencies", TJson::Array())
            .Set("loaded", false)
            .Set("load_ms", 0);
        const LONGLONG Start = TClock::Now();
        try {
            FLibrary = Watched({L"LoadLibrary", FLoadArgument.c_str(), L"", 1}, [&] { return LoadDeviceLibrary(FName); });
        } catch (const Exception& Error) {
            Load.Find(Finding::CannotLoad, TVerdict::Fail, ErrorBoxText(Error.Message()));
        }
        FLoadMilliseconds = FClock.Microseconds(TClock::Now() - Start) / 1000;
        FResourcesBefore = CurrentFigures();

        const std::wstring File = FLibrary ? ModulePathOf(FLibrary) : FOptions.Path;
        Load.Facts.Set("file", File.empty() ? TJson() : TJson(File));
        if (!File.empty())
            Load.Lines.push_back(Concat({L"File: ", File,
                                         FOptions.Path.empty() ? L" (found along the system's search order)" : L""}));
        DescribeImage(Load, File);
        Load.Facts.Set("loaded", FLibrary != nullptr).Set("load_ms", FLoadMilliseconds);
        if (FLibrary) {
            SetModuleRole(FLibrary, L"the device library");
            Load.Judge(TVerdict::Pass, Concat({L"It loaded and initialised (DllMain) in ", Decimal(FLoadMilliseconds),
                                               L" ms."}));
        } else {
            Load.Lines.push_back(Concat({L"Load time: ", Decimal(FLoadMilliseconds), L" ms, then it failed"}));
            FReport.Unusable = true;
        }
        return FLibrary != nullptr;
    }

    // The image's bitness and the libraries that it needs, where the file can be read.
    void DescribeImage(TSection& Load, const std::wstring& File)
    {
        TJson Dependencies = TJson::Array();
        if (File.empty() || GetFileAttributesW(File.c_str()) == INVALID_FILE_ATTRIBUTES) {
            Load.Facts.Set("library_bits", TJson()).Set("dependencies", std::move(Dependencies));
            return;
        }
        try {
            FImage = ReadImageFile(File);
            Load.Facts.Set("library_bits", FImage->Bits);
            Load.Lines.push_back(Concat(
                {L"Bitness: ", std::to_wstring(FImage->Bits), L"-bit (", Utf8ToWide(MachineName(FImage->Machine)),
                 L"), ", FImage->Bits == FReport.Bits ? L"as " : L"where ", CheckerName,
                 FImage->Bits == FReport.Bits ? L"'s own" : L" is ",
                 FImage->Bits == FReport.Bits ? L"" : std::to_wstring(FReport.Bits) + L"-bit"}));
            Load.Lines.push_back(L"Needs:");
            for (const TDependency& Needed : DependenciesOf(File, FName)) {
                std::wstring Where = Needed.Path.empty() ? L"not found" : Needed.Path;
                if (Needed.Problem == TDependency::TProblem::NotFound)
                    Where = L"not found along the search order";
                else if (!Needed.Detail.empty())
                    Where += L": " + Needed.Detail + (Needed.Problem == TDependency::TProblem::MissingFunction
                                                          ? L" is missing"
                                                          : L"");
                Load.Lines.push_back(Concat({std::wstring(2 * Needed.Depth, L' '), Needed.Name, L": ", Where}));
                Dependencies.Add(TJson::Object()
                                     .Set("name", Needed.Name)
                                     .Set("depth", Needed.Depth)
                                     .Set("path", Needed.Path.empty() ? TJson() : TJson(Needed.Path))
                                     .Set("problem", ProblemKey(Needed.Problem))
                                     .Set("detail", Needed.Detail.empty() ? TJson() : TJson(Needed.Detail)));
            }
        } catch (const EImageFormat& Error) {
            Load.Facts.Set("library_bits", TJson());
            Load.Lines.push_back(L"Not a Windows image: " + Error.Message());
        }
        Load.Facts.Set("dependencies", std::move(Dependencies));
    }

    static TJson ProblemKey(TDependency::TProblem Problem)
    {
        switch (Problem) {
            case TDependency::TProblem::NotFound: return "not_found";
            case TDependency::TProblem::NotALibrary: return "not_a_library";
            case TDependency::TProblem::OtherKind: return "other_kind";
            case TDependency::TProblem::MissingFunction: return "missing_function";
            case TDependency::TProblem::None: break;
        }
        return {};
    }

    bool Bind()
    {
        TSection& Exports = NextSection();
        // The facts as they stand while the lookups run, should one hang.
        Exports.Facts.Set("entry_points", TJson::Array())
            .Set("other_exports", TJson::Array())
            .Set("forwarded", TJson::Array());
        TJson EntryPoints = TJson::Array();
        const std::pair<const char*, const wchar_t*> Names[] = {{"QEL_Init", L"\"QEL_Init\""},
                                                                {"QEL_GetStatus", L"\"QEL_GetStatus\""},
                                                                {"QEL_Restart", L"\"QEL_Restart\""},
                                                                {"Mode_SwitchToAT", L"\"Mode_SwitchToAT\""}};
        for (const auto& [EntryPointName, Quoted] : Names) {
            // A forwarded entry point loads the library that it leads to, whose initialisation
            // may hang like any other.
            void* const Address = Watched({L"GetProcAddress", Quoted, L"", 1},
                                          [&] { return ProcAddress(FLibrary, EntryPointName); });
            const std::wstring Wide = Utf8ToWide(EntryPointName);
            std::optional<std::string> Forwarder;
            if (FImage)
                for (const auto& [Export, To] : FImage->ForwardedExports)
                    if (Export == EntryPointName)
                        Forwarder = To;
            const std::wstring Module = Address ? ModulePathOf(Address) : L"";
            std::wstring Line = Wide + (Address ? L": present" : L": missing");
            if (Forwarder)
                Line += Concat({L", forwarded to ", Utf8ToWide(*Forwarder), Address ? L", in " + Module : L""});
            Exports.Lines.push_back(Line);
            EntryPoints.Add(TJson::Object()
                                .Set("name", Wide)
                                .Set("present", Address != nullptr)
                                .Set("forwarded_to", Forwarder ? TJson(*Forwarder) : TJson())
                                .Set("module", Module.empty() ? TJson() : TJson(Module)));
        }
        TJson Others = TJson::Array(), Forwarded = TJson::Array();
        if (FImage) {
            std::vector<std::wstring> OtherNames;
            for (const std::string& Export : FImage->ExportNames)
                if (Export != "QEL_Init" && Export != "QEL_GetStatus" && Export != "QEL_Restart" &&
                    Export != "Mode_SwitchToAT") {
                    OtherNames.push_back(Utf8ToWide(Export));
                    Others.Add(Export);
                }
            Exports.Lines.push_back(L"Other exports: " + (OtherNames.empty() ? L"none" : ListOf(OtherNames)));
            for (const auto& [Export, To] : FImage->ForwardedExports) {
                Forwarded.Add(TJson::Object().Set("name", Export).Set("to", To));
                Exports.Lines.push_back(Concat({L"Forwarded: ", Utf8ToWide(Export), L" to ", Utf8ToWide(To)}));
            }
        }
        Exports.Facts.Set("entry_points", std::move(EntryPoints))
            .Set("other_exports", std::move(Others))
            .Set("forwarded", std::move(Forwarded));
        try {
            FEntryPoints = BindDeviceEntryPoints(FLibrary, FName);
            Exports.Judge(TVerdict::Pass, L"It exports the four entry points.");
            return true;
        } catch (const Exception& Error) {
            Exports.Find(Finding::MissingEntryPoints, TVerdict::Fail, ErrorBoxText(Error.Message()));
            FReport.Unusable = true;
            return false;
        }
    }

    void MakeCalls()
    {
        FInitResult = Call(FInit, L"0", nullptr, 1, FEntryPoints.Init, 0);

        // At full speed, with the process's figures at each quarter, to tell a steady growth.
        FFullSpeed.Plan(FOptions.Calls);
        FSamples.push_back({0, CurrentFigures()});
        FFullSpeed.Begin();
        for (unsigned Number = 1; Number <= FOptions.Calls; ++Number) {
            const std::optional<int> Status = Call(FGetStatus, L"", &FFullSpeed, Number, FEntryPoints.GetStatus);
            if (!Status)
                break;
            ++FStatuses[*Status];
            if (Number % (FOptions.Calls / 4 ? FOptions.Calls / 4 : 1) == 0 && FSamples.size() < 5)
                FSamples.push_back({Number, CurrentFigures()});
            if (Number % 256 == 0)
                TakeThreadFaults();
            if (Number % 256 == 0)
                FProgress.Show(Concat({L"QEL_GetStatus at full speed: ", std::to_wstring(Number), L" of ",
                                       std::to_wstring(FOptions.Calls)}));
        }
        FFullSpeed.End(FClock);

        // Every 10 ms, as DeviceTest polls, with the system's clock ticking every millisecond.
        {
            const TFineClockTick FineTick;
            const double Period = 10'000;  // µs
            const unsigned Polls = static_cast<unsigned>(FOptions.Seconds * 100);
            FPolling.Plan(Polls);
            FPolling.Begin();
            for (unsigned Number = 1; Number <= Polls; ++Number) {
                const double Due = (Number - 1) * Period;
                const double Now = FClock.Microseconds(TClock::Now() - FPolling.Start);
                if (Due > Now)
                    Sleep(static_cast<DWORD>(std::ceil((Due - Now) / 1000)));
                const std::optional<int> Status = Call(FGetStatus, L"", &FPolling, Number, FEntryPoints.GetStatus);
                if (!Status)
                    break;
                ++FStatuses[*Status];
                TakeThreadFaults();
                FProgress.Show(Concat({L"QEL_GetStatus every 10 ms: ", std::to_wstring(Number / 100), L" of ",
                                       SecondsText(FOptions.Seconds), L" s"}));
            }
            FPolling.End(FClock);
        }
        FProgress.Clear();

        if (FOptions.Restart) {
            FRestartCalled = true;
            FRestartResult = Call(FRestart, L"", nullptr, 1, FEntryPoints.Restart);
            FSwitchResult = Call(FSwitch, L"", nullptr, 1, FEntryPoints.SwitchToAT);
        }
        FResourcesAfter = CurrentFigures();
    }

    // --- The report -------------------------------------------------------------------------------

    // Adds the section that comes next in the report's order.
    TSection& NextSection()
    {
        const auto& [Key, Title] = SectionNames[FReport.Sections.size()];
        FReport.Sections.push_back({});
        TSection& Section = FReport.Sections.back();
        Section.Key = Key;
        Section.Title = Title;
        return Section;
    }

    // The report of what is known now. Called once: at the end, or by the watchdog when a call
    // hangs, while the checking thread is stuck in it.
    TReport Finish()
    {
        FProgress.Clear();
        const bool Bound = FEntryPoints.Init != nullptr;
        if (FTimedOut && !Bound) {  // the load, or the lookup of an entry point, hangs
            FReport.Sections.back().Find(Finding::Hangs, TVerdict::Fail, TimeoutText(), FTimedOut->EntryPoint);
            FReport.Unusable = true;
        }
        for (TPhase* Phase : {&FFullSpeed, &FPolling})
            if (Phase->Start && !Phase->Over)  // cut short by a call that hangs
                Phase->End(FClock);
        const std::wstring Why = !FReport.Failure.empty()
                                     ? L"The check could not go on: " + ErrorBoxText(FReport.Failure)
                                 : !FLibrary           ? L"The library did not load."
                                 : FTimedOut && !Bound ? L"A lookup of an entry point hung: nothing was called."
                                 : !Bound              ? L"The library lacks entry points: nothing was called."
                                                       : L"";
        if (!Why.empty()) {
            // A section that a failure cut short before its verdict, and every one after it.
            if (!FReport.Sections.empty() && FReport.Sections.back().Reasons.empty())
                Skipped(FReport.Sections.back(), Why);
            while (FReport.Sections.size() < std::size(SectionNames))
                Skipped(NextSection(), Why);
            return FReport;
        }
        JudgeConvention(NextSection());
        JudgeState(NextSection());
        JudgeCalls(NextSection());
        JudgeFaults(NextSection());
        JudgeResources(NextSection());
        return FReport;
    }

    static void Skipped(TSection& Section, const std::wstring& Why) { Section.Judge(TVerdict::Skip, Why); }

    std::wstring TimeoutText() const
    {
        return Concat({FTimedOut->EntryPoint, L"(", FTimedOut->Arguments, L") did not return within ",
                       SecondsText(FOptions.Timeout), L" s",
                       *FTimedOut->Phase ? Concat({L" (call ", std::to_wstring(FTimedOut->Number), L" of the ",
                                                   FTimedOut->Phase, L" phase)"})
                                         : L"",
                       L"."});
    }

    void JudgeConvention(TSection& Section)
    {
        Section.Facts.Set("argument_bytes_passed", FInit.ArgumentBytesPassed);
        if (sizeof(void*) == 8) {
            Section.Facts.Set("argument_bytes_removed", TJson()).Set("convention", "x64");
            Section.Judge(TVerdict::Pass, L"x86_64 has one calling convention, in which the caller removes the "
                                          L"arguments.");
            return;
        }
        const std::optional<unsigned> Removed = FInit.ArgumentBytesRemoved;
        Section.Facts.Set("argument_bytes_removed", Removed ? TJson(*Removed) : TJson());
        if (!Removed) {
            Section.Facts.Set("convention", TJson());
            Section.Judge(TVerdict::Skip, L"QEL_Init(0) did not return, so its convention could not be measured.");
        } else if (*Removed == FInit.ArgumentBytesPassed) {
            Section.Facts.Set("convention", "stdcall");
            Section.Judge(TVerdict::Pass, L"QEL_Init removes its argument from the stack: the standard calling "
                                          L"convention (stdcall), as declared.");
        } else if (*Removed == 0) {
            Section.Facts.Set("convention", "cdecl");
            Section.Find(Finding::CConvention, TVerdict::Warn,
                         L"QEL_Init leaves its argument on the stack: the C calling convention (cdecl), not the "
                         L"standard one (stdcall) that it is declared with. DeviceTest survives it, but a caller "
                         L"that trusts the declaration loses 4 bytes of stack at every call.",
                         L"QEL_Init");
        } else {
            Section.Facts.Set("convention", TJson());
            Section.Find(Finding::WrongArgumentRemoval, TVerdict::Fail,
                         Concat({L"QEL_Init removes ", std::to_wstring(*Removed),
                                 L" bytes from the stack where 4 were passed: every caller's stack is broken."}),
                         L"QEL_Init");
        }
        // The others take no arguments, so they have none to remove under either convention.
        for (const TEntryPointRecord* Record : {&FGetStatus, &FRestart, &FSwitch})
            if (Record->UnexpectedBytesRemoved)
                Section.Find(Finding::RemovalWithoutArguments, TVerdict::Fail,
                             Concat({Record->Name, L" removes ", std::to_wstring(*Record->UnexpectedBytesRemoved),
                                     L" bytes from the stack where none were passed: every caller's stack is "
                                     L"broken."}),
                             Record->Name);
    }

    void JudgeState(TSection& Section)
    {
        TJson EntryPoints = TJson::Array();
        for (const TEntryPointRecord* Record : {&FInit, &FGetStatus, &FRestart, &FSwitch}) {
            const std::vector<std::wstring> Breaches = Record->Breaches();
            TJson Entry = TJson::Object()
                              .Set("name", Record->Name)
                              .Set("calls", Record->Returned)
                              .Set("changed_registers", TJson::ArrayOf(Record->Registers))
                              .Set("direction_flag_set", Record->DirectionFlag);
            const TCallEffects* Settings = Record->FloatingPoint ? &*Record->FloatingPoint : nullptr;
            Entry.Set("x87_control", Settings ? TJson::Object()
                                                    .Set("before", IntToHex(Settings->X87ControlBefore, 4))
                                                    .Set("after", IntToHex(Settings->X87ControlAfter, 4))
                                              : TJson());
            Entry.Set("mxcsr", Settings ? TJson::Object()
                                              .Set("before", IntToHex(Settings->SseControlBefore, 4))
                                              .Set("after", IntToHex(Settings->SseControlAfter, 4))
                                        : TJson());
            EntryPoints.Add(std::move(Entry));
            if (Record->Returned == 0)
                Section.Lines.push_back(std::wstring(Record->Name) + L": never returned, not observed");
            else if (Breaches.empty())
                Section.Lines.push_back(Concat({Record->Name, L": leaves it as it was (",
                                                std::to_wstring(Record->Returned),
                                                Record->Returned == 1 ? L" call)" : L" calls)"}));
            else
                Section.Find(Finding::ChangesCallersState, TVerdict::Fail,
                             Concat({Record->Name, L" ", ListOf(Breaches), L"."}), Record->Name);
        }
        Section.Facts.Set("entry_points", std::move(EntryPoints));
        if (Section.Reasons.empty())
            Section.Judge(TVerdict::Pass, L"No entry point changes its caller's registers, direction flag or "
                                          L"floating-point settings.");
        else
            Section.Reasons.push_back(L"DeviceTest protects itself, but a caller that trusts the library may crash "
                                      L"or compute wrong results.");
    }

    TJson PhaseJson(const TPhase& Phase) const
    {
        return TJson::Object()
            .Set("planned", Phase.Planned)
            .Set("made", static_cast<unsigned>(Phase.Times.size()))
            .Set("seconds", Phase.Seconds)
            .Set("ended_by_fault", Phase.EndedByFault)
            .Set("latency_us", TLatency::Of(Phase.Times).Json());
    }

    std::wstring PhaseLine(const wchar_t* What, const TPhase& Phase) const
    {
        if (Phase.Planned == 0)
            return Concat({What, L"none"});
        return Concat({What, std::to_wstring(Phase.Times.size()), L" of ", std::to_wstring(Phase.Planned),
                       L" calls in ", Decimal(Phase.Seconds), L" s",
                       Phase.EndedByFault ? L", ended by a fault" : L"",
                       Phase.Times.empty() ? L"" : L"; " + TLatency::Of(Phase.Times).Text()});
    }

    static TJson CallFacts(const TEntryPointRecord& Record, const std::optional<int>& Result, bool Called)
    {
        if (!Called)
            return TJson();
        return TJson::Object()
            .Set("returned", Record.Returned > 0)
            .Set("result", Result ? TJson(*Result) : TJson())
            .Set("latency_us", Result ? TJson(Record.LastMicroseconds) : TJson());
    }

    void JudgeCalls(TSection& Section)
    {
        const auto ResultText = [](const TEntryPointRecord& Record, const std::optional<int>& Result) {
            return Result ? Concat({L"returned ", std::to_wstring(*Result), L" in ", Decimal(Record.LastMicroseconds),
                                    L" µs"})
                          : std::wstring(L"faulted");
        };
        Section.Lines.push_back(L"QEL_Init(0): " + ResultText(FInit, FInitResult));
        Section.Lines.push_back(PhaseLine(L"QEL_GetStatus at full speed: ", FFullSpeed));
        Section.Lines.push_back(PhaseLine(L"QEL_GetStatus every 10 ms: ", FPolling));
        std::wstring Statuses;
        TJson StatusJson = TJson::Array();
        for (const auto& [Status, Count] : FStatuses) {
            Statuses += Concat({Statuses.empty() ? L"" : L", ", std::to_wstring(Status), L" (",
                                std::to_wstring(Count), Count == 1 ? L" time)" : L" times)"});
            StatusJson.Add(TJson::Object().Set("value", Status).Set("count", Count));
        }
        Section.Lines.push_back(L"Statuses seen: " + (Statuses.empty() ? L"none" : Statuses));
        if (!FOptions.Restart)
            Section.Lines.push_back(L"QEL_Restart and Mode_SwitchToAT: not called (--no-restart)");
        else if (FRestartCalled)
            Section.Lines.push_back(Concat({L"QEL_Restart(): ", ResultText(FRestart, FRestartResult),
                                            L"; Mode_SwitchToAT(): ", ResultText(FSwitch, FSwitchResult)}));
        const double Mean = TLatency::Of(FFullSpeed.Times).Mean * 1000;  // ns
        Section.Lines.push_back(Concat({L"The fault guard adds ", Decimal(FGuardNanoseconds), L" ns to each call",
                                        Mean > 0 ? Concat({L": ", Decimal(100 * FGuardNanoseconds / Mean),
                                                           L"% of the mean call at full speed"})
                                                 : L""}));
        Section.Facts.Set("init", CallFacts(FInit, FInitResult, true))
            .Set("full_speed", PhaseJson(FFullSpeed))
            .Set("polling", PhaseJson(FPolling))
            .Set("statuses", std::move(StatusJson))
            .Set("restart", CallFacts(FRestart, FRestartResult, FRestartCalled))
            .Set("switch_to_at", CallFacts(FSwitch, FSwitchResult, FRestartCalled))
            .Set("guard_ns", FGuardNanoseconds)
            .Set("guard_share", Mean > 0 ? TJson(FGuardNanoseconds / Mean) : TJson());
        if (FTimedOut) {
            Section.Facts.Set("timeout", TJson::Object()
                                             .Set("entry_point", FTimedOut->EntryPoint)
                                             .Set("arguments", FTimedOut->Arguments)
                                             .Set("phase", FTimedOut->Phase)
                                             .Set("call", FTimedOut->Number)
                                             .Set("seconds", FOptions.Timeout));
            Section.Find(Finding::Hangs, TVerdict::Fail, TimeoutText(), FTimedOut->EntryPoint);
            return;
        }
        Section.Facts.Set("timeout", TJson());
        // One slow call may be the system's doing, which gave the thread's time to another: a
        // library is slow when one call in a hundred is, which a hundred calls tell.
        constexpr double PollInterval = 10'000;  // µs
        bool Slow = false, Judged = false;
        std::vector<std::wstring> TooFew;
        for (const TPhase* Phase : {&FFullSpeed, &FPolling}) {
            if (Phase->Times.empty())
                continue;
            if (Phase->Times.size() < FewestCallsForP99) {
                TooFew.push_back(Concat({L"The ", Phase->Name, L" phase made too few calls of QEL_GetStatus (",
                                         std::to_wstring(Phase->Times.size()),
                                         L") to tell whether one in a hundred takes longer than DeviceTest's poll "
                                         L"interval of 10 ms: that takes at least 100."}));
                continue;
            }
            Judged = true;
            const TLatency Latency = TLatency::Of(Phase->Times);
            if (Latency.P99 > PollInterval) {
                Slow = true;
                Section.Find(Finding::SlowStatus, TVerdict::Warn,
                             Concat({L"One call of QEL_GetStatus in a hundred or more took longer than DeviceTest's "
                                     L"poll interval of 10 ms (",
                                     Phase->Name, L" phase: p99 ", Decimal(Latency.P99 / 1000),
                                     L" ms): the window stalls while they run."}),
                             L"QEL_GetStatus");
            }
        }
        if (!Slow)
            Section.Judge(TVerdict::Pass, Judged ? L"No call hung, and at least 99 in a hundred calls of "
                                                   L"QEL_GetStatus took less than the 10 ms of DeviceTest's poll "
                                                   L"interval."
                                                 : L"No call hung.");
        for (std::wstring& Reason : TooFew)
            Section.Judge(TVerdict::Pass, std::move(Reason));
    }

    void JudgeFaults(TSection& Section)
    {
        TJson InCalls = TJson::Array(), InThreads = TJson::Array();
        for (const TCallFault& Fault : FCallFaults) {
            const std::wstring Where =
                Fault.Phase.empty() ? Fault.EntryPoint
                                    : Concat({Fault.EntryPoint, L", call ", std::to_wstring(Fault.Call), L" of the ",
                                              Fault.Phase, L" phase"});
            Section.Find(Finding::FaultInCall, TVerdict::Fail,
                         Concat({Where, L": ", ErrorBoxText(Fault.Message), PlaceText(Fault.Place)}), Fault.EntryPoint);
            InCalls.Add(TJson::Object()
                            .Set("entry_point", Fault.EntryPoint)
                            .Set("phase", Fault.Phase)
                            .Set("call", Fault.Call)
                            .Set("message", ErrorBoxText(Fault.Message))
                            .Set("at", Fault.Place.empty() ? TJson() : TJson(Fault.Place)));
        }
        TakeThreadFaults();
        for (const std::wstring& Fault : FThreadFaults) {
            Section.Find(Finding::FaultInThread, TVerdict::Fail, Fault);
            InThreads.Add(Fault);
        }
        if (FThreadFaultRepeats)
            Section.Find(Finding::ThreadFaultRepeats, TVerdict::Fail, Concat({std::to_wstring(FThreadFaultRepeats),
                                                  L" more threads of the library ended as one above, each within ",
                                                  std::to_wstring(ThreadFaultRepeatWindow / 1000),
                                                  L" s of the one before."}));
        Section.Facts.Set("in_calls", std::move(InCalls))
            .Set("in_library_threads", std::move(InThreads))
            .Set("in_library_threads_repeated", FThreadFaultRepeats);
        if (Section.Reasons.empty())
            Section.Judge(TVerdict::Pass, L"No call faulted, and no thread of the library.");
    }

    void JudgeResources(TSection& Section)
    {
        const auto FiguresJson = [](const TProcessFigures& Figures) {
            return TJson::Object()
                .Set("threads", Figures.Threads)
                .Set("handles", Figures.Handles)
                .Set("private_bytes", Figures.PrivateBytes);
        };
        const auto FiguresText = [](const TProcessFigures& Figures) {
            return Concat({std::to_wstring(Figures.Threads), L" threads, ", std::to_wstring(Figures.Handles),
                           L" handles, ", std::to_wstring(Figures.PrivateBytes / 1024), L" KB private"});
        };
        Section.Facts.Set("before", FiguresJson(FResourcesBefore));
        Section.Lines.push_back(L"Before the calls: " + FiguresText(FResourcesBefore));
        if (FTimedOut) {
            Section.Facts.Set("after", TJson()).Set("growth_per_1000_calls", TJson());
            Section.Judge(TVerdict::Skip, L"A call hung: the figures after the calls were not taken.");
            return;
        }
        Section.Facts.Set("after", FiguresJson(FResourcesAfter));
        Section.Lines.push_back(L"After the calls: " + FiguresText(FResourcesAfter));
        // The growth from the first quarter of the full-speed calls on, when every quarter grew:
        // a library may take what it keeps on its first calls.
        if (FSamples.size() < 5) {
            Section.Facts.Set("growth_per_1000_calls", TJson());
            Section.Judge(TVerdict::Skip, L"Too few calls at full speed returned to measure a growth.");
            return;
        }
        const double Calls = FSamples[4].Calls - FSamples[1].Calls;
        struct TFigure {
            const wchar_t* Name;
            const char* Key;
            unsigned long long (*Of)(const TProcessFigures&);
            double Least;  // per 1,000 calls, for a leak
        };
        const TFigure Figures[] = {
            {L"threads", "threads", [](const TProcessFigures& F) { return 0ULL + F.Threads; }, 1},
            {L"handles", "handles", [](const TProcessFigures& F) { return 0ULL + F.Handles; }, 1},
            {L"private bytes", "private_bytes", [](const TProcessFigures& F) { return F.PrivateBytes; }, 1024},
        };
        TJson Growth = TJson::Object();
        std::wstring GrowthText;
        for (const TFigure& Figure : Figures) {
            const double PerThousand =
                (static_cast<double>(Figure.Of(FSamples[4].Figures)) - static_cast<double>(Figure.Of(FSamples[1].Figures))) *
                1000 / Calls;
            Growth.Set(Figure.Key, PerThousand);
            GrowthText += Concat({GrowthText.empty() ? L"" : L", ", Decimal(PerThousand), L" ", Figure.Name});
            bool Steady = true;
            for (size_t Index = 2; Index < FSamples.size(); ++Index)
                Steady &= Figure.Of(FSamples[Index].Figures) > Figure.Of(FSamples[Index - 1].Figures);
            if (Steady && PerThousand >= Figure.Least)
                Section.Find(Finding::Grows, TVerdict::Warn,
                             Concat({L"The ", Figure.Name, L" grow steadily with the calls of QEL_GetStatus, by ",
                                     Decimal(PerThousand), L" per 1,000 calls: a leak."}),
                             L"QEL_GetStatus");
        }
        Section.Facts.Set("growth_per_1000_calls", std::move(Growth));
        Section.Lines.push_back(L"Growth per 1,000 calls at full speed: " + GrowthText);
        if (Section.Reasons.empty())
            Section.Judge(TVerdict::Pass, L"Threads, handles and private bytes do not grow steadily with the calls.");
    }

    // The faults of the library's threads, taken as they come: the slots that keep them are few,
    // and a thread that finds them all taken waits.
    void TakeThreadFaults()
    {
        for (TOtherThreadFault& Fault : TakeOtherThreadsFaults())
            if (Fault.Repeat)
                ++FThreadFaultRepeats;
            else
                FThreadFaults.push_back(ErrorBoxText(Fault.Description) + PlaceText(ModuleAndOffset(Fault.Address)));
    }

    static TProcessFigures CurrentFigures() { return ProcessFigures(GetCurrentProcess(), GetCurrentProcessId()); }

    // How often the watchdog looks at the call in progress: a call that hangs is given up at
    // most this much after its timeout.
    static constexpr DWORD LookInterval = 50;  // ms

    const TCheckOptions& FOptions;
    const std::function<void(const TReport&)>& FPublish;
    TReport FReport;
    TClock FClock;
    TProgress FProgress;

    // The watchdog's view: the call in progress, and what it is.
    TCallWatch FWatch;
    TCallInProgress FCurrent;
    struct THandleCloser {
        void operator()(HANDLE Handle) const { CloseHandle(Handle); }
    };
    // Set when the calls are over; set once the watchdog runs; the watchdog.
    std::unique_ptr<void, THandleCloser> FDone, FWatching, FWatchdog;
    std::optional<TCallInProgress> FTimedOut;

    std::string FName;           // the library's name or full path, as it is loaded
    std::wstring FLoadArgument;  // the same, quoted
    void* FLibrary = nullptr;
    std::optional<TPEImage> FImage;
    double FLoadMilliseconds = 0;
    TDeviceEntryPoints FEntryPoints;
    double FGuardNanoseconds = 0;
    int FGuardSink = 0;

    TEntryPointRecord FInit{L"QEL_Init", sizeof(int)}, FGetStatus{L"QEL_GetStatus", 0}, FRestart{L"QEL_Restart", 0},
        FSwitch{L"Mode_SwitchToAT", 0};
    std::optional<int> FInitResult, FRestartResult, FSwitchResult;
    bool FRestartCalled = false;
    TPhase FFullSpeed{L"full-speed"}, FPolling{L"100 Hz"};
    std::map<int, unsigned> FStatuses;
    std::vector<TCallFault> FCallFaults;
    std::vector<std::wstring> FThreadFaults;  // as the report gives them, each with its place
    // The faults like one in FThreadFaults that followed it closely: a library that keeps starting
    // threads that fault.
    unsigned FThreadFaultRepeats = 0;
    TProcessFigures FResourcesBefore, FResourcesAfter;
    std::vector<TResourceSample> FSamples;
};

}  // namespace

TReport CheckLibrary(const TCheckOptions& Options, const std::function<void(const TReport&)>& Publish)
{
    return TChecker(Options, Publish).Run();
}

std::wstring CurrentExceptionText()
{
    try {
        throw;
    } catch (const Exception& Error) {
        return Error.Message();
    } catch (const std::exception& Error) {
        return Utf8ToWide(Error.what());
    } catch (...) {
        return L"the checker failed with an exception of an unknown kind";
    }
}
