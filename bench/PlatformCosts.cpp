// What the platform charges any watchdog of calls that hang, whatever its design: an idle thread
// of the program's own (its private bytes, and the time until it runs), or a process of its own
// (the time that the starting thread waits in CreateProcessW, the first time and later). Prints
// the medians of a few samples; run with --exit, it is the process that it starts.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int Samples = 9;

double Milliseconds()
{
    LARGE_INTEGER Counter{}, Frequency{};
    QueryPerformanceCounter(&Counter);
    QueryPerformanceFrequency(&Frequency);
    return static_cast<double>(Counter.QuadPart) * 1000.0 / static_cast<double>(Frequency.QuadPart);
}

double Median(std::vector<double> Values)
{
    std::nth_element(Values.begin(), Values.begin() + Values.size() / 2, Values.end());
    return Values[Values.size() / 2];
}

double PrivateKb()
{
    PROCESS_MEMORY_COUNTERS Counters{};
    Counters.cb = sizeof(Counters);
    GetProcessMemoryInfo(GetCurrentProcess(), &Counters, sizeof(Counters));
    return static_cast<double>(Counters.PagefileUsage) / 1024.0;
}

HANDLE Running = nullptr;

DWORD WINAPI Idle(void*)
{
    SetEvent(Running);
    Sleep(INFINITE);
    return 0;
}

}  // namespace

int wmain(int Count, wchar_t** Arguments)
{
    if (Count > 1 && std::wcscmp(Arguments[1], L"--exit") == 0)
        return 0;
    Running = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::vector<double> ThreadKb, ThreadMs;
    for (int Sample = 0; Sample < Samples; ++Sample) {
        const double Before = PrivateKb(), Start = Milliseconds();
        // Reserved, not committed, as the watchdog's own would be.
        const HANDLE Thread = CreateThread(nullptr, 64 * 1024, &Idle, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!Thread)
            return 1;
        WaitForSingleObject(Running, INFINITE);
        ThreadMs.push_back(Milliseconds() - Start);
        ThreadKb.push_back(PrivateKb() - Before);
        CloseHandle(Thread);
    }

    wchar_t Program[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, Program, MAX_PATH);
    std::vector<double> ProcessMs;
    for (int Sample = 0; Sample < Samples; ++Sample) {
        std::wstring CommandLine = L"\"" + std::wstring(Program) + L"\" --exit";
        STARTUPINFOW Startup{};
        Startup.cb = sizeof(Startup);
        PROCESS_INFORMATION Started{};
        const double Start = Milliseconds();
        if (!CreateProcessW(Program, CommandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &Startup,
                            &Started))
            return 1;
        ProcessMs.push_back(Milliseconds() - Start);
        WaitForSingleObject(Started.hProcess, INFINITE);
        CloseHandle(Started.hThread);
        CloseHandle(Started.hProcess);
    }
    const double FirstProcessMs = ProcessMs.front();
    ProcessMs.erase(ProcessMs.begin());
    std::printf("Platform: an idle thread adds %.0f KB of private bytes and runs after %.1f ms (median of %d); a "
                "process start\nkeeps its starter waiting %.1f ms in CreateProcessW the first time, %.1f ms later "
                "(median of %d)\n",
                Median(ThreadKb), Median(ThreadMs), Samples, FirstProcessMs, Median(ProcessMs), Samples - 1);
    return 0;
}
