// The fault guard: whatever exception outside code leaves unhandled becomes an EExternal, and
// whatever state it breaks is put back.
//
// GuardedCall, a few lines of assembly for each processor, makes the call. It saves the
// registers that the calling convention makes the callee preserve, and afterwards tells which
// ones the callee changed before it restores them all. Its frame carries the handler that the
// system consults when the code inside leaves an exception unhandled: on i686 a record on the
// FS:[0] chain, on x86_64 the frame's language handler, found through the unwind tables. The
// handler finds the call's outcome from its frame alone, has the system unwind the frames above
// it, so that their handlers for unwinding run (what they are, on each build: FaultGuard.h), and
// resumes in GuardedCall, which returns as if the call had.
#include "FaultGuard.h"

#include "CallWatch.h"
#include "FaultSnapshot.h"
#include "Faults.h"
#include "Modules.h"

#include <malloc.h>

#include <csignal>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace {

// What GuardedCall leaves for its caller; the assembly knows these offsets.
struct TCallOutcome {
    std::uintptr_t Result;
    std::uint32_t Changes;               // TChange bits
    std::uint32_t ArgumentBytesRemoved;  // i686 only
    std::uint32_t Faulted;
    EXCEPTION_RECORD Fault;
};
static_assert(offsetof(TCallOutcome, Result) == 0 && offsetof(TCallOutcome, Changes) == sizeof(void*) &&
              offsetof(TCallOutcome, ArgumentBytesRemoved) == sizeof(void*) + 4);

// What a call changed that it had to leave as it was: bit 0 the direction flag, then a bit for
// each register, in the order of these names: the assembly sets bit 1 (value 2) for the first.
// The top bit is set afterwards, on i686, for a call that removed from the stack neither all
// its arguments nor none of them.
enum TChange : std::uint32_t { DirectionFlag = 1, WrongCleanup = 1u << 31 };
#if defined(__i386__)
constexpr const wchar_t* RegisterNames[] = {L"EBX", L"ESI", L"EDI", L"EBP"};
#else
constexpr const wchar_t* RegisterNames[] = {L"RBX",   L"RBP",   L"RSI",   L"RDI",   L"R12",   L"R13",
                                            L"R14",   L"R15",   L"XMM6",  L"XMM7",  L"XMM8",  L"XMM9",
                                            L"XMM10", L"XMM11", L"XMM12", L"XMM13", L"XMM14", L"XMM15"};
#endif

}  // namespace

extern "C" {
// Calls Function with the first Count of the four Arguments; fills Outcome.
void GuardedCall(const void* Function, const std::uintptr_t* Arguments, unsigned Count, TCallOutcome* Outcome);
EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD* Record, void* Frame, CONTEXT* Context, void* Dispatcher);
}

#if defined(__i386__)

