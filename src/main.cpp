// The program's entry: creates the device test window and runs the message loop.
#include "Forms.h"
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
    return 0;
}
