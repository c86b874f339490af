// The fault guard: processor faults inside guarded calls come back as exceptions that name the
// fault, and whatever the code called did to the program's state is undone.
#include "FaultGuard.h"
#include "Narrow.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

// Returns Value with every register that its caller may keep values in overwritten, and with
// the direction flag set (BreakCallerState.S).
extern "C" std::uintptr_t BreakCallerState(std::uintptr_t Value);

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

// Divides by zero on the x87 unit with that exception unmasked, and leaves the fault pending:
// the unit reports it at the next instruction that waits for it. The quotient stays on the
// unit's stack, because popping it would be such an instruction.
__attribute__((noinline)) int LeaveFloatingPointFaultPending()
{
    std::uint16_t Control;
    asm volatile("fnstcw %0" : "=m"(Control));
    Control &= ~0x4u;
    asm volatile("fldcw %0" : : "m"(Control));
    asm volatile("fld1\n\tfldz\n\tfdivrp" ::: "memory");
    return 0;
}

__attribute__((noinline)) int FloatingPointDivision()
{
    // Unmasked, division by zero traps instead of giving infinity; the guard must mask it again.
    // Each build divides as its compiler does: i686 code on the x87 unit, x86_64 code with SSE.
#if defined(__i386__)
    LeaveFloatingPointFaultPending();
    asm volatile("fwait");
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

// A failed assertion ends so.
__attribute__((noinline)) int CallAbort()
{
    std::abort();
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
    const std::wstring InThisModule = L" in module FaultGuardTest.exe";
    const std::wstring InTheSystem = L", during a call into FaultGuardTest.exe";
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
        {"abort()", &CallAbort,
         L"Call of abort() (a failed assertion, or a C++ exception that nothing caught) at address ", InTheSystem, L"",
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

// And one that removes all four of its arguments, the most that the guard passes.
__attribute__((noinline)) int __stdcall SumRemovingTheArguments(int First, int Second, int Third, int Fourth)
{
    return First + Second + Third + Fourth;
}

TEST(FaultGuard, ArgumentsLeftOnTheStackOrRemovedDoNotShiftTheCaller)
{
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "x86_64 has one calling convention: no callee removes its arguments there";
    using TStandardCall = int(__stdcall*)(int);
    const auto Twice = reinterpret_cast<TStandardCall>(reinterpret_cast<void*>(&TwiceLeavingTheArgument));
    volatile int Canary = 0x5EED;
    int Sum = 0, Total = 0;
    for (int Round = 0; Round < 1000; ++Round) {
        Sum += CallGuarded(Twice, Round);
        Total += CallGuarded(&SumRemovingTheArguments, Round, 1, 2, 3);
    }
    EXPECT_EQ(Sum, 999 * 1000);
    EXPECT_EQ(Total, 999 * 1000 / 2 + 6 * 1000);
    EXPECT_EQ(Canary, 0x5EED);
}

#if defined(__i386__)
// Functions of one argument that remove Bytes from the stack as they return, as a wrong
// prototype makes them do: ReturnRemoving<Bytes>(Value) returns Value.
#define RETURN_REMOVING(Bytes)                                            \
    asm(".text\n.globl _ReturnRemoving" #Bytes "@4\n_ReturnRemoving" #Bytes \
        "@4:\n"                                                             \
        "    movl 4(%esp), %eax\n    ret $" #Bytes "\n");                   \
    extern "C" int __stdcall ReturnRemoving##Bytes(int)
RETURN_REMOVING(0);
RETURN_REMOVING(4);
RETURN_REMOVING(8);
RETURN_REMOVING(32);
RETURN_REMOVING(40);
RETURN_REMOVING(100);
RETURN_REMOVING(4096);
#endif

TEST(FaultGuard, AnyStackCleanupIsMeasuredAndUndoneAndAWrongOneIsToldOnce)
{
#if defined(__i386__)
    const struct {
        int(__stdcall* Function)(int);
        unsigned Bytes;
    } Cases[] = {{&ReturnRemoving0, 0},      {&ReturnRemoving4, 4},   {&ReturnRemoving8, 8},
                 {&ReturnRemoving32, 32},    {&ReturnRemoving40, 40}, {&ReturnRemoving100, 100},
                 {&ReturnRemoving4096, 4096}};
    std::vector<std::wstring> Warnings;
    const auto Previous = std::exchange(ReportOutsideCodeWarning, nullptr);
    static std::vector<std::wstring>* Told;
    Told = &Warnings;
    ReportOutsideCodeWarning = [](const std::wstring& Message) { Told->push_back(Message); };
    volatile int Canary = 0x5EED;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Bytes);
        for (int Round = 0; Round < 3; ++Round) {
            TCallEffects Effects;
            EXPECT_EQ(CallGuardedObserving(&Effects, Case.Function, 1000 + Round), 1000 + Round);
            EXPECT_EQ(Effects.ArgumentBytesRemoved, Case.Bytes);
        }
    }
    ReportOutsideCodeWarning = Previous;
    EXPECT_EQ(Canary, 0x5EED);
    // None for the two conventions, and one for each function that removes anything else.
    ASSERT_EQ(Warnings.size(), 5u);
    EXPECT_TRUE(Warnings[0].starts_with(L"The function at address " +
                                        HexAddress(reinterpret_cast<std::uintptr_t>(&ReturnRemoving8)) +
                                        L" of FaultGuardTest.exe removes 8 bytes from the stack, where its arguments "
                                        L"take 4. FaultGuardTest protects itself"))
        << Narrow(Warnings[0]);
    EXPECT_NE(Warnings[4].find(L" removes 4096 bytes from the stack, where its arguments take 4."), std::wstring::npos)
        << Narrow(Warnings[4]);
#else
    GTEST_SKIP() << "x86_64 has one calling convention: no callee removes its arguments there";
#endif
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

    // After all that, a plain call still passes its argument and returns its result.
    EXPECT_EQ(CallGuarded([](int Value) { return Value * 2; }, 21), 42);
}

// The head of the thread's exception registration list, which i686 alone has.
void* ChainHead()
{
    void* Head = nullptr;
#if defined(__i386__)
    asm volatile("movl %%fs:0, %0" : "=r"(Head));
#endif
    return Head;
}

TEST(FaultGuard, LeavesTheExceptionRegistrationListAsItFoundIt)
{
    if (sizeof(void*) == 8)
        GTEST_SKIP() << "x86_64 has no exception registration list: handlers are found through unwind tables";
    void* const Head = ChainHead();
    EXPECT_THROW(CallGuarded(&ReadNull), EAccessViolation);
    EXPECT_EQ(ChainHead(), Head) << "after a fault";
    EXPECT_THROW(CallGuarded(&OverflowStack), EExternal);
    EXPECT_EQ(ChainHead(), Head) << "after a stack overflow";
    EXPECT_THROW(CallGuarded([] { throw Exception(L"ours"); }), Exception);
    EXPECT_EQ(ChainHead(), Head) << "after one of our exceptions crossed the guard";
    CallGuarded([] {
        try {
            CallGuarded(&DivideByZero);
        } catch (const EDivByZero&) {
        }
        CallGuarded([] { return 0; });
    });
    EXPECT_EQ(ChainHead(), Head) << "after nested guards";
    EXPECT_THROW(CallGuarded([] { CallGuarded(&ReadNull); }), EAccessViolation);
    EXPECT_EQ(ChainHead(), Head) << "after a fault passed on by a nested guard";
}

std::vector<std::wstring> Warnings;

void RecordWarning(const std::wstring& Message)
{
    Warnings.push_back(Message);
}

bool DirectionFlagSet()
{
    std::uintptr_t Flags;
#if defined(__i386__)
    asm volatile("pushfl\n\tpopl %0" : "=r"(Flags));
#else
    asm volatile("pushfq\n\tpopq %0" : "=r"(Flags));
#endif
    return (Flags & 0x400) != 0;
}

// Many values live across the calls, so that the compiler keeps some of them in the registers
// that the callee must preserve: a register not put back changes the sum.
__attribute__((noinline)) std::uintptr_t SumAcrossBrokenCalls()
{
    std::uintptr_t Values[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int Round = 0; Round < 3; ++Round)
        for (std::uintptr_t& Value : Values)
            Value = Value * 3 + CallGuarded(&BreakCallerState, Value);
    std::uintptr_t Sum = 0;
    for (std::uintptr_t Value : Values)
        Sum += Value;
    return Sum;
}

DWORD WINAPI RunTest(void* Test)
{
    reinterpret_cast<void (*)()>(Test)();
    return 0;
}

// Runs Test on a thread of its own, whose guard has reported nothing yet.
void OnFreshThread(void (*Test)())
{
    HANDLE Thread = CreateThread(nullptr, 0, &RunTest, reinterpret_cast<void*>(Test), 0, nullptr);
    ASSERT_NE(Thread, nullptr);
    WaitForSingleObject(Thread, INFINITE);
    CloseHandle(Thread);
}

TEST(FaultGuard, PutsBackTheRegistersAndTheDirectionFlagAndSaysSoOncePerFunction)
{
    Warnings.clear();
    const auto Previous = std::exchange(ReportOutsideCodeWarning, &RecordWarning);
    std::uintptr_t Expected = 0;
    for (std::uintptr_t Value = 1; Value <= 8; ++Value) {
        std::uintptr_t Kept = Value;
        for (int Round = 0; Round < 3; ++Round)
            Kept = Kept * 4;
        Expected += Kept;
    }
    static std::uintptr_t Sum;
    static bool FlagLeftSet;
    OnFreshThread([] {
        Sum = SumAcrossBrokenCalls();
        FlagLeftSet = DirectionFlagSet();
        // A function that keeps the rules is not reported.
        CallGuarded([] { return 5; });
    });
    ReportOutsideCodeWarning = Previous;
    EXPECT_EQ(Sum, Expected);
    EXPECT_FALSE(FlagLeftSet);

    const std::wstring Broken = sizeof(void*) == 4 ? L"registers EBX, ESI, EDI and EBP"
                                                   : L"registers RBX, RBP, RSI, RDI, R12, R13, R14, R15, XMM6, XMM7, "
                                                     L"XMM8, XMM9, XMM10, XMM11, XMM12, XMM13, XMM14 and XMM15";
    ASSERT_EQ(Warnings.size(), 1u) << "one warning for 24 calls of one function";
    const auto Address = reinterpret_cast<std::uintptr_t>(&BreakCallerState);
    EXPECT_EQ(Warnings.front(), L"The function at address " + HexAddress(Address) +
                                    L" of FaultGuardTest.exe does not preserve " + Broken +
                                    L" and returns with the direction flag set. FaultGuardTest protects itself, but "
                                    L"other programs that use this library may crash");
}

// Floating-point settings as the processor holds them.
struct TSettings {
    std::uint16_t ControlWord;
    std::uint32_t SseControl;  // without the flags
    bool operator==(const TSettings&) const = default;
};

TSettings CurrentSettings()
{
    TSettings Settings{};
    asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(Settings.ControlWord), "=m"(Settings.SseControl));
    Settings.SseControl &= ~0x3Fu;
    return Settings;
}

// What outside code may set up for itself: every exception unmasked and rounding toward zero.
constexpr TSettings OutsideSettings = {0x0F40 | 0x0200, 0x6000};

__attribute__((noinline)) int SetOutsideSettings()
{
    const std::uint16_t ControlWord = OutsideSettings.ControlWord;
    const std::uint32_t SseControl = OutsideSettings.SseControl;
    asm volatile("fnclex\n\tfldcw %0\n\tldmxcsr %1" : : "m"(ControlWord), "m"(SseControl));
    return 0;
}

TSettings SettingsSeen;

__attribute__((noinline)) int ReadSettings()
{
    SettingsSeen = CurrentSettings();
    return 0;
}

// Puts the program's own settings back as outside code's, for the tests that follow.
__attribute__((noinline)) int SetDefaultSettings()
{
    const TSettings Default = {0x037F, 0x1F80};
    asm volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(Default.ControlWord), "m"(Default.SseControl));
    return 0;
}

