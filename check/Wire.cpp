/*
 * Turns the observations into a string of bytes and back, so that one process can follow what
 * another has seen. One Fields function per structure lists what travels, and TWriter and TReader
 * both go through it, which keeps the order of writing and reading the same. Values follow one
 * another without names or tags; whatever varies in length starts with its count. The times of the
 * two phases come last, and only those not sent before, so messages must be decoded once each, in
 * the order in which they were encoded. A message that is too short or too long makes the reader
 * throw.
 */
#include "Wire.h"

#include "CallWatch.h"
#include "Modules.h"
#include "SysUtils.h"

#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The fields of each structure, written and read alike.

template <class TArchive>
void Fields(TArchive& Archive, TStopwatch& Stopwatch)
{
    // Transfer decides what travels of a stopwatch, for the writer and the reader alike.
    Stopwatch.Transfer(Archive);
}

template <class TArchive>
void Fields(TArchive& Archive, TImportedSymbol& Symbol)
{
    Archive(Symbol.Name, Symbol.Ordinal, Symbol.ByOrdinal);
}

template <class TArchive>
void Fields(TArchive& Archive, TImportedLibrary& Library)
{
    Archive(Library.Name, Library.Symbols);
}

template <class TArchive>
void Fields(TArchive& Archive, TPEImage& Image)
{
    Archive(Image.Machine, Image.Bits, Image.Imports, Image.ExportNames, Image.OrdinalBase, Image.ExportedFunctions,
            Image.OrdinalHasAddress, Image.ForwardedExports);
}

template <class TArchive>
void Fields(TArchive& Archive, TDependency& Dependency)
{
    Archive(Dependency.Name, Dependency.Path, Dependency.Depth, Dependency.Problem, Dependency.Detail);
}

template <class TArchive>
void Fields(TArchive& Archive, TEntryPointLookup& Lookup)
{
    Archive(Lookup.Name, Lookup.Present, Lookup.Module, Lookup.ForwardedTo);
}

template <class TArchive>
void Fields(TArchive& Archive, TCallEffects& Effects)
{
    Archive(Effects.ChangedRegisters, Effects.DirectionFlagSet, Effects.ArgumentBytesRemoved, Effects.X87ControlBefore,
            Effects.X87ControlAfter, Effects.SseControlBefore, Effects.SseControlAfter);
}

template <class TArchive>
void Fields(TArchive& Archive, TThreadChange& Change)
{
    // Finding is a pointer to text: the text travels, and the reader points the field at a copy
    // that it keeps.
    Archive(Change.Finding, Change.Severity, Change.Text, Change.Calls);
}

template <class TArchive>
void Fields(TArchive& Archive, TFigureGrowth& Growth)
{
    Archive(Growth.Net, Growth.GrewAt);
}

// Its name and the bytes passed to it are the same at both ends.
template <class TArchive>
void Fields(TArchive& Archive, TEntryPointRecord& Record)
{
    Archive(Record.Returned, Record.LastMicroseconds, Record.Registers, Record.DirectionFlag, Record.FloatingPoint,
            Record.ArgumentBytesRemoved, Record.UnexpectedBytesRemoved, Record.ThreadChanges, Record.CallsMeasured,
            Record.Growth);
}

template <class TArchive>
void Fields(TArchive& Archive, TNamedSnapshot& Snapshot)
{
    Archive(Snapshot.Snapshot, Snapshot.Frames);
}

template <class TArchive>
void Fields(TArchive& Archive, TCallFault& Fault)
{
    Archive(Fault.EntryPoint, Fault.Phase, Fault.Call, Fault.Message, Fault.Place, Fault.Count, Fault.Snapshot,
            Fault.Dump, Fault.Code, Fault.LocksLeftHeld);
}

template <class TArchive>
void Fields(TArchive& Archive, TLibraryThreadFault& Fault)
{
    Archive(Fault.Message, Fault.Place, Fault.Code, Fault.Snapshot, Fault.Dump);
}

