// Published properties: finding them through a class's ancestors, and typed access to values.
#include "TypInfo.h"

#include "SysUtils.h"

#include <limits>

namespace {

// Checks and unpacks the values of a form description, and finds the published property that a
// name stands for. The typed converters all rest on Expect, which yields the stored alternative or
// ends here with an EFormError naming the kind that was wanted. Event values take the same check
// in TBindContext::Method before their handler is looked up.
[[noreturn]] void ThrowExpected(const wchar_t* Kind)
{
    throw EFormError(std::wstring(L"expected ") + Kind);
}

template <class T>
const T& Expect(const TPropertyValue& Value, const wchar_t* Kind)
{
    // Asking by pointer yields null on a mismatch instead of throwing std::bad_variant_access,
    // which handlers of Exception would miss. The reference returned points into Value and lives
    // no longer than it.
    if (const T* Typed = std::get_if<T>(&Value))
        return *Typed;
    ThrowExpected(Kind);
}

}  // namespace

TNotifyEvent TBindContext::Method(const TPropertyValue& Value) const
{
    const std::wstring& Name = Expect<TIdentifier>(Value, L"the name of a handler").Name;
    TNotifyEvent Handler = FindMethod(Name);
    // An empty function is how FindMethod reports an unknown name; stopping here keeps it from
    // being bound as a handler.
    if (!Handler)
        throw EFormError(L"unknown handler " + Quoted(Name) + L" of " + std::wstring(RootClassName));
    return Handler;
}

const TPropertyInfo* TClassInfo::FindProperty(std::wstring_view PropertyName) const
{
    // The nearest class wins, so a property declared again in a descendant hides its ancestor's.
    // Names must match exactly, case included.
    for (const TClassInfo* Class = this; Class; Class = Class->Parent)
        for (const TPropertyInfo& Property : Class->Properties)
            if (Property.Name == PropertyName)
                return &Property;
    return nullptr;
}

std::int64_t AsInteger(const TPropertyValue& Value)
{
    return Expect<std::int64_t>(Value, L"an integer");
}

int AsInt(const TPropertyValue& Value)
{
    const std::int64_t Number = AsInteger(Value);
    // Compared while still 64 bits wide, before the cast could change the value: with a 32-bit
    // int, 2147483648 throws.
    if (Number < std::numeric_limits<int>::min() || Number > std::numeric_limits<int>::max())
        throw EFormError(L"integer out of range");
    return static_cast<int>(Number);
}

bool AsBoolean(const TPropertyValue& Value)
{
    return Expect<bool>(Value, L"True or False");
}

std::wstring AsString(const TPropertyValue& Value)
{
    return Expect<std::wstring>(Value, L"a string");
}

std::wstring AsIdentifier(const TPropertyValue& Value)
{
    return Expect<TIdentifier>(Value, L"an identifier").Name;
}

std::vector<std::wstring> AsStrings(const TPropertyValue& Value)
{
    return Expect<TStringList>(Value, L"a list of strings").Strings;
}

std::vector<std::wstring> AsSet(const TPropertyValue& Value)
{
    return Expect<TSet>(Value, L"a set").Elements;
}
