// Tests of reading a parsed form description into a form: properties, fields, handlers and errors.
#include "ExtCtrls.h"
#include "FormBinder.h"
#include "FormReader.h"
#include "Forms.h"
#include "StdCtrls.h"
#include "SysUtils.h"

#include "MessagePump.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A form class of the kind a program declares: its fields and handlers are published by name.
class TTestForm : public TForm {
public:
    // The three pointers start as null and are set by name through SetPublishedField while a
    // description is read. A description without a Memo1 leaves that pointer null. The form owns
    // the components they point to, so nothing here deletes them.
    TMemo* Memo1 = nullptr;
    TButton* Button1 = nullptr;
    TTimer* Timer1 = nullptr;

    // Every handler call in order: the handler's name and its sender.
    std::vector<std::pair<std::wstring, TObject*>> Calls;

    // The handlers do nothing but append to Calls, so a test can check which handler ran, in what
    // order and for which component. The recorded name must match the one in the Handlers table,
    // because the tests compare it as text.
    void FormShow(TObject* Sender) { Calls.emplace_back(L"FormShow", Sender); }
    void Button1Click(TObject* Sender) { Calls.emplace_back(L"Button1Click", Sender); }
    void Timer1Timer(TObject* Sender) { Calls.emplace_back(L"Timer1Timer", Sender); }

    explicit TTestForm(TComponent* Owner) : TForm(Owner) {}

    // The root line of a description has to give this very name. The base class name TForm is
    // refused as well as an unrelated one such as TForm2, and the name also appears in the
    // messages about unknown properties and handlers.
    std::wstring_view ClassName() const override { return L"TTestForm"; }
    // Maps a component's name to the member that should point to it. The table is shared by all
    // instances, so the form itself is passed along. A name without an entry is no error: Memo2 in
    // a later test is still created and owned.
    bool SetPublishedField(std::wstring_view Name, TComponent* Component) override
    {
        return SetFieldFromTable(*this, Fields, Name, Component);
    }
    // Turns the handler name written in a description into an event bound to this form instance. A
    // name that the table lacks, such as Button2Click, ends the reading with an "unknown handler"
    // error that quotes the class name.
    TNotifyEvent FindPublishedMethod(std::wstring_view Name) override
    {
        return FindMethodInTable(*this, Handlers, Name);
    }

private:
    static const TFieldTable<TTestForm> Fields;
    static const THandlerTable<TTestForm> Handlers;
};

// Each entry pairs the name used in descriptions with a typed member. The type matters: a
// description that declares Memo1 as a TButton is refused, because the member is a TMemo pointer.
// A new published field needs an entry here as well as its declaration.
const TFieldTable<TTestForm> TTestForm::Fields = {{L"Memo1", Field(&TTestForm::Memo1)},
                                                  {L"Button1", Field(&TTestForm::Button1)},
                                                  {L"Timer1", Field(&TTestForm::Timer1)}};
// These names are what OnShow, OnClick and OnTimer may refer to. The error cases rely on FormHide
// and Button2Click being absent, so adding either one would break them.
const THandlerTable<TTestForm> TTestForm::Handlers = {{L"FormShow", &TTestForm::FormShow},
                                                      {L"Button1Click", &TTestForm::Button1Click},
                                                      {L"Timer1Timer", &TTestForm::Timer1Timer}};

// TWinControl is listed although it has no factory: a description must still not create one.
const TClassInfo* const Classes[] = {&TMemo::Class, &TButton::Class, &TTimer::Class, &TWinControl::Class};

// Parses Text and applies it to a new form. An EFormError passes through to the caller, and the
// half-filled form is destroyed on the way. Line numbers in its message count from the first line
// of Text.
std::unique_ptr<TTestForm> ReadTestForm(const std::string& Text)
{
    // The form has no owner component, so the unique_ptr alone decides when it is destroyed.
    auto Form = std::make_unique<TTestForm>(nullptr);
    // The root object already exists here, so its class is compared with ClassName() and not
    // looked up in Classes, which does not list TTestForm. Classes serves the nested objects.
    ReadComponent(*Form, ParseFormDescription(Text), Classes);
    return Form;
}

