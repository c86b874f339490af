// DeviceCheck on faults and hangs: where a fault is placed, its snapshot and minidump, a call
// that hangs, the timeout, and the checking process that ends with the checker.
#include "CheckerRun.h"
#include "ChildProcess.h"
#include "ReportShape.h"
#include "SysUtils.h"
#include "Wait.h"

#include <windows.h>

#include <fstream>

#include <cmath>

#include <gtest/gtest.h>

namespace {

// A call that faults holding the library's std::mutex leaves it held, and the next waits for it for
// good: the hang is told with the fault that most likely caused it.
TEST(DeviceCheck, AHangAfterAFaultIsLinkedToIt)
{
    const TRun Run = Check(Device(L"scripted"), "QEL_GetStatus mutex-access\n", L"--seconds 0 --timeout 2");
    EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
    EXPECT_EQ(Run.Verdict("faults"), "FAIL") << Run.Output;
    EXPECT_EQ(Run.Verdict("calls"), "FAIL") << Run.Output;
    EXPECT_NE(Run.Reasons("calls").find("QEL_GetStatus() did not return within 2 s (call 2 of the "), std::string::npos)
        << Run.Reasons("calls");
    EXPECT_NE(Run.Reasons("calls").find("It came after a fault in QEL_GetStatus (see Faults): a fault's unwinding "
                                        "runs no cleanups of C++ code"),
              std::string::npos)
        << Run.Reasons("calls");
}

// The library's own window, which its QEL_Init leaves with a message waiting: the checker
// dispatches it as it puts its thread back, and the window's procedure faults or never returns.
// Either is a finding of its own, and the report comes.
TEST(DeviceCheck, AWindowProcedureOfTheLibraryThatFaultsOrHangsIsFound)
{
    const struct {
        const char* Fault;
        const wchar_t* Options;
        const char* Section;
        const char* Reason;
    } Cases[] = {
        {"QEL_Init window-access\n", L"--seconds 0", "faults",
         ", in a window procedure of qelapi2.dll, for message WM_TIMER."},
        {"QEL_Init window-hang\n", L"--seconds 0 --timeout 2", "calls",
         "A window procedure of qelapi2.dll (message WM_TIMER) did not return within 2 s, run as DeviceCheck "
         "dispatched the messages that QEL_Init left on its thread."},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Fault);
        const TRun Run = Check(Device(L"scripted"), Case.Fault, Case.Options);
        EXPECT_EQ(Run.ExitCode, 2) << Run.Output;
        EXPECT_EQ(Run.Verdict(Case.Section), "FAIL") << Run.Output;
        EXPECT_NE(Run.Reasons(Case.Section).find(Case.Reason), std::string::npos) << Run.Reasons(Case.Section);
        // It leaves its window and the message: told where the caller's state is judged.
        EXPECT_EQ(Run.Verdict("callers_state"), "WARN") << Run.Reasons("callers_state");
    }
}

// "qelapi2.dll+0x1C47": the offset, which must be where the fault's absolute address lies in a
// module loaded at a multiple of 64 KB, as every module is.
void ExpectPlacedInTheLibrary(const std::string& Place, std::uintptr_t Address)
{
    ASSERT_TRUE(Place.starts_with("qelapi2.dll+0x")) << Place;
    const std::uintptr_t Offset = std::stoull(Place.substr(14), nullptr, 16);
    EXPECT_LT(Offset, Address);
    EXPECT_EQ((Address - Offset) % 0x10000, 0u) << Place << " for address " << std::hex << Address;
}

// The absolute address in "... at address 6FB20C47 in module ...".
std::uintptr_t FaultAddress(const std::string& Message)
{
    const size_t At = Message.find("at address ");
    return At == std::string::npos ? 0 : std::stoull(Message.substr(At + 11, sizeof(void*) * 2), nullptr, 16);
}

