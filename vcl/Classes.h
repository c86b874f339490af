// The object and component roots: ownership, names and notify events.
#pragma once

#include "TypInfo.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TObject {
public:
    TObject() = default;
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;
    virtual ~TObject() = default;

    virtual std::wstring_view ClassName() const = 0;
};

// A component is owned by another and owns the components created with it as owner; an owner
// frees what it owns when it goes.
class TComponent : public TObject {
public:
    explicit TComponent(TComponent* Owner) : FOwner(Owner) {}
    ~TComponent() override;

    TComponent* Owner() const { return FOwner; }
    const std::wstring& Name() const { return FName; }
    void SetName(std::wstring Value) { FName = std::move(Value); }

    // Takes ownership of a component created with this one as its owner.
    template <class T>
    T* InsertComponent(std::unique_ptr<T> Component)
    {
        T* Raw = Component.get();
        FComponents.push_back(std::move(Component));
        return Raw;
    }
    // Frees an owned component now; does nothing for one it does not own.
    void RemoveComponent(TComponent* Component);
    // An owned component is about to be freed.
    virtual void Notification(TComponent* Component) { (void)Component; }
    const std::vector<std::unique_ptr<TComponent>>& Components() const { return FComponents; }
    TComponent* FindComponent(std::wstring_view Name) const;

    // What a form description may say of this component: its class's properties.
    virtual const TClassInfo& Info() const = 0;
    std::wstring_view ClassName() const override;
    // Where a component read from a description is placed: its enclosing object there.
    virtual void SetParentComponent(TComponent* Parent) { (void)Parent; }
    // Called once every property read from a form description is set.
    virtual void Loaded() {}

    // What a description's root publishes: a field for each named component, and the event
    // handlers its events may name. Each says whether it knows the name; setting a field of
    // another class than the component's throws EFormError.
    virtual bool SetPublishedField(std::wstring_view Name, TComponent* Component)
    {
        (void)Name, (void)Component;
        return false;
    }
    virtual TNotifyEvent FindPublishedMethod(std::wstring_view Name)
    {
        (void)Name;
        return {};
    }

protected:
    // Frees the owned components, the last created first.
    void DestroyComponents();

private:
    TComponent* FOwner;
    std::wstring FName;
    std::vector<std::unique_ptr<TComponent>> FComponents;
};

// Outside code that runs a message loop of its own inside a call (waiting for its device, or in a
// message box of its own) dispatches the program's messages while the call is in progress; an
// event handled then would call into that code again, inside its own call. So such an event
// waits: PostponeEvent keeps it, once per component however often it comes, and the application's
// message loop runs what waits (RunPostponedEvents) once the call has returned.
void PostponeEvent(TComponent& Sender, TNotifyEvent Handler);
// Runs the postponed events, in the order in which they first came; a failure of one is shown as
// a handler's is, and the others still run.
void RunPostponedEvents();
