// The legacy host HTTP client family: a factory without configuration, clients that download
// into a zel::IIO stream, and one callback per request.
#pragma once

#include <cstdint>

#include "network_services/types.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"
#include "zel/services/async.h"

namespace network_services {

struct HttpHeader {
    zel::types::string_t name;
    zel::types::string_t value;
};

// A request's parameters. Zero, null and empty members take the host's defaults.
struct HttpRequestParams {
    zel::types::vector_t<HttpHeader> headers;
    std::uint32_t connectTimeoutMs;        // 0: the host's default
    std::uint32_t timeoutMs;               // whole request; 0: no limit
    std::uint16_t maxRedirects;            // redirects followed; 0: none
    zel::types::string_t proxy;            // "host:port" or a proxy URL; empty: no proxy
    std::uint32_t flags;                   // no flag is defined; 0
    zel::types::string_t userAgent;        // empty: the host's default
    zel::types::string_t proxyCredentials; // "user:password"; empty: none
};

struct HttpResponse {
    std::uint16_t statusCode;
    zel::types::vector_t<HttpHeader> headers;
};

struct IHttpRedirectInformation : zel::IObject {
    static constexpr zel::iid_t IID = 0xab3defd8;
    // Redirects followed so far.
    virtual zel::result_t ZEL_CALL GetRedirectCount(std::uint32_t* count) = 0;
    // The URL the request was last sent to (the request's own URL before any redirect).
    virtual zel::result_t ZEL_CALL GetEffectiveUrl(zel::types::wstring_t* url) = 0;
};

struct IAsyncHttpRequestCallback : zel::IObject {
    static constexpr zel::iid_t IID = 0x880c454b;
    // The server answered; any status code. `context` is the request's controller.
    virtual zel::result_t ZEL_CALL OnRequestCompleted(zel::IObject* context,
                                                      const HttpResponse* response) = 0;
    // No answer: connection, TLS, cancellation or stream failure.
    virtual zel::result_t ZEL_CALL OnRequestFailed(zel::result_t code) = 0;
};

struct IHttpClient : zel::IObject {
    static constexpr zel::iid_t IID = 0xf623e84b; // the host's own; callers reach clients through the factory
    // Starts a request. The body goes to resultData (may be null); dataToSend is the PUT body.
    // Exactly one callback call follows a successful start, on any thread, possibly before this
    // returns. *controller implements zel::IAsyncOperationController and IHttpRedirectInformation.
    virtual zel::result_t ZEL_CALL MakeRequestAsync(const zel::types::wstring_t& url,
                                                    const HttpRequestParams& params,
                                                    const request_type& requestType, zel::IIO* dataToSend,
                                                    zel::IIO* resultData, IAsyncHttpRequestCallback* callback,
                                                    zel::IAsyncOperationController** controller) = 0;
};

struct IHttpClientCertificates : zel::IObject {
    static constexpr zel::iid_t IID = 0xecae8144;
    // DER certificates to trust as roots for https; the client keeps copies. Calls add up.
    virtual zel::result_t ZEL_CALL AddRootCertificates(const ByteRange* certificates,
                                                       std::uint32_t count) = 0;
};

struct IHttpClientFactory : zel::IObject {
    static constexpr zel::iid_t IID = 0xf623e84a;
    virtual zel::result_t ZEL_CALL CreateHttpClient(IHttpClient** client) = 0;
};

} // namespace network_services
