// The test server without sockets: it listens on a port of the loopback table and answers each
// request on a thread of its own, as the socket server does with its connection threads.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <list>
#include <stdexcept>

#include "host/core/http/loopback.h"
#include "host/core/http/test_server.h"
#include "host/core/http/test_server_book.h"

namespace vq::host::http {

namespace {

// A route may have a status that is not listed here; its answer then carries an empty status text.
const char* ReasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

// The sizes are compared first because this form of std::equal would read past the end of a
// shorter b. The cast is needed since tolower is undefined for negative char values.
bool SameName(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return std::tolower(static_cast<unsigned char>(c)); };
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// Statuses whose answers never carry a body.
bool HasNoBody(int status) { return status == 204 || status == 304 || (status >= 100 && status < 200); }

} // namespace

// The loopback side calls Accept for each request, which gives it a thread that runs Serve. Each
// thread holds a shared pointer to the State, hence enable_shared_from_this. The inherited lock
// guards the book and both lists below.
struct TestServer::State : TestServerBook,
                           loopback::Listener,
                           std::enable_shared_from_this<TestServer::State> {
    // The thread has its own pointer to the flag and sets it as its last step, so a set flag means
    // that a join returns almost at once.
    struct Responder {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    };

    // Weak, so the list does not keep a finished exchange alive; Stop uses it to break those still
    // running.
    std::vector<std::weak_ptr<loopback::Exchange>> exchanges;
    std::list<Responder> responders;

    void Accept(std::shared_ptr<loopback::Exchange> exchange) override {
        std::list<Responder> done;
        std::lock_guard guard(lock);
        // Tested under the lock with which Stop sets the flag and takes the lists. A request that
        // comes later is refused here, or its thread would be one that nobody joins.
        if (stopping) {
            exchange->Break();
            return;
        }
        // Threads that have ended are joined on the way; the rest run on.
        for (auto it = responders.begin(); it != responders.end();) {
            // Taken before the splice, which moves the node into the other list; stepping on from
            // it afterwards would walk through done.
            auto next = std::next(it);
            if (it->ended->load()) done.splice(done.end(), responders, it);
            it = next;
        }
        std::erase_if(exchanges, [](const auto& weak) { return weak.expired(); });
        exchanges.push_back(exchange);
        Responder& responder = responders.emplace_back();
        // Started with the lock held, so the thread's first step, Record, waits until Accept is
        // through and the responder is fully stored.
        responder.thread = std::thread([self = shared_from_this(), exchange, ended = responder.ended] {
            self->Serve(*exchange);
            exchange->Break(); // an answer left unfinished drops the connection
            ended->store(true);
        });
        // Joining under the lock cannot deadlock: these threads have left Serve and do not take
        // the lock again.
        for (Responder& r : done) r.thread.join();
    }

    // Locks by itself, so it must not be called with the lock held.
    bool Stopping() const {
        std::lock_guard guard(lock);
        return stopping;
    }

    void Record(const loopback::Request& sent, const std::string& path) {
        RecordedRequest r;
        r.method = sent.method;
        r.path = path;
        for (const auto& [k, v] : sent.headers) r.headers.emplace(k, v);
        r.body = sent.body;
        std::lock_guard guard(lock);
        requests.push_back(std::move(r));
    }

    // Touches no shared state, so it can be called with or without the lock. Only the first
    // Cache-Control header is echoed, whatever its case.
    static loopback::ResponseHead Head(int status, const loopback::Request& sent) {
        loopback::ResponseHead head;
        head.status = status;
        head.statusText = ReasonPhrase(status);
        for (const auto& [name, value] : sent.headers)
            if (SameName(name, "Cache-Control")) {
                head.headers.emplace_back("X-Request-Cache-Control", value);
                break;
            }
        return head;
    }

    void Serve(loopback::Exchange& exchange) {
        const loopback::Request& sent = exchange.Sent();
        // Routes and sinks are looked up without the query: "/a?x=1" becomes "/a". Without a '?'
        // find gives npos and substr keeps the whole target.
        const std::string path = sent.target.substr(0, sent.target.find('?'));
        Record(sent, path);
        if (sent.method == "PUT") {
            loopback::ResponseHead head;
            {
                std::lock_guard guard(lock);
                const auto it = sinks.find(path);
                // The head is built under the lock because it reads the sink's status, but sent
                // after the lock is released. A path without a sink gets 404 and its body is not
                // stored as an upload, though the request is on record.
                head = Head(it == sinks.end() ? 404 : it->second, sent);
                if (it != sinks.end()) uploads[path].push_back(sent.body);
            }
            head.headers.emplace_back("Content-Length", "0");
            if (exchange.SendHead(std::move(head))) exchange.Finish();
            return;
        }
        const bool headOnly = sent.method == "HEAD";
        Route route;
        {
            std::lock_guard guard(lock);
            const auto it = routes.find(path);
            // Other methods, such as POST, get 404 even on a path that has a route. The 404 is put
            // together as a route so that it takes the same way through Answer.
            if (it == routes.end() || (sent.method != "GET" && !headOnly)) {
                route.status = 404;
                route.body = "not found";
                route.contentType = "text/plain";
            } else {
                route = it->second;
            }
        }
        Answer(exchange, route, headOnly);
    }

    // The first byte a "Range: bytes=<first>-" asks for, when the route sends that range.
    static std::uint64_t RangeStart(const loopback::Request& sent, const Route& route, std::uint64_t size) {
        // Zero stands for the whole body, so "bytes=0-" is answered with 200 rather than 206, and
        // so is a start at or past the end.
        if (route.status != 200 || route.ignoreRanges) return 0;
        std::string range, ifRange;
        for (const auto& [name, value] : sent.headers) {
            if (SameName(name, "Range")) range = value;
            if (SameName(name, "If-Range")) ifRange = value;
        }
        // Only open-ended ranges are served; "bytes=5-9" does not end in "-" and gets the whole
        // body.
        if (!range.starts_with("bytes=") || !range.ends_with("-")) return 0;
        if (!ifRange.empty() && ifRange != route.etag) return 0;
        // Skips the six characters of "bytes=" and stops at the "-". For "bytes=100-" and a body
        // of 250 bytes this gives 100, so Answer sends 206 with "bytes 100-249/250" and a
        // Content-Length of 150.
        const std::uint64_t first = std::strtoull(range.c_str() + 6, nullptr, 10);
        return first < size ? first : 0;
    }

    void Answer(loopback::Exchange& exchange, const Route& route, bool headOnly) {
        if (route.gate && route.gateAfter == 0) route.gate->Pass();
        const bool generated = route.generatedSize != 0;
        // A status without a body forces the size to 0 even if the route has one, so the send loop
        // below does not run.
        const std::uint64_t size = HasNoBody(route.status) ? 0
                                   : generated             ? route.generatedSize
                                                           : route.body.size();
        const std::uint64_t first = RangeStart(exchange.Sent(), route, size);
        loopback::ResponseHead head = Head(first > 0 ? 206 : route.status, exchange.Sent());
        for (const auto& header : route.headers) head.headers.push_back(header);
        if (!route.etag.empty()) head.headers.emplace_back("ETag", route.etag);
        if (first > 0)
            head.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" +
                                                           std::to_string(size - 1) + "/" +
                                                           std::to_string(size));
        // The length announced is that of the full answer, even when closeAfter will cut it short;
        // the client can thus tell a dropped connection from the end. HEAD gets the same headers.
        if (!HasNoBody(route.status)) {
            head.headers.emplace_back("Accept-Ranges", "bytes");
            head.headers.emplace_back("Content-Type", route.contentType);
            head.headers.emplace_back("Content-Length", std::to_string(size - first));
        }
        if (!exchange.SendHead(std::move(head))) return;
        const std::string path = exchange.Sent().target.substr(0, exchange.Sent().target.find('?'));
        bool passed = false;
        std::string chunk;
        // The offset counts from the start of the whole body, so gateAfter and closeAfter mean the
        // same place for a range. If either is at or past the size, the loop ends first and it has
        // no effect.
        for (std::uint64_t offset = first; !headOnly && offset < size;) {
            if (route.gate && route.gateAfter != 0 && !passed && offset >= route.gateAfter) {
                passed = true;
                route.gate->Pass();
            }
            // Comes after the gate so that an answer released by Stop ends here. Returning without
            // Finish leaves it to the thread started in Accept to break the exchange.
            if (Stopping() || offset >= route.closeAfter) return; // the connection is dropped
            // A chunkSize of 0 is raised to 1, since the loop would otherwise never advance.
            std::uint64_t n =
                std::min<std::uint64_t>(size - offset, std::max<std::size_t>(route.chunkSize, 1));
            // With closeAfter 100 and chunks of 64 bytes, 64 and then 36 are sent, and the next
            // round returns at offset 100.
            if (route.closeAfter != Route::kNever) n = std::min<std::uint64_t>(n, route.closeAfter - offset);
            // Cannot wrap around: while passed is false, the offset is still below gateAfter.
            if (route.gate && route.gateAfter != 0 && !passed)
                n = std::min<std::uint64_t>(n, route.gateAfter - offset);
            if (generated) {
                chunk.resize(static_cast<std::size_t>(n));
                for (std::uint64_t i = 0; i < n; ++i)
                    chunk[static_cast<std::size_t>(i)] =
                        static_cast<char>(TestServer::GeneratedByte(offset + i));
            } else {
                chunk = route.body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(n));
            }
            // Sent without the lock, and counted only when the exchange has taken the chunk.
            if (!exchange.SendBody(chunk)) return;
            {
                std::lock_guard guard(lock);
                bodyBytesSent[path] += n;
            }
            offset += n;
        }
        // Reached only when the whole body has been sent, or when there was none to send.
        exchange.Finish();
    }
};