std::uint16_t X87Status()
{
    std::uint16_t Status;
    asm volatile("fnstsw %0" : "=m"(Status));
    return Status;
}

// Leaves three values on the x87 unit's stack, as a function of another return type would one.
__attribute__((noinline)) int LeaveValuesOnTheX87Stack()
{
    asm volatile("fld1\n\tfld1\n\tfld1" ::: "memory");
    return 0;
}

TEST(FaultGuard, OutsideCodeKeepsItsOwnFloatingPointSettingsAndTheCallerKeepsHis)
{
    const TSettings Own = CurrentSettings();
    CallGuarded(&SetOutsideSettings);
    EXPECT_EQ(CurrentSettings(), Own) << "the caller's settings come back";
    volatile double Zero = 0.0;
    EXPECT_EQ(1.0 / Zero, std::numeric_limits<double>::infinity()) << "division by zero stays masked";

    CallGuarded(&ReadSettings);
    EXPECT_EQ(SettingsSeen, OutsideSettings) << "the next call starts with what outside code left";
    EXPECT_EQ(CurrentSettings(), Own);

    EXPECT_THROW(CallGuarded(&ReadNull), EAccessViolation);
    CallGuarded(&ReadSettings);
    EXPECT_EQ(SettingsSeen, OutsideSettings) << "a fault keeps what outside code had";

    CallGuarded(&SetDefaultSettings);
    try {
        CallGuarded(&LeaveFloatingPointFaultPending);
        ADD_FAILURE() << "the pending x87 exception was not raised inside the guard";
    } catch (const EExternal& Error) {
        EXPECT_TRUE(StartsWith(Error.Message(), L"Floating point division by zero at address "))
            << Narrow(Error.Message());
    }
    EXPECT_EQ(CurrentSettings(), Own);
    EXPECT_EQ(X87Status() & 0xBF, 0) << "an x87 exception is left pending for the caller";
    CallGuarded(&SetDefaultSettings);

    CallGuarded(&LeaveValuesOnTheX87Stack);
    EXPECT_EQ((X87Status() >> 11) & 7, 0) << "values are left on the caller's x87 stack";
}

