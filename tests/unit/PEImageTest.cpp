// Tests of the image reader: on real images, checked against what the system's loader says; on
// the damaged files in tests/fuzz/regressions/pe; and on images built in memory at its limits.
// Then the view of images that the loader mapped: on loaded modules, checked against the loader,
// and on a damaged image in memory with nothing readable beyond it.
#include "LoadedImage.h"
#include "PEImage.h"
#include "SysUtils.h"

#include <windows.h>

#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

namespace {

namespace fs = std::filesystem;

constexpr std::uint16_t RunningMachine = sizeof(void*) == 8 ? 0x8664 : 0x14C;
constexpr std::uint16_t OtherMachine = sizeof(void*) == 8 ? 0x14C : 0x8664;
constexpr int RunningBits = sizeof(void*) == 8 ? 64 : 32;
constexpr int OtherBits = sizeof(void*) == 8 ? 32 : 64;

// CTest builds these from the build's Unix paths; Wine's drive Z: is the Unix root.
fs::path UnixPath(const char* Path)
{
    return fs::path(L"Z:" + Utf8ToWide(Path));
}

const fs::path FuzzFolder = UnixPath(FUZZ_FOLDER);

fs::path ModulePath(HMODULE Module)
{
    wchar_t Path[MAX_PATH] = {};
    GetModuleFileNameW(Module, Path, MAX_PATH);
    return Path;
}

fs::path SystemFolder()
{
    wchar_t Path[MAX_PATH] = {};
    GetSystemDirectoryW(Path, MAX_PATH);
    return Path;
}

fs::path DevicesFolder()
{
    return ModulePath(nullptr).parent_path().parent_path() / L"devices";
}

std::vector<std::uint8_t> ReadBytes(const fs::path& Path)
{
    std::ifstream File(Path, std::ios::binary);
    if (!File)
        throw Exception(L"cannot open " + Path.wstring());
    return {std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>()};
}

TPEImage ReadImageFile(const fs::path& Path)
{
    return ReadPEImage(ReadBytes(Path));
}

TImportedSymbol ByName(std::string Name)
{
    return {std::move(Name), 0, false};
}

TImportedSymbol ByOrdinal(std::uint16_t Ordinal)
{
    return {"", Ordinal, true};
}

std::string Message(const EImageFormat& Error)
{
    return WideToUtf8(Error.Message());
}

// The module the loader maps for an image, without running its code or loading what it imports.
struct TMappedModule {
    explicit TMappedModule(const fs::path& Path)
        : Handle(LoadLibraryExW(Path.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES))
    {
    }
    ~TMappedModule() { FreeLibrary(Handle); }
    TMappedModule(const TMappedModule&) = delete;
    TMappedModule& operator=(const TMappedModule&) = delete;

    bool Finds(const TImportedSymbol& Symbol) const
    {
        const char* Name = Symbol.ByOrdinal ? MAKEINTRESOURCEA(Symbol.Ordinal) : Symbol.Name.c_str();
        return GetProcAddress(Handle, Name) != nullptr;
    }

