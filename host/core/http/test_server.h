// A loopback HTTP and HTTPS server for tests and the demo: 127.0.0.1 on an ephemeral port,
// routes set up (and changed) while it runs, answers that can wait on gates, stream large
// generated bodies, close the connection half-way, and a sink for PUT bodies.
//
// On Windows builds it is an in-process server without sockets and without TLS: its port number
// comes from a table of the process, and the loopback engine hands it the requests for that port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#ifndef _WIN32
namespace httplib {
class Server;
}
#endif

namespace vq::host::http {

// Holds answers back until it is opened. Stopping the server opens every gate it made.
class Gate {
public:
    void Open();
    bool IsOpen() const;
    // Waits until open; counts the arrival first.
    void Pass();
    // true once at least `count` answers have arrived at the gate, false after timeoutMs.
    bool WaitArrivals(std::uint32_t count, std::uint32_t timeoutMs);
    std::uint32_t Arrivals() const;

private:
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
    std::uint32_t m_arrivals = 0;
};

struct Route {
    static constexpr std::uint64_t kNever = ~std::uint64_t{0};

    int status = 200;
    std::string body;                // the body, unless generatedSize is set
    std::uint64_t generatedSize = 0; // a body of GeneratedByte(0 .. n-1)
    std::size_t chunkSize = 64 * 1024;
    std::uint64_t closeAfter = kNever; // the connection drops after this many body bytes
    std::shared_ptr<Gate> gate{};
    // 0: the whole answer waits at the gate; n: the body stops there after n bytes.
    std::uint64_t gateAfter = 0;
    std::string contentType = "application/octet-stream";
    std::vector<std::pair<std::string, std::string>> headers{}; // extra response headers
    // Sent as ETag; a range request whose If-Range names another one gets the whole body.
    std::string etag{};
    // Every range request gets the whole body with 200, as from a server that cannot resume.
    bool ignoreRanges = false;
};

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers; // names as sent
    std::string body;

    // The first value of a header, matched without regard to case; empty when absent.
    std::string Header(std::string_view name) const;
};

struct TestServerOptions {
    bool https = false;
    std::string certificateFile{}; // PEM, for https: the server certificate
    std::string keyFile{};         // PEM, for https: its private key
};

class TestServer {
public:
    // Every response also carries "X-Request-Cache-Control" with the request's Cache-Control
    // value when it had one. Unknown paths answer 404. Throws std::runtime_error when the server
    // cannot listen, and on Windows for https.
    explicit TestServer(TestServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Opens every gate, closes the listener and waits for the server's threads.
    void Stop();

    std::uint16_t Port() const { return m_port; }
    // "http://127.0.0.1:<port>" (or https) followed by path.
    std::string Url(std::string_view path) const;

    // GET (and HEAD, which gets the headers only) of `path`; replaces an earlier route.
    void Get(const std::string& path, Route route);
    // PUT to `path` stores the body and answers `status`.
    void PutSink(const std::string& path, int status = 201);
    std::vector<std::string> Uploads(const std::string& path) const;

    std::shared_ptr<Gate> MakeGate();
    // Body bytes of `path` handed to connections so far, ranges included; the socket server
    // counts the bodies it streams (generated, gated, cut off, or with an ETag).
    std::uint64_t BodyBytesSent(const std::string& path) const;
    // Every request in arrival order (recorded before it is answered).
    std::vector<RecordedRequest> Requests() const;

    static std::uint8_t GeneratedByte(std::uint64_t index) {
        return static_cast<std::uint8_t>((index * 131 + (index >> 8) * 7 + 3) & 0xff);
    }
    static std::string GeneratedBody(std::uint64_t size);
    // A loopback port on which no server listens.
    static std::uint16_t ClosedPort();
#ifndef _WIN32
    // Options for a listening socket that owns its port alone: SO_REUSEADDR (a restarted server
    // binds over connections in TIME_WAIT) and never SO_REUSEPORT, so binding a port that another
    // server listens on fails instead of sharing it.
    static void ExclusivePortOptions(int socket);
#endif

    struct State;

private:
    std::shared_ptr<State> m_state;
#ifndef _WIN32
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
#endif
    std::uint16_t m_port = 0;
    bool m_https = false;
};

} // namespace vq::host::http
