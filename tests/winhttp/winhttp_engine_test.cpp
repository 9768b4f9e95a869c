/*
 * Drives the transfer engine through Submit against servers on the loopback: MiniServer for plain
 * HTTP, a listener that never accepts for connect timeouts, and openssl processes for HTTPS. The
 * fixture owns one server, one set of trust anchors and one engine; a test sets routes, submits
 * requests and gets an Outcome for each. The engine's completion fills the Outcome's shared
 * result, and the test reads it after Wait. At the end the engine is shut down before the server.
 * The HTTPS part also writes to the current user's ROOT store, to show that the engine does not go
 * by it.
 */
#include <winsock2.h>
// after winsock2.h, which brings windows.h
#include <wincrypt.h>
// the rest
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/core/http/engine.h"
#include "http/host_http_support.h"
#include "winhttp/mini_server.h"
#include "zel/rtl/result.h"

namespace vq::host::http {
namespace {

using testing::MiniConnection;
using testing::MiniRequest;
using testing::MiniServer;
using testing::Response;
using testing::StringStream;
using namespace std::chrono_literals;

// Bytes that depend on their position, so a lost, repeated or swapped piece shows. The (i >> 8)
// term keeps neighbouring blocks of 256 from being equal: byte 0 is 3, byte 1 is 134, byte 256 is
// 10. The pattern repeats after 65536 bytes.
std::string Generated(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + (i >> 8) * 7 + 3) & 0xff);
    return out;
}

// What a completion saw, and how often it ran.
struct Outcome {
    std::shared_ptr<Transfer> transfer;
    // Shared with the completion, which holds its own references. The Outcome can therefore be
    // copied into a vector or go away while the transfer still runs.
    std::shared_ptr<TransferResult> result = std::make_shared<TransferResult>();
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    // False when Submit gave no transfer or when 30 seconds pass, so a hung transfer fails its
    // test instead of blocking the run.
    bool Wait() { return transfer && transfer->Wait(30000); }
};

class WinHttpEngineTest : public ::testing::Test {
protected:
    // Replaces the engine of the fixture by one with other limits, on the same anchors. To be
    // called before any Submit, since the old engine is shut down first.
    void StartEngine(TransferLimits limits) {
        m_engine->Shutdown();
        m_engine = Engine::Start(m_anchors, nullptr, limits);
    }

    Outcome Submit(TransferRequest request) {
        Outcome o;
        EXPECT_EQ(m_engine->Submit(
                      std::move(request),
                      [result = o.result, calls = o.calls](const TransferResult& r) {
                          *result = r;
                          // Counted after the result is stored. The counter is what shows a
                          // completion that runs twice; the result alone would look the same.
                          calls->fetch_add(1);
                      },
                      &o.transfer),
                  zel::sOk);
        return o;
    }
    Outcome Get(const std::string& url, zel::IIO* download = nullptr, std::uint16_t maxRedirects = 5) {
        TransferRequest request;
        request.url = url;
        request.maxRedirects = maxRedirects;
        request.download = zel::ComPtr<zel::IIO>(download);
        return Submit(std::move(request));
    }

    void TearDown() override {
        // The engine goes first, so that transfers still running end by its shutdown and not
        // through connections the server breaks.
        m_engine->Shutdown();
        m_server.Stop();
    }

    MiniServer m_server;
    std::shared_ptr<TrustAnchors> m_anchors = std::make_shared<TrustAnchors>();
    // Declared after m_anchors because its initializer uses them; members are initialized in the
    // order of declaration.
    std::shared_ptr<Engine> m_engine = Engine::Start(m_anchors, nullptr);
};

// Sends the head, then `body` in pieces of `piece` bytes every `every`, until the server stops.
MiniServer::Handler Drip(std::size_t declared, std::size_t piece, std::chrono::milliseconds every) {
    // Captures by copy, as the handler runs long after Drip has returned.
    return [=](const MiniRequest&, MiniConnection& c) {
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared) + "\r\n\r\n");
        for (std::size_t sent = 0; sent < declared; sent += piece) {
            // Ends early when the client has gone or the server stops. Without the second, Stop
            // would have to wait for the whole drip when it joins this thread.
            if (!c.Send(std::string(piece, 'x')) || !c.Pause(every)) return;
        }
    };
}

