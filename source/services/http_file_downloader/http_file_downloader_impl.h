// The file and buffer downloader: each downloader has its own client provider; each download is
// a request object that outlives the downloader if need be.
#pragma once

#include <string_view>

#include "http_client_provider.h"
#include "network_services/http.h"
#include "vq/services/http_file_downloader.h"
#include "zel/rtl/object.h"
#include "zel/rtl/trace.h"
#include "zel/rtl/types.h"
#include "zel/services/async.h"

namespace vq::services {

// The lexical normal form of a path, separated by backslashes: the root (a drive, a UNC share or
// a device prefix) and its separator kept, empty and "." components dropped (a leading "." of a
// relative path stays), ".." taking away the component before it (dropped after a root, kept at
// the front of a relative path). A name brought to the front that would read as a root there (a
// drive in a relative path, "UNC" after a device prefix) keeps a "." before it, so the form is
// stable and keeps its kind of root. An empty result is ".".
zel::types::wstring_t NormalizePathLexically(std::u16string_view path);

class HttpFileDownloader : public IHttpFileDownloader,
                           public zel::ServiceLocatorProvider,
                           public zel::ServiceProvider<zel::ITracer, zel::IAllocator> {
public:
    using Interfaces = zel::object::Ifaces<IHttpFileDownloader>;

    explicit HttpFileDownloader(zel::IServiceLocator* locator);
    ~HttpFileDownloader();
    HttpFileDownloader(const HttpFileDownloader&) = delete;
    HttpFileDownloader& operator=(const HttpFileDownloader&) = delete;

    zel::result_t ZEL_CALL
    DownloadFile(const zel::types::wstring_t& url, const zel::types::wstring_t& path,
                 IHttpFileDownloaderCallback* callback, zel::IAsyncOperationController** controller,
                 network_services::IHttpRedirectInformation** redirectInformation) override;
    zel::result_t ZEL_CALL
    DownloadBuffer(const zel::types::wstring_t& url, zel::IIO* stream,
                   IHttpBufferDownloaderCallback* callback, zel::IAsyncOperationController** controller,
                   network_services::IHttpRedirectInformation** redirectInformation) override;

private:
    zel::ComPtr<HttpClientProvider> m_provider;
};

} // namespace vq::services
