// Parser of form descriptions in the Delphi text form format: a small tokenizer and a recursive-descent reader.
#include "FormReader.h"

#include "SysUtils.h"

#include <limits>

namespace {

// Turns the text of a form description into a tree of TObjectNode values, or throws EFormError at
// the first fault. Control runs from ParseFormDescription into TFormParser, whose Parse methods
// call one another along the nesting of the text and pull one token at a time from TTokenizer. The
// parser holds a single token of lookahead, FCurrent: each Parse method is entered with FCurrent
// on its first token and returns with it on the token after its last. Tokens carry their line,
// because line breaks, though skipped as whitespace, still decide whether an object header or the
// start of a value is complete.
enum class TTokenKind { Identifier, Integer, Float, String, Symbol, EndOfText };

// Text is a view into the description, not a copy, so a token is usable only while the
// description's characters exist.
struct TToken {
    TTokenKind Kind = TTokenKind::EndOfText;
    std::string_view Text;  // the token as written, for messages and for reading numbers
    std::wstring Value;     // the decoded characters of a string token
    int Line = 1;
};

bool IsLetter(char Character)
{
    // ASCII only. A byte of a non-ASCII character outside quotes is therefore no letter and ends
    // in FailUnknownCharacter.
    return (Character >= 'a' && Character <= 'z') || (Character >= 'A' && Character <= 'Z') || Character == '_';
}

bool IsDigit(char Character)
{
    return Character >= '0' && Character <= '9';
}

bool IsHexDigit(char Character)
{
    return IsDigit(Character) || (Character >= 'a' && Character <= 'f') || (Character >= 'A' && Character <= 'F');
}

int DigitValue(char Character)
{
    if (IsDigit(Character))
        return Character - '0';
    // The caller must have checked that this is a hex digit. Setting bit 0x20 turns "F" into "f",
    // and 'f' - 'a' + 10 gives 15.
    return (Character | 0x20) - 'a' + 10;
}

bool SameText(std::string_view Left, std::string_view Right)
{
    if (Left.size() != Right.size())
        return false;
    for (std::size_t Index = 0; Index < Left.size(); ++Index) {
        // Setting bit 0x20 folds upper case onto lower case. Digits and "." have the bit already,
        // so among the characters an identifier can hold, only letters that differ in case become
        // equal.
        if ((Left[Index] | 0x20) != (Right[Index] | 0x20))
            return false;
    }
    return true;
}

// Splits the text into tokens on demand, so the first fault in reading order is the one reported.
class TTokenizer {
public:
    explicit TTokenizer(std::string_view Text) : FText(Text) {}

    TToken Next()
    {
        SkipWhitespace();
        TToken Token;
        // Taken after the whitespace is skipped, so it is the line on which the token starts.
        Token.Line = FLine;
        if (FPosition >= FText.size()) {
            // The end of the text belongs to the last line that held anything, not to the
            // empty line after a final line break.
            Token.Line = FLastTokenLine;
            // The position does not move here, so every further call returns EndOfText again.
            return Token;
        }
        FLastTokenLine = FLine;
        const std::size_t Start = FPosition;
        const char Character = FText[FPosition];
        if (IsLetter(Character)) {
            Token.Kind = TTokenKind::Identifier;
            ReadIdentifier();
        } else if (IsDigit(Character) || Character == '$') {
            Token.Kind = ReadNumber();
        } else if (Character == '\'' || Character == '#') {
            Token.Kind = TTokenKind::String;
            Token.Value = ReadString();
        } else if (std::string_view(":=+-,[]()<>{}").find(Character) != std::string_view::npos) {
            // A sign is a token of its own: -5 arrives as "-" and then 5, and ParseValue puts them
            // together.
            Token.Kind = TTokenKind::Symbol;
            ++FPosition;
        } else {
            FailUnknownCharacter();
        }
        Token.Text = FText.substr(Start, FPosition - Start);
        return Token;
    }

private:
    std::string_view FText;
    std::size_t FPosition = 0;
    int FLine = 1;
    int FLastTokenLine = 1;

