// A process's figures, from the system's own counts or, where Wine gives none, from its lists.
#include "ProcessFigures.h"

#include "ProcessList.h"

#include <psapi.h>

#include <optional>
#include <vector>

namespace {

// How many handles the system's list of every open handle gives to the process. Wine's
// process list gives the size of the process's handle table instead, which grows by doubling.
std::optional<unsigned long> HandlesInSystemList(DWORD ProcessId)
{
    struct TEntry {
        void* Object;
        ULONG_PTR ProcessId;
        ULONG_PTR Handle;
        ULONG Access;
        USHORT CreatorBackTraceIndex;
        USHORT ObjectType;
        ULONG Attributes;
        ULONG Reserved;
    };
    struct TList {
        ULONG_PTR Count;
        ULONG_PTR Reserved;
        TEntry Entries[1];
    };
    constexpr auto SystemExtendedHandleInformation = static_cast<SYSTEM_INFORMATION_CLASS>(64);
    constexpr LONG InfoLengthMismatch = static_cast<LONG>(0xC0000004);
    std::vector<char> Buffer(1 << 20);
    for (;;) {
        ULONG Length = 0;
        const LONG Status = NtQuerySystemInformation(SystemExtendedHandleInformation, Buffer.data(),
                                                     static_cast<ULONG>(Buffer.size()), &Length);
        if (Status == 0)
            break;
        if (Status != InfoLengthMismatch || Buffer.size() >= (256u << 20))
            return std::nullopt;
        Buffer.resize(Buffer.size() * 2);
    }
    const auto& List = *reinterpret_cast<const TList*>(Buffer.data());
    const size_t Room = (Buffer.size() - offsetof(TList, Entries)) / sizeof(TEntry);
    unsigned long Handles = 0;
    for (size_t Index = 0; Index < List.Count && Index < Room; ++Index)
        Handles += List.Entries[Index].ProcessId == ProcessId;
    return Handles;
}

}  // namespace

TProcessFigures ProcessFigures(HANDLE Process, DWORD ProcessId)
{
    TProcessFigures Figures;
    const auto Entry = FindProcessEntry(ProcessId);
    if (Entry)
        Figures.Threads = Entry->NumberOfThreads;
    // A live process always holds handles, so 0 means that the system does not count them here
    // (Wine): its lists do.
    DWORD Handles = 0;
    if (!GetProcessHandleCount(Process, &Handles) || Handles == 0)
        Handles = HandlesInSystemList(ProcessId).value_or(Entry ? Entry->HandleCount : 0);
    Figures.Handles = Handles;
    const DWORD GdiObjects = GetGuiResources(Process, GR_GDIOBJECTS), UserObjects = GetGuiResources(Process, GR_USEROBJECTS);
    if (GdiObjects || UserObjects) {
        Figures.GdiObjects = GdiObjects;
        Figures.UserObjects = UserObjects;
    }
    // PrivateUsage is documented to equal PagefileUsage; Wine fills in only the latter.
    PROCESS_MEMORY_COUNTERS_EX Memory{};
    Memory.cb = sizeof(Memory);
    if (GetProcessMemoryInfo(Process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&Memory), sizeof(Memory)))
        Figures.PrivateBytes = Memory.PrivateUsage != 0 ? Memory.PrivateUsage : Memory.PagefileUsage;
    return Figures;
}
