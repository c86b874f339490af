// Why a library would not load: the file that the loader's search finds, read with the image
// reader, and the libraries and functions that it needs, looked for as the loader would.
#include "DynLibs.h"

#include "CallWatch.h"
#include "FaultGuard.h"
#include "Faults.h"
#include "LoadedImage.h"
#include "Modules.h"
#include "PEImage.h"
#include "SysUtils.h"

#include <tlhelp32.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace {

// Larger files are no library that anybody would ship; the loader's own reason stands then.
constexpr LONGLONG LargestImage = 256LL * 1024 * 1024;

// How deep the libraries that a library needs are followed, and how many are read at most.
constexpr int DeepestDependency = 8;
constexpr size_t MostLibrariesRead = 64;

std::wstring WithoutTrailingSeparator(std::wstring Folder)
{
    while (Folder.size() > 3 && (Folder.back() == L'\\' || Folder.back() == L'/'))
        Folder.pop_back();
    return Folder;
}

std::wstring FolderOf(const std::wstring& Path)
{
    const size_t Slash = Path.find_last_of(L"\\/");
    return Slash == std::wstring::npos ? L"" : WithoutTrailingSeparator(Path.substr(0, Slash + 1));
}

// Whether this is a 32-bit program on 64-bit Windows, which redirects it from System32 to SysWOW64.
bool RunsOnWow64()
{
    BOOL Wow64 = FALSE;
    return sizeof(void*) == 4 && IsWow64Process(GetCurrentProcess(), &Wow64) && Wow64;
}

// SysWOW64, the 32-bit system folder of 64-bit Windows, under its real name; empty elsewhere.
std::wstring Wow64SystemFolder()
{
    return SystemPath([](wchar_t* Buffer, DWORD Size) { return DWORD{GetSystemWow64DirectoryW(Buffer, Size)}; });
}

// The system folder of the other bitness on 64-bit Windows: Path is where this process reads its
// files without redirection, Name its real name. Empty elsewhere.
struct TOtherSystemFolder {
    std::wstring Path, Name;

    static TOtherSystemFolder OfThisProcess(const std::wstring& Windows)
    {
        if (sizeof(void*) == 8) {
            const std::wstring Folder = Wow64SystemFolder();
            return {Folder, Folder};
        }
        if (RunsOnWow64())
            return {Windows + L"\\Sysnative", Windows + L"\\System32"};
        return {};
    }
};

// The folders in which the loader looks for a library given by its bare name, in its order.
struct TSearchOrder {
    std::wstring ProgramFolder;  // or the library's own, where it is loaded by its path
    std::vector<std::wstring> SystemFolders;
    std::wstring WorkingFolder;
    std::vector<std::wstring> PathFolders;
    // Not searched by the loader, but where a library of the other bitness is often installed.
    TOtherSystemFolder OtherSystemFolder;

    // The order for loading Name: by its bare name from the program's folder first, or by its
    // path from the file's folder first.
    static TSearchOrder ForLoading(const std::wstring& Name)
    {
        TSearchOrder Order;
        const bool ByPath = Name.find_first_of(L"\\/") != std::wstring::npos;
        Order.ProgramFolder = FolderOf(ByPath ? Name : ModuleFileName(nullptr));
        // A 32-bit program on 64-bit Windows is shown SysWOW64 under the name System32; the
        // messages name it by its real name.
        const std::wstring System =
            RunsOnWow64()
                ? Wow64SystemFolder()
                : SystemPath([](wchar_t* Buffer, DWORD Size) { return DWORD{GetSystemDirectoryW(Buffer, Size)}; });
        const std::wstring Windows =
            SystemPath([](wchar_t* Buffer, DWORD Size) { return DWORD{GetWindowsDirectoryW(Buffer, Size)}; });
        Order.SystemFolders = {System, Windows + L"\\System", Windows};
        Order.OtherSystemFolder = TOtherSystemFolder::OfThisProcess(Windows);
        Order.WorkingFolder = WithoutTrailingSeparator(
            SystemPath([](wchar_t* Buffer, DWORD Size) { return GetCurrentDirectoryW(Size, Buffer); }));
        const std::wstring Path =
            SystemPath([](wchar_t* Buffer, DWORD Size) { return GetEnvironmentVariableW(L"PATH", Buffer, Size); });
        for (size_t Start = 0; Start <= Path.size();) {
            size_t End = Path.find(L';', Start);
            if (End == std::wstring::npos)
                End = Path.size();
            std::wstring Folder = Path.substr(Start, End - Start);
            std::erase(Folder, L'"');
            if (!Folder.empty())
                Order.PathFolders.push_back(WithoutTrailingSeparator(Folder));
            Start = End + 1;
        }
        return Order;
    }

