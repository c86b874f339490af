// Ownership of components.
#include "Classes.h"

#include "Win32.h"

#include <algorithm>
#include <utility>

namespace {

// The window's thread alone postpones and runs events.
std::vector<std::pair<TComponent*, TNotifyEvent>> PostponedEvents;

}  // namespace

// By now the derived part is gone, so the Notification calls made from here reach TComponent's own
// version. A class that needs its override called must run DestroyComponents in its own
// destructor, as TApplication does.
TComponent::~TComponent()
{
    DestroyComponents();
    // The queue holds plain pointers: an entry left behind would later run its handler with a
    // destroyed sender.
    std::erase_if(PostponedEvents, [this](const auto& Event) { return Event.first == this; });
}

void PostponeEvent(TComponent& Sender, TNotifyEvent Handler)
{
    // The first handler kept for a component wins; a later one is dropped, even if it differs.
    for (const auto& Event : PostponedEvents)
        if (Event.first == &Sender)
            return;
    PostponedEvents.emplace_back(&Sender, std::move(Handler));
}

void RunPostponedEvents()
{
    while (!PostponedEvents.empty()) {
        // The entry leaves the queue before its handler runs, because the handler may postpone
        // events or destroy components, and both change the vector. An event it postpones for the
        // same sender is queued afresh and runs in this same loop.
        auto [Sender, Handler] = std::move(PostponedEvents.front());
        PostponedEvents.erase(PostponedEvents.begin());
        try {
            Handler(Sender);
        } catch (...) {
            HandleCallbackException();
        }
    }
}

std::wstring_view TComponent::ClassName() const
{
    return Info().Name;
}

void TComponent::RemoveComponent(TComponent* Component)
{
    auto Found = std::find_if(FComponents.begin(), FComponents.end(),
                              [Component](const auto& Owned) { return Owned.get() == Component; });
    if (Found == FComponents.end())
        return;
    // The component is still alive and in the list here, so an override can compare or use the
    // pointer. It is destroyed when Doomed goes out of scope.
    Notification(Component);
    // Take it out of the list before it goes, so that its destructor sees a consistent owner.
    std::unique_ptr<TComponent> Doomed = std::move(*Found);
    FComponents.erase(Found);
}

// Looks at directly owned components only, and returns the first whose name matches exactly, case
// included, or null.
TComponent* TComponent::FindComponent(std::wstring_view Name) const
{
    for (const auto& Component : FComponents)
        if (Component->Name() == Name)
            return Component.get();
    return nullptr;
}

void TComponent::DestroyComponents()
{
    // Tests the list anew each round, so a destructor that removes its siblings does no harm to
    // the loop.
    while (!FComponents.empty()) {
        Notification(FComponents.back().get());
        std::unique_ptr<TComponent> Last = std::move(FComponents.back());
        FComponents.pop_back();
    }
}
