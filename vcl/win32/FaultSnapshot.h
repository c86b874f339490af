// The guard's side of the fault snapshot: taken by its handler, read through LastFaultSnapshot.
#pragma once

#include <windows.h>

// Takes the snapshot of Fault, raised in Context, as the calling thread's last.
void TakeFaultSnapshot(const EXCEPTION_RECORD& Fault, const CONTEXT& Context);

// Whether Address lies in this program's own image.
bool IsInOwnImage(const void* Address);
