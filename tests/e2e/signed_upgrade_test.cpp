// The attacks an update system must survive, one row each: zelhost run against a loopback server
// that the row turns into an attacker. Each attack is refused with its reason and exit code,
// installs nothing and leaves the host's trust state as an honest server would have left it; the
// next run against the honest server, which has published the next release, upgrades.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "host/core/http/test_server.h"
#include "host/core/updater/metadata_signer.h"
#include "host/core/updater/signed_metadata.h"
#include "host/demo/demo_product.h"
#include "host/demo/package.h"

namespace vq::e2e {
namespace {

namespace fs = std::filesystem;
using host::http::Route;
using host::http::TestServer;
using host::updates::MetadataSigner;
using host::updates::ReleaseDescription;
using Json = nlohmann::ordered_json;

constexpr const char* kAttackedVersion = "2.0.0";
constexpr const char* kNextVersion = "2.1.0";

std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A body that never ends: a terabyte the loopback would need hours for.
Route Endless() {
    Route route;
    route.generatedSize = 1ull << 40;
    return route;
}

std::unique_ptr<MetadataSigner> NewKey() {
    std::string error;
    auto key = MetadataSigner::Generate(&error);
    if (!key) throw std::runtime_error(error);
    return key;
}

class SignedServerTest : public ::testing::Test {
public:
    SignedServerTest() : m_key(NewKey()), m_stranger(NewKey()) {
        std::string error;
        EXPECT_TRUE(host::demo::InstallDemoProduct(Product(), m_dir.Path() / "data", &error)) << error;
        m_server.Get("/dist/notes.txt", Route{.body = "notes\n"});
    }

    // A release of the demo product as its publisher describes it, its distribution served here.
    ReleaseDescription Release(const std::string& version) {
        const std::string path = "/dist/product-" + version + ".pkg";
        const std::string package = Package(version);
        m_server.Get(path, Route{.body = package});
        ReleaseDescription release;
        release.product = host::demo::kDemoProductName;
        release.version = version;
        release.expires = Now() + 3600;
        release.distributionUrl = m_server.Url(path);
        release.distributionSize = package.size();
        release.distributionSha256 = host::demo::Sha256Hex(package);
        release.releaseNotesUrl = m_server.Url("/dist/notes.txt");
        release.componentId = host::demo::kDemoComponentId;
        return release;
    }
    static std::string Package(const std::string& version) {
        return host::demo::BuildPackage(host::demo::DemoProductFiles(version, 32 * 1024));
    }

    // Serves the release's signed index and configuration.
    void Publish(const ReleaseDescription& release, const MetadataSigner& key) {
        const auto published = host::updates::PublishRelease(key, release);
        Serve(published.index, published.configuration);
    }
    void Serve(const std::string& index, const std::string& configuration) {
        m_server.Get("/index.json", Route{.body = index});
        m_server.Get("/files/upgrade.json", Route{.body = configuration});
    }

    void WriteHostJson() const {
        Json config = Json::parse(R"({
          "update": {"componentId": "DemoProductUpgrade"},
          "product": {"name": "Demo Product", "version": "1.0.0.0"},
          "folders": {"product": "product", "data": "data", "work": "work"},
          "retry": {"maxAttempts": 1, "periodSeconds": 0},
          "trace": {"level": 800}
        })");
        config["update"]["indexUrl"] = m_server.Url("/index.json");
        config["update"]["trustedKeys"] = Json::array({m_key->PublicKey()});
        config.merge_patch(m_hostJson);
        std::ofstream(m_dir.Path() / "host.json") << config.dump(2);
    }

    Exit Run() const {
        return RunZelhost({"run", "--config", (m_dir.Path() / "host.json").string(), "--library",
                           VQ_LIBRARY_PATH, "--yes"});
    }

    fs::path Product() const { return m_dir.Path() / "product"; }
    fs::path TrustFile() const { return m_dir.Path() / "work" / "trust.json"; }
    std::string Version() const { return ReadText(Product() / "VERSION"); }
    std::string Trust() const { return fs::exists(TrustFile()) ? ReadText(TrustFile()) : "(none)"; }

