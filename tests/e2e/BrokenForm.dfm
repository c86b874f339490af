object Form2: TForm2
  Left = 0
  Top = 0
  Caption = 'Form2
  ClientHeight = 293
  ClientWidth = 426
end
