// Wide text as UTF-8, through the system's own conversion.
#include "Narrow.h"

#include <windows.h>

std::string Narrow(std::wstring_view Text)
{
    // The conversion fails on a length of zero.
    if (Text.empty())
        return {};
    const int Size = static_cast<int>(Text.size());
    const int Length = WideCharToMultiByte(CP_UTF8, 0, Text.data(), Size, nullptr, 0, nullptr, nullptr);
    std::string Result(static_cast<std::size_t>(Length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), Size, Result.data(), Length, nullptr, nullptr);
    return Result;
}
