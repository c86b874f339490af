#include "CriticalSections.h"

#include "LoadedImage.h"

#include <windows.h>

#include <algorithm>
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
bool Patch(const void** Slot, const void* Value)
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
    unsigned Pointed = 0;
    TLoadedImage(Library).ForEachImport([&](const TLoadedImage::TImport& Import) {
        for (const TRedirect& Redirect : Redirects)
            if (Import.Name == Redirect.Name && Patch(Import.Slot, Redirect.To))
                ++Pointed;
    });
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
