// The floating-point state that outside code keeps apart from the program's: the x87 control word
// and MXCSR, which the guard swaps at every call, and the x87 unit's stack and pending exceptions,
// which it clears. Inline, a few instructions each: every guarded call runs them.
#pragma once

#include <cstdint>

// Floating-point settings: the x87 control word and the SSE control and status register.
struct TFloatingPointSettings {
    // MXCSR's flags, which operations raise: not settings.
    static constexpr std::uint32_t SseFlags = 0x3F;

    std::uint16_t ControlWord;
    std::uint32_t SseControl;

    static TFloatingPointSettings Current()
    {
        TFloatingPointSettings Settings{};
        asm volatile("fnstcw %0\n\tstmxcsr %1" : "=m"(Settings.ControlWord), "=m"(Settings.SseControl));
        return Settings;
    }

    // The same settings, whatever flags the operations since have raised.
    bool SameAs(const TFloatingPointSettings& Other) const
    {
        return ControlWord == Other.ControlWord && (SseControl & ~SseFlags) == (Other.SseControl & ~SseFlags);
    }

    // Clears the x87 unit (its stack and its exceptions) and makes these the settings.
    void Load() const { asm volatile("fninit\n\tfldcw %0\n\tldmxcsr %1" : : "m"(ControlWord), "m"(SseControl)); }
};

// Whether the x87 unit's stack holds values: a function that returns an integer leaves it empty.
inline bool X87StackInUse()
{
    std::uint16_t Status;
    asm volatile("fnstsw %0" : "=m"(Status));
    constexpr int TopShift = 11;
    return ((Status >> TopShift) & 7) != 0;
}
