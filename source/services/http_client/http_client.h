// The HTTP client over the host's newer client family, and its factory.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

#include "network_services/http_client/client.h"
#include "vq/services/http_client.h"
#include "zel/rtl/object.h"
#include "zel/rtl/types.h"
#include "zel/services/thread_pool.h"
#include "zel/services/tracer.h"

namespace vq::service::http {

// The creation function of zelCreateObject for kClientFactoryClassId. Needs the host client
// factory and the tracer (their lookup failures are returned); the thread pool is optional,
// without it there are no progress reports but the one at the end.
zel::result_t CreateClientFactory(zel::IServiceLocator* locator, const void* settings, zel::IObject** object);

class ClientFactory : public IClientFactory, public zel::TracerProvider {
public:
    using Interfaces = zel::object::Ifaces<IClientFactory>;

    ClientFactory(zel::ITracer* tracer, network_services::http_client::IHttpClientFactory* factory,
                  zel::IThreadPool* threadPool);

    zel::result_t ZEL_CALL CreateClient(const network_services::http_client::ClientConfig* config,
                                        IClient** client) override;

private:
    zel::ComPtr<network_services::http_client::IHttpClientFactory> m_factory;
    zel::ComPtr<zel::IThreadPool> m_threadPool; // may be null
};

// Progress of one request with a callback, and its completion: reports once a second from a
// pool task and once more, on success, right before OnComplete.
class ProgressCalculator : public network_services::http_client::IRequestCallback {
public:
    using Interfaces = zel::object::Ifaces<network_services::http_client::IRequestCallback>;

    static constexpr std::size_t kWindow = 5;
    static constexpr std::uint32_t kUnknownRemaining = 0xffffffff;

    ProgressCalculator(ICallback* callback, zel::IThreadPool* threadPool, zel::IIO* dataToSet,
                       zel::IIO* resultData);
    ~ProgressCalculator();
    ProgressCalculator(const ProgressCalculator&) = delete;
    ProgressCalculator& operator=(const ProgressCalculator&) = delete;

    // The host's controller once the request is issued; a cancel asked for before is passed on.
    void SetController(network_services::http_client::IRequestController* controller) noexcept;
    // Cancels the request and stops the reports; the result is that of the host's Cancel.
    zel::result_t CancelAndWait() noexcept;
    // One report from the host's counters.
    void Step() noexcept;

    zel::result_t ZEL_CALL OnRequestFinished(
        zel::result_t result, const network_services::http_client::ResponseNative* response) override;

private:
    void StopReports() noexcept;

    zel::ComPtr<ICallback> m_callback;
    zel::ComPtr<zel::IThreadPool> m_threadPool;
    zel::ComPtr<zel::IRunnable> m_task;
    zel::ComPtr<zel::IIO> m_dataToSet;
    zel::ComPtr<zel::IIO> m_resultData;
    std::mutex m_lock; // the controller, the window and the cancel request
    zel::ComPtr<network_services::http_client::IRequestController> m_controller;
    std::deque<std::uint64_t> m_window{0}; // bytes done, newest first
    bool m_cancelRequested = false;
};

class Client : public IClient,
               public network_services::http_client::IRequestCallback,
               public zel::TracerProvider {
public:
    using Interfaces = zel::object::Ifaces<IClient, network_services::http_client::IRequestCallback>;

    // One object behind both interfaces, so it can be held by its own class.
    std::int32_t ZEL_CALL AddRef() override = 0;
    std::int32_t ZEL_CALL Release() override = 0;
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override = 0;

    Client(zel::ITracer* tracer, zel::IThreadPool* threadPool,
           network_services::http_client::IHttpClient* client);

    zel::result_t ZEL_CALL DownloadAsync(const string_t& url, zel::IIO* io,
                                         const RequestParams& requestParams, ICallback* callback,
                                         zel::IAsyncOperationController** controller) override;
    zel::result_t ZEL_CALL DownloadAsync(const string_t& url, const wstring_t& path,
                                         const RequestParams& requestParams, ICallback* callback,
                                         zel::IAsyncOperationController** controller) override;
    zel::result_t ZEL_CALL Download(const string_t& url, const wstring_t& path, const RequestParams& request,
                                    ResponseInfo* response) override;
    zel::result_t ZEL_CALL Download(const string_t& url, zel::IIO* io, const RequestParams& request,
                                    ResponseInfo* response) override;
    zel::result_t ZEL_CALL UploadAsync(const string_t& url, const wstring_t& path,
                                       const RequestParams& requestParams, ICallback* callback,
                                       zel::IAsyncOperationController** controller) override;
    zel::result_t ZEL_CALL UploadAsync(const string_t& url, zel::IIO* io, const RequestParams& requestParams,
                                       ICallback* callback,
                                       zel::IAsyncOperationController** controller) override;
    zel::result_t ZEL_CALL Upload(const string_t& url, const wstring_t& path, const RequestParams& request,
                                  ResponseInfo* response) override;
    zel::result_t ZEL_CALL Upload(const string_t& url, zel::IIO* io, const RequestParams& request,
                                  ResponseInfo* response) override;
    zel::result_t ZEL_CALL Head(const string_t& url, const RequestParams& request,
                                ResponseInfo* response) override;
    zel::result_t ZEL_CALL Cancel() override;

    // Passes the end of the request in flight to its progress handler and makes the client idle.
    zel::result_t ZEL_CALL OnRequestFinished(
        zel::result_t result, const network_services::http_client::ResponseNative* response) override;

    // The end of one request, reported by its own callback object: its handler (null for a
    // request without callback) hears of it, and the client is idle if that was its request.
    void RequestFinished(ProgressCalculator* handler, zel::result_t result,
                         const network_services::http_client::ResponseNative* response) noexcept;

    // The stream for a download to `path`: a folder gets the URL's last segment as the file name;
    // an existing file is appended to, a missing one created.
    zel::result_t CreateIO(const wstring_t& path, const string_t& url, zel::IIO** stream) noexcept;
    zel::result_t OpenIO(const wstring_t& path, zel::IIO** stream) noexcept;

private:
    zel::result_t MakeRequest(const string_t& url, const RequestParams& request,
                              network_services::http_client::request_type requestType, zel::IIO* dataToSet,
                              zel::IIO* resultData, ICallback* callback,
                              zel::IAsyncOperationController** controller) noexcept;
    void ClearHandler(ProgressCalculator* handler) noexcept;

    zel::ComPtr<network_services::http_client::IHttpClient> m_client;
    zel::ComPtr<zel::IThreadPool> m_threadPool; // may be null
    std::mutex m_mutex;
    zel::ComPtr<ProgressCalculator> m_progressHandler;
};

// The callback of the synchronous operations: keeps the result (0x80000051 until OnComplete)
// and copies the response to the caller's destination.
class Response : public ICallback {
public:
    using Interfaces = zel::object::Ifaces<ICallback>;

    explicit Response(ResponseInfo* destination) noexcept : m_destination(destination) {}

    zel::result_t ZEL_CALL OnComplete(zel::result_t result, const ResponseInfo* response) override;
    zel::result_t ZEL_CALL OnProgress(std::uint64_t done, std::uint64_t total,
                                      std::uint32_t remainingMs) override;
    zel::result_t GetResult() const noexcept { return m_result; }

private:
    ResponseInfo* m_destination;
    zel::result_t m_result = zel::eCancelled;
};

} // namespace vq::service::http