    char Peek(std::size_t Offset = 0) const
    {
        // Past the end this gives a null character, which is no letter, digit, quote or sign, so
        // the scanning loops stop there without a check of their own.
        return FPosition + Offset < FText.size() ? FText[FPosition + Offset] : '\0';
    }

    void SkipWhitespace()
    {
        while (FPosition < FText.size()) {
            const char Character = FText[FPosition];
            // The one place where lines are counted. It suffices because no token spans a line
            // break, which also keeps FLine correct for faults found in the middle of a token.
            if (Character == '\n')
                ++FLine;
            else if (Character != ' ' && Character != '\t' && Character != '\r')
                break;
            ++FPosition;
        }
    }

    // Dotted names such as Font.Height are read as one identifier.
    void ReadIdentifier()
    {
        // A dot belongs to the name only when a letter follows it. In "Font." the identifier is
        // "Font", and the dot then fails as an unknown character.
        while (IsLetter(Peek()) || IsDigit(Peek()) || (Peek() == '.' && IsLetter(Peek(1))))
            ++FPosition;
    }

    // Finds where the number ends and what kind it is; its value is worked out later by
    // ParseInteger from the token's text.
    TTokenKind ReadNumber()
    {
        if (Peek() == '$') {
            ++FPosition;
            if (!IsHexDigit(Peek()))
                ThrowFormError(FLine, L"expected hex digits after \"$\"");
            while (IsHexDigit(Peek()))
                ++FPosition;
            return TTokenKind::Integer;
        }
        while (IsDigit(Peek()))
            ++FPosition;
        // The dot needs a digit after it to make a float, but a bare "e" is enough: "1.5", "1e-5"
        // and "12e" are floats.
        const bool HasFraction = Peek() == '.' && IsDigit(Peek(1));
        const bool HasExponent = Peek() == 'e' || Peek() == 'E';
        if (!HasFraction && !HasExponent)
            return TTokenKind::Integer;
        // Floats are read whole only to name them in the message.
        ++FPosition;
        // A sign is part of the number only directly after the exponent letter, so "1e-5" is one
        // token while "1.5-2" stops before the minus.
        while (IsDigit(Peek()) || Peek() == '.' || Peek() == 'e' || Peek() == 'E' ||
               ((Peek() == '-' || Peek() == '+') && (FText[FPosition - 1] | 0x20) == 'e'))
            ++FPosition;
        return TTokenKind::Float;
    }

    // Reads quoted pieces and #codes written directly one after another as one string.
    std::wstring ReadString()
    {
        std::wstring Value;
        // Pieces must touch: 'a'#13'b' is one token of three characters, whereas 'a' 'b' gives two
        // tokens, which a string list keeps as two strings.
        while (Peek() == '\'' || Peek() == '#') {
            if (Peek() == '\'')
                Value += ReadQuotedPiece();
            else
                Value += ReadCharacterCode();
        }
        return Value;
    }

    std::wstring ReadQuotedPiece()
    {
        std::string Bytes;
        ++FPosition;
        for (;;) {
            // The position is compared with the size because Peek's null character could also be a
            // real character of the text.
            if (FPosition >= FText.size() || Peek() == '\n')
                ThrowFormError(FLine, L"unterminated string");
            // A doubled quote stands for one quote: the first is stepped over and the second is
            // appended, so 'It''s' yields It's. A single quote closes the piece.
            if (Peek() == '\'') {
                if (Peek(1) != '\'')
                    break;
                ++FPosition;
            }
            Bytes += FText[FPosition++];
        }
        ++FPosition;
        // Decoded only when the piece is complete, since a UTF-8 character may take several bytes.
        return Utf8ToWide(Bytes);
    }

