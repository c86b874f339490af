// Scriptable stand-in for qelapi2.dll, steered by files beside it: call log, status and faults on demand.
// The kinds of fault, and the lines each adds to the log, are listed at Enter.
// Built twice: with the standard calling convention of library entry points, and with the C one
// (DEVICE_CALL=__cdecl), whose functions leave their arguments on the caller's stack.
// QEL_GetStatus, which has no arguments and so the same convention in both, is written in
// assembly: it may leave through BreakCallerState (tests/BreakCallerState.S) with the caller's
// registers broken, which compiled code cannot be trusted to do.
#include <windows.h>

#include <malloc.h>
#include <process.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <map>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>

namespace {

// One file beside the DLL that is read again only when it may have changed, because the tool
// polls 100 times a second and most polls find the file as it was.
class TWatchedFile {
public:
    explicit TWatchedFile(std::wstring Path) : FPath(std::move(Path)) {}

    // The file's content, or empty text when it does not exist or cannot be read.
    const std::string& Content()
    {
        WIN32_FILE_ATTRIBUTE_DATA Attributes{};
        if (!GetFileAttributesExW(FPath.c_str(), GetFileExInfoStandard, &Attributes)) {
            FContent.clear();
            FKnown = false;
            return FContent;
        }
        const std::uint64_t WriteTime = AsNumber(Attributes.ftLastWriteTime);
        const std::uint64_t Size = (std::uint64_t{Attributes.nFileSizeHigh} << 32) | Attributes.nFileSizeLow;
        if (!FKnown || WriteTime != FWriteTime || Size != FSize || IsRecent(WriteTime)) {
            FContent = Read();
            FWriteTime = WriteTime;
            FSize = Size;
            FKnown = true;
        }
        return FContent;
    }

private:
    static std::uint64_t AsNumber(FILETIME Time)
    {
        return (std::uint64_t{Time.dwHighDateTime} << 32) | Time.dwLowDateTime;
    }

    // Two writes within one tick of the file system's clock leave the same write time, so a file
    // written in the last fifth of a second is read at every call until it has settled.
    static bool IsRecent(std::uint64_t WriteTime)
    {
        FILETIME Now{};
        GetSystemTimeAsFileTime(&Now);
        constexpr std::uint64_t SettleTime = 200 * 10'000;  // 100 ns units
        return AsNumber(Now) < WriteTime + SettleTime;
    }

    std::string Read() const
    {
        HANDLE File = CreateFileW(FPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (File == INVALID_HANDLE_VALUE)
            return {};
        std::string Text(4096, '\0');
        DWORD Length = 0;
        if (!ReadFile(File, Text.data(), static_cast<DWORD>(Text.size()), &Length, nullptr))
            Length = 0;
        CloseHandle(File);
        Text.resize(Length);
        return Text;
    }

    std::wstring FPath;
    std::string FContent;
    std::uint64_t FWriteTime = 0, FSize = 0;
    bool FKnown = false;
};

// What fault.txt asks of one entry point: a kind, a count for the kinds that take one, and an
// exit code for the kinds that end the process, each of which has a default of its own.
struct TFault {
    std::string Kind;
    int Number = 1;
    std::optional<int> Code;
};

class TDevice {
public:
    TDevice() : FFolder(OwnFolder()), FStatus(FFolder + L"status.txt"), FFaults(FFolder + L"fault.txt")
    {
        FLog = CreateFileW((FFolder + L"calls.log").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        QueryPerformanceFrequency(&FFrequency);
    }
    // A library that is unloaded closes what it opened.
    ~TDevice()
    {
        if (FLog != INVALID_HANDLE_VALUE)
            CloseHandle(FLog);
    }
    TDevice(const TDevice&) = delete;
    TDevice& operator=(const TDevice&) = delete;

    // One line per call, written whole, so that a reader never sees half of one.
    void Record(const std::string& Call)
    {
        LARGE_INTEGER Counter{};
        QueryPerformanceCounter(&Counter);
        const std::int64_t Ticks = Counter.QuadPart, PerSecond = FFrequency.QuadPart;
        // Split so that the multiplication cannot overflow after days of uptime.
        const std::int64_t Microseconds = Ticks / PerSecond * 1'000'000 + Ticks % PerSecond * 1'000'000 / PerSecond;
        const std::string Line = std::to_string(Microseconds) + " " + Call + "\n";
        std::lock_guard Guard(FLock);
        DWORD Written = 0;
        WriteFile(FLog, Line.data(), static_cast<DWORD>(Line.size()), &Written, nullptr);
    }

    // A status file that is missing or holds no number reads as 0, the idle device.
    int Status()
    {
        std::lock_guard Guard(FLock);
        std::istringstream Text(FStatus.Content());
        long long Value = 0;
        if (!(Text >> Value))
            return 0;
        return static_cast<int>(Value);
    }

    // How many times EntryPoint has been called, this call included.
    int CountCall(const std::string& EntryPoint)
    {
        std::lock_guard Guard(FLock);
        return ++FCalls[EntryPoint];
    }

    // The fault that fault.txt names for this entry point, from its line "EntryPoint Kind
    // [Number [Code]]"; an empty kind when there is none.
    TFault FaultFor(const std::string& EntryPoint)
    {
        std::lock_guard Guard(FLock);
        std::istringstream Lines(FFaults.Content());
        for (std::string Line; std::getline(Lines, Line);) {
            std::istringstream Words(Line);
            std::string Name;
            TFault Fault;
            if (Words >> Name >> Fault.Kind && Name == EntryPoint) {
                // Read apart: a failed read would leave 0 behind.
                if (int Number = 0; Words >> Number) {
                    Fault.Number = Number;
                    if (int Code = 0; Words >> Code)
                        Fault.Code = Code;
                }
                return Fault;
            }
        }
        return {};
    }

private:
    static std::wstring OwnFolder()
    {
        HMODULE Self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&OwnFolder), &Self);
        wchar_t Path[MAX_PATH * 2] = {};
        const DWORD Length = GetModuleFileNameW(Self, Path, static_cast<DWORD>(std::size(Path)));
        std::wstring Folder(Path, Length);
        Folder.resize(Folder.find_last_of(L"\\/") + 1);
        return Folder;
    }

