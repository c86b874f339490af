// End-to-end: a library that cannot be loaded, faults or would end the program ends in one error
// box, and the window lives on.
#include "BadLibrary.h"

#include <algorithm>
#include <string_view>

void PrintTo(const TBadLibraryCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

namespace {

// The system folder of the other bitness on 64-bit Windows, where a program of this one reads it
// unredirected: SysWOW64 for a 64-bit one, System32 through Sysnative for a 32-bit one. Empty
// where Windows is not 64-bit.
fs::path OtherSystemFolder()
{
    wchar_t Folder[MAX_PATH] = {};
    if (sizeof(void*) == 8) {
        GetSystemWow64DirectoryW(Folder, MAX_PATH);
        return Folder;
    }
    BOOL Wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &Wow64) || !Wow64)
        return {};
    GetWindowsDirectoryW(Folder, MAX_PATH);
    return fs::path(Folder) / L"Sysnative";
}

// Whether the calls are the expected ones, where an expected call that ends in "*" stands for
// any call that starts so, and one that ends in "**" for one or more such calls in a row.
bool SameCalls(const std::vector<std::string>& Calls, const std::vector<std::string>& Expected)
{
    auto Call = Calls.begin();
    for (const std::string& Pattern : Expected) {
        const bool Many = Pattern.ends_with("**");
        const std::string Start = Pattern.substr(0, Pattern.size() - (Many ? 2 : Pattern.ends_with('*') ? 1 : 0));
        const auto Matches = [&](const std::string& Made) {
            return Pattern.ends_with('*') ? Made.starts_with(Start) : Made == Pattern;
        };
        if (Call == Calls.end() || !Matches(*Call))
            return false;
        ++Call;
        while (Many && Call != Calls.end() && Matches(*Call))
            ++Call;
    }
    return Call == Calls.end();
}

class BadLibrary : public EndToEnd, public ::testing::WithParamInterface<TBadLibraryCase> {
protected:
    void TearDown() override
    {
        EndToEnd::TearDown();
        if (!InSystemFolder.empty()) {
            std::error_code Ignored;
            fs::remove(InSystemFolder, Ignored);
        }
    }

    fs::path InSystemFolder;

    void PutBadLibrary(const TBadLibraryCase& Case)
    {
        switch (Case.Library) {
            case TLibrary::Missing:
                return;
            case TLibrary::TextFile:
                return WriteWholeFile(Folder / L"qelapi2.dll", "This is no library.\r\n");
            case TLibrary::OtherBitness:
                if (!fs::exists(Build.OtherBitnessDevice))
                    GTEST_SKIP() << "no device library of the other bitness at " << Build.OtherBitnessDevice
                                 << "; build the other preset's test-libraries first";
                return PutLibrary(Build.OtherBitnessDevice);
            case TLibrary::OtherBitnessInSystemFolder:
                if (OtherSystemFolder().empty())
                    GTEST_SKIP() << "this is no 64-bit Windows: it has one system folder";
                if (!fs::exists(Build.OtherBitnessDevice))
                    GTEST_SKIP() << "no device library of the other bitness at " << Build.OtherBitnessDevice;
                // Where a driver package of the other bitness installs it; taken away after the case.
                InSystemFolder = OtherSystemFolder() / L"qelapi2.dll";
                fs::copy_file(Build.OtherBitnessDevice, InSystemFolder, fs::copy_options::overwrite_existing);
                return;
            case TLibrary::Foreign: {
                wchar_t System[MAX_PATH] = {};
                GetSystemDirectoryW(System, MAX_PATH);
                return PutLibrary(fs::path(System) / L"version.dll");
            }
            case TLibrary::Recording:
                for (const wchar_t* Library : Case.Beside)
                    fs::copy_file(Build.Devices / Library, Folder / fs::path(Library).filename());
                return PutLibrary(Build.Devices / Case.Detail / L"qelapi2.dll");
            case TLibrary::Scripted:
                if (Case.CallerRemovesArgumentsOnlyOnI686 && sizeof(void*) == 8)
                    GTEST_SKIP() << "x86_64 has one calling convention, in which the caller removes the arguments";
                UseScriptedDevice();
                // The click cases need RESTART enabled.
                SetStatus(Case.FaultsOnClick ? 1 : 0);
                SetFault(Case.Detail);
                return;
        }
    }
};