    // A code is one UTF-16 unit, as Delphi writes characters outside the quotes.
    wchar_t ReadCharacterCode()
    {
        const std::size_t Start = FPosition;
        ++FPosition;
        const bool Hex = Peek() == '$';
        if (Hex)
            ++FPosition;
        const int Base = Hex ? 16 : 10;
        unsigned long Code = 0;
        bool HasDigits = false;
        while (Hex ? IsHexDigit(Peek()) : IsDigit(Peek())) {
            // Once the code is past 0xFFFF it stops growing, so a long run of digits cannot
            // overflow and wrap back into range. The largest value reached is 0xFFFF * 16 + 15 =
            // 1048575. The remaining digits are still consumed, so the message quotes the whole
            // code.
            if (Code <= 0xFFFF)
                Code = Code * Base + DigitValue(Peek());
            HasDigits = true;
            ++FPosition;
        }
        if (!HasDigits)
            ThrowFormError(FLine, L"expected character code after \"#\"");
        if (Code > 0xFFFF)
            ThrowFormError(FLine, L"character code out of range " + Quoted(FText.substr(Start, FPosition - Start)));
        return static_cast<wchar_t>(Code);
    }

    [[noreturn]] void FailUnknownCharacter()
    {
        const unsigned char Character = static_cast<unsigned char>(Peek());
        // Control characters are reported by number, as they would be invisible or break the line
        // in a message.
        if (Character < 0x20 || Character == 0x7F)
            ThrowFormError(FLine, L"unknown character #" + std::to_wstring(Character));
        // Show a non-ASCII character whole rather than its first byte.
        std::size_t Length = 1;
        // UTF-8 continuation bytes have the form 10xxxxxx, so the length grows over those that
        // follow the first byte: C3 A9 is quoted as one character.
        while (Character >= 0x80 && FPosition + Length < FText.size() &&
               (static_cast<unsigned char>(FText[FPosition + Length]) & 0xC0) == 0x80)
            ++Length;
        ThrowFormError(FLine, L"unknown character " + Quoted(FText.substr(FPosition, Length)));
    }
};

class TFormParser {
public:
    // Reads the first token at once, so even construction can throw EFormError.
    explicit TFormParser(std::string_view Text) : FTokenizer(Text) { Advance(); }

    TObjectNode ParseDescription()
    {
        if (!IsObjectKeyword())
            FailExpected(L"\"object\"");
        TObjectNode Root = ParseObject();
        // A description holds exactly one root object; a second one after its "end" is an error.
        if (FCurrent.Kind != TTokenKind::EndOfText)
            FailExpected(L"end of text");
        return Root;
    }

private:
    // Far deeper than any real form; past it, recursion would exhaust the stack first.
    static constexpr int MaxDepth = 256;

    TTokenizer FTokenizer;
    TToken FCurrent;
    // The number of ParseObject calls now open. It is not restored when one throws, because the
    // exception also ends the parser's life.
    int FDepth = 0;

    void Advance() { FCurrent = FTokenizer.Next(); }

    // The kind is tested first because the text of EndOfText is empty and has no first character.
    bool IsSymbol(char Symbol) const { return FCurrent.Kind == TTokenKind::Symbol && FCurrent.Text[0] == Symbol; }

    bool IsKeyword(std::string_view Keyword) const
    {
        return FCurrent.Kind == TTokenKind::Identifier && SameText(FCurrent.Text, Keyword);
    }

    // The three words are treated alike, and the tree does not record which was written.
    bool IsObjectKeyword() const { return IsKeyword("object") || IsKeyword("inherited") || IsKeyword("inline"); }

    // Object headers and the start of a value must stay on the line they begin; a token on a later
    // line is reported as a missing piece on that line.
    [[noreturn]] void FailExpected(const std::wstring& Expected, int SameLine = 0) const
    {
        if (FCurrent.Kind == TTokenKind::EndOfText)
            ThrowFormError(FCurrent.Line, L"expected " + Expected + L" but found end of text");
        if (SameLine != 0 && FCurrent.Line != SameLine)
            ThrowFormError(SameLine, L"expected " + Expected + L" but found end of line");
        ThrowFormError(FCurrent.Line, L"expected " + Expected + L" but found " + Quoted(FCurrent.Text));
    }

