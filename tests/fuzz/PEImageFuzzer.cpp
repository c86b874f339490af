// Feeds arbitrary bytes to the image reader: it may return or throw EImageFormat, nothing else.
#include "PEImage.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    try {
        const TPEImage Image = ReadPEImage({Data, Size});
        // Use what was read, so that a fact built from bad bytes is touched too.
        for (const TImportedLibrary& Library : Image.Imports) {
            for (const TImportedSymbol& Symbol : Library.Symbols)
                Image.Exports(Symbol);
        }
        MachineName(Image.Machine);
    } catch (const EImageFormat& Error) {
        if (Error.Message().empty())
            __builtin_trap();
    }
    return 0;
}
