// A view of an image as the loader mapped it into this process: its headers, data directories,
// exports and imports, read in place. The image may be outside code's, so every address that it
// gives is checked against the mapping (SizeOfImage) before anything is read there. The view
// allocates nothing and takes no lock: the fault guard's handler and the filter of other threads'
// faults read images while another thread may hold the heap's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

class TLoadedImage {
public:
    // The image that the loader mapped at Module; an empty view where Module holds no image's
    // headers of this program's bitness.
    explicit TLoadedImage(void* Module) noexcept;
    // The image that this code is linked into: the program's.
    static TLoadedImage OfProgram() noexcept;

    bool IsImage() const noexcept { return FBase != nullptr; }
    void* Base() const noexcept { return FBase; }
    // The bytes that the image takes in memory (SizeOfImage); 0 for an empty view.
    std::size_t Size() const noexcept { return FSize; }
    bool Holds(const void* Address) const noexcept;

    // Data directory Index (IMAGE_DIRECTORY_ENTRY_*) where the image has one that lies whole
    // inside it; else empty.
    std::span<std::byte> Directory(unsigned Index) const noexcept;
    // The import address table, every library's slots together, as the loader bound them.
    std::span<const void*> ImportAddressTable() const noexcept;

    // The name under which the image exports the function at Address; empty where none does.
    std::string_view ExportNameOf(const void* Address) const noexcept;

    // One function that the image imports, with the slot of the import address table that the
    // loader bound it in.
    struct TImport {
        std::string_view Library;  // as the image writes it: "KERNEL32.dll"
        std::string_view Name;     // empty for a function imported by ordinal
        std::uint16_t Ordinal;     // for a function imported by ordinal
        const void** Slot;
    };
    // Calls Visit(const TImport&) for each function imported at load time whose library's lookup
    // table is there: once the loader has bound the address table, that is the only place where
    // the imports are named (an image bound in advance may have none).
    template <class TVisit>
    void ForEachImport(TVisit Visit) const
    {
        VisitImports([](const TImport& Import, void* Visitor) { (*static_cast<TVisit*>(Visitor))(Import); }, &Visit);
    }

private:
    std::byte* FBase = nullptr;
    std::size_t FSize = 0;
    // The data directories, from the optional header.
    const std::uint32_t* FDirectories = nullptr;  // address and size of each
    std::uint32_t FDirectoryCount = 0;

    // Size bytes at Rva, or null where they do not lie whole inside the image.
    std::byte* At(std::uint64_t Rva, std::uint64_t Size) const noexcept;
    // The text at Rva, up to its terminator or the image's end; empty outside the image.
    std::string_view TextAt(std::uint32_t Rva) const noexcept;
    // Where directory Index begins, whatever its size says; 0 where there is none.
    std::uint32_t DirectoryRva(unsigned Index) const noexcept;
    void VisitImports(void (*Visit)(const TImport& Import, void* Visitor), void* Visitor) const;
};

// Whether Address lies in the program's own image.
bool IsInOwnImage(const void* Address) noexcept;
