// One download of a URL into a new file: a buffer download into the file's stream, with the
// file removed again when the download fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "http_buffer_download_request.h"
#include "http_client_provider.h"
#include "network_services/http.h"
#include "vq/services/http_file_downloader.h"
#include "zel/rtl/object.h"
#include "zel/rtl/types.h"
#include "zel/services/async.h"

namespace vq::services {

// A file stream that can be closed while others still refer to it; afterwards every operation
// fails with 0x80010101 ("Invalid handle"). Lets a finished download close its file at once,
// whoever still holds the stream.
class ClosableFileIO : public zel::IIO {
public:
    using Interfaces = zel::object::Ifaces<zel::IIO>;

    explicit ClosableFileIO(zel::IIO* file) noexcept : m_file(file) {}

    void Close() noexcept;

    zel::result_t ZEL_CALL Read(void* buffer, std::uint32_t count, std::uint32_t* read) override;
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override;
    zel::result_t ZEL_CALL Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) override;
    zel::result_t ZEL_CALL GetPosition(std::uint64_t* position) override;
    zel::result_t ZEL_CALL GetSize(std::uint64_t* size) override;
    zel::result_t ZEL_CALL SetSize(std::uint64_t size) override;
    zel::result_t ZEL_CALL Flush() override;

private:
    template <class Call>
    zel::result_t Forward(Call&& call) noexcept;

    std::mutex m_lock;
    zel::ComPtr<zel::IIO> m_file;
};

// Passes a buffer download's completion to a stored function, once; the function is dropped
// with the call, which ends the reference it may hold.
class HttpBufferDownloaderCallbackAdapter : public IHttpBufferDownloaderCallback {
public:
    using Interfaces = zel::object::Ifaces<IHttpBufferDownloaderCallback>;
    using Function = std::function<zel::result_t(zel::IIO* stream, zel::result_t code)>;

    void Bind(Function function);
    // Drops the function without calling it.
    void Unbind() noexcept;

    zel::result_t ZEL_CALL OnDownloadCompleted(zel::IIO* stream, zel::result_t code) override;

private:
    std::mutex m_lock;
    Function m_function;
};

class HttpFileDownloadRequest : public zel::IAsyncOperationController,
                                public network_services::IHttpRedirectInformation,
                                public zel::ServiceProvider<zel::IAllocator, zel::ITracer>,
                                public zel::ServiceLocatorProvider {
public:
    using Interfaces =
        zel::object::Ifaces<zel::IAsyncOperationController, network_services::IHttpRedirectInformation>;

    // One object behind all its interfaces, so it can be held by its own class.
    std::int32_t ZEL_CALL AddRef() override = 0;
    std::int32_t ZEL_CALL Release() override = 0;
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override = 0;

    // Creates the file `path`; an existing file is left alone and fails the construction with
    // 0x80010105, as does any other creation failure with its code.
    HttpFileDownloadRequest(zel::IServiceLocator* locator, const zel::types::wstring_t& url,
                            const zel::types::wstring_t& path, IHttpFileDownloaderCallback* callback,
                            HttpClientProvider* provider);

    // The download keeps itself alive until it completes or is cancelled before it was issued.
    zel::result_t Start() noexcept;

    zel::result_t ZEL_CALL Wait() override;
    zel::result_t ZEL_CALL Wait(std::uint32_t timeoutMs) override;
    // Before the request was issued the file is removed and no completion follows.
    zel::result_t ZEL_CALL Cancel() override;
    zel::result_t ZEL_CALL GetRedirectCount(std::uint32_t* count) override;
    zel::result_t ZEL_CALL GetEffectiveUrl(zel::types::wstring_t* url) override;

private:
    zel::result_t OnCompleted(zel::IIO* stream, zel::result_t code) noexcept;
    void RemoveFile() noexcept;

    zel::ComPtr<HttpBufferDownloadRequest> m_request;
    zel::ComPtr<IHttpFileDownloaderCallback> m_callback;
    zel::types::wstring_t m_path;
    zel::ComPtr<ClosableFileIO> m_file;
    zel::ComPtr<HttpBufferDownloaderCallbackAdapter> m_adapter;
    std::atomic<bool> m_fileRemoved{false};
};

} // namespace vq::services