int ScreenDensity()
{
    // A null window gives the device context of the whole screen. It is borrowed from the system
    // and must go back through ReleaseDC.
    HDC Dc = GetDC(nullptr);
    // The vertical density is the one that matters, because font heights are scaled with it.
    const int Density = GetDeviceCaps(Dc, LOGPIXELSY);
    ReleaseDC(nullptr, Dc);
    return Density;
}

// The height of text in this font on this screen, measured here rather than asked of a form.
int MeasuredTextHeight(int FontHeight, const wchar_t* Face, int Weight = FW_NORMAL, bool Italic = false,
                       int Charset = DEFAULT_CHARSET)
{
    HDC Dc = GetDC(nullptr);
    // A negative height asks for the height of the characters without the internal leading, while
    // tmHeight below includes that leading. A font of height -13 can therefore measure more than
    // 13 pixels. Weight, slant and character set are passed too, since they can change which font
    // is chosen and how tall it is.
    HFONT Font = CreateFontW(FontHeight, 0, 0, 0, Weight, Italic, 0, 0, static_cast<DWORD>(Charset), 0, 0, 0, 0, Face);
    HGDIOBJ Previous = SelectObject(Dc, Font);
    TEXTMETRICW Metrics{};
    GetTextMetricsW(Dc, &Metrics);
    // The old font has to be selected again before the deletion, because a font must not be
    // deleted while a device context still uses it.
    SelectObject(Dc, Previous);
    DeleteObject(Font);
    ReleaseDC(nullptr, Dc);
    return Metrics.tmHeight;
}

// A description of Form1 with the given lines between its first line and its "end".
std::string TestForm(const std::string& Body)
{
    return "object Form1: TTestForm\n" + Body + "end\n";
}

// The values are chosen to tell mistakes apart. Memo1 comes first but has the higher TabOrder, it
// is disabled while Button1 says nothing about Enabled, and its list holds an empty string. The
// interval of 10 keeps the wait for a tick short.
const char* const FullDescription =
    "object Form1: TTestForm\n"
    "  Caption = 'Binder test'\n"
    "  ClientHeight = 150\n"
    "  ClientWidth = 300\n"
    "  Color = clWindow\n"
    "  Font.Charset = ANSI_CHARSET\n"
    "  Font.Color = clBlack\n"
    "  Font.Height = -13\n"
    "  Font.Name = 'Courier New'\n"
    "  Font.Style = [fsBold, fsItalic]\n"
    "  OnShow = FormShow\n"
    "  PixelsPerInch = 96\n"
    "  TextHeight = 13\n"
    "  object Memo1: TMemo\n"
    "    Left = 8\n"
    "    Top = 16\n"
    "    Width = 200\n"
    "    Height = 60\n"
    "    Enabled = False\n"
    "    Lines.Strings = (\n"
    "      'first'\n"
    "      ''\n"
    "      'third')\n"
    "    TabOrder = 1\n"
    "  end\n"
    "  object Button1: TButton\n"
    "    Left = 216\n"
    "    Top = 100\n"
    "    Width = 75\n"
    "    Height = 25\n"
    "    Caption = 'Go'\n"
    "    TabOrder = 0\n"
    "    OnClick = Button1Click\n"
    "  end\n"
    "  object Timer1: TTimer\n"
    "    Interval = 10\n"
    "    OnTimer = Timer1Timer\n"
    "  end\n"
    "end\n";

class FullForm : public ::testing::Test {
protected:
    // Each test gets a freshly read form, so Calls starts empty and no test sees what another did
    // to the controls.
    void SetUp() override { Form = ReadTestForm(FullDescription); }

    // The description's font at the screen's density; the layout follows its measured text
    // height, which on this machine may differ from the 13 pixels it was designed with.
    static int FontHeight() { return MulDiv(-13, ScreenDensity(), 96); }
    // Converts a design measure into the pixels expected on this screen. If the font measures 16,
    // a width of 300 becomes 369 and a left edge of 8 becomes 10, because MulDiv rounds to the
    // nearest whole number where a plain integer division would give 9.
    static int Scaled(int Design)
    {
        // Measured once and kept, since all tests of this fixture use the same description. Bold,
        // italic and the character set must match that description, or the factor would come from
        // a different font.
        static const int TextHeight = MeasuredTextHeight(FontHeight(), L"Courier New", FW_BOLD, true, ANSI_CHARSET);
        return MulDiv(Design, TextHeight, 13);
    }

