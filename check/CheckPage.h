// DeviceCheck loads and calls the library in a process of its own, the checking process: its own
// program, started again. What the library does to that process, ending it, corrupting its heap
// or hanging it holding a lock, cannot stop DeviceCheck from judging what the checking process had
// told it, and how it ended. The two share this page, and a pipe that takes the observations.
#pragma once

#include "CallWatch.h"
#include "Win32.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

// The option that makes the program the checking process, followed by the handles of the page,
// the write end of the pipe, and the events by which DeviceCheck asks for a last word at a hang
// and is told that it was sent: "--checking-process=124:88:92:96".
constexpr wchar_t CheckingProcessOption[] = L"--checking-process=";

struct TCheckPage {
    // The checking thread's calls into the library, and the library's callbacks that it runs:
    // marked there, looked at by DeviceCheck, which claims a call that hangs.
    TClaimableCallWatch Watch;

    // The last call made, written before it is marked: what DeviceCheck says of a call once the
    // checking process is gone. Name is the text that marks it on the watch, in the checking
    // process's memory: a call marked by another name is a callback of the library.
    struct TCall {
        const wchar_t* Name;
        wchar_t EntryPoint[64], Arguments[320], Phase[64];
        unsigned Number;
    } Call{};

    // The last exception raised in the checking process, on any thread, noted before any handler
    // saw it: what killed the process, when its exit code is that exception's code.
    struct TException {
        std::atomic_flag Writing;  // held while a thread notes one
        unsigned long Code;
        unsigned long Thread;
        wchar_t Place[96];  // "qelapi2.dll+0x1C47", or the bare address outside the modules named
    } Exception{};
};
