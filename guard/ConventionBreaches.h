// What a guarded call broke of the calling convention that protects its caller, as the guard tells
// it: to the user once per function, and all of it to a checker that asks (RunGuarded's Effects).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What one guarded call did to the state that it had to leave to its caller as it found it.
struct TCallEffects {
    // The registers that the calling convention makes the callee preserve and that it changed
    // ("EBX", "XMM6", ...), and whether it returned with the direction flag set.
    std::vector<std::wstring> ChangedRegisters;
    bool DirectionFlagSet = false;
    // The bytes of its arguments that the function removed from the stack itself: all of them
    // under the standard calling convention, none under the C one. Always 0 on x86_64, where the
    // caller removes them.
    unsigned ArgumentBytesRemoved = 0;
    // The floating-point control settings (the x87 control word, and MXCSR without its flags)
    // that the function was called with, which are those that outside code left at the end of
    // its last call, and those that it left.
    std::uint16_t X87ControlBefore = 0, X87ControlAfter = 0;
    std::uint32_t SseControlBefore = 0, SseControlAfter = 0;
};

// What a call broke of the rules that protect its caller's registers, in words: "does not preserve
// register EBX", "returns with the direction flag set"; empty when nothing.
std::vector<std::wstring> RegisterBreaches(const std::vector<std::wstring>& ChangedRegisters, bool DirectionFlagSet);

// Where the guard tells what outside code did wrong without failing the call: set by the
// application object, which shows it once it is idle. Nothing is told while it is null.
extern void (*ReportOutsideCodeWarning)(const std::wstring& Message);
