#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hl_test_support.h"
#include "host/core/http/legacy_client.h"
#ifndef _WIN32
#include <curl/curl.h>

#include "host/core/http/test_certificates.h"
#endif
#include "host/core/http/test_server.h"
#include "http/host_http_support.h"
#include "tests/module_settle.h"
#include "source/services/http_file_downloader/http_file_downloader_impl.h"
#include "vq/helpers/traced_url.h"
#include "vq/services/http_file_downloader.h"
#include "zel/module.h"
#include "zel/rtl/file_io.h"
#include "zel/rtl/memory_io.h"
#include "zel/rtl/module_lock.h"
#include "zel/system/certificates.h"
#include "zel/system/error.h"
#include "zel/system/file.h"
#include "zel/system/seam.h"

namespace {

using namespace vq::hl_testing;
using vq::host::HostObject;
using vq::host::MakeObject;
using vq::host::http::Route;
using vq::host::http::TestServer;
using vq::host::http::testing::CallCounter;
using vq::services::IHttpBufferDownloaderCallback;
using vq::services::IHttpFileDownloader;
using vq::services::IHttpFileDownloaderCallback;
using vq::services::trusted_time_provider::ITrustedTimeProvider;
using zel::types::wstring_t;

wstring_t W(const std::string& text) { return wstring_t(U16(text)); }

// Records the completion and what the file looked like at that moment.
class FileCallback final : public HostObject<IHttpFileDownloaderCallback>, public CallCounter {
public:
    zel::result_t ZEL_CALL OnDownloadCompleted(const wstring_t& path, zel::result_t result) override {
        {
            std::lock_guard lock(m_lock);
            m_path = U8(path.view());
            m_result = result;
            m_fileThere = Exists(m_path);
            // The download no longer holds the file: it opens like any other.
            zel::ComPtr<zel::IIO> file;
            m_openable = m_fileThere && zel::file_io::OpenForRead(path.c_str(), file.Ref()) == zel::sOk;
            m_content = m_openable ? ReadFile(m_path) : std::string();
        }
        Count();
        return zel::sOk;
    }
    std::string path;
    zel::result_t Result() const {
        std::lock_guard lock(m_lock);
        return m_result;
    }
    std::string Path() const {
        std::lock_guard lock(m_lock);
        return m_path;
    }
    bool FileThere() const {
        std::lock_guard lock(m_lock);
        return m_fileThere;
    }
    bool Openable() const {
        std::lock_guard lock(m_lock);
        return m_openable;
    }
    std::string Content() const {
        std::lock_guard lock(m_lock);
        return m_content;
    }

private:
    std::string m_path;
    std::string m_content;
    zel::result_t m_result = zel::eUnexpected;
    bool m_fileThere = false;
    bool m_openable = false;
};

class BufferCallback final : public HostObject<IHttpBufferDownloaderCallback>, public CallCounter {
public:
    zel::result_t ZEL_CALL OnDownloadCompleted(zel::IIO* stream, zel::result_t result) override {
        {
            std::lock_guard lock(m_lock);
            m_stream = stream;
            m_result = result;
        }
        Count();
        return zel::sOk;
    }
    zel::result_t Result() const {
        std::lock_guard lock(m_lock);
        return m_result;
    }
    zel::IIO* Stream() const {
        std::lock_guard lock(m_lock);
        return m_stream;
    }

private:
    zel::IIO* m_stream = nullptr;
    zel::result_t m_result = zel::eUnexpected;
};

class RootSource {
public:
    explicit RootSource(const std::string& path) { zel::system::SetRootCertificateSource(path.c_str()); }
    ~RootSource() { zel::system::SetRootCertificateSource(nullptr); }
};

constexpr std::uint64_t kBodySize = 300000;

Route Generated(std::uint64_t size, std::size_t chunkSize = 64 * 1024) {
    Route route;
    route.generatedSize = size;
    route.chunkSize = chunkSize;
    return route;
}

Route Answer(int status, std::string body) {
    Route route;
    route.status = status;
    route.body = std::move(body);
    return route;
}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        zel::result_t created = zel::sOk;
        m_pool = vq::host::ThreadPool::Create(2, &created);
        ASSERT_TRUE(m_pool);
        m_host.locator->Add(network_services::IHttpClientFactory::IID, m_factory.Get());
        m_host.locator->Add(zel::IThreadPool::IID, m_pool.Get());
        m_host.locator->Add(ITrustedTimeProvider::IID, m_time.Get());
        m_server.Get("/file.bin", Generated(kBodySize));
        m_downloader = NewDownloader();
    }
    void TearDown() override { StopServer(m_server); }

    zel::ComPtr<IHttpFileDownloader> NewDownloader() {
        zel::ComPtr<zel::IObjectFactory> factory;
        zel::ComPtr<IHttpFileDownloader> downloader;
        EXPECT_EQ(
            zelGetObjectFactory(m_host.Locator(), vq::services::kHttpFileDownloaderClassId, factory.Ref()),
            zel::sOk);
        if (factory) {
            EXPECT_EQ(
                factory->CreateInstance(m_host.Locator(), IHttpFileDownloader::IID, downloader.RefVoid()),
                zel::sOk);
        }
        return downloader;
    }

    struct Download {
        zel::ComPtr<FileCallback> callback = MakeObject<FileCallback>();
        zel::ComPtr<zel::IAsyncOperationController> controller;
        zel::ComPtr<network_services::IHttpRedirectInformation> redirect;
        zel::result_t started = zel::eUnexpected;
        // Waits for the completion and checks it came once.
        zel::result_t Finish() {
            EXPECT_TRUE(callback->WaitCalls(1));
            if (controller) controller->Wait();
            EXPECT_EQ(callback->Calls(), 1u);
            return callback->Result();
        }
    };
    Download StartFile(const std::string& url, const std::string& path) {
        Download d;
        d.started = m_downloader->DownloadFile(W(url), W(path), d.callback.Get(), d.controller.Ref(),
                                               d.redirect.Ref());
        return d;
    }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    zel::ComPtr<vq::host::http::LegacyClientFactory> m_factory =
        MakeObject<vq::host::http::LegacyClientFactory>(m_host.tracer.Get());
    zel::ComPtr<vq::host::ThreadPool> m_pool;
    zel::ComPtr<SettableTrustedTime> m_time = MakeObject<SettableTrustedTime>();
    TempDir m_dir;
    TempDir m_roots;
    RootSource m_source{m_roots.Path().string()};
    TestServer m_server;
    zel::ComPtr<IHttpFileDownloader> m_downloader;
};

