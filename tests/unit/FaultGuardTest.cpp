// The fault guard: processor faults inside guarded calls come back as exceptions that name the
// fault, and the program's state is intact afterwards.
#include "FaultGuard.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

// Addresses the compiler cannot see through, so that the faults really happen at run time.
volatile std::uintptr_t NullAddress = 0;
volatile std::uintptr_t LowAddress = 0x10;
volatile int Zero = 0;

__attribute__((noinline)) int ReadNull()
{
    return *reinterpret_cast<volatile int*>(NullAddress);
}

__attribute__((noinline)) int WriteLow()
{
    *reinterpret_cast<volatile int*>(LowAddress) = 1;
    return 0;
}

__attribute__((noinline)) int DivideByZero()
{
    return 100 / Zero;
}

std::wstring HexAddress(std::uintptr_t Address)
{
    wchar_t Text[32];
    swprintf(Text, 32, L"%0*llX", static_cast<int>(sizeof(void*) * 2), static_cast<unsigned long long>(Address));
    return Text;
}

std::string Narrow(const std::wstring& Text)
{
    return std::string(Text.begin(), Text.end());
}

bool StartsWith(const std::wstring& Text, const std::wstring& Start)
{
    return Text.rfind(Start, 0) == 0;
}

__attribute__((noinline)) int Breakpoint()
{
    asm volatile("int3");
    return 0;
}

__attribute__((noinline)) int SingleStep()
{
    // The trap flag makes the processor stop after the next instruction.
#if defined(__i386__)
    asm volatile("pushfl\n\torl $0x100, (%%esp)\n\tpopfl\n\tnop" ::: "memory", "cc");
#else
    asm volatile("pushfq\n\torq $0x100, (%%rsp)\n\tpopfq\n\tnop" ::: "memory", "cc");
#endif
    return 0;
}

__attribute__((noinline)) int IllegalInstruction()
{
    asm volatile("ud2");
    return 0;
}

__attribute__((noinline)) int PrivilegedInstruction()
{
    asm volatile("hlt");
    return 0;
}

__attribute__((noinline)) int FloatingPointDivision()
{
    // Unmasked, division by zero traps instead of giving infinity; the guard must mask it again.
    // Each build divides as its compiler does: i686 code on the x87 unit, x86_64 code with SSE.
#if defined(__i386__)
    std::uint16_t Control;
    asm volatile("fnstcw %0" : "=m"(Control));
    Control &= ~0x4u;
    asm volatile("fldcw %0" : : "m"(Control));
    // The x87 unit reports the fault at the next instruction that waits for it.
    asm volatile("fld1\n\tfldz\n\tfdivrp\n\tfwait\n\tfstp %%st(0)" ::: "memory", "st");
    return 0;
#else
    std::uint32_t Control;
    asm volatile("stmxcsr %0" : "=m"(Control));
    Control &= ~0x200u;
    asm volatile("ldmxcsr %0" : : "m"(Control));
    volatile double Numerator = 1.0, Denominator = 0.0;
    return static_cast<int>(Numerator / Denominator);
#endif
}

// What another compiler's runtime does for "throw".
__attribute__((noinline)) int ThrowOfAnotherRuntime()
{
    RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 0;
}

__attribute__((noinline)) int SoftwareException()
{
    RaiseException(0xE0001234, 0, 0, nullptr);
    return 0;
}

// Endless recursion of small frames, as a library's bug would have it.
__attribute__((noinline)) int Recurse(int Depth)
{
    volatile char Frame[64];
    Frame[0] = static_cast<char>(Depth);
    if (Depth < 0)  // never: it only tells the compiler that the recursion could end
        return 0;
    return Recurse(Depth + 1) + Frame[0];
}

int OverflowStack()
{
    return Recurse(0);
}

bool IsAccessViolation(const EExternal& Error)
{
    return dynamic_cast<const EAccessViolation*>(&Error) != nullptr;
}

bool IsDivisionByZero(const EExternal& Error)
{
    return dynamic_cast<const EDivByZero*>(&Error) != nullptr;
}

bool IsPlainExternal(const EExternal& Error)
{
    return !IsAccessViolation(Error) && !IsDivisionByZero(Error);
}