    HMODULE Handle;
};

TEST(PEImage, ReadsRealImagesAsTheBuildThatRunsThem)
{
    const fs::path Paths[] = {ModulePath(nullptr), SystemFolder() / L"kernel32.dll", SystemFolder() / L"version.dll",
                              DevicesFolder() / L"full" / L"qelapi2.dll"};
    for (const fs::path& Path : Paths) {
        SCOPED_TRACE(Path.string());
        const TPEImage Image = ReadImageFile(Path);
        EXPECT_EQ(Image.Machine, RunningMachine);
        EXPECT_EQ(MachineName(Image.Machine), RunningBits == 64 ? "x64" : "x86");
        EXPECT_EQ(Image.Bits, RunningBits);
    }

    // The same device built for the other bitness, when the other build sits beside this one.
    const fs::path Other = UnixPath(OTHER_BITNESS_DEVICE);
    if (fs::exists(Other)) {
        const TPEImage Image = ReadImageFile(Other);
        EXPECT_EQ(Image.Machine, OtherMachine);
        EXPECT_EQ(Image.Bits, OtherBits);
        EXPECT_TRUE(Image.Exports(ByName("QEL_Init")));
    }
}

// What an image imports must be what the system's libraries export, as the reader sees both and
// as the loader finds them.
TEST(PEImage, ImportsResolveInTheSystemsLibraries)
{
    for (const fs::path& Path : {ModulePath(nullptr), SystemFolder() / L"version.dll"}) {
        SCOPED_TRACE(Path.string());
        const TPEImage Image = ReadImageFile(Path);
        ASSERT_FALSE(Image.Imports.empty());
        for (const TImportedLibrary& Library : Image.Imports) {
            // Windows resolves API set names without a file of that name; Wine ships the files.
            const fs::path LibraryPath = SystemFolder() / Library.Name;
            if (!fs::exists(LibraryPath))
                continue;
            const TPEImage Exporter = ReadImageFile(LibraryPath);
            const TMappedModule Module(LibraryPath);
            ASSERT_NE(Module.Handle, nullptr) << Library.Name;
            for (const TImportedSymbol& Symbol : Library.Symbols) {
                SCOPED_TRACE(Library.Name + "!" +
                             (Symbol.ByOrdinal ? "#" + std::to_string(Symbol.Ordinal) : Symbol.Name));
                EXPECT_TRUE(Exporter.Exports(Symbol));
                EXPECT_TRUE(Module.Finds(Symbol));
            }
        }
    }

    // This program calls GetModuleFileNameW itself, so it imports it by name from kernel32.
    const TPEImage Program = ReadImageFile(ModulePath(nullptr));
    const auto Kernel = std::find_if(
        Program.Imports.begin(), Program.Imports.end(),
        [](const TImportedLibrary& Library) { return lstrcmpiA(Library.Name.c_str(), "kernel32.dll") == 0; });
    ASSERT_NE(Kernel, Program.Imports.end());
    EXPECT_TRUE(std::any_of(Kernel->Symbols.begin(), Kernel->Symbols.end(), [](const TImportedSymbol& Symbol) {
        return !Symbol.ByOrdinal && Symbol.Name == "GetModuleFileNameW";
    }));
}

// Every device library of the build, each missing a different entry point: the reader must say
// "exported" exactly where the loader finds the function, by name and by ordinal.
TEST(PEImage, ExportsAgreeWithTheLoaderForEveryDevice)
{
    ASSERT_TRUE(ReadImageFile(DevicesFolder() / L"full" / L"qelapi2.dll").Exports(ByName("Mode_SwitchToAT")));
    // A forwarded export is found once the library that it leads to is loaded.
    const HMODULE Driver = LoadLibraryW((DevicesFolder() / L"driver" / L"qeldrv.dll").c_str());
    ASSERT_NE(Driver, nullptr);
    const TScopeExit Unloaded([&] { FreeLibrary(Driver); });
    for (const fs::directory_entry& Folder : fs::directory_iterator(DevicesFolder())) {
        const fs::path Path = Folder.path() / L"qelapi2.dll";
        // The one whose forward leads to a library that hangs as it loads cannot be asked.
        if (!fs::exists(Path) || Folder.path().filename() == L"forwards-status-to-hanging")
            continue;
        SCOPED_TRACE(Path.string());
        const TPEImage Image = ReadImageFile(Path);
        const TMappedModule Module(Path);
        ASSERT_NE(Module.Handle, nullptr);
        std::vector<TImportedSymbol> Symbols;
        for (const char* Name : {"QEL_Init", "QEL_GetStatus", "QEL_Restart", "Mode_SwitchToAT", "QEL_Missing", ""})
            Symbols.push_back(ByName(Name));
        for (const std::string& Name : Image.ExportNames)
            Symbols.push_back(ByName(Name));
        // Ordinal 0 is no ordinal: GetProcAddress would take it for a null name.
        for (std::uint64_t Ordinal = std::max<std::uint64_t>(Image.OrdinalBase, 2) - 1;
             Ordinal <= std::uint64_t{Image.OrdinalBase} + Image.ExportedFunctions && Ordinal <= 0xFFFF; ++Ordinal)
            Symbols.push_back(ByOrdinal(static_cast<std::uint16_t>(Ordinal)));
        for (const TImportedSymbol& Symbol : Symbols) {
            SCOPED_TRACE(Symbol.ByOrdinal ? "#" + std::to_string(Symbol.Ordinal) : Symbol.Name);
            EXPECT_EQ(Image.Exports(Symbol), Module.Finds(Symbol));
        }
    }
}

// kernel32 hands many functions on to other libraries. Every export that the reader calls
// forwarded must lead the loader out of kernel32, and every other one must stay inside it.
TEST(PEImage, ForwardedExportsAreTheOnesThatTheLoaderFollowsElsewhere)
{
    const fs::path Path = SystemFolder() / L"kernel32.dll";
    const TPEImage Image = ReadImageFile(Path);
    ASSERT_FALSE(Image.ForwardedExports.empty());
    const HMODULE Kernel = GetModuleHandleW(L"kernel32.dll");
    MODULEINFO Info{};
    ASSERT_TRUE(GetModuleInformation(GetCurrentProcess(), Kernel, &Info, sizeof(Info)));
    const auto Inside = [&](const std::string& Name) {
        const auto* Address = reinterpret_cast<const char*>(GetProcAddress(Kernel, Name.c_str()));
        const auto* Base = static_cast<const char*>(Info.lpBaseOfDll);
        return Address >= Base && Address < Base + Info.SizeOfImage;
    };
    for (const auto& [Name, Forwarder] : Image.ForwardedExports) {
        SCOPED_TRACE(Name + " -> " + Forwarder);
        EXPECT_NE(Forwarder.find('.'), std::string::npos);
        EXPECT_FALSE(Inside(Name));
    }
    size_t Checked = 0;
    for (const std::string& Name : Image.ExportNames) {
        const bool Forwarded = std::any_of(Image.ForwardedExports.begin(), Image.ForwardedExports.end(),
                                           [&](const auto& Export) { return Export.first == Name; });
        if (!Forwarded && GetProcAddress(Kernel, Name.c_str())) {
            EXPECT_TRUE(Inside(Name)) << Name;
            ++Checked;
        }
    }
    EXPECT_GT(Checked, 0u);
}

TEST(PEImageRegressions, EveryDamagedFileReadsOrFailsWithAMessage)
{
    std::vector<fs::path> Paths;
    for (const char* Folder : {"regressions/pe", "seeds/pe"}) {
        for (const fs::directory_entry& Entry : fs::directory_iterator(FuzzFolder / Folder))
            Paths.push_back(Entry.path());
    }
    ASSERT_FALSE(Paths.empty());
    for (const fs::path& Path : Paths) {
        SCOPED_TRACE(Path.string());
        try {
            ReadImageFile(Path);
        } catch (const EImageFormat& Error) {
            EXPECT_FALSE(Error.Message().empty());
        } catch (...) {
            ADD_FAILURE() << "an exception other than EImageFormat";
        }
    }
}

TEST(PEImageRegressions, DamageIsNamedInTheMessage)
{
    struct {
        const char* File;
        const char* Message;
    } Cases[] = {
        {"header-no-mz", "no MZ signature"},
        {"header-truncated-mz", "the DOS header lies beyond the end of the file"},
        {"header-lfanew-negative", "the PE header lies beyond the end of the file"},
        {"header-lfanew-near-end", "the PE header lies beyond the end of the file"},
        {"header-bad-pe-signature", "no PE signature at offset 0x80"},
        {"header-optional-size-too-small-64", "the optional header is 100 bytes, too short for PE32+"},
        {"header-optional-size-huge", "the optional header lies beyond the end of the file"},
        {"header-directory-count-lies", "the optional header is too short for its 16 data directories"},
        {"sections-count-huge", "the file header claims 65535 sections; at most 96 are allowed"},
        {"section-raw-data-wraps", "section 4's raw data lies beyond the end of the file"},
        {"section-virtual-range-wraps", "section 4 reaches beyond 4 GiB in memory"},
        {"section-overlaps-previous", "section 3 overlaps or precedes section 2 in memory"},
        {"file-truncated-in-last-section-64", "section 3's raw data lies beyond the end of the file"},
        {"import-directory-outside-sections", "the import directory lies outside the file"},
        {"import-directory-in-zero-fill", "the import directory lies outside the file"},
        {"import-descriptors-without-terminator", "the import directory runs off its section without a closing entry"},
        {"import-library-name-unterminated",
         "the library name of the import directory's entry 1 is not terminated inside the file"},
        {"import-lookup-table-without-terminator",
         "the lookup table of the import directory's entry 1 runs off its section without a closing entry"},
        {"import-hint-name-outside", "the hint of function 1 of the import directory's entry 1 lies outside the file"},
        {"import-hint-name-rva-too-wide-64",
         "function 1 of the import directory's entry 1 has a hint/name RVA out of range (0x10000000000)"},
        {"export-names-huge", "the export directory claims 4294967295 names; ordinals allow 65536"},
        {"export-directory-cut-by-section-end", "the export directory lies outside the file"},
        {"export-name-outside", "the export directory's name 2 lies outside the file"},
        {"export-name-ordinal-past-functions", "the export directory's name 1 refers to function 4661 of 2"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.File);
        try {
            ReadImageFile(FuzzFolder / "regressions/pe" / (std::string(Case.File) + ".dll"));
            ADD_FAILURE() << "no EImageFormat";
        } catch (const EImageFormat& Error) {
            EXPECT_EQ(Message(Error), Case.Message);
        }
    }
}

// Tables that are odd but valid read as the loader would read them.
TEST(PEImageRegressions, OddButValidTablesRead)
{
    const auto ImportsTickCountAndSleep = [](const TPEImage& Image) {
        ASSERT_EQ(Image.Imports.size(), 1u);
        EXPECT_EQ(Image.Imports[0].Name, "KERNEL32.dll");
        ASSERT_EQ(Image.Imports[0].Symbols.size(), 2u);
        EXPECT_EQ(Image.Imports[0].Symbols[0].Name, "GetTickCount");
        EXPECT_EQ(Image.Imports[0].Symbols[1].Name, "Sleep");
        EXPECT_FALSE(Image.Imports[0].Symbols[1].ByOrdinal);
    };
    const auto ExportsBothNames = [](const TPEImage& Image) {
        EXPECT_EQ(Image.ExportNames, (std::vector<std::string>{"TinyNap", "TinyTicks"}));
        EXPECT_TRUE(Image.Exports(ByName("TinyNap")));
        EXPECT_TRUE(Image.Exports(ByName("TinyTicks")));
        EXPECT_FALSE(Image.Exports(ByName("TinyNaps")));
    };
    struct {
        const char* File;
        std::function<void(const TPEImage&)> Check;
    } Cases[] = {
        {"seeds/pe/tiny32.dll",
         [&](const TPEImage& Image) {
             EXPECT_EQ(Image.Bits, 32);
             EXPECT_EQ(MachineName(Image.Machine), "x86");
             ImportsTickCountAndSleep(Image);
             ExportsBothNames(Image);
             EXPECT_TRUE(Image.Exports(ByOrdinal(2)));
             EXPECT_FALSE(Image.Exports(ByOrdinal(3)));
             EXPECT_FALSE(Image.Exports(ByOrdinal(0)));
         }},
        {"seeds/pe/tiny64.dll",
         [&](const TPEImage& Image) {
             EXPECT_EQ(Image.Bits, 64);
             EXPECT_EQ(MachineName(Image.Machine), "x64");
             ImportsTickCountAndSleep(Image);
             ExportsBothNames(Image);
         }},
        {"regressions/pe/import-bound-without-lookup-table.dll", ImportsTickCountAndSleep},
        {"regressions/pe/header-directory-count-huge.dll", ImportsTickCountAndSleep},
        {"regressions/pe/export-names-unsorted.dll", ExportsBothNames},
        {"regressions/pe/import-by-ordinal.dll",
         [](const TPEImage& Image) {
             const TImportedSymbol& Symbol = Image.Imports.at(0).Symbols.at(0);
             EXPECT_TRUE(Symbol.ByOrdinal);
             EXPECT_EQ(Symbol.Ordinal, 7);
             EXPECT_EQ(Symbol.Name, "");
         }},
        {"regressions/pe/import-by-ordinal-64.dll",
         [](const TPEImage& Image) {
             const TImportedSymbol& Symbol = Image.Imports.at(0).Symbols.at(1);
             EXPECT_TRUE(Symbol.ByOrdinal);
             EXPECT_EQ(Symbol.Ordinal, 9);
         }},
        {"regressions/pe/header-directory-count-zero.dll",
         [](const TPEImage& Image) {
             EXPECT_TRUE(Image.Imports.empty());
             EXPECT_TRUE(Image.ExportNames.empty());
             EXPECT_FALSE(Image.Exports(ByOrdinal(1)));
         }},
        // A table that ends in the zero-filled tail of its section, which the loader maps as zeros.
        {"regressions/pe/import-directory-closes-in-zero-fill.dll", ImportsTickCountAndSleep},
        // An ordinal whose address is 0 is a gap: nothing is exported under it.
        {"regressions/pe/export-ordinal-gap.dll",
         [&](const TPEImage& Image) {
             EXPECT_TRUE(Image.Exports(ByOrdinal(1)));
             EXPECT_FALSE(Image.Exports(ByOrdinal(2)));
             ExportsBothNames(Image);
         }},
        // Ordinals run from 0xFFFFFFFF up: none of the 16-bit ones, however the sum wraps.
        {"regressions/pe/export-ordinal-base-high.dll",
         [](const TPEImage& Image) {
             EXPECT_FALSE(Image.Exports(ByOrdinal(0)));
             EXPECT_FALSE(Image.Exports(ByOrdinal(1)));
             EXPECT_TRUE(Image.Exports(ByName("TinyNap")));
         }},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.File);
        try {
            Case.Check(ReadImageFile(FuzzFolder / Case.File));
        } catch (const EImageFormat& Error) {
            ADD_FAILURE() << Message(Error);
        }
    }
}

