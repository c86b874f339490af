// DeviceCheck's reports and command line: the text report, the progress indicator, the version
// and the report file, JUnit XML, a check that could not run, and a wrong command line.
#include "CheckerRun.h"
#include "ReportShape.h"
#include "SysUtils.h"

#include <fstream>

#include <gtest/gtest.h>

namespace {

TEST(DeviceCheck, TheTextReportHasEverySectionAndTheVerdict)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"fault.txt") << "QEL_GetStatus access\nQEL_Restart raise-priority\n";
    const TRun Run = RunChecker(Folder.Path(), L"qelapi2.dll --seconds 0");
    EXPECT_EQ(Run.ExitCode, 2);
    // Each finding comes with its fix, and each entry point with a line of facts, one with a
    // finding too.
    for (const char* Heading :
         {"\r\n1. Load: PASS (", "\r\n2. Exports: PASS (", "\r\n3. Calling convention: ",
          "\r\n4. Caller's state: WARN\r\n", "\r\n   QEL_Restart: 1 change, found below (1 call)\r\n",
          "\r\n   Mode_SwitchToAT: leaves it as it was (1 call)\r\n", "\r\n5. Calls: PASS (",
          "\r\n6. Call order: SKIP\r\n",
          "\r\n7. Faults: FAIL\r\n   - DC-FAULT-001: QEL_GetStatus, call 1 of the full-speed phase: ",
          "\r\n     Fix: Look the place up in the library's map file; never let an exception leave an entry point.\r\n",
          "\r\n8. Resources: ", "\r\n9. Unload: SKIP\r\n", "\r\nChecked in ", " s.\r\nVerdict: FAIL (exit code 2)\r\n"})
        EXPECT_NE(Run.Output.find(Heading), std::string::npos) << Heading << " in\n" << Run.Output;

    // --only-failed shows the failing sections alone, and names the others.
    const TRun Failed = RunChecker(Folder.Path(), L"qelapi2.dll --seconds 0 --only-failed");
    EXPECT_EQ(Failed.ExitCode, 2);
    EXPECT_NE(Failed.Output.find("\r\n7. Faults: FAIL\r\n   - DC-FAULT-001: "), std::string::npos) << Failed.Output;
    EXPECT_EQ(Failed.Output.find("\r\n1. Load: "), std::string::npos) << Failed.Output;
    EXPECT_NE(Failed.Output.find("\r\n4. Caller's state: WARN\r\n"), std::string::npos) << Failed.Output;
    EXPECT_NE(Failed.Output.find("\r\nNot shown, as they passed or were skipped: 1. Load (PASS), 2. Exports (PASS), "),
              std::string::npos)
        << Failed.Output;
    EXPECT_NE(Failed.Output.find(", 9. Unload (SKIP).\r\n"), std::string::npos) << Failed.Output;
}

// The progress indicator shows every 256 calls at full speed and at every poll, on a console
// alone: none where the standard error is a pipe, as here, though the phases are long enough.
TEST(DeviceCheck, NoProgressIndicatorWhereTheStandardErrorIsNoConsole)
{
    TCaseFolder Folder;
    fs::copy_file(Simulator, Folder.Path() / L"qelapi2.dll");
    const TRun Run = RunChecker(Folder.Path(),
                                ForThisMachine(L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() + L"\" --seconds 1"));
    EXPECT_EQ(Run.ExitCode, 0) << Run.Output;
    EXPECT_NE(Run.Output.find("\r\n8. Resources: "), std::string::npos) << Run.Output;
    EXPECT_EQ(Run.Errors, "") << "progress where the standard error is a pipe";
}

TEST(DeviceCheck, TellsItsVersionAndWritesTheReportToAFileWhenAsked)
{
    const TRun Version = RunChecker(fs::temp_directory_path(), L"--version");
    EXPECT_EQ(Version.ExitCode, 0);
    ASSERT_TRUE(Version.Output.starts_with("DeviceCheck ") && Version.Output.ends_with("\r\n")) << Version.Output;

    TCaseFolder Folder;
    fs::copy_file(Simulator, Folder.Path() / L"qelapi2.dll");
    const fs::path File = Folder.Path() / L"report.json";
    const TRun Run = RunChecker(Folder.Path(), ForThisMachine(L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() +
                                                             L"\" --seconds 0 --json --output \"" + File.wstring() +
                                                             L"\""));
    EXPECT_EQ(Run.ExitCode, 0) << Run.Errors;
    EXPECT_EQ(Run.Output, "");
    const TValue Report = TJsonReader(FileText(File)).Read();
    ExpectReportShape(Report);
    EXPECT_EQ(Report["checker"].String() + "\r\n", Version.Output);
    EXPECT_EQ(Report["exit_code"].Number(), 0);

    // A file that cannot be made ends the check before it starts.
    const TRun Unwritable = RunChecker(Folder.Path(), L"--output \"" + (Folder.Path() / L"no" / L"such.txt").wstring() +
                                                          L"\"");
    EXPECT_EQ(Unwritable.ExitCode, ExitCouldNotRun);
    EXPECT_EQ(Unwritable.Errors.rfind("DeviceCheck: cannot write the report to ", 0), 0u) << Unwritable.Errors;
}

// How many times Part occurs in Text.
size_t Occurrences(const std::string& Text, const std::string& Part)
{
    size_t Count = 0;
    for (size_t At = Text.find(Part); At != std::string::npos; At = Text.find(Part, At + Part.size()))
        ++Count;
    return Count;
}

