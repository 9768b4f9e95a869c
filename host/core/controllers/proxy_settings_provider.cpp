/*
 * Holds the applied proxy settings and a cached copy that readers are served from, and turns such
 * a record into the route used for transfers. GetSettings fills the cache on demand, while
 * InvalidateCache and SetSettings empty it, both under the same mutex. The two changing operations
 * first count the call and notify the observer, then check for a configured failure.
 */
#include "host/core/controllers/proxy_settings_provider.h"

#include <string>
#include <utility>

#include "zel/system/utf.h"

namespace vq::host {

zel::result_t ZEL_CALL ProxySettingsProvider::GetSettings(Settings* settings) {
    if (!settings) return zel::eInvalidArgument;
    std::lock_guard guard(m_lock);
    if (!m_cache) m_cache = m_applied;
    *settings = *m_cache;
    return zel::sOk;
}

zel::result_t ZEL_CALL ProxySettingsProvider::InvalidateCache() {
    ++m_invalidateCalls;
    // Must come before the lock is taken, because Observe locks the same non-recursive mutex. An
    // observer that sets a failure code here also makes this call fail.
    Observe("InvalidateCache");
    const zel::result_t failure = m_invalidateFailure;
    if (ZEL_FAILED(failure)) return failure;
    std::lock_guard guard(m_lock);
    m_cache.reset();
    return zel::sOk;
}

zel::result_t ZEL_CALL ProxySettingsProvider::SetSettings(const Settings* settings) {
    ++m_setCalls;
    Observe("SetSettings");
    if (!settings) return zel::eInvalidArgument;
    const zel::result_t failure = m_setFailure;
    if (ZEL_FAILED(failure)) return failure;
    Settings copy = *settings;
    std::lock_guard guard(m_lock);
    m_applied = std::move(copy);
    // Without this, GetSettings would go on returning the earlier cached record.
    m_cache.reset();
    return zel::sOk;
}

http::ProxyRoute ProxySettingsProvider::Route() {
    Settings settings;
    // Reading the route goes through the cache and therefore fills it when it was empty.
    if (ZEL_FAILED(GetSettings(&settings))) return {};
    return RouteOf(settings);
}

http::ProxyRoute RouteOf(const network_services::ProxySettingsProviderSettings& settings) {
    http::ProxyRoute route;
    if (settings.mode == kProxyModeDirect || settings.address.empty()) return route;
    std::string address = zel::system::Utf16ToUtf8(settings.address.view());
    if (address.find("://") == std::string::npos) address = "http://" + address;
    route.proxy = settings.port != 0 ? address + ":" + std::to_string(settings.port) : address;
    if (!settings.reserved2.empty())
        route.credentials = zel::system::Utf16ToUtf8(settings.reserved2.view()) + ":" +
                            zel::system::Utf16ToUtf8(settings.reserved3.view());
    return route;
}

zel::result_t ZEL_CALL ProxySettingsProvider::QueryInterface(zel::iid_t iid, void** object) {
    // The switches affect only new queries; an interface pointer obtained earlier keeps working.
    if ((iid == network_services::IProxySettingsCacheInvalidate::IID && !m_offerCacheInvalidate) ||
        (iid == network_services::IProxySettingsProviderSetter::IID && !m_offerSetter)) {
        if (object) *object = nullptr;
        return zel::eNoInterface;
    }
    return HostObject::QueryInterface(iid, object);
}

void ProxySettingsProvider::SetObserver(Observer observer) {
    std::lock_guard guard(m_lock);
    m_observer = std::move(observer);
}

ProxySettingsProvider::Settings ProxySettingsProvider::Applied() const {
    std::lock_guard guard(m_lock);
    return m_applied;
}

bool ProxySettingsProvider::IsCached() const {
    std::lock_guard guard(m_lock);
    return m_cache.has_value();
}

void ProxySettingsProvider::Observe(std::string_view operation) {
    Observer observer;
    {
        std::lock_guard guard(m_lock);
        observer = m_observer;
    }
    if (observer) observer(operation);
}

} // namespace vq::host