// A PE32 DLL made in memory: headers up to 0x200, then one section at RVA 0x1000 whose bytes
// follow them in the file and whose start holds the import directory.
class TImageBuilder {
public:
    static constexpr std::uint32_t SectionRva = 0x1000;
    static constexpr std::uint32_t HeadersSize = 0x200;

    explicit TImageBuilder(std::size_t SectionSize) : FBytes(HeadersSize + SectionSize)
    {
        const auto SectionBytes = static_cast<std::uint32_t>(SectionSize);
        PutText(0, "MZ");
        Put32(0x3C, 0x40);
        PutText(0x40, "PE");
        Put16(0x44, 0x14C);
        Put16(0x46, 1);
        Put16(0x54, 96 + 16 * 8);
        Put16(0x56, 0x2102);
        Put16(0x58, 0x10B);
        Put32(0x58 + 60, HeadersSize);
        Put32(0x58 + 92, 16);
        Put32(0x58 + 96 + 8, SectionRva);
        Put32(0x138 + 8, SectionBytes);
        Put32(0x138 + 12, SectionRva);
        Put32(0x138 + 16, SectionBytes);
        Put32(0x138 + 20, HeadersSize);
    }

    // RVAs below the section lie in the headers, which map to themselves.
    void Put16(std::uint32_t Rva, std::uint16_t Value) { Put(Rva, Value, 2); }
    void Put32(std::uint32_t Rva, std::uint32_t Value) { Put(Rva, Value, 4); }
    void PutText(std::uint32_t Rva, std::string_view Text)
    {
        std::copy(Text.begin(), Text.end(), FBytes.begin() + Offset(Rva));
    }