    TempFolder m_dir;
    TestServer m_server;
    TestServer m_mirror;                        // another host, for redirects
    std::unique_ptr<MetadataSigner> m_key;      // the one host.json trusts
    std::unique_ptr<MetadataSigner> m_stranger; // anybody else's
    Json m_hostJson = Json::object();           // merged into host.json
};

// Serves the honest metadata of `version`, with `distribution` where its distribution belongs.
struct Attack {
    const char* name;
    std::function<void(SignedServerTest&)> mount; // sets the server (and the host) up to attack
    int exitCode;
    const char* message;
};

class SignedUpgradeTest : public SignedServerTest, public ::testing::WithParamInterface<Attack> {};

void HonestMetadataOtherBytes(SignedServerTest& t, const std::string& distribution) {
    const ReleaseDescription release = t.Release(kAttackedVersion);
    t.Publish(release, *t.m_key);
    t.m_server.Get("/dist/product-2.0.0.pkg", Route{.body = distribution});
}

// The package with one byte of its content changed: the announced size, other bytes.
std::string AlteredPackage() {
    std::string package = SignedServerTest::Package(kAttackedVersion);
    package[package.size() - 100] ^= 0x20;
    return package;
}

TEST_P(SignedUpgradeTest, IsRefusedChangesNothingAndTheHonestServerUpgradesNext) {
    const Attack& attack = GetParam();
    WriteHostJson();
    attack.mount(*this);
    WriteHostJson();
    const std::string trustBefore = Trust();

    const Exit attacked = Run();
    EXPECT_EQ(attacked.code, attack.exitCode) << attacked.out;
    EXPECT_NE(attacked.out.find(attack.message), std::string::npos) << attacked.out;
    EXPECT_EQ(Version(), "1.0.0\n");
    for (const char* suffix : {".new", ".old", ".trash"}) {
        fs::path sibling = Product();
        sibling += suffix;
        EXPECT_FALSE(fs::exists(sibling)) << sibling;
    }
    const fs::path downloads = m_dir.Path() / "work" / "downloads";
    EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads));
    if (attack.exitCode == 13) {
        // Nothing the attacker sent reached the state or the configuration.
        EXPECT_EQ(Trust(), trustBefore);
        EXPECT_FALSE(fs::exists(m_dir.Path() / "work" / "config" / "upgrade.json"));
    } else {
        // Only the honest metadata was accepted; the distribution was what the attack bent.
        host::updates::TrustState state;
        std::string error;
        ASSERT_TRUE(host::updates::LoadTrustState(TrustFile(), &state, &error)) << error;
        ASSERT_TRUE(state.accepted);
        EXPECT_EQ(state.accepted->version, kAttackedVersion);
        EXPECT_EQ(state.accepted->distributionSha256, host::demo::Sha256Hex(Package(kAttackedVersion)));
    }

    // The publisher has meanwhile published the next release; the server is honest again.
    m_hostJson = Json::object();
    WriteHostJson();
    Publish(Release(kNextVersion), *m_key);
    const Exit honest = Run();
    EXPECT_EQ(honest.code, 0) << honest.out;
    EXPECT_EQ(Version(), std::string(kNextVersion) + "\n") << honest.out;
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, SignedUpgradeTest,
    ::testing::Values(
        Attack{"ArbitraryPackage", [](SignedServerTest& t) { HonestMetadataOtherBytes(t, AlteredPackage()); },
               4, "SHA-256 mismatch"},
        Attack{"TamperedMetadata",
               [](SignedServerTest& t) {
                   // The signed index, edited to announce another distribution.
                   ReleaseDescription release = t.Release(kAttackedVersion);
                   auto published = host::updates::PublishRelease(*t.m_key, release);
                   Json index = Json::parse(published.index);
                   std::string payload = index["signed"].get<std::string>();
                   const std::string evil = host::demo::Sha256Hex(AlteredPackage());
                   payload.replace(payload.find(release.distributionSha256), 64, evil);
                   index["signed"] = payload;
                   release.distributionSha256 = evil;
                   t.Serve(index.dump(), host::updates::ConfigurationText(release));
               },
               13, "does not check out: the metadata was changed after signing"},
        Attack{"WrongKey", [](SignedServerTest& t) { t.Publish(t.Release(kAttackedVersion), *t.m_stranger); },
               13, "the index is signed by no trusted key"},
        Attack{"Rollback",
               [](SignedServerTest& t) {
                   // The host accepted 2.0.5 before (and has not installed it); the attacker
                   // replays the validly signed, unexpired metadata of 2.0.0.
                   host::updates::TrustState state;
                   state.highestVersion = "2.0.5";
                   std::string error;
                   ASSERT_TRUE(host::updates::SaveTrustState(t.TrustFile(), state, &error)) << error;
                   t.Publish(t.Release(kAttackedVersion), *t.m_key);
               },
               13, "offers 2.0.0, older than 2.0.5 accepted before: a rollback is refused"},
        Attack{"IndefiniteFreeze",
               [](SignedServerTest& t) {
                   ReleaseDescription release = t.Release(kAttackedVersion);
                   release.expires = Now() - 60;
                   t.Publish(release, *t.m_key);
               },
               13, "the signed index expired at"},
        Attack{"EndlessDistribution",
               [](SignedServerTest& t) {
                   HonestMetadataOtherBytes(t, "");
                   t.m_server.Get("/dist/product-2.0.0.pkg", Endless());
               },
               4, "the server sends more than"},
        Attack{"EndlessConfiguration",
               [](SignedServerTest& t) {
                   t.Publish(t.Release(kAttackedVersion), *t.m_key);
                   t.m_server.Get("/files/upgrade.json", Endless());
               },
               13, "/files/upgrade.json sends more than"},
        Attack{"SlowRetrieval",
               [](SignedServerTest& t) {
                   const std::string package = SignedServerTest::Package(kAttackedVersion);
                   HonestMetadataOtherBytes(t, package);
                   t.m_server.Get("/dist/product-2.0.0.pkg", Route{.body = package,
                                                                   .gate = t.m_server.MakeGate(),
                                                                   .gateAfter = package.size() / 2});
                   t.m_hostJson = Json::parse(
                       R"({"transfers": {"lowSpeedBytesPerSecond": 1000000, "lowSpeedSeconds": 1}})");
               },
               4, "the server did not answer in time"},
        Attack{"MixAndMatchDistribution",
               [](SignedServerTest& t) {
                   // The configuration of 2.0.0, the (genuine) distribution of another release.
                   HonestMetadataOtherBytes(t, SignedServerTest::Package("2.0.1"));
               },
               4, "SHA-256 mismatch"},
        Attack{"MixAndMatchConfiguration",
               [](SignedServerTest& t) {
                   // The signed index of 2.0.0 with the (genuine) configuration of 2.0.1.
                   const auto current = host::updates::PublishRelease(*t.m_key, t.Release(kAttackedVersion));
                   const auto other = host::updates::PublishRelease(*t.m_key, t.Release("2.0.1"));
                   t.Serve(current.index, other.configuration);
               },
               13, "file upgrade.json does not match the signed index"},
        Attack{"WrongProduct",
               [](SignedServerTest& t) {
                   ReleaseDescription release = t.Release(kAttackedVersion);
                   release.product = "Other Product";
                   release.appFilter = "Demo Product*";
                   t.Publish(release, *t.m_key);
               },
               13, "the signed index is for \"Other Product\", not \"Demo Product\""},
        Attack{"MaliciousMirror",
               [](SignedServerTest& t) {
                   // The index's address sends the updater to another host, which serves an index
                   // of its own making for a distribution of its own.
                   ReleaseDescription release = t.Release(kAttackedVersion);
                   release.distributionUrl = t.m_mirror.Url("/dist/product-2.0.0.pkg");
                   t.m_mirror.Get("/dist/product-2.0.0.pkg", Route{.body = AlteredPackage()});
                   const auto forged = host::updates::PublishRelease(*t.m_stranger, release);
                   t.m_mirror.Get("/index.json", Route{.body = forged.index});
                   t.m_server.Get("/files/upgrade.json", Route{.body = forged.configuration});
                   Route redirect;
                   redirect.status = 302;
                   redirect.headers = {{"Location", t.m_mirror.Url("/index.json")}};
                   t.m_server.Get("/index.json", redirect);
               },
               13, "the index is signed by no trusted key"},
        Attack{"MirrorRedirectForTheDistribution",
               [](SignedServerTest& t) {
                   HonestMetadataOtherBytes(t, "");
                   t.m_mirror.Get("/dist/product-2.0.0.pkg", Route{.body = AlteredPackage()});
                   Route redirect;
                   redirect.status = 302;
                   redirect.headers = {{"Location", t.m_mirror.Url("/dist/product-2.0.0.pkg")}};
                   t.m_server.Get("/dist/product-2.0.0.pkg", redirect);
               },
               4, "the server answered HTTP 302"},
        Attack{"UnsignedIndex",
               [](SignedServerTest& t) {
                   ReleaseDescription release = t.Release(kAttackedVersion);
                   const std::string configuration = host::updates::ConfigurationText(release);
                   t.Serve(host::updates::IndexPayload(release, configuration), configuration);
               },
               13, "the index is not signed, and host.json trusts only signed metadata"}),
    [](const auto& info) { return std::string(info.param.name); });

