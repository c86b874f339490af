// What a check of a library learns: the facts that the run gathers, call by call, and that the
// section judges read to make the report, at the end or when a call hangs.
#pragma once

#include "DynLibs.h"
#include "FaultGuard.h"
#include "Json.h"
#include "Options.h"
#include "PEImage.h"
#include "ProcessFigures.h"
#include "ThreadState.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The performance counter, in its ticks: what the run's phases and stopwatches are timed with.
class TTickClock {
public:
    TTickClock() { QueryPerformanceFrequency(&FFrequency); }

    static LONGLONG Now()
    {
        LARGE_INTEGER Counter;
        QueryPerformanceCounter(&Counter);
        return Counter.QuadPart;
    }
    double Microseconds(LONGLONG Ticks) const { return static_cast<double>(Ticks) * 1e6 / FFrequency.QuadPart; }

    double Seconds(LONGLONG Ticks) const { return Microseconds(Ticks) / 1e6; }

private:
    LARGE_INTEGER FFrequency;
};

// The time that a step of the run took: the sum of its stretches, the one in progress counted up
// to now, for a report made while a call of it hangs.
class TStopwatch {
public:
    void Start()
    {
        FStarted = TTickClock::Now();
        FRunning = FRan = true;
    }
    void Stop()
    {
        FTicks += TTickClock::Now() - FStarted;
        FRunning = false;
    }
    bool Ran() const { return FRan; }
    LONGLONG Ticks() const { return FTicks + (FRunning ? TTickClock::Now() - FStarted : 0); }

    // Hands its state to Archive, which writes or reads it: the performance counter is the
    // system's, so a stopwatch that was running in the checking process runs on in DeviceCheck.
    template <class TArchive>
    void Transfer(TArchive& Archive)
    {
        Archive(FTicks, FStarted, FRunning, FRan);
    }

private:
    LONGLONG FTicks = 0, FStarted = 0;
    bool FRunning = false, FRan = false;
};

// Times a stretch of a step, from its making to the end of its scope.
class TTimed {
public:
    explicit TTimed(TStopwatch& Stopwatch) : FStopwatch(Stopwatch) { FStopwatch.Start(); }
    ~TTimed() { FStopwatch.Stop(); }
    TTimed(const TTimed&) = delete;
    TTimed& operator=(const TTimed&) = delete;

private:
    TStopwatch& FStopwatch;
};

// Minimum, median, mean, 99th percentile (the nearest rank: the maximum with fewer than 100
// times) and maximum of a phase's call times, in microseconds. The clock may tick only every
// 0.1 µs (Wine's does): the mean of many calls is finer than that.
struct TLatency {
    double Min = 0, Median = 0, Mean = 0, P99 = 0, Max = 0;

    static TLatency Of(std::vector<double> Times);
    std::wstring Text() const;
    TJson Json() const;
};

// How one of the process's figures (ProcessFigureKinds) changed across the calls of an entry point
// after its first, each measured just around the call: a library may take what it keeps at its
// first call, but a call that takes more each time leaks.
struct TFigureGrowth {
    long long Net = 0;    // the sum of the changes
    unsigned GrewAt = 0;  // the calls after which it was higher than before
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
    // What its calls changed of their thread, each kind once.
    std::vector<TThreadChange> ThreadChanges;
    // The process's figures across its calls after the first that returned, one for each of
    // ProcessFigureKinds, and how many such calls were measured. QEL_GetStatus's are judged over
    // its phases instead.
    unsigned CallsMeasured = 0;
    std::vector<TFigureGrowth> Growth;

    void Observe(const TCallEffects& Effects);
    void Observe(const std::vector<TThreadChange>& Changes);
};

// A fault's snapshot, with its frames named as the modules stood when it was taken: a module
// unloaded by the time of the report would leave them bare addresses.
struct TNamedSnapshot {
    TNamedSnapshot() = default;
    explicit TNamedSnapshot(const TFaultSnapshot& Taken);

    TFaultSnapshot Snapshot{};
    // "qelapi2.dll+0x1C47" for each frame, or the bare address of one outside every module.
    std::vector<std::wstring> Frames;
};

