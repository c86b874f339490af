// GuardedCall, the assembly frame that makes a guarded call, as the guard's C++ side sees it: one
// frame for each processor (GuardedCallX86.cpp, GuardedCallX64.cpp), and what they leave.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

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
// each register, in the order of RegisterNames (ConventionBreaches.cpp): the assembly sets bit 1
// (value 2) for the first. The top bit is set afterwards, on i686, for a call that removed from
// the stack neither all its arguments nor none of them.
enum TChange : std::uint32_t { DirectionFlag = 1, WrongCleanup = 1u << 31 };

extern "C" {
// Calls Function with the first Count of the four Arguments; fills Outcome.
void GuardedCall(const void* Function, const std::uintptr_t* Arguments, unsigned Count, TCallOutcome* Outcome);
// The frame's handler (GuardHandler.cpp).
EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD* Record, void* Frame, CONTEXT* Context, void* Dispatcher);
}

// The outcome of the call whose frame the system hands the handler.
TCallOutcome* OutcomeOf(void* Frame);

#if defined(__i386__)
// Has the system unwind the frames above the guard's record Frame, then resumes in GuardedCall.
extern "C" [[noreturn]] void UnwindToGuard(void* Frame, EXCEPTION_RECORD* Record);
// The offset into the thread's block (at FS) of the guard's thread slot, where GuardedCall keeps
// the way back to its frame; 0 if none was free among the first 64.
extern "C" std::uint32_t GuardSlotOffset;
#elif defined(__x86_64__)
// Where the system resumes after it has unwound the frames above GuardedCall's.
extern "C" char GuardedCallResume[];
// GuardedCall keeps no slot here: the system finds its frame through the unwind tables.
constexpr std::uint32_t GuardSlotOffset = 0;
#else
#error "The fault guard knows only i686 and x86_64."
#endif

// A word of the thread's block (at FS) on i686. GuardedCall changes two and puts them back on its
// way out: the head of the exception registration list (FS:[0]), where its record goes, and its
// own slot (GuardSlotOffset). A fault's unwinding puts them back as well; but one of our C++
// exceptions passes through GuardedCall with neither, and leaves both changed. x86_64 has no such
// words: nothing is read there, and nothing written.
constexpr std::uint32_t ChainHeadOffset = 0;

inline void* ThreadBlockWord([[maybe_unused]] std::uint32_t Offset)
{
#if defined(__i386__)
    void* Value;
    asm volatile("movl %%fs:(%1), %0" : "=r"(Value) : "r"(Offset));
    return Value;
#else
    return nullptr;
#endif
}

inline void SetThreadBlockWord([[maybe_unused]] std::uint32_t Offset, [[maybe_unused]] void* Value)
{
#if defined(__i386__)
    asm volatile("movl %0, %%fs:(%1)" : : "r"(Value), "r"(Offset) : "memory");
#endif
}