// A fault's snapshot: the registers, the instruction there and the frames that led to it, the
// innermost at the fault itself and, on x86_64, whose unwinding tables walk every frame, more
// than that one. On i686 the chain of frame pointers, which code built without them (as the
// library is) breaks, may end at the first.
void ExpectSnapshotOf(const TValue& Fault, const std::string& Output)
{
    const TValue& Snapshot = Fault["snapshot"];
    ASSERT_FALSE(Snapshot.IsNull()) << Output;
    const std::string Pointer = Snapshot["registers"][sizeof(void*) == 4 ? "EIP" : "RIP"].String();
    EXPECT_EQ(std::stoull(Pointer, nullptr, 16), FaultAddress(Fault["message"].String()));
    EXPECT_GE(Snapshot["code"].String().size(), 2u);
    const auto& Stack = Snapshot["stack"].Array();
    ASSERT_GE(Stack.size(), sizeof(void*) == 4 ? 1u : 2u) << Output;
    EXPECT_EQ(Stack[0].String(), Fault["at"].String());
}

// A fault is placed where a map file of its module finds it, and the faults of a phase are
// counted, as one finding, since the phase goes on after a fault, up to a hundred.
TEST(DeviceCheck, AFaultIsPlacedInItsModuleAsAMapFileFindsIt)
{
    // Unloaded before the report, the library is placed as it stood at the fault.
    const TRun InACall = Check(Device(L"scripted"), "QEL_GetStatus access\n", L"--calls 300 --seconds 0 --unload");
    const auto& InCalls = InACall.Section("faults")["facts"]["in_calls"].Array();
    ASSERT_EQ(InCalls.size(), 1u) << InACall.Output;
    const TValue& Fault = InCalls.at(0);
    ExpectPlacedInTheLibrary(Fault["at"].String(), FaultAddress(Fault["message"].String()));
    EXPECT_NE(InACall.Reasons("faults").find(" At " + Fault["at"].String() + "."), std::string::npos)
        << InACall.Reasons("faults");
    // The report gives where the library was loaded, which maps the fault's address to its place.
    const std::string Base = InACall.Section("load")["facts"]["base"].String();
    ASSERT_TRUE(Base.starts_with("0x")) << Base;
    EXPECT_EQ(std::stoull(Base.substr(2), nullptr, 16) + std::stoull(Fault["at"].String().substr(14), nullptr, 16),
              FaultAddress(Fault["message"].String()));
    // A hundred faults end the phase.
    const TValue& Phase = InACall.Section("calls")["facts"]["full_speed"];
    EXPECT_EQ(Fault["count"].Number(), 100);
    EXPECT_EQ(Phase["faulted"].Number(), 100);
    EXPECT_EQ(Phase["made"].Number(), 100);
    EXPECT_TRUE(std::get<bool>(Phase["cut_short"].Data));
    // Its snapshot: the frames that led to it are all in the library up to the checker's call.
    ExpectSnapshotOf(Fault, InACall.Output);
    if (sizeof(void*) == 8) {
        for (const TValue& Frame : Fault["snapshot"]["stack"].Array())
            EXPECT_EQ(Frame.String().rfind("qelapi2.dll+0x", 0), 0u) << Frame.String();
    }
    EXPECT_NE(InACall.Reasons("faults").find("The same fault came in 99 more calls of the phase."), std::string::npos)
        << InACall.Reasons("faults");

    // A fault of the library's own thread, caught by another path, is placed and snapshot alike.
    const TRun InAThread = Check(Device(L"scripted"), "QEL_Init thread-access\n", L"--seconds 1");
    const auto& InThreads = InAThread.Section("faults")["facts"]["in_library_threads"].Array();
    ASSERT_EQ(InThreads.size(), 1u) << InAThread.Output;
    ExpectPlacedInTheLibrary(InThreads[0]["at"].String(), FaultAddress(InThreads[0]["message"].String()));
    ExpectSnapshotOf(InThreads[0], InAThread.Output);
}

