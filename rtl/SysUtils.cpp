// Text helpers shared by the whole library: UTF-8 <-> UTF-16 conversion and the error box text.
#include "SysUtils.h"

namespace {

constexpr char32_t ReplacementCharacter = 0xFFFD;

// On Windows wchar_t holds UTF-16 code units, so code points above the BMP need a surrogate pair;
// a 32-bit wchar_t (the native fuzz build) holds any code point as it is.
void AppendCodePoint(std::wstring& Result, char32_t Code)
{
    if constexpr (sizeof(wchar_t) == 2) {
        if (Code > 0xFFFF) {
            // U+1F600 leaves 0xF600 here: its upper ten bits, 0x3D, give 0xD83D and its lower ten,
            // 0x200, give 0xDE00.
            Code -= 0x10000;
            Result += static_cast<wchar_t>(0xD800 + (Code >> 10));
            Result += static_cast<wchar_t>(0xDC00 + (Code & 0x3FF));
            return;
        }
    }
    Result += static_cast<wchar_t>(Code);
}

// The lead byte tells the length and each later byte carries six bits: U+20AC becomes E2 82 AC.
// Nothing is checked here, so the caller must already have replaced surrogates and values above
// U+10FFFF.
void AppendUtf8(std::string& Result, char32_t Code)
{
    if (Code < 0x80) {
        Result += static_cast<char>(Code);
    } else if (Code < 0x800) {
        Result += static_cast<char>(0xC0 | (Code >> 6));
        Result += static_cast<char>(0x80 | (Code & 0x3F));
    } else if (Code < 0x10000) {
        Result += static_cast<char>(0xE0 | (Code >> 12));
        Result += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
        Result += static_cast<char>(0x80 | (Code & 0x3F));
    } else {
        Result += static_cast<char>(0xF0 | (Code >> 18));
        Result += static_cast<char>(0x80 | ((Code >> 12) & 0x3F));
        Result += static_cast<char>(0x80 | ((Code >> 6) & 0x3F));
        Result += static_cast<char>(0x80 | (Code & 0x3F));
    }
}

bool IsHighSurrogate(char32_t Code)
{
    return Code >= 0xD800 && Code <= 0xDBFF;
}
bool IsLowSurrogate(char32_t Code)
{
    return Code >= 0xDC00 && Code <= 0xDFFF;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view Text)
{
    std::wstring Result;
    // No sequence gives more UTF-16 units than it has bytes, so this is room enough.
    Result.reserve(Text.size());
    std::size_t Position = 0;
    while (Position < Text.size()) {
        const unsigned char Lead = static_cast<unsigned char>(Text[Position]);
        if (Lead < 0x80) {
            Result += static_cast<wchar_t>(Lead);
            ++Position;
            continue;
        }
        // The allowed range of the second byte excludes overlong forms, surrogates and code
        // points above U+10FFFF; later bytes are plain continuation bytes.
        std::size_t Length = 0;
        char32_t Code = 0;
        unsigned char Lower = 0x80;
        unsigned char Upper = 0xBF;
        if (Lead >= 0xC2 && Lead <= 0xDF) {
            Length = 2;
            Code = Lead & 0x1F;
        } else if (Lead >= 0xE0 && Lead <= 0xEF) {
            Length = 3;
            Code = Lead & 0x0F;
            // E0 A0 80 is U+0800, the first code point that needs three bytes; ED 9F BF is U+D7FF,
            // the last before the surrogates.
            Lower = Lead == 0xE0 ? 0xA0 : 0x80;
            Upper = Lead == 0xED ? 0x9F : 0xBF;
        } else if (Lead >= 0xF0 && Lead <= 0xF4) {
            Length = 4;
            Code = Lead & 0x07;
            // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte
            // range.
            Lower = Lead == 0xF0 ? 0x90 : 0x80;
            Upper = Lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // A stray continuation byte, C0, C1 or anything from F5 up cannot start a sequence:
            // each such byte gives a replacement character of its own.
            Result += static_cast<wchar_t>(ReplacementCharacter);
            ++Position;
            continue;
        }
        std::size_t Count = 1;
        for (; Count < Length && Position + Count < Text.size(); ++Count) {
            const unsigned char Next = static_cast<unsigned char>(Text[Position + Count]);
            if (Next < Lower || Next > Upper)
                break;
            Code = (Code << 6) | (Next & 0x3F);
            // Only the second byte has a narrowed range.
            Lower = 0x80;
            Upper = 0xBF;
        }
        // A broken sequence becomes one replacement character for all the bytes that still fit.
        if (Count < Length)
            AppendCodePoint(Result, ReplacementCharacter);
        else
            AppendCodePoint(Result, Code);
        // Count is at least 1, so the loop always moves on. The byte that broke a sequence is not
        // consumed: E2 82 41 gives one replacement character and then "A".
        Position += Count;
    }
    return Result;
}

std::string WideToUtf8(std::wstring_view Text)
{
    std::string Result;
    Result.reserve(Text.size());
    for (std::size_t Position = 0; Position < Text.size(); ++Position) {
        char32_t Code = static_cast<char32_t>(Text[Position]);
        if (IsHighSurrogate(Code) && Position + 1 < Text.size() &&
            IsLowSurrogate(static_cast<char32_t>(Text[Position + 1]))) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is U+1F600; the low half is then
            // skipped.
            Code = 0x10000 + ((Code - 0xD800) << 10) + (static_cast<char32_t>(Text[Position + 1]) - 0xDC00);
            ++Position;
        } else if (IsHighSurrogate(Code) || IsLowSurrogate(Code) || Code > 0x10FFFF) {
            // An unpaired surrogate has no UTF-8 form, so it is written as EF BF BD, and
            // converting back does not restore it.
            Code = ReplacementCharacter;
        }
        AppendUtf8(Result, Code);
    }
    return Result;
}

