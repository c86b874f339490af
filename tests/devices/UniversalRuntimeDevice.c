// A stand-in for qelapi2.dll as Microsoft's compilers build libraries: bound to the universal C
// runtime (ucrtbase.dll) rather than to the one that mingw-w64 code shares, and written in C so
// that it needs nothing else. Its QEL_GetStatus calls that runtime's abort(), as a failed
// assertion would, or with CALLS_EXIT its exit(7), as a library that gives up on its device may.
#include <windows.h>

#ifdef CALLS_EXIT
void __cdecl exit(int);
#else
void __cdecl abort(void);
#endif

BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, void* Reserved)
{
    (void)Instance;
    (void)Reason;
    (void)Reserved;
    return TRUE;
}

__declspec(dllexport) int __stdcall QEL_Init(int Mode)
{
    (void)Mode;
    return 0;
}

__declspec(dllexport) int __stdcall Mode_SwitchToAT(void)
{
    return 0;
}

__declspec(dllexport) int __stdcall QEL_Restart(void)
{
    return 0;
}

__declspec(dllexport) int __stdcall QEL_GetStatus(void)
{
#ifdef CALLS_EXIT
    exit(7);
#else
    abort();
#endif
    return 0;
}
