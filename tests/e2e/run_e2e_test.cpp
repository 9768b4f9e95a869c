// zelhost run and zelhost serve end to end: a product described by a host configuration file,
// upgraded from a server running in another process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "host/core/http/test_server.h"
#include "host/demo/demo_product.h"
#include "host/demo/demo_server.h"

namespace vq::e2e {
namespace {

namespace fs = std::filesystem;

// A loopback port nobody listens on.
std::uint16_t ClosedPort() {
    // The socket is bound to port 0, so the system picks a free port, and getsockname reads back
    // which one. listen is not called and the descriptor is closed again, so a later connection to
    // this port is refused at once instead of hanging.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname reads this as the size of the buffer and then overwrites it, so it has to be set
    // before the call.
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    // The port is stored in network byte order. Without ntohs the tests would put a byte-swapped
    // number into the URL or the proxy settings.
    return ntohs(address.sin_port);
}

std::string HostJson(const std::string& indexUrl) {
    return R"({
  "update": {"indexUrl": ")" +
           indexUrl + R"(", "componentId": "DemoProductUpgrade", "allowUnsigned": true},
  "product": {"name": "Demo Product", "version": "1.0.0.0"},
  "folders": {"product": "product", "data": "data", "work": "work"},
  "retry": {"maxAttempts": 2, "periodSeconds": 0},
  "trace": {"level": 600}
})";
}

// Every test gets a new fixture object and with it its own temporary folder. The configuration,
// product, data and work folders all lie below it, so no test sees what another one left.
class RunTest : public ::testing::Test {
protected:
    fs::path Config() const { return m_dir.Path() / "host.json"; }
    // The trailing newline of the file is kept, which is why the expectations read "1.0.0\n" and
    // not "1.0.0".
    std::string Version() const { return ReadText(m_dir.Path() / "product" / "VERSION"); }
    // Gives the exit code and the output of a finished process. Extra arguments follow the fixed
    // ones. A test that has to act while the program is still running starts a Zelhost object
    // itself instead.
    Exit Run(const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"run", "--config", Config().string(), "--library", VQ_LIBRARY_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunZelhost(args);
    }

    TempFolder m_dir;
};

TEST_F(RunTest, UpgradesTheProductItsHostConfigurationDescribesFromAServerInAnotherProcess) {
    // The server process writes host.json, so this test exercises the configuration exactly as the
    // product hands it out. It also leaves a product of version 1.0.0 in place, which is checked
    // before the first run.
    Zelhost server({"serve", "--rate", "0", "--write-host-config", Config().string()});
    // The configuration can be relied on only after this line has appeared, so the run must not
    // start earlier.
    ASSERT_TRUE(server.WaitForOutput("until Ctrl-C"));
    EXPECT_EQ(Version(), "1.0.0\n");

    const Exit run = Run({"--yes"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(Version(), "2.0.0\n");
    EXPECT_TRUE(fs::exists(m_dir.Path() / "data" / "settings.json"));
    EXPECT_TRUE(fs::exists(m_dir.Path() / "work" / "state.db"));
    // An exit code of 0 alone would not show that the upgrade process ran to its end, so its
    // closing record is looked for in the trace as well.
    EXPECT_NE(ReadText(m_dir.Path() / "work" / "trace.log").find("Tfu process completed successfully"),
              std::string::npos);

    // The same configuration again is nothing new.
    const Exit again = Run({"--yes"});
    // Having nothing to upgrade counts as success: the code is 0, as after the upgrade itself, and
    // only the output tells the two apart.
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("no new upgrade configuration"), std::string::npos) << again.out;

    // For the server an interrupt is the normal way to end, so it exits with 0. An interrupted run
    // exits with 130 instead, as the download test below expects.
    server.Signal(SIGINT);
    const Exit served = server.Wait();
    EXPECT_EQ(served.code, 0) << served.out;
}

// One faulty configuration and a part of the message it must cause. The name becomes the last part
// of the test's name, so it must be unique in the table and made of letters, digits and
// underscores.
struct BadConfig {
    const char* name;
    const char* text; // null: no file at all
    const char* message;

    // GoogleTest finds this function through the argument's type and prints the name in place of
    // the raw bytes of the struct.
    friend void PrintTo(const BadConfig& value, std::ostream* out) { *out << value.name; }
};

// RunTest already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class BadConfigTest : public RunTest, public ::testing::WithParamInterface<BadConfig> {};

TEST_P(BadConfigTest, IsReportedWithItsReasonAndTouchesNothing) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program reads it.
    if (GetParam().text) std::ofstream(Config()) << GetParam().text;
    const Exit run = Run();
    EXPECT_EQ(run.code, 3) << run.out;
    EXPECT_NE(run.out.find(GetParam().message), std::string::npos) << run.out;
    // Each message starts with this prefix, so counting it catches a fault that is reported twice
    // or drags further complaints behind it.
    EXPECT_EQ(Count(run.out, "zelhost: "), 1u) << "one message, one reason\n" << run.out;
    // Only the ProxyUserInTheAddress row contains this word. Its message has to reject the address
    // without quoting it.
    EXPECT_EQ(run.out.find("s3cret"), std::string::npos) << run.out;
    // The work folder is created by a run that gets going, so its absence shows that the
    // configuration was rejected before that.
    EXPECT_FALSE(fs::exists(m_dir.Path() / "work"));
}

