// Tests of the form description parser.
#include "FormReader.h"
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

std::string WithProperty(const std::string& ValueText)
{
    return "object Form1: TForm1\n  Value = " + ValueText + "\nend\n";
}

TEST(FormReader, ReadsFullDescriptionIntoTree)
{
    // The literals join into one text in which each \n ends a line. Adding or removing a line here
    // shifts the line numbers expected below.
    const TObjectNode Form = ParseFormDescription(
        "object Form2: TForm2\n"
        "  Left = 0\n"
        "  Caption = 'Form2'\n"
        "  Color = clBtnFace\n"
        "  Font.Height = -11\n"
        "  Font.Style = []\n"
        "  OnShow = FormShow\n"
        "  object Memo1: TMemo\n"
        "    Lines.Strings = (\n"
        "      'Press RESTART and write here :)')\n"
        "    TabOrder = 0\n"
        "  end\n"
        "  object Button1: TButton\n"
        "    Caption = 'RESTART'\n"
        "    Enabled = False\n"
        "  end\n"
        "end\n");

    EXPECT_EQ(Form.Name, L"Form2");
    EXPECT_EQ(Form.ClassName, L"TForm2");
    EXPECT_EQ(Form.Line, 1);
    // ASSERT, because the indexing below would run past the end of a shorter list. The count of
    // six also shows that properties of Memo1 and Button1 do not land in the form.
    ASSERT_EQ(Form.Properties.size(), 6u);
    const std::vector<std::wstring> Names = {L"Left", L"Caption", L"Color", L"Font.Height", L"Font.Style", L"OnShow"};
    for (std::size_t Index = 0; Index < Names.size(); ++Index) {
        EXPECT_EQ(Form.Properties[Index].Name, Names[Index]);
        EXPECT_EQ(Form.Properties[Index].Line, static_cast<int>(Index) + 2);
    }
    EXPECT_EQ(Form.Properties[0].Value, TPropertyValue(std::int64_t{0}));
    EXPECT_EQ(Form.Properties[1].Value, TPropertyValue(std::wstring(L"Form2")));
    // Bare words are kept as TIdentifier and not resolved, whereas quoted text such as 'Form2'
    // becomes a wstring. The expected types therefore check the kind of value as well as its
    // content.
    EXPECT_EQ(Form.Properties[2].Value, TPropertyValue(TIdentifier{L"clBtnFace"}));
    EXPECT_EQ(Form.Properties[3].Value, TPropertyValue(std::int64_t{-11}));
    EXPECT_EQ(Form.Properties[4].Value, TPropertyValue(TSet{}));
    EXPECT_EQ(Form.Properties[5].Value, TPropertyValue(TIdentifier{L"FormShow"}));

    ASSERT_EQ(Form.Children.size(), 2u);
    const TObjectNode& Memo = Form.Children[0];
    EXPECT_EQ(Memo.Name, L"Memo1");
    EXPECT_EQ(Memo.ClassName, L"TMemo");
    EXPECT_EQ(Memo.Line, 8);
    ASSERT_EQ(Memo.Properties.size(), 2u);
    EXPECT_EQ(Memo.Properties[0].Name, L"Lines.Strings");
    EXPECT_EQ(Memo.Properties[0].Value, TPropertyValue(TStringList{{L"Press RESTART and write here :)"}}));
    EXPECT_EQ(Memo.Properties[1].Line, 11);

    const TObjectNode& Button = Form.Children[1];
    EXPECT_EQ(Button.Name, L"Button1");
    EXPECT_EQ(Button.Line, 13);
    ASSERT_EQ(Button.Properties.size(), 2u);
    EXPECT_EQ(Button.Properties[1].Value, TPropertyValue(false));
    EXPECT_TRUE(Button.Children.empty());
}

TEST(FormReader, KeywordsIgnoreCaseAndAcceptInheritedAndInline)
{
    const TObjectNode Form = ParseFormDescription(
        "INHERITED Form1: TForm1\r\n"
        "  Inline Frame1: TFrame1\r\n"
        "  END\r\n"
        "  object Panel1: TPanel\r\n"
        "    object Label1: TLabel\r\n"
        "    end\r\n"
        "  End\r\n"
        "eNd");

    ASSERT_EQ(Form.Children.size(), 2u);
    EXPECT_EQ(Form.Children[0].Name, L"Frame1");
    EXPECT_EQ(Form.Children[1].Line, 4);
    ASSERT_EQ(Form.Children[1].Children.size(), 1u);
    EXPECT_EQ(Form.Children[1].Children[0].ClassName, L"TLabel");
    EXPECT_EQ(Form.Children[1].Children[0].Line, 5);
}

// Text holds only the value; WithProperty puts the object around it.
struct TValueCase {
    std::string Text;
    TPropertyValue Expected;
};

