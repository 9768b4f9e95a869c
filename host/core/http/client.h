// The newer host HTTP client family on the transfer engine: GET, PUT and HEAD from character
// ranges, transfer statistics, one OnRequestFinished per request.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/http/client_common.h"
#include "host/core/http/engine.h"
#include "host/core/http/proxy_source.h"
#include "network_services/http.h"
#include "network_services/http_client/client.h"
#include "zel/services/tracer.h"

namespace vq::host::http {

// Answers zel::IAsyncOperationController and IRequestController.
class RequestController final : public HostObject<network_services::http_client::IRequestController> {
public:
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override;
    // As LegacyRequestController::Wait.
    zel::result_t ZEL_CALL Wait() override;
    zel::result_t ZEL_CALL Wait(std::uint32_t timeoutMs) override;
    zel::result_t ZEL_CALL Cancel() override;
    // eInvalidArgument when any pointer is null.
    zel::result_t ZEL_CALL GetStatistics(std::uint64_t* downloadTotal, std::uint64_t* downloaded,
                                         std::uint64_t* uploadTotal, std::uint64_t* uploaded) override;

    // Filled by the engine before the request can complete.
    std::shared_ptr<Transfer>* TransferSlot() { return &m_transfer; }

private:
    std::shared_ptr<Transfer> m_transfer;
};

// One worker thread per client, several requests at once. Releasing the last reference completes
// the requests in flight with zel::eCancelled. The client also answers IHttpClientCertificates:
// https trusts only the roots given there and the factory's default roots.
class Client final : public HostObject<network_services::http_client::IHttpClient,
                                       network_services::IHttpClientCertificates> {
public:
    // config may be null. Throws std::runtime_error when the transport cannot start. `proxies`
    // (may be empty) gives the proxy of a request that neither it nor the config names.
    Client(zel::ITracer* tracer, std::shared_ptr<TrustAnchors> anchors,
           const network_services::http_client::ClientConfig* config, ProxySource proxies = {},
           TransferLimits limits = {});
    ~Client() override;

    // Empty request members take the client's configuration. eInvalidArgument for a bad range,
    // a URL that is not absolute http or https or a header with a line break; eNotSupported for
    // an unknown request type.
    zel::result_t ZEL_CALL MakeRequestAsync(
        network_services::CharRange url, const network_services::http_client::RequestParamsNative& params,
        network_services::request_type requestType, zel::IIO* dataToSet, zel::IIO* resultData,
        network_services::http_client::IRequestCallback* callback,
        network_services::http_client::IRequestController** controller) override;

    zel::result_t ZEL_CALL AddRootCertificates(const network_services::ByteRange* certificates,
                                               std::uint32_t count) override;

    std::size_t ActiveTransfers() const { return m_engine->ActiveTransfers(); }

private:
    std::shared_ptr<TrustAnchors> m_anchors;
    std::shared_ptr<Engine> m_engine;
    std::string m_proxy;
    ProxySource m_proxies;
    std::string m_userAgent;
    std::uint32_t m_connectTimeoutMs = 0;
};

class ClientFactory final : public HostObject<network_services::http_client::IHttpClientFactory>,
                            public ClientFactorySettings {
public:
    explicit ClientFactory(zel::ITracer* tracer = nullptr) : m_tracer(tracer) {}

    // The failure set by SetCreateResult, or eOutOfMemory when the transport cannot start.
    zel::result_t ZEL_CALL CreateHttpClient(const network_services::http_client::ClientConfig* config,
                                            network_services::http_client::IHttpClient** client) override;

    std::uint32_t CreatedCount() const;

private:
    zel::ComPtr<zel::ITracer> m_tracer;
    std::uint32_t m_created = 0;
};

} // namespace vq::host::http
