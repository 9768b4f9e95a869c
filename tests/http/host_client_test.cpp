/*
 * Drives the host's HTTP client against an in-process test server and checks results, response
 * data, counters and what the server saw. The fixture makes a new server, factory and client for
 * each test. Start turns strings into ranges and begins a request. Finish then waits for its end,
 * and only after that do the tests read the callback, the body stream and the statistics. The last
 * test leaves the network aside and checks which objects a service locator returns once the HTTP
 * services are added.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "host/core/controllers/proxy_settings_provider.h"
#include "host/core/http/client.h"
#include "host/core/http/http_services.h"
#ifndef _WIN32
#include "host/core/http/test_certificates.h"
#endif
#include "host/core/http/test_server.h"
#include "http/host_http_support.h"
#include "portable.h"
#include "zel/rtl/result.h"

namespace vq::host::http {
namespace {

namespace http_client = network_services::http_client;
using network_services::CharRange;
using network_services::HeaderRange;
using network_services::request_type;
using testing::FinishCallback;
using testing::StringStream;

// The range borrows the string's memory, so the string must outlive the use of the range. A
// temporary is good only to the end of the full expression that makes it. An empty string gives a
// begin equal to its end.
CharRange Range(const std::string& text) { return {text.data(), text.data() + text.size()}; }

// Fields stand in the order GetStatistics fills them, and the defaulted comparison lets one check
// cover all four counters.
struct Statistics {
    std::uint64_t downloadTotal = 0, downloaded = 0, uploadTotal = 0, uploaded = 0;
    bool operator==(const Statistics&) const = default;
};

class HostClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_factory = MakeObject<ClientFactory>();
        ASSERT_EQ(m_factory->CreateHttpClient(nullptr, m_client.Ref()), zel::sOk);
    }

    // One request in flight: the callback exists from the start so that it can be handed to the
    // client, while the controller stays empty until MakeRequestAsync fills it.
    struct Request {
        zel::ComPtr<FinishCallback> callback = MakeObject<FinishCallback>();
        zel::ComPtr<http_client::IRequestController> controller;

        // Waits, and checks the one completion was made before Wait returned.
        void Finish() {
            // ASSERT returns from Finish alone, not from the calling test. It stops the Wait below
            // from going through an empty controller when the request was refused.
            ASSERT_TRUE(controller);
            EXPECT_EQ(controller->Wait(), zel::sOk);
            // Read straight after Wait, with no further pause, so a completion that comes late
            // fails here, as does a second one made by then.
            EXPECT_EQ(callback->Calls(), 1u);
        }
        Statistics Stats() const {
            Statistics s;
            EXPECT_EQ(controller->GetStatistics(&s.downloadTotal, &s.downloaded, &s.uploadTotal, &s.uploaded),
                      zel::sOk);
            return s;
        }
    };

    // Begins a request on the current m_client and returns without waiting. Unless the caller
    // passes its own list, one Cache-Control header is sent. A null send or receive means the test
    // has no stream for that direction.
    Request Start(const std::string& url, request_type type, zel::IIO* send, zel::IIO* receive,
                  const std::vector<std::pair<std::string, std::string>>& headers = {{"Cache-Control",
                                                                                      "no-cache"}},
                  const std::string& proxy = {}) {
        // These entries point into the caller's header strings, and params points into this
        // vector, so both are good only until Start returns.
        std::vector<HeaderRange> native;
        for (const auto& [name, value] : headers)
            native.push_back(
                {name.data(), name.data() + name.size(), value.data(), value.data() + value.size()});
        http_client::RequestParamsNative params{};
        params.headersBegin = native.data();
        params.headersEnd = native.data() + native.size();
        params.maxRedirects = 30;
        // With the default empty string this is an empty range, which stands for a request that
        // names no proxy.
        params.proxy = Range(proxy);
        Request r;
        // EXPECT, because ASSERT can't be used in a function that returns a value. A refusal is
        // recorded here and caught again by Finish through the empty controller.
        EXPECT_EQ(m_client->MakeRequestAsync(Range(url), params, type, send, receive, r.callback.Get(),
                                             r.controller.Ref()),
                  zel::sOk);
        return r;
    }

    // Declared first so that it is destroyed last: the client and factory references are released
    // while the server still exists.
    TestServer m_server;
    zel::ComPtr<ClientFactory> m_factory;
    zel::ComPtr<http_client::IHttpClient> m_client;
};

TEST_F(HostClientTest, DownloadGivesBodyResponseAndCounters) {
    constexpr std::uint64_t kSize = 1 << 20;
    Route route;
    route.generatedSize = kSize;
    route.contentType = "application/x-test";
    m_server.Get("/d.bin", route);
    auto body = MakeObject<StringStream>();

    Request r = Start(m_server.Url("/d.bin"), request_type::Get, nullptr, body.Get());
    r.Finish();
    EXPECT_EQ(r.callback->Result(), zel::sOk);
    const FinishCallback::Response got = r.callback->Got();
    EXPECT_EQ(got.statusCode, 200);
    EXPECT_EQ(got.statusText, "OK");
    EXPECT_EQ(got.contentType, "application/x-test");
    EXPECT_EQ(got.effectiveUrl, m_server.Url("/d.bin"));
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(kSize));
    // The server reports the request header back under this name, which shows that the default
    // header from Start really went out.
    EXPECT_EQ(got.Header("X-Request-Cache-Control"), "no-cache");
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two bodies of 1,048,576 bytes
    // each.
    EXPECT_TRUE(body->Data() == TestServer::GeneratedBody(kSize));
    EXPECT_EQ(r.Stats(), (Statistics{kSize, kSize, 0, 0}));

    // The controller also answers as a plain asynchronous operation. Finish has already waited, so
    // a zero timeout returns sOk; an unfinished request gives sFalse, as the cancel test shows.
    zel::ComPtr<zel::IAsyncOperationController> plain;
    EXPECT_EQ(r.controller.QueryInterface(plain.Ref()), zel::sOk);
    EXPECT_EQ(plain->Wait(0), zel::sOk);
}

TEST_F(HostClientTest, HeadGetsHeadersWithoutBody) {
    Route route;
    route.body = std::string(5000, 'h');
    m_server.Get("/h", route);
    // A stream is passed although HEAD has no body, so that stray bytes would show up.
    // Content-Length still tells the 5000 bytes a GET would bring.
    auto body = MakeObject<StringStream>();

    Request r = Start(m_server.Url("/h"), request_type::Head, nullptr, body.Get());
    r.Finish();
    EXPECT_EQ(r.callback->Got().statusCode, 200);
    EXPECT_EQ(r.callback->Got().Header("Content-Length"), "5000");
    EXPECT_TRUE(body->Data().empty());
    // Must stop the test on failure, since the next line indexes the first request.
    ASSERT_EQ(m_server.Requests().size(), 1u);
    EXPECT_EQ(m_server.Requests()[0].method, "HEAD");
}

TEST_F(HostClientTest, PutUploadsTheStreamFromItsPosition) {
    m_server.PutSink("/up", 201);
    const std::string content = TestServer::GeneratedBody(300000);
    auto source = MakeObject<StringStream>(content);
    char skipped[1000];
    std::uint32_t read = 0;
    // Reading 1000 of the 300000 bytes moves the stream's position, so 299000 bytes are left, and
    // both upload counters must show that number rather than the full size.
    ASSERT_EQ(source->Read(skipped, sizeof skipped, &read), zel::sOk); // the upload starts after these

    Request r = Start(m_server.Url("/up"), request_type::Put, source.Get(), nullptr);
    r.Finish();
    EXPECT_EQ(r.callback->Got().statusCode, 201);
    // Comparing the whole list also proves that there was exactly one upload.
    EXPECT_TRUE(m_server.Uploads("/up") == std::vector<std::string>{content.substr(1000)});
    const Statistics s = r.Stats();
    EXPECT_EQ(s.uploadTotal, content.size() - 1000);
    EXPECT_EQ(s.uploaded, content.size() - 1000);
}

TEST_F(HostClientTest, StreamFailuresEndTheRequestWithTheStreamsCode) {
    Route route;
    route.generatedSize = 500000;
    m_server.Get("/d", route);
    m_server.PutSink("/up");
    auto full = MakeObject<StringStream>();
    // Both limits lie inside the transfer, 100000 of 500000 bytes written and 50000 of 200000
    // read, so each stream fails after data has begun to move.
    full->FailWritesAt(100000);
    auto broken = MakeObject<StringStream>(std::string(200000, 'u'));
    broken->FailReadsAt(50000);

    Request download = Start(m_server.Url("/d"), request_type::Get, nullptr, full.Get());
    Request upload = Start(m_server.Url("/up"), request_type::Put, broken.Get(), nullptr);
    download.Finish();
    upload.Finish();
    EXPECT_EQ(download.callback->Result(), zel::eOutOfSpace);
    EXPECT_EQ(upload.callback->Result(), zel::eAccessDenied);
    EXPECT_FALSE(download.callback->HasResponse());
    // The upload broke off midway, and the server must not list the part it received as an upload.
    EXPECT_TRUE(m_server.Uploads("/up").empty());
}

TEST_F(HostClientTest, CancelStopsTheTransferAndCountersShowTheProgressMade) {
    auto gate = m_server.MakeGate();
    Route route;
    route.generatedSize = 1 << 20;
    route.gate = gate;
    // The response stops after 131072 of 1048576 bytes, which keeps the request unfinished for as
    // long as the test needs.
    route.gateAfter = 128 * 1024;
    m_server.Get("/slow", route);
    auto body = MakeObject<StringStream>();

    Request r = Start(m_server.Url("/slow"), request_type::Get, nullptr, body.Get());
    // Waiting for the response to reach the gate makes sure the transfer is under way, so the
    // cancel hits a running download and the total size is already known.
    ASSERT_TRUE(gate->WaitArrivals(1, 10000));
    EXPECT_EQ(r.controller->Wait(20), zel::sFalse);
    EXPECT_EQ(r.callback->Calls(), 0u);
    // Has to come before Finish: the test doesn't open the gate, so the transfer wouldn't run to
    // its end by itself.
    EXPECT_EQ(r.controller->Cancel(), zel::sOk);
    r.Finish();
    EXPECT_EQ(r.callback->Result(), zel::eCancelled);
    EXPECT_FALSE(r.callback->HasResponse());
    const Statistics s = r.Stats();
    EXPECT_EQ(s.downloadTotal, 1u << 20);
    EXPECT_LT(s.downloaded, 1u << 20);
    // The exact count depends on timing, so it is checked against the bytes that reached the
    // stream, not against a fixed number.
    EXPECT_EQ(s.downloaded, body->Data().size());
}

TEST_F(HostClientTest, ProxyOnlyWhenTheRequestOrClientSetsOne) {
    m_server.Get("/p", Route{.body = "direct"});
    // Nothing is expected to listen on this loopback port, so a request that goes through the
    // proxy can't connect, while a direct one gets its body.
    const std::string deadProxy = "127.0.0.1:1";
    const char* saved = std::getenv("http_proxy");
    // Copied before SetEnv, because changing the variable can invalidate the pointer getenv
    // returned.
    const std::string savedValue = saved ? saved : "";
    ASSERT_TRUE(vq_test::SetEnv("http_proxy", ("http://" + deadProxy).c_str()));

    auto direct = MakeObject<StringStream>();
    Request viaEnvironment = Start(m_server.Url("/p"), request_type::Get, nullptr, direct.Get());
    viaEnvironment.Finish();
    // The body arrives although http_proxy names the dead proxy, so the client doesn't take its
    // proxy from the environment.
    EXPECT_EQ(direct->Data(), "direct");

    Request viaRequest = Start(m_server.Url("/p"), request_type::Get, nullptr, nullptr, {}, deadProxy);
    viaRequest.Finish();
    EXPECT_EQ(viaRequest.callback->Result(), zel::ResultFromWin32Error(kErrorCannotConnect));

    http_client::ClientConfig config{};
    config.proxy = zel::types::string_t(deadProxy);
    // Replaces the fixture's client, so the next Start uses the configured proxy without naming
    // one.
    ASSERT_EQ(m_factory->CreateHttpClient(&config, m_client.Ref()), zel::sOk);
    Request viaConfig = Start(m_server.Url("/p"), request_type::Get, nullptr, nullptr);
    viaConfig.Finish();
    EXPECT_EQ(viaConfig.callback->Result(), zel::ResultFromWin32Error(kErrorCannotConnect));

    // A variable that was unset is removed again rather than left as an empty string.
    if (saved)
        vq_test::SetEnv("http_proxy", savedValue.c_str());
    else
        vq_test::UnsetEnv("http_proxy");
}

// A product's proxy settings reach the host's clients at the next request, not at the next client.
TEST_F(HostClientTest, ARequestThatNamesNoProxyTakesTheProvidersLiveSettings) {
    m_server.Get("/p", Route{.body = "direct"});
    const auto provider = MakeObject<ProxySettingsProvider>();
    // The lambda holds its own reference to the provider and asks it for the route at each call,
    // which is how later SetSettings calls can take effect.
    m_factory->SetProxySource([provider] { return provider->Route(); });
    // This one client serves all the requests below; only the provider's settings change between
    // them.
    ASSERT_EQ(m_factory->CreateHttpClient(nullptr, m_client.Ref()), zel::sOk);

    auto body = MakeObject<StringStream>();
    Request direct = Start(m_server.Url("/p"), request_type::Get, nullptr, body.Get());
    direct.Finish();
    EXPECT_EQ(body->Data(), "direct");

    network_services::ProxySettingsProviderSettings dead;
    dead.mode = kProxyModeManual;
    dead.address.assign(u"127.0.0.1");
    dead.port = 1;
    ASSERT_EQ(provider->SetSettings(&dead), zel::sOk);
    Request proxied = Start(m_server.Url("/p"), request_type::Get, nullptr, nullptr);
    proxied.Finish();
    EXPECT_EQ(proxied.callback->Result(), zel::ResultFromWin32Error(kErrorCannotConnect));

    // A proxy the request names still wins.
    Request named = Start(m_server.Url("/p"), request_type::Get, nullptr, nullptr, {}, "127.0.0.1:1");
    named.Finish();
    EXPECT_EQ(named.callback->Result(), zel::ResultFromWin32Error(kErrorCannotConnect));

    // Default settings lead back to a direct connection, still on the same client.
    const network_services::ProxySettingsProviderSettings none;
    ASSERT_EQ(provider->SetSettings(&none), zel::sOk);
    auto again = MakeObject<StringStream>();
    Request directAgain = Start(m_server.Url("/p"), request_type::Get, nullptr, again.Get());
    directAgain.Finish();
    EXPECT_EQ(again->Data(), "direct");
}

#ifndef _WIN32 // https needs TLS and OpenSSL-made certificates
TEST_F(HostClientTest, HttpsNeedsTheCaAmongTheClientsRoots) {
    TestPkiFiles pki;
    TestServer secure(
        {.https = true, .certificateFile = pki.Path("server.pem"), .keyFile = pki.Path("server.key")});
    secure.Get("/s", Route{.body = "tls"});

    // Runs before the root is added, so the same server and client first fail and then succeed,
    // with the added certificate as the only difference.
    Request untrusted = Start(secure.Url("/s"), request_type::Get, nullptr, nullptr);
    untrusted.Finish();
    EXPECT_EQ(untrusted.callback->Result(), zel::ResultFromWin32Error(kErrorSecureFailure));

    zel::ComPtr<network_services::IHttpClientCertificates> certificates;
    ASSERT_EQ(m_client.QueryInterface(certificates.Ref()), zel::sOk);
    const auto& der = pki.Pki().ca.der;
    // Points into the certificate data held by pki, without a copy.
    const network_services::ByteRange range{der.data(), der.data() + der.size()};
    ASSERT_EQ(certificates->AddRootCertificates(&range, 1), zel::sOk);
    auto body = MakeObject<StringStream>();
    Request trusted = Start(secure.Url("/s"), request_type::Get, nullptr, body.Get());
    trusted.Finish();
    EXPECT_EQ(trusted.callback->Result(), zel::sOk);
    EXPECT_EQ(body->Data(), "tls");
}
#endif

TEST_F(HostClientTest, BadRangesAreRefused) {
    const std::string url = m_server.Url("/x");
    const std::string name = "X-A";
    // The name's end lies two characters before its begin. The null value pair is just an empty
    // range, so the name is what gets refused.
    const HeaderRange backwards{name.data() + 2, name.data(), nullptr, nullptr};
    http_client::RequestParamsNative params{};
    params.headersBegin = &backwards;
    params.headersEnd = &backwards + 1;
    auto callback = MakeObject<FinishCallback>();
    zel::ComPtr<http_client::IRequestController> controller;
    EXPECT_EQ(m_client->MakeRequestAsync(Range(url), params, request_type::Get, nullptr, nullptr,
                                         callback.Get(), controller.Ref()),
              zel::eInvalidArgument);
    // Clears the bad header so that the next refusal can come only from the URL, whose begin lies
    // five characters after its end.
    params = {};
    EXPECT_EQ(m_client->MakeRequestAsync({url.data() + 5, url.data()}, params, request_type::Get, nullptr,
                                         nullptr, callback.Get(), controller.Ref()),
              zel::eInvalidArgument);
    // A refused call leaves the controller empty and doesn't call the callback; the error comes
    // back only as the return value.
    EXPECT_FALSE(controller);
    EXPECT_EQ(callback->Calls(), 0u);
}

TEST(HostHttpServicesTest, LocatorAnswersEachServiceId) {
    auto locator = MakeObject<ServiceLocator>();
    const HttpServices services = AddHttpServices(*locator, nullptr);
    struct Case {
        zel::iid_t iid;
        zel::IObject* expected;
    } cases[] = {
        {network_services::IHttpClientFactory::IID, services.legacyFactory.Get()},
        {http_client::IHttpClientFactory::IID, services.clientFactory.Get()},
        {zel::ITrustedTimeSource::IID, services.trustedTime.Get()},
    };
    for (const Case& c : cases) {
        zel::ComPtr<zel::IObject> found;
        ASSERT_EQ(locator->GetInterface(c.iid, 0, found.RefVoid()), zel::sOk) << std::hex << c.iid;
        // Compares addresses, so the locator must return the very object AddHttpServices reported,
        // not another one of the same kind.
        EXPECT_EQ(static_cast<void*>(found.Get()), static_cast<void*>(c.expected)) << std::hex << c.iid;
    }
    auto bare = MakeObject<ServiceLocator>();
    // With false as the last argument no trusted time is made: the returned field is empty and the
    // locator has no entry for it.
    EXPECT_FALSE(AddHttpServices(*bare, nullptr, false).trustedTime);
    EXPECT_FALSE(bare->Contains(zel::ITrustedTimeSource::IID));
}

} // namespace
} // namespace vq::host::http
