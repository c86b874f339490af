// The library's only door to <windows.h>: RAII handle types and Win32 failures as exceptions.
#pragma once

#include <windows.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// A process that the program started.
struct TStartedProcess {
    TKernelHandle Process;
    DWORD Id = 0;
};

// Starts the program's own file again, with Arguments after its path. It inherits Inherited alone
// of the program's handles, where the system can say so (they must be inheritable), and Output,
// where given, as its standard output and error. Throws EOSError when it cannot be started.
TStartedProcess StartProgramAgain(const std::wstring& Arguments, std::initializer_list<HANDLE> Inherited,
                                  HANDLE Output = nullptr);

// A page of Size bytes that a process that this one starts may share: an inheritable mapping of
// the system's paging file, and its view here, zeroed. Throws EOSError when it cannot be made.
struct TSharedPage {
    TKernelHandle Mapping;
    void* View = nullptr;
};
TSharedPage MakeSharedPage(size_t Size);

// Text in a fixed room of a shared page, cut short where it is longer. It allocates nothing, so a
// thread may write it while another holds the heap's lock.
template <size_t Size>
void CopyText(wchar_t (&To)[Size], std::wstring_view Text) noexcept
{
    const size_t Length = std::min(Text.size(), Size - 1);
    std::copy_n(Text.data(), Length, To);
    To[Length] = L'\0';
}

// Handles as a command line passes them to a process that inherits them ("124:88:92"), and the
// first Count of them read back.
std::wstring HandlesText(std::initializer_list<HANDLE> Handles);
std::vector<HANDLE> HandlesFrom(const wchar_t* Text, size_t Count);

// Throws EOSError naming the failed call and the system's reason. Reads GetLastError first.
[[noreturn]] void ThrowLastError(const wchar_t* Call);

// Holds a slim reader/writer lock for the scope: shared for those that read what it guards,
// exclusive for those that change it. The lock needs nothing of the loader or the heap.
class TSrwLockHold {
public:
    enum TAccess { Shared, Exclusive };
    TSrwLockHold(SRWLOCK& Lock, TAccess Access) : FLock(Lock), FAccess(Access)
    {
        Access == Exclusive ? AcquireSRWLockExclusive(&FLock) : AcquireSRWLockShared(&FLock);
    }
    ~TSrwLockHold() { FAccess == Exclusive ? ReleaseSRWLockExclusive(&FLock) : ReleaseSRWLockShared(&FLock); }
    TSrwLockHold(const TSrwLockHold&) = delete;
    TSrwLockHold& operator=(const TSrwLockHold&) = delete;

private:
    SRWLOCK& FLock;
    TAccess FAccess;
};

// Set by the application object: shows or drops the exception being handled. Only called from
// inside a catch block, at the barriers where the system calls us back.
class TObject;
extern void (*ApplicationHandleException)(TObject* Sender);

// Runs the application's exception handling for the exception being caught; used by every
// barrier where the system calls back into the program.
void HandleCallbackException() noexcept;