INSTANTIATE_TEST_SUITE_P(
    Configs, BadConfigTest,
    ::testing::Values(
        BadConfig{"Missing", nullptr, "no such host configuration file"},
        BadConfig{"NotJson", "{ \"update\": ", "not valid JSON"},
        BadConfig{"NoComponent", R"({"update": {"indexUrl": "http://h/i"}})",
                  "\"update.componentId\" is missing"},
        BadConfig{"NotAnUrl", R"({"update": {"indexUrl": "ftp://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "p", "data": "d", "work": "w"}})",
                  "\"update.indexUrl\" must be an http:// or https:// URL"},
        BadConfig{"BadVersion", R"({"update": {"indexUrl": "http://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "one"},
                   "folders": {"product": "p", "data": "d", "work": "w"}})",
                  "\"product.version\" must look like 1.2.3.4"},
        BadConfig{"WrongType",
                  R"({"update": {"indexUrl": "http://h/i", "componentId": "C"}, "product": {"name": "P",
                   "version": "1.0"}, "folders": {"product": "p", "data": "d", "work": "w"},
                   "retry": {"maxAttempts": "3"}})",
                  "\"retry.maxAttempts\" must be a whole number"},
        // A misspelt member is named, also where it makes a required one look missing.
        BadConfig{"UnknownMember", R"({"update": {"indexUrl": "http://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "p", "data": "d", "work": "w"}, "assumeyes": true})",
                  "\"assumeyes\" is not a member of a host configuration (did you mean \"assumeYes\"?)"},
        BadConfig{"MisspeltRequiredMember", R"({"update": {"indexurl": "http://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "p", "data": "d", "work": "w"}})",
                  "\"update.indexurl\" is not a member of a host configuration (did you mean "},
        BadConfig{"NoAttempts", R"({"update": {"indexUrl": "http://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "p", "data": "d", "work": "w"}, "retry": {"maxAttempts": 0}})",
                  "\"retry.maxAttempts\" must be a whole number from 1 to 1000"},
        BadConfig{"ProxyUserInTheAddress", R"({"update": {"indexUrl": "http://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "p", "data": "d", "work": "w"},
                   "proxy": {"address": "ann:s3cret@proxy.example", "port": 3128}})",
                  "\"proxy.address\" must be a host name without user information"},
        BadConfig{"SameFolders", R"({"update": {"indexUrl": "http://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "x", "data": "d", "work": "x"}})",
                  "\"folders.product\" must differ"},
        BadConfig{"NoTrustedKey", R"({"update": {"indexUrl": "http://h/i", "componentId": "C"},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "p", "data": "d", "work": "w"}})",
                  "\"update.trustedKeys\" is missing: name the publisher's public key"},
        BadConfig{"NotAPublicKey", R"({"update": {"indexUrl": "http://h/i", "componentId": "C",
                   "trustedKeys": ["LS0tLS1CRUdJTiBQUklWQVRFIEtFWS0tLS0t"]},
                   "product": {"name": "P", "version": "1.0"},
                   "folders": {"product": "p", "data": "d", "work": "w"}})",
                  "\"update.trustedKeys\" holds something that is not a P-256 public key"}),
    [](const auto& info) { return std::string(info.param.name); });

// A valid configuration meets a path of the wrong kind on disk: a file where a folder is needed,
// or the reverse. The path is relative to the temporary folder.
struct WrongKind {
    const char* name;
    const char* path; // made a file, or a folder when it ends with '/'
    const char* message;