TEST(FormReader, ReadsEveryValueKind)
{
    // A sign applies to hexadecimal too, so -$10 is -16. The lowest integer has a magnitude one
    // above the highest, so it must be accepted although its digits alone would overflow. A
    // doubled quote gives one quote, and quoted parts and # codes join without a plus. The bytes
    // C3 A9 are read as UTF-8 and give one character. Inside parentheses a line break separates
    // entries while a plus joins them: 'a', then 'b' + 'c', then '' give three entries.
    const std::vector<TValueCase> Cases = {
        {"42", std::int64_t{42}},
        {"-11", std::int64_t{-11}},
        {"+7", std::int64_t{7}},
        {"$1F", std::int64_t{31}},
        {"-$10", std::int64_t{-16}},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"$7FFFFFFFFFFFFFFF", std::numeric_limits<std::int64_t>::max()},
        {"True", true},
        {"FALSE", false},
        {"'Form2'", std::wstring(L"Form2")},
        {"''", std::wstring()},
        {"'It''s'''", std::wstring(L"It's'")},
        {"'a'#13#10'b'", std::wstring(L"a\r\nb")},
        {"#$41#66", std::wstring(L"AB")},
        {"'one ' +\n    'two' + #33", std::wstring(L"one two!")},
        {"'caf\xC3\xA9'", std::wstring(L"caf\u00E9")},
        {"clBtnFace", TIdentifier{L"clBtnFace"}},
        {"[]", TSet{}},
        {"[fsBold, fsItalic]", TSet{{L"fsBold", L"fsItalic"}}},
        {"()", TStringList{}},
        {"(\n    'a'\n    'b' +\n    'c'\n    '')", TStringList{{L"a", L"bc", L""}}},
    };
    for (const TValueCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        const TObjectNode Form = ParseFormDescription(WithProperty(Case.Text));
        // A wrong count ends the whole test, since Properties[0] might not exist.
        ASSERT_EQ(Form.Properties.size(), 1u);
        EXPECT_EQ(Form.Properties[0].Value, Case.Expected);
    }
}

// Unlike TValueCase, Text is the complete description, and Message is compared in full, line
// number included.
struct TErrorCase {
    std::string Text;
    std::wstring Message;
};

TEST(FormReader, RejectsMalformedTextNamingLineAndCause)
{
    const std::vector<TErrorCase> Cases = {
        {"", L"Line 1: expected \"object\" but found end of text"},
        {"\n  \n", L"Line 1: expected \"object\" but found end of text"},
        {"object A: TA\n  Caption = 'abc\n  Left = 1\nend\n", L"Line 2: unterminated string"},
        {"object A: TA\n  Left = 0\n\n", L"Line 2: expected \"end\" but found end of text"},
        {"object A: TA\n  object B: TB\n  Left = 1\nend\n", L"Line 4: expected \"end\" but found end of text"},
        {"object A: TA\nend\nobject B: TB\nend\n", L"Line 3: expected end of text but found \"object\""},
        {"object A TA\nend\n", L"Line 1: expected \":\" but found \"TA\""},
        {"object A\n  Left = 0\nend\n", L"Line 1: expected \":\" but found end of line"},
        {"object A:\n  Left = 0\nend\n", L"Line 1: expected class name but found end of line"},
        {"object A: TA\n  Left 0\nend\n", L"Line 2: expected \"=\" but found \"0\""},
        {"object A: TA\n  Left =\n  Top = 0\nend\n", L"Line 2: expected value but found end of line"},
        {"object A: TA\n  = 5\nend\n", L"Line 2: expected property name or \"end\" but found \"=\""},
        {"object A: TA\n  Left = 0\n  Top = @\nend\n", L"Line 3: unknown character \"@\""},
        {"object A: TA\n  Caption = 'x' // note\nend\n", L"Line 2: unknown character \"/\""},
        {WithProperty("9223372036854775808"), L"Line 2: integer out of range \"9223372036854775808\""},
        {WithProperty("-9223372036854775809"), L"Line 2: integer out of range \"-9223372036854775809\""},
        {WithProperty("$8000000000000000"), L"Line 2: integer out of range \"$8000000000000000\""},
        {WithProperty("1.5"), L"Line 2: unsupported value \"1.5\""},
        {WithProperty("-2.5e3"), L"Line 2: unsupported value \"-2.5e3\""},
        {WithProperty("{\n    0A0B}"), L"Line 2: unsupported value \"{\""},
        {WithProperty("<\n    item\n    end>"), L"Line 2: unsupported value \"<\""},
        {WithProperty("'a' +"), L"Line 3: expected string after \"+\" but found \"end\""},
        {WithProperty("#"), L"Line 2: expected character code after \"#\""},
        {WithProperty("#70000"), L"Line 2: character code out of range \"#70000\""},
        {WithProperty("[fsBold fsItalic]"), L"Line 2: expected \",\" or \"]\" but found \"fsItalic\""},
        {WithProperty("[fsBold,]"), L"Line 2: expected set element but found \"]\""},
        {WithProperty("(\n    'a'\n    b)"), L"Line 4: expected string or \")\" but found \"b\""},
    };
    for (const TErrorCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        // The exception is caught by hand because its message is examined. An exception of another
        // type escapes and fails the test.
        try {
            ParseFormDescription(Case.Text);
            // Reached only when the parser accepted the text. The failure is not fatal, so the
            // remaining cases still run.
            ADD_FAILURE() << "no EFormError";
        } catch (const EFormError& Error) {
            EXPECT_EQ(Error.Message(), Case.Message);
        }
    }
}

// Objects nested Depth deep, one line each, so the innermost header is on line Depth.
std::string Nested(int Depth)
{
    // Nested(2) gives two headers followed by two "end" lines, so the text is complete and depth
    // is the only thing that can be wrong with it.
    std::string Text;
    for (int Level = 0; Level < Depth; ++Level)
        Text += "object A: TA\n";
    for (int Level = 0; Level < Depth; ++Level)
        Text += "end\n";
    return Text;
}

// A hostile description must not exhaust the stack through recursion.
TEST(FormReader, RejectsNestingDeeperThanTheLimit)
{
    // 256 is the deepest nesting accepted, which pins the limit from below.
    EXPECT_NO_THROW(ParseFormDescription(Nested(256)));
    try {
        ParseFormDescription(Nested(100000));
        ADD_FAILURE() << "no EFormError";
    } catch (const EFormError& Error) {
        EXPECT_EQ(Error.Message(), L"Line 257: objects nest deeper than 256 levels");
    }
}

}  // namespace
