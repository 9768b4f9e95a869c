#include "host/core/http/client.h"

#include <exception>
#include <new>
#include <string_view>

namespace vq::host::http {

namespace http_client = network_services::http_client;

namespace {

// A (begin, end) range as text; false for a range that ends before it begins or has one null end.
bool ToText(const char* begin, const char* end, std::string& out) {
    // Two null ends mean an omitted text: the answer is true with `out` empty, which lets
    // MakeRequestAsync put the client's default in its place. With one null end `out` is cleared
    // as well, but the answer is false.
    if (begin == nullptr || end == nullptr) {
        out.clear();
        return begin == end;
    }
    if (end < begin) return false;
    out.assign(begin, end);
    return true;
}

bool ToText(network_services::CharRange range, std::string& out) {
    return ToText(range.begin, range.end, out);
}

// Borrows the string's storage: the range holds only while `text` lives unchanged.
network_services::CharRange RangeOf(const std::string& text) {
    return {text.data(), text.data() + text.size()};
}

} // namespace

// ---------------------------------------------------------------------------------------------
// RequestController

zel::result_t ZEL_CALL RequestController::QueryInterface(zel::iid_t iid, void** object) {
    // HostObject compares only with the interfaces it is given as template arguments, so the base
    // interface of IRequestController has to be answered here. A null `object` falls through to
    // HostObject, which returns eInvalidArgument.
    if (iid == zel::IAsyncOperationController::IID && object != nullptr) {
        *object = static_cast<zel::IAsyncOperationController*>(this);
        AddRef();
        return zel::sOk;
    }
    return HostObject::QueryInterface(iid, object);
}

zel::result_t ZEL_CALL RequestController::Wait() {
    // On the client's own thread a request that is not ending would never end.
    return m_transfer->Wait(0xFFFFFFFFu) ? zel::sOk : zel::eInvalidState;
}

zel::result_t ZEL_CALL RequestController::Wait(std::uint32_t timeoutMs) {
    // Running out of time is an ordinary answer here, sFalse, where the untimed Wait reports
    // eInvalidState.
    return m_transfer->Wait(timeoutMs) ? zel::sOk : zel::sFalse;
}

zel::result_t ZEL_CALL RequestController::Cancel() {
    m_transfer->Cancel();
    return zel::sOk;
}

zel::result_t ZEL_CALL RequestController::GetStatistics(std::uint64_t* downloadTotal,
                                                        std::uint64_t* downloaded, std::uint64_t* uploadTotal,
                                                        std::uint64_t* uploaded) {
    // All four are checked before the first is written, so a refused call leaves the caller's
    // variables alone.
    if (!downloadTotal || !downloaded || !uploadTotal || !uploaded) return zel::eInvalidArgument;
    const TransferStatistics s = m_transfer->Statistics();
    *downloadTotal = s.downloadTotal;
    *downloaded = s.downloaded;
    *uploadTotal = s.uploadTotal;
    *uploaded = s.uploaded;
    return zel::sOk;
}

// ---------------------------------------------------------------------------------------------
// Client

Client::Client(zel::ITracer* tracer, std::shared_ptr<TrustAnchors> anchors,
               const http_client::ClientConfig* config, ProxySource proxies, TransferLimits limits)
    : m_anchors(std::move(anchors)),
      m_engine(Engine::Start(m_anchors, tracer, limits)),
      m_proxies(std::move(proxies)) {
    // The engine is already running here: its initializer reads m_anchors, which must therefore
    // stay declared before m_engine. Both hold the same TrustAnchors object, through which
    // AddRootCertificates reaches the engine.
    if (config != nullptr) {
        m_proxy = config->proxy.view();
        m_userAgent = config->userAgent.view();
        m_connectTimeoutMs = config->connectTimeoutMs;
    }
}

// The worker holds its own reference to the engine, so dropping m_engine alone would leave it
// running.
Client::~Client() { m_engine->Shutdown(); }

zel::result_t ZEL_CALL Client::MakeRequestAsync(network_services::CharRange url,
                                                const http_client::RequestParamsNative& params,
                                                network_services::request_type requestType,
                                                zel::IIO* dataToSet, zel::IIO* resultData,
                                                http_client::IRequestCallback* callback,
                                                http_client::IRequestController** controller) {
    if (controller != nullptr) *controller = nullptr;
    try {
        TransferRequest request;
        if (!ToText(url, request.url)) return zel::eInvalidArgument;
        if ((params.headersBegin == nullptr) != (params.headersEnd == nullptr) ||
            params.headersEnd < params.headersBegin)
            return zel::eInvalidArgument;
        for (const network_services::HeaderRange* h = params.headersBegin; h != params.headersEnd; ++h) {
            Header header;
            if (!ToText(h->nameBegin, h->nameEnd, header.first) ||
                !ToText(h->valueBegin, h->valueEnd, header.second))
                return zel::eInvalidArgument;
            request.headers.push_back(std::move(header));
        }
        if (!ToText(params.proxy, request.proxy) || !ToText(params.userAgent, request.userAgent) ||
            !ToText(params.proxyCredentials, request.proxyCredentials))
            return zel::eInvalidArgument;
        if (request.proxy.empty()) request.proxy = m_proxy;
        TakeProxyFromSource(m_proxies, request);
        if (request.userAgent.empty()) request.userAgent = m_userAgent;
        request.method = requestType;
        request.connectTimeoutMs =
            params.connectTimeoutMs != 0 ? params.connectTimeoutMs : m_connectTimeoutMs;
        request.timeoutMs = params.timeoutMs;
        request.maxRedirects = params.maxRedirects;
        request.upload = zel::ComPtr<zel::IIO>(dataToSet);
        request.download = zel::ComPtr<zel::IIO>(resultData);

        auto handle = MakeObject<RequestController>();
        zel::ComPtr<http_client::IRequestCallback> sink(callback);
        auto completion = [sink](const TransferResult& result) {
            if (!sink) return;
            if (ZEL_FAILED(result.result)) {
                sink->OnRequestFinished(result.result, nullptr);
                return;
            }
            std::vector<network_services::HeaderRange> headers;
            try {
                headers.reserve(result.headers.size());
            } catch (const std::bad_alloc&) {
                sink->OnRequestFinished(zel::eOutOfMemory, nullptr);
                return;
            }
            for (const Header& h : result.headers)
                headers.push_back({h.first.data(), h.first.data() + h.first.size(), h.second.data(),
                                   h.second.data() + h.second.size()});
            http_client::ResponseNative response{};
            response.headersBegin = headers.data();
            response.headersEnd = headers.data() + headers.size();
            response.effectiveUrl = RangeOf(result.effectiveUrl);
            response.statusCode = result.status;
            response.contentType = RangeOf(result.contentType);
            response.statusText = RangeOf(result.statusText);
            sink->OnRequestFinished(zel::sOk, &response);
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

zel::result_t ZEL_CALL Client::AddRootCertificates(const network_services::ByteRange* certificates,
                                                   std::uint32_t count) {
    return AddLibraryRoots(*m_anchors, certificates, count);
}

// ---------------------------------------------------------------------------------------------
// ClientFactory

zel::result_t ZEL_CALL ClientFactory::CreateHttpClient(const http_client::ClientConfig* config,
                                                       http_client::IHttpClient** client) {
    if (client == nullptr) return zel::eInvalidArgument;
    *client = nullptr;
    try {
        // Held through the whole construction, so a client gets roots, proxy source and limits
        // from one moment. The roots are copied: what AddDefaultRootCertificates adds later does
        // not reach clients that already exist.
        std::lock_guard lock(m_lock);
        if (ZEL_FAILED(m_createResult)) return m_createResult;
        auto created = MakeObject<Client>(m_tracer.Get(), std::make_shared<TrustAnchors>(m_roots), config,
                                          m_proxies, m_limits);
        // Counts only clients that were really built; a failure set by SetCreateResult or an
        // exception leaves before this.
        ++m_created;
        *client = created.Detach();
        return zel::sOk;
    } catch (const std::exception&) {
        return zel::eOutOfMemory;
    }
}

std::uint32_t ClientFactory::CreatedCount() const {
    std::lock_guard lock(m_lock);
    return m_created;
}

} // namespace vq::host::http
