// Reader of Windows image files. Every read goes through a bounds check against the file, every
// sum of offsets is taken in 64 bits, and the tables a file may make long are capped, so that no
// file, however crafted, makes the reader read outside it, loop for long or allocate much.
#include "PEImage.h"

#include <algorithm>
#include <cassert>
#include <initializer_list>
#include <string_view>

namespace {

// Caps well above what real images hold: the loader itself takes at most 96 sections, ordinals
// are 16-bit, and the longest decorated names compilers write are 4096 characters.
constexpr std::uint16_t MaxSections = 96;
constexpr std::size_t MaxImportedLibraries = 4096;
constexpr std::size_t MaxImportedSymbols = 65536;
constexpr std::uint32_t MaxExportedFunctions = 65536;
constexpr std::size_t MaxNameLength = 4096;
// Many thunks may name one long string; this bounds the time and memory they cost together.
constexpr std::size_t MaxNameBytes = 16 << 20;

constexpr std::size_t DosHeaderSize = 64;
constexpr std::size_t FileHeaderSize = 24;  // the signature and the file header
constexpr std::size_t SectionHeaderSize = 40;
constexpr std::size_t ImportDescriptorSize = 20;
constexpr std::size_t ExportDirectorySize = 40;
constexpr std::uint32_t MaxDataDirectories = 16;
constexpr std::uint32_t PeSignature = 0x00004550;  // "PE\0\0"

using TBytes = std::span<const std::uint8_t>;

[[noreturn]] void Fail(std::initializer_list<std::string_view> Pieces)
{
    throw EImageFormat(Utf8ToWide(Concat(Pieces)));
}

// Little-endian fields; the caller has already checked that the field lies inside Bytes.
std::uint64_t Field(TBytes Bytes, std::size_t Offset, std::size_t Size)
{
    assert(Offset <= Bytes.size() && Size <= Bytes.size() - Offset);
    std::uint64_t Value = 0;
    for (std::size_t Index = Size; Index-- > 0;)
        Value = (Value << 8) | Bytes[Offset + Index];
    return Value;
}

std::uint16_t U16(TBytes Bytes, std::size_t Offset)
{
    return static_cast<std::uint16_t>(Field(Bytes, Offset, 2));
}

std::uint32_t U32(TBytes Bytes, std::size_t Offset)
{
    return static_cast<std::uint32_t>(Field(Bytes, Offset, 4));
}

// Where a section's bytes lie in memory and in the file. Only the part backed by the file
// (RawSize, at most the virtual size) can be read; the rest is zero-filled by the loader.
struct TSection {
    std::uint32_t VirtualAddress = 0;
    std::uint64_t VirtualEnd = 0;
    std::uint32_t RawOffset = 0;
    std::uint32_t RawSize = 0;
};

// Numbers in messages count from 1, as a person counts entries.
std::string Nth(std::size_t Index)
{
    return std::to_string(Index + 1);
}

class TImageReader {
public:
    explicit TImageReader(TBytes Bytes) : FBytes(Bytes) {}

    TPEImage Read()
    {
        TPEImage Image;
        if (FBytes.size() < 2 || FBytes[0] != 'M' || FBytes[1] != 'Z')
            Fail({"no MZ signature"});
        const TBytes DosHeader = At(0, DosHeaderSize, "the DOS header");
        const std::uint32_t PeOffset = U32(DosHeader, 0x3C);
        const TBytes FileHeader = At(PeOffset, FileHeaderSize, "the PE header");
        if (U32(FileHeader, 0) != PeSignature)
            Fail({"no PE signature at offset 0x", IntToHex(PeOffset, 1)});
        Image.Machine = U16(FileHeader, 4);
        const std::uint16_t SectionCount = U16(FileHeader, 6);
        const std::uint16_t OptionalHeaderSize = U16(FileHeader, 20);

        const std::uint64_t OptionalHeaderOffset = std::uint64_t{PeOffset} + FileHeaderSize;
        const TBytes OptionalHeader = At(OptionalHeaderOffset, OptionalHeaderSize, "the optional header");
        ReadOptionalHeader(OptionalHeader, Image);
        ReadSections(OptionalHeaderOffset + OptionalHeaderSize, SectionCount);

        // The tables end where their counts or closing entries say. Only the export directory's
        // size is used: an exported address inside it is a forwarder's text, not code.
        if (const std::uint32_t Exports = DirectoryRva(OptionalHeader, 0); Exports != 0)
            ReadExports(Exports, DirectorySize(OptionalHeader, 0), Image);
        if (const std::uint32_t Imports = DirectoryRva(OptionalHeader, 1); Imports != 0)
            Image.Imports = ReadImports(Imports);
        return Image;
    }

private:
    TBytes FBytes;
    int FBits = 0;
    std::size_t FDirectoriesOffset = 0;
    std::uint32_t FDirectoryCount = 0;
    std::uint64_t FHeadersSize = 0;
    std::vector<TSection> FSections;
    std::size_t FImportedSymbols = 0;
    std::size_t FNameBytes = 0;