    [[noreturn]] void FailUnsupported(std::string_view Prefix) const
    {
        ThrowFormError(FCurrent.Line, L"unsupported value " + Quoted(std::string(Prefix) + std::string(FCurrent.Text)));
    }

    std::wstring ExpectName(const std::wstring& What, int Line)
    {
        if (FCurrent.Kind != TTokenKind::Identifier || FCurrent.Line != Line)
            FailExpected(What, Line);
        std::wstring Name = Utf8ToWide(FCurrent.Text);
        Advance();
        return Name;
    }

    TObjectNode ParseObject()
    {
        // Counted before anything is read: 256 nested objects pass and the 257th throws.
        if (++FDepth > MaxDepth)
            ThrowFormError(FCurrent.Line, L"objects nest deeper than " + std::to_wstring(MaxDepth) + L" levels");
        TObjectNode Node;
        Node.Line = FCurrent.Line;
        Advance();
        Node.Name = ExpectName(L"object name", Node.Line);
        if (!IsSymbol(':') || FCurrent.Line != Node.Line)
            FailExpected(L"\":\"", Node.Line);
        Advance();
        Node.ClassName = ExpectName(L"class name", Node.Line);
        // "end" and the object keywords are identifiers too, so they must be tested before the
        // property branch, which would take them for property names.
        while (!IsKeyword("end")) {
            if (FCurrent.Kind == TTokenKind::EndOfText)
                FailExpected(L"\"end\"");
            // Children and properties may be mixed in the text. Each list keeps its own order, but
            // the order between the two is lost.
            if (IsObjectKeyword())
                Node.Children.push_back(ParseObject());
            else if (FCurrent.Kind == TTokenKind::Identifier)
                Node.Properties.push_back(ParseProperty());
            else
                FailExpected(L"property name or \"end\"");
        }
        Advance();
        --FDepth;
        return Node;
    }

    TPropertyNode ParseProperty()
    {
        TPropertyNode Property;
        Property.Line = FCurrent.Line;
        Property.Name = Utf8ToWide(FCurrent.Text);
        Advance();
        if (!IsSymbol('=') || FCurrent.Line != Property.Line)
            FailExpected(L"\"=\"", Property.Line);
        Advance();
        Property.Value = ParseValue(Property.Line);
        return Property;
    }

    TPropertyValue ParseValue(int Line)
    {
        // Only the start of a value is tied to the line; a set, a list or a joined string may run
        // on over later lines.
        if (FCurrent.Kind == TTokenKind::EndOfText || FCurrent.Line != Line)
            FailExpected(L"value", Line);
        switch (FCurrent.Kind) {
            case TTokenKind::Integer:
                return ParseInteger("");
            case TTokenKind::Float:
                FailUnsupported("");
            case TTokenKind::String:
                return ParseStringExpression();
            case TTokenKind::Identifier:
                return ParseIdentifierValue();
            default:
                break;
        }
        if (IsSymbol('-') || IsSymbol('+')) {
            // The view points into the description, so it stays valid when Advance replaces the
            // token.
            const std::string_view Sign = FCurrent.Text;
            Advance();
            if (FCurrent.Kind == TTokenKind::Integer && FCurrent.Line == Line)
                return ParseInteger(Sign);
            if (FCurrent.Kind == TTokenKind::Float && FCurrent.Line == Line)
                FailUnsupported(Sign);
            FailExpected(L"integer", Line);
        }
        if (IsSymbol('['))
            return ParseSet();
        if (IsSymbol('('))
            return ParseStringList();
        if (IsSymbol('{') || IsSymbol('<'))
            FailUnsupported("");
        FailExpected(L"value");
    }

