// DeviceCheck's side of the checking process: it starts the process, takes its observations as
// they come, and watches its calls. When one hangs, it asks for a last word, writes the process's
// dump and ends it; when the process ends before its work is done, it notes how and where.
#pragma once

#include "CheckPage.h"
#include "Observations.h"
#include "Win32.h"

#include <optional>
#include <string>

class TCheckingProcess {
public:
    // Starts the program again as the checking process, with Arguments, DeviceCheck's own, for
    // the options of the check. What it tells goes into Seen.
    TCheckingProcess(const std::wstring& Arguments, TObservations& Seen);
    // Ends the process if it still runs.
    ~TCheckingProcess();
    TCheckingProcess(const TCheckingProcess&) = delete;
    TCheckingProcess& operator=(const TCheckingProcess&) = delete;

    // Takes what the process tells into Seen until it has ended: by itself, or by DeviceCheck once
    // a call has run longer than the timeout. Notes the call that hung or the early end in Seen.
    void Await();

    // The checker's own failure, in the checking process or in telling with it; empty when none.
    const std::wstring& Failure() const { return FFailure; }

private:
    static DWORD WINAPI Read(void* Process);
    void ReadMessages();
    bool ReadExactly(void* Into, DWORD Size);
    // The call that hangs, Call on the watch, claimed: the process's last word, its dump, its end.
    void EndHanging(const TCallWatch::TCall& Call);
    TEarlyEnd EarlyEnd(unsigned long ExitCode);
    // The last call that the page describes, its texts kept.
    TCallInProgress LastCall() const;
    // Text in the checking process's memory, while it runs.
    std::wstring TextOfProcess(const wchar_t* Address) const;

    // How often the process's calls are looked at: a call that hangs is given up at most this
    // much after its timeout.
    static constexpr DWORD LookInterval = 50;  // ms

    TObservations& FObserved;
    TKernelHandle FMapping, FPipe, FAsked, FAnswered, FReader, FJob;
    TCheckPage* FPage = nullptr;
    TStartedProcess FProcess;
    bool FFinished = false;  // its last word said that its work is done
    std::optional<TCallInProgress> FHung;
    std::wstring FHangDump;
    std::wstring FFailure;
};
