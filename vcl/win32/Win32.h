// The library's only door to <windows.h>: RAII handle types and Win32 failures as exceptions.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <type_traits>

struct TGdiObjectDeleter {
    void operator()(HGDIOBJ Object) const { DeleteObject(Object); }
};
using TBrushHandle = std::unique_ptr<std::remove_pointer_t<HBRUSH>, TGdiObjectDeleter>;

using TBitmapHandle = std::unique_ptr<std::remove_pointer_t<HBITMAP>, TGdiObjectDeleter>;

struct TMemoryDcDeleter {
    void operator()(HDC Dc) const { DeleteDC(Dc); }
};
using TMemoryDc = std::unique_ptr<std::remove_pointer_t<HDC>, TMemoryDcDeleter>;

struct TScreenDcDeleter {
    void operator()(HDC Dc) const { ReleaseDC(nullptr, Dc); }
};
using TScreenDc = std::unique_ptr<std::remove_pointer_t<HDC>, TScreenDcDeleter>;

struct TKernelHandleCloser {
    void operator()(HANDLE Handle) const { CloseHandle(Handle); }
};
using TKernelHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, TKernelHandleCloser>;
using TFileHandle = TKernelHandle;

// The file opened for reading, shared with every other user; empty when it cannot be opened.
inline TFileHandle OpenForReading(const std::wstring& Path)
{
    HANDLE File = CreateFileW(Path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return TFileHandle(File == INVALID_HANDLE_VALUE ? nullptr : File);
}

// A path that the system fills into a buffer of the given size, returning its length, or the
// size that it needs when the buffer is too small, or 0 when it fails: the whole path, however
// long, or empty text.
template <class TGet>
std::wstring SystemPath(TGet Get)
{
    std::wstring Path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD Length = Get(Path.data(), static_cast<DWORD>(Path.size()));
        if (Length == 0)
            return L"";
        if (Length < Path.size()) {
            Path.resize(Length);
            return Path;
        }
        Path.resize(Path.size() * 2);
    }
}

// The full path of a loaded module's file; of the program's when Module is null.
std::wstring ModuleFileName(HMODULE Module);

// The program's file name without folder and extension, as messages name the program.
std::wstring ProgramName();

// Throws EOSError naming the failed call and the system's reason. Reads GetLastError first.
[[noreturn]] void ThrowLastError(const wchar_t* Call);

// Runs the application's exception handling for the exception being caught; used by every
// barrier where the system calls back into the library.
void HandleCallbackException() noexcept;