    std::unique_ptr<TTestForm> Form;
};

TEST_F(FullForm, PropertiesReachComponentsAndTheirWindows)
{
    // Reading alone must have created the window, as the form has not been shown. The checks below
    // need its handle, so the test stops here without one.
    ASSERT_TRUE(Form->HandleAllocated());
    EXPECT_EQ(Form->Name(), L"Form1");
    EXPECT_EQ(Form->Text(), L"Binder test");
    EXPECT_EQ(Form->Color(), clWindow);

    RECT Client{};
    GetClientRect(Form->Handle(), &Client);
    EXPECT_EQ(Form->ClientWidth(), Scaled(300));
    EXPECT_EQ(Form->ClientHeight(), Scaled(150));
    // A client rectangle starts at 0, 0, so its right and bottom edges are the width and height.
    // Comparing them with the properties shows that the real window agrees with what the form
    // reports.
    EXPECT_EQ(Client.right, Form->ClientWidth());
    EXPECT_EQ(Client.bottom, Form->ClientHeight());

    // Positions and sizes are design values and go through Scaled() below; Enabled and TabOrder
    // are compared as they stand. Button1 is expected to be enabled by default.
    const struct {
        TWinControl* Control;
        int Left, Top, Width, Height;
        bool Enabled;
        int TabOrder;
    } Controls[] = {{Form->Memo1, 8, 16, 200, 60, false, 1}, {Form->Button1, 216, 100, 75, 25, true, 0}};
    for (const auto& Expected : Controls) {
        // A field that was not filled must stop the test here, because the next line already
        // dereferences it.
        ASSERT_NE(Expected.Control, nullptr);
        SCOPED_TRACE(WideToUtf8(Expected.Control->Name()));
        ASSERT_TRUE(Expected.Control->HandleAllocated());
        EXPECT_EQ(Expected.Control->Left(), Scaled(Expected.Left));
        EXPECT_EQ(Expected.Control->Top(), Scaled(Expected.Top));
        EXPECT_EQ(Expected.Control->Width(), Scaled(Expected.Width));
        EXPECT_EQ(Expected.Control->Height(), Scaled(Expected.Height));
        RECT Window{};
        GetWindowRect(Expected.Control->Handle(), &Window);
        // GetWindowRect gives screen coordinates, while Left and Top count from the form's client
        // area. The rectangle is converted as two points, its upper left and lower right corners,
        // hence the count of 2.
        MapWindowPoints(HWND_DESKTOP, Form->Handle(), reinterpret_cast<POINT*>(&Window), 2);
        EXPECT_EQ(Window.left, Expected.Control->Left());
        EXPECT_EQ(Window.top, Expected.Control->Top());
        EXPECT_EQ(Window.right - Window.left, Expected.Control->Width());
        EXPECT_EQ(Window.bottom - Window.top, Expected.Control->Height());
        EXPECT_EQ(Expected.Control->Enabled(), Expected.Enabled);
        // The property and the window are checked separately, since either could be right without
        // the other. IsWindowEnabled returns an integer that is merely nonzero for true, so it is
        // compared with FALSE to get a bool.
        EXPECT_EQ(IsWindowEnabled(Expected.Control->Handle()) != FALSE, Expected.Enabled);
        EXPECT_EQ(Expected.Control->TabOrder(), Expected.TabOrder);
    }

    // The empty string in the middle must survive as a line of its own; dropping it would move
    // "third" up to second place.
    EXPECT_EQ(Form->Memo1->Lines(), (std::vector<std::wstring>{L"first", L"", L"third"}));
    EXPECT_EQ(Form->Button1->Text(), L"Go");
    EXPECT_EQ(Form->Timer1->Interval(), 10u);
    // The timer already runs after reading, although the form has not been shown and no message
    // has been pumped by the test.
    EXPECT_TRUE(Form->Timer1->Running());
}