// A function may remove its arguments itself (stdcall) or leave them (cdecl), may remove more
// than it was passed (a wrong prototype), and may leave any register changed, EBP included. So
// the way back to the frame is kept off the stack, in a thread slot of the guard's own
// (GuardSlotOffset, into the thread's block at FS); a guarded call made inside another keeps
// the outer one's in its frame and puts it back. The arguments go to a place aligned to 32
// bytes below the frame, found again from the frame's address, and how far above it the stack
// pointer was after the call tells how many bytes the function removed. The frame is described
// to the unwinder, so that a C++ exception of ours can pass through it. The record on the FS:[0]
// chain is { next, handler, outcome }, with the slot's previous value above it and the saved
// registers above that; EBP points to the caller's, 28 bytes above the record, during the call.
extern "C" [[noreturn]] void UnwindToGuard(void* Frame, EXCEPTION_RECORD* Record);
extern "C" std::uint32_t GuardSlotOffset;
asm(R"(
    .text
    .globl _GuardedCall
    .def _GuardedCall; .scl 2; .type 32; .endef
_GuardedCall:
    .cfi_startproc
    pushl %ebp
    .cfi_def_cfa_offset 8
    .cfi_offset %ebp, -8
    movl %esp, %ebp
    .cfi_def_cfa_register %ebp
    pushl %ebx
    .cfi_offset %ebx, -12
    pushl %esi
    .cfi_offset %esi, -16
    pushl %edi
    .cfi_offset %edi, -20
    movl _GuardSlotOffset, %eax
    pushl %fs:(%eax)
    pushl 20(%ebp)
    pushl $_GuardHandler
    pushl %fs:0
    movl %esp, %fs:0
    movl %esp, %fs:(%eax)
    subl $64, %esp
    andl $-32, %esp
    movl 12(%ebp), %edx
    movl 16(%ebp), %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    movl (%edx,%ecx,4), %eax
    movl %eax, (%esp,%ecx,4)
    jmp 1b
2:  call *8(%ebp)
    # Nothing may be pushed, nor an exception raised, before the stack pointer is back: where
    # the function removed more than its arguments, it points into the caller's frames.
    movl %esp, %edx
    movl _GuardSlotOffset, %ecx
    movl %fs:(%ecx), %esp
    fwait
    leal -64(%esp), %ecx
    andl $-32, %ecx
    subl %ecx, %edx
    movl 8(%esp), %ecx
    movl %eax, 0(%ecx)
    movl %edx, 8(%ecx)
    movl %ecx, %edx
    pushfl
    popl %ecx
    shrl $10, %ecx
    andl $1, %ecx
    cld
    cmpl 24(%esp), %ebx
    je 3f
    orl $2, %ecx
3:  cmpl 20(%esp), %esi
    je 3f
    orl $4, %ecx
3:  cmpl 16(%esp), %edi
    je 3f
    orl $8, %ecx
3:  leal 28(%esp), %eax
    cmpl %eax, %ebp
    je 3f
    orl $16, %ecx
3:  movl %ecx, 4(%edx)
GuardedCallDisarm:
    popl %fs:0
    addl $8, %esp
    movl _GuardSlotOffset, %ecx
    popl %fs:(%ecx)
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    .cfi_def_cfa %esp, 4
    ret
    .cfi_endproc

    .globl _UnwindToGuard
    .def _UnwindToGuard; .scl 2; .type 32; .endef
_UnwindToGuard:
    movl 4(%esp), %eax
    movl 8(%esp), %edx
    pushl %eax
    pushl $0
    pushl %edx
    pushl $4f
    pushl %eax
    call _RtlUnwind@16
    # RtlUnwind returns here, with its arguments removed: what is on the stack now is the
    # record's address, pushed first, which is all that is needed to resume.
4:  popl %esp
    # Whatever state the fault left, the direction flag is clear again before any code of ours
    # runs: that the system clears it for a handler is not the guard's promise to make.
    cld
    jmp GuardedCallDisarm
)");

// Windows calls a handler on the FS:[0] chain only if the image lists it in the handler table
// of its load configuration (SafeSEH), or if the image has no such table at all. So the image's
// load configuration lists GuardHandler, our one handler: the first 72 bytes of the structure,
// up to the table and its length, all others zero. The linker here neither builds the table nor
// points the image's directory at the load configuration: cmake/SafeSeh.cmake does that.
asm(R"(
    .section .rdata,"dr"
    .globl __load_config_used
    .p2align 2
__load_config_used:
    .long 72
    .fill 15, 4, 0
    .long SafeExceptionHandlers
    .long 1
SafeExceptionHandlers:
    .rva _GuardHandler
)");

namespace {

// The guard's record on the FS:[0] chain is the frame that the system hands the handler.
TCallOutcome* OutcomeOf(void* Frame)
{
    return *reinterpret_cast<TCallOutcome**>(static_cast<char*>(Frame) + 8);
}

// A thread's first 64 slots lie in its block at this offset from FS.
constexpr std::uint32_t FirstThreadSlot = 0xE10, ThreadSlotsInBlock = 64;

std::uint32_t TakeGuardSlot()
{
    const DWORD Index = TlsAlloc();
    return Index < ThreadSlotsInBlock ? FirstThreadSlot + Index * 4 : 0;
}

}  // namespace

// Taken before main, while few slots are in use; 0 if none was free among the first 64.
std::uint32_t GuardSlotOffset = TakeGuardSlot();

#elif defined(__x86_64__)

