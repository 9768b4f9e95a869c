/*
 * Downloads one URL into a stream with a GET request, once a host client is at hand. Start
 * registers the object with the provider, OnHttpClientAvailable issues the request, and the host's
 * OnRequestCompleted or OnRequestFailed ends it; failures before that end it too. These ends meet
 * in Notify, which lets just the first one through to the owner's callback. Cancel may come at any
 * moment between these steps, so the flags and both controllers change under m_lock, while calls
 * to the provider, the host and the owner are made without it.
 */
#include "http_buffer_download_request.h"

#include <utility>

#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"

namespace vq::services {

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr zel::trace::NumberFormat kCodeFormat{8, 16, zel::trace::Adjust::kInternal, '0', "0x"};

zel::trace::FormattedNumber Code(zel::result_t code) noexcept {
    return zel::trace::Number(code, kCodeFormat);
}

// Only 200 is a success: 404 gives eNotFound, while 204, 206 or 503 give eUnspecified, and so does
// the 0 that OnRequestCompleted passes when there is no response.
zel::result_t ResultFromStatus(std::uint16_t status) noexcept {
    switch (status) {
        case 200:
            return zel::sOk;
        case 403:
            return zel::eAccessDenied;
        case 404:
            return zel::eNotFound;
        default:
            return zel::eUnspecified;
    }
}

} // namespace

HttpBufferDownloadRequest::HttpBufferDownloadRequest(zel::IServiceLocator* locator,
                                                     const zel::types::wstring_t& url, zel::IIO* stream,
                                                     IHttpBufferDownloaderCallback* callback,
                                                     HttpClientProvider* provider)
    : ServiceProvider(locator),
      zel::ServiceLocatorProvider(locator),
      m_callback(callback),
      m_stream(stream),
      m_url(url.view()),
      m_provider(provider) {}

zel::result_t HttpBufferDownloadRequest::Start() noexcept {
    zel::ComPtr<zel::IAsyncOperationController> providerController;
    const zel::result_t requested =
        ZEL_CHECK_SUCCEEDED(GetTracer(), m_provider->RequestHttpClient(this, providerController.Ref()));
    if (ZEL_FAILED(requested)) {
        // No task will serve the registration: take it back and report the download as failed.
        m_provider->CancelRequest(this);
        Fail(requested);
        return requested;
    }
    bool cancelled = false;
    {
        // The registration's controller holds a reference to this request, so it is kept only
        // while the request waits; kept any longer, the two would hold each other alive.
        Lock lock(m_lock);
        // The client may have arrived already; then the registration is over.
        if (!m_issued && !m_cancelled) m_providerController = providerController;
        cancelled = m_cancelled;
    }
    // A Cancel that ran before the controller was stored found none to use, so the registration is
    // withdrawn here.
    if (cancelled) providerController->Cancel();
    return zel::sOk;
}

bool HttpBufferDownloadRequest::Issued() noexcept {
    Lock lock(m_lock);
    return m_issued;
}

