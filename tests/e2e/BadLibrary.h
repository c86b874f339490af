// The end-to-end cases of a bad library: what it is and does, and what the box must say. Each
// theme's cases are listed in a file of their own, and one suite runs them all in this order.
#pragma once

#include "EndToEnd.h"

#include <ostream>
#include <string>
#include <vector>

enum class TLibrary { Missing, TextFile, OtherBitness, OtherBitnessInSystemFolder, Foreign, Recording, Scripted };

struct TBadLibraryCase {
    const char* Name;
    TLibrary Library;
    // The recording variant's folder, or the line for the scripted device's fault.txt.
    const char* Detail;
    bool FaultsOnClick;
    const wchar_t* TextStart;
    const wchar_t* TextContains;
    // The scripted device's calls, polls aside, once the box is there: a fault ends the handler.
    std::vector<std::string> Calls;
    // Libraries that the recording variant needs, put beside it: paths below the devices' folder.
    std::vector<const wchar_t*> Beside = {};
    // How the box starts instead under Wine, whose loader binds a missing import to a stub that
    // raises an exception when called, where Windows refuses to load the library.
    const wchar_t* TextStartUnderWine = nullptr;
    // The box comes from the message loop once the window is shown, and so belongs to it, rather
    // than to the application's window, which owns what fails while the window is being shown.
    bool ShownLater = false;
    // How a second box starts, for a failure that waited for the first box's OK; it has the
    // first one's owner.
    const wchar_t* ThenStart = nullptr;
    // The case needs the caller to remove the arguments, as on i686 alone.
    bool CallerRemovesArgumentsOnlyOnI686 = false;
};

void PrintTo(const TBadLibraryCase& Case, std::ostream* Stream);

inline const wchar_t* const CannotLoad = L"Cannot load the device library \"qelapi2.dll\": ";
inline const wchar_t* const OfTheOtherBitness =
    sizeof(void*) == 8 ? L"\\qelapi2.dll\" is a 32-bit library; DeviceTest is a 64-bit program. Use DeviceTest-"
                       : L"\\qelapi2.dll\" is a 64-bit library; DeviceTest is a 32-bit program. Use DeviceTest-";
inline const wchar_t* const AccessViolation = L"Access violation at address ";
inline const wchar_t* const InTheLibrary = L"in module qelapi2.dll";
inline const wchar_t* const AbortCalled =
    L"Call of abort() (a failed assertion, or a C++ exception that nothing caught) at address ";
inline const wchar_t* const BrokenRegisters =
    sizeof(void*) == 4
        ? L"QEL_GetStatus of qelapi2.dll does not preserve registers EBX, ESI, EDI and EBP and returns with the "
          L"direction flag set. DeviceTest protects itself, but other programs that use this library may crash."
        : L"QEL_GetStatus of qelapi2.dll does not preserve registers RBX, RBP, RSI, RDI, R12, R13, R14, R15, XMM6, "
          L"XMM7, XMM8, XMM9, XMM10, XMM11, XMM12, XMM13, XMM14 and XMM15 and returns with the direction flag set. "
          L"DeviceTest protects itself, but other programs that use this library may crash.";

// The library cannot be used at all: it is missing, is no library, is of the other bitness, lacks
// what it needs or an entry point.
std::vector<TBadLibraryCase> LoadFailureCases();
// A call into the library faults, or breaks the rules of the calling convention.
std::vector<TBadLibraryCase> FaultInACallCases();
// The library would end the process or its caller's thread, or quit the message loop.
std::vector<TBadLibraryCase> EndingCases();
// The library's own threads, window procedures, timer callbacks and hooks fault, outside every call.
std::vector<TBadLibraryCase> FaultOutsideCallsCases();
