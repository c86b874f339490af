// The libraries that a device library may need: a driver (qeldrv.dll, with or without its
// function), and a middle layer (qelmid.dll) that needs the driver in turn. Their functions use
// the C calling convention, whose names the import libraries keep undecorated.
#if defined(MIDDLE)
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
