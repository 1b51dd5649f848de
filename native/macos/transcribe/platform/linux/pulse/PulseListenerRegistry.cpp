/*
 * Keeps the registered listeners in one list and turns a batch of property changes into work on
 * the listeners' own queues. notify() picks the matching registrations under the mutex and queues
 * them after releasing it. Each queued delivery shares ownership of its registration, so remove()
 * can drop it from the list while a delivery is pending, and the active flag tells that delivery
 * to do nothing.
 */
#include "platform/linux/pulse/PulseListenerRegistry.hpp"

#include <algorithm>

namespace ostrel::platform::pulse {

void PulseListenerRegistry::add(AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
                                const AudioObjectPropertyListenerBlock& listener)
{
    // Duplicates are not merged: the same four values added twice give two deliveries per change
    // and need two remove() calls.
    auto registration = std::make_shared<Registration>();
    registration->object = object;
    registration->address = address;
    // Only the address is kept, so the queue must outlive the registration.
    registration->queue = &queue;
    registration->listener = listener;
    std::lock_guard lock(mutex_);
    registrations_.push_back(std::move(registration));
}

bool PulseListenerRegistry::remove(AudioObjectID object, const AudioObjectPropertyAddress& address, SerialQueue& queue,
                                   const AudioObjectPropertyListenerBlock& listener)
{
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(registrations_.begin(), registrations_.end(), [&](const auto& registration) {
        return registration->object == object && registration->address == address && registration->queue == &queue &&
               registration->listener == listener;
    });
    if (found == registrations_.end()) return false;
    // A delivery already queued sees this and does nothing.
    (*found)->active = false;
    registrations_.erase(found);
    return true;
}

void PulseListenerRegistry::notify(const std::vector<PropertyChange>& changes)
{
    std::vector<std::shared_ptr<Registration>> due;
    {
        std::lock_guard lock(mutex_);
        for (const auto& registration : registrations_) {
            // One match is enough, so several matching changes in a single call still queue one
            // delivery.
            const bool matches = std::any_of(changes.begin(), changes.end(), [&](const PropertyChange& change) {
                return change.object == registration->object && change.selector == registration->address.mSelector &&
                       change.scope == registration->address.mScope;
            });
            if (matches) due.push_back(registration);
        }
    }
    for (const auto& registration : due) {
        registration->queue->async([registration] {
            if (!registration->active || !registration->listener || !*registration->listener) return;
            (*registration->listener)();
        });
    }
}

}  // namespace ostrel::platform::pulse