template <class TArchive>
void Fields(TArchive& Archive, TOrderCheck& Check)
{
    Archive(Check.Name, Check.Calls, Check.Faults, Check.Made);
}

// Its name is the same at both ends, and its times go apart.
template <class TArchive>
void Fields(TArchive& Archive, TPhase& Phase)
{
    Archive(Phase.Planned, Phase.Faulted, Phase.CutShort, Phase.Start, Phase.Seconds, Phase.Over);
}

template <class TArchive>
void Fields(TArchive& Archive, TProcessFigures& Figures)
{
    Archive(Figures.Threads, Figures.Handles, Figures.GdiObjects, Figures.UserObjects, Figures.PrivateBytes);
}

template <class TArchive>
void Fields(TArchive& Archive, TResourceSample& Sample)
{
    Archive(Sample.Calls, Sample.Figures);
}

template <class TArchive>
void Fields(TArchive& Archive, TUnload& Unload)
{
    Archive(Unload.Base, Unload.Size, Unload.Returned, Unload.Milliseconds, Unload.StillMapped, Unload.ThreadsLeft,
            Unload.FaultsInImage, Unload.Figures);
}

// All but the options, the time of the whole check, the call that hung and the end of the
// checking process, which DeviceCheck itself knows, and the phases' times.
template <class TArchive>
void Fields(TArchive& Archive, TObservations& Seen)
{
    // Several calls of Archive give the same bytes as one long call would: the split is for
    // reading only, the order is what counts.
    Archive(Seen.Stage, Seen.LoadTime, Seen.LookupTime, Seen.CallTime, Seen.OrderTime, Seen.UnloadTime);
    Archive(Seen.File, Seen.Loaded, Seen.Base, Seen.LoadError, Seen.LoadMilliseconds, Seen.Image, Seen.ImageError,
            Seen.Dependencies);
    Archive(Seen.Lookups, Seen.Bound, Seen.BindError);
    Archive(Seen.GuardNanoseconds, Seen.Init, Seen.GetStatus, Seen.Restart, Seen.SwitchToAT, Seen.InitResult,
            Seen.RestartResult, Seen.SwitchResult, Seen.RestartCalled, Seen.FullSpeed, Seen.Polling, Seen.Statuses,
            Seen.CallFaults, Seen.ThreadFaults, Seen.ThreadFaultRepeats);
    Archive(Seen.Seed, Seen.OrderChecks, Seen.Unloaded);
    Archive(Seen.ResourcesBeforeLoad, Seen.ResourcesBefore, Seen.ResourcesAfter, Seen.ResourcesSettled, Seen.Samples);
}

template <class TArchive>
void Fields(TArchive& Archive, TWireHeader& Header)
{
    Archive(Header.Finished, Header.Failure);
}

// Both ends are the same program: numbers go as the processor holds them.
class TWriter {
public:
    // Appends to what Into already holds and clears nothing. Only a reference is kept, so Into
    // must outlive the writer.
    explicit TWriter(std::string& Into) : Bytes(Into) {}

    std::string& Bytes;

