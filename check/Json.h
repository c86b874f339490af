// A JSON value, built up in order and written out as text: what the checker's --json prints.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

class TJson {
public:
    using TArray = std::vector<TJson>;
    using TObject = std::vector<std::pair<std::string, TJson>>;  // members in the order set

    TJson() = default;  // null
    TJson(bool Value) : FValue(Value) {}
    TJson(int Value) : FValue(std::int64_t{Value}) {}
    TJson(unsigned Value) : FValue(std::int64_t{Value}) {}
    TJson(long long Value) : FValue(std::int64_t{Value}) {}
    TJson(unsigned long long Value) : FValue(static_cast<std::int64_t>(Value)) {}
    TJson(unsigned long Value) : FValue(static_cast<std::int64_t>(Value)) {}
    TJson(long Value) : FValue(std::int64_t{Value}) {}
    TJson(double Value) : FValue(Value) {}
    TJson(const char* Value) : TJson(std::string(Value)) {}
    // Text in UTF-8. Bytes that are not (an image's names are only bytes) become U+FFFD, so
    // that the output is JSON whatever came in.
    TJson(const std::string& Value);
    TJson(const std::wstring& Value);  // as UTF-8
    TJson(const wchar_t* Value) : TJson(std::wstring(Value)) {}

    static TJson Array() { return TJson(TArray{}); }
    static TJson Object() { return TJson(TObject{}); }
    template <class TItem>
    static TJson ArrayOf(const std::vector<TItem>& Items)
    {
        TJson Array = TJson::Array();
        for (const TItem& Item : Items)
            Array.Add(Item);
        return Array;
    }

    // Appends to an array.
    TJson& Add(TJson Item);
    // Sets a member of an object, replacing one of the same name; returns the object.
    TJson& Set(const std::string& Name, TJson Value);

    // The value as text, two spaces to each level, with "\n" between lines.
    std::string Text() const;

private:
    explicit TJson(TArray Value) : FValue(std::move(Value)) {}
    explicit TJson(TObject Value) : FValue(std::move(Value)) {}
    void Write(std::string& Out, int Indent) const;

    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, TArray, TObject> FValue;
};