// The faults of one kind at one place in one entry point and phase: the first, and how many.
struct TCallFault {
    std::wstring EntryPoint, Phase;
    unsigned Call;  // the first one's number in its phase
    std::wstring Message;
    std::wstring Place;  // "qelapi2.dll+0x1C47", or empty outside every module
    unsigned Count = 1;
    std::optional<TNamedSnapshot> Snapshot;  // of the first
    std::wstring Dump;                       // the minidump of the first, if one was written
    // The exception's: EndInOutsideCode (Faults.h) for a call that the guard stopped as it
    // would have ended the process or the calling thread.
    unsigned long Code = 0;
    // The locks that the faulting call had taken and that its unwinding left held, in words:
    // "a critical section that it entered, at 0x6A445040 (qelapi2.dll+0x5040)"; empty for none.
    std::vector<std::wstring> LocksLeftHeld;

    // Whether Other is a fault of the same kind at the same place in the same entry point.
    bool SameAs(const TCallFault& Other) const
    {
        return EntryPoint == Other.EntryPoint && Message == Other.Message && Place == Other.Place;
    }
};

// A fault that ended a thread of the library's own.
struct TLibraryThreadFault {
    std::wstring Message;  // the sentence that tells it
    std::wstring Place;    // "qelapi2.dll+0x1C47", or empty outside every module
    DWORD Code;            // the exception's
    TNamedSnapshot Snapshot;
    std::wstring Dump;  // the minidump of the first of its kind and place, if one was written

    bool SameKindAs(const TLibraryThreadFault& Other) const { return Code == Other.Code && Place == Other.Place; }
};

// Counts Fault with one in Faults of the same kind, place, entry point and phase, or else adds
// it; returns whether it was added.
bool AddOrCount(std::vector<TCallFault>& Faults, const TCallFault& Fault);

// The call in progress, as the watchdog reports it when it hangs.
struct TCallInProgress {
    const wchar_t* EntryPoint = L"";
    const wchar_t* Arguments = L"";
    const wchar_t* Phase = L"";
    unsigned Number = 0;
    // A callback of the library's ("a window procedure of qelapi2.dll (message WM_TIMER)") that the
    // checking thread's dispatch of messages ran after the call above, rather than the call itself.
    const wchar_t* Callback = nullptr;
};

// How the checking process, where the library's calls are made, ended before its work was done:
// what the library did to its process, which it would do to any program that calls it.
struct TEarlyEnd {
    unsigned long ExitCode = 0;
    // The call in progress as it ended, or the last one made when it ended between calls; its
    // texts last as long as DeviceCheck.
    TCallInProgress Call;
    bool InCall = false;
    // The exception that ended it: the last one raised there, when the exit code is its code.
    struct TException {
        unsigned long Code;
        std::wstring Place;  // "qelapi2.dll+0x1C47", or the bare address outside the modules named
        unsigned long Thread;
    };
    std::optional<TException> Exception;
};

// A check of the library in an order of calls other than DeviceTest's: a library must bear
// any order that its declaration allows.
struct TOrderCheck {
    TOrderCheck() = default;
    explicit TOrderCheck(const wchar_t* CheckName) : Name(CheckName) {}

    const wchar_t* Name = L"";        // "QEL_Init twice"
    std::vector<std::wstring> Calls;  // as made: "QEL_Init(0) = 0", "QEL_GetStatus() faulted"
    std::vector<TCallFault> Faults;
    bool Made = false;  // all its calls were made
};

// A phase goes on after a fault, counting the faults, up to this many: a library that faults at
// every call is told about as well after a hundred, and handling a fault takes far longer than a
// call.
constexpr unsigned MostFaultsInAPhase = 100;

// A run of calls of QEL_GetStatus.
struct TPhase {
    explicit TPhase(const wchar_t* Phase) : Name(Phase) {}

    // Makes room for the calls' times before the first call. The room is written to as well:
    // memory is taken from the system only as it is first touched, which would look like a
    // growth of the process during the calls.
    void Plan(unsigned Calls);
    void Begin() { Start = TTickClock::Now(); }
    void End(const TTickClock& Clock);

    const wchar_t* Name;
    unsigned Planned = 0;
    std::vector<double> Times;  // µs, one for each call that returned
    unsigned Faulted = 0;       // calls that faulted
    bool CutShort = false;      // ended after MostFaultsInAPhase
    LONGLONG Start = 0;         // the performance counter when it began; 0 before
    double Seconds = 0;         // from its beginning to its end, or until now while it runs
    bool Over = false;
};