    TBytes At(std::uint64_t Offset, std::uint64_t Size, const std::string& What) const
    {
        if (Offset > FBytes.size() || Size > FBytes.size() - Offset)
            Fail({What, " lies beyond the end of the file"});
        return FBytes.subspan(static_cast<std::size_t>(Offset), static_cast<std::size_t>(Size));
    }

    void ReadOptionalHeader(TBytes Header, TPEImage& Image)
    {
        if (Header.size() < 2)
            Fail({"the optional header is too short to say its kind"});
        const std::uint16_t Magic = U16(Header, 0);
        if (Magic == 0x10B)
            FBits = 32;
        else if (Magic == 0x20B)
            FBits = 64;
        else
            Fail({"the optional header's kind 0x", IntToHex(Magic, 4), " is neither PE32 nor PE32+"});
        Image.Bits = FBits;
        FDirectoriesOffset = FBits == 32 ? 96 : 112;
        if (Header.size() < FDirectoriesOffset)
            Fail({"the optional header is ", std::to_string(Header.size()), " bytes, too short for ",
                  (FBits == 32 ? "PE32" : "PE32+")});
        FHeadersSize = std::min<std::uint64_t>(U32(Header, 60), FBytes.size());
        // The loader reads no more than the 16 directories it knows, whatever the count says.
        FDirectoryCount = std::min(U32(Header, FDirectoriesOffset - 4), MaxDataDirectories);
        if (FDirectoryCount * 8 > Header.size() - FDirectoriesOffset)
            Fail({"the optional header is too short for its ", std::to_string(FDirectoryCount), " data directories"});
    }

    std::uint32_t DirectoryRva(TBytes OptionalHeader, std::uint32_t Index) const
    {
        return Index < FDirectoryCount ? U32(OptionalHeader, FDirectoriesOffset + Index * 8) : 0;
    }

    std::uint32_t DirectorySize(TBytes OptionalHeader, std::uint32_t Index) const
    {
        return Index < FDirectoryCount ? U32(OptionalHeader, FDirectoriesOffset + Index * 8 + 4) : 0;
    }

    void ReadSections(std::uint64_t Offset, std::uint16_t Count)
    {
        if (Count > MaxSections)
            Fail({"the file header claims ", std::to_string(Count), " sections; at most ", std::to_string(MaxSections),
                  " are allowed"});
        const TBytes Table = At(Offset, std::uint64_t{Count} * SectionHeaderSize, "the section table");
        for (std::size_t Index = 0; Index < Count; ++Index) {
            const TBytes Header = Table.subspan(Index * SectionHeaderSize, SectionHeaderSize);
            const std::uint32_t VirtualSize = U32(Header, 8);
            const std::uint32_t RawSize = U32(Header, 16);
            TSection Section;
            Section.VirtualAddress = U32(Header, 12);
            Section.RawOffset = U32(Header, 20);
            // A section that gives no virtual size takes the size of its raw data.
            const std::uint32_t Extent = VirtualSize != 0 ? VirtualSize : RawSize;
            Section.VirtualEnd = std::uint64_t{Section.VirtualAddress} + Extent;
            Section.RawSize = std::min(RawSize, Extent);
            const std::string Name = "section " + Nth(Index);
            if (Section.VirtualEnd > 0x100000000)
                Fail({Name, " reaches beyond 4 GiB in memory"});
            if (!FSections.empty() && Section.VirtualAddress < FSections.back().VirtualEnd)
                Fail({Name, " overlaps or precedes section ", std::to_string(Index), " in memory"});
            if (RawSize != 0)
                At(Section.RawOffset, RawSize, Name + "'s raw data");
            FSections.push_back(Section);
        }
    }

    // The file's bytes from an RVA to the end of the section (or the headers) that holds it;
    // empty when no byte of the file backs the RVA.
    TBytes Mapped(std::uint32_t Rva) const
    {
        for (const TSection& Section : FSections) {
            if (Rva < Section.VirtualAddress || Rva >= Section.VirtualEnd)
                continue;
            const std::uint32_t Offset = Rva - Section.VirtualAddress;
            if (Offset >= Section.RawSize)
                return {};
            return FBytes.subspan(Section.RawOffset + std::size_t{Offset}, Section.RawSize - Offset);
        }
        if (Rva < FHeadersSize)
            return FBytes.subspan(Rva, static_cast<std::size_t>(FHeadersSize - Rva));
        return {};
    }

    // Where the section that holds Rva ends in memory; 0 when no section holds it.
    std::uint64_t SectionEnd(std::uint32_t Rva) const
    {
        for (const TSection& Section : FSections)
            if (Rva >= Section.VirtualAddress && Rva < Section.VirtualEnd)
                return Section.VirtualEnd;
        return 0;
    }

