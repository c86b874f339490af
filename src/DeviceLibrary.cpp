// The device library: loading it and binding its entry points.
#include "DeviceLibrary.h"

#include "DynLibs.h"
#include "SysUtils.h"

#include <windows.h>

#include <utility>

const char* const DeviceLibraryName = "qelapi2.dll";

namespace {

// The package that holds the programs built for the other bitness.
#if defined(_WIN64)
const wchar_t* const OtherBitnessPackage = L"" DEVICETEST_PACKAGE_32;
#else
const wchar_t* const OtherBitnessPackage = L"" DEVICETEST_PACKAGE_64;
#endif

// How messages name the library: "qelapi2.dll", in quotes, or its path.
std::wstring QuotedName(const std::string& Name)
{
    return Quoted(Utf8ToWide(Name));
}

}  // namespace

void* LoadDeviceLibrary(const std::string& Name)
{
    TLoadFault Fault;
    if (void* const Library = LoadLibraryWatched(Name.c_str(), Fault))
        return Library;
    const TLoadFailure Failure = ExplainLoadFailure(Name, GetLastError(), Fault);
    std::wstring Message = Concat({L"Cannot load the device library ", QuotedName(Name), L": ", Failure.Reason});
    if (Failure.Kind == TLoadFailure::TKind::LibraryOfOtherBitness)
        Message += Concat({L" Use ", OtherBitnessPackage, L" for it."});
    throw Exception(Message);
}

TDeviceEntryPoints BindDeviceEntryPoints(void* Library, const std::string& Name)
{
    const TDeviceEntryPoints Found = {EntryPoint<TQEL_Init>(Library, "QEL_Init"),
                                      EntryPoint<TMode_SwitchToAT>(Library, "Mode_SwitchToAT"),
                                      EntryPoint<TQEL_GetStatus>(Library, "QEL_GetStatus"),
                                      EntryPoint<TQEL_Restart>(Library, "QEL_Restart")};
    std::wstring Missing;
    const std::pair<bool, const wchar_t*> Present[] = {{Found.Init != nullptr, L"QEL_Init"},
                                                       {Found.SwitchToAT != nullptr, L"Mode_SwitchToAT"},
                                                       {Found.GetStatus != nullptr, L"QEL_GetStatus"},
                                                       {Found.Restart != nullptr, L"QEL_Restart"}};
    for (const auto& [Bound, EntryPointName] : Present)
        if (!Bound)
            Missing += (Missing.empty() ? L"" : L", ") + std::wstring(EntryPointName);
    if (!Missing.empty())
        throw Exception(Concat({L"The device library ", QuotedName(Name), L" lacks the entry points: ", Missing}));
    return Found;
}
