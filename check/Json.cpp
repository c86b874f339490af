/*
 * Holds a JSON value as one alternative of a variant and writes it out as indented text. Add and
 * Set change an array or object in place and return it, so calls can be chained. Text starts Write
 * at level 0, and Write calls itself one level deeper for each item or member, appending to one
 * shared string.
 */
#include "Json.h"

#include "SysUtils.h"

#include <cmath>
#include <cstdio>

// The round trip through wide text replaces malformed bytes here, because WriteString passes bytes
// from 0x80 up unchanged.
TJson::TJson(const std::string& Value) : FValue(WideToUtf8(Utf8ToWide(Value))) {}

TJson::TJson(const std::wstring& Value) : FValue(WideToUtf8(Value)) {}

TJson& TJson::Add(TJson Item)
{
    // std::get throws std::bad_variant_access unless the value is already an array. A default-made
    // TJson is null, so start from Array().
    std::get<TArray>(FValue).push_back(std::move(Item));
    return *this;
}

TJson& TJson::Set(const std::string& Name, TJson Value)
{
    TObject& Members = std::get<TObject>(FValue);
    // A replaced member keeps its old position, and a new name goes last. The search is linear in
    // the number of members.
    for (auto& [Key, Member] : Members)
        if (Key == Name) {
            Member = std::move(Value);
            return *this;
        }
    Members.emplace_back(Name, std::move(Value));
    return *this;
}

namespace {

void WriteString(std::string& Out, const std::string& Text)
{
    Out += '"';
    for (const char Character : Text) {
        switch (Character) {
            case '"': Out += "\\\""; break;
            case '\\': Out += "\\\\"; break;
            case '\n': Out += "\\n"; break;
            case '\r': Out += "\\r"; break;
            case '\t': Out += "\\t"; break;
            default:
                // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a
                // control character without the cast.
                if (static_cast<unsigned char>(Character) < 0x20)
                    Out += "\\u" + IntToHex(static_cast<unsigned char>(Character), 4);
                else
                    Out += Character;
        }
    }
    Out += '"';
}

}  // namespace

void TJson::Write(std::string& Out, int Indent) const
{
    // At Indent 1, items start after four spaces and the closing bracket after two.
    const std::string Inside(2 * (Indent + 1), ' '), Closing(2 * Indent, ' ');
    if (std::holds_alternative<std::nullptr_t>(FValue)) {
        Out += "null";
    } else if (const bool* Flag = std::get_if<bool>(&FValue)) {
        Out += *Flag ? "true" : "false";
    } else if (const std::int64_t* Integer = std::get_if<std::int64_t>(&FValue)) {
        Out += std::to_string(*Integer);
    } else if (const double* Number = std::get_if<double>(&FValue)) {
        // JSON has no infinity or NaN; three decimals are finer than anything measured here.
        if (!std::isfinite(*Number)) {
            Out += "null";
        } else {
            char Text[64];
            std::snprintf(Text, sizeof(Text), "%.3f", *Number);
            Out += Text;
        }
    } else if (const std::string* Text = std::get_if<std::string>(&FValue)) {
        WriteString(Out, *Text);
    } else if (const TArray* Items = std::get_if<TArray>(&FValue)) {
        if (Items->empty()) {
            Out += "[]";
            return;
        }
        Out += "[\n";
        for (size_t Index = 0; Index < Items->size(); ++Index) {
            Out += Inside;
            (*Items)[Index].Write(Out, Indent + 1);
            Out += Index + 1 < Items->size() ? ",\n" : "\n";
        }
        Out += Closing + "]";
    } else {
        // The branches above took the other alternatives, so this get cannot throw.
        const TObject& Members = std::get<TObject>(FValue);
        if (Members.empty()) {
            Out += "{}";
            return;
        }
        Out += "{\n";
        for (size_t Index = 0; Index < Members.size(); ++Index) {
            Out += Inside;
            WriteString(Out, Members[Index].first);
            Out += ": ";
            Members[Index].second.Write(Out, Indent + 1);
            Out += Index + 1 < Members.size() ? ",\n" : "\n";
        }
        Out += Closing + "}";
    }
}

std::string TJson::Text() const
{
    std::string Out;
    Write(Out, 0);
    return Out + "\n";
}