    // Whether entry Index of a table at Rva, whose bytes in the file are InFile, reads as all
    // zeros although it does not lie whole in the file: its bytes there are zeros, and the rest
    // lies in the zero-filled tail of the section, which the loader maps as zeros.
    bool ZeroFilledEntry(std::uint32_t Rva, TBytes InFile, std::size_t Index, std::size_t EntrySize) const
    {
        const std::size_t Start = Index * EntrySize;
        const TBytes Rest = InFile.subspan(std::min(Start, InFile.size()));
        return std::all_of(Rest.begin(), Rest.end(), [](std::uint8_t Byte) { return Byte == 0; }) &&
               std::uint64_t{Rva} + Start + EntrySize <= SectionEnd(Rva);
    }

    TBytes Table(std::uint32_t Rva, std::uint64_t Size, const std::string& What) const
    {
        const TBytes Region = Mapped(Rva);
        if (Region.size() < Size)
            Fail({What, " lies outside the file"});
        return Region.first(static_cast<std::size_t>(Size));
    }

    std::string ReadName(TBytes Region, const std::string& What)
    {
        if (Region.empty())
            Fail({What, " lies outside the file"});
        const TBytes Searched = Region.first(std::min(Region.size(), MaxNameLength + 1));
        const auto End = std::find(Searched.begin(), Searched.end(), 0);
        if (End == Searched.end()) {
            if (Searched.size() == Region.size())
                Fail({What, " is not terminated inside the file"});
            Fail({What, " is longer than ", std::to_string(MaxNameLength), " characters"});
        }
        FNameBytes += static_cast<std::size_t>(End - Searched.begin());
        if (FNameBytes > MaxNameBytes)
            Fail({"the image's names add up to more than ", std::to_string(MaxNameBytes >> 20), " MiB"});
        return std::string(Searched.begin(), End);
    }

    std::vector<TImportedLibrary> ReadImports(std::uint32_t Rva)
    {
        const TBytes Descriptors = Mapped(Rva);
        if (Descriptors.empty() && SectionEnd(Rva) == 0)
            Fail({"the import directory lies outside the file"});
        std::vector<TImportedLibrary> Libraries;
        for (std::size_t Index = 0;; ++Index) {
            if (Descriptors.size() / ImportDescriptorSize <= Index) {
                if (ZeroFilledEntry(Rva, Descriptors, Index, ImportDescriptorSize))
                    break;
                Fail({"the import directory runs off its section without a closing entry"});
            }
            const TBytes Descriptor = Descriptors.subspan(Index * ImportDescriptorSize, ImportDescriptorSize);
            const std::uint32_t LookupRva = U32(Descriptor, 0);
            const std::uint32_t NameRva = U32(Descriptor, 12);
            const std::uint32_t AddressRva = U32(Descriptor, 16);
            if (LookupRva == 0 && NameRva == 0 && AddressRva == 0)
                break;
            if (Index == MaxImportedLibraries)
                Fail({"the import directory has more than ", std::to_string(MaxImportedLibraries), " entries"});
            const std::string Entry = "the import directory's entry " + Nth(Index);
            TImportedLibrary Library;
            Library.Name = ReadName(Mapped(NameRva), "the library name of " + Entry);
            if (Library.Name.empty())
                Fail({Entry, " names no library"});
            // The lookup table keeps the names when the address table was bound in advance.
            const std::uint32_t TableRva = LookupRva != 0 ? LookupRva : AddressRva;
            if (TableRva == 0)
                Fail({Entry, " has no lookup table"});
            Library.Symbols = ReadThunks(TableRva, Entry);
            Libraries.push_back(std::move(Library));
        }
        return Libraries;
    }

