// Feeds arbitrary text to the form description parser: it may return or throw EFormError, nothing else.
#include "FormReader.h"
#include "SysUtils.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    try {
        ParseFormDescription(std::string_view(reinterpret_cast<const char*>(Data), Size));
    } catch (const EFormError& Error) {
        if (Error.Message().empty())
            __builtin_trap();
    }
    return 0;
}