    std::mutex FLock;
    std::map<std::string, int> FCalls;
    std::wstring FFolder;
    TWatchedFile FStatus, FFaults;
    HANDLE FLog = INVALID_HANDLE_VALUE;
    LARGE_INTEGER FFrequency{};
};

TDevice& Device()
{
    static TDevice Instance;
    return Instance;
}

// Volatile keeps the compiler from proving the fault and replacing it with a trap of its own,
// or a division by a known dividend with a comparison: the processor itself must raise it, as
// faulty hardware access would.
volatile int* volatile NullAddress = nullptr;
volatile int Dividend = 1;
volatile int ZeroDivisor = 0;
volatile int FaultSink = 0;

// A fault in a function of its own, called as most are, where GCC cannot tell that it throws
// nothing: so the frames that call it have cleanups for the call, which GCC gives neither to a
// fault in their own code nor to a call of a function that it knows to throw nothing.
void ReadNullAddress()
{
    FaultSink = *NullAddress;
}
void (*volatile ReadNullAddressThrough)() = ReadNullAddress;

// Endless recursion, as a bug would have it; the depth check never holds and only keeps the
// compiler from turning the recursion into a loop.
__attribute__((noinline)) int Recurse(int Depth)
{
    volatile char Frame[64];
    Frame[0] = static_cast<char>(Depth);
    if (Depth < 0)
        return 0;
    return Recurse(Depth + 1) + Frame[0];
}

// Ends the process with Code the way code that calls the system directly does, past kernel32's
// ExitProcess and TerminateProcess and whatever stands in for them.
[[noreturn]] void EndProcessThroughSystem(int Code)
{
    using TTerminate = LONG(NTAPI*)(HANDLE Process, LONG Status);
    const auto Terminate = reinterpret_cast<TTerminate>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtTerminateProcess")));
    Terminate(GetCurrentProcess(), Code);
    for (;;)
        Sleep(INFINITE);
}

// A crash reporter's handler, called after every other of the process: it ends the process at
// the first exception that reaches it, with the exception's status, as the system would have.
LONG WINAPI EndProcessWithStatus(EXCEPTION_POINTERS* Pointers)
{
    EndProcessThroughSystem(static_cast<int>(Pointers->ExceptionRecord->ExceptionCode));
}

// A block overrun by 32 bytes, over the header of the block after it, then freed: Wine refuses
// a second free and goes on, but dies of this in its heap's own code. The heap is a new one of
// the library's own, where the next block is sure to follow; in the C runtime's, blocks of one
// size are soon kept apart, and the overrun finds no header to break.
void OverrunAndFree()
{
    const HANDLE Heap = HeapCreate(0, 0, 0);
    char* volatile Block = static_cast<char*>(HeapAlloc(Heap, 0, 64));
    [[maybe_unused]] void* volatile Next = HeapAlloc(Heap, 0, 64);
    std::memset(Block, 0x41, 64 + 32);
    HeapFree(Heap, 0, Block);
}

// Points the stack pointer at address 16, which is never mapped, and reads address 0: the
// system has nowhere to put the fault's record, so no exception handler of the process can run.
[[noreturn]] void BreakStackAndFault()
{
#if defined(__i386__)
    asm volatile("movl $16, %%esp\n\tmovl 0, %%eax" ::: "eax", "memory");
#else
    asm volatile("movq $16, %%rsp\n\tmovq 0, %%rax" ::: "rax", "memory");
#endif
    __builtin_unreachable();
}

// Asks for the process to be ended at once, past every handler, as code that finds its state
// broken beyond repair does. Through the system's function rather than int 0x29, which __fastfail
// compiles to: where the processor is emulated, Wine takes that instruction for an access
// violation. Looked up at run time, as import libraries may lack it. Not marked as never
// returning: a system that lets it return makes a call that returns.
void FailFast()
{
    using TRaiseFailFast = void(WINAPI*)(EXCEPTION_RECORD * Record, CONTEXT * Context, DWORD Flags);
    if (const auto Raise = reinterpret_cast<TRaiseFailFast>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "RaiseFailFastException"))))
        Raise(nullptr, nullptr, 0);
}

// A thread of the library's own that faults where nothing handles it, after the call that
// started it has long returned.
DWORD WINAPI FaultLater(void*)
{
    Sleep(300);
    FaultSink = *NullAddress;
    return 0;
}

// The same fault in a thread that the C runtime started, so that the thread begins in the
// runtime's code and faults in the library's.
unsigned __stdcall FaultLaterInRuntimeThread(void*)
{
    Sleep(300);
    FaultSink = *NullAddress;
    return 0;
}

// And one that waits for good, which no call of the library's ever ends.
DWORD WINAPI SleepForever(void*)
{
    Sleep(INFINITE);
    return 0;
}

