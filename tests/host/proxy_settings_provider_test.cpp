// The reference host's proxy settings provider: what its readers see around a change, and how the
// host's transfers read its record.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "host/core/controllers/proxy_settings_provider.h"

namespace {

using network_services::ProxySettingsProviderSettings;
using vq::host::MakeObject;
using vq::host::ProxySettingsProvider;

// The user name goes into reserved2 and the password into reserved3, the fields from which the
// sign-in case below gets its credentials. Left out, both are empty strings.
ProxySettingsProviderSettings Manual(const char16_t* address, std::uint16_t port, const char16_t* user = u"",
                                     const char16_t* password = u"") {
    ProxySettingsProviderSettings settings;
    settings.mode = vq::host::kProxyModeManual;
    settings.address.assign(address);
    settings.port = port;
    settings.reserved2.assign(user);
    settings.reserved3.assign(password);
    return settings;
}

// EXPECT_EQ does not stop a failed read, so the caller would then compare default settings or
// whatever the provider had filled in.
ProxySettingsProviderSettings Read(ProxySettingsProvider& provider) {
    ProxySettingsProviderSettings settings;
    EXPECT_EQ(provider.GetSettings(&settings), zel::sOk);
    return settings;
}

TEST(ProxySettingsProviderTest, OnceTheSetterReturnsEveryReaderSeesTheNewSettings) {
    const auto provider = MakeObject<ProxySettingsProvider>(Manual(u"old.example", 1));
    EXPECT_EQ(Read(*provider), Manual(u"old.example", 1));
    // A reader that comes between the invalidation and the new settings, as a network service
    // on another thread may, fills the cache again with the old ones.
    provider->SetObserver([&](std::string_view operation) {
        // This read runs inside SetSettings and must still get port 1, which puts the old record
        // back in the cache after InvalidateCache.
        if (operation == "SetSettings") {
            EXPECT_EQ(Read(*provider), Manual(u"old.example", 1));
        }
    });
    ASSERT_EQ(provider->InvalidateCache(), zel::sOk);
    const ProxySettingsProviderSettings fresh = Manual(u"new.example", 2);
    ASSERT_EQ(provider->SetSettings(&fresh), zel::sOk);
    // The observer expects the old record, which no longer holds for the second SetSettings below,
    // so it is taken off first.
    provider->SetObserver({});
    // Passes only if the setter itself drops or replaces the copy cached during the call; the
    // invalidation before it came too early for that.
    EXPECT_EQ(Read(*provider), fresh);
    EXPECT_EQ(provider->Route().proxy, "http://new.example:2");

    // A failed setter changes nothing, the cache included.
    provider->FailSetSettings(zel::eAccessDenied);
    const ProxySettingsProviderSettings refused = Manual(u"refused.example", 3);
    EXPECT_EQ(provider->SetSettings(&refused), zel::eAccessDenied);
    EXPECT_EQ(Read(*provider), fresh);
}

TEST(ProxySettingsProviderTest, TheHostReadsTheRecordAsADirectConnectionOrAProxyWithItsSignIn) {
    // An empty proxy stands for a direct connection, and empty credentials for no sign-in.
    struct Case {
        const char* name;
        ProxySettingsProviderSettings settings;
        std::string proxy;
        std::string credentials;
    } cases[] = {
        {"none", ProxySettingsProviderSettings{}, "", ""},
        {"direct mode keeps no address",
         [] {
             auto s = Manual(u"proxy.example", 3128);
             // Only the mode changes, so address and port 3128 are still in the record and the
             // empty route must come from the mode alone.
             s.mode = vq::host::kProxyModeDirect;
             return s;
         }(),
         "", ""},
        {"host and port", Manual(u"proxy.example", 3128), "http://proxy.example:3128", ""},
        {"an http URL", Manual(u"http://proxy.example", 8080), "http://proxy.example:8080", ""},
        {"sign-in", Manual(u"proxy.example", 3128, u"ann", u"s3cret"), "http://proxy.example:3128",
         "ann:s3cret"},
    };
    for (const Case& c : cases) {
        // The checks do not stop the loop, so the trace tells which row failed.
        SCOPED_TRACE(c.name);
        const vq::host::http::ProxyRoute route = vq::host::RouteOf(c.settings);
        EXPECT_EQ(route.proxy, c.proxy);
        EXPECT_EQ(route.credentials, c.credentials);
    }
}

} // namespace