TEST_F(FullForm, TabOrderDecidesTheOrderOfTheChildWindows)
{
    // Dialog navigation walks the child windows in their order, so Button1 (TabOrder 0) must
    // stand before Memo1 although the description lists it second.
    const HWND First = GetWindow(Form->Handle(), GW_CHILD);
    // GW_CHILD returns the child at the top of the stacking order, and GW_HWNDNEXT the one below
    // it. TabOrder changes this order of windows but not the list from Controls(), which another
    // test expects in the order of the description.
    EXPECT_EQ(First, Form->Button1->Handle());
    EXPECT_EQ(GetWindow(First, GW_HWNDNEXT), Form->Memo1->Handle());
}

TEST_F(FullForm, FontPropertiesReachTheFontOfTheControls)
{
    const TFont& Font = Form->Font();
    EXPECT_EQ(Font.Name, L"Courier New");
    EXPECT_EQ(Font.Color, clBlack);
    EXPECT_EQ(Font.Charset, ANSI_CHARSET);
    EXPECT_TRUE(Font.Bold);
    EXPECT_TRUE(Font.Italic);
    // Styles that the set does not name must be off, so the two missing ones are checked along
    // with the two given.
    EXPECT_FALSE(Font.Underline);
    EXPECT_FALSE(Font.StrikeOut);
    // The design density was 96 pixels per inch; the font follows the screen's.
    EXPECT_EQ(Font.Height, FontHeight());

    // The casts give both list elements one type, without which the loop's initializer list could
    // not be deduced. Neither control has font properties in the description, so what is checked
    // here is the form's font reaching them.
    for (TWinControl* Control : {static_cast<TWinControl*>(Form->Memo1), static_cast<TWinControl*>(Form->Button1)}) {
        SCOPED_TRACE(WideToUtf8(Control->Name()));
        // The window is asked for the font it draws with. The answer is null for a control that
        // was never given one and uses the system font, which the assertion below catches.
        const auto Handle = reinterpret_cast<HFONT>(SendMessageW(Control->Handle(), WM_GETFONT, 0, 0));
        ASSERT_NE(Handle, nullptr);
        LOGFONTW Logical{};
        // GetObjectW returns the number of bytes it stored, so a full structure proves that the
        // handle really is a font and that the fields below were filled.
        ASSERT_EQ(GetObjectW(Handle, sizeof(Logical), &Logical), static_cast<int>(sizeof(Logical)));
        EXPECT_EQ(std::wstring(Logical.lfFaceName), L"Courier New");
        EXPECT_EQ(Logical.lfHeight, Font.Height);
        EXPECT_EQ(Logical.lfWeight, FW_BOLD);
        EXPECT_TRUE(Logical.lfItalic);
        EXPECT_FALSE(Logical.lfUnderline);
        EXPECT_EQ(Logical.lfCharSet, ANSI_CHARSET);
    }
}

TEST_F(FullForm, FieldsNameTheCreatedComponents)
{
    const std::pair<const wchar_t*, TComponent*> Fields[] = {
        {L"Memo1", Form->Memo1}, {L"Button1", Form->Button1}, {L"Timer1", Form->Timer1}};
    for (const auto& [Name, Field] : Fields) {
        SCOPED_TRACE(WideToUtf8(Name));
        ASSERT_NE(Field, nullptr);
        // The field and the lookup by name must lead to the same object, not to two components of
        // one name.
        EXPECT_EQ(Form->FindComponent(Name), Field);
        EXPECT_EQ(Field->Owner(), Form.get());
    }
    EXPECT_EQ(Form->Components().size(), 3u);
    // The timer is no control: only the two windowed ones are placed on the form.
    EXPECT_EQ(Form->Controls(), (std::vector<TWinControl*>{Form->Memo1, Form->Button1}));
    EXPECT_EQ(Form->Memo1->Parent(), Form.get());
}

