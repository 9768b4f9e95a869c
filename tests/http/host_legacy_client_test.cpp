#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/core/http/legacy_client.h"
#ifndef _WIN32
#include "host/core/http/test_certificates.h"
#endif
#include "host/core/http/test_server.h"
#include "host/core/tracer.h"
#include "http/host_http_support.h"
#include "zel/rtl/result.h"
#include "zel/system/utf.h"

namespace vq::host::http {
namespace {

using network_services::ByteRange;
using network_services::HttpHeader;
using network_services::HttpRequestParams;
using network_services::request_type;
using testing::LegacyCallback;
using testing::StringStream;

zel::types::wstring_t Wide(const std::string& url) {
    return zel::types::wstring_t(zel::system::Utf8ToUtf16(url));
}

HttpRequestParams Params(std::vector<std::pair<std::string, std::string>> headers = {}) {
    HttpRequestParams p{};
    for (auto& [name, value] : headers)
        p.headers.push_back(HttpHeader{zel::types::string_t(name), zel::types::string_t(value)});
    p.connectTimeoutMs = 60000;
    p.maxRedirects = 50;
    return p;
}

class HostLegacyClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_tracer = MakeObject<Tracer>(800);
        m_records = std::make_shared<MemoryTraceSink>();
        m_tracer->AddSink(m_records);
        m_factory = MakeObject<LegacyClientFactory>(m_tracer.Get());
        ASSERT_EQ(m_factory->CreateHttpClient(m_client.Ref()), zel::sOk);
    }

    struct Request {
        zel::ComPtr<LegacyCallback> callback = MakeObject<LegacyCallback>();
        zel::ComPtr<StringStream> body = MakeObject<StringStream>();
        zel::ComPtr<zel::IAsyncOperationController> controller;
    };

    Request Start(const std::string& url, request_type type = request_type::Get,
                  const HttpRequestParams& params = Params({{"Cache-Control", "no-cache"}})) {
        Request r;
        EXPECT_EQ(m_client->MakeRequestAsync(Wide(url), params, type, nullptr, r.body.Get(), r.callback.Get(),
                                             r.controller.Ref()),
                  zel::sOk)
            << url;
        return r;
    }

    // Waits for the one completion and checks that no second one follows the Wait.
    static void Finish(Request& r) {
        ASSERT_TRUE(r.controller);
        EXPECT_EQ(r.controller->Wait(), zel::sOk);
        EXPECT_EQ(r.callback->Calls(), 1u);
    }

    TestServer m_server;
    zel::ComPtr<Tracer> m_tracer;
    std::shared_ptr<MemoryTraceSink> m_records;
    zel::ComPtr<LegacyClientFactory> m_factory;
    zel::ComPtr<network_services::IHttpClient> m_client;
};

TEST_F(HostLegacyClientTest, DownloadsIntoTheStreamWithRequestHeadersAndContext) {
    constexpr std::uint64_t kSize = 1 << 20;
    Route route;
    route.generatedSize = kSize;
    route.headers = {{"X-Test", "yes"}};
    m_server.Get("/big.bin", route);

    Request r = Start(m_server.Url("/big.bin"));
    Finish(r);
    EXPECT_EQ(r.callback->Status(), 200);
    EXPECT_EQ(r.callback->Context(), static_cast<zel::IObject*>(r.controller.Get()));
    EXPECT_EQ(r.callback->HeaderValue("X-Test"), "yes");
    EXPECT_EQ(r.callback->HeaderValue("X-Request-Cache-Control"), "no-cache");
    EXPECT_TRUE(r.body->Data() == TestServer::GeneratedBody(kSize));
    const auto requests = m_server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Header("Cache-Control"), "no-cache");
}

TEST_F(HostLegacyClientTest, EveryStatusCodeIsAnAnswer) {
    for (int status : {200, 204, 304, 403, 404, 500}) {
        Route route;
        route.status = status;
        route.body = status == 204 || status == 304 ? "" : "page";
        m_server.Get("/s", route);
        Request r = Start(m_server.Url("/s"));
        Finish(r);
        EXPECT_EQ(r.callback->Status(), status);
        EXPECT_EQ(r.callback->Failure(), zel::sOk) << status;
    }
}

