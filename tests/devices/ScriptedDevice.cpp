// Scriptable stand-in for qelapi2.dll, steered by files beside it: call log, status and faults on demand.
// Built twice: with the standard calling convention of library entry points, and with the C one
// (DEVICE_CALL=__cdecl), whose functions leave their arguments on the caller's stack.
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>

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

class TDevice {
public:
    TDevice() : FFolder(OwnFolder()), FStatus(FFolder + L"status.txt"), FFaults(FFolder + L"fault.txt")
    {
        FLog = CreateFileW((FFolder + L"calls.log").c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
        QueryPerformanceFrequency(&FFrequency);
    }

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

    // The fault that fault.txt names for this entry point: "access", "divide" or empty.
    std::string FaultFor(const std::string& EntryPoint)
    {
        std::lock_guard Guard(FLock);
        std::istringstream Lines(FFaults.Content());
        for (std::string Line; std::getline(Lines, Line);) {
            std::istringstream Words(Line);
            std::string Name, Kind;
            if (Words >> Name >> Kind && Name == EntryPoint)
                return Kind;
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

// Logs the call, then raises what fault.txt asks for, every time it is asked for: "access",
// "divide", "overflow" (of the stack), "breakpoint" (a stray int3) or "foreign-throw" (a C++
// exception as another compiler's runtime throws it).
void Enter(const std::string& EntryPoint, const std::string& Call)
{
    Device().Record(Call);
    const std::string Fault = Device().FaultFor(EntryPoint);
    if (Fault == "access") {
        FaultSink = *NullAddress;
    } else if (Fault == "divide") {
        FaultSink = Dividend / ZeroDivisor;
    } else if (Fault == "overflow") {
        FaultSink = Recurse(0);
    } else if (Fault == "breakpoint") {
        asm volatile("int3");
    } else if (Fault == "foreign-throw") {
        const ULONG_PTR Arguments[] = {0x19930520, 0, 0};  // the runtime's magic, no object, no type
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, Arguments);
    }
}

}  // namespace

#ifndef DEVICE_CALL
#define DEVICE_CALL __stdcall
#endif

extern "C" __declspec(dllexport) int DEVICE_CALL QEL_Init(int Mode)
{
    Enter("QEL_Init", "QEL_Init(" + std::to_string(Mode) + ")");
    return 0;
}

extern "C" __declspec(dllexport) int DEVICE_CALL Mode_SwitchToAT()
{
    Enter("Mode_SwitchToAT", "Mode_SwitchToAT");
    return 0;
}

extern "C" __declspec(dllexport) int DEVICE_CALL QEL_GetStatus()
{
    Enter("QEL_GetStatus", "QEL_GetStatus");
    return Device().Status();
}

extern "C" __declspec(dllexport) int DEVICE_CALL QEL_Restart()
{
    Enter("QEL_Restart", "QEL_Restart");
    return 0;
}