zel::ComPtr<zel::IAsyncOperationController> HttpBufferDownloadRequest::RequestController() noexcept {
    // Hands out its own reference, so that callers can block in the host's Wait without m_lock;
    // with it held, Cancel could not get in to end the wait.
    Lock lock(m_lock);
    return m_requestController;
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::Wait() {
    const auto controller = RequestController();
    return controller ? controller->Wait() : zel::sOk;
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::Wait(std::uint32_t timeoutMs) {
    const auto controller = RequestController();
    return controller ? controller->Wait(timeoutMs) : zel::sOk;
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::Cancel() {
    zel::ComPtr<zel::IAsyncOperationController> providerController;
    zel::ComPtr<zel::IAsyncOperationController> requestController;
    {
        Lock lock(m_lock);
        // Set even when there is no controller yet: a Start or OnHttpClientAvailable that is
        // halfway through finds the flag when it next takes the lock, and acts on it.
        m_cancelled = true;
        providerController = std::move(m_providerController);
        // Copied, not moved, so that Wait and the redirect queries still reach the request after a
        // Cancel.
        requestController = m_requestController;
    }
    if (providerController) providerController->Cancel();
    if (requestController) requestController->Cancel();
    return zel::sOk;
}

// Null until the host's controller is stored, which the callers turn into eNotReady. A controller
// without the redirect interface throws, so this must run inside zel::Boundary.
zel::ComPtr<network_services::IHttpRedirectInformation> HttpBufferDownloadRequest::RedirectInformation() {
    zel::ComPtr<network_services::IHttpRedirectInformation> information;
    if (const auto controller = RequestController())
        zel::QueryInterfaceOrThrow(controller, information.Ref());
    return information;
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::GetRedirectCount(std::uint32_t* count) {
    return zel::Boundary(GetTracer(), "vq::services::HttpBufferDownloadRequest::GetRedirectCount: ", [&] {
        const auto information = RedirectInformation();
        if (!information) return zel::eNotReady;
        return ZEL_THROW_IF_FAILED(information->GetRedirectCount(count));
    });
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::GetEffectiveUrl(zel::types::wstring_t* url) {
    return zel::Boundary(GetTracer(), "vq::services::HttpBufferDownloadRequest::GetEffectiveUrl: ", [&] {
        const auto information = RedirectInformation();
        if (!information) return zel::eNotReady;
        return ZEL_THROW_IF_FAILED(information->GetEffectiveUrl(url));
    });
}

zel::result_t ZEL_CALL
HttpBufferDownloadRequest::OnHttpClientAvailable(network_services::IHttpClient* client) {
    // The caller passes a reference it has given up (Serve detaches it), so it is taken over first
    // and released on each way out, also when nothing is issued.
    const auto owned = zel::ComPtr<network_services::IHttpClient>::Attach(client);
    return zel::Boundary(
        GetTracer(), "vq::services::HttpBufferDownloadRequest::OnHttpClientAvailable: ", [&] {
            ZEL_THROW_IF_FALSE(owned != nullptr);
            zel::ComPtr<zel::IAsyncOperationController> providerController;
            {
                Lock lock(m_lock);
                // Check and mark are one step under the lock: either Cancel came first and nothing
                // is sent, or the request goes out and a Cancel is dealt with after it.
                if (m_cancelled || m_issued) return zel::sOk;
                m_issued = true;
                providerController = std::move(m_providerController);
            }
            providerController.Reset();

            network_services::HttpRequestParams params{};
            params.headers.push_back({"Cache-Control", "no-cache"});
            params.connectTimeoutMs = 60000;
            params.maxRedirects = 50;
            zel::ComPtr<zel::IAsyncOperationController> controller;
            // Not under the lock: the host may complete the request before this returns.
            const zel::result_t issued = owned->MakeRequestAsync(
                m_url, params, network_services::request_type::Get, nullptr, m_stream.Get(),
                static_cast<network_services::IAsyncHttpRequestCallback*>(this), controller.Ref());
            if (ZEL_FAILED(issued)) {
                // No completion comes from the host: the download ends here.
                Fail(issued);
                ZEL_THROW_IF_FAILED(issued);
            }
            bool cancelled = false;
            {
                Lock lock(m_lock);
                // Stored even if the request has completed by now, so that its redirect
                // information can still be asked for.
                m_requestController = controller;
                cancelled = m_cancelled;
            }
            // A Cancel that came while the request was being issued found no controller to cancel.
            if (cancelled && controller) controller->Cancel();
            return zel::sOk;
        });
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::OnHttpClientUnavailable(zel::result_t code) {
    zel::ComPtr<zel::IAsyncOperationController> providerController;
    {
        Lock lock(m_lock);
        // An issued request gets its end from the host, and one cancelled before it was issued
        // stays silent.
        if (m_cancelled || m_issued) return zel::sOk;
        // Over: nothing will be issued, and a later Cancel has nothing to take back.
        m_cancelled = true;
        providerController = std::move(m_providerController);
    }
    // The registration's controller refers back to this request.
    providerController.Reset();
    // Outside the lock, because the owner may call Cancel from its callback and m_lock is not
    // recursive.
    Fail(code);
    return zel::sOk;
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::OnRequestCompleted(
    zel::IObject* /*context*/, const network_services::HttpResponse* response) {
    const std::uint16_t status = response ? response->statusCode : 0;
    ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "OnRequestCompleted, HTTP StatusCode: " << status;
    const zel::result_t code = ResultFromStatus(status);
    return code == zel::sOk ? Succeed() : Fail(code);
}

zel::result_t ZEL_CALL HttpBufferDownloadRequest::OnRequestFailed(zel::result_t code) {
    ZEL_TRACE(GetTracer(), zel::trace::kWarning) << "OnRequestFailed, errorCode: " << Code(code);
    return Fail(code);
}

zel::result_t HttpBufferDownloadRequest::Succeed() noexcept {
    ZEL_TRACE(GetTracer(), zel::trace::kInfo)
        << "Download of buffer " << static_cast<const void*>(m_stream.Get()) << " succeeded";
    return Notify(zel::sOk);
}

zel::result_t HttpBufferDownloadRequest::Fail(zel::result_t code) noexcept {
    ZEL_TRACE(GetTracer(), zel::trace::kInfo)
        << "Download of buffer " << static_cast<const void*>(m_stream.Get()) << " failed with code "
        << Code(code);
    return Notify(code);
}

// The exchange returns the old value: the first caller gets false and goes on; a later one, say a
// Fail after a Succeed, gets true and leaves with sOk.
zel::result_t HttpBufferDownloadRequest::Notify(zel::result_t code) noexcept {
    // One completion per download, whoever reports it.
    if (m_completed.exchange(true)) return zel::sOk;
    if (!m_callback) return zel::sOk;
    return ZEL_CHECK_SUCCEEDED(GetTracer(), m_callback->OnDownloadCompleted(m_stream.Get(), code));
}

} // namespace vq::services