namespace {

template <class TChar>
std::basic_string<TChar> HexDigits(std::uint64_t Value, int Digits)
{
    std::basic_string<TChar> Text;
    // Digits go in front, lowest first, until the value is used up and the minimum length reached.
    // A longer value is not cut: 0x1AB with Digits 2 gives "1AB", and 0 with Digits 0 gives empty
    // text.
    for (; Value != 0 || Digits > 0; Value >>= 4, --Digits)
        Text.insert(Text.begin(), static_cast<TChar>("0123456789ABCDEF"[Value & 0xF]));
    return Text;
}

template <class TChar, class TPieces>
std::basic_string<TChar> JoinedWith(const TPieces& Pieces, std::basic_string_view<TChar> Separator)
{
    std::basic_string<TChar> Text;
    for (bool First = true; const auto& Piece : Pieces) {
        // A flag rather than a test for empty Text, so that an empty first item still gets its
        // separator: "" and "a" joined with ";" give ";a".
        if (!std::exchange(First, false))
            Text += Separator;
        Text += Piece;
    }
    return Text;
}

}  // namespace

std::string IntToHex(std::uint64_t Value, int Digits)
{
    return HexDigits<char>(Value, Digits);
}

std::wstring IntToHexW(std::uint64_t Value, int Digits)
{
    return HexDigits<wchar_t>(Value, Digits);
}

std::wstring Concat(std::initializer_list<std::wstring_view> Pieces)
{
    return JoinedWith<wchar_t>(Pieces, {});
}

std::string Concat(std::initializer_list<std::string_view> Pieces)
{
    return JoinedWith<char>(Pieces, {});
}

std::wstring Joined(const std::vector<std::wstring>& Items, std::wstring_view Separator)
{
    return JoinedWith(Items, Separator);
}

std::wstring ListOf(const std::vector<std::wstring>& Items)
{
    // The end() - 1 and back() below need at least one item, and a single one stands without
    // "and".
    if (Items.size() < 2)
        return Joined(Items, L"");
    return Joined(std::vector<std::wstring>(Items.begin(), Items.end() - 1), L", ") + L" and " + Items.back();
}

std::wstring Quoted(std::wstring_view Text)
{
    return L"\"" + std::wstring(Text) + L"\"";
}

std::wstring Quoted(std::string_view Text)
{
    return Quoted(Utf8ToWide(Text));
}

std::wstring ErrorBoxText(std::wstring_view Message)
{
    // The comparison is by character code: ")" and "," lie below ".", digits and letters above it.
    if (Message.empty() || Message.back() <= L'.')
        return std::wstring(Message);
    return std::wstring(Message) + L".";
}
