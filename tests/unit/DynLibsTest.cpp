// Why a library does not load: each cause, told from the files that the loader's search finds.
#include "DynLibs.h"

#include "Narrow.h"
#include "SysUtils.h"

#include <windows.h>

#include <winioctl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path TestProgramFolder()
{
    wchar_t Path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, Path, MAX_PATH);
    return fs::path(Path).parent_path();
}

fs::path Devices()
{
    return (TestProgramFolder() / L".." / L"devices").lexically_normal();
}

// A fresh working folder for one case, which the loader's search (and the diagnosis) looks in.
class LoadFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        wchar_t Temporary[MAX_PATH] = {};
        GetTempPathW(MAX_PATH, Temporary);
        Folder = fs::path(Temporary) / (L"devicetest-dynlibs-" + std::to_wstring(GetCurrentProcessId()));
        fs::remove_all(Folder);
        fs::create_directories(Folder);
        GetCurrentDirectoryW(MAX_PATH, PreviousFolder);
        SetCurrentDirectoryW(Folder.c_str());
    }

    void TearDown() override
    {
        SetCurrentDirectoryW(PreviousFolder);
        std::error_code Ignored;
        fs::remove_all(Folder, Ignored);
    }

    void Put(const fs::path& Source, const wchar_t* Name)
    {
        fs::copy_file(Source, Folder / Name, fs::copy_options::overwrite_existing);
    }

    std::wstring Quoted(const wchar_t* Name) const { return L"\"" + (Folder / Name).wstring() + L"\""; }

    fs::path Folder;
    wchar_t PreviousFolder[MAX_PATH] = {};
};

