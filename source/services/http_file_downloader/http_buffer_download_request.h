// One download of a URL into a stream over the provider's legacy host client.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "http_client_provider.h"
#include "network_services/http.h"
#include "vq/services/http_file_downloader.h"
#include "zel/rtl/object.h"
#include "zel/rtl/types.h"
#include "zel/services/async.h"

namespace vq::services {

// Created, then waiting for the client, then issued, then completed: the callback is called once,
// unless the download was cancelled before it was issued (then never). A download that cannot be
// started or issued completes with that failure.
class HttpBufferDownloadRequest : public zel::IAsyncOperationController,
                                  public network_services::IHttpRedirectInformation,
                                  public network_services::IAsyncHttpRequestCallback,
                                  public IHttpClientAvailableCallback,
                                  public IHttpClientUnavailableCallback,
                                  public zel::ServiceProvider<zel::IAllocator, zel::ITracer>,
                                  public zel::ServiceLocatorProvider {
public:
    using Interfaces =
        zel::object::Ifaces<zel::IAsyncOperationController, network_services::IHttpRedirectInformation,
                            network_services::IAsyncHttpRequestCallback, IHttpClientAvailableCallback,
                            IHttpClientUnavailableCallback>;

    // One object behind all its interfaces, so it can be held by its own class.
    std::int32_t ZEL_CALL AddRef() override = 0;
    std::int32_t ZEL_CALL Release() override = 0;
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override = 0;

    HttpBufferDownloadRequest(zel::IServiceLocator* locator, const zel::types::wstring_t& url,
                              zel::IIO* stream, IHttpBufferDownloaderCallback* callback,
                              HttpClientProvider* provider);

    // Asks the provider for the client.
    zel::result_t Start() noexcept;
    // True once the request went, or is going, to the host: its completion will come.
    bool Issued() noexcept;

    // zel::IAsyncOperationController. Before the request is issued the waits return sOk at once.
    zel::result_t ZEL_CALL Wait() override;
    zel::result_t ZEL_CALL Wait(std::uint32_t timeoutMs) override;
    zel::result_t ZEL_CALL Cancel() override;

    // network_services::IHttpRedirectInformation: the host's answers; eNotReady before the
    // request is issued.
    zel::result_t ZEL_CALL GetRedirectCount(std::uint32_t* count) override;
    zel::result_t ZEL_CALL GetEffectiveUrl(zel::types::wstring_t* url) override;

    // network_services::IAsyncHttpRequestCallback
    zel::result_t ZEL_CALL OnRequestCompleted(zel::IObject* context,
                                              const network_services::HttpResponse* response) override;
    zel::result_t ZEL_CALL OnRequestFailed(zel::result_t code) override;

    // IHttpClientAvailableCallback
    zel::result_t ZEL_CALL OnHttpClientAvailable(network_services::IHttpClient* client) override;

    // IHttpClientUnavailableCallback: a download still waiting for its client ends with `code`.
    zel::result_t ZEL_CALL OnHttpClientUnavailable(zel::result_t code) override;

private:
    zel::result_t Succeed() noexcept;
    zel::result_t Fail(zel::result_t code) noexcept;
    zel::result_t Notify(zel::result_t code) noexcept;
    zel::ComPtr<zel::IAsyncOperationController> RequestController() noexcept;
    zel::ComPtr<network_services::IHttpRedirectInformation> RedirectInformation();

    zel::ComPtr<IHttpBufferDownloaderCallback> m_callback;
    zel::ComPtr<zel::IIO> m_stream;
    zel::types::wstring_t m_url;
    zel::ComPtr<zel::IAsyncOperationController> m_requestController;
    zel::ComPtr<HttpClientProvider> m_provider;
    zel::ComPtr<zel::IAsyncOperationController> m_providerController;
    // Guards the two controllers and the flags: Cancel and Wait come from the caller's threads
    // while the client arrives on a pool thread.
    std::mutex m_lock;
    bool m_issued = false;
    bool m_cancelled = false;
    std::atomic<bool> m_completed{false};
};

} // namespace vq::services
