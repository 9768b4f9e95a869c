// The legacy host HTTP client family on the transfer engine: clients created without settings,
// requests from UTF-16 URLs, completions through IAsyncHttpRequestCallback.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/http/client_common.h"
#include "host/core/http/engine.h"
#include "host/core/http/proxy_source.h"
#include "network_services/http.h"
#include "zel/services/tracer.h"

namespace vq::host::http {

// The controller of one request: Wait, Cancel and what is known about redirects.
class LegacyRequestController final
    : public HostObject<zel::IAsyncOperationController, network_services::IHttpRedirectInformation> {
public:
    // sOk once the request has ended; eInvalidState when called from inside a completion of the
    // same client for another request (it could never end while that completion runs).
    zel::result_t ZEL_CALL Wait() override;
    zel::result_t ZEL_CALL Wait(std::uint32_t timeoutMs) override;
    zel::result_t ZEL_CALL Cancel() override;
    zel::result_t ZEL_CALL GetRedirectCount(std::uint32_t* count) override;
    zel::result_t ZEL_CALL GetEffectiveUrl(zel::types::wstring_t* url) override;

    // Filled by the engine before the request can complete.
    std::shared_ptr<Transfer>* TransferSlot() { return &m_transfer; }

private:
    std::shared_ptr<Transfer> m_transfer;
};

// Each client has its own worker thread. Releasing a client's last reference completes its
// requests in flight with zel::eCancelled and stops the worker.
class LegacyClient final
    : public HostObject<network_services::IHttpClient, network_services::IHttpClientCertificates> {
public:
    // Throws std::runtime_error when the transport cannot start. `proxies` (may be empty) gives
    // the proxy of a request that names none; `limits` hold every transfer.
    LegacyClient(zel::ITracer* tracer, std::shared_ptr<TrustAnchors> anchors, ProxySource proxies = {},
                 TransferLimits limits = {});
    ~LegacyClient() override;

    // callback and controller may be null. eInvalidArgument for a URL that is not absolute http
    // or https or a header with a line break; eNotSupported for an unknown request type.
    zel::result_t ZEL_CALL MakeRequestAsync(const zel::types::wstring_t& url,
                                            const network_services::HttpRequestParams& params,
                                            const network_services::request_type& requestType,
                                            zel::IIO* dataToSend, zel::IIO* resultData,
                                            network_services::IAsyncHttpRequestCallback* callback,
                                            zel::IAsyncOperationController** controller) override;

    // Certificates that do not parse as DER are skipped; eInvalidArgument when any was (the
    // others are still added) or for a null array with a non-zero count.
    zel::result_t ZEL_CALL AddRootCertificates(const network_services::ByteRange* certificates,
                                               std::uint32_t count) override;

    std::size_t ActiveTransfers() const { return m_engine->ActiveTransfers(); }

private:
    std::shared_ptr<TrustAnchors> m_anchors;
    std::shared_ptr<Engine> m_engine;
    ProxySource m_proxies;
};

class LegacyClientFactory final : public HostObject<network_services::IHttpClientFactory>,
                                  public ClientFactorySettings {
public:
    explicit LegacyClientFactory(zel::ITracer* tracer = nullptr) : m_tracer(tracer) {}

    // A new client holding the default roots. The failure set by SetCreateResult, or
    // eOutOfMemory when the transport cannot start.
    zel::result_t ZEL_CALL CreateHttpClient(network_services::IHttpClient** client) override;

    std::uint32_t CreatedCount() const;
    // The roots of each client created so far, in creation order; also of released clients.
    std::vector<DerList> ClientRootCertificates() const;

private:
    zel::ComPtr<zel::ITracer> m_tracer;
    std::vector<std::shared_ptr<TrustAnchors>> m_clientAnchors;
};

} // namespace vq::host::http