TEST_F(FullForm, BoundHandlersReachTheFormWithTheirSender)
{
    // The click comes before Show, so the handler must work on a form that is not visible yet, and
    // Calls must list the button first.
    Form->Button1->Click();
    Form->Show();
    // The size is asserted before the elements are indexed. This test has pumped no messages yet,
    // and timer ticks arrive through a message loop, so the running timer does not add a third
    // call.
    ASSERT_EQ(Form->Calls.size(), 2u);
    EXPECT_EQ(Form->Calls[0], std::make_pair(std::wstring(L"Button1Click"), static_cast<TObject*>(Form->Button1)));
    EXPECT_EQ(Form->Calls[1], std::make_pair(std::wstring(L"FormShow"), static_cast<TObject*>(Form.get())));

    // A real click of the shown button comes back through the form's window.
    Form->Calls.clear();
    // BM_CLICK makes the button notify its parent window, and the form has to pass that on to the
    // right control. SendMessageW returns after the handling is done, so Calls can be read at
    // once.
    SendMessageW(Form->Button1->Handle(), BM_CLICK, 0, 0);
    ASSERT_EQ(Form->Calls.size(), 1u);
    EXPECT_EQ(Form->Calls[0].first, L"Button1Click");

    // The timer's handler runs from the message loop.
    Form->Calls.clear();
    // Pumps messages until the handler has been recorded. Just the first call is examined below,
    // so the check does not depend on how many ticks arrive.
    ASSERT_TRUE(PumpUntil([&] { return !Form->Calls.empty(); })) << "no tick";
    EXPECT_EQ(Form->Calls[0], std::make_pair(std::wstring(L"Timer1Timer"), static_cast<TObject*>(Form->Timer1)));
}

TEST(FormBinder, ComponentWithoutFieldIsStillCreatedAndOwned)
{
    const auto Form = ReadTestForm(TestForm("  object Memo2: TMemo\n  end\n"));
    // The cast gives null both for a missing component and for one of another class, so one
    // assertion covers both.
    auto* Memo = dynamic_cast<TMemo*>(Form->FindComponent(L"Memo2"));
    ASSERT_NE(Memo, nullptr);
    EXPECT_EQ(Memo->Parent(), Form.get());
    EXPECT_EQ(Form->Memo1, nullptr);
}

// One text is used for the form's colour and for its font's colour, so both properties must read
// it alike.
struct TColorCase {
    std::string Text;
    TColor Expected;
};

// Numbers hold blue in the high byte and red in the low one: $0000FF is red, and 16711680, which
// is 0xFF0000, is blue. The negative number -16777201 is 0xFF00000F in 32 bits, whose low byte 15
// is the system's index for the button face.
TEST(FormBinder, ReadsColourNamesAndNumbers)
{
    const std::vector<TColorCase> Cases = {
        {"clBtnFace", clBtnFace},
        {"clWindow", clWindow},
        {"clWindowText", clWindowText},
        {"clBlack", clBlack},
        {"clWhite", clWhite},
        {"$0000FF", 0x0000FF},
        {"16711680", 0xFF0000},
        // Delphi writes a system colour as a negative number when it writes it as a number.
        {"-16777201", clBtnFace},
    };
    for (const TColorCase& Case : Cases) {
        SCOPED_TRACE(Case.Text);
        const auto Form = ReadTestForm(TestForm("  Color = " + Case.Text + "\n  Font.Color = " + Case.Text + "\n"));
        EXPECT_EQ(Form->Color(), Case.Expected);
        EXPECT_EQ(Form->Font().Color, Case.Expected);
    }
}

TEST(FormBinder, ColourBeyondThirtyTwoBitsIsRejected)
{
    // No colour needs more than 32 bits; cutting such a number down would silently read a
    // different colour (4294967296 would become clBlack).
    for (const char* Number : {"4294967296", "-2147483649"}) {
        // The two numbers lie just outside 32 bits at either end: 4294967296 is one above the
        // largest unsigned value, and -2147483649 is one below the smallest signed value.
        SCOPED_TRACE(Number);
        try {
            ReadTestForm(TestForm(std::string("  Color = ") + Number + "\n"));
            // Reached when the reading succeeds. Without this line a number that was wrongly
            // accepted would let the test pass.
            ADD_FAILURE() << "no EFormError";
        } catch (const EFormError& Error) {
            EXPECT_EQ(Error.Message(), L"Line 2: Form1.Color: integer out of range");
        }
    }
}

struct TErrorCase {
    const char* Name;
    std::string Text;
    std::wstring Message;
};

