// The program's entry: creates the device test window and runs the message loop.
#include "Application.h"
#include "Test.h"

#include <windows.h>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    try {
        Application->Initialize();
        Application->CreateForm(Form2);
        Application->Run();
    } catch (const Exception& Error) {
        Application->ShowException(Error);
    } catch (...) {
        // Whatever else escaped has no message to show: report it as an empty one.
        try {
            throw Exception(L"");
        } catch (const Exception& Error) {
            Application->ShowException(Error);
        }
    }
    // The library's DllMain runs now, while the watchdog can still see it hang.
    try {
        ReleaseDeviceLibrary();
    } catch (const Exception& Error) {
        Application->ShowException(Error);
    }
    // The library has had its DllMain; what it may have left behind (a thread of its own, a
    // pinned copy of itself) must not hold up the end, which no thread of ours watches any more.
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}
