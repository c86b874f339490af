// Exceptions and the text helpers that every unit of the library shares.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Root of every failure the library and the program report. It does not derive from
// std::exception on purpose: start-up shows an Exception with its message and anything else,
// a standard exception included, as an empty box, and the message loop does the same. Apart,
// "catch (const Exception&)" takes ours and nothing else, and no handler of the standard kind can
// take ours by mistake.
class Exception {
public:
    explicit Exception(std::wstring Message) : FMessage(std::move(Message)) {}
    virtual ~Exception() = default;

    const std::wstring& Message() const { return FMessage; }

private:
    std::wstring FMessage;
};

// The silent exception: it unwinds like any other but is never shown.
class EAbort : public Exception {
public:
    EAbort() : Exception(L"Operation aborted") {}
};

class EInvalidOperation : public Exception {
public:
    using Exception::Exception;
};

// A malformed form description, or one that names something the library does not know.
class EFormError : public Exception {
public:
    using Exception::Exception;
};

// A failed system call; the message carries the system's own reason.
class EOSError : public Exception {
public:
    using Exception::Exception;
};

// An exception that code called under the fault guard (FaultGuard.h) left unhandled: a processor
// fault (access violation, division by zero, stack overflow, ...) or a software exception. A
// repeat is one of the same kind as the last from the same function, with no normal return
// between them: a function that faults at every call is shown once, not at every call.
class EExternal : public Exception {
public:
    explicit EExternal(std::wstring Message, bool Repeat = false, unsigned long Code = 0,
                       const void* Address = nullptr)
        : Exception(std::move(Message)), FRepeat(Repeat), FCode(Code), FAddress(Address)
    {
    }

    bool Repeat() const { return FRepeat; }
    // The exception's code and where it was raised; 0 and null where it has none.
    unsigned long Code() const { return FCode; }
    const void* Address() const { return FAddress; }

private:
    bool FRepeat;
    unsigned long FCode;
    const void* FAddress;
};

class EAccessViolation : public EExternal {
public:
    using EExternal::EExternal;
};

class EDivByZero : public EExternal {
public:
    using EExternal::EExternal;
};

// Runs an action when the scope ends, however it ends.
template <class TAction>
class TScopeExit {
public:
    explicit TScopeExit(TAction Action) : FAction(std::move(Action)) {}
    TScopeExit(const TScopeExit&) = delete;
    TScopeExit& operator=(const TScopeExit&) = delete;
    ~TScopeExit() { FAction(); }

private:
    TAction FAction;
};

// The one conversion pair between UTF-8 and UTF-16.
std::wstring Utf8ToWide(std::string_view Text);
std::string WideToUtf8(std::wstring_view Text);

// Value in upper-case hexadecimal, at least Digits long, without a prefix: IntToHex(0x1AB, 4) is
// "01AB". Both widths: the library's text is wide, JSON and the image reader's messages narrow.
std::string IntToHex(std::uint64_t Value, int Digits);
std::wstring IntToHexW(std::uint64_t Value, int Digits);

// A message put together from its pieces, in one place rather than at every call.
std::wstring Concat(std::initializer_list<std::wstring_view> Pieces);
std::string Concat(std::initializer_list<std::string_view> Pieces);

// Items with Separator between each two: "a; b; c".
std::wstring Joined(const std::vector<std::wstring>& Items, std::wstring_view Separator);

// Items as a sentence lists them: "EBX", "EBX and ESI", "EBX, ESI and EDI".
std::wstring ListOf(const std::vector<std::wstring>& Items);

// Text in double quotes, as messages quote names and paths; narrow text is UTF-8.
std::wstring Quoted(std::wstring_view Text);
std::wstring Quoted(std::string_view Text);

// The text of the error box: a full stop is added when the message is not empty and its last
// character sorts after ".". Messages ending in ".", ")", "!" or a space stay as they are.
std::wstring ErrorBoxText(std::wstring_view Message);

// The system's description of an error code, without the trailing line break.
std::wstring SysErrorMessage(unsigned long ErrorCode);