TEST_F(LoadFailure, NamesTheFoldersSearchedWhenTheFileIsNowhere)
{
    const TLoadFailure Failure = ExplainLoadFailure("devicetest-nowhere.dll", ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(Failure.Kind, TLoadFailure::TKind::NotFound);
    const std::wstring& Text = Failure.Reason;
    // A 32-bit program on 64-bit Windows sees SysWOW64 under the name System32: its real name is told.
    wchar_t System[MAX_PATH] = {};
    BOOL Wow64 = FALSE;
    if (sizeof(void*) == 4 && IsWow64Process(GetCurrentProcess(), &Wow64) && Wow64)
        GetSystemWow64DirectoryW(System, MAX_PATH);
    else
        GetSystemDirectoryW(System, MAX_PATH);
    for (const std::wstring& Part :
         {L"there is no file of that name in the program's folder (" + TestProgramFolder().wstring() + L")",
          L"the system folders (" + std::wstring(System) + L", ", L"the working folder (" + Folder.wstring() + L")",
          std::wstring(L" or the folders on PATH (")})
        EXPECT_NE(Text.find(Part), std::wstring::npos) << Narrow(Text) << "\nlacks " << Narrow(Part);
    EXPECT_TRUE(Text.ends_with(L")."));
}

TEST_F(LoadFailure, TellsEachCauseFromTheFilesFound)
{
    struct {
        const char* Name;
        std::vector<std::pair<fs::path, const wchar_t*>> Files;
        unsigned long ErrorCode;
        TLoadFailure::TKind Kind;
        std::wstring Expected;
    } Cases[] = {
        {"text file",
         {},
         ERROR_BAD_EXE_FORMAT,
         TLoadFailure::TKind::NotALibrary,
         Quoted(L"qelapi2.dll") + L" is not a Windows library ("},
        {"driver missing",
         {{Devices() / L"needs-driver" / L"qelapi2.dll", L"qelapi2.dll"}},
         ERROR_MOD_NOT_FOUND,
         TLoadFailure::TKind::MissingDependency,
         Quoted(L"qelapi2.dll") + L" needs qeldrv.dll, which cannot be found."},
        {"driver of the middle layer missing",
         {{Devices() / L"needs-middle" / L"qelapi2.dll", L"qelapi2.dll"},
          {Devices() / L"middle" / L"qelmid.dll", L"qelmid.dll"}},
         ERROR_MOD_NOT_FOUND,
         TLoadFailure::TKind::MissingDependency,
         Quoted(L"qelapi2.dll") + L" needs qelmid.dll (" + Quoted(L"qelmid.dll") +
             L"), which needs qeldrv.dll, which cannot be found."},
        {"function missing from the driver",
         {{Devices() / L"needs-driver" / L"qelapi2.dll", L"qelapi2.dll"},
          {Devices() / L"driver-old" / L"qeldrv.dll", L"qeldrv.dll"}},
         ERROR_PROC_NOT_FOUND,
         TLoadFailure::TKind::MissingDependency,
         Quoted(L"qelapi2.dll") + L" needs the function QELDRV_Open from qeldrv.dll (" + Quoted(L"qeldrv.dll") +
             L"), which does not export it."},
        {"initialisation failed",
         {{Devices() / L"fails-initialisation" / L"qelapi2.dll", L"qelapi2.dll"}},
         ERROR_DLL_INIT_FAILED,
         TLoadFailure::TKind::InitialisationFailed,
         Quoted(L"qelapi2.dll") +
             L" was found, but its initialisation (DllMain), or that of a library that it needs, failed."},
        {"nothing to explain: the system's reason stands",
         {{Devices() / L"needs-driver" / L"qelapi2.dll", L"qelapi2.dll"},
          {Devices() / L"driver" / L"qeldrv.dll", L"qeldrv.dll"}},
         ERROR_MOD_NOT_FOUND,
         TLoadFailure::TKind::SystemReason,
         SysErrorMessage(ERROR_MOD_NOT_FOUND)},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (const auto& Entry : fs::directory_iterator(Folder))
            fs::remove(Entry.path());
        if (Case.Files.empty())
            std::ofstream(Folder / L"qelapi2.dll") << "This is no library.\r\n";
        for (const auto& [Source, Name] : Case.Files)
            ASSERT_NO_THROW(Put(Source, Name));
        const TLoadFailure Failure = ExplainLoadFailure("qelapi2.dll", Case.ErrorCode);
        const std::wstring& Text = Failure.Reason;
        EXPECT_EQ(Failure.Kind, Case.Kind) << Narrow(Text);
        EXPECT_TRUE(Text.starts_with(Case.Expected)) << Narrow(Text);
        EXPECT_TRUE(Text.ends_with(L".")) << Narrow(Text);
    }
}

// The system's reason for a code, with the library's name put in, as the diagnosis gives it.
std::wstring SystemReason(unsigned long ErrorCode)
{
    std::wstring Reason = SysErrorMessage(ErrorCode);
    if (const size_t Insert = Reason.find(L"%1"); Insert != std::wstring::npos)
        Reason.replace(Insert, 2, L"qelapi2.dll");
    return Reason;
}

TEST_F(LoadFailure, TheLoadersCodeChoosesAndChecksTheExplanation)
{
    struct {
        const char* Name;
        const wchar_t* Variant;  // null: a text file
        unsigned long ErrorCode;
        TLoadFailure::TKind Kind;
        std::wstring Expected;
        const wchar_t* Driver = nullptr;  // the driver put beside it, below the devices' folder
    } Cases[] = {
        {"a missing driver, and the loader says the image is bad", L"needs-driver", ERROR_BAD_EXE_FORMAT,
         TLoadFailure::TKind::MissingDependency,
         Quoted(L"qelapi2.dll") + L" needs qeldrv.dll, which cannot be found. The loader's own reason: " +
             SystemReason(ERROR_BAD_EXE_FORMAT)},
        {"no image, and the loader says a module is missing", nullptr, ERROR_MOD_NOT_FOUND,
         TLoadFailure::TKind::NotALibrary,
         Quoted(L"qelapi2.dll") + L" is not a Windows library (no MZ signature). The loader's own reason: " +
             SystemReason(ERROR_MOD_NOT_FOUND)},
        {"an access violation while it loaded", L"full", ERROR_NOACCESS, TLoadFailure::TKind::InitialisationFailed,
         Quoted(L"qelapi2.dll") + L" was found, but an access violation while it loaded made it fail: in its "
                                  L"initialisation (DllMain), or in that of a library that it needs."},
        // The library needs mfc90.dll, which Windows finds side by side, and a driver. When the
        // loader says that a function is missing, the runtime that the search cannot find is not
        // what is missing: the function is named, or, where none is, the loader's reason.
        {"a side-by-side runtime and a function missing", L"needs-runtime-and-driver", ERROR_PROC_NOT_FOUND,
         TLoadFailure::TKind::MissingDependency,
         Quoted(L"qelapi2.dll") + L" needs the function QELDRV_Open from qeldrv.dll (" + Quoted(L"qeldrv.dll") +
             L"), which does not export it.",
         L"driver-old"},
        {"a side-by-side runtime and nothing missing that can be seen", L"needs-runtime-and-driver",
         ERROR_PROC_NOT_FOUND, TLoadFailure::TKind::SystemReason, SystemReason(ERROR_PROC_NOT_FOUND), L"driver"},
        {"a side-by-side runtime that is not installed", L"needs-runtime-and-driver", ERROR_MOD_NOT_FOUND,
         TLoadFailure::TKind::MissingDependency,
         Quoted(L"qelapi2.dll") + L" needs mfc90.dll, which cannot be found.", L"driver"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        for (const auto& Entry : fs::directory_iterator(Folder))
            fs::remove(Entry.path());
        if (Case.Variant) {
            ASSERT_NO_THROW(Put(Devices() / Case.Variant / L"qelapi2.dll", L"qelapi2.dll"));
        } else {
            std::ofstream(Folder / L"qelapi2.dll") << "This is no library.\r\n";
        }
        if (Case.Driver) {
            ASSERT_NO_THROW(Put(Devices() / Case.Driver / L"qeldrv.dll", L"qeldrv.dll"));
        }
        const TLoadFailure Failure = ExplainLoadFailure("qelapi2.dll", Case.ErrorCode);
        EXPECT_EQ(Failure.Kind, Case.Kind) << Narrow(Failure.Reason);
        EXPECT_EQ(Failure.Reason, Case.Expected);
    }
}

// What made a load fail is named: an exception that the initialisation left to the loader,
// wherever it was raised. A fault that the library handled itself before its initialisation
// failed is not what made it fail.
TEST_F(LoadFailure, TheExceptionThatMadeTheInitialisationFailIsNamed)
{
    struct {
        const wchar_t* Variant;
        unsigned long Code;  // 0: no exception is named
        std::wstring Explanation;
    } Cases[] = {
        {L"faults-in-initialisation", EXCEPTION_ACCESS_VIOLATION,
         L" was found, but its initialisation (DllMain) raised an access violation at address @ in module "
         L"qelapi2.dll and failed."},
        // Raised inside the system's RaiseException, as another compiler's C++ throw is.
        {L"raises-in-initialisation", 0xE06D7363,
         L" was found, but its initialisation (DllMain) raised a C++ exception of another compiler's runtime (code "
         L"E06D7363) at address @ in module kernelbase.dll and failed."},
        {L"handles-fault-in-initialisation", 0,
         L" was found, but its initialisation (DllMain), or that of a library that it needs, failed."},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Narrow(Case.Variant));
        Put(Devices() / Case.Variant / L"qelapi2.dll", L"qelapi2.dll");
        TLoadFault Fault;
        ASSERT_EQ(LoadLibraryWatched("qelapi2.dll", Fault), nullptr);
        const DWORD Error = GetLastError();
        EXPECT_EQ(Fault.Code, Case.Code);
        const TLoadFailure Failure = ExplainLoadFailure("qelapi2.dll", Error, Fault);
        EXPECT_EQ(Failure.Kind, TLoadFailure::TKind::InitialisationFailed);
        std::wstring Expected = Quoted(L"qelapi2.dll") + Case.Explanation;
        if (const size_t At = Expected.find(L'@'); At != std::wstring::npos)
            Expected.replace(At, 1, IntToHexW(reinterpret_cast<std::uintptr_t>(Fault.Address), sizeof(void*) * 2));
        EXPECT_EQ(Failure.Reason, Expected);
    }

    // A load that succeeds reports nothing.
    Put(Devices() / L"full" / L"qelapi2.dll", L"qelapi2.dll");
    TLoadFault Fault;
    void* const Library = LoadLibraryWatched("qelapi2.dll", Fault);
    EXPECT_NE(Library, nullptr);
    EXPECT_EQ(Fault.Code, 0u);
    FreeLibrary(static_cast<HMODULE>(Library));
}

// A copy of our library grown to 3 GB, more than a 32-bit process can map at once: no file may
// cost the diagnosis its memory. Under Wine, and on NTFS when marked sparse, the file takes no
// room on the disk.
TEST_F(LoadFailure, AFileTooLargeToMapLeavesTheSystemsReason)
{
    Put(Devices() / L"full" / L"qelapi2.dll", L"qelapi2.dll");
    HANDLE File = CreateFileW((Folder / L"qelapi2.dll").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(File, INVALID_HANDLE_VALUE);
    DWORD Returned = 0;
    DeviceIoControl(File, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &Returned, nullptr);
    LARGE_INTEGER Size{};
    Size.QuadPart = 3LL * 1024 * 1024 * 1024;
    const bool Grown = SetFilePointerEx(File, Size, nullptr, FILE_BEGIN) && SetEndOfFile(File);
    CloseHandle(File);
    ASSERT_TRUE(Grown) << "cannot grow the file, error " << GetLastError();

    const TLoadFailure Failure = ExplainLoadFailure("qelapi2.dll", ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(Failure.Kind, TLoadFailure::TKind::SystemReason) << Narrow(Failure.Reason);
    EXPECT_EQ(Failure.Reason, SystemReason(ERROR_BAD_EXE_FORMAT));
}

// The system folder of the other bitness, where this process reads it unredirected, and its real
// name; empty where Windows is not 64-bit.
std::pair<fs::path, fs::path> OtherSystemFolder()
{
    wchar_t Folder[MAX_PATH] = {};
    if (sizeof(void*) == 8) {
        GetSystemWow64DirectoryW(Folder, MAX_PATH);
        return {Folder, Folder};
    }
    BOOL Wow64 = FALSE;
    if (!IsWow64Process(GetCurrentProcess(), &Wow64) || !Wow64)
        return {};
    GetWindowsDirectoryW(Folder, MAX_PATH);
    return {fs::path(Folder) / L"Sysnative", fs::path(Folder) / L"System32"};
}

// 64-bit Windows keeps 32-bit libraries in SysWOW64 and 64-bit ones in System32, which a program
// of the other bitness does not search: the only file there is named, with its real folder.
TEST_F(LoadFailure, ALibraryOfTheOtherBitnessInTheOtherSystemFolderIsNamed)
{
    const auto [Folder, RealName] = OtherSystemFolder();
    if (Folder.empty())
        GTEST_SKIP() << "this is no 64-bit Windows: it has one system folder";
    const fs::path Device = fs::path(L"Z:" + Utf8ToWide(OTHER_BITNESS_DEVICE));  // Wine's Z: is the Unix root
    if (!fs::exists(Device))
        GTEST_SKIP() << "no device library of the other bitness at " << Device << "; build the other preset";
    const wchar_t* const Name = L"devicetest-unit-other-bitness.dll";
    fs::copy_file(Device, Folder / Name, fs::copy_options::overwrite_existing);
    const TLoadFailure Failure = ExplainLoadFailure(WideToUtf8(Name), ERROR_MOD_NOT_FOUND);
    std::error_code Ignored;
    fs::remove(Folder / Name, Ignored);

    EXPECT_EQ(Failure.Kind, TLoadFailure::TKind::LibraryOfOtherBitness) << Narrow(Failure.Reason);
    EXPECT_EQ(Failure.Reason, L"the only file of that name is \"" + (RealName / Name).wstring() + L"\", " +
                                  (sizeof(void*) == 8 ? L"a 32-bit library, which this 64-bit DynLibsTest"
                                                      : L"a 64-bit library, which this 32-bit DynLibsTest") +
                                  L" cannot load.");
}

// The machine field of a copy of our own library, changed to another processor's.
TEST_F(LoadFailure, NamesTheProcessorOfALibraryBuiltForAnother)
{
    Put(Devices() / L"full" / L"qelapi2.dll", L"qelapi2.dll");
    std::fstream File(Folder / L"qelapi2.dll", std::ios::in | std::ios::out | std::ios::binary);
    std::uint32_t HeaderOffset = 0;
    File.seekg(0x3C);
    File.read(reinterpret_cast<char*>(&HeaderOffset), sizeof(HeaderOffset));
    const std::uint16_t Arm64 = 0xAA64;
    File.seekp(HeaderOffset + 4);
    File.write(reinterpret_cast<const char*>(&Arm64), sizeof(Arm64));
    File.close();

    const TLoadFailure Failure = ExplainLoadFailure("qelapi2.dll", ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(Failure.Kind, TLoadFailure::TKind::LibraryOfOtherProcessor);
    const std::wstring& Text = Failure.Reason;
    const std::wstring Program = sizeof(void*) == 8 ? L"64-bit" : L"32-bit";
    EXPECT_EQ(Text, Quoted(L"qelapi2.dll") + L" is a library for ARM64; DynLibsTest is a " + Program + L" program.");
}

}  // namespace
