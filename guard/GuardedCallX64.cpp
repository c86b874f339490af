// The guarded call's frame on x86_64: GuardedCall, whose language handler the system finds
// through the unwind tables, and GuardedCallResume, where it resumes after a fault. Built for
// x86_64 alone (guard/CMakeLists.txt).
#include "GuardedCall.h"

// There is one calling convention here: the first four arguments travel in registers, and the
// caller owns the stack. The frame's language handler is GuardHandler. The system resumes at
// GuardedCallResume after unwinding, with the stack pointer as it is during the call. The frame,
// from the stack pointer up: the callee's 32 bytes of home space, the outcome's address at 32,
// XMM6-XMM15 at 48-207, and the pushed registers from R15 at 216 to RBP at 272.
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

// The call's outcome is kept in GuardedCall's frame, which the system hands the handler.
TCallOutcome* OutcomeOf(void* Frame)
{
    return *reinterpret_cast<TCallOutcome**>(static_cast<char*>(Frame) + 32);
}