TEST_F(WinHttpEngineTest, GetIntoStreamAndPutWithHeadersAndStatistics) {
    // 3145745 bytes: the odd 17 leave a last piece that fills no usual buffer size.
    const std::string body = Generated(3 * 1024 * 1024 + 17);
    m_server.Fixed("/data", Response(200, body, "Content-Type: application/x-test\r\nX-Answer: 42\r\n"));
    auto stream = MakeObject<StringStream>();
    TransferRequest get;
    // The route is registered without the query, which ReadRequest cuts from the path; the target
    // checked below still has it.
    get.url = m_server.Url("/data?q=1");
    get.headers = {{"X-Asked", "yes"}};
    get.userAgent = "engine-test";
    get.download = stream;
    Outcome o = Submit(std::move(get));
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(*o.calls, 1);
    EXPECT_EQ(o.result->result, zel::sOk);
    EXPECT_EQ(o.result->status, 200);
    EXPECT_EQ(o.result->contentType, "application/x-test");
    EXPECT_NE(std::find(o.result->headers.begin(), o.result->headers.end(), Header{"X-Answer", "42"}),
              o.result->headers.end());
    EXPECT_TRUE(stream->Data() == body);
    const TransferStatistics s = o.transfer->Statistics();
    EXPECT_EQ(s.downloaded, body.size());
    EXPECT_EQ(s.downloadTotal, body.size());
    // The server records a request before it answers, so after Wait the entry is there.
    const MiniRequest seen = m_server.Requests().at(0);
    EXPECT_EQ(seen.target, "/data?q=1");
    EXPECT_EQ(seen.headers.at("x-asked"), "yes");
    EXPECT_EQ(seen.headers.at("user-agent"), "engine-test");

    const std::string upload = Generated(700 * 1024);
    m_server.Fixed("/sink", Response(201, ""));
    TransferRequest put;
    put.url = m_server.Url("/sink");
    put.method = network_services::request_type::Put;
    put.upload = MakeObject<StringStream>(upload);
    Outcome p = Submit(std::move(put));
    ASSERT_TRUE(p.Wait());
    EXPECT_EQ(p.result->result, zel::sOk);
    EXPECT_EQ(p.result->status, 201);
    ASSERT_TRUE(m_server.WaitRequests(2));
    EXPECT_EQ(m_server.Requests().at(1).method, "PUT");
    // MiniServer reads a body by Content-Length and does not undo chunked coding, so equality also
    // shows that the engine announced the size and sent the plain bytes.
    EXPECT_TRUE(m_server.Requests().at(1).body == upload);
    EXPECT_EQ(p.transfer->Statistics().uploaded, upload.size());
    EXPECT_EQ(p.transfer->Statistics().uploadTotal, upload.size());
}

TEST_F(WinHttpEngineTest, StatusCodesAreAnswersNotFailuresAndHeadHasNoBody) {
    // MiniServer sends the 12 body bytes for HEAD as well. The engine must neither wait for a body
    // nor pass these bytes to the stream.
    m_server.Fixed("/head", Response(200, "not for HEAD", "X-Head: 1\r\n"));
    auto stream = MakeObject<StringStream>();
    TransferRequest head;
    head.url = m_server.Url("/head");
    head.method = network_services::request_type::Head;
    head.download = stream;
    Outcome h = Submit(std::move(head));
    ASSERT_TRUE(h.Wait());
    EXPECT_EQ(h.result->status, 200);
    EXPECT_NE(std::find(h.result->headers.begin(), h.result->headers.end(), Header{"X-Head", "1"}),
              h.result->headers.end());
    EXPECT_TRUE(stream->Data().empty());
    EXPECT_EQ(m_server.Requests().at(0).method, "HEAD");

    // 204 and 304 have no body in HTTP, so the server sends them with none. Error codes still
    // count as a successful transfer: result is sOk and the code is in status.
    for (int status : {204, 304, 404, 500, 503}) {
        m_server.Fixed("/s" + std::to_string(status),
                       Response(status, status == 204 || status == 304 ? "" : "e"));
        Outcome o = Get(m_server.Url("/s" + std::to_string(status)));
        ASSERT_TRUE(o.Wait()) << status;
        EXPECT_EQ(o.result->result, zel::sOk) << status;
        EXPECT_EQ(o.result->status, status);
    }
}