    template <class... TValues>
    void operator()(const TValues&... Values)
    {
        (Put(Values), ...);
    }

private:
    // As many bytes as the type has in memory: a bool takes one, a size_t eight in a 64-bit
    // program and four in a 32-bit one. Both ends must therefore be built alike.
    template <class T>
    requires std::is_arithmetic_v<T> || std::is_enum_v<T>
    void Put(const T& Value) { Bytes.append(reinterpret_cast<const char*>(&Value), sizeof Value); }
    // Copied whole, as memory. Being no template, this overload wins over the one for structures
    // below, so a snapshot needs no Fields.
    void Put(const TFaultSnapshot& Snapshot)
    {
        Bytes.append(reinterpret_cast<const char*>(&Snapshot), sizeof Snapshot);
    }
    void Put(const std::wstring& Text)
    {
        // The count is in characters, not bytes, and no terminator follows: L"ab" goes as 2 and
        // then four bytes. Get for std::wstring multiplies in the same way.
        Put(Text.size());
        Bytes.append(reinterpret_cast<const char*>(Text.data()), Text.size() * sizeof(wchar_t));
    }
    void Put(const std::string& Text)
    {
        Put(Text.size());
        Bytes.append(Text);
    }
    // The ids of findings and the names of order checks, as text.
    void Put(const char* Text)
    {
        // Written just as a std::string is, since the reader takes it in through one. Text must
        // not be null.
        const size_t Length = std::strlen(Text);
        Put(Length);
        Bytes.append(Text, Length);
    }
    void Put(const wchar_t* Text)
    {
        const size_t Length = std::wcslen(Text);
        Put(Length);
        Bytes.append(reinterpret_cast<const char*>(Text), Length * sizeof(wchar_t));
    }
    void Put(const std::vector<bool>& Flags)
    {
        Put(Flags.size());
        // One byte for each flag, though the vector packs them as bits; the reader counts on
        // sizeof(bool) for each.
        for (const bool Flag : Flags)
            Put(Flag);
    }
    template <class T>
    void Put(const std::vector<T>& Items)
    {
        Put(Items.size());
        for (const T& Item : Items)
            Put(Item);
    }
    template <class T>
    void Put(const std::optional<T>& Item)
    {
        // A bool comes first, and the value only when there is one, so an empty optional takes a
        // single byte.
        Put(Item.has_value());
        if (Item)
            Put(*Item);
    }
    template <class TFirst, class TSecond>
    void Put(const std::pair<TFirst, TSecond>& Pair)
    {
        Put(Pair.first);
        Put(Pair.second);
    }
    template <class TKey, class TValue>
    void Put(const std::map<TKey, TValue>& Map)
    {
        Put(Map.size());
        for (const auto& Entry : Map)
            Put(Entry);
    }
    // A structure, through the one list of its fields that both ends share; the reader's needs
    // them to be writable.
    template <class T>
    requires std::is_class_v<T>
    void Put(const T& Value) { Fields(*this, const_cast<T&>(Value)); }
};

// Consumes a message from the front, in step with what TWriter wrote. It holds a view only, so the
// message's bytes must stay alive while it reads.
class TReader {
public:
    explicit TReader(std::string_view Message) : FRest(Message) {}

    template <class... TValues>
    void operator()(TValues&... Values)
    {
        (Get(Values), ...);
    }

    bool AtEnd() const { return FRest.empty(); }

private:
    void Take(void* Into, size_t Size)
    {
        // Checked before anything is copied, so a read never passes the end of the message. The
        // other reads come down to this one.
        if (Size > FRest.size())
            throw Exception(L"a message of the checking process ends too soon");
        std::memcpy(Into, FRest.data(), Size);
        FRest.remove_prefix(Size);
    }
    // Reads a count and refuses one that the rest of the message cannot hold, before the caller
    // makes room for it. ItemSize is the least that an item takes: with 10 bytes left and items of
    // 2, a count of 5 passes and 6 throws. Dividing, where multiplying could overflow, keeps the
    // test right for huge counts.
    size_t Count(size_t ItemSize)
    {
        size_t Items = 0;
        Get(Items);
        if (Items > FRest.size() / ItemSize)
            throw Exception(L"a message of the checking process counts more than it holds");
        return Items;
    }