    // The full path of the first file called Name, if any folder holds one.
    std::optional<std::wstring> Find(const std::wstring& Name) const
    {
        std::vector<std::wstring> Folders = {ProgramFolder};
        Folders.insert(Folders.end(), SystemFolders.begin(), SystemFolders.end());
        Folders.push_back(WorkingFolder);
        Folders.insert(Folders.end(), PathFolders.begin(), PathFolders.end());
        for (const std::wstring& Folder : Folders)
            if (IsFile(Folder + L"\\" + Name))
                return Folder + L"\\" + Name;
        return std::nullopt;
    }

    static bool IsFile(const std::wstring& Path)
    {
        const DWORD Attributes = GetFileAttributesW(Path.c_str());
        return Attributes != INVALID_FILE_ATTRIBUTES && !(Attributes & FILE_ATTRIBUTE_DIRECTORY);
    }

    std::wstring Describe() const
    {
        std::wstring Text = L"the program's folder (" + ProgramFolder + L"), the system folders (" +
                            Joined(SystemFolders, L", ") + L"), the working folder (" + WorkingFolder + L")";
        if (PathFolders.empty())
            return Text + L" or the folders on PATH, which names none";
        return Text + L" or the folders on PATH (" + Joined(PathFolders, L"; ") + L")";
    }
};