// Sets the last error to 1234, then leaves through BreakCallerState.
extern "C" int SetLastErrorAndBreakCallerState();
#if defined(__i386__)
asm(R"(
    .text
    .globl _SetLastErrorAndBreakCallerState
_SetLastErrorAndBreakCallerState:
    pushl $1234
    call *__imp__SetLastError@4
    jmp _BreakCallerState
)");
#else
asm(R"(
    .text
    .globl SetLastErrorAndBreakCallerState
    .seh_proc SetLastErrorAndBreakCallerState
SetLastErrorAndBreakCallerState:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movl $1234, %ecx
    callq *__imp_SetLastError(%rip)
    addq $40, %rsp
    jmp BreakCallerState
    .seh_endproc
)");
#endif

TEST(FaultGuard, LeavesTheLastErrorAsTheFunctionLeftIt)
{
    // What the guard does after the call, telling of the broken registers here, must not change it.
    const auto Previous =
        std::exchange(ReportOutsideCodeWarning, [](const std::wstring&) { SetLastError(ERROR_SUCCESS); });
    SetLastError(ERROR_SUCCESS);
    CallGuarded(&SetLastErrorAndBreakCallerState);
    EXPECT_EQ(GetLastError(), 1234u);
    ReportOutsideCodeWarning = Previous;
}

