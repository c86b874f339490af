/* Forwards two exported functions to two imported system calls, giving the library both imports
   and exports. */
__declspec(dllimport) unsigned long __stdcall GetTickCount(void);
__declspec(dllimport) void __stdcall Sleep(unsigned long);
__declspec(dllexport) unsigned long __stdcall TinyTicks(void) { return GetTickCount(); }
__declspec(dllexport) void __stdcall TinyNap(unsigned long Milliseconds) { Sleep(Milliseconds); }