// A file's bytes through a read-only view: the system reads only the pages that the image
// reader looks at, and nothing is copied, so no file costs more memory than its headers and
// tables. Empty when the file cannot be opened or mapped, or is too large to be a library.
class TMappedFile {
public:
    explicit TMappedFile(const std::wstring& Path)
    {
        const TFileHandle File = OpenForReading(Path);
        LARGE_INTEGER Size{};
        if (!File || !GetFileSizeEx(File.get(), &Size) || Size.QuadPart > LargestImage)
            return;
        if (Size.QuadPart == 0) {
            FOpened = true;  // nothing to map: an empty image
            return;
        }
        // The view stays valid after both handles are closed.
        const TFileHandle Mapping(CreateFileMappingW(File.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
        if (Mapping)
            FView.reset(MapViewOfFile(Mapping.get(), FILE_MAP_READ, 0, 0, 0));
        FOpened = FView != nullptr;
        FSize = FOpened ? static_cast<size_t>(Size.QuadPart) : 0;
    }

    explicit operator bool() const { return FOpened; }
    std::span<const std::uint8_t> Bytes() const { return {static_cast<const std::uint8_t*>(FView.get()), FSize}; }

private:
    struct TViewUnmapper {
        void operator()(void* View) const { UnmapViewOfFile(View); }
    };
    bool FOpened = false;
    std::unique_ptr<void, TViewUnmapper> FView;
    size_t FSize = 0;
};

constexpr std::uint16_t MachineOfThisProgram = sizeof(void*) == 8 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;

// "a 64-bit library" for the other bitness, or what it is built for otherwise.
std::wstring KindOfLibrary(const TPEImage& Image)
{
    if (Image.Machine == IMAGE_FILE_MACHINE_I386 || Image.Machine == IMAGE_FILE_MACHINE_AMD64)
        return Image.Bits == 64 ? L"a 64-bit library" : L"a 32-bit library";
    return L"a library for " + Utf8ToWide(MachineName(Image.Machine));
}

std::wstring SymbolText(const TImportedSymbol& Symbol)
{
    if (Symbol.ByOrdinal)
        return L"the function with ordinal " + std::to_wstring(Symbol.Ordinal);
    return L"the function " + Utf8ToWide(Symbol.Name);
}

std::wstring Lowered(std::wstring Text)
{
    CharLowerBuffW(Text.data(), static_cast<DWORD>(Text.size()));
    return Text;
}

bool IsApiSet(const std::wstring& Name)
{
    // Contracts that the system resolves to its own libraries; they are no files.
    const std::wstring Lower = Lowered(Name);
    return Lower.starts_with(L"api-ms-") || Lower.starts_with(L"ext-ms-");
}

bool ExportsLoaded(HMODULE Module, const TImportedSymbol& Symbol)
{
    const char* Name = Symbol.ByOrdinal ? MAKEINTRESOURCEA(Symbol.Ordinal) : Symbol.Name.c_str();
    return GetProcAddress(Module, Name) != nullptr;
}

// Follows what a library needs, as the loader would, depth first: each library with the file
// that the search finds for it, or the module that the process has loaded already (which was
// loaded with everything that it needs), and what is wrong with it. A library met before is
// listed again but not followed again.
class TDependencyWalk {
public:
    explicit TDependencyWalk(const TSearchOrder& Order) : FOrder(Order) {}

    std::vector<TDependency> Walk(const TPEImage& Image)
    {
        Follow(Image, 1);
        return std::move(FFound);
    }

private:
    void Follow(const TPEImage& Image, int Depth)
    {
        using enum TDependency::TProblem;
        for (const TImportedLibrary& Library : Image.Imports) {
            TDependency Dependency;
            Dependency.Name = Utf8ToWide(Library.Name);
            Dependency.Depth = Depth;
            if (IsApiSet(Dependency.Name))
                continue;
            if (const HMODULE Loaded = GetModuleHandleW(Dependency.Name.c_str())) {
                Dependency.Path = ModuleFileName(Loaded);
                for (const TImportedSymbol& Symbol : Library.Symbols)
                    if (!ExportsLoaded(Loaded, Symbol)) {
                        Dependency.SetProblem(MissingFunction, SymbolText(Symbol));
                        break;
                    }
                FFound.push_back(std::move(Dependency));
                continue;
            }
            const std::optional<std::wstring> Path = FOrder.Find(Dependency.Name);
            if (!Path) {
                Dependency.SetProblem(NotFound, L"");
                FFound.push_back(std::move(Dependency));
                continue;
            }
            Dependency.Path = *Path;
            const std::wstring Key = Lowered(*Path);
            if (std::find(FRead.begin(), FRead.end(), Key) != FRead.end() || FRead.size() >= MostLibrariesRead) {
                FFound.push_back(std::move(Dependency));
                continue;
            }
            FRead.push_back(Key);
            const TMappedFile File(*Path);
            TPEImage Needed;
            try {
                if (File)
                    Needed = ReadPEImage(File.Bytes());
            } catch (const EImageFormat& Error) {
                Dependency.SetProblem(NotALibrary, Error.Message());
            }
            if (File && Dependency.Problem == None && Needed.Machine != MachineOfThisProgram)
                Dependency.SetProblem(OtherKind, KindOfLibrary(Needed));
            if (File && Dependency.Problem == None)
                for (const TImportedSymbol& Symbol : Library.Symbols)
                    if (!Needed.Exports(Symbol)) {
                        Dependency.SetProblem(MissingFunction, SymbolText(Symbol));
                        break;
                    }
            const bool Usable = File && Dependency.Problem == None;
            FFound.push_back(std::move(Dependency));
            if (Usable && Depth <= DeepestDependency)
                Follow(Needed, Depth + 1);
        }
    }

    const TSearchOrder& FOrder;
    std::vector<std::wstring> FRead;  // few enough to look through
    std::vector<TDependency> FFound;
};

// Why a library cannot be loaded for what it needs, from its walk: "... needs qelmid.dll
// ("C:\app\qelmid.dll"), which needs qeldrv.dll, which cannot be found", with the loader's code
// that goes with it; nothing when everything it needs is there, as far as can be told.
//
// A library that the search cannot find may still be there: Windows finds the Visual C++ 2005
// and 2008 runtimes (msvcr80.dll, msvcp90.dll, ...) side by side, through the manifests of the
// libraries that need them, not along the search order. When the loader's code says that a
// function was missing (127), every library was found, so one that the search cannot find is
// not the cause and the check goes on to the functions. With any other code it is told: where
// the loader says that a library is missing (126), a runtime that is not installed is exactly
// that. Reading the library's manifest instead would name the assemblies but not their files.
std::optional<std::pair<std::wstring, unsigned long>> ExplainDependencies(const std::vector<TDependency>& Walk,
                                                                           const std::wstring& Subject,
                                                                           unsigned long ErrorCode)
{
    using enum TDependency::TProblem;
    const bool EveryLibraryFound = ErrorCode == ERROR_PROC_NOT_FOUND;
    for (size_t Index = 0; Index < Walk.size(); ++Index) {
        const TDependency& Problem = Walk[Index];
        if (Problem.Problem == None || (Problem.Problem == NotFound && EveryLibraryFound))
            continue;
        // The chain down to it: the nearest library above it at each depth.
        std::vector<const TDependency*> Chain = {&Problem};
        for (size_t Above = Index; Above-- > 0 && Chain.back()->Depth > 1;)
            if (Walk[Above].Depth == Chain.back()->Depth - 1)
                Chain.push_back(&Walk[Above]);
        std::wstring Text = Subject;
        for (auto Link = Chain.rbegin(); Link != Chain.rend(); ++Link) {
            const TDependency& Item = **Link;
            const std::wstring Where = Item.Path.empty() ? Item.Name : Concat({Item.Name, L" (", Quoted(Item.Path), L")"});
            if (&Item != &Problem) {
                Text += Concat({Link == Chain.rbegin() ? L" needs " : L", which needs ", Where});
                continue;
            }
            const wchar_t* const Needs = Link == Chain.rbegin() ? L" needs " : L", which needs ";
            switch (Item.Problem) {
                case NotFound:
                    return std::pair{Concat({Text, Needs, Item.Name, L", which cannot be found"}), ERROR_MOD_NOT_FOUND};
                case NotALibrary:
                    return std::pair{Concat({Text, Needs, Where, L", which is not a Windows library (", Item.Detail, L")"}),
                                     ERROR_BAD_EXE_FORMAT};
                case OtherKind:
                    return std::pair{Concat({Text, Needs, Where, L", which is ", Item.Detail}), ERROR_BAD_EXE_FORMAT};
                case MissingFunction:
                    return std::pair{Concat({Text, Needs, Item.Detail, L" from ", Where, L", which does not export it"}),
                                     ERROR_PROC_NOT_FOUND};
                case None:
                    break;
            }
        }
    }
    return std::nullopt;
}

// What a load's vectored handler writes down, on the loading thread and inside the loader: it
// allocates nothing and lets every exception go on. The last one raised is kept: an exception
// that the library leaves unhandled ends its initialisation, and what it raised and handled
// before does not count.
struct TLoadWatch {
    DWORD Thread = 0;
    bool Raised = false;
    EXCEPTION_RECORD Fault{};
    wchar_t Module[MAX_PATH] = {};
};
TLoadWatch* ActiveWatch = nullptr;

LONG CALLBACK RecordLoadFault(EXCEPTION_POINTERS* Pointers)
{
    TLoadWatch* Watch = ActiveWatch;
    if (!Watch || GetCurrentThreadId() != Watch->Thread)
        return EXCEPTION_CONTINUE_SEARCH;
    // The system's own modules raise for a library too: RaiseException, a C++ throw, holds the
    // address of kernelbase.dll.
    const EXCEPTION_RECORD& Record = *Pointers->ExceptionRecord;
    const HMODULE Module = ModuleHandleOf(Record.ExceptionAddress);
    Watch->Raised = true;
    Watch->Fault = Record;
    Watch->Module[0] = L'\0';
    if (Module)
        GetModuleFileNameW(Module, Watch->Module, MAX_PATH);
    return EXCEPTION_CONTINUE_SEARCH;
}

// Whether the loader failed a load with ErrorCode for the exception Code: it handles what an
// initialisation leaves unhandled and fails the load with the code's error; one that the library
// handled itself before it returned FALSE gives ERROR_DLL_INIT_FAILED instead.
bool ReachedTheLoader(DWORD Code, DWORD ErrorCode)
{
    using TNtStatusToDosError = ULONG(WINAPI*)(LONG Status);
    static const auto ToDosError =
        SystemFunction<TNtStatusToDosError>(L"ntdll.dll", "RtlNtStatusToDosError");
    return ToDosError && ToDosError(static_cast<LONG>(Code)) == ErrorCode;
}

// The modules loaded now. Windows 7 and later read the process's own list (K32EnumProcessModules)
// at no cost; the tool help snapshot, which older Windows has too, asks the system and takes
// milliseconds.
std::vector<HMODULE> LoadedModules()
{
    using TEnumProcessModules = BOOL(WINAPI*)(HANDLE Process, HMODULE * Modules, DWORD Size, DWORD * Needed);
    static const auto Enumerate =
        SystemFunction<TEnumProcessModules>(L"kernel32.dll", "K32EnumProcessModules");
    std::vector<HMODULE> Modules;
    if (Enumerate) {
        DWORD Needed = 64 * sizeof(HMODULE);
        while (Modules.size() * sizeof(HMODULE) < Needed) {
            Modules.resize(Needed / sizeof(HMODULE));
            if (!Enumerate(GetCurrentProcess(), Modules.data(), static_cast<DWORD>(Modules.size() * sizeof(HMODULE)),
                           &Needed))
                return {};
        }
        Modules.resize(Needed / sizeof(HMODULE));
        return Modules;
    }
    HANDLE Snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0);
    if (Snapshot == INVALID_HANDLE_VALUE)
        return Modules;
    const TFileHandle Owned(Snapshot);
    MODULEENTRY32W Entry{};
    Entry.dwSize = sizeof(Entry);
    for (BOOL More = Module32FirstW(Snapshot, &Entry); More; More = Module32NextW(Snapshot, &Entry))
        Modules.push_back(Entry.hModule);
    return Modules;
}

// "an access violation" for "Access violation".
std::wstring WithArticle(std::wstring Kind)
{
    if (Kind.empty())
        return Kind;
    // "Access violation" is a word, "C++ exception" a name.
    if (Kind.size() > 1 && IsCharLowerW(Kind[1]))
        Kind[0] = static_cast<wchar_t>(towlower(Kind[0]));
    const bool Vowel = std::wstring_view(L"aeiouAEIOU").find(Kind[0]) != std::wstring_view::npos;
    return (Vowel ? L"an " : L"a ") + Kind;
}

// "the only file of that name is "C:\Windows\SysWOW64\qelapi2.dll", a 32-bit library, which this
// 64-bit DeviceTest cannot load.", when the other bitness's system folder holds a library of that
// bitness; nothing otherwise.
std::optional<std::wstring> OtherBitnessInSystemFolder(const TOtherSystemFolder& Folder, const std::wstring& Name)
{
    if (Folder.Path.empty())
        return std::nullopt;
    const TMappedFile File(Folder.Path + L"\\" + Name);
    if (!File)  // no such file, or none that can be read
        return std::nullopt;
    try {
        const TPEImage Image = ReadPEImage(File.Bytes());
        if (Image.Machine == MachineOfThisProgram ||
            (Image.Machine != IMAGE_FILE_MACHINE_I386 && Image.Machine != IMAGE_FILE_MACHINE_AMD64))
            return std::nullopt;
        return Concat({L"the only file of that name is ", Quoted(Folder.Name + L"\\" + Name), L", ",
                       KindOfLibrary(Image), L", which this ", sizeof(void*) == 8 ? L"64-bit " : L"32-bit ",
                       ProgramName(), L" cannot load."});
    } catch (const EImageFormat&) {
        return std::nullopt;
    }
}

// The system's own reason, with the library's name where the reason refers to it as an insert.
std::wstring SystemReasonText(const std::wstring& Name, unsigned long ErrorCode)
{
    std::wstring Reason = SysErrorMessage(ErrorCode);
    if (const size_t Insert = Reason.find(L"%1"); Insert != std::wstring::npos)
        Reason.replace(Insert, 2, Name);
    return Reason;
}

}  // namespace

