// abort() of outside code: the SIGABRT handlers that turn it into a fault of the guarded call,
// or of the thread of outside code's that called it, in each C runtime that outside code uses.
#include "GuardInternals.h"

#include "Faults.h"
#include "Modules.h"

#include <csignal>

// Outside code whose runtime meets a failure that it cannot handle calls the C runtime's abort(),
// which ends the whole program: a failed assertion, or on i686 any C++ exception that leaves it,
// since there each module's runtime unwinds only the frames of its own module. abort() raises
// SIGABRT first, and inside a guarded call the handler turns it into an exception that the guard
// catches; on a thread of outside code's whose faults end just that thread, into one that ends
// the thread. Anywhere else abort() goes on as before.
//
// Each C runtime keeps its own handlers: the handler is set in the one that the program shares
// with libraries built with mingw-w64 (msvcrt.dll), and in the universal one that libraries built
// with Microsoft's compilers since 2015 use (ucrtbase.dll). The latter is loaded from the system
// folder for that, before any library, so that an abort() in a library's initialisation is caught
// as well; where it does not exist, no library can use it.
namespace {

using TSignalHandler = void (*)(int);
using TSignalFunction = TSignalHandler(__cdecl*)(int, TSignalHandler);
TSignalFunction RuntimeSignals[] = {&signal, nullptr};

void CatchAbort(int);

void SetAbortHandlers()
{
    for (const TSignalFunction Signal : RuntimeSignals)
        if (Signal)
            Signal(SIGABRT, &CatchAbort);
}

void CatchAbort(int)
{
    TGuardThreadState& Thread = GuardThreadState;
    // A second abort() while the first is on its way to the guard (from a frame of the code's
    // that allows no exception through, say) would only repeat itself.
    if (Thread.Aborting || !(Thread.GuardedCalls || CatchesFaultsOfThisThread()))
        return;
    Thread.Aborting = true;
    SetAbortHandlers();  // a runtime forgets its handler once it has called it
    RaiseException(AbortInOutsideCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

}  // namespace

bool CatchAbortInEveryRuntime()
{
    if (const HMODULE Universal = LoadLibraryExW(L"ucrtbase.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32))
        RuntimeSignals[1] = SystemFunction<TSignalFunction>(Universal, "signal");
    SetAbortHandlers();
    return true;
}
