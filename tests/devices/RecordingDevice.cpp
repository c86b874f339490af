// Recording stand-in for qelapi2.dll: logs every call and reports a status that tests set.
// Variants leave out an entry point, need a driver library (directly, through another, or beside
// a side-by-side runtime), fail their initialisation, or hang in a call holding the loader's
// lock, so that tests can see how the tool copes.
#include <windows.h>

#include <mutex>
#include <string>

#if defined(NEEDS_DRIVER)
extern "C" __declspec(dllimport) int __cdecl QELDRV_Open();
#elif defined(NEEDS_RUNTIME_AND_DRIVER)
extern "C" __declspec(dllimport) int __cdecl RuntimeHelper();
extern "C" __declspec(dllimport) int __cdecl QELDRV_Open();
#elif defined(NEEDS_MIDDLE)
extern "C" __declspec(dllimport) int __cdecl QELMID_Open();
#endif

#if defined(FAILS_INITIALISATION)
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID)
{
    return Reason != DLL_PROCESS_ATTACH;
}
#elif defined(FAULTS_IN_INITIALISATION)
// An initialisation that reads through a null pointer, as a bug would have it.
volatile int* volatile NullAddress = nullptr;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID)
{
    if (Reason == DLL_PROCESS_ATTACH)
        return *NullAddress;
    return TRUE;
}
#elif defined(HANDLES_FAULT_IN_INITIALISATION)
// An initialisation that reads through a null pointer in a frame whose handler goes on after the
// read, as __try/__except (which GCC lacks) would, and then fails: the fault was its own affair.
// ReadNullHandled, in assembly below, returns 0 after its fault at NullRead, a two-byte read.
extern "C" int ReadNullHandled();
extern "C" const char NullRead[];

extern "C" EXCEPTION_DISPOSITION SkipNullRead(EXCEPTION_RECORD* Record, void*, CONTEXT* Context, void*)
{
    if ((Record->ExceptionFlags & EXCEPTION_UNWINDING) || Record->ExceptionAddress != NullRead)
        return ExceptionContinueSearch;
#if defined(__i386__)
    Context->Eip += 2;
#else
    Context->Rip += 2;
#endif
    return ExceptionContinueExecution;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID)
{
    return Reason != DLL_PROCESS_ATTACH || ReadNullHandled() != 0;
}

// On i686 the frame is a record on the FS:[0] chain; on x86_64 a language handler of the function.
#if defined(__i386__)
asm(R"(
    .text
    .globl _ReadNullHandled
    .globl _NullRead
_ReadNullHandled:
    pushl $_SkipNullRead
    pushl %fs:0
    movl %esp, %fs:0
    xorl %eax, %eax
_NullRead:
    movl (%eax), %eax
    popl %fs:0
    addl $4, %esp
    ret
)");
#else
asm(R"(
    .text
    .globl ReadNullHandled
    .globl NullRead
    .def ReadNullHandled; .scl 2; .type 32; .endef
    .seh_proc ReadNullHandled
ReadNullHandled:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    xorl %eax, %eax
NullRead:
    movl (%rax), %eax
    nop
    addq $40, %rsp
    retq
    .seh_handler SkipNullRead, @except
    .seh_endproc
)");
#endif
#elif defined(RAISES_IN_INITIALISATION)
// An initialisation that throws a C++ exception as another compiler's runtime does, which nothing
// catches: the exception's address is in the system's RaiseException, not in the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID)
{
    if (Reason == DLL_PROCESS_ATTACH) {
        const ULONG_PTR Arguments[] = {0x19930520, 0, 0};  // the runtime's magic, no object, no type
        RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 3, Arguments);
    }
    return TRUE;
}
#elif defined(HANGS_IN_INITIALISATION)
// An initialisation that waits for a device that never answers.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID)
{
    if (Reason == DLL_PROCESS_ATTACH)
        Sleep(INFINITE);
    return TRUE;
}
#endif

#if defined(HANGS_LOADING_A_LIBRARY)
volatile int* volatile NullAddress = nullptr;

DWORD WINAPI FaultAtOnce(void*)
{
    return *NullAddress;
}
#endif

namespace {
// Tests may read the log from another thread than the one the tool polls on.
std::mutex LogLock;
std::string Log;
std::string LogSnapshot;
int CurrentStatus = 0;

void Record(const std::string& Line)
{
    std::lock_guard Guard(LogLock);
    if (!Log.empty()) {
        Log += '\n';
    }
    Log += Line;
}
}  // namespace

#ifndef WITHOUT_QEL_Init
extern "C" __declspec(dllexport) int __stdcall QEL_Init(int Mode)
{
    Record("QEL_Init(" + std::to_string(Mode) + ")");
#if defined(NEEDS_DRIVER)
    return QELDRV_Open();
#elif defined(NEEDS_RUNTIME_AND_DRIVER)
    // The runtime first, so that it comes first among the imports too.
    const int Runtime = RuntimeHelper();
    return Runtime + QELDRV_Open();
#elif defined(NEEDS_MIDDLE)
    return QELMID_Open();
#else
    return 0;
#endif
}
#endif

#ifndef WITHOUT_Mode_SwitchToAT
extern "C" __declspec(dllexport) int __stdcall Mode_SwitchToAT()
{
    Record("Mode_SwitchToAT");
    return 0;
}
#endif

#ifndef WITHOUT_QEL_GetStatus
extern "C" __declspec(dllexport) int __stdcall QEL_GetStatus()
{
    Record("QEL_GetStatus");
#if defined(HANGS_LOADING_A_LIBRARY)
    // A thread of its own faults; once that thread has ended, the call loads qelhang.dll from the
    // working folder, whose initialisation never returns: it hangs holding the loader's lock.
    if (HANDLE Thread = CreateThread(nullptr, 0, FaultAtOnce, nullptr, 0, nullptr)) {
        WaitForSingleObject(Thread, INFINITE);
        CloseHandle(Thread);
    }
    LoadLibraryW(L"qelhang.dll");
#endif
    std::lock_guard Guard(LogLock);
    return CurrentStatus;
}
#endif

#ifndef WITHOUT_QEL_Restart
extern "C" __declspec(dllexport) int __stdcall QEL_Restart()
{
    Record("QEL_Restart");
    return 0;
}
#endif

// The returned text stays valid until the next call, because it is a copy the tool's calls cannot change.
extern "C" __declspec(dllexport) const char* __stdcall Recording_Log()
{
    std::lock_guard Guard(LogLock);
    LogSnapshot = Log;
    return LogSnapshot.c_str();
}

extern "C" __declspec(dllexport) void __stdcall Recording_Clear()
{
    std::lock_guard Guard(LogLock);
    Log.clear();
}

extern "C" __declspec(dllexport) void __stdcall Recording_SetStatus(int Status)
{
    std::lock_guard Guard(LogLock);
    CurrentStatus = Status;
}
