// Tests of the helpers that every unit shares: the error box's text, UTF-8, hexadecimal, messages
// from pieces, lists and the scope guard.
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The box adds a full stop only after a character that sorts after it.
TEST(ErrorBoxText, AddsFullStopOnlyAfterCharactersSortingAfterIt)
{
    // The last character decides: a letter sorts after the full stop (0x2E) and gets one, while
    // ")" (0x29), "!" (0x21), a space (0x20) and the full stop itself do not. An empty message has
    // no last character and stays empty.
    const std::vector<std::pair<std::wstring, std::wstring>> Cases = {
        {L"Boom", L"Boom."},
        {L"Done.", L"Done."},
        {L"(x)", L"(x)"},
        {L"Oops!", L"Oops!"},
        {L"ends in space ", L"ends in space "},
        {L"", L""},
        {L"caf\u00E9", L"caf\u00E9."},
        {L"qelapi2.dll", L"qelapi2.dll."},
    };
    for (const auto& [Message, Expected] : Cases)
        EXPECT_EQ(ErrorBoxText(Message), Expected) << WideToUtf8(Message);
}

TEST(Utf8, RoundTripsEveryEncodedLength)
{
    // One row for each encoded length from one byte to four. The text after a long sequence shows
    // that decoding resumes at the right byte.
    const std::vector<std::pair<std::string, std::wstring>> Cases = {
        {"", L""},
        {"Form2", L"Form2"},
        {"caf\xC3\xA9", L"caf\u00E9"},
        {"\xE2\x82\xAC 5", L"\u20AC 5"},
        {"\xF0\x9F\x98\x80!", L"\U0001F600!"},
    };
    for (const auto& [Utf8, Wide] : Cases) {
        SCOPED_TRACE(Utf8);
        EXPECT_EQ(Utf8ToWide(Utf8), Wide);
        EXPECT_EQ(WideToUtf8(Wide), Utf8);
    }
}

TEST(Utf8, ReplacesInvalidSequencesWithReplacementCharacter)
{
    // A sequence cut short gives one U+FFFD for the bytes that began it well: E2 82 before "x"
    // becomes one. Where the second byte can't follow the first, as in an overlong form (E0 80
    // AF), a surrogate (ED A0 80) or a value above U+10FFFF (F4 90 80 80), each byte gives its
    // own. The literal "a\xFF" "b" is split because the hexadecimal escape would otherwise take
    // the b as another digit.
    const std::vector<std::pair<std::string, std::wstring>> Cases = {
        {"a\xFF"
         "b",
         L"a\uFFFDb"},
        {"\xE2\x82x", L"\uFFFDx"},
        {"end\xC3", L"end\uFFFD"},
        {"\xC0\xAF", L"\uFFFD\uFFFD"},
        {"\xE0\x80\xAF", L"\uFFFD\uFFFD\uFFFD"},
        {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& [Utf8, Wide] : Cases) {
        SCOPED_TRACE(Utf8);
        EXPECT_EQ(Utf8ToWide(Utf8), Wide);
    }
    EXPECT_EQ(WideToUtf8(std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x"), "\xEF\xBF\xBDx");
}

TEST(IntToHex, PadsToTheDigitsAndWidensForLargerValuesInEitherWidth)
{
    // Digits is a minimum: 0x1ABC with 2 keeps all four digits. Zero has no digits of its own, so
    // with a minimum of 0 it gives an empty text.
    const struct {
        std::uint64_t Value;
        int Digits;
        const char* Text;
    } Cases[] = {
        {0, 0, ""},          {0, 4, "0000"},          {0xC0000005, 8, "C0000005"},
        {0x1ABC, 2, "1ABC"}, {0xABCDEF, 1, "ABCDEF"}, {0xFFFFFFFFFFFFFFFF, 1, "FFFFFFFFFFFFFFFF"},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        EXPECT_EQ(IntToHex(Case.Value, Case.Digits), Case.Text);
        EXPECT_EQ(IntToHexW(Case.Value, Case.Digits), Utf8ToWide(Case.Text));
    }
}

TEST(Concat, JoinsPiecesOfEitherWidth)
{
    const std::wstring Name = L"qelapi2.dll";
    EXPECT_EQ(Concat({L"needs ", Name, L", which cannot be found"}), L"needs qelapi2.dll, which cannot be found");
    EXPECT_EQ(Concat({"no PE signature at offset ", "0x80"}), "no PE signature at offset 0x80");
    // The type is spelled out because an empty brace list says nothing about the width of its
    // pieces.
    EXPECT_EQ(Concat(std::initializer_list<std::string_view>{}), "");
}

// Joined puts its separator between every two items, empty ones too; ListOf writes "and" before
// the last.
TEST(Joined, SeparatesEveryTwoItemsAndListOfSaysAndBeforeTheLast)
{
    // The last row has empty items at both ends: they keep their separators, so ListOf gives an
    // empty text, ", ", "b", " and " and another empty text.
    const struct {
        std::vector<std::wstring> Items;
        std::wstring Joined, List;
    } Cases[] = {
        {{}, L"", L""},
        {{L"EBX"}, L"EBX", L"EBX"},
        {{L"EBX", L"ESI"}, L"EBX; ESI", L"EBX and ESI"},
        {{L"EBX", L"ESI", L"EDI"}, L"EBX; ESI; EDI", L"EBX, ESI and EDI"},
        {{L"", L"b", L""}, L"; b; ", L", b and "},
    };
    for (const auto& Case : Cases) {
        SCOPED_TRACE(WideToUtf8(Case.Joined));
        EXPECT_EQ(Joined(Case.Items, L"; "), Case.Joined);
        EXPECT_EQ(ListOf(Case.Items), Case.List);
    }
}

TEST(TScopeExit, RunsOnEveryWayOut)
{
    // Counts both ways out: the first guard runs at the end of its block, the second while the
    // exception unwinds the try block.
    int Runs = 0;
    {
        const TScopeExit Count([&] { ++Runs; });
    }
    try {
        const TScopeExit Count([&] { ++Runs; });
        throw Exception(L"leaving");
    } catch (const Exception&) {
    }
    EXPECT_EQ(Runs, 2);
}

}  // namespace
