// A small HTTP/1.1 server over Winsock on 127.0.0.1, for the WinHTTP engine's tests: real sockets,
// one thread per connection, handlers that may hold an answer back or send it slowly. Also serves
// as an http proxy: a request line with an absolute URL reaches the handler of "proxy".
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vq::host::http::testing {

struct MiniRequest {
    std::string method;
    std::string target;                         // as on the request line
    std::string path;                           // target without its query, or "proxy" for an absolute URL
    // When a name occurs twice, the later value replaces the earlier one.
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// MiniConnection needs only a reference here. Pause reads the server's members, so its body has to
// follow the full class.
class MiniServer;

// The connection a handler answers on.
class MiniConnection {
public:
    explicit MiniConnection(SOCKET s, MiniServer& server) : m_socket(s), m_server(server) {}
    // Loops because send may take only part of the data. Returns false once the peer is gone or
    // Stop has shut the socket down; empty data gives true without a call.
    bool Send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const int n = ::send(m_socket, data.data() + done, static_cast<int>(data.size() - done), 0);
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Waits until the server stops or the time is up; false once the server stops.
    bool Pause(std::chrono::milliseconds time);

private:
    SOCKET m_socket;
    MiniServer& m_server;
};

// `headers` goes in as it is, so each line in it must end with \r\n. Content-Length is computed
// from the body: Response(404, "not found") declares 9. "Connection: close" matches Serve, which
// handles one request per connection.
inline std::string Response(int status, const std::string& body, const std::string& headers = {}) {
    return "HTTP/1.1 " + std::to_string(status) + " Status " + std::to_string(status) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers +
           "Connection: close\r\n\r\n" + body;
}

class MiniServer {
public:
    using Handler = std::function<void(const MiniRequest&, MiniConnection&)>;

    MiniServer() {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in address is still 0, so the system picks a free one and servers of parallel
        // tests do not collide. getsockname then tells which it was.
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener, 64) != 0)
            throw std::runtime_error("MiniServer: cannot listen");
        int size = sizeof address;
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        // Started last: Accept uses the listener at once, and by now all members are constructed,
        // including those declared after m_acceptor.
        m_acceptor = std::thread([this] { Accept(); });
    }
    ~MiniServer() { Stop(); }

    // The order matters. Shutting down the open sockets frees threads blocked in recv or send, the
    // notification frees those in Pause, and closing the listener ends accept. The acceptor is
    // joined before the others, so m_threads no longer grows during the last loop. The joins run
    // without m_lock, which Serve needs to finish. A second call returns at once. A handler must
    // not call this, since it would join its own thread.
    void Stop() {
        {
            std::lock_guard lock(m_lock);
            if (m_stopped) return;
            m_stopped = true;
            for (SOCKET s : m_open) ::shutdown(s, SD_BOTH);
        }
        m_changed.notify_all();
        ::closesocket(m_listener);
        if (m_acceptor.joinable()) m_acceptor.join();
        for (auto& t : m_threads) t.join();
    }

    std::uint16_t Port() const { return m_port; }
    std::string Url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + target;
    }

    // Replaces an earlier handler for the same path. Serve works on a copy, so a request already
    // being handled keeps the old one.
    void Route(const std::string& path, Handler handler) {
        std::lock_guard lock(m_lock);
        m_routes[path] = std::move(handler);
    }
    void Fixed(const std::string& path, std::string response) {
        Route(path, [response](const MiniRequest&, MiniConnection& c) { c.Send(response); });
    }

    std::vector<MiniRequest> Requests() const {
        std::lock_guard lock(m_lock);
        return m_requests;
    }
    // true once `count` requests have arrived.
    bool WaitRequests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        // A request counts once its head and body are read in full, which is before its handler
        // runs.
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_requests.size() >= count; });
    }

