// The libraries that a device library may need: a driver (qeldrv.dll, with or without its
// function), a middle layer (qelmid.dll) that needs the driver in turn, and a stand-in for a
// runtime that Windows finds side by side rather than along the search order (mfc90.dll, one of
// Visual C++ 2008's, which Wine does not keep in its system folder as it does the others). Their functions use the C calling convention, whose names the import
// libraries keep undecorated.
#if defined(SIDE_BY_SIDE_RUNTIME)
extern "C" __declspec(dllexport) int __cdecl RuntimeHelper()
{
    return 0;
}
#elif defined(MIDDLE)
extern "C" __declspec(dllimport) int __cdecl QELDRV_Open();

extern "C" __declspec(dllexport) int __cdecl QELMID_Open()
{
    return QELDRV_Open();
}
#else
#if !defined(WITHOUT_QELDRV_Open)
extern "C" __declspec(dllexport) int __cdecl QELDRV_Open()
{
    return 0;
}
#endif

// An older driver has this one only.
extern "C" __declspec(dllexport) int __cdecl QELDRV_Version()
{
    return 1;
}
#endif
