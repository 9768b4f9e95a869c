// Watching for the moment the product's host side is up: a notifier tells its listeners once,
// on a worker thread of its own. Plain interfaces used inside the library: the creator owns the
// notifier and destroys it through its virtual destructor.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace vq::common::helpers {

struct IServiceStatusListener {
    // `status` is the state reached (4: running).
    virtual void OnStatusChanged(std::uint32_t status) = 0;

protected:
    ~IServiceStatusListener() = default;
};

// A listener must not subscribe or unsubscribe from inside OnStatusChanged.
struct IServiceStatusNotifier {
    // Ends the worker and waits for it.
    virtual ~IServiceStatusNotifier() = default;
    // Listeners are called in subscription order; one listener may be there more than once. The
    // notifier does not own them. Throws std::bad_alloc.
    virtual void Subscribe(IServiceStatusListener* listener) = 0;
    // Removes the first entry equal to `listener`, if any.
    virtual void Unsubscribe(IServiceStatusListener* listener) = 0;
};

} // namespace vq::common::helpers
