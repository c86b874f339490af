// Creates components from a parsed form description and binds their handlers by name.
#include "FormBinder.h"

#include "SysUtils.h"

namespace {

// Properties are set in the order of the description, and the first failure stops the reading with
// the earlier ones already applied.
void ReadProperties(TComponent& Component, const TObjectNode& Node, const TBindContext& Context)
{
    for (const TPropertyNode& Property : Node.Properties) {
        const TPropertyInfo* Info = Component.Info().FindProperty(Property.Name);
        if (!Info)
            ThrowFormError(Property.Line, L"unknown property " + Quoted(Property.Name) + L" of " + Quoted(Node.Name) +
                                              L" (" + std::wstring(Component.ClassName()) + L")");
        // A setter knows neither the line nor the component, so both are added here: an Interval
        // of -1 on Timer1 comes out as "Timer1.Interval: the interval cannot be negative", at the
        // property's line.
        try {
            Info->Set(Component, Property.Value, Context);
        } catch (const EFormError& Error) {
            ThrowFormError(Property.Line, Node.Name + L"." + Property.Name + L": " + Error.Message());
        }
    }
}

// The name must match exactly, case included. A class without a Create function is passed over, so
// a description that uses it fails as one with an unknown class.
const TClassInfo* FindClass(std::span<const TClassInfo* const> Classes, std::wstring_view Name)
{
    for (const TClassInfo* Class : Classes)
        if (Class->Name == Name && Class->Create)
            return Class;
    return nullptr;
}

void ReadChildren(TComponent& Root, TComponent& Parent, const TObjectNode& Node, const TBindContext& Context,
                  std::span<const TClassInfo* const> Classes, std::vector<TComponent*>& Created)
{
    for (const TObjectNode& Child : Node.Children) {
        const TClassInfo* Class = FindClass(Classes, Child.ClassName);
        if (!Class)
            ThrowFormError(Child.Line, L"unknown class " + Quoted(Child.ClassName) + L" of " + Quoted(Child.Name));
        // Names are looked up on Root at whatever depth the child stands, so two components under
        // different parents cannot share one.
        if (Child.Name.empty() || Root.FindComponent(Child.Name))
            ThrowFormError(Child.Line, L"duplicate component name " + Quoted(Child.Name));

        // Root is the owner at every depth; Parent is only what SetParentComponent gets below.
        TComponent* Component = Root.InsertComponent(Class->Create(&Root));
        Component->SetName(Child.Name);
        Created.push_back(Component);
        try {
            Root.SetPublishedField(Child.Name, Component);
        } catch (const EFormError& Error) {
            ThrowFormError(Child.Line, Error.Message());
        }
        // The parent is set before the properties, so setters already find it in place.
        Component->SetParentComponent(&Parent);
        ReadProperties(*Component, Child, Context);
        ReadChildren(Root, *Component, Child, Context, Classes, Created);
    }
}

}  // namespace

void ReadComponent(TComponent& Root, const TObjectNode& Description, std::span<const TClassInfo* const> Classes)
{
    if (Description.ClassName != Root.ClassName())
        ThrowFormError(Description.Line, L"the description is of class " + Quoted(Description.ClassName) + L", not " +
                                             Quoted(Root.ClassName()));
    Root.SetName(Description.Name);
    // Handler names resolve to methods of Root, for nested components too.
    const TBindContext Context{Root.ClassName(),
                               [&Root](std::wstring_view Name) { return Root.FindPublishedMethod(Name); }};
    ReadProperties(Root, Description, Context);
    std::vector<TComponent*> Created;
    ReadChildren(Root, Root, Description, Context, Classes, Created);
    // Loaded waits until the whole tree is built. With A holding B, then C, the order is A, B, C,
    // Root; a failure while reading means that none is called.
    for (TComponent* Component : Created)
        Component->Loaded();
    Root.Loaded();
}