// There is one calling convention here: the first four arguments travel in registers, and the
// caller owns the stack. The frame's language handler is GuardHandler. The system resumes at
// GuardedCallResume after unwinding, with the stack pointer as it is during the call. The frame,
// from the stack pointer up: the callee's 32 bytes of home space, the outcome's address at 32,
// XMM6-XMM15 at 48-207, and the pushed registers from R15 at 216 to RBP at 272.
extern "C" char GuardedCallResume[];
asm(R"(
    .macro GuardPush register
    pushq %\register
    .seh_pushreg %\register
    .endm
    .macro GuardSaveVector register, offset
    movdqa %\register, \offset(%rsp)
    .seh_savexmm %\register, \offset
    .endm
    # Sets bit in ECX when the register differs from what is saved at offset.
    .macro GuardCompareRegister register, offset, bit
    cmpq \offset(%rsp), %\register
    je 1f
    orl $\bit, %ecx
1:
    .endm
    .macro GuardCompareVector register, offset, bit
    movdqa \offset(%rsp), %xmm0
    pcmpeqb %\register, %xmm0
    pmovmskb %xmm0, %edx
    cmpl $0xFFFF, %edx
    je 1f
    orl $\bit, %ecx
1:
    .endm

    .text
    .globl GuardedCall
    .def GuardedCall; .scl 2; .type 32; .endef
    .seh_proc GuardedCall
GuardedCall:
    GuardPush rbp
    GuardPush rbx
    GuardPush rsi
    GuardPush rdi
    GuardPush r12
    GuardPush r13
    GuardPush r14
    GuardPush r15
    subq $216, %rsp
    .seh_stackalloc 216
    GuardSaveVector xmm6, 48
    GuardSaveVector xmm7, 64
    GuardSaveVector xmm8, 80
    GuardSaveVector xmm9, 96
    GuardSaveVector xmm10, 112
    GuardSaveVector xmm11, 128
    GuardSaveVector xmm12, 144
    GuardSaveVector xmm13, 160
    GuardSaveVector xmm14, 176
    GuardSaveVector xmm15, 192
    .seh_endprologue
    movq %r9, 32(%rsp)
    movq %rcx, %rax
    movq 16(%rdx), %r8
    movq 24(%rdx), %r9
    movq (%rdx), %rcx
    movq 8(%rdx), %rdx
    callq *%rax
    fwait
    pushfq
    popq %rcx
    shrq $10, %rcx
    andl $1, %ecx
    cld
    GuardCompareRegister rbx, 264, 0x2
    GuardCompareRegister rbp, 272, 0x4
    GuardCompareRegister rsi, 256, 0x8
    GuardCompareRegister rdi, 248, 0x10
    GuardCompareRegister r12, 240, 0x20
    GuardCompareRegister r13, 232, 0x40
    GuardCompareRegister r14, 224, 0x80
    GuardCompareRegister r15, 216, 0x100
    GuardCompareVector xmm6, 48, 0x200
    GuardCompareVector xmm7, 64, 0x400
    GuardCompareVector xmm8, 80, 0x800
    GuardCompareVector xmm9, 96, 0x1000
    GuardCompareVector xmm10, 112, 0x2000
    GuardCompareVector xmm11, 128, 0x4000
    GuardCompareVector xmm12, 144, 0x8000
    GuardCompareVector xmm13, 160, 0x10000
    GuardCompareVector xmm14, 176, 0x20000
    GuardCompareVector xmm15, 192, 0x40000
    movq 32(%rsp), %rdx
    movq %rax, 0(%rdx)
    movl %ecx, 8(%rdx)
    .globl GuardedCallResume
GuardedCallResume:
    # Resumed after a fault: the direction flag as the normal return leaves it, whatever the
    # fault left.
    cld
    movdqa 48(%rsp), %xmm6
    movdqa 64(%rsp), %xmm7
    movdqa 80(%rsp), %xmm8
    movdqa 96(%rsp), %xmm9
    movdqa 112(%rsp), %xmm10
    movdqa 128(%rsp), %xmm11
    movdqa 144(%rsp), %xmm12
    movdqa 160(%rsp), %xmm13
    movdqa 176(%rsp), %xmm14
    movdqa 192(%rsp), %xmm15
    addq $216, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rdi
    popq %rsi
    popq %rbx
    popq %rbp
    retq
    .seh_handler GuardHandler, @except
    .seh_endproc
)");

namespace {

// The call's outcome is kept in GuardedCall's frame, which the system hands the handler.
TCallOutcome* OutcomeOf(void* Frame)
{
    return *reinterpret_cast<TCallOutcome**>(static_cast<char*>(Frame) + 32);
}

// GuardedCall keeps no slot here: the system finds its frame through the unwind tables.
constexpr std::uint32_t GuardSlotOffset = 0;

}  // namespace

#else
#error "The fault guard knows only i686 and x86_64."
#endif

namespace {

// Floating-point settings: the x87 control word and the SSE control and status register.
struct TFloatingPointSettings {
    std::uint16_t ControlWord;
    std::uint32_t SseControl;

    static TFloatingPointSettings Current()
    {
        TFloatingPointSettings Settings{};
        asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(Settings.ControlWord), "=m"(Settings.SseControl));
        return Settings;
    }

    // The same settings, whatever flags the operations since have raised.
    bool SameAs(const TFloatingPointSettings& Other) const
    {
        constexpr std::uint32_t SseFlags = 0x3F;
        return ControlWord == Other.ControlWord && (SseControl & ~SseFlags) == (Other.SseControl & ~SseFlags);
    }

