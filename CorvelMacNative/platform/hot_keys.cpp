/*
 * Keeps hot key registrations in memory and simulates key presses against them. A press gathers
 * the identities of the matching registrations under the lock, then hands them to a copy of the
 * handler list with the lock released. Combinations marked as taken make later registrations fail,
 * while existing ones stay and still fire.
 */
#include "CorvelMacNative/platform/hot_keys.h"

#include <algorithm>

namespace platform {

HotKeyRegistry& HotKeyRegistry::shared() {
    static HotKeyRegistry registry;
    return registry;
}

void HotKeyRegistry::installHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

// Only the taken set causes a refusal. The same combination can be registered twice, and each
// registration gets its own reference and its own event.
HotKeyRegistry::Registration HotKeyRegistry::registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers,
                                                            HotKeyIdentity identity) {
    std::lock_guard lock(mutex_);
    if (taken_.contains({keyCode, modifiers})) return {kHotKeyExistsError, 0};
    const HotKeyRef ref = nextRef_++;
    registered_.push_back({ref, keyCode, modifiers, identity});
    return {kHotKeyNoError, ref};
}

int HotKeyRegistry::unregisterHotKey(HotKeyRef ref) {
    std::lock_guard lock(mutex_);
    const auto found = std::find_if(registered_.begin(), registered_.end(),
                                    [ref](const Registered& entry) { return entry.ref == ref; });
    if (found == registered_.end()) return kHotKeyInvalidReference;
    registered_.erase(found);
    return kHotKeyNoError;
}

void HotKeyRegistry::markTaken(std::uint32_t keyCode, std::uint32_t modifiers, bool taken) {
    std::lock_guard lock(mutex_);
    if (taken) {
        taken_.insert({keyCode, modifiers});
    } else {
        taken_.erase({keyCode, modifiers});
    }
}

// Returns the number of matching registrations, not of handler calls: two matches with three
// handlers return 2 after six calls.
int HotKeyRegistry::press(std::uint32_t keyCode, std::uint32_t modifiers) {
    std::vector<HotKeyEvent> events;
    {
        std::lock_guard lock(mutex_);
        for (const Registered& entry : registered_) {
            if (entry.keyCode == keyCode && entry.modifiers == modifiers) events.push_back({entry.identity});
        }
    }
    // The lock must be released by now, because deliver takes it again.
    deliver(events);
    return static_cast<int>(events.size());
}

// Sends a default-constructed event to the handlers without looking at any registration.
void HotKeyRegistry::pressUnreadable() { deliver({HotKeyEvent{}}); }

void HotKeyRegistry::deliver(const std::vector<HotKeyEvent>& events) {
    // Handlers run without the lock: they may register or unregister keys themselves.
    std::vector<Handler> handlers;
    {
        std::lock_guard lock(mutex_);
        // A handler installed during delivery first sees the next delivery, and one cleared by
        // reset meanwhile still gets these events.
        handlers = handlers_;
    }
    for (const HotKeyEvent& event : events) {
        for (const Handler& handler : handlers) handler(event);
    }
}

std::vector<HotKeyRegistry::Registered> HotKeyRegistry::registered() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

std::size_t HotKeyRegistry::handlerCount() const {
    std::lock_guard lock(mutex_);
    return handlers_.size();
}

// The reference counter runs on, so a reference from before the reset cannot match a later
// registration.
void HotKeyRegistry::reset() {
    std::lock_guard lock(mutex_);
    handlers_.clear();
    registered_.clear();
    taken_.clear();
}

}  // namespace platform
