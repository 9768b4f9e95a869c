// winhttp_download <url> <file> <warm-up url>: one download through the host's WinHTTP engine into
// a file, after one small warm-up download; prints the seconds from the submission to the
// completion. Exits 1 unless the transfer ended with status 200. Run by vq_bench winhttp under Wine.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "host/core/host_object.h"
#include "host/core/http/engine.h"

namespace {

// The body straight into a file, as a downloader would write it.
class FileStream final : public vq::host::HostObject<zel::IIO> {
public:
    explicit FileStream(HANDLE file) : m_file(file) {}
    ~FileStream() { ::CloseHandle(m_file); }
    zel::result_t ZEL_CALL Read(void*, std::uint32_t, std::uint32_t*) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        DWORD done = 0;
        if (!::WriteFile(m_file, buffer, count, &done, nullptr)) return zel::eOutOfSpace;
        if (written != nullptr) *written = done;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Seek(std::uint32_t, std::int64_t, std::uint64_t*) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL GetPosition(std::uint64_t*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL GetSize(std::uint64_t*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL SetSize(std::uint64_t) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL Flush() override {
        return ::FlushFileBuffers(m_file) ? zel::sOk : zel::eUnspecified;
    }

private:
    HANDLE m_file;
};

// Seconds of one transfer into `path` (empty: the body is dropped); negative when it failed.
double Download(vq::host::http::Engine& engine, const std::string& url, const std::string& path) {
    using namespace vq::host::http;
    TransferRequest request;
    request.url = url;
    if (!path.empty()) {
        HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return -1;
        request.download = vq::host::MakeObject<FileStream>(file);
    }
    auto result = std::make_shared<TransferResult>();
    std::shared_ptr<Transfer> transfer;
    const auto start = std::chrono::steady_clock::now();
    if (engine.Submit(
            std::move(request), [result](const TransferResult& r) { *result = r; }, &transfer) != zel::sOk)
        return -1;
    transfer->Wait(0xFFFFFFFFu);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return result->result == zel::sOk && result->status == 200 ? seconds : -1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: winhttp_download <url> <file> <warm-up url>\n");
        return 2;
    }
    auto engine = vq::host::http::Engine::Start(nullptr, nullptr);
    const bool warm = Download(*engine, argv[3], {}) >= 0;
    const double seconds = warm ? Download(*engine, argv[1], argv[2]) : -1;
    engine->Shutdown();
    if (seconds < 0) {
        std::fprintf(stderr, "winhttp_download: the download failed\n");
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}
