// What the two host HTTP client families share: the settings their factories hand to each new
// client, and the proxy a request that names none takes.
#pragma once

#include <mutex>
#include <utility>

#include "host/core/http/engine.h"
#include "host/core/http/proxy_source.h"
#include "zel/rtl/iobject.h"

namespace vq::host::http {

// Asks the proxy source only when the request names no proxy; the source's credentials fill in
// only those the request does not bring.
inline void TakeProxyFromSource(const ProxySource& proxies, TransferRequest& request) {
    if (!request.proxy.empty() || !proxies) return;
    ProxyRoute route = proxies();
    request.proxy = std::move(route.proxy);
    if (request.proxyCredentials.empty()) request.proxyCredentials = std::move(route.credentials);
}

// The default roots, proxy source and transfer limits a factory hands to each client it creates,
// with a fault knob for CreateHttpClient. Each setter holds for the clients created from then on.
class ClientFactorySettings {
public:
    // Roots every new client starts with (clients otherwise trust nothing).
    void AddDefaultRootCertificates(const DerList& roots) {
        std::lock_guard lock(m_lock);
        m_roots.insert(m_roots.end(), roots.begin(), roots.end());
    }
    void SetTransferLimits(const TransferLimits& limits) {
        std::lock_guard lock(m_lock);
        m_limits = limits;
    }
    void SetProxySource(ProxySource proxies) {
        std::lock_guard lock(m_lock);
        m_proxies = std::move(proxies);
    }
    // A failure code makes every CreateHttpClient fail with it; sOk restores.
    void SetCreateResult(zel::result_t result) {
        std::lock_guard lock(m_lock);
        m_createResult = result;
    }

protected:
    // Held by CreateHttpClient while it reads the members below.
    mutable std::mutex m_lock;
    DerList m_roots;
    ProxySource m_proxies;
    TransferLimits m_limits;
    zel::result_t m_createResult = zel::sOk;
};

} // namespace vq::host::http