// With --dump, a minidump of the process at the first fault of each kind, the fault's record and
// context in it, and one as a call hangs: files that a debugger opens, named in the report.
TEST(DeviceCheck, WritesAMinidumpAtTheFirstFaultOfEachKindAndAtAHang)
{
    const auto ExpectDump = [](const TValue& Path) {
        ASSERT_TRUE(Path.IsString());
        std::ifstream File(fs::path(Utf8ToWide(Path.String())), std::ios::binary);
        char Signature[4] = {};
        File.read(Signature, sizeof Signature);
        EXPECT_EQ(std::string(Signature, 4), "MDMP") << Path.String();
    };
    TCaseFolder Dumps;
    // Made with the folder above it.
    const fs::path Folder = Dumps.Path() / L"not yet" / L"dumps";
    const std::wstring Option = L" --dump \"" + Folder.wstring() + L"\"";
    const TRun Faulting = Check(Device(L"scripted"), "QEL_GetStatus access\n", L"--calls 300 --seconds 0" + Option);
    const auto& Faults = Faulting.Section("faults")["facts"]["in_calls"].Array();
    ASSERT_EQ(Faults.size(), 1u) << Faulting.Output;
    ExpectDump(Faults[0]["dump"]);
    const TRun InAThread = Check(Device(L"scripted"), "QEL_Init thread-access\n", L"--seconds 1" + Option);
    const auto& ThreadFaults = InAThread.Section("faults")["facts"]["in_library_threads"].Array();
    ASSERT_EQ(ThreadFaults.size(), 1u) << InAThread.Output;
    ExpectDump(ThreadFaults[0]["dump"]);
    // The timeout, stretched where the waits are, gives the dump its time too.
    const TRun Hanging = Check(Device(L"scripted"), "QEL_GetStatus hang-after 10\n",
                               L"--calls 300 --seconds 0 --timeout " +
                                   std::to_wstring(static_cast<long long>(std::ceil(WaitScale()))) + Option);
    ExpectDump(Hanging.Section("calls")["facts"]["timeout"]["dump"]);
    // A fault that only another order of calls gives has its dump as well.
    const TRun OutOfOrder = Check(Device(L"scripted"), "QEL_Restart uninitialised-access\n",
                                  L"--calls 300 --seconds 0 --strictness 2" + Option);
    std::vector<const TValue*> OrderFaults;
    for (const TValue& Order : OutOfOrder.Section("call_order")["facts"]["checks"].Array())
        for (const TValue& Fault : Order["faults"].Array())
            OrderFaults.push_back(&Fault);
    ASSERT_EQ(OrderFaults.size(), 1u) << OutOfOrder.Output;
    ExpectDump((*OrderFaults[0])["dump"]);
    EXPECT_EQ(std::distance(fs::directory_iterator(Folder), fs::directory_iterator()), 4);
}

// A call made once that never returned, or that the check never reached, is told as such, not
// as a fault.
TEST(DeviceCheck, ACallThatHungIsToldAsHung)
{
    const TRun Run =
        Check(Device(L"scripted"), "Mode_SwitchToAT hang-after 0\n", L"--calls 100 --seconds 0 --timeout 2");
    const TValue& Calls = Run.Section("calls")["facts"];
    EXPECT_EQ(Calls["restart"]["outcome"].String(), "returned") << Run.Output;
    EXPECT_EQ(Calls["switch_to_at"]["outcome"].String(), "hung") << Run.Output;
    EXPECT_FALSE(std::get<bool>(Calls["switch_to_at"]["returned"].Data)) << Run.Output;
}

