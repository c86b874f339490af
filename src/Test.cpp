// The device test window.
#include "Test.h"

#include "DynLibs.h"
#include "FaultGuard.h"

#include <windows.h>

#include <string>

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

namespace {

const char* const LibraryName = "qelapi2.dll";

// How messages name the library: "qelapi2.dll", in quotes.
std::wstring QuotedLibraryName()
{
    return Quoted(Utf8ToWide(LibraryName));
}

// The package that holds this program built for the other bitness.
#if defined(_WIN64)
const wchar_t* const OtherBitnessPackage = L"" DEVICETEST_PACKAGE_32;
#else
const wchar_t* const OtherBitnessPackage = L"" DEVICETEST_PACKAGE_64;
#endif

[[noreturn]] void ThrowLoadFailure(unsigned long ErrorCode, const TLoadFault& Fault)
{
    const TLoadFailure Failure = ExplainLoadFailure(LibraryName, ErrorCode, Fault);
    std::wstring Message = L"Cannot load the device library " + QuotedLibraryName() + L": " + Failure.Reason;
    if (Failure.Kind == TLoadFailure::TKind::LibraryOfOtherBitness)
        Message += L" Use " + std::wstring(OtherBitnessPackage) + L" for it.";
    throw Exception(Message);
}

}  // namespace

void TForm2::FormShow(TObject* Sender)
{
    (void)Sender;
    // Loaded by its bare name, so the system's search order applies; never unloaded. Its
    // initialisation is a call into it like any other, under the fault guard.
    TLoadFault Fault;
    const auto Library = static_cast<HMODULE>(LoadLibraryWatched(LibraryName, Fault));
    if (!Library)
        ThrowLoadFailure(GetLastError(), Fault);
    SetModuleRole(Library, L"the device library");
    const auto Init = EntryPoint<TQEL_Init>(Library, "QEL_Init");
    const auto SwitchToAT = EntryPoint<TMode_SwitchToAT>(Library, "Mode_SwitchToAT");
    const auto GetStatus = EntryPoint<TQEL_GetStatus>(Library, "QEL_GetStatus");
    const auto Restart = EntryPoint<TQEL_Restart>(Library, "QEL_Restart");

    // A library that lacks an entry point is not used at all: nothing may be called through
    // a missing one, and a half-bound device would only mislead.
    std::wstring Missing;
    const std::pair<bool, const wchar_t*> Found[] = {{Init != nullptr, L"QEL_Init"},
                                                     {SwitchToAT != nullptr, L"Mode_SwitchToAT"},
                                                     {GetStatus != nullptr, L"QEL_GetStatus"},
                                                     {Restart != nullptr, L"QEL_Restart"}};
    for (const auto& [Present, Name] : Found)
        if (!Present)
            Missing += (Missing.empty() ? L"" : L", ") + std::wstring(Name);
    if (!Missing.empty())
        throw Exception(L"The device library " + QuotedLibraryName() + L" lacks the entry points: " + Missing);

    QEL_Init = Init;
    Mode_SwitchToAT = SwitchToAT;
    QEL_GetStatus = GetStatus;
    QEL_Restart = Restart;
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