    TPEImage Read() const { return ReadPEImage(FBytes); }

private:
    std::vector<std::uint8_t> FBytes;

    std::size_t Offset(std::uint32_t Rva) const { return Rva < SectionRva ? Rva : HeadersSize + Rva - SectionRva; }

    void Put(std::uint32_t Rva, std::uint32_t Value, int Size)
    {
        for (int Index = 0; Index < Size; ++Index)
            FBytes.at(Offset(Rva) + Index) = static_cast<std::uint8_t>(Value >> (8 * Index));
    }
};

// Libraries entries that share one library name and one lookup table of Thunks entries, each an
// ordinal or the same hint/name entry with a name NameLength long: the cheapest way for a file
// to make the reader do much work.
TImageBuilder SharedTables(int Libraries, int Thunks, std::size_t NameLength)
{
    const std::uint32_t Name = TImageBuilder::SectionRva + (Libraries + 1) * 20;
    const std::uint32_t Lookup = Name + 8;
    const std::uint32_t HintName = Lookup + (Thunks + 1) * 4;
    TImageBuilder Builder(HintName - TImageBuilder::SectionRva + 2 + NameLength + 1);
    for (int Index = 0; Index < Libraries; ++Index) {
        Builder.Put32(TImageBuilder::SectionRva + Index * 20, Lookup);
        Builder.Put32(TImageBuilder::SectionRva + Index * 20 + 12, Name);
        Builder.Put32(TImageBuilder::SectionRva + Index * 20 + 16, Lookup);
    }
    Builder.PutText(Name, "A.dll");
    for (int Index = 0; Index < Thunks; ++Index)
        Builder.Put32(Lookup + Index * 4, NameLength == 0 ? 0x80000001 : HintName);
    Builder.PutText(HintName + 2, std::string(NameLength, 'x'));
    return Builder;
}

