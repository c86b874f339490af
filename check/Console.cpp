/*
 * Sends text to a console or a file and keeps one progress line on the standard error. Both go
 * through WriteText, which picks the encoding by asking what the handle is. The progress object
 * settles that question once, at construction, and holds a null handle when there is no console.
 */
#include "Console.h"

#include "Report.h"
#include "SysUtils.h"

#include <exception>

bool IsConsole(HANDLE Output)
{
    DWORD Mode = 0;
    // The mode itself is not used: the query fails for a file or a pipe, and that answers the
    // question.
    return GetConsoleMode(Output, &Mode) != 0;
}

void WriteText(HANDLE Output, const std::wstring& Text)
{
    DWORD Written = 0;
    if (IsConsole(Output)) {
        WriteConsoleW(Output, Text.data(), static_cast<DWORD>(Text.size()), &Written, nullptr);
        return;
    }
    std::string Bytes;
    // Replacing byte by byte is sound in UTF-8, where no part of a longer character equals a line
    // feed.
    for (const char Character : WideToUtf8(Text))
        Bytes += Character == '\n' ? std::string("\r\n") : std::string(1, Character);
    WriteFile(Output, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Written, nullptr);
}

void WriteFailure(const std::wstring& Message)
{
    WriteText(GetStdHandle(STD_ERROR_HANDLE), Concat({CheckerName, L": ", ErrorBoxText(Message), L"\n"}));
}

std::wstring CurrentExceptionText()
{
    try {
        // Rethrows the exception being handled to sort it by type, so this must run inside a catch
        // handler: with none active, the program terminates.
        throw;
    } catch (const Exception& Error) {
        return Error.Message();
    } catch (const std::exception& Error) {
        return Utf8ToWide(Error.what());
    } catch (...) {
        return L"the checker failed with an exception of an unknown kind";
    }
}

TProgress::TProgress() : FOutput(IsConsole(GetStdHandle(STD_ERROR_HANDLE)) ? GetStdHandle(STD_ERROR_HANDLE) : nullptr)
{
}

TProgress::~TProgress()
{
    Clear();
}

void TProgress::Show(const std::wstring& Text)
{
    constexpr ULONGLONG Pause = 200;  // ms
    const ULONGLONG Now = GetTickCount64();
    // A text that comes too early is dropped, not queued: after one at 1000 ms, the next shows
    // from 1200 ms on. The first, or one after Clear, shows at once.
    if (!FOutput || (FShown && Now - FLastShown < Pause))
        return;
    // Pads over what a longer line before left, short of the 80 columns of a console line,
    // where writing the last one would wrap.
    std::wstring Line = L"\r" + Text.substr(0, 77);
    Line.resize(78, L' ');
    WriteText(FOutput, Line);
    FShown = true;
    FLastShown = Now;
}

void TProgress::Clear()
{
    if (!FOutput || !FShown)
        return;
    WriteText(FOutput, L"\r" + std::wstring(77, L' ') + L"\r");
    FShown = false;
}