bool IsLibraryPath(std::string_view Name)
{
    return Name.find_first_of("\\/") != std::string_view::npos;
}

TPEImage ReadImageFile(const std::wstring& Path)
{
    const TMappedFile Mapped(Path);
    if (!Mapped)
        throw EImageFormat(L"the file cannot be read");
    return ReadPEImage(Mapped.Bytes());
}

std::vector<TDependency> DependenciesOf(const std::wstring& File, std::string_view Name)
{
    return TDependencyWalk(TSearchOrder::ForLoading(Utf8ToWide(Name))).Walk(ReadImageFile(File));
}

void* LoadLibraryWatched(const char* Name, TLoadFault& Fault)
{
    Fault = {};
    void* Library = nullptr;
    DWORD Error = 0;
    {
        TLoadWatch Watch;
        Watch.Thread = GetCurrentThreadId();
        ActiveWatch = &Watch;
        void* const Handler = AddVectoredExceptionHandler(1, &RecordLoadFault);
        const TScopeExit Unwatched([&] {
            RemoveVectoredExceptionHandler(Handler);
            ActiveWatch = nullptr;
        });
        // A load that hangs hangs in an initialisation: the library's own, or one of a library
        // that it needs.
        const std::wstring WideName = Utf8ToWide(Name);
        const wchar_t* const CallName =
            KeptName(L"the initialisation (DllMain) of " + FileNameOf(WideName));
        Library = IsLibraryPath(Name) ? CallGuardedNamed(CallName, nullptr, &LoadLibraryExW, WideName.c_str(), HANDLE{},
                                                      DWORD{LOAD_WITH_ALTERED_SEARCH_PATH})
                                      : CallGuardedNamed(CallName, nullptr, &LoadLibraryA, Name);
        Error = GetLastError();
        if (!Library && Watch.Raised && ReachedTheLoader(Watch.Fault.ExceptionCode, Error)) {
            Fault.Code = Watch.Fault.ExceptionCode;
            Fault.Address = Watch.Fault.ExceptionAddress;
            Fault.Kind = WithArticle(FaultKind(Watch.Fault));
            const std::wstring Path = Watch.Module;
            Fault.Module = FileNameOf(Path);
        }
    }
    // A library from the system's folders was not redirected as it loaded: it is now, before its
    // first call (doing it again for one from elsewhere changes nothing).
    if (Library)
        RedirectImportsOfOutsideCode(Library);
    // Set once everything above has been undone, which may change it.
    SetLastError(Error);
    return Library;
}

