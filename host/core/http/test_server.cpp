/*
 * Serves GET, HEAD and PUT on a loopback socket through cpp-httplib, with or without TLS. The
 * constructor registers the handlers, binds, and returns once a thread of its own runs the accept
 * loop. A GET is recorded, its route is copied under the lock of the shared State, and Answer
 * sends the body whole or through a provider called chunk by chunk. Handlers and providers hold
 * State by shared pointer and take its lock only for short steps, not while they wait at a gate or
 * write. Stop has to mark State as stopping before it opens the gates and joins the thread.
 */
#include "host/core/http/test_server.h"
#include "host/core/http/test_server_book.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>

namespace vq::host::http {

// ---------------------------------------------------------------------------------------------
// TestServer

struct TestServer::State : TestServerBook {
    // Set when the accept loop returns, so that the constructor's wait also ends if the loop fails
    // at once. Atomic because that wait reads it without the lock.
    std::atomic<bool> listenEnded{false};

    // Takes the lock itself, and the mutex is not recursive, so a handler calls this before
    // locking. The copy is made outside the lock; repeated headers are kept as separate entries.
    void Record(const httplib::Request& req) {
        RecordedRequest r;
        r.method = req.method;
        r.path = req.path;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        r.body = req.body;
        std::lock_guard guard(lock);
        requests.push_back(std::move(r));
    }
};

namespace {

// Reaches the listening socket, whose backlog the library fixes at 5: a burst of connections
// beyond that would wait for the client's SYN retry, a second later.
template <class Base>
class Listener : public Base {
public:
    using Base::Base;
    // Calling listen again on a listening socket changes only its backlog. The socket must exist
    // by then, so this runs after the bind.
    void WidenBacklog() { ::listen(this->svr_sock_, 256); }
};

void EchoCacheControl(const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Cache-Control"))
        res.set_header("X-Request-Cache-Control", req.get_header_value("Cache-Control"));
}

void Answer(const std::shared_ptr<TestServer::State>& state, const Route& route, const httplib::Request& req,
            httplib::Response& res) {
    // With gateAfter 0 the wait comes before any header is set; otherwise the provider below does
    // the waiting, in mid-body.
    if (route.gate && route.gateAfter == 0) route.gate->Pass();
    EchoCacheControl(req, res);
    for (const auto& [k, v] : route.headers) res.set_header(k, v);
    if (!route.etag.empty()) res.set_header("ETag", route.etag);
    // The ranges the library parsed are the server's own copy of the request.
    if (route.ignoreRanges ||
        (!route.etag.empty() && req.has_header("If-Range") && req.get_header_value("If-Range") != route.etag))
        const_cast<httplib::Request&>(req).ranges.clear();
    // A range of a 200 answer is the library's to send, with 206.
    if (route.status != 200 || req.ranges.empty()) res.status = route.status;
    const bool generated = route.generatedSize != 0;
    const std::uint64_t size = generated ? route.generatedSize : route.body.size();
    // The cases that need control over single chunks, or ranges checked against an ETag, go
    // through the provider. A plain body takes the short way and does not enter bodyBytesSent.
    const bool streamed = generated || route.closeAfter != Route::kNever ||
                          (route.gate && route.gateAfter != 0) || !route.etag.empty();
    if (!streamed) {
        res.set_content(route.body, route.contentType.c_str());
        return;
    }
    // The provider runs once per chunk, so the flag lives outside it: after its first Pass, later
    // chunks go by the gate without counting another arrival.
    auto passed = std::make_shared<bool>(false);
    // The provider runs after Answer has returned, so it captures the route and the path by value.
    res.set_content_provider(
        static_cast<size_t>(size), route.contentType.c_str(),
        [state, route, passed, path = req.path](size_t offset, size_t length, httplib::DataSink& sink) {
            if (route.gate && !*passed && offset >= route.gateAfter) {
                *passed = true;
                route.gate->Pass();
            }
            {
                // Read after the gate: a thread that Stop released finds stopping already set and
                // drops the connection instead of sending on.
                std::lock_guard guard(state->lock);
                if (state->stopping) return false;
            }
            // Offsets count from the start of the whole body, for a range too. This check also
            // keeps closeAfter - offset below from wrapping around.
            if (offset >= route.closeAfter) return false; // the connection is dropped
            std::uint64_t n = std::min<std::uint64_t>(length, route.chunkSize);
            if (route.closeAfter != Route::kNever) n = std::min<std::uint64_t>(n, route.closeAfter - offset);
            // Ends a chunk exactly at the gate. With gateAfter 100000 and chunks of 65536 bytes,
            // the first sends 65536, the second 34464, and the third waits.
            if (route.gate && !*passed && offset < route.gateAfter)
                n = std::min<std::uint64_t>(n, route.gateAfter - offset);
            std::string chunk;
            if (route.generatedSize != 0) {
                chunk.resize(static_cast<size_t>(n));
                for (std::uint64_t i = 0; i < n; ++i)
                    chunk[i] = static_cast<char>(TestServer::GeneratedByte(offset + i));
            } else {
                chunk = route.body.substr(offset, static_cast<size_t>(n));
            }
            // Written without the lock, so a slow client does not hold up other handlers; only
            // chunks the sink took are counted.
            if (!sink.write(chunk.data(), chunk.size())) return false;
            std::lock_guard guard(state->lock);
            state->bodyBytesSent[path] += chunk.size();
            return true;
        });
}

} // namespace

TestServer::TestServer(TestServerOptions options)
    : m_state(std::make_shared<State>()), m_https(options.https) {
    std::function<void()> widenBacklog;
    if (options.https) {
        auto server = std::make_unique<Listener<httplib::SSLServer>>(options.certificateFile.c_str(),
                                                                     options.keyFile.c_str());
        if (!server->is_valid())
            throw std::runtime_error("test server: the certificate or key cannot be used");
        // m_server keeps only the base type, which has no WidenBacklog, so the call is bound here
        // while the type is known. The raw pointer stays good because moving the unique_ptr does
        // not move the server.
        widenBacklog = [s = server.get()] { s->WidenBacklog(); };
        m_server = std::move(server);
    } else {
        auto server = std::make_unique<Listener<httplib::Server>>();
        widenBacklog = [s = server.get()] { s->WidenBacklog(); };
        m_server = std::move(server);
    }
    auto state = m_state;
    // An answer held at a gate occupies its pool thread, so the pool size limits how many can wait
    // while others are still served.
    m_server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // One request per connection: an idle kept-alive connection would hold Stop back.
    m_server->set_keep_alive_max_count(1);
    // Applied when the socket is created, so it has to be set before the bind below.
    m_server->set_socket_options(&TestServer::ExclusivePortOptions);
    m_server->Get(".*", [state](const httplib::Request& req, httplib::Response& res) {
        state->Record(req);
        Route route;
        {
            std::lock_guard guard(state->lock);
            const auto it = state->routes.find(req.path);
            if (it == state->routes.end()) {
                res.status = 404;
                EchoCacheControl(req, res);
                res.set_content("not found", "text/plain");
                return;
            }
            // A copy, so that the lock is free before Answer, which may block on a gate and whose
            // provider takes the same lock.
            route = it->second;
        }
        Answer(state, route, req, res);
    });
    m_server->Put(".*", [state](const httplib::Request& req, httplib::Response& res) {
        state->Record(req);
        std::lock_guard guard(state->lock);
        EchoCacheControl(req, res);
        const auto it = state->sinks.find(req.path);
        if (it == state->sinks.end()) {
            res.status = 404;
            return;
        }
        state->uploads[req.path].push_back(req.body);
        res.status = it->second;
    });
    const int port = m_server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test server: cannot listen on 127.0.0.1");
    m_port = static_cast<std::uint16_t>(port);
    widenBacklog();
    m_thread = std::thread([server = m_server.get(), state] {
        server->listen_after_bind();
        state->listenEnded = true;
    });
    // A stop that came before the accept loop runs would be lost and leave Stop waiting forever.
    while (!m_server->is_running() && !m_state->listenEnded)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TestServer::~TestServer() { Stop(); }

// A second call, as from the destructor after an explicit Stop, finds the thread no longer
// joinable and does nothing more.
void TestServer::Stop() {
    std::vector<std::shared_ptr<Gate>> gates;
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
        gates = m_state->gates;
    }
    // Has to come before the join: the accept loop ends only after its pool threads have, and one
    // waiting at a gate would never return.
    for (auto& gate : gates) gate->Open();
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

std::string TestServer::Url(std::string_view path) const {
    return std::string(m_https ? "https" : "http") + "://127.0.0.1:" + std::to_string(m_port) +
           std::string(path);
}

// Binding with port 0 lets the system pick a free port; getsockname reads it back before the
// socket is closed.
std::uint16_t TestServer::ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

void TestServer::ExclusivePortOptions(int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

// State is complete only in the file of each implementation, so the shared methods reach its base
// through this function.
TestServerBook& BookOf(TestServer::State& state) { return state; }

} // namespace vq::host::http
