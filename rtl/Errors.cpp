// Win32 failures turned into exceptions, and the barrier's hand-off to the application.
#include "Win32.h"

#include "SysUtils.h"

void (*ApplicationHandleException)(TObject* Sender) = nullptr;

std::wstring SysErrorMessage(unsigned long ErrorCode)
{
    wchar_t* Buffer = nullptr;
    DWORD Length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, ErrorCode, 0, reinterpret_cast<wchar_t*>(&Buffer), 0, nullptr);
    std::unique_ptr<wchar_t, decltype(&LocalFree)> Owned(Buffer, &LocalFree);
    if (Length == 0)
        return L"System error " + std::to_wstring(ErrorCode);
    std::wstring Text(Buffer, Length);
    while (!Text.empty() && (Text.back() == L'\n' || Text.back() == L'\r' || Text.back() == L' '))
        Text.pop_back();
    return Text;
}

void ThrowLastError(const wchar_t* Call)
{
    const DWORD Code = GetLastError();
    throw EOSError(std::wstring(Call) + L" failed: " + SysErrorMessage(Code));
}

void HandleCallbackException() noexcept
{
    // Nothing may leave a callback of the system: an exception crossing its frames ends the
    // process. When even the report fails, the event is dropped and the program goes on.
    try {
        if (ApplicationHandleException)
            ApplicationHandleException(nullptr);
    } catch (...) {
    }
}