TEST_F(WinHttpEngineTest, RedirectsAreCountedLimitedAndOnlyToHttp) {
    m_server.Fixed("/a", Response(302, "", "Location: /b\r\n"));
    // An absolute Location, where /a has a relative one, so the first case covers both forms.
    m_server.Fixed("/b", Response(301, "", "Location: " + m_server.Url("/c") + "\r\n"));
    m_server.Fixed("/c", Response(200, "end"));
    m_server.Fixed("/ftp", Response(302, "", "Location: ftp://127.0.0.1/c\r\n"));
    m_server.Fixed("/file", Response(307, "", "Location: file:///c:/windows/win.ini\r\n"));
    m_server.Fixed("/loop", Response(302, "", "Location: /loop\r\n"));
    // `redirects` counts those followed, not those received. /a goes to /b and then /c, which
    // makes 2. With a limit of 1, /b is still reached and its redirect refused, leaving 1. /loop
    // with a limit of 3 follows three and fails on the fourth. A target that is not http is
    // refused before it is counted, so /ftp and /file stay at 0. A refused redirect leaves status
    // 0.
    struct Case {
        const char* path;
        std::uint16_t maxRedirects;
        zel::result_t result;
        int status;
        std::uint32_t redirects;
    } cases[] = {
        {"/a", 5, zel::sOk, 200, 2},
        {"/a", 2, zel::sOk, 200, 2},
        {"/a", 1, zel::ResultFromWin32Error(kErrorRedirectFailed), 0, 1},
        {"/a", 0, zel::sOk, 302, 0}, // not followed: the redirect is the answer
        {"/ftp", 5, zel::ResultFromWin32Error(kErrorRedirectFailed), 0, 0},
        {"/file", 5, zel::ResultFromWin32Error(kErrorRedirectFailed), 0, 0},
        {"/loop", 3, zel::ResultFromWin32Error(kErrorRedirectFailed), 0, 3},
    };
    for (const Case& c : cases) {
        auto stream = MakeObject<StringStream>();
        Outcome o = Get(m_server.Url(c.path), stream.Get(), c.maxRedirects);
        ASSERT_TRUE(o.Wait()) << c.path;
        EXPECT_EQ(o.result->result, c.result) << c.path << " " << c.maxRedirects;
        EXPECT_EQ(o.result->status, c.status) << c.path << " " << c.maxRedirects;
        EXPECT_EQ(o.transfer->Redirects(), c.redirects) << c.path << " " << c.maxRedirects;
        // Only these cases reach /c; the others end without a body to compare.
        if (c.status == 200) {
            EXPECT_EQ(stream->Data(), "end");
            EXPECT_EQ(o.transfer->EffectiveUrl(), m_server.Url("/c"));
        }
    }
}