// And one that does its work for a fifth of a second, then ends.
DWORD WINAPI WorkAWhile(void*)
{
    Sleep(200);
    return 0;
}

// And one that comes back to the library's code every 10 ms, as a worker that polls the device
// does, for good.
DWORD WINAPI TickForever(void*)
{
    for (;;)
        Sleep(10);
}

// And one that calls abort() instead, as a failed assertion would.
DWORD WINAPI AbortLater(void*)
{
    Sleep(300);
    std::abort();
}

// Sixteen reads, each from an instruction of its own and of its own address in the lowest
// 64 KB, which Windows never maps.
template <std::size_t Index>
__attribute__((noinline)) void ReadLowAddress()
{
    FaultSink = NullAddress[4 * (Index + 1)];
}

template <std::size_t... Indices>
constexpr auto LowAddressReads(std::index_sequence<Indices...>)
{
    return std::array{&ReadLowAddress<Indices>...};
}

constexpr auto MovingReads = LowAddressReads(std::make_index_sequence<16>{});
std::size_t NextMovingRead = 0;
std::atomic<std::size_t> NextMovingThreadRead = 0;

// A thread that faults 300 ms later at the read that its parameter numbers, of the sixteen.
DWORD WINAPI MovingReadLater(void* Index)
{
    Sleep(300);
    MovingReads[reinterpret_cast<std::size_t>(Index) % MovingReads.size()]();
    return 0;
}

// Starts a thread of the library's own and logs "<EntryPoint> thread <id>", the id by which
// the tests find it in the tool's report.
void StartThread(const std::string& EntryPoint, LPTHREAD_START_ROUTINE Body, void* Parameter = nullptr)
{
    DWORD ThreadId = 0;
    if (HANDLE Thread = CreateThread(nullptr, 0, Body, Parameter, 0, &ThreadId)) {
        CloseHandle(Thread);
        Device().Record(EntryPoint + " thread " + std::to_string(ThreadId));
    }
}

// An entry point's name that outlives its call, for handlers that run long after it, on any
// thread. Kept in a set, whose elements never move.
const char* LastingName(const std::string& EntryPoint)
{
    static std::mutex Lock;
    static std::set<std::string> Names;
    std::lock_guard Guard(Lock);
    return Names.insert(EntryPoint).first->c_str();
}

// The entry points whose "exit-after" and "own-filter-thread-access" installed the handlers
// below.
std::atomic<const char*> AtExitEntryPoint = "";
std::atomic<const char*> FilterEntryPoint = "";

void RecordAtExit()
{
    Device().Record(std::string(AtExitEntryPoint) + " atexit-ran");
}

// A crash reporter's filter: it reports, then has the process ended rather than shown to the
// debugger or Windows Error Reporting.
LONG WINAPI RecordAndEndProcess(EXCEPTION_POINTERS*)
{
    Device().Record(std::string(FilterEntryPoint) + " own-filter-ran");
    return EXCEPTION_EXECUTE_HANDLER;
}

// Waits Milliseconds the way libraries that wait for their device's reply with a message loop
// do: dispatching every message of the thread meanwhile, its caller's included.
// A call of the library waits in a message loop of its own on this thread, which dispatches its
// caller's messages: a call that comes meanwhile is made inside it, and logs "<EntryPoint> nested".
thread_local bool WaitingInOwnLoop = false;

struct TWaitingInOwnLoop {
    TWaitingInOwnLoop() { WaitingInOwnLoop = true; }
    ~TWaitingInOwnLoop() { WaitingInOwnLoop = false; }
    TWaitingInOwnLoop(const TWaitingInOwnLoop&) = delete;
    TWaitingInOwnLoop& operator=(const TWaitingInOwnLoop&) = delete;
};

void PumpMessages(DWORD Milliseconds)
{
    const TWaitingInOwnLoop Waiting;
    const ULONGLONG Deadline = GetTickCount64() + Milliseconds;
    for (;;) {
        MSG Message;
        while (PeekMessageW(&Message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&Message);
            DispatchMessageW(&Message);
        }
        const ULONGLONG Now = GetTickCount64();
        if (Now >= Deadline)
            return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(Deadline - Now), QS_ALLINPUT);
    }
}

// The procedure of the library's hidden helper window, as templates write it: destroying the
// window ends the message loop of whichever thread it is on.
LRESULT CALLBACK HelperWindowProcedure(HWND Window, UINT Message, WPARAM WParameter, LPARAM LParameter)
{
    if (Message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(Window, Message, WParameter, LParameter);
}

// Makes a hidden window of the library's own class ClassName, whose procedure is Procedure, on
// the caller's thread.
HWND CreateLibraryWindow(const wchar_t* ClassName, WNDPROC Procedure)
{
    HMODULE Self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(Procedure), &Self);
    WNDCLASSEXW Class{};
    Class.cbSize = sizeof Class;
    Class.lpfnWndProc = Procedure;
    Class.hInstance = Self;
    Class.lpszClassName = ClassName;
    // Fails harmlessly when an earlier call, or an earlier load of the library at the same
    // address, registered it: classes outlive the library that registered them.
    RegisterClassExW(&Class);
    return CreateWindowExW(0, ClassName, L"", WS_OVERLAPPEDWINDOW, 0, 0, 0, 0, nullptr, nullptr, Self, nullptr);
}