    template <class T>
    requires std::is_arithmetic_v<T> || std::is_enum_v<T>
    void Get(T& Value) { Take(&Value, sizeof Value); }
    void Get(TFaultSnapshot& Snapshot) { Take(&Snapshot, sizeof Snapshot); }
    void Get(std::wstring& Text)
    {
        Text.resize(Count(sizeof(wchar_t)));
        Take(Text.data(), Text.size() * sizeof(wchar_t));
    }
    void Get(std::string& Text)
    {
        Text.resize(Count(1));
        Take(Text.data(), Text.size());
    }
    // Text that must outlast the message, as the pointers of the observations do.
    void Get(const char*& Text)
    {
        static std::mutex Lock;
        // A set's nodes do not move and nothing is erased, so the pointers stay good while the
        // program runs. A text that comes again gets the pointer of the first copy, so memory
        // grows with the different texts, not with the messages. All readers share the set, hence
        // the lock.
        static std::set<std::string> Kept;
        std::string Read;
        Get(Read);
        const std::lock_guard Guard(Lock);
        Text = Kept.insert(std::move(Read)).first->c_str();
    }
    void Get(const wchar_t*& Text)
    {
        std::wstring Read;
        Get(Read);
        // Read ends with this function, so Text must not point into it.
        Text = KeptName(Read);
    }
    void Get(std::vector<bool>& Flags)
    {
        Flags.resize(Count(sizeof(bool)));
        for (size_t Index = 0; Index < Flags.size(); ++Index) {
            // An element of a vector<bool> is a packed bit, to which no bool& can be bound; the
            // flag is read into a variable first.
            bool Flag = false;
            Get(Flag);
            Flags[Index] = Flag;
        }
    }
    template <class T>
    void Get(std::vector<T>& Items)
    {
        // Items differ in encoded size, so one byte each is the bound used; an item cut short is
        // caught by Take. Items already in the vector are kept and overwritten, so a field that
        // Fields leaves out keeps its earlier value.
        Items.resize(Count(1));
        for (T& Item : Items)
            Get(Item);
    }
    template <class T>
    void Get(std::optional<T>& Item)
    {
        bool Present = false;
        Get(Present);
        if (!Present) {
            Item.reset();
            return;
        }
        // Starts from a fresh value, so, unlike in a vector, nothing of an earlier one remains.
        Get(Item.emplace());
    }
    template <class TFirst, class TSecond>
    void Get(std::pair<TFirst, TSecond>& Pair)
    {
        Get(Pair.first);
        Get(Pair.second);
    }
    template <class TKey, class TValue>
    void Get(std::map<TKey, TValue>& Map)
    {
        Map.clear();
        for (size_t Entries = Count(1); Entries > 0; --Entries) {
            // The map's own entries have constant keys, so each is read into a pair with a
            // writable key and then moved in.
            std::pair<TKey, TValue> Entry;
            Get(Entry);
            Map.insert(std::move(Entry));
        }
    }
    template <class T>
    requires std::is_class_v<T>
    void Get(T& Value) { Fields(*this, Value); }

    std::string_view FRest;
};

}  // namespace

// Sent remembers how many times of each phase have gone, and is moved on here, at the encoding,
// not when the message arrives.
void EncodeObservations(const TWireHeader& Header, const TObservations& Seen, TTimesSent& Sent, std::string& Into)
{
    TWriter Writer(Into);
    Writer(Header, Seen);
    for (const auto& [Phase, Count] :
         {std::pair{&Seen.FullSpeed, &Sent.FullSpeed}, std::pair{&Seen.Polling, &Sent.Polling}}) {
        // With 250 times held and 200 sent, writes the count 50 and then the last 50 as raw
        // doubles. These are the bytes that Put would write for a vector of them, so the reader
        // takes them in as one.
        Writer(Phase->Times.size() - *Count);
        Writer.Bytes.append(reinterpret_cast<const char*>(Phase->Times.data() + *Count),
                            (Phase->Times.size() - *Count) * sizeof(double));
        *Count = Phase->Times.size();
    }
}

// Needs one whole message and the same Seen as for the messages before it: the times are added to
// those already there, the other fields replaced. When it throws, Seen may be partly overwritten.
TWireHeader DecodeObservations(std::string_view Message, TObservations& Seen)
{
    TReader Reader(Message);
    TWireHeader Header;
    Reader(Header, Seen);
    // The same order of phases as in EncodeObservations; the message does not say whose times they
    // are.
    for (TPhase* const Phase : {&Seen.FullSpeed, &Seen.Polling}) {
        std::vector<double> Times;
        Reader(Times);
        Phase->Times.insert(Phase->Times.end(), Times.begin(), Times.end());
    }
    // Bytes left over mean that the two ends disagree on the fields, so what was read cannot be
    // relied on.
    if (!Reader.AtEnd())
        throw Exception(L"a message of the checking process holds more than it should");
    return Header;
}
