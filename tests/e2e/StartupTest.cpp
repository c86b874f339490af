// End-to-end: the application's title from its file name, and a start-up that fails.
#include "EndToEnd.h"

namespace {

struct TTitleCase {
    const char* Name;
    const wchar_t* FileName;
    const wchar_t* Title;
};

void PrintTo(const TTitleCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

class ApplicationTitle : public EndToEnd, public ::testing::WithParamInterface<TTitleCase> {};

TEST_P(ApplicationTitle, CaptionsTheErrorBox)
{
    // Without a library beside it the program reports the failed load, in a box under its title.
    ProgramName = GetParam().FileName;
    ASSERT_NO_FATAL_FAILURE(Start());
    HWND Box = WaitForErrorBox();
    ASSERT_NE(Box, nullptr) << "no error box";
    EXPECT_EQ(WindowText(Box), GetParam().Title);
    ASSERT_NO_FATAL_FAILURE(PressOk(Box));
}

INSTANTIATE_TEST_SUITE_P(FromTheFileName, ApplicationTitle,
                         ::testing::Values(TTitleCase{"MixedCase", L"DeviceTest.exe", L"Devicetest"},
                                           TTitleCase{"UpperCaseWithTwoDots", L"TESTER.V2.EXE", L"Tester"},
                                           TTitleCase{"LowerCaseFirstLetterStays", L"my.tool.exe", L"my"},
                                           TTitleCase{"BeyondAscii", L"\u00C4RGER.exe", L"\u00C4rger"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

struct TStartupFailureCase {
    const char* Name;
    fs::path TBuildPaths::*Program;
    const wchar_t* Text;
};

void PrintTo(const TStartupFailureCase& Case, std::ostream* Stream)
{
    *Stream << Case.Name;
}

class StartupFailure : public EndToEnd, public ::testing::WithParamInterface<TStartupFailureCase> {};

// What escapes start-up is shown in one box under the application's own window, and the
// program then ends with exit code 0.
TEST_P(StartupFailure, ShowsOneBoxAndEndsWithZero)
{
    ASSERT_NO_FATAL_FAILURE(Launch(Build.*GetParam().Program));
    HWND Box = WaitForErrorBox();
    ASSERT_NE(Box, nullptr) << (Crashed() ? "the program crashed" : Ended() ? "the program ended" : "no error box");
    EXPECT_FALSE(WaitUntil([&] { return ErrorBoxes().size() > 1; }, 300ms)) << "a second box";
    EXPECT_EQ(WindowText(Box), L"Devicetest");
    EXPECT_EQ(BoxText(Box), GetParam().Text);
    const auto ApplicationWindows = TopLevelWindows(Process->Id(), L"TApplication");
    ASSERT_EQ(ApplicationWindows.size(), 1u);
    ExpectErrorBoxLook(Box, ApplicationWindows.front());
    EXPECT_TRUE(TopLevelWindows(Process->Id(), L"TForm2").empty()) << "a window although start-up failed";
    ASSERT_NO_FATAL_FAILURE(PressOk(Box));
    EXPECT_TRUE(WaitUntil([&] { return Ended(); }, 5s)) << "the program goes on after the box";
    // The teardown checks the exit code.
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartupFailure,
    ::testing::Values(TStartupFailureCase{"BrokenFormDescription", &TBuildPaths::ProgramWithBrokenForm,
                                          L"Line 4: unterminated string."},
                      TStartupFailureCase{"NoExceptionFromTheStartUpHook", &TBuildPaths::ProgramFailingAtStart, L""}),
    [](const auto& Info) { return std::string(Info.param.Name); });


}  // namespace