    // Clears the x87 unit (its stack and its exceptions) and makes these the settings.
    void Load() const { asm volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(ControlWord), "m"(SseControl)); }
};

// The last fault of one function on this thread, for telling a repeat.
struct TLastFault {
    const void* Function;
    DWORD Code;
    HMODULE Module;
};

// A few functions, the most recent last; the oldest makes room for a new one.
template <class TItem>
struct TRecentFunctions {
    TItem Items[8];
    size_t Count;

    TItem* Find(const void* Function)
    {
        for (size_t Index = 0; Index < Count; ++Index)
            if (Items[Index].Function == Function)
                return &Items[Index];
        return nullptr;
    }
    void Add(const TItem& Item)
    {
        if (Count == std::size(Items))
            std::copy(Items + 1, Items + Count--, Items);
        Items[Count++] = Item;
    }
    void Remove(const void* Function)
    {
        if (TItem* Item = Find(Function))
            std::copy(Item + 1, Items + Count--, Item);
    }
};

struct TWarnedFunction {
    const void* Function;
};

// What the guard keeps per thread, all zero at first. Reaching a thread-local variable costs a
// call here, so a guarded call looks it up once; and it needs no constructor, which would cost
// another call at every access.
struct TThreadState {
    bool PreparedForStackOverflow;
    bool OutsideSettingsKnown;
    // What outside code left at the end of its last call on this thread.
    TFloatingPointSettings OutsideSettings;
    // The functions whose last call faulted: empty unless a function keeps faulting.
    TRecentFunctions<TLastFault> LastFaults;
    // The functions that broke the calling convention, which the user has been told about.
    TRecentFunctions<TWarnedFunction> Reported;
    // Where the thread's guarded calls are marked; null when nobody watches them.
    TCallWatch* Watch;
    // How many guarded calls the thread is in, and whether one of them is ending in abort().
    unsigned GuardedCalls;
    bool Aborting;
    // The outermost of them: its function, and its name where it was given one.
    const void* OutermostFunction;
    const wchar_t* OutermostName;
};
thread_local TThreadState ThreadState;

// Outside code whose runtime meets a failure that it cannot handle calls the C runtime's abort(),
// which ends the whole program: a failed assertion, or on i686 any C++ exception that leaves it,
// since there each module's runtime unwinds only the frames of its own module. abort() raises
// SIGABRT first, and inside a guarded call the handler turns it into an exception that the guard
// catches; on a thread of outside code's whose faults end just that thread, into one that ends
// the thread. Anywhere else abort() goes on as before.
//
// Each C runtime keeps its own handlers: the handler is set in the one that the program shares
// with libraries built with mingw-w64 (msvcrt.dll), and in the universal one that libraries built
// with Microsoft's compilers since 2015 use (ucrtbase.dll). The latter is loaded from the system
// folder for that, before any library, so that an abort() in a library's initialisation is caught
// as well; where it does not exist, no library can use it.
using TSignalHandler = void (*)(int);
using TSignalFunction = TSignalHandler(__cdecl*)(int, TSignalHandler);
TSignalFunction RuntimeSignals[] = {&signal, nullptr};

void CatchAbort(int);

void SetAbortHandlers()
{
    for (const TSignalFunction Signal : RuntimeSignals)
        if (Signal)
            Signal(SIGABRT, &CatchAbort);
}

