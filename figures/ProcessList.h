// One process's entry in the system's process list. Wine fills the list in from the kernel's
// own accounting, while some of its per-process queries (GetProcessTimes,
// GetProcessHandleCount on another process) answer for the caller or with 0.
#pragma once

#include <windows.h>
#include <winternl.h>

#include <optional>
#include <vector>

inline std::optional<SYSTEM_PROCESS_INFORMATION> FindProcessEntry(DWORD ProcessId)
{
    std::vector<char> Buffer(1 << 20);
    ULONG Length = 0;
    while (NtQuerySystemInformation(SystemProcessInformation, Buffer.data(), static_cast<ULONG>(Buffer.size()),
                                    &Length) != 0) {
        if (Buffer.size() >= (64u << 20))
            return std::nullopt;
        Buffer.resize(Buffer.size() * 2);
    }
    for (size_t Offset = 0;;) {
        const auto* Entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(Buffer.data() + Offset);
        if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(Entry->UniqueProcessId)) == ProcessId)
            return *Entry;
        if (Entry->NextEntryOffset == 0)
            return std::nullopt;
        Offset += Entry->NextEntryOffset;
    }
}