// Whether a guarded call of Function ends with an exception marked as a repeat.
bool FaultRepeats(int (*Function)())
{
    try {
        CallGuarded(Function);
    } catch (const EExternal& Error) {
        return Error.Repeat();
    }
    return false;
}

int ReturnNormally()
{
    return 0;
}

TEST(FaultGuard, AFaultOfTheSameKindFromTheSameFunctionIsARepeatUntilItReturnsNormally)
{
    // One function, whose behaviour each step chooses.
    static int (*Behaviour)() = nullptr;
    const auto Function = [] { return Behaviour(); };
    struct {
        const char* Name;
        int (*Does)();
        bool Repeat;
    } Steps[] = {
        {"a first fault", &ReadNull, false},
        {"the same kind again", &ReadNull, true},
        {"the same kind at another address", &WriteLow, true},
        {"another kind", &DivideByZero, false},
        {"that kind again", &DivideByZero, true},
        {"a normal return", &ReturnNormally, false},
        {"the same fault after a normal return", &DivideByZero, false},
    };
    for (const auto& Step : Steps) {
        SCOPED_TRACE(Step.Name);
        Behaviour = Step.Does;
        EXPECT_EQ(FaultRepeats(Function), Step.Repeat);
    }
    EXPECT_FALSE(FaultRepeats([] { return ReadNull(); })) << "another function's fault is no repeat";
}

}  // namespace