// A call that hangs ends the check within the timeout and a second, with the whole report: the
// load too (a library that cannot be loaded), and a call that holds the loader's lock, which the
// report must not wait for to name the module of a fault that a thread of the library had.
TEST(DeviceCheck, AHangEndsTheCheckWithinTheTimeoutAndASecond)
{
    const struct {
        const char* Name;
        const wchar_t* Folder;
        const char* Faults;
        std::vector<TBeside> Beside;
        const char* Section;  // the one that fails for the hang, with Reason
        const char* Reason;
        int ExitCode;
        const char* EntryPoint;  // the timeout's, in the Calls section; null for the load
        int Call;
        std::vector<std::pair<const char*, const char*>> AlsoFailing;  // sections with a reason
    } Cases[] = {
        {"in the initialisation",
         L"hangs-in-initialisation",
         "",
         {},
         "load",
         "\") did not return within 2 s.",
         ExitUnusable,
         nullptr,
         0,
         {}},
        {"in QEL_GetStatus",
         L"scripted",
         "QEL_GetStatus hang-after 100\n",
         {},
         "calls",
         "QEL_GetStatus() did not return within 2 s (call 101 of the full-speed phase).",
         2,
         "QEL_GetStatus",
         101,
         {}},
        // The last word of the checking process needs the heap: the report comes without it.
        {"in QEL_GetStatus, holding the heaps' locks",
         L"scripted",
         "QEL_GetStatus hang-holding-heaps-after 100\n",
         {},
         "calls",
         "QEL_GetStatus() did not return within 2 s (call 101 of the full-speed phase).",
         2,
         "QEL_GetStatus",
         101,
         {}},
        {"in QEL_GetStatus, holding the loader's lock",
         L"hangs-loading-a-library",
         "",
         {{Device(L"hangs-in-initialisation"), L"qelhang.dll"}},
         "calls",
         "QEL_GetStatus() did not return within 2 s (call 1 of the full-speed phase).",
         2,
         "QEL_GetStatus",
         1,
         {{"faults", " in module qelapi2.dll, in a thread of the device library (thread "}}},
    };
    // What a check of as many calls takes without a hang: starting and ending the checker, which
    // the machine's load and the emulated machine stretch, is not the hang's.
    const std::chrono::milliseconds WithoutAHang =
        Check(Device(L"scripted"), "", L"--calls 100 --seconds 0 --no-restart").Took;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const TRun Run = Check(Device(Case.Folder), Case.Faults, L"--seconds 0 --timeout 2", Case.Beside);
        EXPECT_EQ(Run.ExitCode, Case.ExitCode) << Run.Output;
        EXPECT_LT(Run.Took, WithoutAHang + std::chrono::milliseconds(2000) + Scaled(std::chrono::milliseconds(1000)))
            << "without a hang: " << WithoutAHang.count() << " ms";
        EXPECT_EQ(Run.Verdict(Case.Section), "FAIL");
        EXPECT_NE(Run.Reasons(Case.Section).find(Case.Reason), std::string::npos) << Run.Reasons(Case.Section);
        for (const auto& [Section, Reason] : Case.AlsoFailing) {
            EXPECT_EQ(Run.Verdict(Section), "FAIL") << Section;
            EXPECT_NE(Run.Reasons(Section).find(Reason), std::string::npos) << Run.Reasons(Section);
        }
        if (!Case.EntryPoint)
            continue;
        const TValue& Calls = Run.Section("calls")["facts"];
        EXPECT_EQ(Calls["timeout"]["entry_point"].String(), Case.EntryPoint);
        EXPECT_EQ(Calls["timeout"]["call"].Number(), Case.Call);
        EXPECT_EQ(Calls["full_speed"]["made"].Number(), Case.Call - 1);
    }
}

// The processes of the program Program whose parent is Parent: a console program has the
// system's console host as a child too.
std::vector<DWORD> ChildrenOf(DWORD Parent, const fs::path& Program)
{
    std::vector<DWORD> Children;
    for (const TProcessEntry& Child : ChildProcesses(Parent))
        if (_wcsicmp(Child.FileName.c_str(), Program.filename().c_str()) == 0)
            Children.push_back(Child.Id);
    return Children;
}

// DeviceCheck ended from outside while a call hangs takes its checking process with it: a call
// of the library never runs on where nothing watches it.
TEST(DeviceCheck, ItsCheckingProcessEndsWithIt)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"fault.txt") << "QEL_Init hang-after 0\n";
    TStartup Startup;
    Startup.Arguments = L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() + L"\" --timeout 600";
    Startup.Folder = Folder.Path();
    Startup.CreationFlags = CREATE_NO_WINDOW;
    const TChildProcess Started(Checker, Startup);
    TKernelHandle Child;
    // Neither outlives the case, whatever it finds.
    const TScopeExit Ended([&] {
        for (const HANDLE Process : {Started.Handle(), Child.get()})
            if (Process)
                TerminateProcess(Process, 9);
    });
    // Until QEL_Init hangs.
    WaitUntil([&] { return FileText(Folder.Path() / L"calls.log").find("QEL_Init") != std::string::npos; },
              std::chrono::seconds(30));
    const std::vector<DWORD> Children = ChildrenOf(Started.Id(), Checker);
    ASSERT_EQ(Children.size(), 1u);
    Child.reset(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, Children[0]));
    ASSERT_NE(Child, nullptr);
    TerminateProcess(Started.Handle(), 9);
    EXPECT_EQ(WaitForSingleObject(Child.get(), WaitLimitMs(std::chrono::seconds(10))), WAIT_OBJECT_0);
}

}  // namespace
