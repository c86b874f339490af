object Form2: TForm2
  Left = 0
  Top = 0
  Caption = 'Form2'
  ClientHeight = 293
  ClientWidth = 426
  Color = clBtnFace
  Font.Charset = DEFAULT_CHARSET
  Font.Color = clWindowText
  Font.Height = -11
  Font.Name = 'Tahoma'
  Font.Style = []
  OnShow = FormShow
  PixelsPerInch = 96
  TextHeight = 13
  object Memo1: TMemo
    Left = 120
    Top = 144
    Width = 185
    Height = 89
    Lines.Strings = (
      'Press RESTART and write here :)')
    TabOrder = 0
  end
  object Button1: TButton
    Left = 104
    Top = 80
    Width = 75
    Height = 25
    Caption = 'RESTART'
    Enabled = False
    TabOrder = 1
    OnClick = Button1Click
  end
  object Timer1: TTimer
    Interval = 10
    OnTimer = Timer1Timer
  end
end