// Creates the helper window on the caller's thread and destroys it again, which leaves WM_QUIT
// in the caller's queue.
void CreateAndDestroyHelperWindow()
{
    if (HWND Window = CreateLibraryWindow(L"QelapiHelperWindow", HelperWindowProcedure))
        DestroyWindow(Window);
}

// What the library's callbacks of "window-...", "timer-..." and "hook-..." do each time that the
// caller's message loop runs them: fault, or never return.
std::atomic<bool> CallbacksHang = false;

void MisbehaveInCallback()
{
    if (CallbacksHang)
        for (;;)
            Sleep(INFINITE);
    FaultSink = *NullAddress;
}

LRESULT CALLBACK TimerWindowProcedure(HWND Window, UINT Message, WPARAM WParameter, LPARAM LParameter)
{
    if (Message == WM_TIMER) {
        MisbehaveInCallback();
        return 0;
    }
    return DefWindowProcW(Window, Message, WParameter, LParameter);
}

void CALLBACK MisbehavingTimer(HWND, UINT, UINT_PTR, DWORD)
{
    MisbehaveInCallback();
}

LRESULT CALLBACK MisbehavingHook(int Code, WPARAM WParameter, LPARAM LParameter)
{
    MisbehaveInCallback();
    return CallNextHookEx(nullptr, Code, WParameter, LParameter);
}

// Sets up, on the caller's thread, the callback that Kind ("window-access", ...) names: a hidden
// window with a 10 ms timer of its own, a timer of the thread's with a callback, or a hook of the
// thread's messages.
void SetUpCallback(const std::string& Kind)
{
    CallbacksHang = Kind.ends_with("-hang");
    if (Kind.starts_with("window-")) {
        // And a first tick at once, posted, which a caller that dispatches what its calls left
        // finds waiting.
        if (HWND Window = CreateLibraryWindow(L"QelapiTimerWindow", TimerWindowProcedure)) {
            SetTimer(Window, 1, 10, nullptr);
            PostMessageW(Window, WM_TIMER, 1, 0);
        }
    } else if (Kind.starts_with("timer-")) {
        SetTimer(nullptr, 0, 10, MisbehavingTimer);
    } else {
        SetWindowsHookExW(WH_GETMESSAGE, MisbehavingHook, nullptr, GetCurrentThreadId());
    }
}

// The thread that "detach-waits-for-thread" starts, and the event that tells it to end, which the
// library's DllMain waits for as it is unloaded: a thread that ends needs the loader's lock,
// which the unloading holds.
HANDLE DetachThread = nullptr;
HANDLE DetachThreadEnd = nullptr;

DWORD WINAPI WaitForTheEnd(void*)
{
    WaitForSingleObject(DetachThreadEnd, INFINITE);
    return 0;
}

// The library's lock: held only inside the frame of "finally-access", whose cleanup releases it
// when the frame is unwound.
volatile bool LockHeld = false;

// The body of the __try in "finally-access": it never reaches its own release.
void TakeLockAndFault()
{
    LockHeld = true;
    FaultSink = *NullAddress;
}

// The floating-point control settings: the x87 exception masks, precision and rounding (bits 0-5
// and 8-11; the others are reserved or meaningless), and MXCSR without its sticky flags (bits 0-5).
struct TFloatingPointControl {
    std::uint16_t X87 = 0;
    std::uint32_t Sse = 0;
    bool operator==(const TFloatingPointControl&) const = default;
};

TFloatingPointControl CurrentFloatingPointControl()
{
    constexpr std::uint16_t X87ControlBits = 0x0F3F;
    constexpr std::uint32_t SseControlBits = 0xFFC0;
    std::uint16_t X87 = 0;
    std::uint32_t Sse = 0;
    asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(X87), "=m"(Sse));
    return {static_cast<std::uint16_t>(X87 & X87ControlBits), Sse & SseControlBits};
}

// What the last "unmask-fp" call left, to be found again by the next one.
std::optional<TFloatingPointControl> ControlLeft;

// Unmasks every floating-point exception and rounds toward zero, on the x87 and on SSE.
void UnmaskFloatingPointExceptions()
{
    constexpr std::uint16_t X87Masks = 0x003F, X87TowardZero = 0x0C00;
    constexpr std::uint32_t SseFlags = 0x003F, SseMasks = 0x1F80, SseTowardZero = 0x6000;
    std::uint16_t X87 = 0;
    std::uint32_t Sse = 0;
    asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(X87), "=m"(Sse));
    X87 = static_cast<std::uint16_t>((X87 & ~X87Masks) | X87TowardZero);
    Sse = (Sse & ~(SseFlags | SseMasks)) | SseTowardZero;
    // Flags are cleared first: a pending x87 flag would fault at the next floating-point
    // instruction once unmasked, and this call must leave nothing pending.
    asm volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(X87), "m"(Sse));
    ControlLeft = CurrentFloatingPointControl();
}

// Sets the x87's precision to 24 bits, as Direct3D 9 did unless asked not to.
void SetSinglePrecision()
{
    std::uint16_t X87 = 0;
    asm volatile("fnstcw %0" : "=m"(X87));
    X87 = static_cast<std::uint16_t>(X87 & ~0x0300);
    asm volatile("fldcw %0" : : "m"(X87));
}

}  // namespace

// CallWithCleanup(Function) calls Function inside a frame whose handler, ReleaseLockOnUnwind,
// runs when the frame is unwound: __try { Function(); } __finally, which GCC lacks. On i686 the
// frame is a record on the FS:[0] chain; on x86_64 it is a language handler for unwinding only.
extern "C" void CallWithCleanup(void (*Function)());