// The downloader checks and traces its target with forward slashes, on every platform.
std::string Slashed(std::string path) {
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

TEST_F(DownloaderTest, DownloadsIntoANewFileThatIsClosedWhenReported) {
    const std::string path = m_dir.File("file.bin");
    auto d = StartFile(m_server.Url("/file.bin"), path);
    ASSERT_EQ(d.started, zel::sOk);
    ASSERT_EQ(d.Finish(), zel::sOk);
    EXPECT_EQ(d.callback->Path(), path);
    EXPECT_TRUE(d.callback->Openable());
    EXPECT_EQ(d.callback->Content(), TestServer::GeneratedBody(kBodySize));
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
    EXPECT_TRUE(Traced(
        m_host, "Starting download of URL " + m_server.Url("/file.bin") + " to file " + Slashed(path)));
    EXPECT_TRUE(Traced(m_host, "OnRequestCompleted, HTTP StatusCode: 200"));
    EXPECT_TRUE(Traced(m_host, "Download of file " + path + " succeeded"));
}

// Only 200 is a success; a failed download is gone before its callback hears of it.
TEST_F(DownloaderTest, StatusCodesBecomeResultsAndFailuresLeaveNoFile) {
    struct Case {
        int status;
        zel::result_t expected;
    };
    const Case cases[] = {{204, zel::eUnspecified},
                          {304, zel::eUnspecified},
                          {403, zel::eAccessDenied},
                          {404, zel::eNotFound},
                          {500, zel::eUnspecified}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string route = "/status" + std::to_string(c.status);
        m_server.Get(route, Answer(c.status, c.status == 204 || c.status == 304 ? "" : "error page"));
        const std::string path = m_dir.File("status" + std::to_string(c.status));
        auto d = StartFile(m_server.Url(route), path);
        ASSERT_EQ(d.started, zel::sOk);
        EXPECT_EQ(d.Finish(), c.expected);
        EXPECT_FALSE(d.callback->FileThere());
        EXPECT_FALSE(Exists(path));
        EXPECT_TRUE(Traced(m_host, "OnRequestCompleted, HTTP StatusCode: " + std::to_string(c.status)));
    }
}

// A request that never got an answer reaches the callback with its failure and no partial file.
TEST_F(DownloaderTest, TransportFailuresReachTheCallbackWithoutAPartialFile) {
    Route half = Generated(kBodySize, 16 * 1024);
    half.closeAfter = kBodySize / 2;
    m_server.Get("/half", half);
    struct Case {
        const char* name;
        std::string url;
    };
    const Case cases[] = {
        {"closed half-way", m_server.Url("/half")},
        {"refused", "http://127.0.0.1:" + std::to_string(TestServer::ClosedPort()) + "/file.bin"},
        {"unresolvable", "http://vq-download-test.invalid/file.bin"},
        {"malformed", "not a url"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = m_dir.File("failed" + std::to_string(n++));
        auto d = StartFile(c.url, path);
        ASSERT_EQ(d.started, zel::sOk);
        EXPECT_TRUE(ZEL_FAILED(d.Finish()));
        EXPECT_FALSE(d.callback->FileThere());
        EXPECT_FALSE(Exists(path));
        EXPECT_TRUE(Traced(m_host, "Download of file " + path + " failed with code 0x8"));
    }
    EXPECT_TRUE(Traced(m_host, "OnRequestFailed, errorCode: 0x8"));
}

TEST_F(DownloaderTest, DownloadsIntoTheCallersStream) {
    m_server.Get("/missing", Answer(404, "no"));
    struct Case {
        const char* route;
        zel::result_t expected;
        std::string body;
    };
    const Case cases[] = {{"/file.bin", zel::sOk, TestServer::GeneratedBody(kBodySize)},
                          {"/missing", zel::eNotFound, "no"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        zel::types::string_t data;
        zel::ComPtr<zel::IIO> stream;
        ASSERT_EQ(
            zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
            zel::sOk);
        const auto callback = MakeObject<BufferCallback>();
        zel::ComPtr<zel::IAsyncOperationController> controller;
        ASSERT_EQ(m_downloader->DownloadBuffer(W(m_server.Url(c.route)), stream.Get(), callback.Get(),
                                               controller.Ref(), nullptr),
                  zel::sOk);
        ASSERT_TRUE(callback->WaitCalls(1));
        controller->Wait();
        EXPECT_EQ(callback->Calls(), 1u);
        EXPECT_EQ(callback->Result(), c.expected);
        EXPECT_EQ(callback->Stream(), stream.Get());
        EXPECT_EQ(std::string(data.view()), c.body);
    }
    EXPECT_TRUE(Traced(m_host, " to buffer 0x"));
    EXPECT_TRUE(Traced(m_host, " succeeded"));
    EXPECT_TRUE(Traced(m_host, "failed with code 0x8000004c"));
}

TEST_F(DownloaderTest, ExistingTargetIsLeftAlone) {
    const std::string path = m_dir.File("kept.bin");
    WriteFile(path, "mine");
    auto d = StartFile(m_server.Url("/file.bin"), path);
    EXPECT_EQ(d.started, zel::eAlreadyExists);
    EXPECT_FALSE(d.controller);
    EXPECT_EQ(ReadFile(path), "mine");
    EXPECT_TRUE(Traced(
        m_host, "(zel::filesystem::IsExists(normalizedPath) != zel::sOk),(bool) failed: result = false" +
                    Slashed(path) + " already exists"));
    EXPECT_TRUE(m_server.Requests().empty());
}

// std::filesystem of MinGW cannot make links.
void MakeFolderLink(const std::string& folder, const std::string& link) {
#ifdef _WIN32
    if (!::CreateSymbolicLinkW(std::filesystem::path(link).wstring().c_str(),
                               std::filesystem::path(folder).wstring().c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        throw std::runtime_error("cannot make a link, error " + std::to_string(::GetLastError()));
#else
    std::filesystem::create_directory_symlink(folder, link);
#endif
}

// A folder is refused as such; a link to a folder is not used as one and counts as present.
TEST_F(DownloaderTest, FolderTargetsFail) {
    const std::string folder = m_dir.File("folder");
    const std::string link = m_dir.File("link");
    std::filesystem::create_directory(folder);
    MakeFolderLink(folder, link);
    auto d = StartFile(m_server.Url("/file.bin"), folder);
    EXPECT_TRUE(ZEL_FAILED(d.started));
    EXPECT_TRUE(Traced(m_host, Slashed(folder) + " is a directory"));
    EXPECT_TRUE(Traced(m_host, "vq::services::HttpFileDownloader::DownloadFile"));
#ifndef _WIN32
    // Wine cannot query a directory link it has made (GetFileAttributesW answers 2).
    EXPECT_EQ(StartFile(m_server.Url("/file.bin"), link).started, zel::eAlreadyExists);
#endif
    EXPECT_TRUE(std::filesystem::is_empty(folder));
}

TEST_F(DownloaderTest, TargetIsCheckedAndTracedInNormalForm) {
    std::filesystem::create_directory(m_dir.File("a"));
    const std::string written = m_dir.Path().string() + "\\.\\a\\..\\file.bin";
    const std::string normal = m_dir.File("file.bin");
    auto d = StartFile(m_server.Url("/file.bin"), written);
    ASSERT_EQ(d.started, zel::sOk);
    ASSERT_EQ(d.Finish(), zel::sOk);
    EXPECT_EQ(d.callback->Path(), written);
    EXPECT_TRUE(Traced(m_host, " to file " + Slashed(normal)));
    EXPECT_EQ(ReadFile(normal), TestServer::GeneratedBody(kBodySize));

    // The check sees the normal form: the same target again now exists.
    EXPECT_EQ(StartFile(m_server.Url("/file.bin"), written).started, zel::eAlreadyExists);
}

TEST(DownloaderPaths, NormalizesLexically) {
    struct Case {
        const char16_t* path;
        const char16_t* normal;
    };
    const Case cases[] = {
        {u"C:\\dl\\.\\a\\..\\file.bin", u"C:\\dl\\file.bin"},
        {u"C:/dl//x/", u"C:\\dl\\x"},
        {u"C:\\..\\x", u"C:\\x"},
        {u"C:", u"C:"},
        {u"/tmp/./a/../b", u"\\tmp\\b"},
        {u"\\\\server\\share\\dir\\..\\f", u"\\\\server\\share\\f"},
        {u"//server/share", u"\\\\server\\share"},
        {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\b"},
        {u"\\\\?\\UNC\\server\\share\\a\\..", u"\\\\?\\UNC\\server\\share\\"},
        {u"./a/./b", u".\\a\\b"},
        {u"../../a", u"..\\..\\a"},
        {u"a/../..", u".."},
        {u"a/..", u"."},
        {u"", u"."},
        // A name that ".." brings to the front never reads as a drive or a root.
        {u"a\\..\\C:.", u".\\C:."},
        {u"a/../C:x/y", u".\\C:x\\y"},
        {u"a\\.\\..\\C:", u".\\C:"},
        {u"\\\\?\\a\\..\\UNC\\server\\share", u"\\\\?\\.\\UNC\\server\\share"},
        {u"\\\\?\\.\\UNC\\server", u"\\\\?\\.\\UNC\\server"},
        {u"\\\\?\\a\\..\\UNC", u"\\\\?\\UNC"},
    };
    for (const Case& c : cases) {
        const std::u16string normal(vq::services::NormalizePathLexically(c.path).view());
        EXPECT_EQ(normal, c.normal) << U8(c.path);
        EXPECT_EQ(std::u16string(vq::services::NormalizePathLexically(normal).view()), normal) << U8(c.path);
    }
}

// The user information ends where the transport's does: a backslash belongs to the authority and
// extra slashes after the scheme do not start the host.
TEST(DownloaderUrls, UserInformationIsLeftOutOfTraces) {
    struct Case {
        const char16_t* url;
        const char16_t* traced;
    };
    const Case cases[] = {
        {u"http://user:secret@host:8080/a/b?c=d", u"http://host:8080/a/b?c=d"},
        {u"https://token@host/x", u"https://host/x"},
        {u"http://host/path@not-credentials", u"http://host/path@not-credentials"},
        {u"http://host?q=a@b", u"http://host?q=a@b"},
        {u"http://host#a@b", u"http://host#a@b"},
        {u"http://host", u"http://host"},
        {u"http://user:pa\\ss@host/x", u"http://host/x"},
        {u"http://host\\@evil/x", u"http://evil/x"},
        {u"http:///user:pw@host/x", u"http:///host/x"},
        {u"http:/user:pw@host/x", u"http:/host/x"},
        {u"HTTP://u:p@host/x", u"HTTP://host/x"},
        {u"http://u:p@s@host/x", u"http://host/x"},
        {u"http:user:pw@host/x", u"host/x"},
        {u"http:\\\\u:p@host/x", u"host/x"},
        {u"user:pw@host/x", u"host/x"},
        {u"no scheme@host", u"host"},
    };
    for (const Case& c : cases) {
        const auto parts = vq::helpers::UrlWithoutUserInfo(c.url);
        EXPECT_EQ(std::u16string(parts.beforeUserInfo) + std::u16string(parts.afterUserInfo), c.traced)
            << U8(c.url);
    }
}

#ifndef _WIN32
// Whatever libcurl, the host's transport, takes as user and password from a URL is not in its trace,
// and the host it connects to is.
TEST(DownloaderUrls, TracesLeaveOutWhatTheTransportSendsAsCredentials) {
    const char* const urls[] = {
        "http://user:secret@host:8080/a?b#c",
        "http://user:pa\\ss@host/x",
        "http://name\\@host/x",
        "http:///user:secret@host/x",
        "http:/user:secret@host/x",
        "https://user@host?x@y",
        "http:user:secret@host/x",
        "http:\\\\u:secret@host/x",
        "user:secret@host/x",
        "http://u:p%40ss@host/x",
        "1http://u:secret@host/x",
        "http://host/x@y",
    };
    for (const char* url : urls) {
        SCOPED_TRACE(url);
        CURLU* parsed = curl_url();
        ASSERT_NE(parsed, nullptr);
        ASSERT_EQ(curl_url_set(parsed, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME),
                  CURLUE_OK);
        const auto part = [&](CURLUPart which) {
            char* text = nullptr;
            std::string value;
            if (curl_url_get(parsed, which, &text, 0) == CURLUE_OK && text != nullptr) value = text;
            curl_free(text);
            return value;
        };
        const std::string user = part(CURLUPART_USER);
        const std::string password = part(CURLUPART_PASSWORD);
        const std::string host = part(CURLUPART_HOST);
        curl_url_cleanup(parsed);

        const std::u16string wide = U16(url);
        const auto parts = vq::helpers::UrlWithoutUserInfo(wide);
        const std::string traced =
            U8(std::u16string(parts.beforeUserInfo) + std::u16string(parts.afterUserInfo));
        if (!user.empty()) {
            EXPECT_EQ(traced.find(user + (password.empty() ? "@" : ":")), std::string::npos) << traced;
        }
        if (!password.empty()) {
            EXPECT_EQ(traced.find(password), std::string::npos) << traced;
        }
        EXPECT_NE(traced.find(host), std::string::npos) << traced;
    }
}
#endif

TEST_F(DownloaderTest, CredentialsInTheUrlAreNotTraced) {
    const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(m_server.Port()) + "/file.bin";
    auto d = StartFile(url, m_dir.File("file.bin"));
    ASSERT_EQ(d.started, zel::sOk);
    ASSERT_EQ(d.Finish(), zel::sOk);
    EXPECT_TRUE(Traced(m_host, "Starting download of URL " + m_server.Url("/file.bin")));
    EXPECT_FALSE(Traced(m_host, "secret"));

    // A backslash does not end the authority for the transport: the credentials still go out.
    const std::string backslashed =
        "http://user:sec\\ret@127.0.0.1:" + std::to_string(m_server.Port()) + "/file.bin";
    auto again = StartFile(backslashed, m_dir.File("again.bin"));
    ASSERT_EQ(again.started, zel::sOk);
    ASSERT_EQ(again.Finish(), zel::sOk);
    EXPECT_FALSE(Traced(m_host, "sec\\ret"));
    EXPECT_FALSE(Traced(m_host, "user:"));
}

// A file that appears between the check and the creation is not overwritten.
TEST_F(DownloaderTest, FileAppearingAfterTheCheckIsKept) {
    static std::u16string hidden;
    const std::string path = m_dir.File("late.bin");
    hidden = U16(path);
    WriteFile(path, "appeared");
    zel::system::ScopedApiOverride api;
    api.Table().getFileAttributes = [](const char16_t* p) {
        if (hidden == p) {
            zel::system::SetLastError(zel::system::kErrorFileNotFound);
            return zel::system::kInvalidFileAttributes;
        }
        return zel::system::DefaultApi().getFileAttributes(p);
    };
    auto d = StartFile(m_server.Url("/file.bin"), path);
    EXPECT_EQ(d.started, zel::eAlreadyExists);
    EXPECT_EQ(ReadFile(path), "appeared");
    EXPECT_EQ(d.callback->Calls(), 0u);
}

TEST_F(DownloaderTest, CancelBeforeTheClientArrivesEndsTheDownloadQuietly) {
    const auto pool = MakeObject<ManualPool>();
    m_host.locator->Replace(zel::IThreadPool::IID, pool.Get());
    const auto downloader = NewDownloader();
    const std::string path = m_dir.File("cancelled.bin");
    Download d;
    ASSERT_EQ(downloader->DownloadFile(W(m_server.Url("/file.bin")), W(path), d.callback.Get(),
                                       d.controller.Ref(), d.redirect.Ref()),
              zel::sOk);
    EXPECT_TRUE(Exists(path));
    EXPECT_EQ(d.controller->Wait(), zel::sOk); // nothing issued yet: no wait
    std::uint32_t redirects = 0;
    EXPECT_EQ(d.redirect->GetRedirectCount(&redirects), zel::eNotReady);
    EXPECT_EQ(d.controller->Cancel(), zel::sOk);
    EXPECT_FALSE(Exists(path));
    pool->RunTasks();
    EXPECT_TRUE(m_server.Requests().empty());
    EXPECT_EQ(d.callback->Calls(), 0u);
}

TEST_F(DownloaderTest, CancelDuringTheTransferRemovesThePartialFile) {
    const auto gate = m_server.MakeGate();
    Route slow = Generated(kBodySize, 16 * 1024);
    slow.gate = gate;
    slow.gateAfter = 64 * 1024;
    m_server.Get("/slow", slow);
    const std::string path = m_dir.File("slow.bin");
    auto d = StartFile(m_server.Url("/slow"), path);
    ASSERT_EQ(d.started, zel::sOk);
    ASSERT_TRUE(gate->WaitArrivals(1, 10000));
    EXPECT_EQ(d.controller->Cancel(), zel::sOk);
    EXPECT_TRUE(ZEL_FAILED(d.Finish()));
    EXPECT_FALSE(d.callback->FileThere());
    EXPECT_FALSE(Exists(path));
    gate->Open();
}

// Without a pool nobody would serve the request: the download ends at once through its callback.
TEST_F(DownloaderTest, AFailedStartReachesTheCallback) {
    m_host.locator->Remove(zel::IThreadPool::IID);
    const std::string path = m_dir.File("unstarted.bin");
    auto d = StartFile(m_server.Url("/file.bin"), path);
    EXPECT_EQ(d.started, zel::sOk);
    EXPECT_EQ(d.callback->Calls(), 1u);
    EXPECT_EQ(d.callback->Result(), zel::eNoInterface);
    EXPECT_FALSE(Exists(path));
    EXPECT_TRUE(Traced(m_host, "RequestHttpClient(this, providerController.Ref())"));

    // The download is over: a file made there since is not its own to remove.
    WriteFile(path, "someone else's");
    EXPECT_EQ(d.controller->Cancel(), zel::sOk);
    EXPECT_EQ(ReadFile(path), "someone else's");
    EXPECT_EQ(d.callback->Calls(), 1u);
}

TEST_F(DownloaderTest, RedirectInformationComesFromTheHost) {
    Route moved = Answer(302, "");
    moved.headers = {{"Location", "/file.bin"}};
    m_server.Get("/moved", moved);
    auto d = StartFile(m_server.Url("/moved"), m_dir.File("moved.bin"));
    ASSERT_EQ(d.Finish(), zel::sOk);
    std::uint32_t redirects = 0;
    wstring_t effective;
    EXPECT_EQ(d.redirect->GetRedirectCount(&redirects), zel::sOk);
    EXPECT_EQ(redirects, 1u);
    EXPECT_EQ(d.redirect->GetEffectiveUrl(&effective), zel::sOk);
    EXPECT_EQ(U8(effective.view()), m_server.Url("/file.bin"));
}

TEST_F(DownloaderTest, ADownloadOutlivesItsDownloader) {
    const std::string path = m_dir.File("orphan.bin");
    const auto callback = MakeObject<FileCallback>();
    ASSERT_EQ(
        m_downloader->DownloadFile(W(m_server.Url("/file.bin")), W(path), callback.Get(), nullptr, nullptr),
        zel::sOk);
    m_downloader.Reset();
    ASSERT_TRUE(callback->WaitCalls(1));
    EXPECT_EQ(callback->Result(), zel::sOk);
    EXPECT_EQ(ReadFile(path), TestServer::GeneratedBody(kBodySize));
}

// Released while its downloads wait for a client that never comes, the downloader ends each of
// them once with 0x80000051, whether the serve steps failed before the release or after it, and
// nothing of the library stays alive.
TEST_F(DownloaderTest, ReleasedWhileWaitingForAClientThatNeverComes) {
    m_downloader.Reset();
    m_factory->SetCreateResult(zel::eAccessDenied);
    for (const bool servedFirst : {true, false}) {
        SCOPED_TRACE(servedFirst ? "serve steps before the release" : "serve steps after the release");
        // The fixture's downloader, released above, may still be going away on a pool thread.
        ASSERT_TRUE(module_settle::WaitForModuleLockCount(0));
        const auto pool = MakeObject<ManualPool>();
        m_host.locator->Replace(zel::IThreadPool::IID, pool.Get());
        auto downloader = NewDownloader();
        const std::string path = m_dir.File("never.bin");
        Download file;
        ASSERT_EQ(downloader->DownloadFile(W(m_server.Url("/file.bin")), W(path), file.callback.Get(),
                                           file.controller.Ref(), file.redirect.Ref()),
                  zel::sOk);
        zel::types::string_t data;
        zel::ComPtr<zel::IIO> stream;
        ASSERT_EQ(
            zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
            zel::sOk);
        const auto buffer = MakeObject<BufferCallback>();
        ASSERT_EQ(downloader->DownloadBuffer(W(m_server.Url("/file.bin")), stream.Get(), buffer.Get(),
                                             nullptr, nullptr),
                  zel::sOk);
        if (servedFirst) {
            EXPECT_EQ(pool->RunTasks(), 2u);
        }
        EXPECT_EQ(file.callback->Calls() + buffer->Calls(), 0u);

        downloader.Reset();
        if (!servedFirst) {
            EXPECT_EQ(file.callback->Calls() + buffer->Calls(), 0u); // a serve step may still bring it
            EXPECT_EQ(pool->RunTasks(), 2u);
        }
        EXPECT_EQ(file.callback->Calls(), 1u);
        EXPECT_EQ(file.callback->Result(), zel::eCancelled);
        EXPECT_FALSE(Exists(path));
        EXPECT_EQ(buffer->Calls(), 1u);
        EXPECT_EQ(buffer->Result(), zel::eCancelled);
        EXPECT_EQ(file.controller->Cancel(), zel::sOk);
        EXPECT_EQ(file.callback->Calls(), 1u);

        file.controller.Reset();
        file.redirect.Reset();
        stream.Reset();
        EXPECT_EQ(zel::module::GetModuleLockCount(), 0);
        EXPECT_TRUE(m_server.Requests().empty());
    }
}

#ifndef _WIN32 // https needs TLS and OpenSSL-made certificates
// The client trusts the roots valid at the trusted time: a CA that the local clock accepts but
// the trusted time does not is not handed over, and https to its server fails.
TEST_F(DownloaderTest, HttpsTrustsOnlyRootsValidAtTheTrustedTime) {
    const std::int64_t now = vq::host::http::UnixNow();
    vq::host::http::TestPkiFiles pki(vq::host::http::TestPki::Generate(now));
    WriteFile(m_roots.File("ca.pem"), pki.Pki().ca.certificatePem);
    vq::host::http::TestServerOptions options;
    options.https = true;
    options.certificateFile = pki.Path("server.pem");
    options.keyFile = pki.Path("server.key");
    TestServer https(options);
    https.Get("/file.bin", Answer(200, "secure"));
    struct Case {
        const char* name;
        std::int64_t trustedTime;
        bool trusted;
    };
    const Case cases[] = {{"now", now, true}, {"before the CA", now - 10 * 86400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_time->SetFixed(FileTimeOfUnix(c.trustedTime));
        m_downloader = NewDownloader(); // a new client, loaded at this time
        const std::string path = m_dir.File(std::string("secure-") + c.name);
        auto d = StartFile(https.Url("/file.bin"), path);
        ASSERT_EQ(d.started, zel::sOk);
        EXPECT_EQ(ZEL_SUCCEEDED(d.Finish()), c.trusted);
        EXPECT_EQ(Exists(path), c.trusted);
        const auto roots = m_factory->ClientRootCertificates();
        ASSERT_FALSE(roots.empty());
        EXPECT_EQ(roots.back() == vq::host::http::DerList{pki.Pki().ca.der}, c.trusted);
    }
    StopServer(https);
}
#endif

} // namespace