TestServer::TestServer(TestServerOptions options)
    : m_state(std::make_shared<State>()), m_https(options.https) {
    // Thrown before Listen, so no port is left taken by a server that was never built.
    if (options.https) throw std::runtime_error("test server: no https on this platform");
    m_port = loopback::Listen(m_state);
}

TestServer::~TestServer() { Stop(); }

void TestServer::Stop() {
    // Comes first so that the port stops taking requests; one already on its way into Accept is
    // turned away there by the stopping flag.
    loopback::StopListening(m_port);
    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::weak_ptr<loopback::Exchange>> exchanges;
    std::list<State::Responder> responders;
    {
        std::lock_guard guard(m_state->lock);
        m_state->stopping = true;
        gates = m_state->gates;
        // The lists are swapped out so that the joins run without the lock, which the responder
        // threads still need to finish. A second call then finds nothing to join.
        exchanges.swap(m_state->exchanges);
        responders.swap(m_state->responders);
    }
    // Gates are opened and live exchanges broken before the joins, or a thread waiting at a gate
    // would keep Stop from returning.
    for (auto& gate : gates) gate->Open();
    for (auto& weak : exchanges)
        if (auto exchange = weak.lock()) exchange->Break();
    for (auto& responder : responders) responder.thread.join();
}

std::string TestServer::Url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path);
}

std::uint16_t TestServer::ClosedPort() { return loopback::UnusedPort(); }

TestServerBook& BookOf(TestServer::State& state) { return state; }

} // namespace vq::host::http