struct TResourceSample {
    unsigned Calls;  // made before it was taken
    TProcessFigures Figures;
};

// How an entry point was found, or not.
struct TEntryPointLookup {
    std::wstring Name;
    bool Present = false;
    std::wstring Module;                     // the module that holds it, when present
    std::optional<std::string> ForwardedTo;  // "other.dll.Function", when the library forwards it
};

// What unloading the library after the calls left behind (--unload).
struct TUnload {
    std::uintptr_t Base = 0;  // where the image was, and its size
    std::size_t Size = 0;
    bool Returned = false;     // FreeLibrary returned
    double Milliseconds = 0;   // what it took, its DllMain included
    bool StillMapped = false;  // the image is still there: something holds a reference to it
    // The threads still running whose code starts in the unloaded image: "qelapi2.dll+0x1A40".
    std::vector<std::wstring> ThreadsLeft;
    // Where threads of the library faulted as they ran on in the unloaded image: "qelapi2.dll+0x1A40".
    std::vector<std::wstring> FaultsInImage;
    TProcessFigures Figures;  // the process's, once the library is gone
};

struct TObservations {
    explicit TObservations(const TCheckOptions& Given) : Options(Given) {}

    // How far the run came: the report judges the steps that it reached.
    enum class TStage { Starting, Loading, Binding, Calling };

    TCheckOptions Options;
    TStage Stage = TStage::Starting;
    TTickClock Clock;
    // The time of the whole check, and of each of its steps: the load, the lookups, the calls as
    // DeviceTest makes them, the orders of calls and the unload.
    TStopwatch CheckTime, LoadTime, LookupTime, CallTime, OrderTime, UnloadTime;

    // The load.
    std::wstring File;  // the library's file, as found or given; empty when unknown
    bool Loaded = false;
    std::uintptr_t Base = 0;  // where the library was loaded
    std::wstring LoadError;  // why it could not be loaded, as DeviceTest says it
    double LoadMilliseconds = 0;
    // The image, where the file could be read: either it or why not.
    std::optional<TPEImage> Image;
    std::wstring ImageError;
    std::vector<TDependency> Dependencies;

    // The entry points.
    std::vector<TEntryPointLookup> Lookups;
    bool Bound = false;
    std::wstring BindError;

    // The calls.
    double GuardNanoseconds = 0;  // what the fault guard adds to a call
    TEntryPointRecord Init{L"QEL_Init", sizeof(int)}, GetStatus{L"QEL_GetStatus", 0}, Restart{L"QEL_Restart", 0},
        SwitchToAT{L"Mode_SwitchToAT", 0};
    std::optional<int> InitResult, RestartResult, SwitchResult;
    bool RestartCalled = false;
    TPhase FullSpeed{L"full-speed"}, Polling{L"100 Hz"};
    std::map<int, unsigned> Statuses;  // each status seen, and how often
    std::vector<TCallFault> CallFaults;
    std::vector<TLibraryThreadFault> ThreadFaults;
    // The faults like one in ThreadFaults that followed it closely: a library that keeps starting
    // threads that fault.
    unsigned ThreadFaultRepeats = 0;
    std::optional<TCallInProgress> TimedOut;  // the call that hung
    std::wstring HangDump;                    // the minidump of the checking process as it hung
    std::optional<TEarlyEnd> Ended;           // the checking process ended before its work was done

    // The orders of calls, from strictness 2 on, and the seed that chose their order and lengths.
    std::uint32_t Seed = 0;
    std::vector<TOrderCheck> OrderChecks;

    std::optional<TUnload> Unloaded;  // once unloading was tried

    // The process's figures before the load, before and after the calls, and at each quarter of
    // the full-speed calls.
    TProcessFigures ResourcesBeforeLoad, ResourcesBefore, ResourcesAfter;
    // The same once threads that the calls started for a while have ended, taken only when an
    // entry point's calls seemed to leak.
    std::optional<TProcessFigures> ResourcesSettled;
    std::vector<TResourceSample> Samples;

    // The entry points' records, in the order in which they are called.
    std::vector<const TEntryPointRecord*> Records() const { return {&Init, &GetStatus, &Restart, &SwitchToAT}; }
};
