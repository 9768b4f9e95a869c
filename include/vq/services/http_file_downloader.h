// Downloads of a URL into a new file or into the caller's stream, over the host's HTTP client.
#pragma once

#include <cstdint>

#include "network_services/http.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"
#include "zel/services/async.h"

namespace vq::services {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kHttpFileDownloaderClassId = 0x9519b901;

struct IHttpBufferDownloaderCallback : zel::IObject {
    static constexpr zel::iid_t IID = 0xddc84ffe;
    // Once per download: the caller's stream and zel::sOk, or the failure.
    virtual zel::result_t ZEL_CALL OnDownloadCompleted(zel::IIO* stream, zel::result_t result) = 0;
};

struct IHttpFileDownloaderCallback : zel::IObject {
    static constexpr zel::iid_t IID = 0x3c5e0a71;
    // Once per download: the target path as the caller gave it, and zel::sOk or the failure. A
    // failed download has removed its file before this call.
    virtual zel::result_t ZEL_CALL OnDownloadCompleted(const zel::types::wstring_t& path,
                                                       zel::result_t result) = 0;
};

struct IHttpFileDownloader : zel::IObject {
    static constexpr zel::iid_t IID = 0x9b9816ec;
    // Downloads `url` into the new file `path`; an existing path fails with 0x80010105. The out
    // parameters are optional views of the one download.
    virtual zel::result_t ZEL_CALL
    DownloadFile(const zel::types::wstring_t& url, const zel::types::wstring_t& path,
                 IHttpFileDownloaderCallback* callback, zel::IAsyncOperationController** controller,
                 network_services::IHttpRedirectInformation** redirectInformation) = 0;
    // Downloads `url` into `stream`, which the download keeps referenced.
    virtual zel::result_t ZEL_CALL
    DownloadBuffer(const zel::types::wstring_t& url, zel::IIO* stream,
                   IHttpBufferDownloaderCallback* callback, zel::IAsyncOperationController** controller,
                   network_services::IHttpRedirectInformation** redirectInformation) = 0;
};

} // namespace vq::services