TEST(FaultGuard, EveryUnhandledExceptionBecomesOneThatNamesItsKindAddressAndModule)
{
    const std::wstring InThisModule = L" in module 'FaultGuardTest.exe'";
    const std::wstring InTheSystem = L", during a call into 'FaultGuardTest.exe'";
    struct {
        const char* Name;
        int (*Function)();
        std::wstring Start, Contains, End;
        bool (*IsExpectedClass)(const EExternal&);
    } Cases[] = {
        {"read of null", &ReadNull, L"Access violation at address ", InThisModule,
         L". Read of address " + HexAddress(0), &IsAccessViolation},
        {"write", &WriteLow, L"Access violation at address ", InThisModule, L". Write of address " + HexAddress(0x10),
         &IsAccessViolation},
        {"division by zero", &DivideByZero, L"Division by zero at address ", InThisModule, L"", &IsDivisionByZero},
        {"stack overflow", &OverflowStack, L"Stack overflow at address ", InThisModule, L"", &IsPlainExternal},
        {"breakpoint", &Breakpoint, L"Breakpoint at address ", InThisModule, L"", &IsPlainExternal},
        {"single step", &SingleStep, L"Single step at address ", InThisModule, L"", &IsPlainExternal},
        {"illegal instruction", &IllegalInstruction, L"Illegal instruction at address ", InThisModule, L"",
         &IsPlainExternal},
        {"privileged instruction", &PrivilegedInstruction, L"Privileged instruction at address ", InThisModule, L"",
         &IsPlainExternal},
        {"floating-point division", &FloatingPointDivision, L"Floating point ", InThisModule, L"", &IsPlainExternal},
        {"another runtime's C++ exception", &ThrowOfAnotherRuntime,
         L"C++ exception of another compiler's runtime (code E06D7363) at address ", InTheSystem, L"",
         &IsPlainExternal},
        {"software exception", &SoftwareException, L"External exception E0001234 at address ", InTheSystem, L"",
         &IsPlainExternal},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        try {
            CallGuarded(Case.Function);
            ADD_FAILURE() << "no exception";
        } catch (const EExternal& Error) {
            const std::wstring& Message = Error.Message();
            EXPECT_TRUE(StartsWith(Message, Case.Start)) << Narrow(Message);
            EXPECT_NE(Message.find(Case.Contains), std::wstring::npos) << Narrow(Message);
            EXPECT_TRUE(Message.ends_with(Case.End)) << Narrow(Message);
            EXPECT_TRUE(Case.IsExpectedClass(Error)) << Narrow(Message);
        }
        // The guard puts the floating-point state back: this must give infinity, not trap.
        volatile double Zero = 0.0;
        EXPECT_EQ(1.0 / Zero, std::numeric_limits<double>::infinity());
    }
}

TEST(FaultGuard, SurvivesEveryStackOverflowInARow)
{
    volatile int Canary = 0x5EED;
    for (int Round = 0; Round < 25; ++Round) {
        SCOPED_TRACE(Round);
        try {
            CallGuarded(&OverflowStack);
            ADD_FAILURE() << "no exception";
        } catch (const EExternal& Error) {
            ASSERT_TRUE(StartsWith(Error.Message(), L"Stack overflow at address ")) << Narrow(Error.Message());
            ASSERT_EQ(Error.Message().find(L"cannot take another"), std::wstring::npos) << Narrow(Error.Message());
        }
    }
    EXPECT_EQ(Canary, 0x5EED);
    EXPECT_EQ(CallGuarded([] { return 7; }), 7) << "a guard still works after the overflows";
}

// A function that leaves its argument on the stack, called through a pointer that says the
// callee removes it: each call would shift the caller's stack by one argument.
extern "C" __attribute__((noinline, cdecl)) int TwiceLeavingTheArgument(int Value)
{
    return Value * 2;
}

TEST(FaultGuard, ArgumentsLeftOnTheStackDoNotShiftTheCaller)
{
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "x86_64 has one calling convention: no callee removes its arguments there";
    using TStandardCall = int(__stdcall*)(int);
    const auto Twice = reinterpret_cast<TStandardCall>(reinterpret_cast<void*>(&TwiceLeavingTheArgument));
    volatile int Canary = 0x5EED;
    int Sum = 0;
    for (int Round = 0; Round < 1000; ++Round)
        Sum += CallGuarded(Twice, Round);
    EXPECT_EQ(Sum, 999 * 1000);
    EXPECT_EQ(Canary, 0x5EED);
}

TEST(FaultGuard, ManyFaultsInARowLeaveStackAndFloatingPointIntact)
{
    volatile int Canary = 0x5EED;
    volatile double Third = 1.0 / 3.0;
    int Caught = 0;
    for (int Round = 0; Round < 2000; ++Round) {
        try {
            CallGuarded(Round % 2 ? &ReadNull : &DivideByZero);
        } catch (const EExternal&) {
            ++Caught;
        }
    }
    EXPECT_EQ(Caught, 2000);
    EXPECT_EQ(Canary, 0x5EED);
    EXPECT_DOUBLE_EQ(Third * 3.0, 1.0);
    EXPECT_EQ(CallGuarded([] { return 7; }), 7) << "a guard still works after the faults";
}

TEST(FaultGuard, NestedGuardsAndCppExceptionsPassThrough)
{
    // An inner guard catches its own fault; the outer call then completes normally.
    const int Result = CallGuarded([] {
        try {
            CallGuarded(&ReadNull);
        } catch (const EAccessViolation&) {
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(Result, 1);

    // A C++ exception crosses a guard untouched, and leaves no guard behind.
    EXPECT_THROW(CallGuarded([] { throw Exception(L"plain"); }), Exception);
    EXPECT_THROW(CallGuarded(&DivideByZero), EDivByZero);

    // A fault outside every guard is no business of ours: only the system's own handlers apply.
    EXPECT_EQ(CallGuarded([](int Value) { return Value * 2; }, 21), 42);
}

}  // namespace