    std::vector<TImportedSymbol> ReadThunks(std::uint32_t Rva, const std::string& Entry)
    {
        const TBytes Thunks = Mapped(Rva);
        if (Thunks.empty() && SectionEnd(Rva) == 0)
            Fail({"the lookup table of ", Entry, " lies outside the file"});
        const std::size_t ThunkSize = static_cast<std::size_t>(FBits / 8);
        const std::uint64_t OrdinalFlag = std::uint64_t{1} << (FBits - 1);
        std::vector<TImportedSymbol> Symbols;
        for (std::size_t Index = 0;; ++Index) {
            if (Thunks.size() / ThunkSize <= Index) {
                if (ZeroFilledEntry(Rva, Thunks, Index, ThunkSize))
                    break;
                Fail({"the lookup table of ", Entry, " runs off its section without a closing entry"});
            }
            const std::uint64_t Thunk = Field(Thunks, Index * ThunkSize, ThunkSize);
            if (Thunk == 0)
                break;
            if (++FImportedSymbols > MaxImportedSymbols)
                Fail({"the import directory names more than ", std::to_string(MaxImportedSymbols), " functions"});
            TImportedSymbol Symbol;
            if ((Thunk & OrdinalFlag) != 0) {
                Symbol.ByOrdinal = true;
                Symbol.Ordinal = static_cast<std::uint16_t>(Thunk & 0xFFFF);
            } else {
                const std::string What = "function " + Nth(Index) + " of " + Entry;
                // The hint/name RVA takes the low 31 bits; in PE32+ the bits above must be zero.
                if (Thunk > 0x7FFFFFFF)
                    Fail({What, " has a hint/name RVA out of range (0x", IntToHex(Thunk, 1), ")"});
                const TBytes HintName = Mapped(static_cast<std::uint32_t>(Thunk));
                if (HintName.size() < 2)
                    Fail({"the hint of ", What, " lies outside the file"});
                Symbol.Ordinal = U16(HintName, 0);
                Symbol.Name = ReadName(HintName.subspan(2), "the name of " + What);
            }
            Symbols.push_back(std::move(Symbol));
        }
        return Symbols;
    }

    void ReadExports(std::uint32_t Rva, std::uint32_t Size, TPEImage& Image)
    {
        const TBytes Directory = Table(Rva, ExportDirectorySize, "the export directory");
        Image.OrdinalBase = U32(Directory, 16);
        const std::uint32_t FunctionCount = U32(Directory, 20);
        const std::uint32_t NameCount = U32(Directory, 24);
        if (FunctionCount > MaxExportedFunctions)
            Fail({"the export directory claims ", std::to_string(FunctionCount), " functions; ordinals allow ",
                  std::to_string(MaxExportedFunctions)});
        if (NameCount > MaxExportedFunctions)
            Fail({"the export directory claims ", std::to_string(NameCount), " names; ordinals allow ",
                  std::to_string(MaxExportedFunctions)});
        Image.ExportedFunctions = FunctionCount;
        // An ordinal whose address is 0 is a gap in the table: nothing is exported under it.
        const TBytes Addresses =
            Table(U32(Directory, 28), std::uint64_t{FunctionCount} * 4, "the export directory's address table");
        Image.OrdinalHasAddress.resize(FunctionCount);
        for (std::size_t Index = 0; Index < FunctionCount; ++Index)
            Image.OrdinalHasAddress[Index] = U32(Addresses, Index * 4) != 0;
        if (NameCount == 0)
            return;
        const TBytes Names =
            Table(U32(Directory, 32), std::uint64_t{NameCount} * 4, "the export directory's name table");
        const TBytes Ordinals =
            Table(U32(Directory, 36), std::uint64_t{NameCount} * 2, "the export directory's ordinal table");
        Image.ExportNames.reserve(NameCount);
        for (std::size_t Index = 0; Index < NameCount; ++Index) {
            const std::string What = "the export directory's name " + Nth(Index);
            const std::uint16_t Function = U16(Ordinals, Index * 2);
            if (Function >= FunctionCount)
                Fail({What, " refers to function ", Nth(Function), " of ", std::to_string(FunctionCount)});
            Image.ExportNames.push_back(ReadName(Mapped(U32(Names, Index * 4)), What));
            // Wrapping around the top of the address space cannot make an address "inside".
            if (const std::uint32_t Address = U32(Addresses, Function * 4);
                Address >= Rva && Address - std::uint64_t{Rva} < Size)
                Image.ForwardedExports.emplace_back(Image.ExportNames.back(),
                                                    ReadName(Mapped(Address), "the forwarder of " + What));
        }
        // The loader's own binary search relies on the order too, but a file may lie about it.
        std::sort(Image.ExportNames.begin(), Image.ExportNames.end());
        std::sort(Image.ForwardedExports.begin(), Image.ForwardedExports.end());
    }
};

}  // namespace

bool TPEImage::Exports(const TImportedSymbol& Symbol) const
{
    if (Symbol.ByOrdinal)
        return Symbol.Ordinal >= OrdinalBase && Symbol.Ordinal - std::uint64_t{OrdinalBase} < ExportedFunctions &&
               OrdinalHasAddress[Symbol.Ordinal - OrdinalBase];
    return std::binary_search(ExportNames.begin(), ExportNames.end(), Symbol.Name);
}

TPEImage ReadPEImage(std::span<const std::uint8_t> Bytes)
{
    return TImageReader(Bytes).Read();
}

std::string MachineName(std::uint16_t Machine)
{
    switch (Machine) {
        case 0x14C:
            return "x86";
        case 0x8664:
            return "x64";
        case 0xAA64:
            return "ARM64";
        case 0x1C4:
            return "ARM";
        case 0x200:
            return "IA-64";
        default:
            return "machine 0x" + IntToHex(Machine, 4);
    }
}
