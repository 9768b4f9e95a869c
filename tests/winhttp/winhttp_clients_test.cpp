/*
 * Fetches the same 300000-byte body through two client families, each from its own factory, with a
 * MiniServer on the loopback answering both. Each request starts at /old and has to follow one
 * redirect to /new. The calls are asynchronous: the test waits on the controller first and only
 * then reads the callback and the stream. What the two report is checked through their own
 * interfaces, so a difference in status, headers or body shows up per family.
 */
#include <winsock2.h>
// after winsock2.h
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/core/http/client.h"
#include "host/core/http/legacy_client.h"
#include "http/host_http_support.h"
#include "winhttp/mini_server.h"
#include "zel/rtl/result.h"
#include "zel/system/utf.h"

namespace vq::host::http {
namespace {

namespace http_client = network_services::http_client;
using network_services::request_type;
using testing::FinishCallback;
using testing::LegacyCallback;
using testing::MiniServer;
using testing::Response;
using testing::StringStream;

// Both client families of the host over the WinHTTP engine: the same server, a redirect and a body.
TEST(WinHttpClients, BothFamiliesFetchThroughTheEngine) {
    MiniServer server;
    const std::string body(300000, 'z');
    // The Location is relative, while the effective URL expected below is absolute, so the client
    // has to resolve it against the first URL.
    server.Fixed("/old", Response(302, "", "Location: /new\r\n"));
    server.Fixed("/new", Response(200, body, "Content-Type: text/x-new\r\nX-Family: any\r\n"));
    const std::string url = server.Url("/old");

    auto factory = MakeObject<ClientFactory>();
    zel::ComPtr<http_client::IHttpClient> client;
    ASSERT_EQ(factory->CreateHttpClient(nullptr, client.Ref()), zel::sOk);
    http_client::RequestParamsNative params{};
    // At least one redirect must be allowed, or /old would never lead to /new.
    params.maxRedirects = 5;
    auto received = MakeObject<StringStream>();
    auto finished = MakeObject<FinishCallback>();
    zel::ComPtr<http_client::IRequestController> controller;
    // The URL goes in as a begin and end pointer into `url`, which lives until the test ends.
    ASSERT_EQ(client->MakeRequestAsync({url.data(), url.data() + url.size()}, params, request_type::Get,
                                       nullptr, received.Get(), finished.Get(), controller.Ref()),
              zel::sOk);
    ASSERT_EQ(controller->Wait(), zel::sOk);
    EXPECT_EQ(finished->Calls(), 1u);
    EXPECT_EQ(finished->Result(), zel::sOk);
    EXPECT_EQ(finished->Got().statusCode, 200);
    EXPECT_EQ(finished->Got().contentType, "text/x-new");
    EXPECT_EQ(finished->Got().effectiveUrl, server.Url("/new"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 characters.
    EXPECT_TRUE(received->Data() == body);
    std::uint64_t total = 0, downloaded = 0, uploadTotal = 0, uploaded = 0;
    ASSERT_EQ(controller->GetStatistics(&total, &downloaded, &uploadTotal, &uploaded), zel::sOk);
    // The redirect had an empty body, so both numbers are those of the final answer alone.
    EXPECT_EQ(total, body.size());
    EXPECT_EQ(downloaded, body.size());

    auto legacyFactory = MakeObject<LegacyClientFactory>(nullptr);
    zel::ComPtr<network_services::IHttpClient> legacy;
    ASSERT_EQ(legacyFactory->CreateHttpClient(legacy.Ref()), zel::sOk);
    network_services::HttpRequestParams legacyParams{};
    legacyParams.maxRedirects = 5;
    auto legacyBody = MakeObject<StringStream>();
    auto completed = MakeObject<LegacyCallback>();
    zel::ComPtr<zel::IAsyncOperationController> legacyController;
    // This family takes the URL as UTF-16 text, hence the conversion, and reports status and
    // headers through its callback instead of a result structure.
    ASSERT_EQ(legacy->MakeRequestAsync(zel::types::wstring_t(zel::system::Utf8ToUtf16(url)), legacyParams,
                                       request_type::Get, nullptr, legacyBody.Get(), completed.Get(),
                                       legacyController.Ref()),
              zel::sOk);
    ASSERT_EQ(legacyController->Wait(), zel::sOk);
    EXPECT_EQ(completed->Calls(), 1u);
    EXPECT_EQ(completed->Status(), 200);
    EXPECT_EQ(completed->HeaderValue("X-Family"), "any");
    EXPECT_TRUE(legacyBody->Data() == body);
    server.Stop();
}

} // namespace
} // namespace vq::host::http
