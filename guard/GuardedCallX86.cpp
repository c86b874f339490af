// The guarded call's frame on i686: GuardedCall, with its record on the thread's FS:[0] chain,
// the way back to the frame after a fault (UnwindToGuard), the thread slot that finds the frame
// whatever the call did to the stack pointer, and the load configuration that lists the record's
// handler for SafeSEH. Built for i686 alone (guard/CMakeLists.txt).
#include "GuardedCall.h"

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

// The guard's record on the FS:[0] chain is the frame that the system hands the handler.
TCallOutcome* OutcomeOf(void* Frame)
{
    return *reinterpret_cast<TCallOutcome**>(static_cast<char*>(Frame) + 8);
}

namespace {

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