TEST(FormBinder, RejectsBrokenDescriptionsNamingLineAndCause)
{
    const std::vector<TErrorCase> Cases = {
        {"unknown class", TestForm("  object Label1: TLabel\n  end\n"),
         L"Line 2: unknown class \"TLabel\" of \"Label1\""},
        {"class without factory", TestForm("  object Panel1: TWinControl\n  end\n"),
         L"Line 2: unknown class \"TWinControl\" of \"Panel1\""},
        {"unknown class deeper down",
         TestForm("  Caption = 'x'\n  object Memo1: TMemo\n    Left = 1\n  end\n"
                  "  object Button1: TButton\n    object Shape1: TShape\n    end\n  end\n"),
         L"Line 7: unknown class \"TShape\" of \"Shape1\""},
        {"unknown property of a child", TestForm("  object Memo1: TMemo\n    Caption = 'x'\n  end\n"),
         L"Line 3: unknown property \"Caption\" of \"Memo1\" (TMemo)"},
        {"unknown property of the root", TestForm("  Font.Size = 8\n"),
         L"Line 2: unknown property \"Font.Size\" of \"Form1\" (TTestForm)"},
        {"control property of a timer", TestForm("  object Timer1: TTimer\n    Left = 0\n  end\n"),
         L"Line 3: unknown property \"Left\" of \"Timer1\" (TTimer)"},
        {"line after a multi-line value",
         TestForm("  object Memo1: TMemo\n    Lines.Strings = (\n      'a'\n      'b')\n    Caption = 'x'\n  end\n"),
         L"Line 6: unknown property \"Caption\" of \"Memo1\" (TMemo)"},
        {"unknown handler", TestForm("  object Button1: TButton\n    OnClick = Button2Click\n  end\n"),
         L"Line 3: Button1.OnClick: unknown handler \"Button2Click\" of TTestForm"},
        {"unknown handler of the root", TestForm("  OnShow = FormHide\n"),
         L"Line 2: Form1.OnShow: unknown handler \"FormHide\" of TTestForm"},
        {"handler named by a string", TestForm("  OnShow = 'FormShow'\n"),
         L"Line 2: Form1.OnShow: expected the name of a handler"},
        {"number for a string", TestForm("  object Button1: TButton\n    Caption = 5\n  end\n"),
         L"Line 3: Button1.Caption: expected a string"},
        {"number for a boolean", TestForm("  object Button1: TButton\n    Enabled = 1\n  end\n"),
         L"Line 3: Button1.Enabled: expected True or False"},
        {"string for an integer", TestForm("  object Memo1: TMemo\n    Left = '8'\n  end\n"),
         L"Line 3: Memo1.Left: expected an integer"},
        {"string for a list of strings", TestForm("  object Memo1: TMemo\n    Lines.Strings = 'a'\n  end\n"),
         L"Line 3: Memo1.Lines.Strings: expected a list of strings"},
        {"identifier for a set", TestForm("  Font.Style = fsBold\n"), L"Line 2: Form1.Font.Style: expected a set"},
        {"string for a colour", TestForm("  Color = 'clRed'\n"), L"Line 2: Form1.Color: expected an identifier"},
        {"boolean for an interval", TestForm("  object Timer1: TTimer\n    Interval = True\n  end\n"),
         L"Line 3: Timer1.Interval: expected an integer"},
        {"field of another class", TestForm("  object Memo1: TButton\n  end\n"),
         L"Line 2: the field Memo1 is of class TMemo, not TButton"},
        {"duplicate name", TestForm("  object Memo1: TMemo\n  end\n  object Memo1: TMemo\n  end\n"),
         L"Line 4: duplicate component name \"Memo1\""},
        {"duplicate name under another parent",
         TestForm("  object Memo1: TMemo\n  end\n  object Button1: TButton\n    object Memo1: TMemo\n    end\n  end\n"),
         L"Line 5: duplicate component name \"Memo1\""},
        {"root of another class", "object Form1: TForm2\nend\n",
         L"Line 1: the description is of class \"TForm2\", not \"TTestForm\""},
        {"root of the base class", "\n\nobject Form1: TForm\nend\n",
         L"Line 3: the description is of class \"TForm\", not \"TTestForm\""},
        {"unknown colour", TestForm("  Color = clRed\n"), L"Line 2: Form1.Color: unknown colour \"clRed\""},
        {"unknown font colour", TestForm("  Caption = 'x'\n  Font.Color = clHotPink\n"),
         L"Line 3: Form1.Font.Color: unknown colour \"clHotPink\""},
        {"unknown font style", TestForm("  Font.Style = [fsBold, fsShadow]\n"),
         L"Line 2: Form1.Font.Style: unknown font style \"fsShadow\""},
        {"unknown character set", TestForm("  Font.Charset = KLINGON_CHARSET\n"),
         L"Line 2: Form1.Font.Charset: unknown character set \"KLINGON_CHARSET\""},
        {"integer above int", TestForm("  object Memo1: TMemo\n    Left = 2147483648\n  end\n"),
         L"Line 3: Memo1.Left: integer out of range"},
        {"integer below int", TestForm("  ClientWidth = -2147483649\n"),
         L"Line 2: Form1.ClientWidth: integer out of range"},
        {"negative interval", TestForm("  object Timer1: TTimer\n    Interval = -1\n  end\n"),
         L"Line 3: Timer1.Interval: the interval cannot be negative"},
    };
    for (const TErrorCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        try {
            ReadTestForm(Case.Text);
            ADD_FAILURE() << "no EFormError";
        } catch (const EFormError& Error) {
            // The whole message is compared, so a change of wording in the reader has to be
            // repeated in the table. A mismatch does not end the loop, and the trace above names
            // the case.
            EXPECT_EQ(Error.Message(), Case.Message);
        }
    }
}

}  // namespace

