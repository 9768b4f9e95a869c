// Puts the HTTP host services into a service locator: both client families and the trusted
// time source.
#pragma once

#include "host/core/http/client.h"
#include "host/core/http/legacy_client.h"
#include "host/core/http/trusted_time_source.h"
#include "host/core/service_locator.h"

namespace vq::host::http {

struct HttpServices {
    zel::ComPtr<LegacyClientFactory> legacyFactory; // network_services::IHttpClientFactory
    zel::ComPtr<ClientFactory> clientFactory;       // network_services::http_client::IHttpClientFactory
    zel::ComPtr<TrustedTimeSource> trustedTime;     // zel::ITrustedTimeSource; null unless added
};

// Registers the factories (their clients trace through `tracer`, which may be null) and, when
// asked, a trusted time source on the system clock. Ids already registered are left as they are.
HttpServices AddHttpServices(ServiceLocator& locator, zel::ITracer* tracer, bool addTrustedTime = true);

} // namespace vq::host::http
