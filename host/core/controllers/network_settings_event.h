// The reference host's network-settings event: counts the announcements and passes each one on to
// the host's own listener.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "host/core/host_object.h"
#include "tln/network_settings_event.h"

namespace vq::host {

class NetworkSettingsEvent final : public HostObject<tln::INetworkSettingsEvent> {
public:
    using Listener = std::function<void()>;

    // Calls the listener, then returns the failure set with Fail (zel::sOk by default).
    zel::result_t ZEL_CALL OnNetworkSettingsChanged() override;

    void SetListener(Listener listener);
    void Fail(zel::result_t code) { m_failure = code; }
    std::uint32_t Calls() const { return m_calls; }

private:
    std::mutex m_lock;
    Listener m_listener;
    std::atomic<zel::result_t> m_failure{zel::sOk};
    std::atomic<std::uint32_t> m_calls{0};
};

} // namespace vq::host
