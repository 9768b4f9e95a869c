// The reference host's proxy settings provider: the settings its network services apply, a cache of
// what they derived from them, and switches for the interfaces and failures tests need.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "host/core/host_object.h"
#include "host/core/http/proxy_source.h"
#include "network_services/proxy_settings.h"

namespace vq::host {

// How the reference host reads the record: mode 0 connects directly; any other mode goes through
// the proxy at `address` (a host name, or an http:// URL) and `port`, signing in with the user
// name in reserved2 and the password in reserved3 when they are set.
inline constexpr std::uint32_t kProxyModeDirect = 0;
inline constexpr std::uint32_t kProxyModeManual = 2;
http::ProxyRoute RouteOf(const network_services::ProxySettingsProviderSettings& settings);

class ProxySettingsProvider final : public HostObject<network_services::IProxySettingsProvider,
                                                      network_services::IProxySettingsCacheInvalidate,
                                                      network_services::IProxySettingsProviderSetter> {
public:
    using Settings = network_services::ProxySettingsProviderSettings;
    // Called with the operation's name ("InvalidateCache", "SetSettings") before it runs.
    using Observer = std::function<void(std::string_view operation)>;

    explicit ProxySettingsProvider(Settings applied = {}) : m_applied(std::move(applied)) {}

    // What the network services use: taken from the applied settings when the cache is empty and
    // kept until InvalidateCache or SetSettings.
    zel::result_t ZEL_CALL GetSettings(Settings* settings) override;
    zel::result_t ZEL_CALL InvalidateCache() override;
    // Applies the settings and drops the cache in one step: a reader that refilled the cache
    // between an invalidation and this call does not keep the old settings alive.
    zel::result_t ZEL_CALL SetSettings(const Settings* settings) override;

    // Answers the cache and setter interfaces only while they are offered.
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override;

    void OfferCacheInvalidate(bool offer) { m_offerCacheInvalidate = offer; }
    void OfferSetter(bool offer) { m_offerSetter = offer; }
    // The operation fails with `code` and changes nothing (zel::sOk clears it).
    void FailInvalidateCache(zel::result_t code) { m_invalidateFailure = code; }
    void FailSetSettings(zel::result_t code) { m_setFailure = code; }
    void SetObserver(Observer observer);

    Settings Applied() const;
    // The live settings as the host's transfers use them (see RouteOf).
    http::ProxyRoute Route();
    bool IsCached() const;
    std::uint32_t InvalidateCalls() const { return m_invalidateCalls; }
    std::uint32_t SetCalls() const { return m_setCalls; }

private:
    void Observe(std::string_view operation);

    mutable std::mutex m_lock;
    Settings m_applied;
    std::optional<Settings> m_cache;
    Observer m_observer;
    std::atomic<bool> m_offerCacheInvalidate{true};
    std::atomic<bool> m_offerSetter{true};
    std::atomic<zel::result_t> m_invalidateFailure{zel::sOk};
    std::atomic<zel::result_t> m_setFailure{zel::sOk};
    std::atomic<std::uint32_t> m_invalidateCalls{0};
    std::atomic<std::uint32_t> m_setCalls{0};
};

} // namespace vq::host
