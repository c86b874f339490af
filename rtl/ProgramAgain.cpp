/*
 * Starts the program's own file as a second process and carries over what the two share.
 * MakeSharedPage gives a mapping whose handle can be inherited, HandlesText turns such handles
 * into numbers for the arguments, and StartProgramAgain passes on both the arguments and the
 * handles. In the started process HandlesFrom turns the numbers back into handles, which works
 * because an inherited handle keeps its value there.
 */
#include "Win32.h"

#include "Modules.h"
#include "SysUtils.h"

#include <cwchar>
#include <vector>

TSharedPage MakeSharedPage(size_t Size)
{
    SECURITY_ATTRIBUTES Inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    TSharedPage Page;
    Page.Mapping.reset(
        CreateFileMappingW(INVALID_HANDLE_VALUE, &Inheritable, PAGE_READWRITE, 0, static_cast<DWORD>(Size), nullptr));
    if (!Page.Mapping)
        ThrowLastError(L"CreateFileMappingW");
    Page.View = MapViewOfFile(Page.Mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, Size);
    if (!Page.View)
        ThrowLastError(L"MapViewOfFile");
    return Page;
}

std::wstring HandlesText(std::initializer_list<HANDLE> Handles)
{
    std::wstring Text;
    for (const HANDLE Handle : Handles)
        Text += (Text.empty() ? L"" : L":") + std::to_wstring(reinterpret_cast<std::uintptr_t>(Handle));
    return Text;
}

std::vector<HANDLE> HandlesFrom(const wchar_t* Text, size_t Count)
{
    std::vector<HANDLE> Handles;
    wchar_t* Next = const_cast<wchar_t*>(Text);
    while (Handles.size() < Count) {
        // wcstoull moves Next past the digits, and the colon is then skipped. Text that runs out
        // early still gives Count entries: the missing ones are null.
        Handles.push_back(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(Next, &Next, 10))));
        if (*Next == L':')
            ++Next;
    }
    return Handles;
}

TStartedProcess StartProgramAgain(const std::wstring& Arguments, std::initializer_list<HANDLE> Inherited, HANDLE Output)
{
    const std::wstring Program = ModuleFileName(nullptr);
    std::wstring CommandLine = Concat({L"\"", Program, L"\" ", Arguments});
    // The attribute list keeps a pointer to this array, so the array must outlive the list.
    std::vector<HANDLE> Handles(Inherited);
    // The list limits inheritance to the handles in it, so Output has to be listed too.
    if (Output)
        Handles.push_back(Output);
    SIZE_T Size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &Size);
    std::vector<BYTE> Attributes(Size);
    auto* const List = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(Attributes.data());
    const bool Listed = Size && InitializeProcThreadAttributeList(List, 1, 0, &Size) &&
                        UpdateProcThreadAttribute(List, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, Handles.data(),
                                                  Handles.size() * sizeof(HANDLE), nullptr, nullptr);
    STARTUPINFOEXW Startup{};
    Startup.StartupInfo.cb = sizeof(Startup);
    Startup.lpAttributeList = Listed ? List : nullptr;
    if (Output) {
        Startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        Startup.StartupInfo.hStdOutput = Startup.StartupInfo.hStdError = Output;
    }
    PROCESS_INFORMATION Started{};
    const BOOL Made =
        CreateProcessW(Program.c_str(), CommandLine.data(), nullptr, nullptr, TRUE,
                       Listed ? EXTENDED_STARTUPINFO_PRESENT : 0, nullptr, nullptr, &Startup.StartupInfo, &Started);
    // Read before the list is deleted, as that call may change the last error.
    const DWORD Error = GetLastError();
    if (Listed)
        DeleteProcThreadAttributeList(List);
    if (!Made) {
        SetLastError(Error);
        ThrowLastError(L"CreateProcessW");
    }
    CloseHandle(Started.hThread);
    return {TKernelHandle(Started.hProcess), Started.dwProcessId};
}