TEST(PEImageLimits, TablesThatWouldCostTooMuchAreRejected)
{
    struct {
        int Libraries;
        int Thunks;
        std::size_t NameLength;  // 0 for imports by ordinal
        const char* Message;     // empty when the image reads
    } Cases[] = {
        {4096, 0, 0, ""},
        {4097, 0, 0, "the import directory has more than 4096 entries"},
        // The cap counts every library's functions, even when all of them share one table.
        {16, 4096, 0, ""},
        {17, 4096, 0, "the import directory names more than 65536 functions"},
        {1, 1, 4096, ""},
        {1, 1, 4097, "the name of function 1 of the import directory's entry 1 is longer than 4096 characters"},
        {1, 4200, 4000, "the image's names add up to more than 16 MiB"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.Libraries << " libraries, " << Case.Thunks << " functions, names of "
                                        << Case.NameLength);
        try {
            const TPEImage Image = SharedTables(Case.Libraries, Case.Thunks, Case.NameLength).Read();
            EXPECT_EQ(std::string(Case.Message), "");
            ASSERT_EQ(Image.Imports.size(), static_cast<std::size_t>(Case.Libraries));
            EXPECT_EQ(Image.Imports.back().Symbols.size(), static_cast<std::size_t>(Case.Thunks));
        } catch (const EImageFormat& Error) {
            EXPECT_EQ(Message(Error), Case.Message);
        }
    }
}

