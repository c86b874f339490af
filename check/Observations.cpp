/*
 * Condenses what the calls of a check showed into records for a report: fault frames become text,
 * call times become a latency summary, and the effects of repeated calls merge into one record per
 * entry point. Merging keeps the first example of a deviation and counts or drops its repeats, so
 * the records stay small however many calls are made.
 */
#include "Observations.h"

#include "Modules.h"
#include "SysUtils.h"
#include "Wording.h"

#include <algorithm>
#include <cmath>

TNamedSnapshot::TNamedSnapshot(const TFaultSnapshot& Taken) : Snapshot(Taken)
{
    // A frame for which no module and offset is found is kept as its bare address, so Frames stays
    // parallel to the snapshot's own.
    for (unsigned Index = 0; Index < Snapshot.FrameCount; ++Index) {
        const std::wstring Place = ModuleAndOffset(Snapshot.Frames[Index]);
        Frames.push_back(Place.empty()
                             ? IntToHexW(reinterpret_cast<std::uintptr_t>(Snapshot.Frames[Index]), sizeof(void*) * 2)
                             : Place);
    }
}

TLatency TLatency::Of(std::vector<double> Times)
{
    TLatency Latency;
    if (Times.empty())
        return Latency;
    std::sort(Times.begin(), Times.end());
    const size_t Count = Times.size();
    Latency.Min = Times.front();
    Latency.Median = Count % 2 ? Times[Count / 2] : (Times[Count / 2 - 1] + Times[Count / 2]) / 2;
    double Sum = 0;
    for (const double Time : Times)
        Sum += Time;
    Latency.Mean = Sum / Count;
    // The nearest rank, counted from 1: of 150 times, 148.5 rounds up to the 149th, index 148.
    // With fewer than 100 times this is the maximum.
    Latency.P99 = Times[static_cast<size_t>(std::ceil(0.99 * Count)) - 1];
    Latency.Max = Times.back();
    return Latency;
}

std::wstring TLatency::Text() const
{
    return Concat({L"min ", Decimal(Min), L", median ", Decimal(Median), L", mean ", Decimal(Mean), L", p99 ",
                   Decimal(P99), L", max ", Decimal(Max), L" µs"});
}

TJson TLatency::Json() const
{
    return TJson::Object().Set("min", Min).Set("median", Median).Set("mean", Mean).Set("p99", P99).Set("max", Max);
}

void TEntryPointRecord::Observe(const TCallEffects& Effects)
{
    ++Returned;
    for (const std::wstring& Register : Effects.ChangedRegisters)
        if (std::find(Registers.begin(), Registers.end(), Register) == Registers.end())
            Registers.push_back(Register);
    DirectionFlag |= Effects.DirectionFlagSet;
    if (!FloatingPoint &&
        (Effects.X87ControlAfter != Effects.X87ControlBefore || Effects.SseControlAfter != Effects.SseControlBefore))
        FloatingPoint = Effects;
    if (!ArgumentBytesRemoved)
        ArgumentBytesRemoved = Effects.ArgumentBytesRemoved;
    // Only 32-bit code has callees that remove their arguments from the stack, so a difference
    // means nothing in a 64-bit build.
    if (!UnexpectedBytesRemoved && Effects.ArgumentBytesRemoved != ArgumentBytesPassed && sizeof(void*) == 4)
        UnexpectedBytesRemoved = Effects.ArgumentBytesRemoved;
}

void TEntryPointRecord::Observe(const std::vector<TThreadChange>& Changes)
{
    for (const TThreadChange& Change : Changes) {
        const auto Known = std::find_if(ThreadChanges.begin(), ThreadChanges.end(),
                                        [&](const TThreadChange& Earlier) { return Earlier.Text == Change.Text; });
        if (Known == ThreadChanges.end())
            ThreadChanges.push_back(Change);
        else
            ++Known->Calls;
    }
}

void TPhase::Plan(unsigned Calls)
{
    Planned = Calls;
    // Filling and then clearing leaves the capacity in place, so that adding up to Calls times
    // later allocates nothing between the calls.
    Times.assign(Calls, 0.0);
    Times.clear();
}

void TPhase::End(const TTickClock& Clock)
{
    Seconds = Clock.Microseconds(TTickClock::Now() - Start) / 1e6;
    Over = true;
}

bool AddOrCount(std::vector<TCallFault>& Faults, const TCallFault& Fault)
{
    // The same fault in another phase gets an entry of its own.
    for (TCallFault& Known : Faults)
        if (Known.SameAs(Fault) && Known.Phase == Fault.Phase) {
            ++Known.Count;
            return false;
        }
    Faults.push_back(Fault);
    return true;
}
