/*
 * Downloads a URL into a newly created file by giving a buffer download a closable stream over
 * that file. The constructor makes the file, its stream, the completion adapter and the inner
 * request; Start then binds the adapter to OnCompleted and starts that request. Waits and redirect
 * queries go straight to the inner request, while Cancel also cleans up when nothing was issued.
 * OnCompleted closes the file, deletes it on failure, and then tells the caller's callback.
 */
#include "http_file_download_request.h"

#include <string>
#include <utility>

#include "zel/rtl/check.h"
#include "zel/rtl/file_io.h"
#include "zel/rtl/filesystem.h"
#include "zel/rtl/trace.h"

namespace vq::services {

namespace {

using Lock = std::lock_guard<std::mutex>;

constexpr zel::trace::NumberFormat kCodeFormat{8, 16, zel::trace::Adjust::kInternal, '0', "0x"};

} // namespace

void ClosableFileIO::Close() noexcept {
    // Declared outside the locked block, so the reference is released, and the file closed, after
    // m_lock is free.
    zel::ComPtr<zel::IIO> file;
    {
        Lock lock(m_lock);
        file = std::move(m_file);
    }
}

// The lock is held for the whole call, so Close waits for a running read or write and cannot take
// the file from under it.
template <class Call>
zel::result_t ClosableFileIO::Forward(Call&& call) noexcept {
    Lock lock(m_lock);
    if (!m_file) return zel::eInvalidHandle;
    return call(m_file.Get());
}

zel::result_t ZEL_CALL ClosableFileIO::Read(void* buffer, std::uint32_t count, std::uint32_t* read) {
    // Zeroed before the handle check, so a closed stream reports 0 bytes and not a stale count.
    if (read) *read = 0;
    return Forward([&](zel::IIO* file) { return file->Read(buffer, count, read); });
}

zel::result_t ZEL_CALL ClosableFileIO::Write(const void* buffer, std::uint32_t count,
                                             std::uint32_t* written) {
    if (written) *written = 0;
    return Forward([&](zel::IIO* file) { return file->Write(buffer, count, written); });
}

zel::result_t ZEL_CALL ClosableFileIO::Seek(std::uint32_t origin, std::int64_t offset,
                                            std::uint64_t* position) {
    return Forward([&](zel::IIO* file) { return file->Seek(origin, offset, position); });
}

zel::result_t ZEL_CALL ClosableFileIO::GetPosition(std::uint64_t* position) {
    return Forward([&](zel::IIO* file) { return file->GetPosition(position); });
}

zel::result_t ZEL_CALL ClosableFileIO::GetSize(std::uint64_t* size) {
    return Forward([&](zel::IIO* file) { return file->GetSize(size); });
}

zel::result_t ZEL_CALL ClosableFileIO::SetSize(std::uint64_t size) {
    return Forward([&](zel::IIO* file) { return file->SetSize(size); });
}

zel::result_t ZEL_CALL ClosableFileIO::Flush() {
    return Forward([&](zel::IIO* file) { return file->Flush(); });
}

void HttpBufferDownloaderCallbackAdapter::Bind(Function function) {
    Lock lock(m_lock);
    m_function = std::move(function);
}

void HttpBufferDownloaderCallbackAdapter::Unbind() noexcept {
    // Destroying the function may release the last reference to the download, which owns this
    // adapter and its mutex, so that must happen after the lock is released.
    Function function;
    {
        Lock lock(m_lock);
        function.swap(m_function);
    }
}

zel::result_t ZEL_CALL HttpBufferDownloaderCallbackAdapter::OnDownloadCompleted(zel::IIO* stream,
                                                                                zel::result_t code) {
    Function function;
    {
        Lock lock(m_lock);
        // Taken out under the lock, so a second completion, or one after Unbind, finds it empty
        // and returns sOk. The call itself runs unlocked.
        function.swap(m_function);
    }
    return function ? function(stream, code) : zel::sOk;
}

HttpFileDownloadRequest::HttpFileDownloadRequest(zel::IServiceLocator* locator,
                                                 const zel::types::wstring_t& url,
                                                 const zel::types::wstring_t& path,
                                                 IHttpFileDownloaderCallback* callback,
                                                 HttpClientProvider* provider)
    : ServiceProvider(locator),
      zel::ServiceLocatorProvider(locator),
      m_callback(callback),
      m_path(path.view()) {
    // A new file only: one that appeared since the caller's check is not overwritten.
    zel::ComPtr<zel::IIO> file;
    // Outside the try block: when creation fails, the path may name someone else's file, which
    // RemoveFile must not touch.
    ZEL_THROW_IF_FAILED(zel::file_io::CreateNewForWrite(m_path.c_str(), file.Ref()));
    try {
        m_file = zel::CreateRefCountedObject<ClosableFileIO, ClosableFileIO>(file.Get());
        // m_file has its own reference by now; keeping this one would hold the file open after
        // ClosableFileIO::Close.
        file.Reset();
        m_adapter = zel::CreateRefCountedObject<HttpBufferDownloaderCallbackAdapter,
                                                HttpBufferDownloaderCallbackAdapter>();
        m_request = zel::CreateLocatorObject<HttpBufferDownloadRequest, HttpBufferDownloadRequest>(
            locator, url, static_cast<zel::IIO*>(m_file.Get()), m_adapter.Get(), provider);
    } catch (...) {
        // If making the wrapper failed, this local still holds the file open, which would block
        // the delete in RemoveFile.
        file.Reset();
        RemoveFile();
        throw;
    }
}

zel::result_t HttpFileDownloadRequest::Start() noexcept {
    try {
        // The function holds this object, which holds the adapter, which holds the function. That
        // cycle lasts until OnDownloadCompleted or Unbind takes the function out. Binding precedes
        // the inner Start so that an early completion finds it.
        m_adapter->Bind(
            [self = zel::ComPtr<HttpFileDownloadRequest>(this)](zel::IIO* stream, zel::result_t code) {
                return self->OnCompleted(stream, code);
            });
    } catch (...) {
        const zel::result_t result =
            zel::ResultFromCurrentException(GetTracer(), "vq::services::HttpFileDownloadRequest::Start: ");
        // Nothing is bound, so the adapter could not report this failure: it is delivered by hand,
        // with the same cleanup and callback.
        OnCompleted(m_file.Get(), result);
        return result;
    }
    return m_request->Start();
}

zel::result_t ZEL_CALL HttpFileDownloadRequest::Wait() { return m_request->Wait(); }

zel::result_t ZEL_CALL HttpFileDownloadRequest::Wait(std::uint32_t timeoutMs) {
    return m_request->Wait(timeoutMs);
}

zel::result_t ZEL_CALL HttpFileDownloadRequest::Cancel() {
    const zel::result_t result = m_request->Cancel();
    if (!m_request->Issued()) {
        // Nothing will complete: the file goes now, and so does the download's hold on itself.
        RemoveFile();
        m_adapter->Unbind();
    }
    return result;
}

zel::result_t ZEL_CALL HttpFileDownloadRequest::GetRedirectCount(std::uint32_t* count) {
    return m_request->GetRedirectCount(count);
}

zel::result_t ZEL_CALL HttpFileDownloadRequest::GetEffectiveUrl(zel::types::wstring_t* url) {
    return m_request->GetEffectiveUrl(url);
}

void HttpFileDownloadRequest::RemoveFile() noexcept {
    // Closed first: an open file cannot be deleted.
    if (m_file) m_file->Close();
    // Once: a file made at the path after the download ended belongs to someone else.
    if (m_fileRemoved.exchange(true)) return;
    if (zel::filesystem::IsExists(m_path.c_str()) == zel::sOk) zel::filesystem::RemoveFile(m_path.c_str());
}

zel::result_t HttpFileDownloadRequest::OnCompleted(zel::IIO* /*stream*/, zel::result_t code) noexcept {
    // Success codes other than sOk, such as sFalse, count as failure too and delete the file.
    if (code != zel::sOk) {
        ZEL_TRACE(GetTracer(), zel::trace::kInfo)
            << "Download of file " << m_path << " failed with code " << zel::trace::Number(code, kCodeFormat);
        RemoveFile();
    } else {
        ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "Download of file " << m_path << " succeeded";
        // The body is complete: the caller may open the file as soon as it hears of it.
        m_file->Close();
    }
    // The callback is optional and comes last, when the file is already closed; its result goes
    // back through the adapter.
    if (!m_callback) return zel::sOk;
    return m_callback->OnDownloadCompleted(m_path, code);
}

} // namespace vq::services
