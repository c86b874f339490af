// The one way to name a module: by its file, by an address of its code or data, and without the
// loader where a call that is watched may hold the loader's lock.
#pragma once

#include "Win32.h"

#include <optional>
#include <string>
#include <string_view>

// The last part of Path, the file's name: "qelapi2.dll" for "C:\Tools\qelapi2.dll".
std::wstring FileNameOf(std::wstring_view Path);

// The full path of a loaded module's file; of the program's when Module is null.
std::wstring ModuleFileName(HMODULE Module);

// The program's file name without folder and extension, as messages name the program.
std::wstring ProgramName();

// A copy of Name that lasts as long as the process, the same one for the same text: what a
// watchdog may read while the call that it names runs.
const wchar_t* KeptName(const std::wstring& Name);

// Names the module loaded at Base, Size bytes long, by its file name ("qelapi2.dll"), for those
// that must name modules while a call that they watch may hold the loader's lock.
void NameModule(const void* Base, size_t Size, const std::wstring& FileName);

struct TNamedModule {
    const void* Base;
    const wchar_t* Name;  // its file name, as long as the process lasts
};

// The named module that holds Address, while it is still loaded there. It takes no lock that the
// calling thread may hold, the loader's included.
std::optional<TNamedModule> NamedModuleOf(const void* Address);

// The module that holds Address, or null outside every module. A named module is found without
// the loader's lock.
HMODULE ModuleHandleOf(const void* Address);

// The file name of the module that holds Address, or empty text outside every module.
std::wstring ModuleOf(const void* Address);

// The full path of the loaded module that holds Address (a module's handle included), or empty
// text outside every module.
std::wstring ModulePathOf(const void* Address);

// Address as the module that holds it and the offset into it, "qelapi2.dll+0x1C47", which a map
// file of the module finds wherever the module was loaded; empty text outside every module.
std::wstring ModuleAndOffset(const void* Address);

// An address as the boxes show it: hexadecimal, as wide as a pointer.
std::wstring HexAddress(const void* Address);

// Where Thread started: the address of the function that it began with, which tells whose code it
// runs; null where the system does not say. Allocates nothing, so a filter of faults may ask.
const void* ThreadStartAddress(HANDLE Thread) noexcept;

// The function Name of a system module that the process has loaded (ntdll.dll, kernel32.dll), as
// TFunction; null where this Windows lacks it. The program's own lookups of the system's
// functions, which need no guard: outside code's go through ProcAddress.
template <class TFunction>
TFunction SystemFunction(HMODULE Module, const char* Name)
{
    return Module ? reinterpret_cast<TFunction>(reinterpret_cast<void*>(GetProcAddress(Module, Name))) : nullptr;
}
template <class TFunction>
TFunction SystemFunction(const wchar_t* Module, const char* Name)
{
    return SystemFunction<TFunction>(GetModuleHandleW(Module), Name);
}
