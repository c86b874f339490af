// The program's stand-ins for what outside code imports to set timer callbacks and hooks: on a
// thread whose callbacks are guarded (GuardCallbacksOfOutsideCode), each of outside code's goes
// through the guard. Each takes the system's function that it stands in for.
#pragma once

#include "Win32.h"

UINT_PTR GuardedSetTimer(decltype(&::SetTimer) SetTimer, HWND Window, UINT_PTR Id, UINT Elapse, TIMERPROC Callback);
HHOOK GuardedSetWindowsHookEx(decltype(&::SetWindowsHookExW) SetWindowsHookEx, int Kind, HOOKPROC Procedure,
                              HINSTANCE Module, DWORD Thread);
// The hook is gone: its procedure's place is free for another.
void ForgetGuardedHook(HHOOK Hook);
