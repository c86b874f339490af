// The call watch's look, and the names of functions. The names are kept under a slim
// reader/writer lock, which the calling thread holds only while it names something, never during
// a call, and which needs nothing of the loader.
#include "CallWatch.h"

#include "Modules.h"

#include <map>
#include <utility>

namespace {

SRWLOCK FunctionNamesLock = SRWLOCK_INIT;
std::map<const void*, const wchar_t*> FunctionNames;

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

void NameFunction(const void* Function, const std::wstring& Name)
{
    const wchar_t* const Kept = KeptName(Name);
    const TSrwLockHold Locked(FunctionNamesLock, TSrwLockHold::Exclusive);
    FunctionNames[Function] = Kept;
}

const wchar_t* KeptCallName(const void* Function, const wchar_t* Name)
{
    if (Name)
        return Name;
    const TSrwLockHold Locked(FunctionNamesLock, TSrwLockHold::Shared);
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
