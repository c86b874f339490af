// Soak helper: a running DeviceTest's handle, object and memory counts, or its closing and exit code.
#include <windows.h>

#include <psapi.h>
#include <winternl.h>

#include "ProcessFigures.h"

#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct TWindowSearch {
    std::wstring Program;
    HWND Found;
};

BOOL CALLBACK MatchWindow(HWND Window, LPARAM Parameter)
{
    auto& Search = *reinterpret_cast<TWindowSearch*>(Parameter);
    wchar_t ClassName[64] = {}, Caption[64] = {};
    GetClassNameW(Window, ClassName, 64);
    GetWindowTextW(Window, Caption, 64);
    if (std::wstring_view(ClassName) != L"TForm2" || std::wstring_view(Caption) != L"Form2")
        return TRUE;
    if (!Search.Program.empty()) {
        DWORD ProcessId = 0;
        GetWindowThreadProcessId(Window, &ProcessId);
        HANDLE Process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ProcessId);
        wchar_t Image[MAX_PATH * 2] = {};
        DWORD Length = static_cast<DWORD>(std::size(Image));
        const bool Named = Process && QueryFullProcessImageNameW(Process, 0, Image, &Length);
        if (Process)
            CloseHandle(Process);
        if (!Named || CompareStringOrdinal(Image, -1, Search.Program.c_str(), -1, TRUE) != CSTR_EQUAL)
            return TRUE;
    }
    Search.Found = Window;
    return FALSE;
}

// The window of the DeviceTest started from Program, or of any DeviceTest when it is empty:
// other copies may run in the same desktop.
HWND FindDeviceTestWindow(const std::wstring& Program)
{
    TWindowSearch Search{Program, nullptr};
    EnumWindows(&MatchWindow, reinterpret_cast<LPARAM>(&Search));
    return Search.Found;
}

struct TWindowCount {
    DWORD ProcessId;
    unsigned long Count;
};

BOOL CALLBACK CountChild(HWND, LPARAM Parameter)
{
    ++reinterpret_cast<TWindowCount*>(Parameter)->Count;
    return TRUE;
}

BOOL CALLBACK CountTopLevel(HWND Window, LPARAM Parameter)
{
    auto& Counted = *reinterpret_cast<TWindowCount*>(Parameter);
    DWORD Owner = 0;
    GetWindowThreadProcessId(Window, &Owner);
    if (Owner == Counted.ProcessId) {
        ++Counted.Count;
        EnumChildWindows(Window, &CountChild, Parameter);
    }
    return TRUE;
}

// The process's windows, top-level and children: those of its USER objects that any system
// can count from outside.
unsigned long WindowCount(DWORD ProcessId)
{
    TWindowCount Counted{ProcessId, 0};
    EnumWindows(&CountTopLevel, reinterpret_cast<LPARAM>(&Counted));
    return Counted.Count;
}

int PrintStatistics(HANDLE Process, DWORD ProcessId)
{
    const TProcessFigures Figures = ProcessFigures(Process, ProcessId);

    // Wine answers 0 for both; then they are unknown rather than none.
    const DWORD GdiObjects = GetGuiResources(Process, GR_GDIOBJECTS);
    const DWORD UserObjects = GetGuiResources(Process, GR_USEROBJECTS);
    const bool GuiCounted = GdiObjects != 0 || UserObjects != 0;

    const std::string Gdi = GuiCounted ? std::to_string(GdiObjects) : "n/a";
    const std::string User = GuiCounted ? std::to_string(UserObjects) : "n/a";
    std::printf("handles=%lu gdi=%s user=%s windows=%lu private_bytes=%llu\n", Figures.Handles, Gdi.c_str(),
                User.c_str(), WindowCount(ProcessId), Figures.PrivateBytes);
    return 0;
}

// Closes the window as a user would and waits up to Seconds for the process to end.
int Close(HWND Window, HANDLE Process, unsigned Seconds)
{
    PostMessageW(Window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(Process, Seconds * 1000) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "DeviceTest was still running %u s after WM_CLOSE\n", Seconds);
        return 1;
    }
    DWORD ExitCode = 0;
    GetExitCodeProcess(Process, &ExitCode);
    std::printf("exit_code=%lu\n", ExitCode);
    return ExitCode == 0 ? 0 : 1;
}

}  // namespace

// Usage: ProcessStats [--close[=SECONDS]] [PROGRAM.exe]   (--close waits 10 s for the end)
int wmain(int argc, wchar_t** argv)
{
    int Next = 1;
    const std::wstring_view Option = argc > Next ? argv[Next] : L"";
    const bool Closing = Option == L"--close" || Option.starts_with(L"--close=");
    unsigned CloseSeconds = 10;
    if (Closing) {
        if (Option.starts_with(L"--close="))
            CloseSeconds = static_cast<unsigned>(std::wcstoul(argv[Next] + 8, nullptr, 10));
        ++Next;
    }
    const std::wstring Program = argc > Next ? argv[Next] : L"";
    HWND Window = FindDeviceTestWindow(Program);
    if (!Window) {
        std::fprintf(stderr, "no DeviceTest window (TForm2 \"Form2\") is open%s\n",
                     Program.empty() ? "" : " for that program");
        return 2;
    }
    DWORD ProcessId = 0;
    GetWindowThreadProcessId(Window, &ProcessId);
    HANDLE Process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, ProcessId);
    if (!Process) {
        std::fprintf(stderr, "cannot open process %lu: error %lu\n", ProcessId, GetLastError());
        return 2;
    }
    const int Result = Closing ? Close(Window, Process, CloseSeconds) : PrintStatistics(Process, ProcessId);
    CloseHandle(Process);
    return Result;
}
