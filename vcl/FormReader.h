// Reader of form descriptions in the Delphi text form format: text in, a tree of objects out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// A bare identifier such as clBtnFace, DEFAULT_CHARSET or Button1Click.
struct TIdentifier {
    std::wstring Name;
    bool operator==(const TIdentifier&) const = default;
};

// A set such as [] or [fsBold, fsItalic].
struct TSet {
    std::vector<std::wstring> Elements;
    bool operator==(const TSet&) const = default;
};

// A list of strings in parentheses, as used by Lines.Strings.
struct TStringList {
    std::vector<std::wstring> Strings;
    bool operator==(const TStringList&) const = default;
};

using TPropertyValue = std::variant<std::int64_t, bool, std::wstring, TIdentifier, TSet, TStringList>;

struct TPropertyNode {
    std::wstring Name;  // dotted names stay whole: "Font.Height", "Lines.Strings"
    TPropertyValue Value;
    int Line = 0;  // 1-based line of the property's name
};

struct TObjectNode {
    std::wstring Name;
    std::wstring ClassName;
    int Line = 0;  // 1-based line of the "object" keyword
    std::vector<TPropertyNode> Properties;
    std::vector<TObjectNode> Children;
};

// Throws EFormError for a fault of a description at Line: "Line 3: <What>".
[[noreturn]] void ThrowFormError(int Line, const std::wstring& What);

// Parses one description whose bytes are UTF-8 (ASCII in practice). Throws EFormError, whose
// message names the line and what was expected or found, on any malformed text.
TObjectNode ParseFormDescription(std::string_view Text);
