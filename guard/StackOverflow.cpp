// The stack's guard page: the room that a thread keeps to report its own stack overflow, and the
// guard page that finds the overflow, armed before a thread's first guarded call and again after
// every overflow, so that each one is caught however many come in a row.
#include "GuardInternals.h"

#include <malloc.h>

namespace {

// The stack space that a thread keeps for handling its own overflow.
constexpr ULONG StackGuarantee = 64 * 1024;

// A stack overflow is found when the stack reaches a guard page near its end, and reported on
// the stack that is left. Under Wine a thread's stack is committed in full, with one guard page
// at its end: too little room to report the overflow on x86_64, where the process then dies.
// So where the top page of the space kept for overflows is committed and unguarded, it becomes
// the guard page. Where the stack grows page by page (as on Windows), that space is not
// committed yet and the system guards it itself. Says whether it armed the page.
bool ArmStackLimit()
{
    MEMORY_BASIC_INFORMATION Stack{}, Page{};
    if (!VirtualQuery(&Stack, &Stack, sizeof(Stack)))
        return false;
    SYSTEM_INFO System{};
    GetSystemInfo(&System);
    auto* const Limit = static_cast<char*>(Stack.AllocationBase) + StackGuarantee;
    DWORD Previous = 0;
    return VirtualQuery(Limit, &Page, sizeof(Page)) && Page.State == MEM_COMMIT && Page.Protect == PAGE_READWRITE &&
           VirtualProtect(Limit, System.dwPageSize, PAGE_READWRITE | PAGE_GUARD, &Previous);
}

}  // namespace

void PrepareForStackOverflow()
{
    ULONG Size = StackGuarantee;
    SetThreadStackGuarantee(&Size);
    ArmStackLimit();
}

// After an overflow the guard page is gone, and the next overflow would find no limit and end
// the process. Says whether the stack has its limit again.
bool RestoreStackLimit()
{
    // The runtime's own way walks the guard page down one page at a time from where the stack
    // is now, a fault for every page: under Wine some 25 ms, where arming our limit is enough.
    return ArmStackLimit() || _resetstkoflw() != 0;
}
