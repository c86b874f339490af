// Loading libraries at run time: their entry points, and why the system's loader refused one.
#pragma once

#include <string>
#include <string_view>

// The address of the entry point Name of a loaded library, or null when the library lacks it.
void* ProcAddress(void* Library, const char* Name);

// The same as a function pointer of type TFunction.
template <class TFunction>
TFunction EntryPoint(void* Library, const char* Name)
{
    return reinterpret_cast<TFunction>(ProcAddress(Library, Name));
}

// The first exception raised inside a module that a load brought in, as a faulting
// initialisation (DllMain) raises one: the loader handles it itself and only says that the load
// failed.
struct TLoadFault {
    unsigned long Code = 0;  // 0 when nothing was raised
    const void* Address = nullptr;
    std::wstring Kind;    // "an access violation"
    std::wstring Module;  // the file name of the module that raised it
};

// Loads the library Name by its bare name, as LoadLibraryA does, under the fault guard, and
// watches its initialisation. Null when the loader refuses it: GetLastError then says why, and
// Fault what was raised while it loaded.
void* LoadLibraryWatched(const char* Name, TLoadFault& Fault);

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

// Explains why loading the library Name by its bare name failed with ErrorCode, after Fault.
// It looks at the file that the loader's search order finds and at the libraries that it needs;
// when none of that explains it, it gives the system's reason.
TLoadFailure ExplainLoadFailure(std::string_view Name, unsigned long ErrorCode, const TLoadFault& Fault = {});
