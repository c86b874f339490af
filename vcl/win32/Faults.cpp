// The fault guard: processor faults inside outside code become EExternal exceptions.
//
// A guard records where to resume (__builtin_setjmp) and arms a frame-based handler that the
// system consults only when the code inside did not handle the fault itself. The handler
// resumes at the guard, which puts the system's state back and throws. On i686 the handler is a
// record on the FS:[0] chain; on x86_64 it is the language handler of a small assembly frame,
// found through the unwind tables like any other.
#include "SysUtils.h"
#include "win32/Win32.h"

#include <float.h>

#include <cstdio>

namespace {

#if defined(__i386__)
struct TSehRecord {
    TSehRecord* Next;
    void* Handler;
};
#endif

struct TGuard {
#if defined(__i386__)
    TSehRecord Record;
#else
    void* ExceptionList;
#endif
    void* Resume[5];
    TGuard* Outer;
    EXCEPTION_RECORD Fault;
};

thread_local TGuard* InnermostGuard = nullptr;

bool IsProcessorFault(DWORD Code)
{
    switch (Code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
    case EXCEPTION_INT_OVERFLOW:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
    case EXCEPTION_DATATYPE_MISALIGNMENT:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_STACK_CHECK:
    case EXCEPTION_FLT_UNDERFLOW:
        return true;
    default:
        // Stack overflow is not among them: its guard page is gone, and going on would only
        // move the crash elsewhere.
        return false;
    }
}

std::wstring Hex(const void* Address)
{
    wchar_t Text[32];
    std::swprintf(Text, std::size(Text), L"%0*llX", static_cast<int>(sizeof(void*) * 2),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(Address)));
    return Text;
}

std::wstring ModuleOf(const void* Address)
{
    HMODULE Module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<const wchar_t*>(Address), &Module))
        return L"";
    wchar_t Path[MAX_PATH] = {};
    GetModuleFileNameW(Module, Path, MAX_PATH);
    std::wstring Name(Path);
    return Name.substr(Name.find_last_of(L"\\/") + 1);
}

[[noreturn]] void ThrowFault(const EXCEPTION_RECORD& Fault)
{
    const void* Address = Fault.ExceptionAddress;
    const std::wstring Module = ModuleOf(Address);
    const std::wstring Where =
        L" at address " + Hex(Address) + (Module.empty() ? L"" : L" in module '" + Module + L"'");
    switch (Fault.ExceptionCode) {
    case EXCEPTION_ACCESS_VIOLATION: {
        const ULONG_PTR Kind = Fault.NumberParameters >= 2 ? Fault.ExceptionInformation[0] : 0;
        const wchar_t* Operation = Kind == 1 ? L"Write of" : Kind == 8 ? L"Execution of" : L"Read of";
        const void* Target =
            Fault.NumberParameters >= 2 ? reinterpret_cast<const void*>(Fault.ExceptionInformation[1]) : nullptr;
        throw EAccessViolation(L"Access violation" + Where + L". " + Operation + L" address " + Hex(Target),
                               Fault.ExceptionCode);
    }
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        throw EDivByZero(L"Division by zero" + Where, Fault.ExceptionCode);
    case EXCEPTION_INT_OVERFLOW:
        throw EExternal(L"Integer overflow" + Where, Fault.ExceptionCode);
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
        throw EExternal(L"Invalid instruction" + Where, Fault.ExceptionCode);
    default:
        if (Fault.ExceptionCode >= EXCEPTION_FLT_DENORMAL_OPERAND && Fault.ExceptionCode <= EXCEPTION_FLT_UNDERFLOW)
            throw EExternal(L"Floating point fault" + Where, Fault.ExceptionCode);
        wchar_t Code[16];
        std::swprintf(Code, std::size(Code), L"%08lX", Fault.ExceptionCode);
        throw EExternal(L"External exception " + std::wstring(Code) + Where, Fault.ExceptionCode);
    }
}

} // namespace