TEST_F(HostLegacyClientTest, TransportFailuresGoToOnRequestFailed) {
    Route halfway;
    halfway.generatedSize = 1 << 20;
    halfway.closeAfter = 100000;
    m_server.Get("/halfway", halfway);
    struct Case {
        std::string url;
        zel::result_t expected;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(TestServer::ClosedPort()) + "/x",
         zel::ResultFromWin32Error(kErrorCannotConnect)},
        {"http://vq-host-test.invalid/x", zel::ResultFromWin32Error(kErrorNameNotResolved)},
        {m_server.Url("/halfway"), zel::ResultFromWin32Error(kErrorConnectionError)},
    };
    for (const Case& c : cases) {
        Request r = Start(c.url);
        Finish(r);
        EXPECT_EQ(r.callback->Failure(), c.expected) << c.url;
        EXPECT_EQ(r.callback->Status(), 0) << c.url;
    }
}

TEST_F(HostLegacyClientTest, RedirectsAreFollowedUpToTheLimit) {
    m_server.Get("/final", Route{.body = "end"});
    Route hop;
    hop.status = 302;
    hop.headers = {{"Location", "/final"}};
    m_server.Get("/hop", hop);

    Request followed = Start(m_server.Url("/hop"));
    Finish(followed);
    EXPECT_EQ(followed.callback->Status(), 200);
    EXPECT_EQ(followed.body->Data(), "end");
    zel::ComPtr<network_services::IHttpRedirectInformation> info;
    ASSERT_EQ(followed.controller.QueryInterface(info.Ref()), zel::sOk);
    std::uint32_t count = 0;
    zel::types::wstring_t effective;
    EXPECT_EQ(info->GetRedirectCount(&count), zel::sOk);
    EXPECT_EQ(info->GetEffectiveUrl(&effective), zel::sOk);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(zel::system::Utf16ToUtf8(effective.view()), m_server.Url("/final"));

    HttpRequestParams noRedirects = Params();
    noRedirects.maxRedirects = 0;
    Request kept = Start(m_server.Url("/hop"), request_type::Get, noRedirects);
    Finish(kept);
    EXPECT_EQ(kept.callback->Status(), 302);
}

TEST_F(HostLegacyClientTest, CancelEndsATransferMidWayWithOneCallback) {
    auto gate = m_server.MakeGate();
    Route route;
    route.generatedSize = 1 << 20;
    route.gate = gate;
    route.gateAfter = 64 * 1024;
    m_server.Get("/slow", route);

    Request r = Start(m_server.Url("/slow"));
    ASSERT_TRUE(gate->WaitArrivals(1, 10000));
    EXPECT_EQ(r.controller->Wait(20), zel::sFalse);
    EXPECT_EQ(r.controller->Cancel(), zel::sOk);
    Finish(r);
    EXPECT_EQ(r.callback->Failure(), zel::eCancelled);
    EXPECT_LT(r.body->Data().size(), std::size_t{1} << 20);
    EXPECT_EQ(r.controller->Cancel(), zel::sOk); // after the end: nothing happens
    EXPECT_EQ(r.callback->Calls(), 1u);
}

TEST_F(HostLegacyClientTest, ReleasingTheClientCancelsRequestsInFlight) {
    auto gate = m_server.MakeGate();
    Route route;
    route.body = "late";
    route.gate = gate;
    m_server.Get("/held", route);
    std::vector<Request> requests;
    for (int i = 0; i < 3; ++i) requests.push_back(Start(m_server.Url("/held")));
    ASSERT_TRUE(gate->WaitArrivals(3, 10000));

    m_client = nullptr; // the last reference: every callback has run once it returns
    for (Request& r : requests) {
        EXPECT_EQ(r.callback->Calls(), 1u);
        EXPECT_EQ(r.callback->Failure(), zel::eCancelled);
        EXPECT_EQ(r.controller->Wait(0), zel::sOk);
    }
    gate->Open();
}