TEST_F(WinHttpEngineTest, FailuresOfTheConnectionAndOfTheStream) {
    // A port nobody listens on: bind one and close it again.
    std::uint16_t closedPort = 0;
    {
        MiniServer gone;
        closedPort = gone.Port();
    }
    m_server.Route("/cut", [](const MiniRequest&, MiniConnection& c) {
        // Declares 100000 bytes and sends 1000. When the handler returns, Serve ends the sending
        // side, and the client sees the stream stop 99000 bytes early.
        c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x'));
    });
    m_server.Fixed("/big", Response(200, Generated(200000)));
    auto failing = MakeObject<StringStream>();
    failing->FailWritesAt(1000);

    Outcome refused = Get("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
    Outcome cut = Get(m_server.Url("/cut"));
    Outcome full = Get(m_server.Url("/big"), failing.Get());
    ASSERT_TRUE(refused.Wait() && cut.Wait() && full.Wait());
    EXPECT_EQ(refused.result->result, zel::ResultFromWin32Error(kErrorCannotConnect));
    EXPECT_EQ(cut.result->result, zel::ResultFromWin32Error(kErrorConnectionError));
    // Although a 200 had arrived, a transfer that fails reports no status.
    EXPECT_EQ(cut.result->status, 0);
    // The error of the stream itself comes through, not a connection error that would hide a full
    // disk.
    EXPECT_EQ(full.result->result, zel::eOutOfSpace);
}

TEST_F(WinHttpEngineTest, CancelCompletesOnceAtOnceAndShutdownEndsTheRest) {
    // The first 10 bytes go out at once and the next only after 20 seconds, so these transfers are
    // under way but far from done when they are cancelled.
    m_server.Route("/held", Drip(1 << 20, 10, 20s));
    auto stream = MakeObject<StringStream>();
    Outcome cancelled = Get(m_server.Url("/held"), stream.Get());
    std::vector<Outcome> running;
    for (int i = 0; i < 3; ++i) running.push_back(Get(m_server.Url("/held")));
    // One to cancel and three for the shutdown. Waiting for all four makes sure that they have
    // reached the server and are not merely queued.
    ASSERT_TRUE(m_server.WaitRequests(4));
    cancelled.transfer->Cancel();
    ASSERT_TRUE(cancelled.Wait());
    EXPECT_EQ(cancelled.result->result, zel::eCancelled);
    // The stream is let go with the completion although the server still holds the answer.
    EXPECT_EQ(stream->AddRef(), 2);
    // Gives back the reference taken by the AddRef above. The expected 2 is that one plus the
    // test's own; a transfer still holding the stream would make it 3.
    stream->Release();

    m_engine->Shutdown();
    // No Wait here: when Shutdown returns, each transfer must already be done and its completion
    // have run once.
    for (Outcome& o : running) {
        EXPECT_TRUE(o.transfer->Done());
        EXPECT_EQ(o.result->result, zel::eCancelled);
        EXPECT_EQ(*o.calls, 1);
    }
    // Shutdown must not complete the cancelled transfer a second time.
    EXPECT_EQ(*cancelled.calls, 1);
    EXPECT_EQ(m_engine->ActiveTransfers(), 0u);
    TransferRequest late;
    late.url = m_server.Url("/held");
    // A Submit after Shutdown is refused at once. TearDown calls Shutdown again, so a repeated
    // call has to be accepted.
    EXPECT_EQ(m_engine->Submit(
                  std::move(late), [](const TransferResult&) {}, nullptr),
              zel::eNotReady);
}

// A listener whose queue is full and that never accepts: connections to it are never answered.
class FullListener {
public:
    // Does not call WSAStartup itself: it relies on the fixture's MiniServer, constructed before
    // the test body, having done so.
    FullListener() {
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 1);
        int size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        // Connections that fill the queue; their connects may or may not complete.
        for (int i = 0; i < 4; ++i) {
            SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            // With blocking sockets a connect to the full queue would hold up this constructor.
            u_long nonBlocking = 1;
            ::ioctlsocket(s, FIONBIO, &nonBlocking);
            ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
            // Kept open until the destructor, as the sockets hold their places in the queue.
            m_fillers.push_back(s);
        }
    }
    ~FullListener() {
        for (SOCKET s : m_fillers) ::closesocket(s);
        ::closesocket(m_listener);
    }
    std::uint16_t Port() const { return m_port; }

private:
    SOCKET m_listener;
    std::uint16_t m_port = 0;
    std::vector<SOCKET> m_fillers;
};

