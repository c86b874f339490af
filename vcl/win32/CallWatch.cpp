// The call watch's names. They are kept under a slim reader/writer lock, which the calling thread
// holds only while it names something, never during a call, and which needs nothing of the loader.
#include "CallWatch.h"

#include "SysUtils.h"
#include "win32/Faults.h"

#include <windows.h>

#include <functional>
#include <map>
#include <set>
#include <utility>

namespace {

class TSharedLock {
public:
    TSharedLock(SRWLOCK& Lock, bool Exclusive) : FLock(Lock), FExclusive(Exclusive)
    {
        Exclusive ? AcquireSRWLockExclusive(&FLock) : AcquireSRWLockShared(&FLock);
    }
    ~TSharedLock() { FExclusive ? ReleaseSRWLockExclusive(&FLock) : ReleaseSRWLockShared(&FLock); }
    TSharedLock(const TSharedLock&) = delete;
    TSharedLock& operator=(const TSharedLock&) = delete;

private:
    SRWLOCK& FLock;
    bool FExclusive;
};

SRWLOCK NamesLock = SRWLOCK_INIT;
// Never shrinks: a name handed out stays valid.
std::set<std::wstring> KeptNames;
std::map<const void*, const wchar_t*> FunctionNames;
struct TModuleRange {
    const void* End;
    const wchar_t* Name;
};
std::map<const void*, TModuleRange> ModuleNames;  // by base address

}  // namespace

std::optional<TCallWatch::TCall> TCallWatch::Look(TClock::time_point Now)
{
    const unsigned Sequence = FSequence.load(std::memory_order_acquire);
    if (Sequence % 2 == 0)
        return std::nullopt;
    const void* const Function = FFunction.load(std::memory_order_relaxed);
    const wchar_t* const Name = FName.load(std::memory_order_relaxed);
    // What was read belongs to this call only if no other call has begun meanwhile.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (FSequence.load(std::memory_order_relaxed) != Sequence)
        return std::nullopt;
    if (Sequence != FSeen) {
        FSeen = Sequence;
        FSeenSince = Now;
    }
    const unsigned Answered = FAnswered.load(std::memory_order_relaxed);
    const bool Answering = Answered != std::exchange(FAnsweredSeen, Answered);
    return TCall{Sequence, Function, Name, Now - FSeenSince, Answering};
}

const wchar_t* KeptName(const std::wstring& Name)
{
    const TSharedLock Locked(NamesLock, true);
    return KeptNames.insert(Name).first->c_str();
}

void NameFunction(const void* Function, const std::wstring& Name)
{
    const wchar_t* const Kept = KeptName(Name);
    const TSharedLock Locked(NamesLock, true);
    FunctionNames[Function] = Kept;
}

const wchar_t* KeptCallName(const void* Function, const wchar_t* Name)
{
    if (Name)
        return Name;
    const TSharedLock Locked(NamesLock, false);
    const auto Found = FunctionNames.find(Function);
    return Found == FunctionNames.end() ? nullptr : Found->second;
}

std::wstring CallName(const void* Function, const wchar_t* Name)
{
    if (const wchar_t* const Kept = KeptCallName(Function, Name))
        return Kept;
    // Finding the module would take the loader's lock, which the call may hold.
    return L"the function at address " + HexAddress(Function);
}

void NameModule(const void* Base, size_t Size, const std::wstring& FileName)
{
    const wchar_t* const Kept = KeptName(FileName);
    const TSharedLock Locked(NamesLock, true);
    ModuleNames[Base] = {static_cast<const char*>(Base) + Size, Kept};
}

std::optional<TNamedModule> NamedModuleOf(const void* Address)
{
    std::optional<TNamedModule> Found;
    {
        const TSharedLock Locked(NamesLock, false);
        auto Module = ModuleNames.upper_bound(Address);
        if (Module == ModuleNames.begin() || !std::less<>()(Address, (--Module)->second.End))
            return std::nullopt;
        Found = TNamedModule{Module->first, Module->second.Name};
    }
    // A module may have gone since it was named: what is mapped there now tells, without the loader.
    MEMORY_BASIC_INFORMATION Region{};
    if (!VirtualQuery(Address, &Region, sizeof(Region)) || Region.Type != MEM_IMAGE ||
        Region.AllocationBase != Found->Base)
        return std::nullopt;
    return Found;
}