    friend void PrintTo(const WrongKind& value, std::ostream* out) { *out << value.name; }
};

class WrongKindTest : public RunTest, public ::testing::WithParamInterface<WrongKind> {};

TEST_P(WrongKindTest, IsRefusedBeforeAnythingIsTouched) {
    std::ofstream(Config()) << R"({
  "update": {"indexUrl": "http://127.0.0.1:1/index.json", "componentId": "DemoProductUpgrade",
             "allowUnsigned": true},
  "product": {"name": "Demo Product", "version": "1.0.0.0"},
  "folders": {"product": "product", "data": "data", "work": "work"},
  "trace": {"file": "trace.log"}
})";
    const std::string path = GetParam().path;
    if (path.back() == '/') {
        fs::create_directories(m_dir.Path() / path);
    } else {
        std::ofstream(m_dir.Path() / path) << "the user's own file\n";
    }
    const Exit run = Run({"--yes"});
    EXPECT_EQ(run.code, 3) << run.out;
    EXPECT_NE(run.out.find(GetParam().message), std::string::npos) << run.out;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(m_dir.Path())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    const std::string made = path.substr(0, path.find('/'));
    EXPECT_EQ(left, (made < "host.json" ? std::vector<std::string>{made, "host.json"}
                                        : std::vector<std::string>{"host.json", made}));
    if (path.back() != '/') {
        EXPECT_EQ(ReadText(m_dir.Path() / path), "the user's own file\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, WrongKindTest,
                         ::testing::Values(WrongKind{"ProductIsAFile", "product", "\"folders.product\": "},
                                           WrongKind{"DataIsAFile", "data", "\"folders.data\": "},
                                           WrongKind{"WorkIsAFile", "work", "\"folders.work\": "},
                                           WrongKind{"TraceFileIsAFolder", "trace.log/", "\"trace.file\": "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, TheConfiguredProxyCarriesEveryTransferAndItsPasswordIsNeverShown) {
    Zelhost server({"serve", "--rate", "0", "--write-host-config", Config().string()});
    ASSERT_TRUE(server.WaitForOutput("until Ctrl-C"));
    // ordered_json keeps the members in the order of the file. The text is read completely before
    // the file is opened again for writing, which truncates it.
    auto config = nlohmann::ordered_json::parse(ReadText(Config()));
    config["trace"] = {{"level", 800}};
    // The proxy points to a port where nothing listens, while the index URL still leads to the
    // running server. A transfer that bypassed the proxy would therefore succeed and give the test
    // away.
    config["proxy"] = {
        {"address", "127.0.0.1"}, {"port", ClosedPort()}, {"user", "ann"}, {"password", "s3cret"}};
    std::ofstream(Config()) << config.dump(2);

    // The server answers, but not through the proxy, which nobody runs.
    const Exit run = Run({"--yes"});
    // Code 8 stands for a server that could not be reached, as in the next test, and differs from
    // the 3 of a rejected configuration.
    EXPECT_EQ(run.code, 8) << run.out;
    EXPECT_NE(run.out.find("cannot connect to the server"), std::string::npos) << run.out;
    EXPECT_EQ(Version(), "1.0.0\n");
    const std::string trace = ReadText(m_dir.Path() / "work" / "trace.log");
    // A line that begins with 800 proves that records of this level reach the file, so the search
    // for the password covers them too.
    EXPECT_NE(trace.find("\n800 "), std::string::npos) << "every record is written";
    // Output, trace and statistics are the three places searched. The password was in use during
    // this run, as the proxy was configured with it.
    for (const std::string& text : {run.out, trace, ReadText(m_dir.Path() / "work" / "statistics.jsonl")})
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;

    // Without the proxy the same configuration upgrades.
    config.erase("proxy");
    // Only the proxy is taken out and the server is the same, so the success that follows ties the
    // failure above to the proxy.
    std::ofstream(Config()) << config.dump(2);
    EXPECT_EQ(Run({"--yes"}).code, 0);
    EXPECT_EQ(Version(), "2.0.0\n");
    server.Signal(SIGINT);
    server.Wait();
}

TEST_F(RunTest, AnUnreachableServerIsReportedAndTheProductStaysAsItIs) {
    std::string error;
    // No server process runs here to set up the product, so the test installs version 1.0.0
    // itself, into the folders that HostJson names.
    ASSERT_TRUE(host::demo::InstallDemoProduct(m_dir.Path() / "product", m_dir.Path() / "data", &error))
        << error;
    std::ofstream(Config()) << HostJson("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/index.json");
    const Exit run = Run({"--yes"});
    EXPECT_EQ(run.code, 8) << run.out;
    // The output must hold both the summary for the user and the underlying reason.
    EXPECT_NE(run.out.find("cannot be reached"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("cannot connect to the server"), std::string::npos) << run.out;
    EXPECT_EQ(Version(), "1.0.0\n");
    // is_empty throws for a path that does not exist, so this also demands that the downloads
    // folder was created.
    EXPECT_TRUE(fs::is_empty(m_dir.Path() / "work" / "downloads"));
}

// The partial download's bytes; 0 while there is none.
std::uintmax_t PartBytes(const fs::path& folder) {
    std::error_code code;
    const std::uintmax_t size = fs::file_size(folder / "distribution.pkg.part", code);
    return code ? 0 : size;
}

// Ctrl-C while the distribution comes as fast as the connection goes, from a body that does not
// end: the run stops only once the transport has let go of the library's stream and callback, so
// the library can unload at the end.
TEST_F(RunTest, CtrlCDuringAFastEndlessDownloadLeavesTheLibraryUnloadable) {
    std::string error;
    ASSERT_TRUE(host::demo::InstallDemoProduct(m_dir.Path() / "product", m_dir.Path() / "data", &error))
        << error;
    host::http::TestServer server;
    nlohmann::ordered_json index;
    index["components"] = nlohmann::ordered_json::array(
        {{{"id", host::demo::kDemoComponentId},
          {"filter", {{"App", std::string(host::demo::kDemoProductName) + "*"}}},
          {"files",
           nlohmann::ordered_json::array({{{"name", "upgrade.json"}, {"url", "files/upgrade.json"}}})}}});
    server.Get("/index.json", host::http::Route{.body = index.dump()});
    host::demo::UpgradeOffer offer;
    offer.product = host::demo::kDemoProductName;
    offer.version = host::demo::kDemoNewVersion;
    offer.url = server.Url("/endless");
    offer.size = 128 * 1024 * 1024; // the download stops at the announced size
    offer.sha256 = std::string(64, '0');
    offer.requireUserAcceptance = false;
    server.Get("/files/upgrade.json", host::http::Route{.body = host::demo::UpgradeConfigurationText(offer)});
    // 64 MiB as fast as the loopback takes them, then the body holds: the stop lands in the
    // transfer however fast the machine is.
    host::http::Route endless;
    endless.generatedSize = offer.size;
    endless.chunkSize = 256 * 1024;
    endless.gate = server.MakeGate();
    endless.gateAfter = 64 * 1024 * 1024;
    server.Get("/endless", endless);
    nlohmann::ordered_json config = nlohmann::ordered_json::parse(HostJson(server.Url("/index.json")));
    config["trace"]["level"] = 700;
    std::ofstream(Config()) << config.dump(2);

    Zelhost run({"run", "--config", Config().string(), "--library", VQ_LIBRARY_PATH, "--yes"});
    ASSERT_TRUE(run.WaitForOutput("downloading http")) << run.Wait().out;
    // Well under way: a good part of the body is on disk.
    const fs::path downloads = m_dir.Path() / "work" / "downloads";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (PartBytes(downloads) < endless.gateAfter && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(PartBytes(downloads), endless.gateAfter);
    run.Signal(SIGINT);
    const Exit stopped = run.Wait();
    server.Stop();
    EXPECT_EQ(stopped.code, 130) << stopped.out;
    EXPECT_EQ(stopped.out.find("still alive"), std::string::npos) << stopped.out;
    // What arrived stays for the next run to continue.
    EXPECT_EQ(PartBytes(downloads), endless.gateAfter);
    EXPECT_TRUE(fs::exists(downloads / "distribution.pkg.part.resume"));

    // The transfer ended before the download activity's result reached the state machine.
    const std::string trace = ReadText(m_dir.Path() / "work" / "trace.log");
    const std::size_t transferEnd =
        trace.find("Engine::Complete " + server.Url("/endless") + " result 0x80000051");
    const std::size_t activityEnd = trace.find("ParseActivityResult result: 0x80000051");
    ASSERT_NE(transferEnd, std::string::npos) << trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
    ASSERT_NE(activityEnd, std::string::npos);
    EXPECT_LT(transferEnd, activityEnd);
}

} // namespace
} // namespace vq::e2e
