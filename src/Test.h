// The device test window: binds the device library when shown, polls its status and restarts it.
#pragma once

#include "DeviceLibrary.h"
#include "ExtCtrls.h"
#include "Forms.h"
#include "StdCtrls.h"

class TForm2 : public TForm {
public:
    TMemo* Memo1 = nullptr;
    TButton* Button1 = nullptr;
    TTimer* Timer1 = nullptr;

    void FormShow(TObject* Sender);
    void Timer1Timer(TObject* Sender);
    void Button1Click(TObject* Sender);

    explicit TForm2(TComponent* Owner) : TForm(Owner) {}

    std::wstring_view ClassName() const override { return L"TForm2"; }
    bool SetPublishedField(std::wstring_view Name, TComponent* Component) override;
    TNotifyEvent FindPublishedMethod(std::wstring_view Name) override;

private:
    static const TFieldTable<TForm2> Fields;
    static const THandlerTable<TForm2> Handlers;
};

extern TForm2* Form2;

// The device library's entry points, bound when the window is shown; null until then.
extern TQEL_Init QEL_Init;
extern TMode_SwitchToAT Mode_SwitchToAT;
extern TQEL_GetStatus QEL_GetStatus;
extern TQEL_Restart QEL_Restart;

// Unbinds the entry points and unloads the device library, for the program's end.
void ReleaseDeviceLibrary();
