// DeviceCheck's verdicts: the simulated device passes clean, and a library that breaks one rule
// gets its verdict, reason and exit code in the section that judges that rule.
#include "CheckerRun.h"
#include "SysUtils.h"
#include "ReportShape.h"

#include <gtest/gtest.h>

namespace {

TEST(DeviceCheck, TheSimulatedDevicePassesClean)
{
    const TRun Run = Check(Simulator, "", L"--seconds 1 --strictness 2 --unload");
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    for (const std::string& Key : AllSections)
        EXPECT_EQ(Run.Verdict(Key), "PASS") << Key << ": " << Run.Reasons(Key);
    const TValue& Calls = Run.Section("calls")["facts"];
    EXPECT_EQ(Calls["full_speed"]["made"].Number(), FullSpeedCalls);
    EXPECT_EQ(Calls["polling"]["made"].Number(), 100);
    EXPECT_GT(Calls["full_speed"]["latency_us"]["max"].Number(), 0);
    EXPECT_FALSE(Calls["restart"].IsNull());
    // The simulator boots for a second after QEL_Init: busy (0) at first.
    EXPECT_EQ(Calls["statuses"].Array().at(0)["value"].Number(), 0);
}

TEST(DeviceCheck, NoRestartLeavesTheDeviceAlone)
{
    const TRun Run = Check(Device(L"scripted"), "", L"--seconds 0 --calls 100 --no-restart");
    EXPECT_EQ(Run.ExitCode, ExitCodeOn(Run, 0)) << Run.Output;
    EXPECT_TRUE(Run.Section("calls")["facts"]["restart"].IsNull());
    EXPECT_EQ(Run.Section("callers_state")["facts"]["entry_points"].Array().at(2)["calls"].Number(), 0);
}

// One rule broken at a time: the section that must say so, its verdict, a text that its reasons
// must hold, and the exit code.
struct TBrokenLibrary {
    const char* Name;
    const wchar_t* Folder;
    const char* Faults;
    const wchar_t* Options;
    const char* Section;
    const char* Verdict;
    const char* Reason;
    int ExitCode;
    const char* Finding;  // the id of what the section finds wrong
    const char* AlsoFound = nullptr;  // the id of the one other finding that the section may give with it
};

const TBrokenLibrary BrokenLibraries[] = {
    {"CConvention", L"scripted-cdecl", "", L"--seconds 0", "calling_convention", "WARN",
     "the C calling convention (cdecl)", 1, "DC-CONV-001"},
    {"BreaksRegisters", L"scripted", "QEL_GetStatus break-registers\n", L"--seconds 0", "callers_state", "FAIL",
     sizeof(void*) == 4 ? "QEL_GetStatus does not preserve registers EBX, ESI, EDI and EBP and returns with the "
                          "direction flag set."
                        : "QEL_GetStatus does not preserve registers RBX, RBP, RSI, RDI, R12, R13, R14, R15, XMM6, "
                          "XMM7, XMM8, XMM9, XMM10, XMM11, XMM12, XMM13, XMM14 and XMM15 and returns with the "
                          "direction flag set.",
     2, "DC-STATE-001"},
    // The control words are decoded as their maker would look them up.
    {"ChangesFloatingPointSettings", L"scripted", "QEL_Init unmask-fp\n", L"--seconds 0", "callers_state", "FAIL",
     "and changes MXCSR from 1F80 to 6000 (rounds toward zero, was to nearest; unmasks the invalid operation, "
     "denormal operand, division by zero, overflow, underflow and precision exceptions, which then fault where they "
     "were quietly handled).",
     2, "DC-STATE-001"},
    {"NarrowsTheX87sPrecision", L"scripted", "Mode_SwitchToAT single-precision\n", L"--seconds 0", "callers_state",
     "FAIL", " (precision 24 bits, was ", 2, "DC-STATE-001"},
    {"SlowStatus", L"scripted", "QEL_GetStatus sleep 15\n", L"--calls 100 --seconds 0", "calls", "WARN",
     "One call of QEL_GetStatus in a hundred or more took longer than DeviceTest's poll interval of 10 ms "
     "(full-speed phase: 100 of 100 calls, the slowest ",
     1, "DC-CALLS-001"},
    // Exactly one call in a hundred, whose 99th percentile is a quick call.
    {"OneStatusInAHundredIsSlow", L"scripted", "QEL_GetStatus sleep-every 15 100\n", L"--calls 1000 --seconds 0",
     "calls", "WARN",
     "One call of QEL_GetStatus in a hundred or more took longer than DeviceTest's poll interval of 10 ms "
     "(full-speed phase: ",
     1, "DC-CALLS-001"},
    {"FaultsInACall", L"scripted", "QEL_GetStatus access\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: Access violation at address ", 2, "DC-FAULT-001"},
    {"FaultsOnItsOwnThread", L"scripted", "QEL_Init thread-access\n", L"--seconds 1", "faults", "FAIL",
     "in a thread of the device library (thread ", 2, "DC-FAULT-002"},
    // Its filter, which would end the process, is not set: the thread alone ends.
    {"FaultsOnItsOwnThreadUnderAFilterOfItsOwn", L"scripted", "QEL_Init own-filter-thread-access\n", L"--seconds 1",
     "faults", "FAIL", "in a thread of the device library (thread ", 2, "DC-FAULT-002"},
    {"ThrowsACppExceptionOfItsOwnRuntime", L"scripted", "QEL_GetStatus gcc-throw\n", L"--seconds 0", "faults", "FAIL",
     sizeof(void*) == 8 ? "QEL_GetStatus, call 1 of the full-speed phase: C++ exception of another module's GCC "
                          "runtime (code 20474343) at address "
                        : "QEL_GetStatus, call 1 of the full-speed phase: Call of abort() (a failed assertion, or a "
                          "C++ exception that nothing caught) at address ",
     2, "DC-FAULT-001"},
    {"CallsAbort", L"scripted", "QEL_Restart abort\n", L"--seconds 0", "faults", "FAIL",
     "QEL_Restart: Call of abort() (a failed assertion, or a C++ exception that nothing caught) at address ", 2,
     "DC-FAULT-001"},
    {"FaultsWithTheDirectionFlagSet", L"scripted", "QEL_GetStatus direction-access\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: Access violation at address ", 2, "DC-FAULT-001"},
    {"ManyOfItsThreadsFault", L"scripted", "QEL_Init thread-access 20\n", L"--seconds 1", "faults", "FAIL",
     " more threads of the library ended by the same fault at the same place as one above, each within 2 s of the "
     "last fault there.",
     2, "DC-FAULT-003", "DC-FAULT-002"},
    // Stopped where it would have ended the process or its caller's thread, the call is a finding of its own,
    // not a fault; abort() with the default action for SIGABRT back is a fault as any abort() is.
    {"CallsExitProcess", L"scripted", "QEL_GetStatus exit-process-after 19\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 20 of the full-speed phase: QEL_GetStatus of qelapi2.dll called ExitProcess with exit code "
     "7. DeviceCheck ended the call there and goes on",
     2, "DC-FAULT-004"},
    {"CallsTheRuntimesExit", L"scripted", "QEL_GetStatus exit-after 19\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 20 of the full-speed phase: QEL_GetStatus of qelapi2.dll called exit() with exit code 7.", 2,
     "DC-FAULT-004"},
    {"CallsTheUniversalRuntimesExit", L"universal-runtime-exit", "", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: QEL_GetStatus of qelapi2.dll called exit() with exit code 7.", 2,
     "DC-FAULT-004"},
    {"TerminatesItsOwnProcess", L"scripted", "QEL_Init terminate-process-after 0\n", L"--seconds 0", "faults", "FAIL",
     "QEL_Init: QEL_Init of qelapi2.dll called TerminateProcess with exit code 7.", 2, "DC-FAULT-004"},
    // Exit code 0, which the checker's own would read as a pass.
    {"CallsExitProcessWithExitCodeZeroInItsInitialisation", L"scripted", "QEL_Init exit-process-after 0 0\n",
     L"--seconds 0", "faults", "FAIL", "QEL_Init: QEL_Init of qelapi2.dll called ExitProcess with exit code 0.", 2,
     "DC-FAULT-004"},
    // What the guard cannot stop ends the checking process: the report comes from what it told before, with how
    // and where it ended.
    {"EndsItsProcessPastTheSystemsEndsWithExitCodeZero", L"scripted", "QEL_Init raw-exit-after 0\n", L"--seconds 0",
     "calls", "FAIL", "The checking process ended with exit code 0 during QEL_Init(0), before its work was done", 2,
     "DC-END-001"},
    {"EndsItsProcessAsItLoads", L"scripted", "DllMain raw-exit\n", L"--seconds 0", "load", "FAIL",
     "The checking process ended with exit code 0 during LoadLibrary(\"", 4, "DC-END-001"},
    {"EndsItsProcessPastTheSystemsEndsInItsTwentiethPoll", L"scripted", "QEL_GetStatus raw-exit-after 19 5\n",
     L"--seconds 0", "calls", "FAIL",
     "The checking process ended with exit code 5 during QEL_GetStatus() (call 20 of the full-speed phase), before "
     "its work was done",
     2, "DC-END-001"},
    {"EndsItsProcessFromAnExceptionHandlerOfItsOwn", L"scripted", "QEL_Restart handler-ends-access\n", L"--seconds 0",
     "calls", "FAIL",
     "An exception ended the checking process during QEL_Restart(): Access violation (0xC0000005) at qelapi2.dll+0x",
     2, "DC-END-002"},
    {"AsksForAFailFastEnd", L"scripted", "QEL_GetStatus fail-fast\n", L"--seconds 0", "calls", "FAIL",
     "The system ended the checking process with status 0xC0000602 (a fail-fast end) during QEL_GetStatus() (call 1 "
     "of the full-speed phase), and no handler of DeviceCheck's saw an exception",
     2, "DC-END-003"},
    // Wine ends a process whose stack is broken as the signal of its host ends it, with exit code 0.
    {"BreaksItsStack", L"scripted", "QEL_Init break-stack\n", L"--seconds 0", "calls", "FAIL",
     "The checking process ended with exit code 0 during QEL_Init(0), before its work was done", 2, "DC-END-001"},
    // Wine's heap refuses a block freed twice and goes on; a header overrun breaks it in its own code, in the call.
    {"OverrunsABlockOfAHeap", L"scripted", "QEL_Init heap-overrun\n", L"--seconds 0", "faults", "FAIL",
     "QEL_Init: Access violation at address ", 2, "DC-FAULT-001"},
    {"AbortsWithTheDefaultActionBack", L"scripted", "QEL_GetStatus default-abort\n", L"--seconds 0", "faults", "FAIL",
     "QEL_GetStatus, call 1 of the full-speed phase: Call of abort() (a failed assertion, or a C++ exception that "
     "nothing caught) at address ",
     2, "DC-FAULT-001"},
    {"RemovesMoreThanItsArguments", L"scripted", "QEL_Init remove 40\n", L"--seconds 0", "calling_convention", "FAIL",
     "QEL_Init removes 40 bytes from the stack where 4 were passed: every caller's stack is broken.", 2, "DC-CONV-002"},
    {"ReturnsHoldingTheLoaderLock", L"scripted", "QEL_Restart hold-loader-lock\n", L"--seconds 0", "callers_state",
     "FAIL", "QEL_Restart returns holding the loader's lock, after 1 of its 1 calls.", 2, "DC-STATE-002"},
    {"ReturnsHoldingACriticalSection", L"scripted", "QEL_Init hold-critical-section\n", L"--seconds 0",
     "callers_state", "FAIL", "QEL_Init returns holding a critical section that it entered (qelapi2.dll+0x", 2,
     "DC-STATE-005"},
    // A lock that a fault left held is the fault's, not a lock that the call returned with.
    {"FaultsHoldingACriticalSection", L"scripted", "QEL_Restart critical-section-access\n", L"--seconds 0", "faults",
     "FAIL", ". It faulted holding a critical section that it entered (qelapi2.dll+0x", 2, "DC-FAULT-001"},
    {"RaisesItsCallersPriority", L"scripted", "QEL_GetStatus raise-priority\n", L"--seconds 0", "callers_state", "WARN",
     "QEL_GetStatus changes its caller's thread priority from normal to highest.", 1, "DC-STATE-003"},
    {"NarrowsItsCallersProcessors", L"scripted", "QEL_Init narrow-affinity\n", L"--seconds 0", "callers_state", "WARN",
     "QEL_Init changes the processors that its caller's thread may run on from 0x", 1, "DC-STATE-003"},
    {"LeavesAMessageInItsCallersQueue", L"scripted", "QEL_Init post-message\n", L"--seconds 0", "callers_state",
     "WARN", "QEL_Init leaves messages in its caller's message queue.", 1, "DC-STATE-004"},
    {"LeavesAWindowOnItsCallersThread", L"scripted", "Mode_SwitchToAT create-window\n", L"--seconds 0",
     "callers_state", "WARN", "Mode_SwitchToAT leaves windows on its caller's thread.", 1, "DC-STATE-004"},
    {"PostsAQuitMessage", L"scripted", "QEL_Restart post-quit\n", L"--seconds 0", "callers_state", "FAIL",
     "QEL_Restart posts a quit message (WM_QUIT) on its caller's thread: the message loop of a program that calls "
     "it takes it for the program's own, and the program ends.",
     2, "DC-STATE-006"},
    // Fewer than a hundred calls of 30 ms each: too few to judge their latency.
    {"RunsAMessageLoopOfItsOwn", L"scripted", "QEL_GetStatus pump 30\n", L"--calls 50 --seconds 0", "callers_state",
     "WARN",
     "QEL_GetStatus runs a message loop of its own on its caller's thread, which dispatched the caller's messages "
     "inside the call (call 1 of the full-speed phase)",
     1, "DC-STATE-007"},
    {"FaultsWhenPolledBeforeItsInitialisation", L"scripted", "QEL_GetStatus uninitialised-access\n",
     L"--seconds 0 --strictness 2", "call_order", "FAIL",
     "QEL_GetStatus before QEL_Init, call 1, QEL_GetStatus: Access violation at address ", 2, "DC-ORDER-001"},
    // One faulting place is one finding, whatever the orders it came in.
    {"FaultsWhenInitialisedAgain", L"scripted", "QEL_Init again-access\n", L"--seconds 0 --strictness 2", "call_order",
     "FAIL", " It came in 2 orders of calls: ", 2, "DC-ORDER-001"},
    {"FaultsWhenRestartedBeforeItsInitialisation", L"scripted", "QEL_Restart uninitialised-access\n",
     L"--seconds 0 --strictness 2", "call_order", "FAIL",
     "QEL_Restart before QEL_Init, call 1, QEL_Restart: Access violation at address ", 2, "DC-ORDER-001"},
    {"FaultsWhenSwitchedBeforeItsInitialisation", L"scripted", "Mode_SwitchToAT uninitialised-access\n",
     L"--seconds 0 --strictness 2", "call_order", "FAIL",
     "Mode_SwitchToAT before QEL_Init, call 1, Mode_SwitchToAT: Access violation at address ", 2, "DC-ORDER-001"},
    {"FaultsInEveryRestartInAnyOrder", L"scripted", "QEL_Restart access\n", L"--seconds 0 --strictness 2", "faults",
     "FAIL", "QEL_Restart: Access violation at address ", 2, "DC-FAULT-001"},
    {"LeavesAThreadRunningWhenUnloaded", L"scripted", "QEL_Init sleeping-thread\n", L"--seconds 0 --unload", "unload",
     "FAIL", "1 thread that the library started still runs after it was unloaded (starting at qelapi2.dll+0x", 2,
     "DC-UNLOAD-001", "DC-UNLOAD-003"},
    {"PinsItselfLoaded", L"scripted", "QEL_Init pin-itself\n", L"--seconds 0 --unload", "unload", "WARN",
     "The library stays loaded after FreeLibrary", 1, "DC-UNLOAD-002"},
    {"LeaksAHandleAtEveryCall", L"scripted", "QEL_GetStatus leak-handle\n", L"--seconds 0", "resources", "WARN",
     "The handles grow steadily with the calls of QEL_GetStatus", 1, "DC-RES-001"},
    // The other entry points are measured around each of their calls, which the orders of calls repeat.
    {"LeaksAHandleAtEveryRestart", L"scripted", "QEL_Restart leak-handle\n", L"--seconds 0 --strictness 2",
     "resources", "WARN", "QEL_Restart: +1 handle per call (", 1, "DC-RES-001"},
    {"StartsAThreadAtEveryInitialisation", L"scripted", "QEL_Init sleeping-thread\n", L"--seconds 0 --strictness 2",
     "resources", "WARN", "QEL_Init: +1 thread per call (3 calls after the first): a leak.", 1, "DC-RES-001"},
    // A thread that then runs into the image that is gone is the same cause, told in the same finding.
    {"LeavesAThreadThatFaultsInTheUnloadedImage", L"scripted", "QEL_Init ticking-thread\n", L"--seconds 0 --unload",
     "unload", "FAIL", "ran on in the unloaded image and faulted there, at qelapi2.dll+0x", 2,
     "DC-UNLOAD-001", "DC-UNLOAD-003"},
    {"HangsInItsInitialisation", L"hangs-in-initialisation", "", L"--timeout 2", "load", "FAIL",
     "\") did not return within 2 s.", 4, "DC-HANG-001"},
    {"HangsAfter100Calls", L"scripted", "QEL_GetStatus hang-after 100\n", L"--seconds 0 --timeout 2", "calls", "FAIL",
     "QEL_GetStatus() did not return within 2 s (call 101 of the full-speed phase).", 2, "DC-HANG-001"},

};

class BrokenLibrary : public testing::TestWithParam<TBrokenLibrary> {};

TEST_P(BrokenLibrary, GetsItsVerdictInItsSection)
{
    const TBrokenLibrary& Case = GetParam();
    const bool NeedsTwoConventions = std::wstring_view(Case.Folder) == L"scripted-cdecl" ||
                                     std::string_view(Case.Faults).find(" remove ") != std::string_view::npos;
    if (NeedsTwoConventions && sizeof(void*) == 8)
        GTEST_SKIP() << "x86_64 has one calling convention";
    DWORD_PTR Processors = 0, SystemProcessors = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &Processors, &SystemProcessors);
    if (std::string_view(Case.Faults).find("narrow-affinity") != std::string_view::npos && Processors == 1)
        GTEST_SKIP() << "one processor: there are no others to take away";
    const TRun Run = Check(Device(Case.Folder), Case.Faults, Case.Options);
    EXPECT_EQ(Run.Verdict(Case.Section), Case.Verdict) << Run.Output;
    EXPECT_NE(Run.Reasons(Case.Section).find(Case.Reason), std::string::npos) << Run.Reasons(Case.Section);
    // The reason is a finding under the id that docs/checking-a-library.md explains, and the text report leads with it.
    const auto& Findings = Run.Section(Case.Section)["findings"].Array();
    const auto Found = std::find_if(Findings.begin(), Findings.end(), [&](const TValue& Finding) {
        return Finding["text"].String().find(Case.Reason) != std::string::npos;
    });
    ASSERT_NE(Found, Findings.end()) << Run.Output;
    EXPECT_EQ((*Found)["id"].String(), Case.Finding);
    EXPECT_EQ((*Found)["severity"].String(), Case.Verdict);
    // Told once, under its own id: a call stopped as it would end the process is no fault besides, and a quit
    // message taken out is no message left in the queue.
    for (const TValue& Finding : Findings)
        EXPECT_TRUE(Finding["id"].String() == Case.Finding || (Case.AlsoFound && Finding["id"].String() == Case.AlsoFound))
            << Finding["text"].String();
    EXPECT_EQ(Run.ExitCode, ExitCodeOn(Run, Case.ExitCode)) << Run.Output;
    // No other section fails or warns for it.
    for (const std::string& Key : AllSections) {
        if (Key != Case.Section && !(Key == "calls" && WarnsOfASlowMachine(Run))) {
            EXPECT_TRUE(Run.Verdict(Key) == "PASS" || Run.Verdict(Key) == "SKIP") << Key << ": " << Run.Reasons(Key);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DeviceCheck, BrokenLibrary, testing::ValuesIn(BrokenLibraries),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
