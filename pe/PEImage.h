// Reader of Windows image files (PE): bytes in, what the loader would need out. It reads files
// that may be damaged or hostile, so every offset and size is checked, and it knows nothing of
// the system it runs on.
#pragma once

#include "SysUtils.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A file that is not an image, or whose headers or tables are damaged; the message says what.
class EImageFormat : public Exception {
public:
    using Exception::Exception;
};

// One function that an image takes from a library: by name, or by ordinal alone.
struct TImportedSymbol {
    std::string Name;           // empty when imported by ordinal
    std::uint16_t Ordinal = 0;  // the ordinal when imported by ordinal, else the name's hint
    bool ByOrdinal = false;
};

// One library that an image needs at load time (not a delay-loaded one), with what it takes.
struct TImportedLibrary {
    std::string Name;  // as written in the image, e.g. "KERNEL32.dll"
    std::vector<TImportedSymbol> Symbols;
};

struct TPEImage {
    std::uint16_t Machine = 0;  // the file header's machine field (0x14C i386, 0x8664 x86-64, ...)
    int Bits = 0;               // 32 or 64, from the optional header's kind
    std::vector<TImportedLibrary> Imports;
    std::vector<std::string> ExportNames;  // sorted, for Exports
    std::uint32_t OrdinalBase = 0;         // the export directory's first ordinal
    std::uint32_t ExportedFunctions = 0;   // how many ordinals follow it
    std::vector<bool> OrdinalHasAddress;   // for each of those: false for a gap in the table
    // The exports by name that the loader forwards to another library, each with its forwarder
    // as written ("QELDRV.QELDRV_Status", "QELDRV.#3"), sorted by name.
    std::vector<std::pair<std::string, std::string>> ForwardedExports;

    // Whether the image exports the function, by name or by ordinal. Forwarded exports count:
    // the loader follows them into their own library.
    bool Exports(const TImportedSymbol& Symbol) const;
};

// Reads the headers, the import directory and the export directory. Throws EImageFormat when
// the bytes are not an image or a table lies outside them; never reads beyond Bytes.
TPEImage ReadPEImage(std::span<const std::uint8_t> Bytes);

// The machine's usual name ("x86", "x64", "ARM64", ...), or its number in hexadecimal.
std::string MachineName(std::uint16_t Machine);
