/*
 * Counts each announcement and calls a copy of the listener with the lock released, so the
 * listener may itself call SetListener; a configured failure does not suppress the call.
 */
#include "host/core/controllers/network_settings_event.h"

#include <utility>

namespace vq::host {

zel::result_t ZEL_CALL NetworkSettingsEvent::OnNetworkSettingsChanged() {
    ++m_calls;
    Listener listener;
    {
        std::lock_guard guard(m_lock);
        listener = m_listener;
    }
    if (listener) listener();
    return m_failure;
}

void NetworkSettingsEvent::SetListener(Listener listener) {
    std::lock_guard guard(m_lock);
    m_listener = std::move(listener);
}

} // namespace vq::host
