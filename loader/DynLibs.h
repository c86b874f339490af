// Loading libraries at run time: their entry points, and why the system's loader refused one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The address of the entry point Name of a loaded library, or null when the library lacks it.
// The lookup runs under the fault guard, as "the lookup of Name in library.dll" for a watchdog:
// a forwarded entry point loads the library that it leads to. Watchdogs name calls of the entry
// point "Name of library.dll" from now on (NameFunction).
void* ProcAddress(void* Library, const char* Name);

// The same as a function pointer of type TFunction.
template <class TFunction>
TFunction EntryPoint(void* Library, const char* Name)
{
    return reinterpret_cast<TFunction>(ProcAddress(Library, Name));
}

// The exception that made a load fail: one that an initialisation (DllMain) left unhandled, which
// the loader handles itself, saying only that the load failed. One that the library handled
// itself, before its initialisation failed, is none.
struct TLoadFault {
    unsigned long Code = 0;  // 0 when none
    const void* Address = nullptr;
    std::wstring Kind;  // "an access violation"
    // The file name of the module at Address: the library's, or the system's where it raised the
    // exception for the library (kernelbase.dll, for RaiseException); empty outside every module.
    std::wstring Module;
};

// Loads the library Name under the fault guard, and watches its initialisation; a watchdog of the
// thread names the call "the initialisation (DllMain) of" the library. Null when the
// loader refuses it: GetLastError then says why, and Fault what made it fail, if it was an
// exception.
// - A bare name (UTF-8) is loaded as LoadLibraryA loads it, along the system's search order.
// - A full path loads that file, and the libraries that it needs are looked for in its folder
//   first, in place of the program's folder (LOAD_WITH_ALTERED_SEARCH_PATH): as if it stood
//   beside the program.
void* LoadLibraryWatched(const char* Name, TLoadFault& Fault);

// Unloads Library under the fault guard, and watches its DllMain as LoadLibraryWatched watches
// the load: a watchdog of the thread names the call "the unloading (DllMain) of" the library.
// Whether the system unloaded it.
bool FreeLibraryWatched(void* Library);

// Names every module loaded now for the watchdogs (NameModule), so that a report made while a
// call hangs, perhaps holding the loader's lock, can name the modules of its faults.
void NameLoadedModules();

// Reads the image file at Path through a read-only view. Throws EImageFormat when it is no image
// or cannot be read.
struct TPEImage;
TPEImage ReadImageFile(const std::wstring& Path);

// Whether Name is a path rather than a bare name.
bool IsLibraryPath(std::string_view Name);

// One library that a library needs, directly or through others, as the loader would find it.
struct TDependency {
    enum class TProblem {
        None,
        NotFound,         // nowhere along the search order
        NotALibrary,      // the file found is no Windows image; Detail says why
        OtherKind,        // of another bitness or processor; Detail says which: "a 64-bit library"
        MissingFunction,  // lacks a function that is needed; Detail names it: "the function F"
    };
    std::wstring Name;  // as the library that needs it names it
    std::wstring Path;  // the file found, or the module that the process has loaded; empty if none
    int Depth = 1;      // 1 for what the library itself needs, 2 for what those need, ...
    TProblem Problem = TProblem::None;
    std::wstring Detail;

    void SetProblem(TProblem Kind, std::wstring Text)
    {
        Problem = Kind;
        Detail = std::move(Text);
    }
};

// What the library File needs, depth first, each library after the one that needs it, and
// found as loading File as LoadLibraryWatched would (by Name) finds it. Libraries that the
// process has loaded already are not followed; contracts of the system (api-ms-...) are left
// out. Throws EImageFormat when File is no image.
std::vector<TDependency> DependenciesOf(const std::wstring& File, std::string_view Name);

struct TLoadFailure {
    enum class TKind {
        NotFound,                 // nowhere along the search order
        NotALibrary,              // the file found is no Windows image
        LibraryOfOtherBitness,    // a 64-bit library for a 32-bit program, or the other way round
        LibraryOfOtherProcessor,  // built for another processor altogether: kept apart from the
                                  // other bitness, for which the window names the other package
        InitialisationFailed,     // its DllMain, or that of a library it needs, failed
        MissingDependency,        // a library or function that it needs cannot be found
        SystemReason,             // none of these: the system's own reason
    };
    TKind Kind;
    // A sentence that ends with a full stop, with the full path where a file was found.
    std::wstring Reason;
};

// Explains why LoadLibraryWatched(Name) failed with ErrorCode, after Fault. It looks at the file
// that the loader's search order finds (or at the file named, for a path) and at the libraries
// that it needs; when none of that explains it, it gives the system's reason.
TLoadFailure ExplainLoadFailure(std::string_view Name, unsigned long ErrorCode, const TLoadFault& Fault = {});
