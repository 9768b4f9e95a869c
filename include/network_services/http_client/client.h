// The newer host HTTP client family: requests described by character ranges, uploads and HEAD,
// transfer statistics on the request controller.
#pragma once

#include <cstdint>

#include "network_services/types.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"
#include "zel/services/async.h"

namespace network_services::http_client {

using network_services::request_type;

// Client settings; a null config gives the defaults.
struct ClientConfig {
    zel::types::string_t proxy;     // "host:port" or a proxy URL; empty: no proxy
    zel::types::string_t userAgent; // empty: the host's default
    std::uint32_t connectTimeoutMs; // 0: the host's default
};

// A request as ranges; everything it points to is valid only during MakeRequestAsync.
// Zero and empty members take the host's defaults.
struct RequestParamsNative {
    const HeaderRange* headersBegin;
    const HeaderRange* headersEnd;
    std::uint32_t connectTimeoutMs; // 0: the host's default
    std::uint32_t timeoutMs;        // whole request; 0: no limit
    std::uint16_t maxRedirects;     // redirects followed; 0: none
    CharRange proxy;                // empty: the client's proxy
    std::uint32_t flags;            // no flag is defined; 0
    CharRange userAgent;            // empty: the client's user agent
    CharRange proxyCredentials;     // "user:password"; empty: none
};

// The answer as ranges; valid only during OnRequestFinished.
struct ResponseNative {
    const HeaderRange* headersBegin;
    const HeaderRange* headersEnd;
    CharRange effectiveUrl; // the URL last requested, after redirects
    std::uint16_t statusCode;
    CharRange contentType; // empty when the server sent none
    CharRange statusText;  // the reason phrase of the status line
};

struct IRequestCallback : zel::IObject {
    static constexpr zel::iid_t IID = 0xbd5530d4;
    // Exactly once per started request, on any thread, before the controller's Wait returns.
    // result: sOk with a response when the server answered (any status code); a failure code and
    // a null response otherwise (eCancelled after Cancel).
    virtual zel::result_t ZEL_CALL OnRequestFinished(zel::result_t result,
                                                     const ResponseNative* response) = 0;
};

struct IRequestController : zel::IAsyncOperationController {
    static constexpr zel::iid_t IID = 0xbd5530d5; // the host's own; callers get it from MakeRequestAsync
    // Bytes of the transfer so far: expected download size, downloaded, expected upload size,
    // uploaded. Sizes are 0 while unknown.
    virtual zel::result_t ZEL_CALL GetStatistics(std::uint64_t* downloadTotal, std::uint64_t* downloaded,
                                                 std::uint64_t* uploadTotal, std::uint64_t* uploaded) = 0;
};

struct IHttpClient : zel::IObject {
    static constexpr zel::iid_t IID = 0xc0be1bd1; // the host's own; callers reach clients through the factory
    // Starts a request; url is absolute (http or https). dataToSet is the PUT body (read from its
    // current position to its end), resultData receives the body; either may be null. A client
    // runs several requests at once.
    virtual zel::result_t ZEL_CALL MakeRequestAsync(CharRange url, const RequestParamsNative& params,
                                                    request_type requestType, zel::IIO* dataToSet,
                                                    zel::IIO* resultData, IRequestCallback* callback,
                                                    IRequestController** controller) = 0;
};

struct IHttpClientFactory : zel::IObject {
    static constexpr zel::iid_t IID = 0xc0be1bd0;
    // config is the caller's, passed through unchanged; may be null.
    virtual zel::result_t ZEL_CALL CreateHttpClient(const ClientConfig* config, IHttpClient** client) = 0;
};

} // namespace network_services::http_client