void CatchAbort(int)
{
    TThreadState& Thread = ThreadState;
    // A second abort() while the first is on its way to the guard (from a frame of the code's
    // that allows no exception through, say) would only repeat itself.
    if (Thread.Aborting || !(Thread.GuardedCalls || CatchesFaultsOfThisThread()))
        return;
    Thread.Aborting = true;
    SetAbortHandlers();  // a runtime forgets its handler once it has called it
    RaiseException(AbortInOutsideCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

bool CatchAbortInEveryRuntime()
{
    if (const HMODULE Universal = LoadLibraryExW(L"ucrtbase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        RuntimeSignals[1] = SystemFunction<TSignalFunction>(Universal, "signal");
    SetAbortHandlers();
    return true;
}

[[maybe_unused]] const bool AbortCaught = CatchAbortInEveryRuntime();

// The linker's name for the start of this program's image, its headers first.
extern "C" const BYTE __ImageBase[];

}  // namespace

bool IsInOwnImage(const void* Address)
{
    const BYTE* const Base = __ImageBase;
    const auto& Headers =
        *reinterpret_cast<const IMAGE_NT_HEADERS*>(Base + reinterpret_cast<const IMAGE_DOS_HEADER*>(Base)->e_lfanew);
    const auto* At = static_cast<const BYTE*>(Address);
    return At >= Base && At < Base + Headers.OptionalHeader.SizeOfImage;
}

namespace {

// GCC's unwinder on x86_64 raises these codes to carry a C++ exception through the frames, with
// the exception's header as the first parameter. Ours must reach the handlers that our code set
// up. A library built with GCC raises the same codes for its own exceptions, which our handlers
// must never take for ours: the header names the function that frees the exception, which lies
// in the runtime that threw it, ours being linked into this image.
bool IsGccException(const EXCEPTION_RECORD& Record)
{
    constexpr DWORD Throw = 0x20474343, Unwind = 0x21474343, Forced = 0x22474343;  // "GCC"
    const DWORD Code = Record.ExceptionCode;
    return (Code == Throw || Code == Unwind || Code == Forced) && Record.NumberParameters >= 1;
}

bool IsOwnCppException(const EXCEPTION_RECORD& Record)
{
    if (!IsGccException(Record))
        return false;
    struct {
        std::uint64_t Class;
        const void* Cleanup;
    } Header{};
    // Read without trusting the pointer: code may raise any code with any parameters.
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(Record.ExceptionInformation[0]),
                             &Header, sizeof(Header), nullptr) &&
           IsInOwnImage(Header.Cleanup);
}

// A word of the thread's block (at FS) on i686. GuardedCall changes two and puts them back on its
// way out: the head of the exception registration list (FS:[0]), where its record goes, and its
// own slot (GuardSlotOffset). A fault's unwinding puts them back as well; but one of our C++
// exceptions passes through GuardedCall with neither, and leaves both changed. x86_64 has no such
// words: nothing is read there, and nothing written.
constexpr std::uint32_t ChainHeadOffset = 0;

void* ThreadBlockWord([[maybe_unused]] std::uint32_t Offset)
{
#if defined(__i386__)
    void* Value;
    asm volatile("movl %%fs:(%1), %0" : "=r"(Value) : "r"(Offset));
    return Value;
#else
    return nullptr;
#endif
}

void SetThreadBlockWord([[maybe_unused]] std::uint32_t Offset, [[maybe_unused]] void* Value)
{
#if defined(__i386__)
    asm volatile("movl %0, %%fs:(%1)" : : "r"(Value), "r"(Offset) : "memory");
#endif
}

// Whether the x87 unit's stack holds values: a function that returns an integer leaves it empty.
bool X87StackInUse()
{
    std::uint16_t Status;
    asm volatile("fnstsw %0" : "=m"(Status));
    constexpr int TopShift = 11;
    return ((Status >> TopShift) & 7) != 0;
}

// The stack space that a thread keeps for handling its own overflow.
constexpr ULONG StackGuarantee = 64 * 1024;

// A stack overflow is found when the stack reaches a guard page near its end, and reported on
// the stack that is left. Under Wine a thread's stack is committed in full, with one guard page
// at its end: too little room to report the overflow on x86_64, where the process then dies.
// So where the top page of the space kept for overflows is committed and unguarded, it becomes
// the guard page. Where the stack grows page by page (as on Windows), that space is not
// committed yet and the system guards it itself. Says whether it armed the page.
bool ArmStackLimit()
{
    MEMORY_BASIC_INFORMATION Stack{}, Page{};
    if (!VirtualQuery(&Stack, &Stack, sizeof(Stack)))
        return false;
    SYSTEM_INFO System{};
    GetSystemInfo(&System);
    auto* const Limit = static_cast<char*>(Stack.AllocationBase) + StackGuarantee;
    DWORD Previous = 0;
    return VirtualQuery(Limit, &Page, sizeof(Page)) && Page.State == MEM_COMMIT && Page.Protect == PAGE_READWRITE &&
           VirtualProtect(Limit, System.dwPageSize, PAGE_READWRITE | PAGE_GUARD, &Previous);
}

void PrepareForStackOverflow()
{
    ULONG Size = StackGuarantee;
    SetThreadStackGuarantee(&Size);
    ArmStackLimit();
}

// After an overflow the guard page is gone, and the next overflow would find no limit and end
// the process. Says whether the stack has its limit again.
bool RestoreStackLimit()
{
    // The runtime's own way walks the guard page down one page at a time from where the stack
    // is now, a fault for every page: under Wine some 25 ms, where arming our limit is enough.
    return ArmStackLimit() || _resetstkoflw() != 0;
}

// The name under which Function's module exports it, or empty text. The export table is read
// as outside data: a module is mapped whole, and every address in it must lie inside the
// mapping, with room for what is read there.
std::wstring ExportNameOf(HMODULE Module, const void* Function)
{
    const auto* Base = reinterpret_cast<const BYTE*>(Module);
    const auto& Dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(Base);
    if (Dos.e_lfanew <= 0)
        return L"";
    const auto& Headers = *reinterpret_cast<const IMAGE_NT_HEADERS*>(Base + Dos.e_lfanew);
    const std::uint64_t ImageSize = Headers.OptionalHeader.SizeOfImage;
    const auto Inside = [&](std::uint64_t Address, std::uint64_t Size) {
        return Address <= ImageSize && Size <= ImageSize - Address;
    };
    if (!Inside(static_cast<std::uint64_t>(Dos.e_lfanew), sizeof(IMAGE_NT_HEADERS)) ||
        Headers.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT)
        return L"";
    const IMAGE_DATA_DIRECTORY& Directory = Headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (Directory.VirtualAddress == 0 || !Inside(Directory.VirtualAddress, sizeof(IMAGE_EXPORT_DIRECTORY)))
        return L"";
    const auto& Exports = *reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Base + Directory.VirtualAddress);
    if (!Inside(Exports.AddressOfFunctions, std::uint64_t{Exports.NumberOfFunctions} * sizeof(DWORD)) ||
        !Inside(Exports.AddressOfNames, std::uint64_t{Exports.NumberOfNames} * sizeof(DWORD)) ||
        !Inside(Exports.AddressOfNameOrdinals, std::uint64_t{Exports.NumberOfNames} * sizeof(WORD)))
        return L"";
    const auto* Functions = reinterpret_cast<const DWORD*>(Base + Exports.AddressOfFunctions);
    const auto* Names = reinterpret_cast<const DWORD*>(Base + Exports.AddressOfNames);
    const auto* Ordinals = reinterpret_cast<const WORD*>(Base + Exports.AddressOfNameOrdinals);
    const auto Address = static_cast<DWORD>(static_cast<const BYTE*>(Function) - Base);
    for (DWORD Index = 0; Index < Exports.NumberOfNames; ++Index) {
        if (Ordinals[Index] >= Exports.NumberOfFunctions || Functions[Ordinals[Index]] != Address ||
            !Inside(Names[Index], 1))
            continue;
        const auto* Name = reinterpret_cast<const char*>(Base + Names[Index]);
        return Utf8ToWide(std::string(Name, strnlen(Name, static_cast<size_t>(ImageSize - Names[Index]))));
    }
    return L"";
}

// The registers among Changes, in the order of RegisterNames.
std::vector<std::wstring> ChangedRegisterNames(std::uint32_t Changes)
{
    std::vector<std::wstring> Names;
    for (size_t Index = 0; Index < std::size(RegisterNames); ++Index)
        if (Changes & (2u << Index))
            Names.push_back(RegisterNames[Index]);
    return Names;
}

}  // namespace

std::vector<std::wstring> RegisterBreaches(const std::vector<std::wstring>& ChangedRegisters, bool DirectionFlagSet)
{
    std::vector<std::wstring> Breaches;
    if (!ChangedRegisters.empty())
        Breaches.push_back(L"does not preserve " +
                           std::wstring(ChangedRegisters.size() == 1 ? L"register " : L"registers ") +
                           ListOf(ChangedRegisters));
    if (DirectionFlagSet)
        Breaches.push_back(L"returns with the direction flag set");
    return Breaches;
}

namespace {

// "QEL_GetStatus of qelapi2.dll does not preserve register EBX and returns with the direction
// flag set. ..."
std::wstring ChangesWarning(const void* Function, const TCallOutcome& Outcome, unsigned Count)
{
    const HMODULE Module = ModuleHandleOf(Function);
    const std::wstring Name = Module ? ExportNameOf(Module, Function) : L"";
    const std::wstring ModuleName = ModuleOf(Function);
    std::wstring Text = Name.empty() ? L"The function at address " + HexAddress(Function) : Name;
    if (!ModuleName.empty())
        Text += L" of " + ModuleName;
    std::vector<std::wstring> Faults =
        RegisterBreaches(ChangedRegisterNames(Outcome.Changes), (Outcome.Changes & DirectionFlag) != 0);
    if (Outcome.Changes & WrongCleanup)
        Faults.push_back(L"removes " + std::to_wstring(Outcome.ArgumentBytesRemoved) +
                         L" bytes from the stack, where its arguments take " + std::to_wstring(Count * 4));
    return Text + L" " + ListOf(Faults) + L". " + ProgramName() +
           L" protects itself, but other programs that use this library may crash";
}

// Tells the user once per function that it broke the calling convention.
void ReportChanges(TThreadState& Thread, const void* Function, const TCallOutcome& Outcome, unsigned Count)
{
    if (Thread.Reported.Find(Function))
        return;
    Thread.Reported.Add({Function});
    if (ReportOutsideCodeWarning)
        ReportOutsideCodeWarning(ChangesWarning(Function, Outcome, Count));
}

// Notes the fault as Function's last one, and says whether it repeats the one before.
bool NoteFault(TThreadState& Thread, const void* Function, const EXCEPTION_RECORD& Fault)
{
    const TLastFault Last{Function, Fault.ExceptionCode, ModuleHandleOf(Fault.ExceptionAddress)};
    if (TLastFault* Known = Thread.LastFaults.Find(Function)) {
        const bool Repeat = Known->Code == Last.Code && Known->Module == Last.Module;
        *Known = Last;
        return Repeat;
    }
    Thread.LastFaults.Add(Last);
    return false;
}

[[noreturn]] void ThrowFault(const EXCEPTION_RECORD& Fault, const void* Function, const wchar_t* Name, bool Repeat,
                             bool StackRestored)
{
    if (Fault.ExceptionCode == EndInOutsideCode) {
        // Stopped on its way: what it asked for is the whole story, with no fault's address.
        const std::wstring Call = CallName(Function, Name);
        throw EExternal(Call + L" called " + EndingCall(Fault) + L". " + ProgramName() +
                            L" ended the call there and goes on; other programs that use this library would end "
                            L"at this point",
                        Repeat, Fault.ExceptionCode, Fault.ExceptionAddress);
    }
    std::wstring Message = FaultSummary(Fault);
    // A software exception is raised inside the system's RaiseException: name whose call it was.
    const std::wstring Module = ModuleOf(Fault.ExceptionAddress), Called = ModuleOf(Function);
    if (!Called.empty() && CompareStringOrdinal(Module.c_str(), -1, Called.c_str(), -1, TRUE) != CSTR_EQUAL)
        Message += L", during a call into " + Called;
    Message += FaultDetail(Fault);
    const DWORD Code = Fault.ExceptionCode;
    const void* const Address = Fault.ExceptionAddress;
    switch (Code) {
        case EXCEPTION_ACCESS_VIOLATION:
            throw EAccessViolation(Message, Repeat, Code, Address);
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
            throw EDivByZero(Message, Repeat, Code, Address);
        case EXCEPTION_STACK_OVERFLOW:
            if (!StackRestored)
                Message += L". The stack cannot take another overflow: restart the program";
            throw EExternal(Message, Repeat, Code, Address);
        default:
            throw EExternal(Message, Repeat, Code, Address);
    }
}

// Out of line and cold: only a checker asks for it, and inlined it lengthened every guarded call
// by some 6 ns (GuardCost).
[[gnu::noinline, gnu::cold]] void FillEffects(const TCallOutcome& Outcome, const TFloatingPointSettings& Entered,
                                              const TFloatingPointSettings& Left, TCallEffects& Effects)
{
    Effects.ChangedRegisters = ChangedRegisterNames(Outcome.Changes);
    Effects.DirectionFlagSet = (Outcome.Changes & DirectionFlag) != 0;
#if defined(__i386__)
    Effects.ArgumentBytesRemoved = Outcome.ArgumentBytesRemoved;
#else
    Effects.ArgumentBytesRemoved = 0;
#endif
    constexpr std::uint32_t SseFlags = 0x3F;
    Effects.X87ControlBefore = Entered.ControlWord;
    Effects.X87ControlAfter = Left.ControlWord;
    Effects.SseControlBefore = Entered.SseControl & ~SseFlags;
    Effects.SseControlAfter = Left.SseControl & ~SseFlags;
}

}  // namespace

void (*ReportOutsideCodeWarning)(const std::wstring& Message) = nullptr;

// Called by the system while it looks for a handler of an exception inside a guarded call.
extern "C" EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD* Record, void* Frame, CONTEXT* Fault,
                                              void* Dispatcher)
{
    constexpr DWORD Unwinding = 0x2 | 0x4;  // EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND
    if ((Record->ExceptionFlags & Unwinding) || IsOwnCppException(*Record))
        return ExceptionContinueSearch;
    TakeFaultSnapshot(*Record, *Fault);
    TCallOutcome& Outcome = *OutcomeOf(Frame);
    Outcome.Fault = *Record;
    Outcome.Faulted = 1;
#if defined(__i386__)
    (void)Dispatcher;
    UnwindToGuard(Frame, Record);
#else
    auto& Context = *static_cast<DISPATCHER_CONTEXT*>(Dispatcher);
    // A GCC runtime's frames unwind an exception of their own runtime's code only towards a
    // handler that the runtime chose itself: any other exception lets their cleanups run and
    // go on unwinding to here.
    constexpr DWORD UnwindCode = 0xC0000027;  // STATUS_UNWIND
    EXCEPTION_RECORD Unwind{};
    Unwind.ExceptionCode = UnwindCode;
    Unwind.ExceptionAddress = Record->ExceptionAddress;
    EXCEPTION_RECORD* const Unwound = IsGccException(*Record) ? &Unwind : Record;
    RtlUnwindEx(Frame, GuardedCallResume, Unwound, nullptr, Context.ContextRecord, Context.HistoryTable);
    return ExceptionContinueSearch;  // never reached: the unwinding resumes in GuardedCall
#endif
}

