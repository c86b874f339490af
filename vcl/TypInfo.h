// What a form description may say of a class: its published properties, each with the way a
// description's value is set on a component. The components declare these facts; the binder
// reads them when it fills components from a description.
#pragma once

#include "FormReader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TObject;
class TComponent;

using TNotifyEvent = std::function<void(TObject* Sender)>;

// Where event properties find their handlers: the description's root publishes them by name.
struct TBindContext {
    std::wstring_view RootClassName;
    std::function<TNotifyEvent(std::wstring_view Name)> FindMethod;

    // The handler that Value names; throws EFormError for a name that the root does not publish.
    TNotifyEvent Method(const TPropertyValue& Value) const;
};

struct TPropertyInfo {
    std::wstring_view Name;
    std::function<void(TComponent& Target, const TPropertyValue& Value, const TBindContext& Context)> Set;
};

// A class as descriptions see it: its name, how to create one, and its properties.
struct TClassInfo {
    std::wstring_view Name;
    const TClassInfo* Parent = nullptr;
    std::unique_ptr<TComponent> (*Create)(TComponent* Owner) = nullptr;  // null: not creatable by name
    std::vector<TPropertyInfo> Properties;

    // Looks in this class, then in its ancestors.
    const TPropertyInfo* FindProperty(std::wstring_view PropertyName) const;
};

// The factory of a class that descriptions may create by name.
template <class T>
std::unique_ptr<TComponent> CreateComponent(TComponent* Owner)
{
    return std::make_unique<T>(Owner);
}

// Typed access to a property value; a value of another kind throws EFormError.
std::int64_t AsInteger(const TPropertyValue& Value);
int AsInt(const TPropertyValue& Value);
bool AsBoolean(const TPropertyValue& Value);
std::wstring AsString(const TPropertyValue& Value);
std::wstring AsIdentifier(const TPropertyValue& Value);
std::vector<std::wstring> AsStrings(const TPropertyValue& Value);
std::vector<std::wstring> AsSet(const TPropertyValue& Value);

// A property setter from a member function, for the common case of a plain conversion.
template <class TTarget, class TValue>
TPropertyInfo Property(std::wstring_view Name, void (TTarget::*Setter)(TValue),
                       TValue (*Convert)(const TPropertyValue&))
{
    return {Name, [Setter, Convert](TComponent& Target, const TPropertyValue& Value, const TBindContext&) {
                (static_cast<TTarget&>(Target).*Setter)(Convert(Value));
            }};
}

// An event property: its value names a handler that the root publishes.
template <class TTarget>
TPropertyInfo Event(std::wstring_view Name, TNotifyEvent TTarget::*Member)
{
    return {Name, [Member](TComponent& Target, const TPropertyValue& Value, const TBindContext& Context) {
                static_cast<TTarget&>(Target).*Member = Context.Method(Value);
            }};
}