    TPropertyValue ParseIdentifierValue()
    {
        if (IsKeyword("true") || IsKeyword("false")) {
            // Must be read before Advance, which replaces the token being tested.
            const bool Value = IsKeyword("true");
            Advance();
            return Value;
        }
        TIdentifier Identifier{Utf8ToWide(FCurrent.Text)};
        Advance();
        return Identifier;
    }

    std::int64_t ParseInteger(std::string_view Sign)
    {
        const bool Hex = FCurrent.Text[0] == '$';
        const std::uint64_t Base = Hex ? 16 : 10;
        // The magnitude of the most negative value is one more than the largest positive one.
        const std::uint64_t Limit =
            static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (Sign == "-" ? 1 : 0);
        std::uint64_t Magnitude = 0;
        for (const char Character : FCurrent.Text.substr(Hex ? 1 : 0)) {
            const std::uint64_t Digit = static_cast<std::uint64_t>(DigitValue(Character));
            // Equivalent to Magnitude * Base + Digit > Limit, but without overflowing. For
            // 9223372036854775808 the last step compares 922337203685477580 with (Limit - 8) / 10:
            // unsigned, that is 922337203685477579 and it throws; after "-" the limit is one
            // higher, the quotient is 922337203685477580 and it passes. $FFFFFFFFFFFFFFFF is out
            // of range too, not -1.
            if (Magnitude > (Limit - Digit) / Base)
                ThrowFormError(FCurrent.Line,
                               L"integer out of range " + Quoted(std::string(Sign) + std::string(FCurrent.Text)));
            Magnitude = Magnitude * Base + Digit;
        }
        Advance();
        // The most negative value is returned directly because its magnitude does not fit in a
        // signed 64-bit integer and so cannot be converted and negated.
        if (Sign == "-")
            return Magnitude == Limit ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(Magnitude);
        return static_cast<std::int64_t>(Magnitude);
    }

    // Long strings are written as pieces joined by "+", which may continue on the next line.
    std::wstring ParseStringExpression()
    {
        std::wstring Value = FCurrent.Value;
        Advance();
        // The "+" may itself stand on the next line; no property starts with one, so there is no
        // ambiguity.
        while (IsSymbol('+')) {
            Advance();
            if (FCurrent.Kind != TTokenKind::String)
                FailExpected(L"string after \"+\"");
            Value += FCurrent.Value;
            Advance();
        }
        return Value;
    }

    TSet ParseSet()
    {
        TSet Set;
        Advance();
        if (!IsSymbol(']')) {
            for (;;) {
                if (FCurrent.Kind != TTokenKind::Identifier)
                    FailExpected(L"set element");
                Set.Elements.push_back(Utf8ToWide(FCurrent.Text));
                Advance();
                // After a comma another element is required, so [fsBold,] fails while [] is
                // accepted above. Repeated elements are kept as written.
                if (!IsSymbol(','))
                    break;
                Advance();
            }
            if (!IsSymbol(']'))
                FailExpected(L"\",\" or \"]\"");
        }
        Advance();
        return Set;
    }

    TStringList ParseStringList()
    {
        TStringList List;
        Advance();
        while (!IsSymbol(')')) {
            // Elements follow one another without commas: ('a' + 'b' 'c') holds ab and c. A
            // missing ")" also ends here, at the end of the text.
            if (FCurrent.Kind != TTokenKind::String)
                FailExpected(L"string or \")\"");
            List.Strings.push_back(ParseStringExpression());
        }
        Advance();
        return List;
    }
};

}  // namespace

void ThrowFormError(int Line, const std::wstring& What)
{
    throw EFormError(L"Line " + std::to_wstring(Line) + L": " + What);
}

TObjectNode ParseFormDescription(std::string_view Text)
{
    // The tree holds its own wide strings, so it does not depend on Text after the return.
    return TFormParser(Text).ParseDescription();
}
