// Exceptions and the text helpers that every unit of the library shares.
#pragma once

#include <cstdint>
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
    using Exception::Exception;
};

// An exception that code called under the fault guard left unhandled: a processor fault
// (access violation, division by zero, stack overflow, ...) or a software exception.
class EExternal : public Exception {
public:
    using Exception::Exception;
};

class EAccessViolation : public EExternal {
public:
    using EExternal::EExternal;
};

class EDivByZero : public EExternal {
public:
    using EExternal::EExternal;
};

// Calls Function, a function of outside code, with the first Count of Arguments under the fault
// guard, and returns what it left in the result register. Any exception that the code inside
// does not handle itself, a processor fault or a software exception of any code, comes back as
// an EExternal thrown from here, with the stack and the floating-point state intact. Whether
// the function removes its own arguments or leaves them to the caller does not matter.
std::uintptr_t RunGuarded(const void* Function, const std::uintptr_t (&Arguments)[4], unsigned Count);

// Calls a function of outside code under the fault guard and returns its result. It takes up
// to four integer arguments and returns nothing, an integer or a pointer.
template <class TFunction, class... TArgs>
auto CallGuarded(TFunction Function, TArgs... Args)
{
    using TResult = decltype(Function(Args...));
    static_assert(sizeof...(TArgs) <= 4 && (std::is_integral_v<TArgs> && ...),
                  "the guard passes up to four integer arguments");
    static_assert(std::is_void_v<TResult> || std::is_integral_v<TResult> || std::is_pointer_v<TResult>,
                  "the guard returns what fits in the result register");
    static_assert(sizeof(std::conditional_t<std::is_void_v<TResult>, char, TResult>) <= sizeof(std::uintptr_t),
                  "the guard returns what fits in the result register");
    const auto Address = reinterpret_cast<const void*>(+Function);  // a plain lambda becomes a function
    const std::uintptr_t Arguments[4] = {static_cast<std::uintptr_t>(Args)...};
    const std::uintptr_t Result = RunGuarded(Address, Arguments, sizeof...(TArgs));
    if constexpr (std::is_pointer_v<TResult>) {
        return reinterpret_cast<TResult>(Result);
    } else if constexpr (!std::is_void_v<TResult>) {
        // A result narrower than the register fills only its low part.
        using TUnsigned =
            std::make_unsigned_t<std::conditional_t<std::is_same_v<TResult, bool>, unsigned char, TResult>>;
        return static_cast<TResult>(static_cast<TUnsigned>(Result));
    }
}

// The one conversion pair between UTF-8 and UTF-16.
std::wstring Utf8ToWide(std::string_view Text);
std::string WideToUtf8(std::wstring_view Text);

// Text in double quotes, as messages quote names and paths.
std::wstring Quoted(std::wstring_view Text);

// The text of the error box: a full stop is added when the message is not empty and its last
// character sorts after ".". Messages ending in ".", ")", "!" or a space stay as they are.
std::wstring ErrorBoxText(std::wstring_view Message);

// The system's description of an error code, without the trailing line break.
std::wstring SysErrorMessage(unsigned long ErrorCode);