TEST_F(WinHttpEngineTest, ConnectTimeoutEndsAConnectionNobodyAnswers) {
    FullListener full;
    TransferRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(full.Port()) + "/x";
    // Far below the 30 seconds of Outcome::Wait, so a timeout that does not work shows as a failed
    // Wait.
    request.connectTimeoutMs = 500;
    Outcome o = Submit(std::move(request));
    ASSERT_TRUE(o.Wait());
    EXPECT_EQ(o.result->result, zel::ResultFromWin32Error(kErrorTimeout));
}

TEST_F(WinHttpEngineTest, DeadlineAndLowSpeedEndStalledTransfers) {
    TransferLimits limits;
    limits.lowSpeedBytesPerSecond = 1000;
    limits.lowSpeedSeconds = 1;
    // Must come before the requests, because it shuts down the engine they would run on.
    StartEngine(limits);
    m_server.Route("/slow", Drip(100000, 10, 100ms)); // 100 bytes a second
    // Sends 5000 bytes and then nothing for 20 seconds. The request's own deadline of 300 ms
    // passes before the one second of the low-speed rule, so this case tests the deadline.
    m_server.Route("/stalled", Drip(100000, 5000, 20s));
    m_server.Fixed("/quick", Response(200, "fine"));
    Outcome slow = Get(m_server.Url("/slow"));
    TransferRequest bounded;
    bounded.url = m_server.Url("/stalled");
    bounded.timeoutMs = 300;
    Outcome deadline = Submit(std::move(bounded));
    // Runs beside the two stalled transfers to show that their limits do not touch it.
    Outcome quick = Get(m_server.Url("/quick"));
    ASSERT_TRUE(slow.Wait() && deadline.Wait() && quick.Wait());
    EXPECT_EQ(slow.result->result, zel::ResultFromWin32Error(kErrorTimeout));
    EXPECT_EQ(deadline.result->result, zel::ResultFromWin32Error(kErrorTimeout));
    EXPECT_EQ(quick.result->result, zel::sOk);
    // Some bytes did arrive, so the timeout ended a transfer that was moving too slowly and not
    // one that never connected.
    EXPECT_GT(slow.transfer->Statistics().downloaded, 0u);
}

TEST_F(WinHttpEngineTest, ProxyGetsAbsoluteTargetAndCredentials) {
    // The key has no slash: it is the fixed path that ReadRequest gives to a request line with an
    // absolute URL.
    m_server.Route("proxy", [](const MiniRequest& r, MiniConnection& c) {
        c.Send(Response(200, "proxied " + r.target));
    });
    const std::string proxy = "127.0.0.1:" + std::to_string(m_server.Port());
    struct Case {
        std::string proxy;
        std::string credentials;
        std::string authorization;
    } cases[] = {{proxy, "user:secret", "Basic dXNlcjpzZWNyZXQ="}, {"http://" + proxy, "", ""}};
    for (const Case& c : cases) {
        auto stream = MakeObject<StringStream>();
        TransferRequest request;
        // Names under .invalid are reserved and do not resolve, so an answer can only have come
        // through the proxy.
        request.url = "http://updates.example.invalid:8080/file?x=1";
        request.proxy = c.proxy;
        request.proxyCredentials = c.credentials;
        request.download = stream;
        Outcome o = Submit(std::move(request));
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(o.result->result, zel::sOk) << c.proxy;
        EXPECT_EQ(stream->Data(), "proxied http://updates.example.invalid:8080/file?x=1");
        // The cases run one after another, so the last recorded request belongs to this one.
        const MiniRequest seen = m_server.Requests().back();
        const auto auth = seen.headers.find("proxy-authorization");
        EXPECT_EQ(auth == seen.headers.end() ? "" : auth->second, c.authorization) << c.proxy;
    }
}

