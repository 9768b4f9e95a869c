/*
 * Creates the two HTTP client factories and, on request, a trusted time source, and registers them
 * in the locator by interface id. The returned struct lets the caller go on configuring the same
 * objects.
 */
#include "host/core/http/http_services.h"

namespace vq::host::http {

HttpServices AddHttpServices(ServiceLocator& locator, zel::ITracer* tracer, bool addTrustedTime) {
    HttpServices services;
    services.legacyFactory = MakeObject<LegacyClientFactory>(tracer);
    services.clientFactory = MakeObject<ClientFactory>(tracer);
    // Both interfaces are called IHttpClientFactory but belong to different namespaces, so each is
    // registered under its own IID.
    locator.Add(network_services::IHttpClientFactory::IID, services.legacyFactory.Get());
    locator.Add(network_services::http_client::IHttpClientFactory::IID, services.clientFactory.Get());
    if (addTrustedTime) {
        services.trustedTime = MakeObject<TrustedTimeSource>();
        locator.Add(zel::ITrustedTimeSource::IID, services.trustedTime.Get());
    }
    return services;
}

} // namespace vq::host::http