// RVAs inside the headers map to themselves, up to SizeOfHeaders; between the headers and the
// first section no byte of the file backs an RVA.
TEST(PEImageLimits, LibraryNamesMapThroughHeadersAndSections)
{
    struct {
        std::uint32_t NameRva;
        const char* Name;  // the name read, or the failure
    } Cases[] = {
        {0x1C0, "HEADERS.dll"},
        {0x1FB, "the library name of the import directory's entry 1 is not terminated inside the file"},
        {0x200, "the library name of the import directory's entry 1 lies outside the file"},
        {0xFFF, "the library name of the import directory's entry 1 lies outside the file"},
        {0x1030, "SECTION.dll"},
        {0x103C, "the library name of the import directory's entry 1 is not terminated inside the file"},
        {0xFFFFFFFF, "the library name of the import directory's entry 1 lies outside the file"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.NameRva);
        // One entry, its closing entry, an empty lookup table, then names up to the section's end.
        TImageBuilder Builder(0x40);
        Builder.Put32(0x1000, 0x1028);
        Builder.Put32(0x1000 + 12, Case.NameRva);
        Builder.PutText(0x1C0, "HEADERS.dll");
        Builder.PutText(0x1FB, "HEADE");
        Builder.PutText(0x1030, "SECTION.dll");
        Builder.PutText(0x103C, "TAIL");
        try {
            EXPECT_EQ(Builder.Read().Imports.at(0).Name, Case.Name);
        } catch (const EImageFormat& Error) {
            EXPECT_EQ(Message(Error), Case.Name);
        }
    }
}

// The loaded view names an export as the loader finds it, and names nothing else.
TEST(LoadedImage, NamesTheExportAtAnAddress)
{
    const TMappedModule Device(DevicesFolder() / L"full" / L"qelapi2.dll");
    ASSERT_NE(Device.Handle, nullptr);
    const TLoadedImage Image(Device.Handle);
    ASSERT_TRUE(Image.IsImage());
    for (const char* Name : {"QEL_Init", "QEL_GetStatus", "QEL_Restart", "Mode_SwitchToAT"}) {
        SCOPED_TRACE(Name);
        const auto* const Function = reinterpret_cast<const char*>(GetProcAddress(Device.Handle, Name));
        ASSERT_NE(Function, nullptr);
        EXPECT_EQ(Image.ExportNameOf(Function), Name);
        EXPECT_EQ(Image.ExportNameOf(Function + 1), "");
    }
    int Local = 0;
    EXPECT_EQ(Image.ExportNameOf(&Local), "");
}

