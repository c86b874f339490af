/*
 * Gives the advice that goes with a finding's identifier. The table pairs each identifier with one
 * fixed text, and the lookup walks it from the top until the contents match. Nothing is built or
 * changed at run time, so the lookup needs no setup and may run on several threads at once.
 */
#include "Findings.h"

#include <string_view>

namespace {

// One row of the table. Both members point to constant text that lives as long as the program, so
// rows own nothing and free nothing.
struct TFix {
    const char* Id;
    // Some texts lean on other rows: the one for ThreadFaultRepeats names DC-FAULT-002 in its
    // words, so a change of that identifier has to be made in the text by hand, as the compiler
    // does not see the link.
    const wchar_t* Text;
};

// The same as the last column of the table in docs/checking-a-library.md, which says more.
constexpr TFix Fixes[] = {
    {Finding::CannotLoad, L"Do what the explanation says; for a failing DllMain, find out why the initialisation "
                          L"fails or faults."},
    {Finding::MissingEntryPoints, L"Export QEL_Init, QEL_GetStatus, QEL_Restart and Mode_SwitchToAT under these plain "
                                  L"names (a .def file, or --kill-at with GCC)."},
    {Finding::CConvention, L"Declare the entry points __stdcall (WINAPI) in the library's own source."},
    {Finding::WrongArgumentRemoval, L"The library's prototype of QEL_Init is wrong: it takes one int."},
    {Finding::RemovalWithoutArguments, L"Its prototype is wrong: it takes no arguments."},
    {Finding::ChangesCallersState, L"Check hand-written assembly and compiler options; restore the x87 control word "
                                   L"and MXCSR before returning."},
    {Finding::HoldsLoaderLock, L"Pair every LdrLockLoaderLock with its unlock, and load nothing from code that holds "
                               L"it."},
    {Finding::HoldsCriticalSection, L"Leave every critical section on every path out of the entry point, the error "
                                    L"paths included (a guard object does it)."},
    {Finding::ChangesThread, L"Change the priority and processors of the library's own threads only."},
    {Finding::LeavesMessagesOrWindows, L"Post to the library's own window and make its windows on a thread of its "
                                       L"own."},
    {Finding::PostsQuit, L"Never call PostQuitMessage on the caller's thread; make the library's windows on a thread "
                         L"of its own, whose loop it may end."},
    {Finding::DispatchesCallersMessages, L"Wait for the device with WaitForSingleObject, or on a thread of the "
                                         L"library's own, not with a message loop or a box on the caller's thread."},
    {Finding::SlowStatus, L"Make QEL_GetStatus return at once: read a status that another thread keeps."},
    {Finding::FaultsOutOfOrder, L"Make every entry point safe in any order: return an error before QEL_Init, let "
                                L"QEL_Init run twice and after QEL_Restart, let QEL_Restart come at any time."},
    {Finding::Hangs, L"Find what the call waits for: a lock, the device, or the loader's lock in DllMain."},
    {Finding::EndsTheProcess, L"Return an error instead of ending the process; then find what broke the stack."},
    {Finding::KilledByException, L"Look the place up in the map file; a crash reporter of the library's must not "
                                 L"end its caller's process."},
    {Finding::BreaksTheProcess, L"Find the overrun: build the library with the heap's and the stack's checks and "
                                L"check it again."},
    {Finding::FaultInCall, L"Look the place up in the library's map file; never let an exception leave an entry "
                           L"point."},
    {Finding::FaultInThread, L"Look the place up in the map file; handle failures on the library's own threads."},
    {Finding::ThreadFaultRepeats, L"As for DC-FAULT-002; also start fewer threads."},
    {Finding::EndsItsCaller, L"Return an error from the entry point instead: a library never ends its caller."},
    {Finding::ThreadsOutliveUnload, L"Keep no thread in the library's code between calls, or let each hold a "
                                    L"reference to the library and end through FreeLibraryAndExitThread."},
    {Finding::StaysLoaded, L"Free every LoadLibrary of its own, and do not pin the module."},
    {Finding::LeavesResources, L"Close in DllMain's detach what the library opened and still holds."},
    {Finding::Grows, L"Free in each call what the call takes; a second QEL_Init must not start again what the first "
                     L"started."},
};

}  // namespace

// Id must point to a null-terminated string, since its length is measured for the comparison. The
// pointer returned is to constant text, which the caller may keep and must not free.
const wchar_t* Finding::FixFor(const char* Id)
{
    // Compares characters, not addresses: equal identifiers may lie at different places in memory,
    // and comparing the bare pointers could miss them. The whole text has to match, case included,
    // so a mere prefix such as DC-FAULT-00 does not find DC-FAULT-002. Were an identifier listed
    // twice, the first row would win.
    for (const TFix& Fix : Fixes)
        if (std::string_view(Fix.Id) == Id)
            return Fix.Text;
    // An identifier without a row gives an empty text, never null, so the result can be used as a
    // string unchecked. It also means that a finding added without a row here still compiles and
    // just comes without advice.
    return L"";
}
