// A download cut off by a crash is continued by the next run: zelhost run against a server in the
// test that counts the body bytes it sends, the first run killed half-way through the download.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "host/core/http/test_server.h"
#include "host/demo/demo_product.h"
#include "host/demo/demo_server.h"
#include "host/demo/package.h"

namespace vq::e2e {
namespace {

namespace fs = std::filesystem;
using host::http::Route;
using host::http::TestServer;
using Json = nlohmann::ordered_json;

// The offer's address, the byte counts and the search through the recorded requests all use this
// path, so they must stay the same.
constexpr const char* kDistribution = "/dist/product.pkg";
// The quotes belong to the value: HTTP defines an ETag as a quoted string, and If-Range has to
// repeat it exactly.
constexpr const char* kETag = "\"first\"";

class ResumeTest : public ::testing::Test {
public:
    // Public, like PackageSize, because the change functions of StartOverCase are not members and
    // reach the fixture only from outside.
    fs::path Part() const { return Downloads() / "distribution.pkg.part"; }
    std::uint64_t PackageSize() const { return m_package.size(); }

protected:
    ResumeTest() {
        std::string error;
        // EXPECT and not ASSERT, since ASSERT returns from the function, which a constructor does
        // not allow.
        EXPECT_TRUE(host::demo::InstallDemoProduct(Product(), m_dir.Path() / "data", &error)) << error;
        // The sizes and the 49% in the expected messages follow from this package, slightly over 1
        // MiB. Changing the size or the demo files means changing them too.
        m_package =
            host::demo::BuildPackage(host::demo::DemoProductFiles(host::demo::kDemoNewVersion, 1024 * 1024));
        host::demo::UpgradeOffer offer;
        offer.product = host::demo::kDemoProductName;
        offer.version = host::demo::kDemoNewVersion;
        offer.url = m_server.Url(kDistribution);
        // Size and hash are taken from the bytes that the server will send, so a correctly joined
        // download passes the check and a wrongly joined one does not.
        offer.size = m_package.size();
        offer.sha256 = host::demo::Sha256Hex(m_package);
        // No one could answer a question in these runs, as RunZelhost closes standard input at
        // once.
        offer.requireUserAcceptance = false;
        // The client goes from this index to upgrade.json and from there to the package. The
        // file's address is relative to the index, hence the route /files/upgrade.json.
        const Json index = Json::parse(R"({"components": [{"id": "DemoProductUpgrade",
            "filter": {"App": "Demo Product*"}, "files": [{"name": "upgrade.json", "url": "files/upgrade.json"}]}]})");
        m_server.Get("/index.json", Route{.body = index.dump()});
        m_server.Get("/files/upgrade.json", Route{.body = host::demo::UpgradeConfigurationText(offer)});
        // The folders are relative to the one holding host.json, which is where Product() and
        // Downloads() look. With a period of 0 a second attempt does not wait.
        Json config = Json::parse(R"({
          "update": {"componentId": "DemoProductUpgrade", "allowUnsigned": true},
          "product": {"name": "Demo Product", "version": "1.0.0.0"},
          "folders": {"product": "product", "data": "data", "work": "work"},
          "retry": {"maxAttempts": 2, "periodSeconds": 0},
          "trace": {"level": 600}
        })");
        config["update"]["indexUrl"] = m_server.Url("/index.json");
        std::ofstream(m_dir.Path() / "host.json") << config.dump(2);
    }

    // Both runs get the same arguments and so share the work folder, through which the second
    // finds what the first left.
    std::vector<std::string> Args() const {
        return {"run", "--config", (m_dir.Path() / "host.json").string(), "--library", VQ_LIBRARY_PATH};
    }
    fs::path Product() const { return m_dir.Path() / "product"; }
    fs::path Downloads() const { return m_dir.Path() / "work" / "downloads"; }
    // A file that does not exist yet counts as 0 bytes, so CrashAtHalf can poll before the
    // download has created it.
    std::uintmax_t PartBytes() const {
        std::error_code code;
        const std::uintmax_t size = fs::file_size(Part(), code);
        return code ? 0 : size;
    }
    // Rounded down, so for an odd size the rest is one byte longer: 1001 bytes give 500 and 501.
    std::uint64_t Half() const { return m_package.size() / 2; }

    // The first run, killed once half of the distribution is on disk. The gate stays closed, so
    // the server sends no byte more on that connection.
    void CrashAtHalf() {
        Route held{.body = m_package, .gate = m_server.MakeGate(), .gateAfter = Half(), .etag = kETag};
        m_server.Get(kDistribution, held);
        Zelhost run(Args());
        ASSERT_TRUE(held.gate->WaitArrivals(1, 60'000)) << run.Wait().out;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // The gate tells only that the server has reached the half; the program may still be
        // writing it, so the file is polled too.
        while (PartBytes() < Half() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(PartBytes(), Half());
        // SIGKILL cannot be caught, so the program gets no chance to tidy up or save anything, as
        // in a crash.
        run.Signal(SIGKILL);
        const Exit killed = run.Wait();
        ASSERT_EQ(killed.signal, SIGKILL) << killed.out;
        // The server keeps counting across both runs. The tests subtract Half() to get what the
        // second run fetched, which is right only if the first got exactly that much.
        ASSERT_EQ(m_server.BodyBytesSent(kDistribution), Half());
        ASSERT_TRUE(fs::exists(Downloads() / "distribution.pkg.part.resume"));
    }

    // The run after the crash completes the upgrade; returns its output.
    std::string CompleteAfterCrash() {
        const Exit run = RunZelhost(Args());
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_EQ(ReadText(Product() / "VERSION"), "2.0.0\n");
        // The folder itself has to remain, as is_empty throws for a path that does not exist.
        EXPECT_TRUE(fs::is_empty(Downloads())) << "nothing of the download is left";
        return run.out;
    }

    TempFolder m_dir;
    TestServer m_server;
    std::string m_package;
};

TEST_F(ResumeTest, ADownloadResumedAfterACrashAtHalfWayFetchesOnlyTheRest) {
    CrashAtHalf();
    // Replaces the route with the closed gate, which would hold up the second run as well. Body
    // and ETag are unchanged, so the kept half is still valid.
    m_server.Get(kDistribution, Route{.body = m_package, .etag = kETag});
    const std::string out = CompleteAfterCrash();
    EXPECT_EQ(m_server.BodyBytesSent(kDistribution) - Half(), m_package.size() - Half()) << out;
    EXPECT_NE(out.find("resuming the download at 512.2 KiB of 1.0 MiB (49%)"), std::string::npos) << out;
    // The progress bar starts where the kept part ends.
    EXPECT_NE(out.find("] 49%  512.2 KiB of 1.0 MiB"), std::string::npos) << out;
    std::vector<host::http::RecordedRequest> gets;
    for (const auto& request : m_server.Requests())
        if (request.method == "GET" && request.path == kDistribution) gets.push_back(request);
    ASSERT_EQ(gets.size(), 2u) << "one GET in each run";
    // Bytes are numbered from 0, so with Half() bytes on disk the first missing one has the number
    // Half(). The open end asks for all the rest.
    EXPECT_EQ(gets[1].Header("Range"), "bytes=" + std::to_string(Half()) + "-");
    // By If-Range a server sends the rest only if the ETag still matches, and otherwise the whole
    // body, so halves of two different files are never joined.
    EXPECT_EQ(gets[1].Header("If-Range"), kETag);
}

// What the second run finds, and how it must start over from byte 0 (the SHA-256 of the whole
// file still decides what is installed).
struct StartOverCase {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and get everything through
    // their parameters.
    void (*change)(ResumeTest&, Route&); // the server's route (and the folder) before the second run
    const char* message;
    // False where the server answers the range request with the whole body: that answer is given
    // up and the file requested again, so more than one body's bytes may be sent.
    bool wholeOnce; // the second run sends the body exactly once; else it may send more
};

void PrintTo(const StartOverCase& c, std::ostream* out) { *out << c.name; }

class StartOverTest : public ResumeTest, public ::testing::WithParamInterface<StartOverCase> {};

TEST_P(StartOverTest, StartsOverFromTheFirstByte) {
    const StartOverCase& c = GetParam();
    CrashAtHalf();
    Route route{.body = m_package, .etag = kETag};
    // Has to come after the crash, which creates the files it may alter, and before the route is
    // registered, since it may alter that too.
    c.change(*this, route);
    m_server.Get(kDistribution, route);
    const std::string out = CompleteAfterCrash();
    EXPECT_NE(out.find(c.message), std::string::npos) << out;
    const std::uint64_t sent = m_server.BodyBytesSent(kDistribution) - Half();
    if (c.wholeOnce)
        EXPECT_EQ(sent, m_package.size()) << out;
    else
        EXPECT_GE(sent, m_package.size()) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartOverTest,
    ::testing::Values(
        StartOverCase{"TheServerAnswersTheRangeWithTheWholeBody",
                      [](ResumeTest&, Route& route) { route.ignoreRanges = true; },
                      "the server did not send the rest (it sends more): downloading it whole", false},
        StartOverCase{"TheETagHasChanged", [](ResumeTest&, Route& route) { route.etag = "\"second\""; },
                      "the server's ETag has changed", true},
        StartOverCase{"ThePartIsLongerThanAnnounced",
                      [](ResumeTest& test, Route&) {
                          // Appends a whole package's length to the half already there, so the
                          // part is longer than the announced size whatever that is.
                          std::ofstream(test.Part(), std::ios::app) << std::string(test.PackageSize(), 'x');
                      },
                      "is longer than", true},
        StartOverCase{"NothingSaysWhatThePartIs",
                      [](ResumeTest& test, Route&) {
                          fs::path identity = test.Part();
                          // += extends the file name itself, giving
                          // "distribution.pkg.part.resume"; / would name a file inside a folder.
                          identity += ".resume";
                          fs::remove(identity);
                      },
                      "nothing says what it is", true}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace vq::e2e