// SizeOfImage is the loader's mapping: its last byte belongs to the module, the next does not.
TEST(LoadedImage, SizeIsTheMappingOfTheModule)
{
    const TMappedModule Device(DevicesFolder() / L"full" / L"qelapi2.dll");
    for (const HMODULE Module : {GetModuleHandleW(nullptr), GetModuleHandleW(L"kernel32.dll"),
                                 GetModuleHandleW(L"ntdll.dll"), Device.Handle}) {
        SCOPED_TRACE(ModulePath(Module).string());
        const TLoadedImage Image(Module);
        ASSERT_TRUE(Image.IsImage());
        EXPECT_EQ(Image.Base(), Module);
        const auto* const Base = static_cast<const char*>(Image.Base());
        MEMORY_BASIC_INFORMATION Last{}, Next{};
        ASSERT_TRUE(VirtualQuery(Base + Image.Size() - 1, &Last, sizeof Last));
        EXPECT_EQ(Last.AllocationBase, Module);
        EXPECT_EQ(Last.Type, static_cast<DWORD>(MEM_IMAGE));
        EXPECT_TRUE(Image.Holds(Base + Image.Size() - 1));
        ASSERT_TRUE(VirtualQuery(Base + Image.Size(), &Next, sizeof Next));
        EXPECT_NE(Next.AllocationBase, Module);
        EXPECT_FALSE(Image.Holds(Base + Image.Size()));
    }
    EXPECT_TRUE(IsInOwnImage(reinterpret_cast<const void*>(&ModulePath)));
    EXPECT_FALSE(IsInOwnImage(reinterpret_cast<const void*>(&GetProcAddress)));
}

// Each import of the program is found with the slot that the loader bound it in.
TEST(LoadedImage, FindsTheImportsWhereTheLoaderBoundThem)
{
    size_t Found = 0;
    const void** GetProcAddressSlot = nullptr;
    TLoadedImage::OfProgram().ForEachImport([&](const TLoadedImage::TImport& Import) {
        const std::string Library(Import.Library), Name(Import.Name);
        SCOPED_TRACE(Library + "!" + Name);
        const HMODULE Exporter = GetModuleHandleA(Library.c_str());
        ASSERT_NE(Exporter, nullptr);
        const char* const Symbol = Name.empty() ? MAKEINTRESOURCEA(Import.Ordinal) : Name.c_str();
        EXPECT_EQ(*Import.Slot, reinterpret_cast<const void*>(GetProcAddress(Exporter, Symbol)));
        if (lstrcmpiA(Library.c_str(), "kernel32.dll") == 0 && Name == "GetProcAddress")
            GetProcAddressSlot = Import.Slot;
        ++Found;
    });
    EXPECT_GT(Found, 10u);
    ASSERT_NE(GetProcAddressSlot, nullptr);
    EXPECT_EQ(*GetProcAddressSlot, reinterpret_cast<const void*>(&GetProcAddress));
    EXPECT_GE(TLoadedImage::OfProgram().ImportAddressTable().size(), Found);
}

// An image of one page, as the loader would map it, built in place: the page after it cannot be
// read, so that a read beyond the image faults.
class TPageImage {
public:
    static constexpr std::uint32_t Size = 0x1000;

    TPageImage()
        : FPages(static_cast<std::byte*>(VirtualAlloc(nullptr, 2 * Size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE)))
    {
        DWORD Previous = 0;
        if (!FPages || !VirtualProtect(FPages + Size, Size, PAGE_NOACCESS, &Previous))
            throw Exception(L"no pages for an image");
        auto& Dos = *reinterpret_cast<IMAGE_DOS_HEADER*>(FPages);
        Dos.e_magic = IMAGE_DOS_SIGNATURE;
        Dos.e_lfanew = 0x40;
        Headers().Signature = IMAGE_NT_SIGNATURE;
        Headers().FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER);
        Headers().OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR_MAGIC;
        Headers().OptionalHeader.SizeOfImage = Size;
        Headers().OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    }
    ~TPageImage() { VirtualFree(FPages, 0, MEM_RELEASE); }
    TPageImage(const TPageImage&) = delete;
    TPageImage& operator=(const TPageImage&) = delete;

    IMAGE_NT_HEADERS& Headers() { return *reinterpret_cast<IMAGE_NT_HEADERS*>(FPages + 0x40); }
    void SetDirectory(unsigned Index, std::uint32_t Rva, std::uint32_t Size)
    {
        Headers().OptionalHeader.DataDirectory[Index] = {Rva, Size};
    }
    template <class TValue>
    TValue& At(std::uint32_t Rva)
    {
        return *reinterpret_cast<TValue*>(FPages + Rva);
    }
    std::byte* Base() const { return FPages; }

private:
    std::byte* FPages;
};

