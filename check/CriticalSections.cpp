#include "CriticalSections.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {

thread_local long Entered = 0;
// The sections entered and not yet left, the last entered last, as deep as a library usually
// nests them: a deeper one is counted but not named.
constexpr long NamedLevels = 8;
thread_local const void* Held[NamedLevels];

void NoteEntered(const CRITICAL_SECTION* Section)
{
    if (Entered >= 0 && Entered < NamedLevels)
        Held[Entered] = Section;
    ++Entered;
}

void WINAPI CountedEnter(CRITICAL_SECTION* Section)
{
    EnterCriticalSection(Section);
    NoteEntered(Section);
}

BOOL WINAPI CountedTryEnter(CRITICAL_SECTION* Section)
{
    const BOOL Taken = TryEnterCriticalSection(Section);
    if (Taken)
        NoteEntered(Section);
    return Taken;
}

// A section may be left in another order than it was entered: the last entry of it goes.
void NoteLeft(const CRITICAL_SECTION* Section)
{
    const long Named = std::min(Entered, NamedLevels);
    for (long Level = Named - 1; Level >= 0; --Level)
        if (Held[Level] == Section) {
            std::copy(Held + Level + 1, Held + Named, Held + Level);
            break;
        }
    --Entered;
}

void WINAPI CountedLeave(CRITICAL_SECTION* Section)
{
    NoteLeft(Section);
    LeaveCriticalSection(Section);
}

struct TRedirect {
    const char* Name;
    void* To;
};
const TRedirect Redirects[] = {{"EnterCriticalSection", reinterpret_cast<void*>(&CountedEnter)},
                               {"TryEnterCriticalSection", reinterpret_cast<void*>(&CountedTryEnter)},
                               {"LeaveCriticalSection", reinterpret_cast<void*>(&CountedLeave)}};

// Writes Value into the import table's slot, which the loader leaves read-only.
bool Patch(void** Slot, void* Value)
{
    DWORD Old = 0;
    if (!VirtualProtect(Slot, sizeof *Slot, PAGE_READWRITE, &Old))
        return false;
    *Slot = Value;
    VirtualProtect(Slot, sizeof *Slot, Old, &Old);
    return true;
}

}  // namespace

unsigned CountCriticalSectionsOf(void* Library)
{
    // The library is loaded and its loader-made tables are sound: the loader has just walked them.
    auto* const Base = static_cast<BYTE*>(Library);
    const auto& Headers =
        *reinterpret_cast<const IMAGE_NT_HEADERS*>(Base + reinterpret_cast<const IMAGE_DOS_HEADER*>(Base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& Imports = Headers.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (!Imports.VirtualAddress)
        return 0;
    unsigned Pointed = 0;
    for (auto* Descriptor = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Base + Imports.VirtualAddress);
         Descriptor->Name; ++Descriptor) {
        if (!Descriptor->OriginalFirstThunk)
            continue;  // no names to tell the functions by
        const auto* Names = reinterpret_cast<const IMAGE_THUNK_DATA*>(Base + Descriptor->OriginalFirstThunk);
        auto** Slots = reinterpret_cast<void**>(Base + Descriptor->FirstThunk);
        for (; Names->u1.AddressOfData; ++Names, ++Slots) {
            if (IMAGE_SNAP_BY_ORDINAL(Names->u1.Ordinal))
                continue;
            const char* const Name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(Base + Names->u1.AddressOfData)->Name;
            for (const TRedirect& Redirect : Redirects)
                if (std::strcmp(Name, Redirect.Name) == 0 && Patch(Slots, Redirect.To))
                    ++Pointed;
        }
    }
    return Pointed;
}

long CriticalSectionsEnteredByLibrary()
{
    return Entered;
}

const void* CriticalSectionHeldByLibrary()
{
    return Entered > 0 && Entered <= NamedLevels ? Held[Entered - 1] : nullptr;
}
