// BreakCallerState(Value) returns Value with every register that the caller may expect kept
// overwritten and the direction flag set, as a library that breaks the calling convention would.
// From C: extern "C" std::uintptr_t BreakCallerState(std::uintptr_t Value). Each register gets a
// value of its own, so that a test can tell which one was not put back.

#if defined(__i386__)

// cdecl: Value at 4(%esp), the caller removes it.
    .text
    .globl _BreakCallerState
    .def _BreakCallerState; .scl 2; .type 32; .endef
_BreakCallerState:
    movl 4(%esp), %eax
// A second entry with Value already in EAX, for a tail jump from a function without arguments:
// that one has no stack slot of its own to pass Value in, and writing above its return address
// would overwrite the caller's frame.
    .globl _BreakCallerStateKeepingEax
_BreakCallerStateKeepingEax:
    movl $0x11111111, %ebx
    movl $0x22222222, %ebp
    movl $0x33333333, %esi
    movl $0x44444444, %edi
    std
    ret

#elif defined(__x86_64__)

// Microsoft x64: Value in RCX. XMMn is filled with the byte 0x90 + n.
.macro FillXmm Number
    movl $(0x01010101 * (0x90 + \Number)), %r10d
    movd %r10d, %xmm\Number
    pshufd $0, %xmm\Number, %xmm\Number
.endm

    .text
    .globl BreakCallerState
    .def BreakCallerState; .scl 2; .type 32; .endef
BreakCallerState:
    movq $0x1111111111111111, %rbx
    movq $0x2222222222222222, %rbp
    movq $0x3333333333333333, %rsi
    movq $0x4444444444444444, %rdi
    movq $0x5555555555555555, %r12
    movq $0x6666666666666666, %r13
    movq $0x7777777777777777, %r14
    movq $0x8888888888888888, %r15
    FillXmm 6
    FillXmm 7
    FillXmm 8
    FillXmm 9
    FillXmm 10
    FillXmm 11
    FillXmm 12
    FillXmm 13
    FillXmm 14
    FillXmm 15
    movq %rcx, %rax
    std
    ret

#else
#error "BreakCallerState knows only i686 and x86_64."
#endif
