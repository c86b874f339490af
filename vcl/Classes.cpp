// Ownership of components.
#include "Classes.h"

#include <algorithm>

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
    Notification(Component);
    // Take it out of the list before it goes, so that its destructor sees a consistent owner.
    std::unique_ptr<TComponent> Doomed = std::move(*Found);
    FComponents.erase(Found);
}

TComponent* TComponent::FindComponent(std::wstring_view Name) const
{
    for (const auto& Component : FComponents)
        if (Component->Name() == Name)
            return Component.get();
    return nullptr;
}

void TComponent::DestroyComponents()
{
    while (!FComponents.empty()) {
        Notification(FComponents.back().get());
        std::unique_ptr<TComponent> Last = std::move(FComponents.back());
        FComponents.pop_back();
    }
}