TEST(LoadedImage, ReadsNothingBeyondADamagedImage)
{
    TPageImage Page;
    const TLoadedImage Image(Page.Base());
    ASSERT_TRUE(Image.IsImage());
    EXPECT_EQ(Image.Size(), TPageImage::Size);

    // An export whose name runs up to the image's last byte; then tables that cross its end.
    auto& Exports = Page.At<IMAGE_EXPORT_DIRECTORY>(0x200);
    Page.SetDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, 0x200, sizeof Exports);
    Exports.NumberOfFunctions = 1;
    Exports.AddressOfFunctions = 0x300;
    Exports.NumberOfNames = 1;
    Exports.AddressOfNames = 0x310;
    Exports.AddressOfNameOrdinals = 0x320;
    Page.At<DWORD>(0x300) = 0x400;
    Page.At<DWORD>(0x310) = TPageImage::Size - 1;
    Page.At<char>(TPageImage::Size - 1) = 'X';
    EXPECT_EQ(Image.ExportNameOf(Page.Base() + 0x400), "X");
    Exports.NumberOfNames = 0x7FFFFFFF;
    EXPECT_EQ(Image.ExportNameOf(Page.Base() + 0x400), "");
    Exports.NumberOfNames = 1;
    Page.At<WORD>(0x320) = 1;  // past the functions
    EXPECT_EQ(Image.ExportNameOf(Page.Base() + 0x400), "");
    Page.SetDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, TPageImage::Size - 8, sizeof Exports);
    EXPECT_EQ(Image.ExportNameOf(Page.Base() + 0x400), "");

    // A directory that crosses the end is none.
    Page.SetDirectory(IMAGE_DIRECTORY_ENTRY_IAT, 0x800, TPageImage::Size - 0x800 + sizeof(void*));
    EXPECT_TRUE(TLoadedImage(Page.Base()).ImportAddressTable().empty());
    Page.SetDirectory(IMAGE_DIRECTORY_ENTRY_IAT, 0x800, TPageImage::Size - 0x800);
    EXPECT_EQ(TLoadedImage(Page.Base()).ImportAddressTable().size(), (TPageImage::Size - 0x800) / sizeof(void*));

    // Import descriptors without a closing entry up to the end, the last one's lookup table
    // running off the end too, and the one name, its library's and its function's, in the image's
    // last byte.
    constexpr std::uint32_t Descriptors = 0xF00, NameAtEnd = TPageImage::Size - 1;
    constexpr std::uint32_t Lookup = NameAtEnd - sizeof(IMAGE_THUNK_DATA);
    Page.SetDirectory(IMAGE_DIRECTORY_ENTRY_IMPORT, Descriptors, 0);
    IMAGE_IMPORT_DESCRIPTOR* LastDescriptor = nullptr;
    for (std::uint32_t Rva = Descriptors; Rva + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= Lookup;
         Rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        LastDescriptor = &Page.At<IMAGE_IMPORT_DESCRIPTOR>(Rva);
        LastDescriptor->Name = NameAtEnd;
    }
    LastDescriptor->OriginalFirstThunk = Lookup;
    LastDescriptor->FirstThunk = 0x900;
    Page.At<IMAGE_THUNK_DATA>(Lookup).u1.AddressOfData = NameAtEnd - offsetof(IMAGE_IMPORT_BY_NAME, Name);
    std::vector<std::string> Imports;
    TLoadedImage(Page.Base()).ForEachImport([&](const TLoadedImage::TImport& Import) {
        Imports.push_back(std::string(Import.Library) + "!" + std::string(Import.Name));
        EXPECT_EQ(reinterpret_cast<std::byte*>(Import.Slot), Page.Base() + 0x900);
    });
    EXPECT_EQ(Imports, std::vector<std::string>{"X!X"});

    // Headers that do not fit in the image they describe, or are no image's, make no view.
    Page.Headers().OptionalHeader.SizeOfImage = 0x40 + sizeof(IMAGE_NT_HEADERS) - 1;
    EXPECT_FALSE(TLoadedImage(Page.Base()).IsImage());
    Page.Headers().OptionalHeader.SizeOfImage = TPageImage::Size;
    Page.Headers().Signature = 0;
    const TLoadedImage NoImage(Page.Base());
    EXPECT_FALSE(NoImage.IsImage());
    EXPECT_EQ(NoImage.Size(), 0u);
    EXPECT_EQ(NoImage.ExportNameOf(Page.Base() + 0x400), "");
    EXPECT_FALSE(TLoadedImage(nullptr).IsImage());
}

}  // namespace