// Waits on its own request and on another one, then drops the last reference to the client,
// all from inside its completion.
class ReentrantCallback final : public HostObject<network_services::IAsyncHttpRequestCallback>,
                                public testing::CallCounter {
public:
    zel::result_t ZEL_CALL OnRequestCompleted(zel::IObject* context,
                                              const network_services::HttpResponse*) override {
        zel::ComPtr<zel::IAsyncOperationController> own;
        context->QueryInterface(zel::IAsyncOperationController::IID, own.RefVoid());
        ownWait = own->Wait();
        otherWait = other->Wait();
        otherTimedWait = other->Wait(5000);
        client = nullptr;
        Count();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnRequestFailed(zel::result_t) override {
        Count();
        return zel::sOk;
    }

    zel::ComPtr<network_services::IHttpClient> client;
    zel::ComPtr<zel::IAsyncOperationController> other;
    zel::result_t ownWait = zel::eUnexpected, otherWait = zel::eUnexpected, otherTimedWait = zel::eUnexpected;
};

TEST_F(HostLegacyClientTest, CompletionsMayWaitAndReleaseTheClient) {
    auto held = m_server.MakeGate();
    auto release = m_server.MakeGate();
    m_server.Get("/held", Route{.body = "never", .gate = held});
    m_server.Get("/first", Route{.body = "ok", .gate = release});
    Request pending = Start(m_server.Url("/held"));
    ASSERT_TRUE(held->WaitArrivals(1, 10000));

    auto reentrant = MakeObject<ReentrantCallback>();
    reentrant->other = pending.controller;
    // Handed over before the request exists: the completion drops it on the client's own thread.
    reentrant->client = std::move(m_client);
    zel::ComPtr<zel::IAsyncOperationController> first;
    ASSERT_EQ(reentrant->client->MakeRequestAsync(Wide(m_server.Url("/first")), Params(), request_type::Get,
                                                  nullptr, nullptr, reentrant.Get(), first.Ref()),
              zel::sOk);
    release->Open();

    ASSERT_TRUE(reentrant->WaitCalls(1));
    EXPECT_EQ(reentrant->ownWait, zel::sOk);
    EXPECT_EQ(reentrant->otherWait, zel::eInvalidState); // instead of waiting forever
    EXPECT_EQ(reentrant->otherTimedWait, zel::sFalse);
    // The client went away inside that completion: the other request ends cancelled.
    ASSERT_TRUE(pending.callback->WaitCalls(1));
    EXPECT_EQ(pending.callback->Failure(), zel::eCancelled);
    EXPECT_EQ(pending.controller->Wait(), zel::sOk);
    EXPECT_EQ(pending.callback->Calls(), 1u);
}

TEST_F(HostLegacyClientTest, ManyConcurrentRequestsGetOneCallbackEach) {
    m_server.Get("/ok", Route{.body = "fine"});
    m_server.Get("/missing", Route{.status = 404, .body = "no"});
    Route halfway;
    halfway.generatedSize = 200000;
    halfway.closeAfter = 50000;
    m_server.Get("/halfway", halfway);
    const char* paths[] = {"/ok", "/missing", "/halfway"};

    std::vector<Request> requests;
    for (int i = 0; i < 24; ++i) requests.push_back(Start(m_server.Url(paths[i % 3])));
    for (std::size_t i = 0; i < requests.size(); ++i) {
        Finish(requests[i]);
        switch (i % 3) {
            case 0:
                EXPECT_EQ(requests[i].body->Data(), "fine");
                break;
            case 1:
                EXPECT_EQ(requests[i].callback->Status(), 404);
                break;
            default:
                EXPECT_EQ(requests[i].callback->Failure(), zel::ResultFromWin32Error(kErrorConnectionError));
        }
    }
}

#ifndef _WIN32 // https needs TLS and OpenSSL-made certificates
TEST_F(HostLegacyClientTest, HttpsTrustsOnlyTheAddedRoots) {
    TestPkiFiles pki;
    TestServer secure(
        {.https = true, .certificateFile = pki.Path("server.pem"), .keyFile = pki.Path("server.key")});
    secure.Get("/s", Route{.body = "secret"});
    auto add = [&](zel::IObject* client, const TestCertificate& cert) {
        zel::ComPtr<network_services::IHttpClientCertificates> certificates;
        ASSERT_EQ(
            client->QueryInterface(network_services::IHttpClientCertificates::IID, certificates.RefVoid()),
            zel::sOk);
        const ByteRange range{cert.der.data(), cert.der.data() + cert.der.size()};
        EXPECT_EQ(certificates->AddRootCertificates(&range, 1), zel::sOk);
    };
    const zel::result_t secureFailure = zel::ResultFromWin32Error(kErrorSecureFailure);

    Request none = Start(secure.Url("/s"));
    Finish(none);
    EXPECT_EQ(none.callback->Failure(), secureFailure);

    add(m_client.Get(), pki.Pki().futureCa); // some other root
    Request other = Start(secure.Url("/s"));
    Finish(other);
    EXPECT_EQ(other.callback->Failure(), secureFailure);

    add(m_client.Get(), pki.Pki().ca);
    Request trusted = Start(secure.Url("/s"));
    Finish(trusted);
    EXPECT_EQ(trusted.callback->Status(), 200);
    EXPECT_EQ(trusted.body->Data(), "secret");

    // Default roots of the factory reach clients created afterwards.
    m_factory->AddDefaultRootCertificates({pki.Pki().ca.der});
    ASSERT_EQ(m_factory->CreateHttpClient(m_client.Ref()), zel::sOk);
    Request fromDefaults = Start(secure.Url("/s"));
    Finish(fromDefaults);
    EXPECT_EQ(fromDefaults.callback->Status(), 200);
    EXPECT_EQ(m_factory->ClientRootCertificates().back(), DerList{pki.Pki().ca.der});
}
#endif

TEST_F(HostLegacyClientTest, RefusedArgumentsStartNothing) {
    zel::ComPtr<network_services::IHttpClientCertificates> certificates;
    ASSERT_EQ(m_client.QueryInterface(certificates.Ref()), zel::sOk);
    const std::uint8_t junk[] = {1, 2, 3};
    const ByteRange range{junk, junk + sizeof junk};
    EXPECT_EQ(certificates->AddRootCertificates(&range, 1), zel::eInvalidArgument);
    EXPECT_EQ(certificates->AddRootCertificates(nullptr, 1), zel::eInvalidArgument);
    EXPECT_EQ(m_factory->ClientRootCertificates().front().size(), 0u);

    struct Case {
        std::string url;
        HttpRequestParams params;
        request_type type;
        zel::result_t expected;
    } cases[] = {
        {"ftp://127.0.0.1/x", Params(), request_type::Get, zel::eInvalidArgument},
        {"127.0.0.1/x", Params(), request_type::Get, zel::eInvalidArgument},
        {m_server.Url("/x"), Params({{"X-Bad", "a\r\nInjected: 1"}}), request_type::Get,
         zel::eInvalidArgument},
        {m_server.Url("/x"), Params(), static_cast<request_type>(1), zel::eNotSupported},
    };
    for (const Case& c : cases) {
        auto callback = MakeObject<LegacyCallback>();
        zel::ComPtr<zel::IAsyncOperationController> controller;
        EXPECT_EQ(m_client->MakeRequestAsync(Wide(c.url), c.params, c.type, nullptr, nullptr, callback.Get(),
                                             controller.Ref()),
                  c.expected)
            << c.url;
        EXPECT_FALSE(controller);
        EXPECT_EQ(callback->Calls(), 0u);
    }
    EXPECT_TRUE(m_server.Requests().empty());

    m_factory->SetCreateResult(zel::eAccessDenied);
    EXPECT_EQ(m_factory->CreateHttpClient(m_client.Ref()), zel::eAccessDenied);
    EXPECT_FALSE(m_client);
}

TEST_F(HostLegacyClientTest, TracedUrlsLeaveOutUserInformation) {
    m_server.Get("/t", Route{.body = "x"});
    const std::string port = std::to_string(m_server.Port());
    Request r = Start("http://someone:hunter2@127.0.0.1:" + port + "/t");
    Finish(r);
    EXPECT_EQ(r.callback->Status(), 200);
    EXPECT_FALSE(m_records->Find("http://127.0.0.1:" + port + "/t").empty());
    EXPECT_TRUE(m_records->Find("hunter2").empty());
    EXPECT_TRUE(m_records->Find("someone").empty());
}

TEST(HostUrlForTraceTest, DropsOnlyTheUserInformation) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://u:p@host:8/a@b?c=d@e", "https://host:8/a@b?c=d@e"},
        {"http://u@host", "http://host"},
        {"http://host/path@x", "http://host/path@x"},
        {"http:///u:p@host/x", "http:///host/x"},
        {"u:p@host/x", "host/x"},
        {"not a url", "not a url"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(UrlForTrace(in), out) << in;
}

// The factory's limits reach the clients it creates from then on: an answer that never comes ends
// at the deadline, although the request asks for no timeout.
TEST_F(HostLegacyClientTest, ClientsHoldTheirTransfersToTheFactorysLimits) {
    const auto gate = m_server.MakeGate();
    m_server.Get("/silent", Route{.body = "never", .gate = gate});
    TransferLimits limits;
    limits.deadlineSeconds = 1;
    m_factory->SetTransferLimits(limits);
    zel::ComPtr<network_services::IHttpClient> limited;
    ASSERT_EQ(m_factory->CreateHttpClient(limited.Ref()), zel::sOk);
    Request r;
    ASSERT_EQ(limited->MakeRequestAsync(Wide(m_server.Url("/silent")), HttpRequestParams{}, request_type::Get,
                                        nullptr, r.body.Get(), r.callback.Get(), r.controller.Ref()),
              zel::sOk);
    ASSERT_EQ(r.controller->Wait(60000), zel::sOk);
    EXPECT_EQ(r.callback->Failure(), zel::ResultFromWin32Error(kErrorTimeout));
    gate->Open();
}

} // namespace
} // namespace vq::host::http