extern "C" EXCEPTION_DISPOSITION ReleaseLockOnUnwind(EXCEPTION_RECORD* Record, void*, CONTEXT*, void*)
{
    if (Record->ExceptionFlags & EXCEPTION_UNWINDING)
        LockHeld = false;
    return ExceptionContinueSearch;
}

namespace {

bool Initialised = false;  // QEL_Init has been called

// Logs the call, then does what fault.txt asks for, every time it is asked for, and returns the
// kind asked for:
// - "access", "divide", "overflow" (of the stack), "breakpoint" (a stray int3) or "foreign-throw"
//   (a C++ exception as another compiler's runtime throws it);
// - "gcc-throw": a C++ exception of this library's own runtime (std::runtime_error), which it
//   lets escape; "abort": a call of the C runtime's abort(), as a failed assertion makes;
// - "direction-access": an access violation with the direction flag set;
// - "remove N", for QEL_Init on i686 alone: its assembly half removes N bytes from the stack as
//   it returns, as a wrong prototype makes it do;
// - "thread-access [N]": starts N threads (1 if not given) that each fault unhandled 300 ms
//   later, and logs "<EntryPoint> thread <id>" for each; "thread-abort [N]" likewise, with
//   threads that call abort(); "crt-thread-access [N]" likewise, with threads that the C runtime
//   starts (_beginthreadex) and that fault in the library's code; "moving-thread-access [N]"
//   likewise, with each thread faulting at another instruction, 16 in turn;
// - "own-filter-thread-access": installs an unhandled exception filter of its own, which logs
//   "<EntryPoint> own-filter-ran" and has the process ended, as a crash reporter's does, then
//   starts one thread as "thread-access" does;
// - "moving-access": an access violation from another instruction at each call, 16 in turn;
// - "finally-access": an access violation while holding the library's lock, which only unwinding
//   the faulting frame releases;
// - "unmask-fp": unmasks every floating-point exception and rounds toward zero, and logs
//   "<EntryPoint> fp-settings-lost" when what it left at its last call was not kept until now;
// - "single-precision": sets the x87's precision to 24 bits;
// - "sleep N": takes N ms before it returns;
// - "sleep-once N": takes N ms at the first call that finds it asked for, and no time after;
// - "sleep-every N K": takes N ms at every K-th call, and no time at the others;
// - "leak-handle": opens an event at every call and never closes it;
// - "hang-after N": returns normally N times, then never returns again;
// - "hang-holding-heaps-after N": returns normally N times, then takes the locks of the process's
//   heap and of the C runtime's, and never returns again;
// - "exit-process-after N", "exit-after N", "quick-exit-after N", "terminate-process-after N" and
//   "exit-thread-after N": return normally N times, then end with code 7 through ExitProcess, the
//   C runtime's exit() or _exit(), TerminateProcess, or ExitThread on the caller's thread;
//   "exit-process-after", "exit-after" and "terminate-process-after" take another code as a
//   second number ("exit-process-after 0 0" ends the process with 0 at the first call);
//   "exit-after" registers an atexit handler of its own at its first call, which logs
//   "<EntryPoint> atexit-ran" if the runtime ever runs it;
// - "raw-exit-after N [CODE]": returns normally N times, then ends the process with CODE (0 if
//   not given) through ntdll's NtTerminateProcess, found at run time, as code that calls the
//   system directly does, past ExitProcess and TerminateProcess;
// - "heap-overrun": writes past the end of a block of a heap of its own, over the next one's
//   header, and frees it, as a heap corruption bug does;
// - "handler-ends-access": adds an exception handler of its own, called after every other, which
//   ends the process through NtTerminateProcess with the status of the first exception that
//   reaches it, then faults (an access violation);
// - "break-stack": points the stack pointer at an unmapped address, then faults, so that no
//   exception handler of the process can run;
// - "fail-fast": asks for the process to be ended at once (RaiseFailFastException), which ends it
//   with STATUS_FAIL_FAST_EXCEPTION (0xC0000602) without running any of its handlers;
// - "default-abort": restores the default action for SIGABRT and calls abort(), with which the
//   C runtime ends the process with code 3;
// - "pump N": takes N ms before it returns, running a message loop of its own meanwhile that
//   dispatches every message of its caller's thread;
// - "own-box N": returns normally N-1 times; the N-th call shows a message box of its own and
//   returns when the user closes it, logging "<EntryPoint> box-closed"; later calls return
//   normally again;
// - "post-quit": creates a hidden window of its own and destroys it, whose window procedure
//   posts WM_QUIT to its caller's thread as it goes;
// - "window-access", "window-hang": at the first call that asks, makes a hidden window of its
//   own on the caller's thread with a 10 ms timer, whose window procedure then faults at every
//   WM_TIMER, or never returns from the first; "timer-access", "timer-hang" likewise with a
//   timer of the thread's own whose callback does so, and "hook-access", "hook-hang" with a hook
//   of the thread's messages (WH_GETMESSAGE); each logs "<EntryPoint> callback-set";
// - "detach-waits-for-thread": at the first call that asks, starts a thread of its own, which
//   its DllMain tells to end and waits for when the library is unloaded;
// - "mutex-access": takes the library's std::mutex through a std::lock_guard at every call that
//   asks, and faults while holding it at the first, in a function that it calls: a later call
//   waits for the mutex for good where the fault's unwinding did not run the guard's cleanup;
// - "again-access": an access violation at every call but the first;
// - "uninitialised-access": an access violation at every call before the first of QEL_Init;
// - "sleeping-thread": starts a thread that sleeps for good, and leaves it running;
// - "short-thread": starts a thread that ends by itself a fifth of a second later;
// - "ticking-thread": at the first call that asks, starts a thread that wakes every 10 ms in the
//   library's code for good, and so faults once the library is unloaded;
// - "pin-itself": pins the library in the process, so that FreeLibrary cannot unload it;
// - "hold-critical-section": enters a critical section of its own, and returns without leaving it;
// - "critical-section-access": enters a critical section of its own, then faults holding it;
// - "raise-priority": raises its caller's thread priority to the highest;
// - "narrow-affinity": lets its caller's thread run on the first processor alone;
// - "post-message": posts a message to its caller's thread, and leaves it there;
// - "create-window": creates a window on its caller's thread, and leaves it there;
// - "hold-loader-lock": takes the loader's lock, and returns holding it;
// - "break-registers", for QEL_GetStatus alone: its assembly half returns the status with the
//   caller's registers broken and the direction flag set.
// Before any of that, a call made inside the message loop of "pump" or "own-box" logs
// "<EntryPoint> nested", and every call logs "<EntryPoint> lock-held" while the lock is still held,
// as a fault that was never unwound leaves it, instead of waiting for it forever.
std::string Enter(const std::string& EntryPoint, const std::string& Call)
{
    Device().Record(Call);
    if (WaitingInOwnLoop)
        Device().Record(EntryPoint + " nested");
    if (LockHeld)
        Device().Record(EntryPoint + " lock-held");
    const TFault Fault = Device().FaultFor(EntryPoint);
    if (EntryPoint == "QEL_Init")
        Initialised = true;
    if (Fault.Kind == "access") {
        FaultSink = *NullAddress;
    } else if (Fault.Kind == "divide") {
        FaultSink = Dividend / ZeroDivisor;
    } else if (Fault.Kind == "overflow") {
        FaultSink = Recurse(0);
    } else if (Fault.Kind == "breakpoint") {
        asm volatile("int3");
    } else if (Fault.Kind == "foreign-throw") {
        const ULONG_PTR Arguments[] = {0x19930520, 0, 0};  // the runtime's magic, no object, no type
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, Arguments);
    } else if (Fault.Kind == "gcc-throw") {
        throw std::runtime_error("the device is not ready");
    } else if (Fault.Kind == "abort") {
        std::abort();
    } else if (Fault.Kind == "direction-access") {
        asm volatile("std" ::: "memory");
        FaultSink = *NullAddress;
    } else if (Fault.Kind == "thread-access" || Fault.Kind == "thread-abort") {
        for (int Started = 0; Started < Fault.Number; ++Started)
            StartThread(EntryPoint, Fault.Kind == "thread-access" ? FaultLater : AbortLater);
    } else if (Fault.Kind == "moving-thread-access") {
        for (int Started = 0; Started < Fault.Number; ++Started)
            StartThread(EntryPoint, MovingReadLater, reinterpret_cast<void*>(NextMovingThreadRead++));
    } else if (Fault.Kind == "crt-thread-access") {
        for (int Started = 0; Started < Fault.Number; ++Started) {
            unsigned ThreadId = 0;
            const std::uintptr_t Thread = _beginthreadex(nullptr, 0, FaultLaterInRuntimeThread, nullptr, 0, &ThreadId);
            if (Thread) {
                CloseHandle(reinterpret_cast<HANDLE>(Thread));
                Device().Record(EntryPoint + " thread " + std::to_string(ThreadId));
            }
        }
    } else if (Fault.Kind == "own-filter-thread-access") {
        FilterEntryPoint = LastingName(EntryPoint);
        SetUnhandledExceptionFilter(RecordAndEndProcess);
        StartThread(EntryPoint, FaultLater);
    } else if (Fault.Kind == "moving-access") {
        MovingReads[NextMovingRead++ % MovingReads.size()]();
    } else if (Fault.Kind == "finally-access") {
        CallWithCleanup(TakeLockAndFault);
        LockHeld = false;  // the __finally on the way out without a fault
    } else if (Fault.Kind == "sleep") {
        Sleep(static_cast<DWORD>(Fault.Number));
    } else if (Fault.Kind == "sleep-every") {
        if (Fault.Code && *Fault.Code > 0 && Device().CountCall(EntryPoint + " sleep-every") % *Fault.Code == 0)
            Sleep(static_cast<DWORD>(Fault.Number));
    } else if (Fault.Kind == "sleep-once") {
        if (Device().CountCall(EntryPoint + " sleep-once") == 1)
            Sleep(static_cast<DWORD>(Fault.Number));
    } else if (Fault.Kind == "leak-handle") {
        CreateEventW(nullptr, TRUE, FALSE, nullptr);
    } else if (Fault.Kind == "hang-after") {
        if (Device().CountCall(EntryPoint) > Fault.Number)
            for (;;)
                Sleep(INFINITE);
    } else if (Fault.Kind == "hang-holding-heaps-after") {
        if (Device().CountCall(EntryPoint) > Fault.Number) {
            HeapLock(GetProcessHeap());
            HeapLock(reinterpret_cast<HANDLE>(_get_heap_handle()));
            for (;;)
                Sleep(INFINITE);
        }
    } else if (Fault.Kind == "exit-process-after") {
        if (Device().CountCall(EntryPoint + " exit-process") > Fault.Number)
            ExitProcess(static_cast<UINT>(Fault.Code.value_or(7)));
    } else if (Fault.Kind == "exit-after") {
        [[maybe_unused]] static const bool Registered =
            (AtExitEntryPoint = LastingName(EntryPoint), std::atexit(RecordAtExit) == 0);
        if (Device().CountCall(EntryPoint + " exit") > Fault.Number)
            std::exit(Fault.Code.value_or(7));
    } else if (Fault.Kind == "quick-exit-after") {
        if (Device().CountCall(EntryPoint + " quick-exit") > Fault.Number)
            _exit(7);
    } else if (Fault.Kind == "terminate-process-after") {
        if (Device().CountCall(EntryPoint + " terminate-process") > Fault.Number)
            TerminateProcess(GetCurrentProcess(), static_cast<UINT>(Fault.Code.value_or(7)));
    } else if (Fault.Kind == "raw-exit-after") {
        if (Device().CountCall(EntryPoint + " raw-exit") > Fault.Number)
            EndProcessThroughSystem(Fault.Code.value_or(0));
    } else if (Fault.Kind == "heap-overrun") {
        OverrunAndFree();
    } else if (Fault.Kind == "handler-ends-access") {
        AddVectoredExceptionHandler(0, EndProcessWithStatus);
        FaultSink = *NullAddress;
    } else if (Fault.Kind == "break-stack") {
        BreakStackAndFault();
    } else if (Fault.Kind == "fail-fast") {
        FailFast();
    } else if (Fault.Kind == "exit-thread-after") {
        if (Device().CountCall(EntryPoint + " exit-thread") > Fault.Number)
            ExitThread(7);
    } else if (Fault.Kind == "default-abort") {
        std::signal(SIGABRT, SIG_DFL);
        std::abort();
    } else if (Fault.Kind == "pump") {
        PumpMessages(static_cast<DWORD>(Fault.Number));
    } else if (Fault.Kind == "own-box") {
        if (Device().CountCall(EntryPoint + " own-box") == Fault.Number) {
            const TWaitingInOwnLoop Waiting;
            MessageBoxW(nullptr, L"Device not responding", L"qelapi2", MB_OK | MB_ICONWARNING);
            Device().Record(EntryPoint + " box-closed");
        }
    } else if (Fault.Kind == "post-quit") {
        CreateAndDestroyHelperWindow();
    } else if (Fault.Kind.starts_with("window-") || Fault.Kind.starts_with("timer-") ||
               Fault.Kind.starts_with("hook-")) {
        if (Device().CountCall(EntryPoint + " " + Fault.Kind) == 1) {
            SetUpCallback(Fault.Kind);
            Device().Record(EntryPoint + " callback-set");
        }
    } else if (Fault.Kind == "detach-waits-for-thread") {
        if (!DetachThread) {
            DetachThreadEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DetachThread = CreateThread(nullptr, 0, WaitForTheEnd, nullptr, 0, nullptr);
        }
    } else if (Fault.Kind == "mutex-access") {
        static std::mutex LibraryMutex;
        const std::lock_guard Guard(LibraryMutex);
        if (Device().CountCall(EntryPoint + " mutex") == 1)
            ReadNullAddressThrough();
    } else if (Fault.Kind == "again-access") {
        if (Device().CountCall(EntryPoint + " again") > 1)
            FaultSink = *NullAddress;
    } else if (Fault.Kind == "uninitialised-access") {
        if (!Initialised)
            FaultSink = *NullAddress;
    } else if (Fault.Kind == "sleeping-thread") {
        if (HANDLE Thread = CreateThread(nullptr, 0, SleepForever, nullptr, 0, nullptr))
            CloseHandle(Thread);
    } else if (Fault.Kind == "short-thread") {
        if (HANDLE Thread = CreateThread(nullptr, 0, WorkAWhile, nullptr, 0, nullptr))
            CloseHandle(Thread);
    } else if (Fault.Kind == "ticking-thread") {
        if (Device().CountCall(EntryPoint + " ticking-thread") == 1)
            if (HANDLE Thread = CreateThread(nullptr, 0, TickForever, nullptr, 0, nullptr))
                CloseHandle(Thread);
    } else if (Fault.Kind == "pin-itself") {
        HMODULE Self = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                           reinterpret_cast<LPCWSTR>(&SleepForever), &Self);
    } else if (Fault.Kind == "hold-critical-section") {
        static CRITICAL_SECTION Lock;
        [[maybe_unused]] static const bool Made = (InitializeCriticalSection(&Lock), true);
        EnterCriticalSection(&Lock);
    } else if (Fault.Kind == "critical-section-access") {
        static CRITICAL_SECTION Lock;
        [[maybe_unused]] static const bool Made = (InitializeCriticalSection(&Lock), true);
        EnterCriticalSection(&Lock);
        FaultSink = *NullAddress;
    } else if (Fault.Kind == "raise-priority") {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    } else if (Fault.Kind == "narrow-affinity") {
        SetThreadAffinityMask(GetCurrentThread(), 1);
    } else if (Fault.Kind == "post-message") {
        PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0);
    } else if (Fault.Kind == "create-window") {
        CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
    } else if (Fault.Kind == "hold-loader-lock") {
        using TLock = LONG(NTAPI*)(ULONG Flags, ULONG * Disposition, ULONG_PTR * Cookie);
        const auto Lock = reinterpret_cast<TLock>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrLockLoaderLock")));
        ULONG_PTR Cookie = 0;
        Lock(0, nullptr, &Cookie);
    } else if (Fault.Kind == "unmask-fp") {
        if (ControlLeft && CurrentFloatingPointControl() != *ControlLeft)
            Device().Record(EntryPoint + " fp-settings-lost");
        UnmaskFloatingPointExceptions();
    } else if (Fault.Kind == "single-precision") {
        SetSinglePrecision();
    }
    return Fault.Kind;
}

}  // namespace

