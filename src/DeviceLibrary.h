// The device library, qelapi2.dll: loading it, binding its entry points, and the messages that
// say why it cannot be used. Shared by DeviceTest and DeviceCheck, so that both say the same.
#pragma once

#include <string>

// The entry points, of the standard calling convention of library functions.
using TQEL_Init = int(__stdcall*)(int Mode);
using TMode_SwitchToAT = int(__stdcall*)();
using TQEL_GetStatus = int(__stdcall*)();
using TQEL_Restart = int(__stdcall*)();

// The name by which the system's search order finds it.
extern const char* const DeviceLibraryName;

// The entry points' names, in the order in which they are declared.
constexpr const char* DeviceEntryPointNames[] = {"QEL_Init", "Mode_SwitchToAT", "QEL_GetStatus", "QEL_Restart"};

// Loads the device library under the fault guard: by its bare name along the system's search
// order, or the file at a full path (UTF-8), as LoadLibraryWatched does. Throws Exception with
// the message that the user sees when it cannot be loaded, which names the library as Name.
void* LoadDeviceLibrary(const std::string& Name);

// Unloads what LoadDeviceLibrary loaded, each load once, under the fault guard and watched as
// FreeLibraryWatched does: the library's DllMain runs now, while a watchdog can see it hang,
// rather than as the process ends, when none is left to see it.
void UnloadDeviceLibrary();

struct TDeviceEntryPoints {
    TQEL_Init Init = nullptr;
    TMode_SwitchToAT SwitchToAT = nullptr;
    TQEL_GetStatus GetStatus = nullptr;
    TQEL_Restart Restart = nullptr;
};

// The entry points of Library, loaded as Name. A library that lacks any is not to be used at
// all: nothing may be called through a missing one, and a half-bound device would only mislead.
// So this throws Exception naming every missing one.
TDeviceEntryPoints BindDeviceEntryPoints(void* Library, const std::string& Name);
