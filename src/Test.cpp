// The device test window.
#include "Test.h"

#include "FaultGuard.h"

TForm2* Form2 = nullptr;

TQEL_Init QEL_Init = nullptr;
TMode_SwitchToAT Mode_SwitchToAT = nullptr;
TQEL_GetStatus QEL_GetStatus = nullptr;
TQEL_Restart QEL_Restart = nullptr;

// Only these names may appear in Test.dfm.
const TFieldTable<TForm2> TForm2::Fields = {
    {L"Memo1", Field(&TForm2::Memo1)}, {L"Button1", Field(&TForm2::Button1)}, {L"Timer1", Field(&TForm2::Timer1)}};
const THandlerTable<TForm2> TForm2::Handlers = {
    {L"FormShow", &TForm2::FormShow}, {L"Timer1Timer", &TForm2::Timer1Timer}, {L"Button1Click", &TForm2::Button1Click}};

bool TForm2::SetPublishedField(std::wstring_view Name, TComponent* Component)
{
    return SetFieldFromTable(*this, Fields, Name, Component);
}

TNotifyEvent TForm2::FindPublishedMethod(std::wstring_view Name)
{
    return FindMethodInTable(*this, Handlers, Name);
}

void TForm2::FormShow(TObject* Sender)
{
    (void)Sender;
    // Loaded by its bare name, so the system's search order applies; unloaded only as the
    // program ends. Its initialisation is a call into it like any other, under the fault guard.
    void* const Library = LoadDeviceLibrary(DeviceLibraryName);
    SetModuleRole(Library, L"the device library");
    const TDeviceEntryPoints Found = BindDeviceEntryPoints(Library, DeviceLibraryName);
    QEL_Init = Found.Init;
    Mode_SwitchToAT = Found.SwitchToAT;
    QEL_GetStatus = Found.GetStatus;
    QEL_Restart = Found.Restart;
    // Every call into the library goes through the fault guard: a library that crashes ends the
    // handler with an exception, shown like any other, and the window goes on working.
    CallGuarded(QEL_Init, 0);
}

void TForm2::Timer1Timer(TObject* Sender)
{
    (void)Sender;
    // Ticks run from creation, but the library is bound only at the first show.
    if (!QEL_GetStatus)
        return;
    Button1->SetEnabled(CallGuarded(QEL_GetStatus) != 0);
}

void TForm2::Button1Click(TObject* Sender)
{
    (void)Sender;
    CallGuarded(QEL_Restart);
    CallGuarded(Mode_SwitchToAT);
    Memo1->SetFocus();
}

void ReleaseDeviceLibrary()
{
    // Whatever still runs a message loop (a box at the end) must find nothing to call.
    QEL_Init = nullptr;
    Mode_SwitchToAT = nullptr;
    QEL_GetStatus = nullptr;
    QEL_Restart = nullptr;
    UnloadDeviceLibrary();
}