// Every unload is logged, "detach" when the library is unloaded and "detach at the process's
// end" when the process ends with it still loaded. At the load, the line "DllMain raw-exit" of
// fault.txt ends the process there, as "raw-exit-after 0 [CODE]" does in a call.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID Reserved)
{
    if (Reason == DLL_PROCESS_ATTACH) {
        if (const TFault Fault = Device().FaultFor("DllMain"); Fault.Kind == "raw-exit")
            EndProcessThroughSystem(Fault.Code.value_or(0));
    } else if (Reason == DLL_PROCESS_DETACH) {
        Device().Record(Reserved ? "detach at the process's end" : "detach");
        if (DetachThread) {
            SetEvent(DetachThreadEnd);
            WaitForSingleObject(DetachThread, INFINITE);
        }
    }
    return TRUE;
}

// Only the variant of the C calling convention names its convention.
#ifdef DEVICE_CALL
constexpr int ArgumentBytesRemovedAsDeclared = 0;
#else
constexpr int ArgumentBytesRemovedAsDeclared = 4;
#define DEVICE_CALL __stdcall
#endif

#if defined(__i386__)
// The compiled half of QEL_Init on i686: returns how many bytes of the stack its assembly half
// removes on its way out, the argument's as declared unless "remove N" asks for others.
extern "C" int InitAndSayBytesToRemove(int Mode)
{
    Enter("QEL_Init", "QEL_Init(" + std::to_string(Mode) + ")");
    const TFault Fault = Device().FaultFor("QEL_Init");
    return Fault.Kind == "remove" ? Fault.Number : ArgumentBytesRemovedAsDeclared;
}
#else
extern "C" __declspec(dllexport) int DEVICE_CALL QEL_Init(int Mode)
{
    Enter("QEL_Init", "QEL_Init(" + std::to_string(Mode) + ")");
    return 0;
}
#endif