TEST(DeviceCheck, WritesJUnitXmlWithATestCaseForEachSection)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"fault.txt") << "QEL_GetStatus access\nQEL_Init raise-priority\n";
    const fs::path File = Folder.Path() / L"report.xml";
    const TRun Run = RunForReport(Folder.Path(), L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() +
                                                     L"\" --seconds 0 --strictness 2 --seed 7 --junit \"" +
                                                     File.wstring() + L"\"");
    const std::string Xml = FileText(File);
    ASSERT_TRUE(Xml.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites ")) << Xml;
    // The counts are the report's: a failure for each FAIL section, a skip for each SKIP one.
    size_t Failed = 0, Skipped = 0;
    for (const TValue& Section : Run.Report["sections"].Array()) {
        Failed += Section["verdict"].String() == "FAIL";
        Skipped += Section["verdict"].String() == "SKIP";
    }
    ASSERT_GT(Failed, 0u);
    const std::string Counts = "tests=\"" + std::to_string(AllSections.size()) + "\" failures=\"" + std::to_string(Failed) + "\" errors=\"0\" skipped=\"" +
                               std::to_string(Skipped) + "\"";
    EXPECT_EQ(Occurrences(Xml, Counts), 2u) << Xml;  // the suites and the suite
    // The library's name groups the cases; what makes the check again is among the properties.
    EXPECT_EQ(Occurrences(Xml, "<testcase classname=\"DeviceCheck.qelapi2\" name=\""), AllSections.size());
    EXPECT_NE(Xml.find("    <properties>\n      <property name=\"command_line\" value=\"DeviceCheck --json "), std::string::npos)
        << Xml;
    EXPECT_NE(Xml.find("<property name=\"seed\" value=\"7\"/>\n    </properties>\n"), std::string::npos) << Xml;
    // A warning shows in its case's output, with its fix.
    EXPECT_NE(Xml.find("<system-out>WARN DC-STATE-003: QEL_Init changes its caller's thread priority from normal to "
                       "highest. Fix: "),
              std::string::npos)
        << Xml;
    EXPECT_EQ(Occurrences(Xml, "</testcase>"), AllSections.size());
    EXPECT_EQ(Occurrences(Xml, "<skipped "), Skipped);
    EXPECT_EQ(Occurrences(Xml, "name=\"5. Calls\" time=\""), 1u) << Xml;
    // The fault is a failure of the Faults case, carrying its finding.
    const size_t Faults = Xml.find("name=\"7. Faults\">");
    ASSERT_NE(Faults, std::string::npos) << Xml;
    EXPECT_EQ(Xml.find("<failure type=\"DC-FAULT-001\" message=\"DC-FAULT-001: QEL_GetStatus, call 1 of the full-speed "
                       "phase: Access violation at address "),
              Xml.find("<failure ", Faults))
        << Xml;
    EXPECT_TRUE(Xml.ends_with("  </testsuite>\n</testsuites>\n"));
}

// A check that could not run passed nothing, in any of its formats: a build that reads the JSON or
// the JUnit file alone must not go green.
TEST(DeviceCheck, ACheckThatCouldNotRunIsAnErrorInEveryFormat)
{
    TCaseFolder Folder;
    fs::copy_file(Device(L"scripted"), Folder.Path() / L"qelapi2.dll");
    std::ofstream(Folder.Path() / L"in the way") << "a file where the folder of dumps would go";
    const fs::path JUnit = Folder.Path() / L"report.xml";
    const std::wstring Arguments = L"\"" + (Folder.Path() / L"qelapi2.dll").wstring() + L"\" --seconds 0 --dump \"" +
                                   (Folder.Path() / L"in the way" / L"dumps").wstring() + L"\" --junit \"" +
                                   JUnit.wstring() + L"\"";
    const TRun Json = RunForReport(Folder.Path(), Arguments);
    EXPECT_EQ(Json.ExitCode, ExitCouldNotRun);
    EXPECT_EQ(Json.Report["verdict"].String(), "ERROR");
    EXPECT_NE(Json.Errors.find("DeviceCheck: cannot make the folder for dumps "), std::string::npos) << Json.Errors;
    size_t Errors = 0;
    for (const TValue& Section : Json.Report["sections"].Array())
        Errors += Section["verdict"].String() == "ERROR";
    EXPECT_EQ(Errors, AllSections.size());
    const std::string Xml = FileText(JUnit);
    EXPECT_EQ(Occurrences(Xml, "errors=\"" + std::to_string(Errors) + "\""), 2u) << Xml;
    EXPECT_EQ(Occurrences(Xml, "<error type=\"DeviceCheck\" message=\"The check could not go on: "), Errors) << Xml;
    const TRun Text = RunChecker(Folder.Path(), Arguments);
    EXPECT_NE(Text.Output.find("\r\nVerdict: ERROR (exit code 5)\r\n"), std::string::npos) << Text.Output;
}

TEST(DeviceCheck, AWrongCommandLineSaysWhatIsWrong)
{
    TCaseFolder Folder;
    for (const wchar_t* Arguments :
         {L"--calls", L"--calls many", L"--calls 400000000", L"--calls 0.5", L"--calls 1e3", L"--calls -1",
          L"--seconds -1", L"--timeout 0", L"--output", L"--junit", L"--dump", L"--bogus", L"a.dll b.dll", L"--strictness 0",
          L"--strictness 4", L"--strictness 2.5", L"--seed", L"--seed -1", L"--seed 4294967296"}) {
        const TRun Run = RunChecker(Folder.Path(), Arguments);
        EXPECT_EQ(Run.ExitCode, ExitCouldNotRun) << WideToUtf8(Arguments);
        EXPECT_EQ(Run.Output, "");
        EXPECT_EQ(Run.Errors.rfind("DeviceCheck: ", 0), 0u) << Run.Errors;
        EXPECT_NE(Run.Errors.find("Usage: DeviceCheck"), std::string::npos);
    }
}

}  // namespace
