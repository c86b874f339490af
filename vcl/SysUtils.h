// Exceptions and the text helpers that every unit of the library shares.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

// Root of every failure the library and the program report. It does not derive from
// std::exception on purpose: "not an Exception" then means exactly that.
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
    EOSError(std::wstring Message, unsigned long ErrorCode) : Exception(std::move(Message)), FErrorCode(ErrorCode) {}
    unsigned long ErrorCode() const { return FErrorCode; }

private:
    unsigned long FErrorCode;
};

// A processor fault (access violation, division by zero, ...) inside a guarded call.
class EExternal : public Exception {
public:
    EExternal(std::wstring Message, unsigned long ExceptionCode)
        : Exception(std::move(Message)), FExceptionCode(ExceptionCode)
    {
    }
    unsigned long ExceptionCode() const { return FExceptionCode; }

private:
    unsigned long FExceptionCode;
};

class EAccessViolation : public EExternal {
public:
    using EExternal::EExternal;
};

class EDivByZero : public EExternal {
public:
    using EExternal::EExternal;
};

// Runs Thunk(Context) so that a processor fault inside it, however deep in code of others,
// comes back as an EExternal thrown from here, with the stack and floating-point state intact.
void RunGuarded(void (*Thunk)(void* Context), void* Context);

// Calls a function of outside code under the fault guard and returns its result.
template <class TFunction, class... TArgs>
auto CallGuarded(TFunction Function, TArgs... Args)
{
    using TResult = decltype(Function(Args...));
    if constexpr (std::is_void_v<TResult>) {
        auto Call = [&] { Function(Args...); };
        RunGuarded([](void* Context) { (*static_cast<decltype(Call)*>(Context))(); }, &Call);
    } else {
        TResult Result{};
        auto Call = [&] { Result = Function(Args...); };
        RunGuarded([](void* Context) { (*static_cast<decltype(Call)*>(Context))(); }, &Call);
        return Result;
    }
}

// The one conversion pair between UTF-8 and UTF-16.
std::wstring Utf8ToWide(std::string_view Text);
std::string WideToUtf8(std::wstring_view Text);

// The text of the error box: a full stop is added when the message is not empty and its last
// character sorts after ".". Messages ending in ".", ")", "!" or a space stay as they are.
std::wstring ErrorBoxText(std::wstring_view Message);

// The system's description of an error code, without the trailing line break.
std::wstring SysErrorMessage(unsigned long ErrorCode);
