// The asynchronous HTTP client: downloads, uploads and HEAD requests over the host's newer client
// family, with progress once a second and cancellation.
#pragma once

#include <cstdint>

#include "network_services/http_client/client.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"
#include "zel/services/async.h"

namespace vq::service::http {

// Served by zelCreateObject.
inline constexpr zel::clsid_t kClientFactoryClassId = 0x84d79223;

struct HeaderPair {
    zel::types::string_t name;
    zel::types::string_t value;
    friend bool operator==(const HeaderPair&, const HeaderPair&) = default;
};

// A request. Every member but the headers goes to the host unchanged.
struct RequestParams {
    zel::types::vector_t<HeaderPair> headers;
    std::uint32_t connectTimeoutMs = 0;
    std::uint32_t timeoutMs = 0;
    std::uint16_t maxRedirects = 0;
    zel::types::string_t proxy;
    std::uint32_t flags = 0;
    zel::types::string_t userAgent;
    zel::types::string_t proxyCredentials;
    friend bool operator==(const RequestParams&, const RequestParams&) = default;
};

// The answer.
struct ResponseInfo {
    zel::types::vector_t<HeaderPair> headers;
    zel::types::string_t effectiveUrl;
    std::uint16_t statusCode = 0;
    zel::types::string_t contentType;
    zel::types::string_t statusText;
    friend bool operator==(const ResponseInfo&, const ResponseInfo&) = default;
};

struct ICallback : zel::IObject {
    static constexpr zel::iid_t IID = 0x12914bed;
    // Once per request. A server that answered gives zel::sOk and the response, whatever its status.
    virtual zel::result_t ZEL_CALL OnComplete(zel::result_t result, const ResponseInfo* response) = 0;
    // Once a second while the request runs, and once more before a successful OnComplete.
    // remainingMs is 0xFFFFFFFF when it cannot be estimated.
    virtual zel::result_t ZEL_CALL OnProgress(std::uint64_t done, std::uint64_t total,
                                              std::uint32_t remainingMs) = 0;
};

// A client serves one request with a callback at a time; another one meanwhile gets 0x80000063.
// The synchronous forms block until the request ends. Slots follow the declaration order.
struct IClient : zel::IObject {
    static constexpr zel::iid_t IID = 0x1f9958d7;
    using string_t = zel::types::string_t;
    using wstring_t = zel::types::wstring_t;

    virtual zel::result_t ZEL_CALL DownloadAsync(const string_t& url, zel::IIO* stream,
                                                 const RequestParams& request, ICallback* callback,
                                                 zel::IAsyncOperationController** controller) = 0;
    // A path that is a folder receives the URL's last segment as the file name. An existing file
    // is appended to, a missing one created.
    virtual zel::result_t ZEL_CALL DownloadAsync(const string_t& url, const wstring_t& path,
                                                 const RequestParams& request, ICallback* callback,
                                                 zel::IAsyncOperationController** controller) = 0;
    virtual zel::result_t ZEL_CALL Download(const string_t& url, const wstring_t& path,
                                            const RequestParams& request, ResponseInfo* response) = 0;
    virtual zel::result_t ZEL_CALL Download(const string_t& url, zel::IIO* stream,
                                            const RequestParams& request, ResponseInfo* response) = 0;
    virtual zel::result_t ZEL_CALL UploadAsync(const string_t& url, const wstring_t& path,
                                               const RequestParams& request, ICallback* callback,
                                               zel::IAsyncOperationController** controller) = 0;
    virtual zel::result_t ZEL_CALL UploadAsync(const string_t& url, zel::IIO* stream,
                                               const RequestParams& request, ICallback* callback,
                                               zel::IAsyncOperationController** controller) = 0;
    virtual zel::result_t ZEL_CALL Upload(const string_t& url, const wstring_t& path,
                                          const RequestParams& request, ResponseInfo* response) = 0;
    virtual zel::result_t ZEL_CALL Upload(const string_t& url, zel::IIO* stream, const RequestParams& request,
                                          ResponseInfo* response) = 0;
    virtual zel::result_t ZEL_CALL Head(const string_t& url, const RequestParams& request,
                                        ResponseInfo* response) = 0;
    // Cancels the request with a callback in flight; zel::sOk when there is none.
    virtual zel::result_t ZEL_CALL Cancel() = 0;
};

struct IClientFactory : zel::IObject {
    static constexpr zel::iid_t IID = 0x6e5e929c;
    // config goes to the host unchanged; may be null.
    virtual zel::result_t ZEL_CALL CreateClient(const network_services::http_client::ClientConfig* config,
                                                IClient** client) = 0;
};

} // namespace vq::service::http