extern "C" __declspec(dllexport) int DEVICE_CALL Mode_SwitchToAT()
{
    Enter("Mode_SwitchToAT", "Mode_SwitchToAT");
    return 0;
}

// The compiled half of QEL_GetStatus: the status goes to Status, and the result says whether
// to leave through BreakCallerState.
extern "C" int GetStatusAndSayWhetherToBreak(int* Status)
{
    const bool Break = Enter("QEL_GetStatus", "QEL_GetStatus") == "break-registers";
    *Status = Device().Status();
    return Break;
}

extern "C" __declspec(dllexport) int DEVICE_CALL QEL_Restart()
{
    Enter("QEL_Restart", "QEL_Restart");
    return 0;
}

// QEL_GetStatus ends with a jump into BreakCallerState rather than a call, so that no compiled
// epilogue puts the registers back; on i686, QEL_Init ends with a jump to its return address
// past the bytes that it removes. The export is declared by hand, as the compiler does for
// __declspec(dllexport): under the plain name in both variants.
#if defined(__i386__)

asm(R"(
    .text
    .globl _QEL_GetStatus
    .def _QEL_GetStatus; .scl 2; .type 32; .endef
_QEL_GetStatus:
    subl $8, %esp
    leal 4(%esp), %eax
    movl %eax, (%esp)
    call _GetStatusAndSayWhetherToBreak
    movl %eax, %ecx
    movl 4(%esp), %eax
    addl $8, %esp
    testl %ecx, %ecx
    jnz _BreakCallerStateKeepingEax
    ret

    .globl _QEL_Init
    .def _QEL_Init; .scl 2; .type 32; .endef
_QEL_Init:
    pushl 4(%esp)
    call _InitAndSayBytesToRemove
    addl $4, %esp
    popl %ecx
    addl %eax, %esp
    xorl %eax, %eax
    jmp *%ecx

    .globl _CallWithCleanup
    .def _CallWithCleanup; .scl 2; .type 32; .endef
_CallWithCleanup:
    pushl $_ReleaseLockOnUnwind
    pushl %fs:0
    movl %esp, %fs:0
    call *12(%esp)
    popl %fs:0
    addl $4, %esp
    ret

    .section .drectve
    .ascii " -export:QEL_GetStatus -export:QEL_Init"
)");

#elif defined(__x86_64__)

asm(R"(
    .text
    .globl QEL_GetStatus
    .def QEL_GetStatus; .scl 2; .type 32; .endef
    .seh_proc QEL_GetStatus
QEL_GetStatus:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    leaq 32(%rsp), %rcx
    callq GetStatusAndSayWhetherToBreak
    movl 32(%rsp), %ecx
    addq $40, %rsp
    testl %eax, %eax
    jnz BreakCallerState
    movl %ecx, %eax
    retq
    .seh_endproc

    .globl CallWithCleanup
    .def CallWithCleanup; .scl 2; .type 32; .endef
    .seh_proc CallWithCleanup
CallWithCleanup:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    callq *%rcx
    nop
    addq $40, %rsp
    retq
    .seh_handler ReleaseLockOnUnwind, @unwind
    .seh_endproc

    .section .drectve
    .ascii " -export:QEL_GetStatus"
)");

#else
#error "The scripted device knows only i686 and x86_64."
#endif