// The https servers: `openssl s_server` on the Linux side of Wine (which shares the loopback),
// with the certificates the build made (make_pki.sh). Each serves one connection and is gone.
class TlsServer {
public:
    // Starts the server through the Linux shell, which Wine can launch. Port 0 lets the system
    // choose, and the chosen port is read from what s_server prints. If the start fails, m_port
    // stays 0, which the test has to check. The 60-second timeout ends a server that nobody
    // connects to.
    explicit TlsServer(const std::string& name) {
        // Together with the process id it gives each server its own output file, within one test
        // program and between programs running side by side.
        static int serial = 0;
        const std::string pki = VQ_WINHTTP_PKI;
        m_output =
            pki + "/s_server-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++serial);
        std::string command = "/bin/sh -c \"cd " + pki +
                              " && echo PID $$; exec timeout 60 openssl s_server -accept 127.0.0.1:0 -cert " +
                              pki + "/" + name + "-server.pem -key " + pki + "/" + name +
                              "-server.key -HTTP -naccept 1 > " + m_output + " 2>&1\"";
        // Process ids come round again from run to run: no earlier run's output may be read.
        ::DeleteFileA(("Z:" + m_output).c_str());
        ::DeleteFileA(("Z:" + m_output + ".pid").c_str());
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        // The echo goes to a file of its own, written before s_server truncates the output.
        command.replace(command.find("echo PID $$;"), 12, "echo $$ > " + m_output + ".pid;");
        if (!::CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                              &process))
            return;
        ::CloseHandle(process.hThread);
        ::CloseHandle(process.hProcess);
        for (int i = 0; i < 400 && m_port == 0; ++i) {
            std::ifstream in("Z:" + m_output);
            std::string word, address;
            while (in >> word)
                if (word == "ACCEPT" && in >> address)
                    m_port = std::stoi(address.substr(address.rfind(':') + 1));
            if (m_port == 0) ::Sleep(50);
        }
    }
    // Ends a server that has not served its connection, as after a failed check. Without a process
    // id nothing was started, and only the files are removed.
    ~TlsServer() {
        std::string number;
        std::ifstream("Z:" + m_output + ".pid") >> number; // closed again before the file goes
        if (!number.empty()) {
            std::string kill = "/bin/kill " + number;
            STARTUPINFOA startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION process{};
            if (::CreateProcessA(nullptr, kill.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                                 &process)) {
                ::CloseHandle(process.hThread);
                ::CloseHandle(process.hProcess);
            }
        }
        ::DeleteFileA(("Z:" + m_output).c_str());
        ::DeleteFileA(("Z:" + m_output + ".pid").c_str());
    }
    std::uint16_t Port() const { return m_port; }
    // With -HTTP, s_server serves files from its working directory, so this asks for the file
    // "hello" in the certificate directory.
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/hello"; }

private:
    std::string m_output;
    std::uint16_t m_port = 0;
};

// Reads "<name>-ca.pem" through Z:, Wine's drive for the Linux root. A file that is missing or is
// not PEM gives an empty vector, which the test checks for.
std::vector<std::uint8_t> Der(const std::string& name) {
    std::ifstream in("Z:" + std::string(VQ_WINHTTP_PKI) + "/" + name + "-ca.pem");
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                                nullptr, &size, nullptr, nullptr))
        return {};
    std::vector<std::uint8_t> der(size);
    ::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                           der.data(), &size, nullptr, nullptr);
    return der;
}

// Puts a CA into the prefix's "ROOT" store. It stays there: test programs may run side by side in
// one prefix, and one that took it out again would pull it from under another.
class MachineRoot {
public:
    // Errors are not reported here. Trusts shows whether the root took effect, so the test asks it
    // before relying on the store.
    explicit MachineRoot(const std::vector<std::uint8_t>& der) {
        HCERTSTORE store =
            ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
        if (store == nullptr) return;
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                           static_cast<DWORD>(der.size()), CERT_STORE_ADD_USE_EXISTING,
                                           nullptr);
        ::CertCloseStore(store, 0);
    }
    // Whether the machine's own chain engine trusts a certificate issued by this root.
    static bool Trusts(const std::string& serverPemName) {
        std::ifstream in("Z:" + std::string(VQ_WINHTTP_PKI) + "/" + serverPemName);
        std::stringstream pem;
        pem << in.rdbuf();
        const std::string text = pem.str();
        // A certificate of more than 4096 bytes does not fit; the conversion then fails and the
        // answer is false.
        BYTE der[4096];
        DWORD size = sizeof der;
        if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER,
                                    der, &size, nullptr, nullptr))
            return false;
        PCCERT_CONTEXT cert = ::CertCreateCertificateContext(X509_ASN_ENCODING, der, size);
        if (cert == nullptr) return false;
        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        bool trusted = false;
        if (::CertGetCertificateChain(nullptr, cert, nullptr, nullptr, &para, 0, nullptr, &chain)) {
            // Looks only at the untrusted-root bit. Other problems of the chain, such as an
            // expired certificate, do not change the answer.
            trusted = (chain->TrustStatus.dwErrorStatus & CERT_TRUST_IS_UNTRUSTED_ROOT) == 0;
            ::CertFreeCertificateChain(chain);
        }
        ::CertFreeCertificateContext(cert);
        return trusted;
    }
};

