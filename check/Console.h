// Text out of a console program: to a console as it is, to a file or a pipe as UTF-8 with CRLF
// line ends, as Windows' own tools write it.
#pragma once

#include <windows.h>

#include <string>

// Whether Output is a console, where text is shown rather than kept.
bool IsConsole(HANDLE Output);

// Writes Text, whose lines end in "\n", to Output.
void WriteText(HANDLE Output, const std::wstring& Text);

// Tells of a failure of the checker itself on the standard error: "DeviceCheck: Message."
void WriteFailure(const std::wstring& Message);

// What the exception being handled says, whatever its kind.
std::wstring CurrentExceptionText();

// A one-line progress indicator on the standard error, redrawn in place; where the standard
// error is no console it shows nothing. It shows at most a few times a second, so that it may
// be told of every call.
class TProgress {
public:
    TProgress();
    ~TProgress();
    TProgress(const TProgress&) = delete;
    TProgress& operator=(const TProgress&) = delete;

    void Show(const std::wstring& Text);
    void Clear();

private:
    HANDLE FOutput;
    bool FShown = false;
    ULONGLONG FLastShown = 0;
};