// Called by the system while it looks for a handler of an exception inside a guard.
extern "C" EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD* Record, void*, CONTEXT*, void*)
{
    constexpr DWORD Unwinding = 0x2 | 0x4;  // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
    TGuard* Guard = InnermostGuard;
    if ((Record->ExceptionFlags & Unwinding) || !Guard || !IsProcessorFault(Record->ExceptionCode))
        return ExceptionContinueSearch;
    Guard->Fault = *Record;
    __builtin_longjmp(Guard->Resume, 1);
}

namespace {

// The head of the thread's exception registration list: FS:[0] on i686, GS:[0] on x86_64.
void* ChainHead()
{
    void* Head;
#if defined(__i386__)
    asm volatile("movl %%fs:0, %0" : "=r"(Head));
#else
    asm volatile("movq %%gs:0, %0" : "=r"(Head));
#endif
    return Head;
}

void SetChainHead(void* Head)
{
#if defined(__i386__)
    asm volatile("movl %0, %%fs:0" : : "r"(Head) : "memory");
#else
    asm volatile("movq %0, %%gs:0" : : "r"(Head) : "memory");
#endif
}

#if defined(__i386__)

void Arm(TGuard& Guard)
{
    Guard.Record.Next = static_cast<TSehRecord*>(ChainHead());
    Guard.Record.Handler = reinterpret_cast<void*>(&GuardHandler);
    SetChainHead(&Guard.Record);
}

// After a fault the dispatcher's own records are still on the chain: back to the guard's.
void Disarm(TGuard& Guard)
{
    SetChainHead(Guard.Record.Next);
}

void CallArmed(void (*Thunk)(void*), void* Context)
{
    Thunk(Context);
}

#elif defined(__x86_64__)

// Windows keeps nothing on this list on x86_64, but Wine links its own dispatcher frames into
// it, and those are left behind when the handler resumes at the guard.
void Arm(TGuard& Guard)
{
    Guard.ExceptionList = ChainHead();
}

void Disarm(TGuard& Guard)
{
    SetChainHead(Guard.ExceptionList);
}

} // namespace

// A frame whose language handler is GuardHandler; it calls Thunk(Context).
extern "C" void GuardedFrame(void (*Thunk)(void*), void* Context);
asm(R"(
    .text
    .globl GuardedFrame
    .def GuardedFrame; .scl 2; .type 32; .endef
    .seh_proc GuardedFrame
GuardedFrame:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    addq $40, %rsp
    retq
    .seh_handler GuardHandler, @except
    .seh_endproc
)");

namespace {

void CallArmed(void (*Thunk)(void*), void* Context)
{
    GuardedFrame(Thunk, Context);
}

#else
#error "The fault guard knows only i686 and x86_64."
#endif

// Runs the armed call; a C++ exception from inside leaves the guard disarmed as well.
__attribute__((noinline)) void RunArmed(TGuard& Guard, void (*Thunk)(void*), void* Context)
{
    InnermostGuard = &Guard;
    Arm(Guard);
    try {
        CallArmed(Thunk, Context);
    } catch (...) {
        Disarm(Guard);
        InnermostGuard = Guard.Outer;
        throw;
    }
    Disarm(Guard);
    InnermostGuard = Guard.Outer;
}

// Returns false when a fault ended the call; the guard then holds it. No exception is thrown
// from this frame itself: it holds the resume point, which unwinding need not understand.
__attribute__((noinline)) bool RunResumable(TGuard& Guard, void (*Thunk)(void*), void* Context)
{
    Guard.Outer = InnermostGuard;
    if (__builtin_setjmp(Guard.Resume) == 0) {
        RunArmed(Guard, Thunk, Context);
        return true;
    }
    // Resumed by GuardHandler after a fault.
    Disarm(Guard);
    InnermostGuard = Guard.Outer;
    _fpreset();
    return false;
}

} // namespace

void RunGuarded(void (*Thunk)(void*), void* Context)
{
    TGuard Guard{};
    if (!RunResumable(Guard, Thunk, Context))
        ThrowFault(Guard.Fault);
}