bool FreeLibraryWatched(void* Library)
{
    const wchar_t* const CallName = KeptName(L"the unloading (DllMain) of " + ModuleOf(Library));
    return CallGuardedNamed(CallName, nullptr, &FreeLibrary, static_cast<HMODULE>(Library)) != FALSE;
}

void NameLoadedModules()
{
    for (const HMODULE Module : LoadedModules()) {
        const std::wstring Path = ModuleFileName(Module);
        NameModule(Module, TLoadedImage(Module).Size(), FileNameOf(Path));
    }
}

void* ProcAddress(void* Library, const char* Name)
{
    // A forwarded entry point loads the library that it leads to, whose initialisation runs then
    // and may fault or hang like a call.
    const std::wstring WideName = Utf8ToWide(Name);
    const wchar_t* const CallName = KeptName(L"the lookup of " + WideName + L" in " + ModuleOf(Library));
    void* const Address = reinterpret_cast<void*>(
        CallGuardedNamed(CallName, nullptr, &GetProcAddress, static_cast<HMODULE>(Library), Name));
    if (Address)
        NameFunction(Address, WideName + L" of " + ModuleOf(Library));
    return Address;
}

TLoadFailure ExplainLoadFailure(std::string_view Name, unsigned long ErrorCode, const TLoadFault& Fault)
{
    using enum TLoadFailure::TKind;
    const std::wstring WideName = Utf8ToWide(Name);
    // Each explanation goes with the loader's codes for it. Another code means that the loader
    // met something else, perhaps another file than the one that the search found: both are told.
    const auto Agreeing = [&](TLoadFailure::TKind Kind, std::wstring Reason,
                              std::initializer_list<unsigned long> Codes) -> TLoadFailure {
        if (std::find(Codes.begin(), Codes.end(), ErrorCode) == Codes.end())
            Reason += L" The loader's own reason: " + SystemReasonText(WideName, ErrorCode);
        return {Kind, std::move(Reason)};
    };
    const TSearchOrder Order = TSearchOrder::ForLoading(WideName);
    const std::optional<std::wstring> Path =
        IsLibraryPath(Name) ? (TSearchOrder::IsFile(WideName) ? std::optional(WideName) : std::nullopt)
                            : Order.Find(WideName);
    if (!Path && IsLibraryPath(Name))
        return Agreeing(NotFound, L"there is no such file.", {ERROR_MOD_NOT_FOUND, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND});
    if (!Path) {
        if (auto Other = OtherBitnessInSystemFolder(Order.OtherSystemFolder, WideName))
            return Agreeing(LibraryOfOtherBitness, *Other, {ERROR_MOD_NOT_FOUND});
        return Agreeing(NotFound, L"there is no file of that name in " + Order.Describe() + L".",
                        {ERROR_MOD_NOT_FOUND});
    }
    const TMappedFile File(*Path);
    if (!File)
        return {SystemReason, SystemReasonText(WideName, ErrorCode)};

    TPEImage Image;
    try {
        Image = ReadPEImage(File.Bytes());
    } catch (const EImageFormat& Error) {
        return Agreeing(NotALibrary, Concat({Quoted(*Path), L" is not a Windows library (", Error.Message(), L")."}),
                        {ERROR_BAD_EXE_FORMAT});
    }
    if (Image.Machine != MachineOfThisProgram) {
        const bool OtherBitness = Image.Machine == IMAGE_FILE_MACHINE_I386 || Image.Machine == IMAGE_FILE_MACHINE_AMD64;
        return Agreeing(OtherBitness ? LibraryOfOtherBitness : LibraryOfOtherProcessor,
                        Concat({Quoted(*Path), L" is ", KindOfLibrary(Image), L"; ", ProgramName(), L" is a ",
                                sizeof(void*) == 8 ? L"64-bit" : L"32-bit", L" program."}),
                        {ERROR_BAD_EXE_FORMAT, ERROR_EXE_MACHINE_TYPE_MISMATCH});
    }
    // What the initialisation raised is a fact of its own; the loader's code for it depends on
    // the kind (998 for an access violation).
    if (Fault.Code != 0)
        return {InitialisationFailed,
                Concat({Quoted(*Path), L" was found, but its initialisation (DllMain) raised ", Fault.Kind,
                        L" at address ", HexAddress(Fault.Address),
                        Fault.Module.empty() ? L"" : L" in module " + Fault.Module, L" and failed."})};
    if (ErrorCode == ERROR_DLL_INIT_FAILED)
        return {InitialisationFailed,
                Quoted(*Path) +
                    L" was found, but its initialisation (DllMain), or that of a library that it needs, failed."};
    if (ErrorCode == ERROR_NOACCESS)
        return {InitialisationFailed,
                Quoted(*Path) + L" was found, but an access violation while it loaded made it fail: in its "
                                L"initialisation (DllMain), or in that of a library that it needs."};
    if (auto Missing = ExplainDependencies(TDependencyWalk(Order).Walk(Image), Quoted(*Path), ErrorCode))
        return Agreeing(MissingDependency, Missing->first + L".", {Missing->second});
    return {SystemReason, SystemReasonText(WideName, ErrorCode)};
}
