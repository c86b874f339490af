// The library's only door to <windows.h>: RAII handle types and Win32 failures as exceptions.
#pragma once

#include <windows.h>

#include <memory>
#include <type_traits>

struct TGdiObjectDeleter {
    void operator()(HGDIOBJ Object) const { DeleteObject(Object); }
};
using TFontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, TGdiObjectDeleter>;
using TBrushHandle = std::unique_ptr<std::remove_pointer_t<HBRUSH>, TGdiObjectDeleter>;

struct TScreenDcDeleter {
    void operator()(HDC Dc) const { ReleaseDC(nullptr, Dc); }
};
using TScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, TScreenDcDeleter>;

// Throws EOSError naming the failed call and the system's reason. Reads GetLastError first.
[[noreturn]] void ThrowLastError(const wchar_t* Call);

// Runs the application's exception handling for the exception being caught; used by every
// barrier where the system calls back into the library.
void HandleCallbackException() noexcept;
