// The fault guard: processor faults inside guarded calls come back as exceptions that name the
// fault, and the program's state is intact afterwards.
#include "SysUtils.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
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

bool StartsWith(const std::wstring& Text, const std::wstring& Start)
{
    return Text.rfind(Start, 0) == 0;
}

TEST(FaultGuard, FaultsBecomeExceptionsThatNameFaultAddressAndModule)
{
    struct {
        const char* Name;
        int (*Function)();
        std::wstring Start;
        std::wstring End;
        bool (*IsExpectedClass)(const EExternal&);
    } Cases[] = {
        {"read of null", &ReadNull, L"Access violation at address ", L". Read of address " + HexAddress(0),
         [](const EExternal& E) { return dynamic_cast<const EAccessViolation*>(&E) != nullptr; }},
        {"write", &WriteLow, L"Access violation at address ", L". Write of address " + HexAddress(0x10),
         [](const EExternal& E) { return dynamic_cast<const EAccessViolation*>(&E) != nullptr; }},
        {"division by zero", &DivideByZero, L"Division by zero at address ", L"",
         [](const EExternal& E) { return dynamic_cast<const EDivByZero*>(&E) != nullptr; }},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        try {
            CallGuarded(Case.Function);
            ADD_FAILURE() << "no exception";
        } catch (const EExternal& Error) {
            const std::wstring& Message = Error.Message();
            EXPECT_TRUE(StartsWith(Message, Case.Start)) << std::string(Message.begin(), Message.end());
            EXPECT_NE(Message.find(L" in module 'FaultGuardTest.exe'"), std::wstring::npos);
            EXPECT_TRUE(Message.ends_with(Case.End)) << std::string(Message.begin(), Message.end());
            EXPECT_TRUE(Case.IsExpectedClass(Error));
        }
    }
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

} // namespace