private:
    friend class MiniConnection;

    void Accept() {
        for (;;) {
            SOCKET s = ::accept(m_listener, nullptr, nullptr);
            if (s == INVALID_SOCKET) return;
            std::lock_guard lock(m_lock);
            // Stop has already gone through m_open, so a connection added now would never be shut
            // down and its thread could block the join.
            if (m_stopped) {
                ::closesocket(s);
                return;
            }
            m_open.push_back(s);
            m_threads.emplace_back([this, s] { Serve(s); });
        }
    }

    // Reads one request; false if the client closes before the head or the declared body is
    // complete.
    static bool ReadRequest(SOCKET s, MiniRequest& out) {
        std::string data;
        char buffer[64 * 1024];
        std::size_t headEnd;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            const int n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            data.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string head = data.substr(0, headEnd);
        std::size_t lineEnd = head.find("\r\n");
        const std::string first = head.substr(0, lineEnd);
        // The target lies between the first and the last space: "GET /data?q=1 HTTP/1.1" gives
        // target "/data?q=1" and path "/data".
        const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
        out.method = first.substr(0, sp1);
        out.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        out.path = out.target.rfind("http", 0) == 0 ? "proxy" : out.target.substr(0, out.target.find('?'));
        // lineEnd stands on the \r\n in front of the next header. The head was cut before the
        // blank line, so the last header has no \r\n behind it and is taken up to the end.
        while (lineEnd != std::string::npos) {
            const std::size_t next = head.find("\r\n", lineEnd + 2);
            const std::string line =
                head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
            if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
                std::string name = line.substr(0, colon);
                for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                out.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
            }
            lineEnd = next;
        }
        // The reads above may have taken in part of the body along with the head. Only what is
        // missing from Content-Length is read below; without that header nothing more is.
        out.body = data.substr(headEnd + 4);
        const auto length = out.headers.find("content-length");
        const std::size_t wanted = length == out.headers.end() ? 0 : std::stoull(length->second);
        while (out.body.size() < wanted) {
            const int n = ::recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            out.body.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    void Serve(SOCKET s) {
        MiniRequest request;
        if (ReadRequest(s, request)) {
            // The handler is copied out and run without m_lock. Pause takes that mutex, so a
            // handler called under it would deadlock, and other connections would have to wait.
            Handler handler;
            {
                std::lock_guard lock(m_lock);
                m_requests.push_back(request);
                const auto it = m_routes.find(request.path);
                if (it != m_routes.end()) handler = it->second;
            }
            m_changed.notify_all();
            MiniConnection connection(s, *this);
            if (handler)
                handler(request, connection);
            else
                connection.Send(Response(404, "not found"));
        }
        ::shutdown(s, SD_SEND);
        // Drains what the client still sends, so that closing does not reset the connection.
        char sink[4096];
        // Ends when the client closes its side or Stop shuts the socket down.
        while (::recv(s, sink, sizeof sink, 0) > 0) {
        }
        // Closing and removing happen under one lock, so Stop never calls shutdown on a handle
        // that is closed and perhaps given out again.
        std::lock_guard lock(m_lock);
        ::closesocket(s);
        std::erase(m_open, s);
    }

    // Guards m_stopped, m_routes, m_requests and m_open, and m_threads while the acceptor runs.
    mutable std::mutex m_lock;
    // Shared by WaitRequests and Pause, which wait for different things, hence notify_all.
    std::condition_variable m_changed;
    SOCKET m_listener = INVALID_SOCKET;
    std::uint16_t m_port = 0;
    bool m_stopped = false;
    std::map<std::string, Handler> m_routes;
    std::vector<MiniRequest> m_requests;
    std::vector<SOCKET> m_open;
    std::thread m_acceptor;
    std::vector<std::thread> m_threads;
};

inline bool MiniConnection::Pause(std::chrono::milliseconds time) {
    std::unique_lock lock(m_server.m_lock);
    // wait_for returns the value of the predicate: true when the server stopped, false when the
    // time ran out, so the result is negated. The lock is released during the wait.
    return !m_server.m_changed.wait_for(lock, time, [&] { return m_server.m_stopped; });
}

} // namespace vq::host::http::testing
