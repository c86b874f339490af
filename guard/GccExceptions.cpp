// The C++ exceptions of other runtimes: on x86_64 GCC's unwinder carries every C++ exception of
// GCC's through the frames as an exception of the system's, ours and a library's alike. Ours
// must pass the guard to reach the program's handlers; a library's is its own fault, which the
// guard takes like any other.
#include "GuardInternals.h"

#include "LoadedImage.h"

#include <cstdint>

// GCC's unwinder on x86_64 raises these codes to carry a C++ exception through the frames, with
// the exception's header as the first parameter. Ours must reach the handlers that our code set
// up. A library built with GCC raises the same codes for its own exceptions, which our handlers
// must never take for ours: the header names the function that frees the exception, which lies
// in the runtime that threw it, ours being linked into this image.
bool IsGccException(const EXCEPTION_RECORD& Record)
{
    constexpr DWORD Throw = 0x20474343, Unwind = 0x21474343, Forced = 0x22474343;  // "GCC"
    const DWORD Code = Record.ExceptionCode;
    return (Code == Throw || Code == Unwind || Code == Forced) && Record.NumberParameters >= 1;
}

bool IsOwnCppException(const EXCEPTION_RECORD& Record)
{
    if (!IsGccException(Record))
        return false;
    struct {
        std::uint64_t Class;
        const void* Cleanup;
    } Header{};
    // Read without trusting the pointer: code may raise any code with any parameters.
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(Record.ExceptionInformation[0]),
                             &Header, sizeof(Header), nullptr) &&
           IsInOwnImage(Header.Cleanup);
}
