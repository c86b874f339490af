// The view of a mapped image. Only this reader of the program's own bitness may take the system's
// structures of the headers as they are: the file reader (PEImage.cpp) reads either bitness from
// bytes, and is built natively for fuzzing, where there is no <windows.h>.
#include "LoadedImage.h"

#include "Win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace {

// The linker's name for the start of the program's image, its headers first.
extern "C" IMAGE_DOS_HEADER __ImageBase;

}  // namespace

TLoadedImage::TLoadedImage(void* Module) noexcept
{
    auto* const Base = static_cast<std::byte*>(Module);
    if (!Base)
        return;
    const auto& Dos = *reinterpret_cast<const IMAGE_DOS_HEADER*>(Base);
    if (Dos.e_magic != IMAGE_DOS_SIGNATURE || Dos.e_lfanew <= 0)
        return;
    // The loader has checked that the headers lie in the mapping: what they say is checked
    // against the mapping as they give it.
    const auto& Headers = *reinterpret_cast<const IMAGE_NT_HEADERS*>(Base + Dos.e_lfanew);
    if (Headers.Signature != IMAGE_NT_SIGNATURE || Headers.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC)
        return;
    const std::uint64_t Size = Headers.OptionalHeader.SizeOfImage;
    if (static_cast<std::uint64_t>(Dos.e_lfanew) + sizeof(IMAGE_NT_HEADERS) > Size)
        return;
    FBase = Base;
    FSize = static_cast<std::size_t>(Size);
    FDirectories = reinterpret_cast<const std::uint32_t*>(Headers.OptionalHeader.DataDirectory);
    FDirectoryCount =
        std::min<std::uint32_t>(Headers.OptionalHeader.NumberOfRvaAndSizes, IMAGE_NUMBEROF_DIRECTORY_ENTRIES);
}

TLoadedImage TLoadedImage::OfProgram() noexcept
{
    return TLoadedImage(&__ImageBase);
}

bool TLoadedImage::Holds(const void* Address) const noexcept
{
    const auto* const At = static_cast<const std::byte*>(Address);
    return At >= FBase && At < FBase + FSize;
}

std::byte* TLoadedImage::At(std::uint64_t Rva, std::uint64_t Size) const noexcept
{
    return Rva <= FSize && Size <= FSize - Rva ? FBase + Rva : nullptr;
}

std::string_view TLoadedImage::TextAt(std::uint32_t Rva) const noexcept
{
    const auto* const Text = reinterpret_cast<const char*>(At(Rva, 1));
    return Text ? std::string_view(Text, strnlen(Text, FSize - Rva)) : std::string_view();
}

std::uint32_t TLoadedImage::DirectoryRva(unsigned Index) const noexcept
{
    return Index < FDirectoryCount ? FDirectories[Index * 2] : 0;
}

std::span<std::byte> TLoadedImage::Directory(unsigned Index) const noexcept
{
    const std::uint32_t Rva = DirectoryRva(Index);
    if (Rva == 0)
        return {};
    const std::uint32_t Size = FDirectories[Index * 2 + 1];
    std::byte* const Start = At(Rva, Size);
    return Start ? std::span<std::byte>(Start, Size) : std::span<std::byte>();
}

std::span<const void*> TLoadedImage::ImportAddressTable() const noexcept
{
    const std::span<std::byte> Table = Directory(IMAGE_DIRECTORY_ENTRY_IAT);
    return {reinterpret_cast<const void**>(Table.data()), Table.size() / sizeof(void*)};
}

std::string_view TLoadedImage::ExportNameOf(const void* Address) const noexcept
{
    const std::uint32_t DirectoryStart = DirectoryRva(IMAGE_DIRECTORY_ENTRY_EXPORT);
    const auto* const Exports =
        reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(At(DirectoryStart, sizeof(IMAGE_EXPORT_DIRECTORY)));
    if (DirectoryStart == 0 || !Exports || !Holds(Address))
        return {};
    const auto* const Functions = reinterpret_cast<const DWORD*>(
        At(Exports->AddressOfFunctions, std::uint64_t{Exports->NumberOfFunctions} * sizeof(DWORD)));
    const auto* const Names = reinterpret_cast<const DWORD*>(
        At(Exports->AddressOfNames, std::uint64_t{Exports->NumberOfNames} * sizeof(DWORD)));
    const auto* const Ordinals = reinterpret_cast<const WORD*>(
        At(Exports->AddressOfNameOrdinals, std::uint64_t{Exports->NumberOfNames} * sizeof(WORD)));
    if (!Functions || !Names || !Ordinals)
        return {};
    const auto Rva = static_cast<DWORD>(static_cast<const std::byte*>(Address) - FBase);
    for (DWORD Index = 0; Index < Exports->NumberOfNames; ++Index)
        if (Ordinals[Index] < Exports->NumberOfFunctions && Functions[Ordinals[Index]] == Rva)
            if (const std::string_view Name = TextAt(Names[Index]); !Name.empty())
                return Name;
    return {};
}

void TLoadedImage::VisitImports(void (*Visit)(const TImport& Import, void* Visitor), void* Visitor) const
{
    const std::uint32_t Start = DirectoryRva(IMAGE_DIRECTORY_ENTRY_IMPORT);
    if (Start == 0)
        return;
    for (std::uint64_t Rva = Start;; Rva += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
        const auto* const Descriptor =
            reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(At(Rva, sizeof(IMAGE_IMPORT_DESCRIPTOR)));
        if (!Descriptor || Descriptor->Name == 0)
            return;
        if (Descriptor->OriginalFirstThunk == 0)
            continue;  // no names to tell the functions by
        const std::string_view Library = TextAt(Descriptor->Name);
        for (std::uint64_t Offset = 0;; Offset += sizeof(IMAGE_THUNK_DATA)) {
            const auto* const Lookup = reinterpret_cast<const IMAGE_THUNK_DATA*>(
                At(Descriptor->OriginalFirstThunk + Offset, sizeof(IMAGE_THUNK_DATA)));
            auto** const Slot = reinterpret_cast<const void**>(At(Descriptor->FirstThunk + Offset, sizeof(void*)));
            if (!Lookup || !Slot || Lookup->u1.AddressOfData == 0)
                break;
            TImport Import{Library, {}, 0, Slot};
            if (IMAGE_SNAP_BY_ORDINAL(Lookup->u1.Ordinal)) {
                Import.Ordinal = static_cast<std::uint16_t>(IMAGE_ORDINAL(Lookup->u1.Ordinal));
            } else {
                // The hint, then the name.
                const auto NameRva = Lookup->u1.AddressOfData + offsetof(IMAGE_IMPORT_BY_NAME, Name);
                if (NameRva > 0xFFFFFFFF || (Import.Name = TextAt(static_cast<std::uint32_t>(NameRva))).empty())
                    continue;
            }
            Visit(Import, Visitor);
        }
    }
}

bool IsInOwnImage(const void* Address) noexcept
{
    return TLoadedImage::OfProgram().Holds(Address);
}