void WatchGuardedCalls(TCallWatch* Watch)
{
    ThreadState.Watch = Watch;
}

bool InGuardedCall() noexcept
{
    return ThreadState.GuardedCalls != 0;
}

std::wstring GuardedCallInProgress()
{
    const TThreadState& Thread = ThreadState;
    if (!Thread.GuardedCalls)
        return L"";
    return CallName(Thread.OutermostFunction, Thread.OutermostName);
}

void NoteMessageAnswered() noexcept
{
    const TThreadState& Thread = ThreadState;
    if (Thread.GuardedCalls && Thread.Watch)
        Thread.Watch->NoteAnswered();
}

std::uintptr_t RunGuarded(const void* Function, const std::uintptr_t (&Arguments)[4], unsigned Count,
                          TCallEffects* Effects, const wchar_t* Name)
{
    TThreadState& Thread = ThreadState;
    if (!Thread.PreparedForStackOverflow) {
        PrepareForStackOverflow();
        PrepareFaultSnapshots();
        Thread.PreparedForStackOverflow = true;
    }
    const TFloatingPointSettings Own = TFloatingPointSettings::Current();
    if (!Thread.OutsideSettingsKnown) {
        Thread.OutsideSettings = Own;
        Thread.OutsideSettingsKnown = true;
    }
    if (!Thread.OutsideSettings.SameAs(Own))
        Thread.OutsideSettings.Load();
    TFloatingPointSettings Entered;
    if (Effects)
        Entered = Thread.OutsideSettings;

#if defined(__i386__)
    if (!GuardSlotOffset)
        throw EExternal(L"The fault guard found no free thread slot, and cannot call outside code");
#endif
    void* const Chain = ThreadBlockWord(ChainHeadOffset);
    void* const Slot = ThreadBlockWord(GuardSlotOffset);
    TCallOutcome Outcome;  // GuardedCall fills the rest
    Outcome.Faulted = 0;
    TCallWatch* const Watch = Thread.Watch;
    // The watchdog looks from another process, where only a lasting name can be read.
    if (Watch)
        Watch->Enter(Function, KeptCallName(Function, Name));
    if (Thread.GuardedCalls++ == 0) {
        Thread.OutermostFunction = Function;
        Thread.OutermostName = Name;
    }
    try {
        GuardedCall(Function, Arguments, Count, &Outcome);
    } catch (...) {
        // One of our own C++ exceptions, from a function of ours called through the guard.
        --Thread.GuardedCalls;
        if (Watch)
            Watch->Leave();
        SetThreadBlockWord(ChainHeadOffset, Chain);
        SetThreadBlockWord(GuardSlotOffset, Slot);
        Own.Load();
        throw;
    }
    --Thread.GuardedCalls;
    // An abort() on its way to the guard ends here, whether the guard took it or the code handled it.
    Thread.Aborting = false;
    if (Watch)
        Watch->Leave();
    const DWORD LastError = GetLastError();

    if (Outcome.Faulted) {
        Own.Load();
        const bool Repeat = NoteFault(Thread, Function, Outcome.Fault);
        const bool StackRestored = Outcome.Fault.ExceptionCode != EXCEPTION_STACK_OVERFLOW || RestoreStackLimit();
        ThrowFault(Outcome.Fault, Function, Name, Repeat, StackRestored);
    }
    Thread.OutsideSettings = TFloatingPointSettings::Current();
    if (Effects)
        FillEffects(Outcome, Entered, Thread.OutsideSettings, *Effects);
    if (!Thread.OutsideSettings.SameAs(Own) || X87StackInUse())
        Own.Load();
    if (Thread.LastFaults.Count)
        Thread.LastFaults.Remove(Function);
#if defined(__i386__)
    if (Outcome.ArgumentBytesRemoved != 0 && Outcome.ArgumentBytesRemoved != Count * 4)
        Outcome.Changes |= WrongCleanup;
#endif
    if (Outcome.Changes)
        ReportChanges(Thread, Function, Outcome, Count);
    SetLastError(LastError);
    return Outcome.Result;
}