// A function that leaves everything as it found it.
__attribute__((noinline)) int ReturnSeven()
{
    return 7;
}

TEST(FaultGuard, TellsWhatACallDidToItsCallersState)
{
    OnFreshThread([] {
        const TSettings Own = CurrentSettings();
        TCallEffects Effects;
        EXPECT_EQ(CallGuardedObserving(&Effects, &ReturnSeven), 7);
        EXPECT_TRUE(Effects.ChangedRegisters.empty());
        EXPECT_FALSE(Effects.DirectionFlagSet);
        EXPECT_EQ(Effects.ArgumentBytesRemoved, 0u);
        EXPECT_EQ(Effects.X87ControlBefore, Own.ControlWord);
        EXPECT_EQ(Effects.X87ControlAfter, Own.ControlWord);
        EXPECT_EQ(Effects.SseControlAfter, Own.SseControl);

        // On i686 the stack pointer after the call tells who removed the arguments.
        const unsigned Word = sizeof(void*) == 4 ? 4 : 0;
        CallGuardedObserving(&Effects, &SumRemovingTheArguments, 1, 2, 3, 4);
        EXPECT_EQ(Effects.ArgumentBytesRemoved, 4 * Word);
        using TStandardCall = int(__stdcall*)(int);
        CallGuardedObserving(&Effects,
                             reinterpret_cast<TStandardCall>(reinterpret_cast<void*>(&TwiceLeavingTheArgument)), 21);
        EXPECT_EQ(Effects.ArgumentBytesRemoved, 0u);

        CallGuardedObserving(&Effects, &BreakCallerState, std::uintptr_t{5});
        const std::vector<std::wstring> Registers =
            sizeof(void*) == 4 ? std::vector<std::wstring>{L"EBX", L"ESI", L"EDI", L"EBP"}
                               : std::vector<std::wstring>{L"RBX",   L"RBP",   L"RSI",   L"RDI",   L"R12",   L"R13",
                                                           L"R14",   L"R15",   L"XMM6",  L"XMM7",  L"XMM8",  L"XMM9",
                                                           L"XMM10", L"XMM11", L"XMM12", L"XMM13", L"XMM14", L"XMM15"};
        EXPECT_EQ(Effects.ChangedRegisters, Registers);
        EXPECT_TRUE(Effects.DirectionFlagSet);

        CallGuardedObserving(&Effects, &SetOutsideSettings);
        EXPECT_EQ(Effects.X87ControlBefore, Own.ControlWord);
        EXPECT_EQ(Effects.X87ControlAfter, OutsideSettings.ControlWord);
        EXPECT_EQ(Effects.SseControlBefore, Own.SseControl);
        EXPECT_EQ(Effects.SseControlAfter, OutsideSettings.SseControl);
        EXPECT_EQ(CurrentSettings(), Own);
        // The next call starts with what outside code left, and changes nothing.
        CallGuardedObserving(&Effects, &ReturnSeven);
        EXPECT_EQ(Effects.X87ControlBefore, OutsideSettings.ControlWord);
        EXPECT_EQ(Effects.X87ControlAfter, OutsideSettings.ControlWord);
        EXPECT_EQ(Effects.SseControlBefore, Effects.SseControlAfter);
        CallGuarded(&SetDefaultSettings);
    });
}
