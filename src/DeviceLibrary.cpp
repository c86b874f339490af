// The device library: loading it and binding its entry points.
#include "DeviceLibrary.h"

#include "DynLibs.h"
#include "SysUtils.h"

#include <windows.h>

#include <iterator>
#include <vector>

const char* const DeviceLibraryName = "qelapi2.dll";

namespace {

// The package that holds the programs built for the other bitness.
#if defined(_WIN64)
const wchar_t* const OtherBitnessPackage = L"" DEVICETEST_PACKAGE_32;
#else
const wchar_t* const OtherBitnessPackage = L"" DEVICETEST_PACKAGE_64;
#endif

// What LoadDeviceLibrary loaded and nothing has unloaded yet, the latest last.
std::vector<void*> Loaded;

}  // namespace

void* LoadDeviceLibrary(const std::string& Name)
{
    TLoadFault Fault;
    if (void* const Library = LoadLibraryWatched(Name.c_str(), Fault)) {
        // Recorded at each load, even when the same library is loaded twice, so that every load is
        // matched by one unload.
        Loaded.push_back(Library);
        return Library;
    }
    // Nothing may come between the failed load and GetLastError, or the reason explained could be
    // that of another call.
    const TLoadFailure Failure = ExplainLoadFailure(Name, GetLastError(), Fault);
    std::wstring Message = Concat({L"Cannot load the device library ", Quoted(Name), L": ", Failure.Reason});
    if (Failure.Kind == TLoadFailure::TKind::LibraryOfOtherBitness)
        Message += Concat({L" Use ", OtherBitnessPackage, L" for it."});
    throw Exception(Message);
}

void UnloadDeviceLibrary()
{
    while (!Loaded.empty()) {
        void* const Library = Loaded.back();
        // Removed before the call, so that if unloading throws, a later call goes on with the next
        // library instead of unloading this one twice.
        Loaded.pop_back();
        FreeLibraryWatched(Library);
    }
}

TDeviceEntryPoints BindDeviceEntryPoints(void* Library, const std::string& Name)
{
    // The names bind by position, and a fifth name in the array would stop this from compiling.
    const auto [InitName, SwitchToATName, GetStatusName, RestartName] = DeviceEntryPointNames;
    const TDeviceEntryPoints Found = {
        EntryPoint<TQEL_Init>(Library, InitName), EntryPoint<TMode_SwitchToAT>(Library, SwitchToATName),
        EntryPoint<TQEL_GetStatus>(Library, GetStatusName), EntryPoint<TQEL_Restart>(Library, RestartName)};
    // In the order of DeviceEntryPointNames, since Index below picks the name of a missing entry
    // point. With Init and Restart absent, the message ends in "QEL_Init, QEL_Restart".
    const bool Bound[] = {Found.Init != nullptr, Found.SwitchToAT != nullptr, Found.GetStatus != nullptr,
                          Found.Restart != nullptr};
    std::wstring Missing;
    for (size_t Index = 0; Index < std::size(Bound); ++Index)
        if (!Bound[Index])
            Missing += (Missing.empty() ? L"" : L", ") + Utf8ToWide(DeviceEntryPointNames[Index]);
    if (!Missing.empty())
        throw Exception(Concat({L"The device library ", Quoted(Name), L" lacks the entry points: ", Missing}));
    return Found;
}
