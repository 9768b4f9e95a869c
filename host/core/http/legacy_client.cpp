#include "host/core/http/legacy_client.h"

#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "zel/system/utf.h"

namespace vq::host::http {

using network_services::HttpHeader;
using network_services::HttpResponse;

// ---------------------------------------------------------------------------------------------
// LegacyRequestController

zel::result_t ZEL_CALL LegacyRequestController::Wait() {
    // On the client's own thread a request that is not ending would never end.
    return m_transfer->Wait(0xFFFFFFFFu) ? zel::sOk : zel::eInvalidState;
}

// Running out of time gives sFalse rather than an error, so a caller has to compare with sOk to
// know that the request has ended.
zel::result_t ZEL_CALL LegacyRequestController::Wait(std::uint32_t timeoutMs) {
    return m_transfer->Wait(timeoutMs) ? zel::sOk : zel::sFalse;
}

// Asks for the cancel and returns without waiting; the outcome still arrives through the request's
// completion.
zel::result_t ZEL_CALL LegacyRequestController::Cancel() {
    m_transfer->Cancel();
    return zel::sOk;
}

zel::result_t ZEL_CALL LegacyRequestController::GetRedirectCount(std::uint32_t* count) {
    if (count == nullptr) return zel::eInvalidArgument;
    *count = m_transfer->Redirects();
    return zel::sOk;
}

zel::result_t ZEL_CALL LegacyRequestController::GetEffectiveUrl(zel::types::wstring_t* url) {
    if (url == nullptr) return zel::eInvalidArgument;
    try {
        // The converted text needs a variable of its own, because the view on the next line points
        // into it.
        const std::u16string text = zel::system::Utf8ToUtf16(m_transfer->EffectiveUrl());
        *url = std::u16string_view(text);
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

// ---------------------------------------------------------------------------------------------
// LegacyClient

LegacyClient::LegacyClient(zel::ITracer* tracer, std::shared_ptr<TrustAnchors> anchors, ProxySource proxies,
                           TransferLimits limits)
    : m_anchors(std::move(anchors)),
      m_engine(Engine::Start(m_anchors, tracer, limits)),
      m_proxies(std::move(proxies)) {}

// The explicit stop is needed because the worker can hold its own reference to the engine;
// dropping m_engine alone would then leave it running.
LegacyClient::~LegacyClient() { m_engine->Shutdown(); }

zel::result_t ZEL_CALL LegacyClient::MakeRequestAsync(const zel::types::wstring_t& url,
                                                      const network_services::HttpRequestParams& params,
                                                      const network_services::request_type& requestType,
                                                      zel::IIO* dataToSend, zel::IIO* resultData,
                                                      network_services::IAsyncHttpRequestCallback* callback,
                                                      zel::IAsyncOperationController** controller) {
    if (controller != nullptr) *controller = nullptr;
    try {
        TransferRequest request;
        request.url = zel::system::Utf16ToUtf8(url.view());
        request.method = requestType;
        for (const HttpHeader& h : params.headers)
            request.headers.emplace_back(h.name.view(), h.value.view());
        request.connectTimeoutMs = params.connectTimeoutMs;
        request.timeoutMs = params.timeoutMs;
        request.maxRedirects = params.maxRedirects;
        request.proxy = params.proxy.view();
        request.userAgent = params.userAgent.view();
        request.proxyCredentials = params.proxyCredentials.view();
        TakeProxyFromSource(m_proxies, request);
        request.upload = zel::ComPtr<zel::IIO>(dataToSend);
        request.download = zel::ComPtr<zel::IIO>(resultData);

        auto handle = MakeObject<LegacyRequestController>();
        zel::ComPtr<network_services::IAsyncHttpRequestCallback> sink(callback);
        // The completion holds the controller (the callback's context) and the callback until
        // it has run.
        auto completion = [handle, sink](const TransferResult& result) {
            if (!sink) return;
            if (ZEL_FAILED(result.result)) {
                sink->OnRequestFailed(result.result);
                return;
            }
            HttpResponse response{};
            response.statusCode = result.status;
            try {
                for (const Header& h : result.headers)
                    response.headers.push_back(
                        HttpHeader{zel::types::string_t(h.first), zel::types::string_t(h.second)});
            } catch (const std::bad_alloc&) {
                sink->OnRequestFailed(zel::eOutOfMemory);
                return;
            }
            sink->OnRequestCompleted(static_cast<zel::IAsyncOperationController*>(handle.Get()), &response);
        };
        const zel::result_t submitted =
            m_engine->Submit(std::move(request), std::move(completion), handle->TransferSlot());
        if (ZEL_FAILED(submitted)) return submitted;
        if (controller != nullptr) *controller = handle.Detach();
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

zel::result_t ZEL_CALL LegacyClient::AddRootCertificates(const network_services::ByteRange* certificates,
                                                         std::uint32_t count) {
    return AddLibraryRoots(*m_anchors, certificates, count);
}

// ---------------------------------------------------------------------------------------------
// LegacyClientFactory

zel::result_t ZEL_CALL LegacyClientFactory::CreateHttpClient(network_services::IHttpClient** client) {
    if (client == nullptr) return zel::eInvalidArgument;
    *client = nullptr;
    try {
        std::lock_guard lock(m_lock);
        if (ZEL_FAILED(m_createResult)) return m_createResult;
        // A separate copy for each client: roots added to one client later do not reach the others
        // or the factory's defaults.
        auto anchors = std::make_shared<TrustAnchors>(m_roots);
        auto created = MakeObject<LegacyClient>(m_tracer.Get(), anchors, m_proxies, m_limits);
        // Recorded before the client is handed out; if this throws, the new client is released and
        // *client stays null.
        m_clientAnchors.push_back(std::move(anchors));
        *client = created.Detach();
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    } catch (const std::exception&) {
        return zel::eOutOfMemory;
    }
}

std::uint32_t LegacyClientFactory::CreatedCount() const {
    std::lock_guard lock(m_lock);
    // The list never shrinks, so released clients still count, while refused or failed creations
    // do not.
    return static_cast<std::uint32_t>(m_clientAnchors.size());
}

std::vector<DerList> LegacyClientFactory::ClientRootCertificates() const {
    std::lock_guard lock(m_lock);
    std::vector<DerList> out;
    // Reads the present contents of each list, including roots a client was given after its
    // creation.
    for (const auto& anchors : m_clientAnchors) out.push_back(anchors->Certificates());
    return out;
}

} // namespace vq::host::http