TEST_F(WinHttpEngineTest, HttpsTrustsTheAnchorsHandedOverAndNotTheMachine) {
    const std::vector<std::uint8_t> a = Der("a"), b = Der("b");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // CA b goes into the machine's store and never into the anchors, so a successful transfer from
    // server b would mean that the engine consulted the machine.
    MachineRoot machine(b);
    ASSERT_TRUE(MachineRoot::Trusts("b-server.pem"))
        << "the prefix does not trust CA b: the check below proves nothing";
    // The redirected cases make sure that the anchors also apply when the TLS connection is opened
    // midway, after a plain http request.
    struct Case {
        const char* server;
        bool anchored;   // CA a handed over
        bool redirected; // reached through a redirect from http
        zel::result_t result;
        int status;
    } cases[] = {
        {"a", true, false, zel::sOk, 200},
        {"a", true, true, zel::sOk, 200},
        {"b", true, false, zel::ResultFromWin32Error(kErrorSecureFailure), 0}, // trusted by the machine only
        {"b", true, true, zel::ResultFromWin32Error(kErrorSecureFailure), 0},
        {"a", false, false, zel::ResultFromWin32Error(kErrorSecureFailure), 0}, // no anchors at all
    };
    for (const Case& c : cases) {
        // m_anchors is shared by the cases, so CA a is added only the first time.
        if (c.anchored && m_anchors->Count() == 0) m_anchors->Add(DerList{a});
        auto anchors = c.anchored ? m_anchors : std::make_shared<TrustAnchors>();
        // A separate engine for each case, because the anchors are handed over at Start. The
        // fixture's own engine stays idle.
        auto engine = Engine::Start(anchors, nullptr);
        // A new server each time, since s_server runs with -naccept 1 and is gone after one
        // connection.
        TlsServer server(c.server);
        ASSERT_NE(server.Port(), 0) << "openssl s_server did not start";
        auto stream = MakeObject<StringStream>();
        TransferRequest request;
        request.url = server.Url();
        if (c.redirected) {
            // Replaces the route of an earlier case, whose server had another port.
            m_server.Fixed("/to-tls", Response(302, "", "Location: " + server.Url() + "\r\n"));
            request.url = m_server.Url("/to-tls");
            // Exactly the one step from http to https that this route needs.
            request.maxRedirects = 1;
        }
        request.download = stream;
        Outcome o;
        ASSERT_EQ(engine->Submit(
                      std::move(request), [result = o.result](const TransferResult& r) { *result = r; },
                      &o.transfer),
                  zel::sOk);
        ASSERT_TRUE(o.Wait());
        EXPECT_EQ(o.result->result, c.result) << c.server << " " << c.anchored << " " << c.redirected;
        EXPECT_EQ(o.result->status, c.status) << c.server << " " << c.anchored << " " << c.redirected;
        if (c.status == 200) {
            EXPECT_EQ(stream->Data(), "hello over tls\n");
        }
        // Ends the engine while the TLS server still exists; the server is killed when the loop
        // body is left.
        engine->Shutdown();
    }
}

} // namespace
} // namespace vq::host::http