namespace {

// The layout scales with the text: a form designed at another density or text height is
// adapted to this screen, every position and size, the client area's included.
TEST(FormScaling, FollowsTheScreenDensityAndTheMeasuredTextHeight)
{
    // The cases are built from the real density, so they mean the same on any screen. At 96 they
    // are designs for 96, 96, 48 and 192 dots per inch.
    const int Screen = ScreenDensity();
    struct {
        int DesignDensity;
        // The text height that the designer's screen gave. It is the divisor of the layout factor,
        // so 10 instead of 13 enlarges the layout although the font stays the same.
        int DesignTextHeight;
    } Cases[] = {{Screen, 13}, {Screen, 10}, {Screen / 2, 13}, {Screen * 2, 13}};
    for (const auto& Case : Cases) {
        SCOPED_TRACE(testing::Message() << Case.DesignDensity << " dpi, text height " << Case.DesignTextHeight);
        auto Form = ReadTestForm(
            TestForm("  ClientWidth = 400\n  ClientHeight = 300\n  Font.Name = 'Tahoma'\n"
                     "  Font.Height = -11\n  PixelsPerInch = " +
                     std::to_string(Case.DesignDensity) + "\n  TextHeight = " + std::to_string(Case.DesignTextHeight) +
                     "\n  object Memo1: TMemo\n    Left = 20\n    Top = 40\n"
                     "    Width = 100\n    Height = 60\n  end\n"));
        // What the font measures at this density decides the factor.
        const int FontHeight = MulDiv(-11, Screen, Case.DesignDensity);
        // The description sets no style or character set, so the default arguments match it.
        const int TextHeight = MeasuredTextHeight(FontHeight, L"Tahoma");
        // Density acts on the layout through the font alone. A design for half the screen's
        // density doubles the font height from -11 to -22, and the taller text then enlarges the
        // layout. With a measured height of 16 and a design height of 10, a left edge of 20
        // becomes 32 and a client height of 300 becomes 480.
        const auto Scaled = [&](int Value) { return MulDiv(Value, TextHeight, Case.DesignTextHeight); };

        EXPECT_EQ(Form->Font().Height, FontHeight);
        RECT Client{};
        GetClientRect(Form->Handle(), &Client);
        EXPECT_EQ(Client.right, Scaled(400));
        EXPECT_EQ(Client.bottom, Scaled(300));
        RECT Memo{};
        GetWindowRect(Form->Memo1->Handle(), &Memo);
        MapWindowPoints(HWND_DESKTOP, Form->Handle(), reinterpret_cast<POINT*>(&Memo), 2);
        EXPECT_EQ(Memo.left, Scaled(20));
        EXPECT_EQ(Memo.top, Scaled(40));
        // Position and size are rounded separately. With a factor of 14/13 the left edge 20
        // becomes 22 and the width 100 becomes 108, so the right edge is at 130, whereas scaling
        // the edge 120 itself would give 129.
        EXPECT_EQ(Memo.right - Memo.left, Scaled(100));
        EXPECT_EQ(Memo.bottom - Memo.top, Scaled(60));
    }
}

}  // namespace
