// What the checker finds wrong with a library, each kind under an id that stays the same from one
// version to the next: a maker looks it up in the table of docs/checking-a-library.md, which tells how to fix it, and
// a library's build can pick findings by it from the JSON report.
#pragma once

namespace Finding {

constexpr const char* CannotLoad = "DC-LOAD-001";             // the load fails
constexpr const char* MissingEntryPoints = "DC-EXP-001";      // an entry point is missing
constexpr const char* CConvention = "DC-CONV-001";            // QEL_Init leaves its argument
constexpr const char* WrongArgumentRemoval = "DC-CONV-002";   // QEL_Init removes other than 4 bytes
constexpr const char* RemovalWithoutArguments = "DC-CONV-003";  // another entry point removes bytes
constexpr const char* ChangesCallersState = "DC-STATE-001";   // registers, direction flag, FPU settings
constexpr const char* HoldsLoaderLock = "DC-STATE-002";       // a call returns holding the loader's lock
constexpr const char* HoldsCriticalSection = "DC-STATE-005";  // a call returns holding a critical section
constexpr const char* ChangesThread = "DC-STATE-003";         // the caller thread's priority or processors
constexpr const char* LeavesMessagesOrWindows = "DC-STATE-004";  // messages or windows on the caller's thread
constexpr const char* PostsQuit = "DC-STATE-006";             // a call posts WM_QUIT on the caller's thread
constexpr const char* DispatchesCallersMessages = "DC-STATE-007";  // a call runs a message loop of its own
constexpr const char* SlowStatus = "DC-CALLS-001";            // 1 in 100 calls of QEL_GetStatus over 10 ms
constexpr const char* FaultsOutOfOrder = "DC-ORDER-001";    // a call faulted in another order of calls
constexpr const char* Hangs = "DC-HANG-001";                  // the load or a call did not return
constexpr const char* EndsTheProcess = "DC-END-001";          // the checking process ended with an exit code
constexpr const char* KilledByException = "DC-END-002";       // an exception that nothing caught ended it
constexpr const char* BreaksTheProcess = "DC-END-003";        // ended with no handler run: heap, stack, fail-fast
constexpr const char* FaultInCall = "DC-FAULT-001";           // a call left an exception unhandled
constexpr const char* FaultInThread = "DC-FAULT-002";         // a thread of the library faulted
constexpr const char* ThreadFaultRepeats = "DC-FAULT-003";    // many threads faulted alike
constexpr const char* EndsItsCaller = "DC-FAULT-004";         // a call would have ended the process or its thread
constexpr const char* ThreadsOutliveUnload = "DC-UNLOAD-001";  // threads run on in the unloaded image
constexpr const char* StaysLoaded = "DC-UNLOAD-002";           // FreeLibrary leaves the image loaded
constexpr const char* LeavesResources = "DC-UNLOAD-003";       // handles or GDI/USER objects left behind
constexpr const char* Grows = "DC-RES-001";                   // a resource grows with the calls

// The one-line fix of the finding Id, as the report gives it with each finding.
const wchar_t* FixFor(const char* Id);

}  // namespace Finding
