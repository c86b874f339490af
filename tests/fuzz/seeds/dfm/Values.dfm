inherited Form1: TForm1
  Left = -9223372036854775808
  Top = $7FFFFFFF
  Caption = 'It''s ' + #39'quoted'#39 +
    ' and long'#$263A
  Enabled = False
  Font.Style = [fsBold, fsItalic]
  Anchors = []
  OnClick = Form1Click
  inline Frame1: TFrame1
    object Memo1: TMemo
      Lines.Strings = (
        'one'
        'two')
    end
  end
end