TEST_P(BadLibrary, EndsInOneErrorBoxAndTheWindowLivesOn)
{
    const TBadLibraryCase& Case = GetParam();
    ASSERT_NO_FATAL_FAILURE(PutBadLibrary(Case));
    if (IsSkipped())
        return;
    ASSERT_NO_FATAL_FAILURE(Start());
    if (Case.FaultsOnClick) {
        ASSERT_TRUE(WaitUntil([&] { return IsWindowEnabled(Button) != FALSE; }, 2s)) << "RESTART stays disabled";
        ASSERT_NO_FATAL_FAILURE(ClickRestart());
    }

    HWND Box = WaitForErrorBox();
    ASSERT_NE(Box, nullptr) << (Crashed() ? "the program crashed" : "no error box")
                            << "; calls besides polls: " << testing::PrintToString(CallsBesidesPolls());
    EXPECT_FALSE(WaitUntil([&] { return ErrorBoxes().size() > 1; }, 300ms)) << "a second box while the first is open";
    // A failure while the window is being shown comes before it is active: the application's
    // own window owns the box then.
    const bool WhileShowing = !Case.ShownLater && (Case.Library != TLibrary::Scripted ||
                                                   std::string_view(Case.Detail).starts_with("QEL_Init"));
    const auto ApplicationWindows = TopLevelWindows(Process->Id(), L"TApplication");
    ASSERT_EQ(ApplicationWindows.size(), 1u);
    const HWND Owner = WhileShowing ? ApplicationWindows.front() : Form;
    ExpectErrorBoxLook(Box, Owner);
    const std::wstring Text = BoxText(Box);
    RecordProperty("BoxText", Narrow(Text));
    const bool BoundByWine = Case.TextStartUnderWine && IsWine();
    const wchar_t* const Start = BoundByWine ? Case.TextStartUnderWine : Case.TextStart;
    const wchar_t* const Contains = BoundByWine ? L", during a call into qelapi2.dll" : Case.TextContains;
    EXPECT_TRUE(Text.starts_with(Start)) << "the box says \"" << Text << "\"";
    if (Contains) {
        EXPECT_NE(Text.find(Contains), std::wstring::npos) << "the box says \"" << Text << "\"";
    }
    // Every message of ours ends in a letter or a digit, so that the box adds its full stop.
    EXPECT_TRUE(Text.ends_with(L".")) << "the box says \"" << Text << "\"";
    if (Case.Library != TLibrary::Scripted && !BoundByWine) {
        EXPECT_EQ(Text.find(L"%1"), std::wstring::npos)
            << "the system's reason keeps its placeholder: \"" << Text << "\"";
    }
    if (Case.Library == TLibrary::Scripted) {
        EXPECT_PRED2(SameCalls, CallsBesidesPolls(), Case.Calls);
        // A thread of the library's own is named by its number.
        std::vector<std::string> Threads;
        for (const std::string& Call : CallsBesidesPolls())
            if (const size_t At = Call.find(" thread "); At != std::string::npos)
                Threads.push_back(Call.substr(At + 8));
        if (!Threads.empty()) {
            EXPECT_TRUE(std::any_of(Threads.begin(), Threads.end(),
                                    [&](const std::string& Thread) {
                                        return Text.find(L"(thread " + Widened(Thread) + L")") != std::wstring::npos;
                                    }))
                << "the box names none of the library's threads: \"" << Text << "\"";
        }
    }

    ASSERT_NO_FATAL_FAILURE(PressOk(Box));
    if (Case.ThenStart) {
        HWND Then = WaitForErrorBox();
        ASSERT_NE(Then, nullptr) << "no box for the failure that waited";
        ExpectErrorBoxLook(Then, Owner);
        EXPECT_TRUE(BoxText(Then).starts_with(Case.ThenStart)) << "the second box says \"" << BoxText(Then) << "\"";
        ASSERT_NO_FATAL_FAILURE(PressOk(Then));
    }
    EXPECT_FALSE(WaitUntil([&] { return !ErrorBoxes().empty(); }, 500ms))
        << "another box after OK: \"" << BoxText(ErrorBoxes().front()) << "\"";
    EXPECT_TRUE(WaitUntil([&] { return IsWindowVisible(Form) && IsWindowEnabled(Form); }, 2s))
        << "the window is not usable after OK";
    DWORD_PTR Ignored = 0;
    EXPECT_TRUE(Answers(Form, WM_NULL, 0, 0, Ignored)) << "the window does not answer";
    if (Case.Library == TLibrary::Scripted) {
        EXPECT_PRED2(SameCalls, CallsBesidesPolls(), Case.Calls) << "after OK";
        // Once the library behaves, RESTART follows its status again.
        SetFault("");
        for (const int Status : {1, 0, 1}) {
            SetStatus(Status);
            EXPECT_TRUE(WaitUntil([&] { return (IsWindowEnabled(Button) != FALSE) == (Status != 0); }, 2s))
                << "RESTART does not follow the status " << Status;
        }
        // Nothing more: in particular no call that finds the library's lock still held.
        EXPECT_PRED2(SameCalls, CallsBesidesPolls(), Case.Calls) << "once the library behaves";
    }
}

std::vector<TBadLibraryCase> AllCases()
{
    std::vector<TBadLibraryCase> Cases;
    for (const auto& Theme : {LoadFailureCases(), FaultInACallCases(), EndingCases(), FaultOutsideCallsCases()})
        Cases.insert(Cases.end(), Theme.begin(), Theme.end());
    return Cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, BadLibrary, ::testing::ValuesIn(AllCases()),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