// A development server's unsigned index is used only where host.json says so, and every run says
// that it does.
TEST_F(SignedServerTest, AnUnsignedIndexThatHostJsonAllowsIsUsedAndEveryRunSaysSo) {
    m_hostJson = Json::parse(R"({"update": {"trustedKeys": null, "allowUnsigned": true}})");
    WriteHostJson();
    ReleaseDescription release = Release(kAttackedVersion);
    const std::string configuration = host::updates::ConfigurationText(release);
    Serve(host::updates::IndexPayload(release, configuration), configuration);
    for (const char* version : {"2.0.0\n", "2.0.0\n"}) {
        const Exit run = Run();
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(Version(), version);
        EXPECT_NE(run.out.find("WARNING: host.json allows an unsigned index"), std::string::npos) << run.out;
    }
}

// The publisher's tools as a publisher uses them: keys from zelhost keygen, releases from zelhost
// publish, and a key rotation that the hosts follow.
TEST_F(SignedServerTest, KeygenAndPublishSignReleasesAndTheSuccessorOfAKeyReplacesIt) {
    const fs::path keys = m_dir.Path() / "keys";
    fs::create_directories(keys);
    for (const char* name : {"first", "second"}) {
        const Exit made = RunZelhost({"keygen", "--out", (keys / name).string()});
        ASSERT_EQ(made.code, 0) << made.out;
        const fs::path privateFile = keys / (std::string(name) + ".key");
        EXPECT_EQ(fs::status(privateFile).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        // Not a line of the private key reaches the output.
        std::istringstream pem(ReadText(privateFile));
        for (std::string line; std::getline(pem, line);)
            if (line.find("-----") == std::string::npos) {
                EXPECT_EQ(made.out.find(line), std::string::npos) << made.out;
            }
    }
    const Exit again = RunZelhost({"keygen", "--out", (keys / "first").string()});
    EXPECT_NE(again.code, 0);
    EXPECT_NE(again.out.find("an existing key is never replaced"), std::string::npos) << again.out;
    const auto publicKey = [&](const char* name) {
        std::string key = ReadText(keys / (std::string(name) + ".pub"));
        return key.substr(0, key.find('\n'));
    };

    // Publishes `version` signed with `key` and serves what zelhost publish wrote.
    const auto publish = [&](const std::string& version, const char* key,
                             std::vector<std::string> extra = {}) {
        const ReleaseDescription release = Release(version);
        const fs::path distribution = m_dir.Path() / ("product-" + version + ".pkg");
        std::ofstream(distribution, std::ios::binary) << Package(version);
        const fs::path out = m_dir.Path() / ("published-" + version + "-" + key);
        std::vector<std::string> args{"publish",
                                      "--key",
                                      (keys / (std::string(key) + ".key")).string(),
                                      "--distribution",
                                      distribution.string(),
                                      "--url",
                                      release.distributionUrl,
                                      "--product",
                                      "Demo Product",
                                      "--version",
                                      version,
                                      "--expires",
                                      "+1d",
                                      "--out",
                                      out.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const Exit published = RunZelhost(args);
        EXPECT_EQ(published.code, 0) << published.out;
        Serve(ReadText(out / "index.json"), ReadText(out / "files" / "upgrade.json"));
    };

    m_hostJson = Json::parse(R"({"update": {}})");
    m_hostJson["update"]["trustedKeys"] = Json::array({publicKey("first")});
    WriteHostJson();
    publish("2.0.0", "first", {"--next-key", (keys / "second.pub").string()});
    const Exit rotated = Run();
    EXPECT_EQ(rotated.code, 0) << rotated.out;
    EXPECT_EQ(Version(), "2.0.0\n");

    // host.json still names the first key only: the hosts now follow its successor.
    publish("2.1.0", "first");
    const Exit old = Run();
    EXPECT_EQ(old.code, 13) << old.out;
    EXPECT_NE(old.out.find("which its successor replaced"), std::string::npos) << old.out;
    publish("2.1.0", "second");
    const Exit next = Run();
    EXPECT_EQ(next.code, 0) << next.out;
    EXPECT_EQ(Version(), "2.1.0\n");
}

} // namespace
} // namespace vq::e2e
