// The critical sections that a library's own code enters and leaves, counted on each thread: its
// imports of EnterCriticalSection, TryEnterCriticalSection and LeaveCriticalSection are pointed
// at counting functions of the checker's, which call the system's. A call that returns with more
// entered than left holds a lock that its caller, or any other thread of the library's, may wait
// for in vain. What the library's runtime or other libraries take on its behalf, and locks of
// other kinds, are not seen.
#pragma once

// Points Library's imports of the three functions at the counting ones. Returns how many it
// pointed: 0 when the library imports none of them.
unsigned CountCriticalSectionsOf(void* Library);

// How many more critical sections the library's code has entered on the calling thread than it
// has left.
long CriticalSectionsEnteredByLibrary();

// The critical section that the library's code entered last on the calling thread and has not
// left, for a report to name; null when it holds none, or only ones that it entered more than
// a few levels deep.
const void* CriticalSectionHeldByLibrary();
