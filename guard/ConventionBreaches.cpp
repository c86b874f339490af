// What a guarded call broke of the calling convention that protects its caller: the registers
// that it had to preserve, the direction flag, and on i686 the bytes of arguments that it
// removed. The user is told once per function, in words; a checker may ask for all of it.
#include "ConventionBreaches.h"

#include "GuardInternals.h"
#include "LoadedImage.h"
#include "Modules.h"
#include "SysUtils.h"

#include <string>
#include <vector>

namespace {

// The registers that the convention makes the callee preserve, in the order of GuardedCall's
// bits for them (TChange).
#if defined(__i386__)
constexpr const wchar_t* RegisterNames[] = {L"EBX", L"ESI", L"EDI", L"EBP"};
#else
constexpr const wchar_t* RegisterNames[] = {L"RBX",   L"RBP",   L"RSI",   L"RDI",   L"R12",   L"R13",
                                            L"R14",   L"R15",   L"XMM6",  L"XMM7",  L"XMM8",  L"XMM9",
                                            L"XMM10", L"XMM11", L"XMM12", L"XMM13", L"XMM14", L"XMM15"};
#endif

// The registers among Changes, in the order of RegisterNames.
std::vector<std::wstring> ChangedRegisterNames(std::uint32_t Changes)
{
    std::vector<std::wstring> Names;
    for (size_t Index = 0; Index < std::size(RegisterNames); ++Index)
        if (Changes & (2u << Index))
            Names.push_back(RegisterNames[Index]);
    return Names;
}

// The name under which Function's module exports it, or empty text.
std::wstring ExportNameOf(const void* Function)
{
    const HMODULE Module = ModuleHandleOf(Function);
    const std::string_view Name = Module ? TLoadedImage(Module).ExportNameOf(Function) : std::string_view();
    return Utf8ToWide(std::string(Name));
}

// "QEL_GetStatus of qelapi2.dll does not preserve register EBX and returns with the direction
// flag set. ..."
std::wstring ChangesWarning(const void* Function, const TCallOutcome& Outcome, unsigned Count)
{
    const std::wstring Name = ExportNameOf(Function);
    const std::wstring ModuleName = ModuleOf(Function);
    std::wstring Text = Name.empty() ? L"The function at address " + HexAddress(Function) : Name;
    if (!ModuleName.empty())
        Text += L" of " + ModuleName;
    std::vector<std::wstring> Faults =
        RegisterBreaches(ChangedRegisterNames(Outcome.Changes), (Outcome.Changes & DirectionFlag) != 0);
    if (Outcome.Changes & WrongCleanup)
        Faults.push_back(L"removes " + std::to_wstring(Outcome.ArgumentBytesRemoved) +
                         L" bytes from the stack, where its arguments take " + std::to_wstring(Count * 4));
    return Text + L" " + ListOf(Faults) + L". " + ProgramName() +
           L" protects itself, but other programs that use this library may crash";
}

}  // namespace

void (*ReportOutsideCodeWarning)(const std::wstring& Message) = nullptr;

std::vector<std::wstring> RegisterBreaches(const std::vector<std::wstring>& ChangedRegisters, bool DirectionFlagSet)
{
    std::vector<std::wstring> Breaches;
    if (!ChangedRegisters.empty())
        Breaches.push_back(L"does not preserve " +
                           std::wstring(ChangedRegisters.size() == 1 ? L"register " : L"registers ") +
                           ListOf(ChangedRegisters));
    if (DirectionFlagSet)
        Breaches.push_back(L"returns with the direction flag set");
    return Breaches;
}

void ReportChanges(TGuardThreadState& Thread, const void* Function, const TCallOutcome& Outcome, unsigned Count)
{
    if (Thread.Reported.Find(Function))
        return;
    Thread.Reported.Add({Function});
    if (ReportOutsideCodeWarning)
        ReportOutsideCodeWarning(ChangesWarning(Function, Outcome, Count));
}

void FillEffects(const TCallOutcome& Outcome, const TFloatingPointSettings& Entered, const TFloatingPointSettings& Left,
                 TCallEffects& Effects)
{
    Effects.ChangedRegisters = ChangedRegisterNames(Outcome.Changes);
    Effects.DirectionFlagSet = (Outcome.Changes & DirectionFlag) != 0;
#if defined(__i386__)
    Effects.ArgumentBytesRemoved = Outcome.ArgumentBytesRemoved;
#else
    Effects.ArgumentBytesRemoved = 0;
#endif
    constexpr std::uint32_t SseFlags = TFloatingPointSettings::SseFlags;
    Effects.X87ControlBefore = Entered.ControlWord;
    Effects.X87ControlAfter = Left.ControlWord;
    Effects.SseControlBefore = Entered.SseControl & ~SseFlags;
    Effects.SseControlAfter = Left.SseControl & ~SseFlags;
}
