// DeviceCheck on loading: an unusable library, a path that holds no file, a forwarded entry
// point, and the library that the search order finds.
#include "CheckerRun.h"
#include "ReportShape.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

namespace {

// A library that cannot be used gets exit code 4 and the explanation that DeviceTest's box gives:
// with the checker beside the library, as DeviceTest would stand, both find it by its bare name.
TEST(DeviceCheck, AnUnusableLibraryGetsDeviceTestsExplanation)
{
    const struct {
        const wchar_t* Folder;
        const char* Section;
        const char* Explanation;  // after the folder, where one is named
    } Cases[] = {
        {L"needs-driver", "load", "\\qelapi2.dll\" needs qeldrv.dll, which cannot be found."},
        {L"without-QEL_Init", "exports", "The device library \"qelapi2.dll\" lacks the entry points: QEL_Init."},
        {L"without-Mode_SwitchToAT", "exports",
         "The device library \"qelapi2.dll\" lacks the entry points: Mode_SwitchToAT."},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(WideToUtf8(Case.Folder));
        TCaseFolder Folder;
        fs::copy_file(Device(Case.Folder), Folder.Path() / L"qelapi2.dll");
        fs::copy_file(Checker, Folder.Path() / L"DeviceCheck.exe");
        const TRun Run = RunForReport(Folder.Path(), L"", Folder.Path() / L"DeviceCheck.exe");
        EXPECT_EQ(Run.ExitCode, ExitUnusable) << Run.Output;
        const std::string Expected =
            std::string(Case.Section) == "load"
                ? "Cannot load the device library \"qelapi2.dll\": \"" + WideToUtf8(Folder.Path().wstring()) +
                      Case.Explanation
                : std::string(Case.Explanation);
        EXPECT_EQ(Run.Verdict(Case.Section), "FAIL");
        EXPECT_EQ(Run.Reasons(Case.Section), Expected + "\n");
        for (size_t Index = std::string(Case.Section) == "load" ? 1 : 2; Index < AllSections.size(); ++Index)
            EXPECT_EQ(Run.Verdict(AllSections[Index]), "SKIP") << AllSections[Index];
    }
}

TEST(DeviceCheck, ALibraryGivenByAPathThatHoldsNoFileIsUnusable)
{
    TCaseFolder Folder;
    const std::wstring Missing = (Folder.Path() / L"qelapi2.dll").wstring();
    const TRun Run = RunForReport(Folder.Path(), L"\"" + Missing + L"\"");
    EXPECT_EQ(Run.ExitCode, ExitUnusable);
    EXPECT_EQ(Run.Reasons("load"), "Cannot load the device library \"" + WideToUtf8(Missing) +
                                        "\": there is no such file.\n");
}

TEST(DeviceCheck, AForwardedEntryPointIsFollowedIntoItsLibrary)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"forwards-status"), Folder.Path() / L"qelapi2.dll");
    fs::copy_file(Devices / L"driver" / L"qeldrv.dll", Folder.Path() / L"qeldrv.dll");
    const TRun Run = RunForReport(Folder.Path(), L"qelapi2.dll --calls 100 --seconds 0");
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    const TValue& Exports = Run.Section("exports")["facts"];
    const auto& EntryPoints = Exports["entry_points"].Array();
    const auto Found = std::find_if(EntryPoints.begin(), EntryPoints.end(),
                                    [](const TValue& EntryPoint) { return EntryPoint["name"].String() == "QEL_GetStatus"; });
    ASSERT_NE(Found, EntryPoints.end());
    const TValue& Status = *Found;
    EXPECT_EQ(Status["forwarded_to"].String(), "qeldrv.QELDRV_Version");
    EXPECT_EQ(fs::path(Utf8ToWide(Status["module"].String())).filename(), L"qeldrv.dll");
    ASSERT_EQ(Exports["forwarded"].Array().size(), 1u);
    EXPECT_EQ(Exports["forwarded"].Array()[0]["to"].String(), "qeldrv.QELDRV_Version");
    // The driver's function answers for it: the status is its version, 1.
    const TValue& Statuses = Run.Section("calls")["facts"]["statuses"];
    ASSERT_EQ(Statuses.Array().size(), 1u);
    EXPECT_EQ(Statuses.Array()[0]["value"].Number(), 1);
}

TEST(DeviceCheck, WithoutAPathItTakesTheLibraryThatTheSearchOrderFinds)
{
    // The working folder is on the search order; the checker's own folder holds the simulator,
    // which comes first, as it does for DeviceTest.
    TCaseFolder Folder;
    const TRun Run = RunForReport(Folder.Path(), L"--calls 10 --seconds 0 --no-restart");
    EXPECT_EQ(Run.Report["library"].String(), "qelapi2.dll");
    const TValue& Load = Run.Section("load")["facts"];
    EXPECT_TRUE(std::get<bool>(Load["searched"].Data));
    EXPECT_EQ(fs::path(Utf8ToWide(Load["file"].String())).parent_path(), Checker.parent_path());
}

}  // namespace
