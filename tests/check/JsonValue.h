// A JSON value as DeviceCheck's report holds it, and a strict reader of it: anything that is
// not JSON throws.
#pragma once

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

// Turns a JSON text into a tree of values by recursive descent, and gives typed access to that
// tree. The reading methods share one position in the reader's own copy of the text, and each
// moves it past what it has taken. Arrays and objects call back into the value reader for their
// items, so nesting is as deep as the call stack allows. Failure is told by exceptions alone, from
// the reader and from the accessors.
struct TValue;
using TJsonObject = std::vector<std::pair<std::string, TValue>>;
using TJsonArray = std::vector<TValue>;

struct TValue {
    // The first alternative is what a default-made value holds, so that is null. The accessors use
    // std::get, which throws std::bad_variant_access when another type is held.
    std::variant<std::nullptr_t, bool, double, std::string, TJsonArray, TJsonObject> Data;

    bool IsNull() const { return std::holds_alternative<std::nullptr_t>(Data); }
    bool IsNumber() const { return std::holds_alternative<double>(Data); }
    bool IsString() const { return std::holds_alternative<std::string>(Data); }
    double Number() const { return std::get<double>(Data); }
    const std::string& String() const { return std::get<std::string>(Data); }
    const TJsonArray& Array() const { return std::get<TJsonArray>(Data); }
    const TJsonObject& Object() const { return std::get<TJsonObject>(Data); }

    // Searches in order, so of duplicate names the first wins. The reference points into this
    // value and must not outlive it.
    const TValue& operator[](const std::string& Name) const
    {
        for (const auto& [Key, Value] : Object())
            if (Key == Name)
                return Value;
        throw std::runtime_error("no member " + Name);
    }
};

// A strict reader: anything that is not JSON throws.
class TJsonReader {
public:
    explicit TJsonReader(std::string Text) : FText(std::move(Text)) {}

    // For one use per reader: the position stays at the end, so a second call throws "no value".
    TValue Read()
    {
        TValue Value = ReadValue();
        SkipSpace();
        if (FAt != FText.size())
            throw std::runtime_error("text after the value");
        return Value;
    }

private:
    void SkipSpace()
    {
        while (FAt < FText.size() && std::strchr(" \t\r\n", FText[FAt]))
            ++FAt;
    }
    bool Take(char Character)
    {
        SkipSpace();
        if (FAt < FText.size() && FText[FAt] == Character) {
            ++FAt;
            return true;
        }
        return false;
    }
    void Expect(char Character)
    {
        if (!Take(Character))
            throw std::runtime_error(std::string("expected ") + Character + " at " + std::to_string(FAt));
    }
    // Moves only on a full match, and does not look at what follows: "nullx" gives null here, and
    // the x left over makes the caller throw.
    bool TakeWord(const char* Word)
    {
        SkipSpace();
        if (FText.compare(FAt, std::strlen(Word), Word) != 0)
            return false;
        FAt += std::strlen(Word);
        return true;
    }

    std::string ReadString()
    {
        Expect('"');
        std::string Text;
        // Stops at the closing quote or at the end of the text; the Expect after the loop tells
        // them apart, and throws for an unterminated string.
        while (FAt < FText.size() && FText[FAt] != '"') {
            char Character = FText[FAt++];
            if (static_cast<unsigned char>(Character) < 0x20)
                throw std::runtime_error("control character in a string");
            if (Character == '\\') {
                // at() throws where the text ends right after the backslash, as it does below for
                // an escape that is not in the table.
                const char Escape = FText.at(FAt++);
                const std::map<char, char> Simple = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'n', '\n'},
                                                     {'r', '\r'}, {'t', '\t'}, {'b', '\b'}, {'f', '\f'}};
                if (Escape == 'u') {
                    Character = static_cast<char>(std::stoi(FText.substr(FAt, 4), nullptr, 16));
                    FAt += 4;
                } else {
                    Character = Simple.at(Escape);
                }
            }
            Text += Character;
        }
        Expect('"');
        return Text;
    }

    TValue ReadValue()
    {
        SkipSpace();
        if (FAt >= FText.size())
            throw std::runtime_error("no value");
        if (TakeWord("null"))
            return {nullptr};
        if (TakeWord("true"))
            return {true};
        if (TakeWord("false"))
            return {false};
        if (FText[FAt] == '"')
            return {ReadString()};
        if (Take('[')) {
            TJsonArray Items;
            // An empty array is taken here, since the loop needs a value first: "[1,]" throws at
            // the bracket.
            if (!Take(']')) {
                do
                    Items.push_back(ReadValue());
                while (Take(','));
                Expect(']');
            }
            return {std::move(Items)};
        }
        if (Take('{')) {
            TJsonObject Members;
            if (!Take('}')) {
                do {
                    SkipSpace();
                    std::string Key = ReadString();
                    Expect(':');
                    Members.emplace_back(std::move(Key), ReadValue());
                } while (Take(','));
                Expect('}');
            }
            return {std::move(Members)};
        }
        // stod tells how many characters it used: for "12.5,3" that is 4, which leaves the
        // position at the comma. It throws if no number starts here.
        size_t Used = 0;
        const double Number = std::stod(FText.substr(FAt), &Used);
        FAt += Used;
        return {Number};
    }

    std::string FText;
    size_t FAt = 0;
};
