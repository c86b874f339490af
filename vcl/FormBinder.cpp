// Creates components from a parsed form description and binds their handlers by name.
#include "FormBinder.h"

#include "SysUtils.h"

#include <limits>

namespace {

std::wstring Quoted(std::wstring_view Text)
{
    return L"\"" + std::wstring(Text) + L"\"";
}

[[noreturn]] void Fail(int Line, const std::wstring& What)
{
    throw EFormError(L"Line " + std::to_wstring(Line) + L": " + What);
}

template <class T>
const T& Expect(const TPropertyValue& Value, const wchar_t* Kind)
{
    if (const T* Typed = std::get_if<T>(&Value))
        return *Typed;
    throw EFormError(std::wstring(L"expected ") + Kind);
}

void ReadProperties(TComponent& Component, const TObjectNode& Node, const TBindContext& Context)
{
    for (const TPropertyNode& Property : Node.Properties) {
        const TPropertyInfo* Info = Component.Info().FindProperty(Property.Name);
        if (!Info)
            Fail(Property.Line, L"unknown property " + Quoted(Property.Name) + L" of " + Quoted(Node.Name) +
                                    L" (" + std::wstring(Component.ClassName()) + L")");
        try {
            Info->Set(Component, Property.Value, Context);
        } catch (const EFormError& Error) {
            Fail(Property.Line, Node.Name + L"." + Property.Name + L": " + Error.Message());
        }
    }
}

const TClassInfo* FindClass(std::span<const TClassInfo* const> Classes, std::wstring_view Name)
{
    for (const TClassInfo* Class : Classes)
        if (Class->Name == Name && Class->Create)
            return Class;
    return nullptr;
}

void ReadChildren(TComponent& Parent, const TObjectNode& Node, const TBindContext& Context,
                  std::span<const TClassInfo* const> Classes, std::vector<TComponent*>& Created)
{
    for (const TObjectNode& Child : Node.Children) {
        const TClassInfo* Class = FindClass(Classes, Child.ClassName);
        if (!Class)
            Fail(Child.Line, L"unknown class " + Quoted(Child.ClassName) + L" of " + Quoted(Child.Name));
        if (Child.Name.empty() || Context.Root.FindComponent(Child.Name))
            Fail(Child.Line, L"duplicate component name " + Quoted(Child.Name));

        TComponent* Component = Context.Root.InsertComponent(Class->Create(&Context.Root));
        Component->SetName(Child.Name);
        Created.push_back(Component);
        try {
            Context.Root.SetPublishedField(Child.Name, Component);
        } catch (const EFormError& Error) {
            Fail(Child.Line, Error.Message());
        }
        Component->SetParentComponent(&Parent);
        ReadProperties(*Component, Child, Context);
        ReadChildren(*Component, Child, Context, Classes, Created);
    }
}

} // namespace

TNotifyEvent TBindContext::Method(const TPropertyValue& Value) const
{
    const std::wstring& Name = Expect<TIdentifier>(Value, L"the name of a handler").Name;
    TNotifyEvent Handler = Root.FindPublishedMethod(Name);
    if (!Handler)
        throw EFormError(L"unknown handler " + Quoted(Name) + L" of " + std::wstring(Root.ClassName()));
    return Handler;
}

const TPropertyInfo* TClassInfo::FindProperty(std::wstring_view PropertyName) const
{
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

void ReadComponent(TComponent& Root, const TObjectNode& Description, std::span<const TClassInfo* const> Classes)
{
    if (Description.ClassName != Root.ClassName())
        Fail(Description.Line, L"the description is of class " + Quoted(Description.ClassName) + L", not " +
                                   Quoted(Root.ClassName()));
    Root.SetName(Description.Name);
    const TBindContext Context{Root};
    ReadProperties(Root, Description, Context);
    std::vector<TComponent*> Created;
    ReadChildren(Root, Description, Context, Classes, Created);
    for (TComponent* Component : Created)
        Component->Loaded();
    Root.Loaded();
}
