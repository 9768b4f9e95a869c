/*
 * Tests the library's HTTP client at three depths. HttpClientTest sends real requests through the
 * host's client factory to a server inside the test process. HttpClientProgress drives
 * ProgressCalculator alone, with a FakeController for the byte counts and a ManualPool whose ticks
 * stand for seconds. HttpClientRequestsTest puts KeepingClient in the host's place, which stores
 * each request until the test finishes it and so fixes the order of events. ClientCallback records
 * results and reports under a lock in all three, since they may arrive on other threads.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "hl_test_support.h"
#include "host/core/http/client.h"
#include "host/core/http/test_server.h"
#include "http/host_http_support.h"
#include "source/services/http_client/http_client.h"
#include "vq/services/http_client.h"
#include "zel/module.h"
#include "zel/rtl/memory_io.h"

namespace {

using namespace vq::hl_testing;
using vq::host::HostObject;
using vq::host::MakeObject;
using vq::host::http::Route;
using vq::host::http::TestServer;
using vq::host::http::testing::CallCounter;
using vq::service::http::ICallback;
using vq::service::http::IClient;
using vq::service::http::IClientFactory;
using vq::service::http::RequestParams;
using vq::service::http::ResponseInfo;
namespace nshc = network_services::http_client;
using zel::types::string_t;
using zel::types::wstring_t;

// Larger than the default chunk of 64 KiB, so the body does not fit into one chunk.
constexpr std::uint64_t kBodySize = 300000;

// The server makes up a body of this size itself; TestServer::GeneratedBody with the same size
// gives the bytes to compare with.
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

RequestParams WithHeader(const char* name, const char* value) {
    RequestParams request;
    request.headers.push_back({name, value});
    return request;
}

// Returns the first header whose name is equal, letter case included. An absent header and one
// with an empty value both give an empty string.
std::string HeaderOf(const ResponseInfo& info, std::string_view name) {
    for (const auto& header : info.headers)
        if (header.name.view() == name) return std::string(header.value.view());
    return {};
}

// Byte counts and the estimated time left in milliseconds, where 0xffffffff means that there is no
// estimate. The comparison lets a test check whole reports, or a list of them, at once.
struct Progress {
    std::uint64_t done;
    std::uint64_t total;
    std::uint32_t remaining;
    friend bool operator==(const Progress&, const Progress&) = default;
};

// Keeps what the client reports. Completion and progress may arrive on threads of the host or the
// pool while the test is reading, so each field is guarded by m_lock and the getters return
// copies.
class ClientCallback final : public HostObject<ICallback>, public CallCounter {
public:
    zel::result_t ZEL_CALL OnComplete(zel::result_t result, const ResponseInfo* response) override {
        {
            // The result is stored before Count wakes a waiting test, so once WaitCalls returns,
            // Result and Response are already set. The inner block also releases the lock first,
            // so the woken test does not have to wait for it.
            std::lock_guard lock(m_lock);
            m_result = result;
            m_hasResponse = response != nullptr;
            // The response is copied because the test looks at it after this call has ended. When
            // there is none, the default one stays and HasResponse tells the two cases apart.
            if (response) m_response = *response;
            // Keeps how many reports had come by now, so that a report arriving after completion
            // shows as a difference from the final number.
            m_progressAtCompletion = m_progress.size();
        }
        Count();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnProgress(std::uint64_t done, std::uint64_t total,
                                      std::uint32_t remaining) override {
        std::lock_guard lock(m_lock);
        m_progress.push_back({done, total, remaining});
        return zel::sOk;
    }
    zel::result_t Result() const {
        std::lock_guard lock(m_lock);
        return m_result;
    }
    ResponseInfo Response() const {
        std::lock_guard lock(m_lock);
        return m_response;
    }
    bool HasResponse() const {
        std::lock_guard lock(m_lock);
        return m_hasResponse;
    }
    std::vector<Progress> Reports() const {
        std::lock_guard lock(m_lock);
        return m_progress;
    }
    std::size_t ReportsBeforeCompletion() const {
        std::lock_guard lock(m_lock);
        return m_progressAtCompletion;
    }
    bool WaitReports(std::size_t count) const {
        // The limit of ten seconds is real time even where a test runs on a manual clock. Without
        // it a missing report would hang the test.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Reports().size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    // Starts as an error, so a callback that never ran cannot be taken for a success.
    zel::result_t m_result = zel::eUnexpected;
    bool m_hasResponse = false;
    ResponseInfo m_response;
    std::vector<Progress> m_progress;
    std::size_t m_progressAtCompletion = 0;
};

zel::ComPtr<IClientFactory> CreateFactory(zel::IServiceLocator* locator, zel::result_t* result) {
    zel::ObjectCreationParameters parameters{locator, nullptr};
    zel::ComPtr<zel::IObject> object;
    *result = zelCreateObject(vq::service::http::kClientFactoryClassId, &parameters, object.Ref());
    zel::ComPtr<IClientFactory> factory;
    // When creation fails there is no object to ask. The returned pointer is then null and the
    // reason is in *result, so callers should look at both.
    if (object) object.QueryInterface(factory.Ref());
    return factory;
}

// Builds a host with a factory, a pool of two threads and a server that already offers /file.bin,
// then one client for the test to use.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        zel::result_t created = zel::sOk;
        m_pool = vq::host::ThreadPool::Create(2, &created);
        ASSERT_TRUE(m_pool);
        // The services must be registered before NewClient, since creating the library's factory
        // asks the locator for the host's factory.
        m_host.locator->Add(nshc::IHttpClientFactory::IID, m_hostFactory.Get());
        m_host.locator->Add(zel::IThreadPool::IID, m_pool.Get());
        m_server.Get("/file.bin", Generated(kBodySize));
        m_client = NewClient();
    }
    void TearDown() override { StopServer(m_server); }

    // Makes a fresh factory on each call, so the new client works with whatever the locator offers
    // at that moment. A test can replace a service first and then call this. On failure it records
    // the error and returns null.
    zel::ComPtr<IClient> NewClient() {
        zel::result_t result = zel::eUnexpected;
        const auto factory = CreateFactory(m_host.Locator(), &result);
        EXPECT_EQ(result, zel::sOk);
        zel::ComPtr<IClient> client;
        if (factory) {
            EXPECT_EQ(factory->CreateClient(nullptr, client.Ref()), zel::sOk);
        }
        return client;
    }

    string_t Url(const std::string& path) const { return string_t(m_server.Url(path).c_str()); }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    zel::ComPtr<vq::host::http::ClientFactory> m_hostFactory = MakeObject<vq::host::http::ClientFactory>();
    zel::ComPtr<vq::host::ThreadPool> m_pool;
    TempDir m_dir;
    TestServer m_server;
    zel::ComPtr<IClient> m_client;
};

TEST_F(HttpClientTest, FactoryNeedsTheHostFactoryAndTheTracer) {
    EXPECT_TRUE(m_client);
    struct Case {
        zel::iid_t missing;
    };
    for (const Case c : {Case{nshc::IHttpClientFactory::IID}, Case{zel::ITracer::IID}}) {
        // One service is withheld at a time and given back at the end of the round, so each
        // failure comes from that service alone.
        m_host.locator->FailInterface(c.missing, zel::eNoInterface);
        // Starts as a success, so the check below proves that the creation wrote the error.
        zel::result_t result = zel::sOk;
        EXPECT_FALSE(CreateFactory(m_host.Locator(), &result));
        EXPECT_EQ(result, zel::eNoInterface);
        m_host.locator->ClearFailure(c.missing);
    }
    zel::ComPtr<zel::IObjectFactory> factory;
    // This class is created through zelCreateObject only; the other export has no factory for it.
    EXPECT_EQ(zelGetObjectFactory(m_host.Locator(), vq::service::http::kClientFactoryClassId, factory.Ref()),
              zel::eNotImplemented);

    // Set after the library's factory could be created without trouble in SetUp, this affects only
    // the later creation of a host client. The library's factory is still made, and CreateClient
    // passes the host's result on.
    m_hostFactory->SetCreateResult(zel::eOutOfMemory);
    zel::result_t result = zel::sOk;
    const auto clientFactory = CreateFactory(m_host.Locator(), &result);
    zel::ComPtr<IClient> client;
    EXPECT_EQ(clientFactory->CreateClient(nullptr, client.Ref()), zel::eOutOfMemory);
    EXPECT_FALSE(client);
    // The expected text contains the checked expression as it stands in the client's source, so
    // rewording that call changes the trace and breaks this check.
    EXPECT_TRUE(
        Traced(m_host,
               "(m_factory->CreateHttpClient(config, httpClient.Ref())),(ZEL_SUCCEEDED(_result)) failed: "
               "result = 0x80000041 (Out of memory) Failed to get http client"));
}

// The host's result comes back unchanged: a server that answered is a success whatever its status.
TEST_F(HttpClientTest, SynchronousDownloadIntoAStream) {
    m_server.Get("/missing", Answer(404, "none here"));
    struct Case {
        const char* path;
        std::uint16_t status;
        std::string body;
    };
    // The 404 row shows that the status is data for the caller: the call succeeds and the error
    // page is written to the stream like any other body.
    const Case cases[] = {{"/file.bin", 200, TestServer::GeneratedBody(kBodySize)},
                          {"/missing", 404, "none here"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        string_t data;
        zel::ComPtr<zel::IIO> stream;
        // The stream keeps its bytes in data, where the test reads them afterwards. Being declared
        // first, data is destroyed after the stream.
        ASSERT_EQ(
            zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
            zel::sOk);
        ResponseInfo response;
        EXPECT_EQ(
            m_client->Download(Url(c.path), stream.Get(), WithHeader("Cache-Control", "no-cache"), &response),
            zel::sOk);
        EXPECT_EQ(std::string(data.view()), c.body);
        EXPECT_EQ(response.statusCode, c.status);
        EXPECT_EQ(std::string(response.effectiveUrl.view()), m_server.Url(c.path));
        // The server returns the request's header under this prefixed name, which shows that the
        // caller's headers were really sent.
        EXPECT_EQ(HeaderOf(response, "X-Request-Cache-Control"), "no-cache");
    }
    // Without a destination the result still comes back.
    string_t data;
    zel::ComPtr<zel::IIO> stream;
    ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
              zel::sOk);
    // The response pointer may be null when the caller wants just the result code and the body.
    EXPECT_EQ(m_client->Download(Url("/file.bin"), stream.Get(), RequestParams{}, nullptr), zel::sOk);
    // A malformed address is refused by the host's client, and the result comes back unchanged.
    // The trace checked below records the failed call, again with its source text.
    EXPECT_EQ(m_client->Download(string_t("not a url"), stream.Get(), RequestParams{}, nullptr),
              zel::eInvalidArgument);
    EXPECT_TRUE(Traced(m_host,
                       "m_client->MakeRequestAsync( url, requestParamsNative, requestType, dataToSet, "
                       "resultData, this, requestController.Ref())"));
}

TEST_F(HttpClientTest, TransportFailuresAreReturned) {
    Route half = Generated(kBodySize, 16 * 1024);
    // The server promises 300000 bytes and closes the connection after 150000. A cut body must
    // count as a failure and not as a short success.
    half.closeAfter = kBodySize / 2;
    m_server.Get("/half", half);
    const std::uint16_t closedPort = TestServer::ClosedPort();
    // The first address fails in the middle of a body, the second before any connection exists, as
    // its port is closed.
    for (const std::string& url :
         {m_server.Url("/half"), "http://127.0.0.1:" + std::to_string(closedPort) + "/x"}) {
        SCOPED_TRACE(url);
        string_t data;
        zel::ComPtr<zel::IIO> stream;
        ASSERT_EQ(
            zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
            zel::sOk);
        ResponseInfo response;
        EXPECT_TRUE(
            ZEL_FAILED(m_client->Download(string_t(url.c_str()), stream.Get(), RequestParams{}, &response)));
        EXPECT_EQ(response.statusCode, 0); // nothing copied from a failed request
    }
}

// A missing file is created, an existing one appended to; a folder receives the URL's last segment,
// which must name a file inside it.
TEST_F(HttpClientTest, DownloadToAPath) {
    m_server.Get("/dir/name.txt", Answer(200, "body"));
    WriteFile(m_dir.File("existing.txt"), "old+");
    std::filesystem::create_directory(m_dir.File("folder"));
    WriteFile(m_dir.File("folder/present.txt"), "was+");
    struct Case {
        std::string target;
        std::string url;
        std::string file;
        std::string content;
    };
    // The rows pair the two kinds of target with a new and an existing file. Both folder rows take
    // the file name from the URL, and the last one shows that a slash after the folder changes
    // nothing.
    const Case cases[] = {
        {m_dir.File("new.txt"), "/dir/name.txt", m_dir.File("new.txt"), "body"},
        {m_dir.File("existing.txt"), "/dir/name.txt", m_dir.File("existing.txt"), "old+body"},
        {m_dir.File("folder"), "/dir/name.txt", m_dir.File("folder/name.txt"), "body"},
        {m_dir.File("folder") + "/", "/dir/present.txt", m_dir.File("folder/present.txt"), "was+body"},
    };
    m_server.Get("/dir/present.txt", Answer(200, "body"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target + " " + c.url);
        ResponseInfo response;
        EXPECT_EQ(m_client->Download(Url(c.url), wstring_t(U16(c.target)), RequestParams{}, &response),
                  zel::sOk);
        EXPECT_EQ(response.statusCode, 200);
        EXPECT_EQ(ReadFile(c.file), c.content);
    }

    // Names that are no plain file on Windows fail the same way everywhere, before anything is
    // sent or created.
    const std::size_t requests = m_server.Requests().size();
    // The list covers an empty last segment and the dot names, separators, device names in any
    // letter case and with any extension, characters that Windows forbids, control characters, and
    // names ending in a dot or a space. A query is not cut off, so its question mark makes the
    // name invalid. "CON .txt" is refused too, as the space before the extension does not hide the
    // device name.
    const char* const refused[] = {
        "/dir/",        "/dir/.",          "/dir/..",       "/dir\\",        "/dir/CON",
        "/dir/nul.txt", "/dir/Aux.tar.gz", "/dir/prn",      "/dir/COM1",     "/dir/com9.log",
        "/dir/LPT1",    "/dir/lpt9",       "/dir/CON .txt", "/dir/a:stream", "/dir/name.txt?x=1",
        "/dir/a*b",     "/dir/a<b",        "/dir/a>b",      "/dir/a|b",      "/dir/a\"b",
        "/dir/a\x01b",  "/dir/tab\tname",  "/dir/dot.",     "/dir/space ",
    };
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        EXPECT_EQ(
            m_client->Download(Url(url), wstring_t(U16(m_dir.File("folder"))), RequestParams{}, nullptr),
            zel::eInvalidArgument);
    }
    // The number of requests is unchanged, so the names were refused before anything was sent.
    EXPECT_EQ(m_server.Requests().size(), requests);
    // The folder still holds only name.txt and present.txt from the rows above. Its parent holds
    // new.txt, existing.txt and the folder itself, so no name escaped upwards either.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.File("folder")), {}), 2);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.Path()), {}), 3);

    // Names that only look like those are plain files.
    for (const char* name : {"CONSOLE", "com10", "nul_", "a.con"}) {
        SCOPED_TRACE(name);
        // A device name counts only as the whole part before the first dot, and with a single
        // digit after COM or LPT. So "CONSOLE", "com10" and "nul_" are ordinary, and in "a.con"
        // the device name is merely the extension.
        m_server.Get(std::string("/dir/") + name, Answer(200, "plain"));
        EXPECT_EQ(m_client->Download(Url(std::string("/dir/") + name), wstring_t(U16(m_dir.File("folder"))),
                                     RequestParams{}, nullptr),
                  zel::sOk);
        EXPECT_EQ(ReadFile(m_dir.File(std::string("folder/") + name)), "plain");
    }
}

// A name in the folder that is a link is refused: the body would land wherever the link points.
TEST_F(HttpClientTest, DownloadIntoAFolderRefusesLinks) {
    std::filesystem::create_directory(m_dir.File("folder"));
    WriteFile(m_dir.File("outside.txt"), "outside");
    std::error_code error;
    std::filesystem::create_symlink(m_dir.File("outside.txt"), m_dir.File("folder/link.txt"), error);
    // The target of this link does not exist. A check that follows links would find nothing there
    // and let the download create the file outside the folder, which the last line of the test
    // rules out.
    std::filesystem::create_symlink(m_dir.File("missing.txt"), m_dir.File("folder/dangling.txt"), error);
    if (error) GTEST_SKIP() << "no symbolic links here: " << error.message();
    m_server.Get("/dir/link.txt", Answer(200, "body"));
    m_server.Get("/dir/dangling.txt", Answer(200, "body"));
    for (const char* url : {"/dir/link.txt", "/dir/dangling.txt"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(
            m_client->Download(Url(url), wstring_t(U16(m_dir.File("folder"))), RequestParams{}, nullptr),
            zel::eInvalidArgument);
    }
    // Both links were refused before a request went out.
    EXPECT_TRUE(m_server.Requests().empty());
    EXPECT_EQ(ReadFile(m_dir.File("outside.txt")), "outside");
    EXPECT_FALSE(std::filesystem::exists(m_dir.File("missing.txt")));
}

TEST_F(HttpClientTest, UploadsAndHead) {
    // This route answers with 201 and keeps the bodies it receives, in order of arrival.
    m_server.PutSink("/sink", 201);
    WriteFile(m_dir.File("upload.txt"), "from a file");
    ResponseInfo response;
    EXPECT_EQ(
        m_client->Upload(Url("/sink"), wstring_t(U16(m_dir.File("upload.txt"))), RequestParams{}, &response),
        zel::sOk);
    EXPECT_EQ(response.statusCode, 201);

    string_t data("from a stream");
    zel::ComPtr<zel::IIO> stream;
    ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
              zel::sOk);
    EXPECT_EQ(m_client->Upload(Url("/sink"), stream.Get(), RequestParams{}, nullptr), zel::sOk);
    EXPECT_EQ(m_server.Uploads("/sink"), (std::vector<std::string>{"from a file", "from a stream"}));
    // The file is opened before its content can be sent, and the error of a missing file reaches
    // the caller as it is.
    EXPECT_EQ(
        m_client->Upload(Url("/sink"), wstring_t(U16(m_dir.File("absent.txt"))), RequestParams{}, nullptr),
        zel::eFileNotFound);

    ResponseInfo head;
    EXPECT_EQ(m_client->Head(Url("/file.bin"), RequestParams{}, &head), zel::sOk);
    EXPECT_EQ(head.statusCode, 200);
    EXPECT_EQ(std::string(head.contentType.view()), "application/octet-stream");
    // A HEAD answer has no body, but its headers describe the full one, so the length is 300000.
    EXPECT_EQ(HeaderOf(head, "Content-Length"), std::to_string(kBodySize));
    EXPECT_EQ(m_server.Requests().back().method, "HEAD");
}

// One request with a callback at a time; Cancel ends it and frees the client.
TEST_F(HttpClientTest, OneRequestWithCallbackAtATime) {
    const auto gate = m_server.MakeGate();
    Route slow = Generated(kBodySize, 16 * 1024);
    slow.gate = gate;
    // The server sends 64 KiB and then waits at the gate. The request stays unfinished for as long
    // as the test needs, without relying on timing.
    slow.gateAfter = 64 * 1024;
    m_server.Get("/slow", slow);
    // With no request running, Cancel succeeds and has nothing to complain about, which the empty
    // search for "failed" confirms.
    EXPECT_EQ(m_client->Cancel(), zel::sOk); // idle
    EXPECT_TRUE(m_host.records->Find("failed").empty());

    string_t data;
    zel::ComPtr<zel::IIO> stream;
    ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
              zel::sOk);
    const auto first = MakeObject<ClientCallback>();
    zel::ComPtr<zel::IAsyncOperationController> controller;
    ASSERT_EQ(
        m_client->DownloadAsync(Url("/slow"), stream.Get(), RequestParams{}, first.Get(), controller.Ref()),
        zel::sOk);
    // Going on before the server has reached the gate would make the later count of requests
    // uncertain.
    ASSERT_TRUE(gate->WaitArrivals(1, 10000));

    const auto second = MakeObject<ClientCallback>();
    EXPECT_EQ(m_client->DownloadAsync(Url("/file.bin"), stream.Get(), RequestParams{}, second.Get(), nullptr),
              zel::eNotReady);
    // A synchronous call is refused as well while a request with a callback is running, and it
    // returns at once instead of waiting for its turn.
    EXPECT_EQ(m_client->Head(Url("/file.bin"), RequestParams{}, nullptr), zel::eNotReady);
    EXPECT_TRUE(Traced(
        m_host, "(!m_progressHandler),(bool) failed: result = falseClient not complete other request"));
    // Only the slow request reached the server; the two refused ones were stopped inside the
    // client.
    EXPECT_EQ(m_server.Requests().size(), 1u);

    EXPECT_EQ(m_client->Cancel(), zel::sOk);
    EXPECT_TRUE(Traced(m_host, "vq::service::http::Client::Cancel"));
    // The completion may come on another thread after Cancel has returned, so the test waits for
    // it before reading the result.
    ASSERT_TRUE(first->WaitCalls(1));
    EXPECT_EQ(first->Result(), zel::eCancelled);
    EXPECT_FALSE(first->HasResponse());
    // The gate stays shut until the cancellation has been seen, so the download could not have
    // finished by itself. Opening it lets the server go on from its wait.
    gate->Open();

    ResponseInfo head;
    EXPECT_EQ(m_client->Head(Url("/file.bin"), RequestParams{}, &head), zel::sOk);
    EXPECT_EQ(head.statusCode, 200);
    // A refused request never calls its callback; the caller has the return value alone.
    EXPECT_EQ(second->Calls(), 0u);
    EXPECT_EQ(first->Calls(), 1u);
}

// Reports come from the pool once a second (virtual seconds here) and once more at the end.
TEST_F(HttpClientTest, ReportsProgressEverySecondAndAtTheEnd) {
    zel::system::ManualClock clock;
    // The clock is installed before the pool is made, and the returned object is kept for the
    // whole test so that the clock stays in place.
    const auto installed = clock.Install();
    zel::result_t created = zel::sOk;
    const auto pool = vq::host::ThreadPool::Create(1, &created); // its timer runs on the manual clock
    ASSERT_TRUE(pool);
    // The replacement must come before NewClient. The client made in SetUp belongs to the
    // real-time pool and is not used here.
    m_host.locator->Replace(zel::IThreadPool::IID, pool.Get());
    const auto client = NewClient();

    const auto gate = m_server.MakeGate();
    // Chunks of 10000 bytes let the gate stop the body at exactly 100000, a round number for the
    // estimate below.
    Route slow = Generated(kBodySize, 10000);
    slow.gate = gate;
    slow.gateAfter = 100000;
    m_server.Get("/slow", slow);
    string_t data;
    zel::ComPtr<zel::IIO> stream;
    ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, stream.Ref()),
              zel::sOk);
    const auto callback = MakeObject<ClientCallback>();
    zel::ComPtr<zel::IAsyncOperationController> controller;
    ASSERT_EQ(
        client->DownloadAsync(Url("/slow"), stream.Get(), RequestParams{}, callback.Get(), controller.Ref()),
        zel::sOk);
    zel::ComPtr<nshc::IRequestController> statistics;
    ASSERT_EQ(controller.QueryInterface(statistics.Ref()), zel::sOk);
    ASSERT_TRUE(gate->WaitArrivals(1, 10000));
    // Bytes travel in real time although the reports run on the manual clock, so the limit uses
    // the real one. When it passes, the loop ends and the checks below fail instead of the test
    // hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::uint64_t c1 = 0, c2 = 0, c3 = 0, c4 = 0;
        statistics->GetStatistics(&c1, &c2, &c3, &c4);
        // Also wait for the report's timer to be waiting, or the second could pass before it.
        if ((c2 == 100000 && !clock.PendingDeadlines().empty()) ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(callback->Reports().empty());

    clock.Advance(1000);
    // Advancing the clock only makes the timer due. The report itself comes from the pool's
    // thread, so it has to be waited for.
    ASSERT_TRUE(callback->WaitReports(1));
    EXPECT_EQ(callback->Reports()[0], (Progress{100000, kBodySize, 2000})); // 100 bytes/ms, 200000 left

    gate->Open();
    ASSERT_TRUE(callback->WaitCalls(1));
    // Waits for the whole operation to end, as the callback runs while the request is still being
    // finished.
    controller->Wait();
    EXPECT_EQ(callback->Result(), zel::sOk);
    EXPECT_EQ(callback->Response().statusCode, 200);
    const auto reports = callback->Reports();
    // One report came from the timer and one from the end of the request. Both were delivered
    // before OnComplete, so a caller sees the full byte count first.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(callback->ReportsBeforeCompletion(), 2u);
    EXPECT_EQ(reports[1].done, kBodySize);
    EXPECT_EQ(std::string(data.view()), TestServer::GeneratedBody(kBodySize));
    // Nothing is left on the pool: later seconds bring no report.
    clock.Advance(3000);
    // A periodic task left on the pool would have run during these three further seconds and added
    // reports.
    EXPECT_EQ(callback->Reports().size(), 2u);
}

// The host's controller, with counters the test sets.
class FakeController final : public HostObject<nshc::IRequestController> {
public:
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t iid, void** object) override {
        // The base class is asked for the other identifiers; the parent interface is answered
        // here. The caller receives a counted reference, hence AddRef.
        if (iid == zel::IAsyncOperationController::IID) {
            *object = static_cast<zel::IAsyncOperationController*>(this);
            AddRef();
            return zel::sOk;
        }
        return HostObject::QueryInterface(iid, object);
    }
    zel::result_t ZEL_CALL Wait() override { return zel::sOk; }
    zel::result_t ZEL_CALL Wait(std::uint32_t) override { return zel::sOk; }
    zel::result_t ZEL_CALL Cancel() override {
        ++cancels;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL GetStatistics(std::uint64_t* c1, std::uint64_t* c2, std::uint64_t* c3,
                                         std::uint64_t* c4) override {
        // On failure the outputs stay untouched, so a caller that ignores the result would read
        // values of its own.
        if (ZEL_FAILED(failure)) return failure;
        *c1 = counters[0];
        *c2 = counters[1];
        *c3 = counters[2];
        *c4 = counters[3];
        return zel::sOk;
    }
    // In order: download total, downloaded, upload total, uploaded. The test sets them directly
    // before each tick.
    std::uint64_t counters[4] = {};
    zel::result_t failure = zel::sOk;
    int cancels = 0;
};

TEST(HttpClientProgress, EstimatesTheRemainingTimeOverTheLastFiveSamples) {
    const auto pool = MakeObject<ManualPool>();
    const auto callback = MakeObject<ClientCallback>();
    const auto controller = MakeObject<FakeController>();
    const auto calculator = zel::CreateRefCountedObject<vq::service::http::ProgressCalculator,
                                                        vq::service::http::ProgressCalculator>(
        callback.Get(), pool.Get(), nullptr, nullptr);
    calculator->SetController(controller.Get());
    // After SetController there is exactly one periodic task, with a period of 1000 ms. Each
    // TickPeriodic below therefore counts as one second.
    EXPECT_EQ(pool->Periods(), (std::vector<std::uint32_t>{1000}));
    struct Tick {
        std::uint64_t downloadTotal, downloaded, uploadTotal, uploaded;
        Progress expected;
    };
    // The rate is the newest sample minus the oldest, divided by the time between them, over at
    // most five samples that begin with a 0. First tick: 500000 / 1000 ms gives 500, and 1500000
    // left takes 3000 ms. Fourth: 1600000 / 4000 gives 400, and 400000 left takes 1000 ms. Fifth:
    // the 0 drops out, so 1700000 - 500000 = 1200000 over 4000 ms gives 300, and 300000 left again
    // takes 1000 ms.
    const Tick ticks[] = {
        {2000000, 500000, 0, 0, {500000, 2000000, 3000}},              // [500000, 0]: 500 bytes/ms
        {2000000, 1000000, 0, 0, {1000000, 2000000, 2000}},            // over 2 s
        {1000000, 500000, 1000000, 1000000, {1500000, 2000000, 1000}}, // uploads count too
        {2000000, 1600000, 0, 0, {1600000, 2000000, 1000}},            // five samples: over 4 s
        {2000000, 1700000, 0, 0, {1700000, 2000000, 1000}},            // the first 0 is gone: 1200000 / 4000
        {0, 1800000, 0, 0, {1800000, 0, 0xffffffff}},                  // no total
    };
    for (const Tick& t : ticks) {
        // Downloads and uploads are added together before the estimate. In the third row 500000
        // and 1000000 give 1500000 done out of 2000000.
        controller->counters[0] = t.downloadTotal;
        controller->counters[1] = t.downloaded;
        controller->counters[2] = t.uploadTotal;
        controller->counters[3] = t.uploaded;
        pool->TickPeriodic();
    }
    std::vector<Progress> expected;
    for (const Tick& t : ticks) expected.push_back(t.expected);
    EXPECT_EQ(callback->Reports(), expected);

    controller->failure = zel::eUnspecified; // no counters, no report
    pool->TickPeriodic();
    EXPECT_EQ(callback->Reports().size(), expected.size());
}

TEST(HttpClientProgress, SlowTransfersHaveNoEstimateAndTheEndReportsOnce) {
    const auto pool = MakeObject<ManualPool>();
    const auto callback = MakeObject<ClientCallback>();
    const auto controller = MakeObject<FakeController>();
    const auto calculator = zel::CreateRefCountedObject<vq::service::http::ProgressCalculator,
                                                        vq::service::http::ProgressCalculator>(
        callback.Get(), pool.Get(), nullptr, nullptr);
    calculator->SetController(controller.Get());
    controller->counters[0] = 2000000;
    // 999 bytes in 1000 ms is 0 in whole bytes per millisecond, so there is no rate to divide the
    // rest by.
    controller->counters[1] = 999;
    pool->TickPeriodic();
    EXPECT_EQ(callback->Reports().back(), (Progress{999, 2000000, 0xffffffff})); // under 1000 bytes a second

    const std::string type = "text/plain";
    const network_services::HeaderRange header{"A", "A" + 1, "b", "b" + 1};
    nshc::ResponseNative native{};
    // The range is half open and holds one header. The native response only points at strings of
    // this test, so the client has to copy what the callback is to keep.
    native.headersBegin = &header;
    native.headersEnd = &header + 1;
    native.statusCode = 206;
    native.contentType = {type.data(), type.data() + type.size()};
    // Changed after the last tick, so the value 1999 can reach the callback only through the
    // report made at the end.
    controller->counters[1] = 1999;
    // The call runs on this thread, so the last report and the completion are both in place when
    // it returns.
    EXPECT_EQ(calculator->OnRequestFinished(zel::sOk, &native), zel::sOk);
    EXPECT_EQ(callback->Reports().size(), 2u);
    EXPECT_EQ(callback->Reports().back().done, 1999u);
    EXPECT_EQ(callback->Result(), zel::sOk);
    EXPECT_EQ(callback->Response().statusCode, 206);
    EXPECT_EQ(std::string(callback->Response().contentType.view()), "text/plain");
    EXPECT_EQ(HeaderOf(callback->Response(), "A"), "b");
    EXPECT_EQ(pool->Periodic(), 0u); // the pool task is gone after the end
}

// A host client that keeps each request and lets the test finish it; it reads the request's
// parameters only when the request is finished, as a host may.
class KeepingClient final : public HostObject<nshc::IHttpClient> {
public:
    // Copying the parameters copies pointers into the client's strings, not the text. The client
    // must therefore keep the strings alive for as long as this entry exists.
    struct Request {
        nshc::RequestParamsNative params;
        zel::ComPtr<nshc::IRequestCallback> callback;
    };
    zel::result_t ZEL_CALL MakeRequestAsync(network_services::CharRange,
                                            const nshc::RequestParamsNative& params, nshc::request_type,
                                            zel::IIO*, zel::IIO*, nshc::IRequestCallback* callback,
                                            nshc::IRequestController** controller) override {
        // Takes a reference of its own, because the callback is used after this call has returned.
        zel::ComPtr<nshc::IRequestCallback> held(callback);
        // Finishes the request while the client is still inside its start call, the earliest
        // moment possible.
        if (finishAtOnce) {
            callback->OnRequestFinished(zel::eUnspecified, nullptr);
            // The reference is dropped at once, so the stored entry has a null callback and must
            // not be finished again.
            held.Reset();
        }
        // The controller is then written without a null check, so the client has to pass an
        // address here even when its own caller did not ask for one. The detached pointer hands
        // its reference to the client.
        requests.push_back({params, std::move(held)});
        *controller = MakeObject<FakeController>().Detach();
        return zel::sOk;
    }
    // What the host would read of a request's parameters later on.
    static std::string UserAgent(const Request& r) {
        return std::string(r.params.userAgent.begin, r.params.userAgent.end);
    }
    std::vector<Request> requests;
    bool finishAtOnce = false;
};

// Gives out the same client on each call, with a new reference for the caller, so the test can
// reach the requests through the factory.
class KeepingFactory final : public HostObject<nshc::IHttpClientFactory> {
public:
    zel::result_t ZEL_CALL CreateHttpClient(const nshc::ClientConfig*, nshc::IHttpClient** out) override {
        *out = zel::ComPtr<nshc::IHttpClient>(client.Get()).Detach();
        return zel::sOk;
    }
    zel::ComPtr<KeepingClient> client = MakeObject<KeepingClient>();
};

// Uses the stored requests in place of a network. Nothing finishes until a test says so, and it
// then happens on the test's own thread, so no waiting is needed.
class HttpClientRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must precede CreateFactory, which looks the host's factory up in the locator.
        m_host.locator->Add(nshc::IHttpClientFactory::IID, m_factory.Get());
        zel::result_t result = zel::eUnexpected;
        const auto factory = CreateFactory(m_host.Locator(), &result);
        ASSERT_TRUE(factory);
        ASSERT_EQ(factory->CreateClient(nullptr, m_client.Ref()), zel::sOk);
    }
    // A real host lets go of a request once it has finished it.
    void TearDown() override { Host().requests.clear(); }
    static RequestParams Agent(const char* agent) {
        RequestParams request;
        request.userAgent = agent;
        return request;
    }
    KeepingClient& Host() { return *m_factory->client; }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    zel::ComPtr<KeepingFactory> m_factory = MakeObject<KeepingFactory>();
    zel::ComPtr<IClient> m_client;
};

// Each request's strings stay valid for the host while it holds the request, even after the next
// request was made and the caller's copy is gone (only the header array is for the call alone).
TEST_F(HttpClientRequestsTest, RequestsWithoutCallbackKeepTheirParameters) {
    string_t url("http://host/x");
    // The first text is too long to be stored inside a string object, so its characters lie in
    // separate memory that is freed with the string. The second is short and covers the other kind
    // of storage.
    for (const char* agent : {"first agent, long enough for the heap", "second"}) {
        RequestParams request = Agent(agent);
        // Two requests without a callback may be open together; the limit of one holds for
        // requests with a callback. The request object is gone at the end of each round, before
        // the host reads the texts.
        ASSERT_EQ(m_client->DownloadAsync(url, nullptr, request, nullptr, nullptr), zel::sOk);
    }
    ASSERT_EQ(Host().requests.size(), 2u);
    EXPECT_EQ(KeepingClient::UserAgent(Host().requests[0]), "first agent, long enough for the heap");
    EXPECT_EQ(KeepingClient::UserAgent(Host().requests[1]), "second");
    for (auto& r : Host().requests) r.callback->OnRequestFinished(zel::sOk, nullptr);
}

// The end of a request without callback does not end the request with a callback.
TEST_F(HttpClientRequestsTest, EachEndReachesItsOwnRequest) {
    string_t url("http://host/x");
    const auto callback = MakeObject<ClientCallback>();
    ASSERT_EQ(m_client->DownloadAsync(url, nullptr, RequestParams{}, nullptr, nullptr), zel::sOk);
    ASSERT_EQ(m_client->DownloadAsync(url, nullptr, RequestParams{}, callback.Get(), nullptr), zel::sOk);
    // Finishes the older request, the one without a callback. The client has to tell which request
    // ended, or it would call the wrong callback or free the place of the one still running.
    Host().requests[0].callback->OnRequestFinished(zel::sOk, nullptr);
    EXPECT_EQ(callback->Calls(), 0u);
    // Still refused, so the place is taken until its own request ends.
    EXPECT_EQ(
        m_client->DownloadAsync(url, nullptr, RequestParams{}, MakeObject<ClientCallback>().Get(), nullptr),
        zel::eNotReady);

    // The host's failure reaches the callback unchanged, and the client becomes free for the next
    // request.
    Host().requests[1].callback->OnRequestFinished(zel::eAccessDenied, nullptr);
    EXPECT_EQ(callback->Calls(), 1u);
    EXPECT_EQ(callback->Result(), zel::eAccessDenied);
    EXPECT_TRUE(callback->Reports().empty()); // no report after a failure
    const auto next = MakeObject<ClientCallback>();
    EXPECT_EQ(m_client->DownloadAsync(url, nullptr, RequestParams{}, next.Get(), nullptr), zel::sOk);
    // The index is 2 because the refused request never reached the host and left no entry.
    Host().requests[2].callback->OnRequestFinished(zel::sOk, nullptr);
}

// A host may finish a request before MakeRequestAsync returns; the client is idle afterwards.
TEST_F(HttpClientRequestsTest, ARequestFinishedDuringItsStartLeavesTheClientIdle) {
    Host().finishAtOnce = true;
    const auto first = MakeObject<ClientCallback>();
    // The start itself succeeds although the request has already failed. The error arrives through
    // the callback alone, before this call returns.
    ASSERT_EQ(
        m_client->DownloadAsync(string_t("http://host/x"), nullptr, RequestParams{}, first.Get(), nullptr),
        zel::sOk);
    EXPECT_EQ(first->Calls(), 1u);
    EXPECT_EQ(first->Result(), zel::eUnspecified);
    const auto second = MakeObject<ClientCallback>();
    // Accepting a second request shows that the client did not mark the first one as running after
    // it had already ended; that mark would never be cleared and each later request would get
    // eNotReady.
    EXPECT_EQ(
        m_client->DownloadAsync(string_t("http://host/x"), nullptr, RequestParams{}, second.Get(), nullptr),
        zel::sOk);
    EXPECT_EQ(second->Calls(), 1u);
}

} // namespace
