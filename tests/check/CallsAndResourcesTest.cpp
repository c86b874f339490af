// DeviceCheck on calls and what they leave: latency, threads, leaks per thousand calls, handles
// left open, the floating-point settings, each section's time, and the seed of the orders.
#include "CheckerRun.h"
#include "SysUtils.h"
#include "ReportShape.h"

#include <fstream>

#include <gtest/gtest.h>

namespace {

// The 99th percentile tells of one call in a hundred from a hundred calls on: among fewer, it is
// the slowest call, which one call that the system delayed makes; among more, one such call does
// not move it.
TEST(DeviceCheck, OneSlowCallIsNoSlowLibrary)
{
    const struct {
        const wchar_t* Options;
        const char* Reasons;
    } Cases[] = {
        {L"--calls 50 --seconds 0",
         "No call hung.\nThe full-speed phase made too few calls of QEL_GetStatus (50) to tell whether one in a "
         "hundred takes longer than DeviceTest's poll interval of 10 ms: that takes at least 100.\n"},
        {L"--calls 200 --seconds 0",
         "No call hung, and fewer than one in a hundred calls of QEL_GetStatus took longer than the 10 ms of "
         "DeviceTest's poll interval.\n"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(WideToUtf8(Case.Options));
        const TRun Run = Check(Device(L"scripted"), "QEL_GetStatus sleep-once 15\n", Case.Options);
        EXPECT_GE(Run.Section("calls")["facts"]["full_speed"]["latency_us"]["max"].Number(), 15000);
        EXPECT_EQ(Run.ExitCode, ExitCodeOn(Run, 0)) << Run.Output;
        if (!WarnsOfASlowMachine(Run)) {
            EXPECT_EQ(Run.Reasons("calls"), Case.Reasons);
        }
    }
}

// A thread that each call starts for a while is seen around the calls, but ends: no leak.
TEST(DeviceCheck, AThreadThatACallStartsForAWhileIsNoLeak)
{
    const TRun Run = Check(Device(L"scripted"), "Mode_SwitchToAT short-thread\n", L"--seconds 0 --strictness 2");
    EXPECT_EQ(Run.Verdict("resources"), "PASS") << Run.Reasons("resources");
    const TValue& Facts = Run.Section("resources")["facts"];
    const TValue& SwitchToAT = Facts["per_entry_point"].Array().at(2);
    ASSERT_EQ(SwitchToAT["name"].String(), "Mode_SwitchToAT");
    EXPECT_EQ(SwitchToAT["growth"]["threads"].Number(), SwitchToAT["calls_measured"].Number()) << Run.Output;
    ASSERT_FALSE(Facts["settled"].IsNull()) << Run.Output;
    EXPECT_EQ(Facts["settled"]["threads"].Number(), Facts["before"]["threads"].Number()) << Run.Output;
}

TEST(DeviceCheck, ALeakIsMeasuredPerThousandCalls)
{
    const TRun Run = Check(Device(L"scripted"), "QEL_GetStatus leak-handle\n", L"--seconds 0");
    const TValue& Growth = Run.Section("resources")["facts"]["growth_per_1000_calls"];
    EXPECT_NEAR(Growth["handles"].Number(), 1000, 50);
    EXPECT_NEAR(Growth["threads"].Number(), 0, 0.5);
}

// The guard hands each entry point the settings that the library left: only the one that
// changes them is named.
TEST(DeviceCheck, OnlyTheEntryPointThatChangesTheFloatingPointSettingsIsNamed)
{
    const TRun Run = Check(Device(L"scripted"), "QEL_Init unmask-fp\n", L"--seconds 0 --calls 100");
    const TJsonArray& EntryPoints = Run.Section("callers_state")["facts"]["entry_points"].Array();
    ASSERT_EQ(EntryPoints.size(), 4u);
    EXPECT_EQ(EntryPoints[0]["name"].String(), "QEL_Init");
    EXPECT_FALSE(EntryPoints[0]["x87_control"].IsNull());
    EXPECT_FALSE(EntryPoints[0]["mxcsr"].IsNull());
    for (size_t Index = 1; Index < EntryPoints.size(); ++Index) {
        EXPECT_TRUE(EntryPoints[Index]["x87_control"].IsNull()) << EntryPoints[Index]["name"].String();
        EXPECT_TRUE(EntryPoints[Index]["mxcsr"].IsNull()) << EntryPoints[Index]["name"].String();
    }
}

// Unloaded, a library leaves no handle open that it opened, and the checker's own do not count:
// the simulated device leaves none (it passes clean), and one handle more taken by a call is one
// more left behind. The scripted device's own threads library keeps two for the calling thread,
// which count as well.
TEST(DeviceCheck, HandlesThatAnUnloadedLibraryLeavesOpenAreCounted)
{
    const TRun Clean = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0 --unload");
    const TRun Leaking = Check(Device(L"scripted"), "QEL_Init leak-handle\n", L"--calls 0 --seconds 0 --unload");
    const auto Left = [](const TRun& Run) { return Run.Section("unload")["facts"]["left_behind"]["handles"].Number(); };
    EXPECT_EQ(Left(Leaking), Left(Clean) + 1) << Leaking.Output;
    EXPECT_EQ(Leaking.Verdict("unload"), "WARN") << Leaking.Output;
    const auto& Findings = Leaking.Section("unload")["findings"].Array();
    ASSERT_EQ(Findings.size(), 1u) << Leaking.Output;
    EXPECT_EQ(Findings[0]["id"].String(), "DC-UNLOAD-003");
    EXPECT_NE(Findings[0]["text"].String().find("After the unload, the process holds " +
                                                std::to_string(static_cast<int>(Left(Leaking))) +
                                                " handles more than before the load: the library left them open."),
              std::string::npos)
        << Findings[0]["text"].String();
}

// A section that judges a step of the run of its own gives that step's time, which holds what
// the step's facts time; the sections that judge the same calls in other ways, and a step that
// was not taken, have none.
TEST(DeviceCheck, EachSectionWithAStepOfItsOwnGivesItsTime)
{
    const TRun Run = Check(Device(L"scripted"), "", L"--calls 0 --seconds 1 --strictness 2 --unload");
    const auto Seconds = [&](const char* Key) { return Run.Section(Key)["seconds"]; };
    EXPECT_GE(Seconds("load").Number() * 1000, Run.Section("load")["facts"]["load_ms"].Number());
    EXPECT_GE(Seconds("exports").Number(), 0);
    EXPECT_GE(Seconds("calls").Number(), Run.Section("calls")["facts"]["polling"]["seconds"].Number());
    EXPECT_GT(Seconds("call_order").Number(), 0);
    EXPECT_GE(Seconds("unload").Number() * 1000, Run.Section("unload")["facts"]["unload_ms"].Number());
    for (const char* Key : {"calling_convention", "callers_state", "faults", "resources"})
        EXPECT_TRUE(Seconds(Key).IsNull()) << Key;
    const TRun Unasked = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0");
    EXPECT_TRUE(Unasked.Section("call_order")["seconds"].IsNull());
    EXPECT_TRUE(Unasked.Section("unload")["seconds"].IsNull());
}

// The seed makes the same choices again, the same orders of the same calls, and another seed
// others; without one, the report says which it took.
TEST(DeviceCheck, TheSeedMakesTheSameOrdersOfCallsAgain)
{
    const auto Orders = [](const std::wstring& Seed) {
        const TRun Run = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0 --strictness 2" + Seed);
        std::vector<std::string> Calls;
        for (const TValue& Order : Run.Section("call_order")["facts"]["checks"].Array())
            for (const TValue& Call : Order["calls"].Array())
                Calls.push_back(Order["name"].String() + ": " + Call.String().substr(0, Call.String().find(')') + 1));
        return std::pair(Calls, Run.Section("call_order")["facts"]["seed"].Number());
    };
    const auto [First, FirstSeed] = Orders(L" --seed 42");
    const auto [Again, SeedAgain] = Orders(L" --seed 42");
    const auto [Other, OtherSeed] = Orders(L" --seed 43");
    EXPECT_EQ(FirstSeed, 42);
    EXPECT_EQ(OtherSeed, 43);
    EXPECT_EQ(First, Again);
    EXPECT_NE(First, Other);
    EXPECT_GT(First.size(), 20u);
    const TRun Unseeded = Check(Device(L"scripted"), "", L"--calls 0 --seconds 0 --strictness 2");
    EXPECT_TRUE(Unseeded.Section("call_order")["facts"]["seed"].IsNumber()) << Unseeded.Output;
}

}  // namespace
