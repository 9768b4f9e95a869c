// The demo server on Windows, over Winsock (cpp-httplib is not built for MinGW here): HTTP/1.1 on
// 127.0.0.1, one request per connection (answered with "Connection: close"), one thread per
// connection, the distribution sent in pieces at the configured rate and held half-way when asked.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "host/demo/demo_product.h"
#include "host/demo/demo_server.h"

namespace vq::host::demo {

// The Winsock state behind DemoServer. `lock` guards `open` and `threads`, while the server's
// m_lock guards m_stopped; the accept loop lets go of m_lock before it takes this one. A finished
// thread stays in `threads` until Stop joins it.
struct DemoServer::Listener {
    SOCKET socket = INVALID_SOCKET;
    std::mutex lock;
    std::vector<SOCKET> open; // connections being answered, shut down by Stop
    std::vector<std::thread> threads;
};

namespace {

// send may take only part of the data, so this loops until everything is out or a call fails. The
// cap of 1 MiB keeps the length within send's int parameter; a body of 3 MiB takes at least three
// calls.
bool SendAll(SOCKET socket, const char* data, std::size_t size) {
    while (size > 0) {
        const int sent = ::send(socket, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
        if (sent <= 0) return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

std::string Head(int status, const char* reason, const char* type, std::size_t length) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

} // namespace

DemoServer::DemoServer(const DemoServerOptions& options)
    : m_options(options), m_listener(std::make_unique<Listener>()) {
    WSADATA data;
    // Sockets work only after this succeeds. The failure paths further down call WSACleanup
    // themselves, because a constructor that throws never runs the destructor.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        WSACleanup();
        throw std::runtime_error("cannot make a socket");
    }
    // A taken port is an error: no second server answers on it.
    BOOL exclusive = TRUE;
    ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system choose; getsockname then writes the chosen port back into `address`,
    // where m_port is read from.
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, SOMAXCONN) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::closesocket(listener);
        WSACleanup();
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) +
                                 " (is the port in use?)");
    }
    m_listener->socket = listener;
    m_port = ntohs(address.sin_port);
    // Runs before the accept thread exists, so the connection threads can read the content without
    // a lock. Clients that connect meanwhile wait in the listen backlog.
    BuildContent();
    m_thread = std::thread([this] {
        for (;;) {
            const SOCKET connection = ::accept(m_listener->socket, nullptr, nullptr);
            if (connection == INVALID_SOCKET) return; // closed by Stop
            bool stopped = false;
            {
                std::lock_guard lock(m_lock);
                stopped = m_stopped;
            }
            std::lock_guard lock(m_listener->lock);
            if (stopped) {
                ::closesocket(connection);
                return;
            }
            // The connection is listed and its thread started under one hold of the lock. Serve
            // takes the same lock at its end, so it cannot look for its entry before the entry is
            // there.
            m_listener->open.push_back(connection);
            m_listener->threads.emplace_back([this, connection] { Serve(connection); });
        }
    });
}

void DemoServer::Serve(std::uintptr_t handle) {
    const SOCKET connection = static_cast<SOCKET>(handle);
    std::string request;
    char buffer[4096];
    // Reads up to the blank line that ends the request head, which may arrive in several parts. A
    // closed connection or 64 KiB without a blank line ends the loop too, and whatever has arrived
    // is then parsed.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 64 * 1024) {
        const int got = ::recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
    }
    // For "GET /index.json?x=1 HTTP/1.1" the spaces are at 3 and 19, so the target is the 15
    // characters from 4 on, and cutting at the '?' leaves "/index.json". Another method leaves
    // `path` empty, which matches no route.
    const std::size_t methodEnd = request.find(' ');
    const std::size_t targetEnd =
        methodEnd == std::string::npos ? methodEnd : request.find(' ', methodEnd + 1);
    std::string path;
    if (targetEnd != std::string::npos && request.compare(0, methodEnd, "GET") == 0)
        path = request.substr(methodEnd + 1, targetEnd - methodEnd - 1);
    if (const std::size_t query = path.find('?'); query != std::string::npos) path.resize(query);

    const std::string packageName = std::string("/dist/demo-product-") + kDemoNewVersion + ".pkg";
    const auto text = [&](const std::string& body, const char* type) {
        const std::string head = Head(200, "OK", type, body.size());
        SendAll(connection, head.data(), head.size()) && SendAll(connection, body.data(), body.size());
    };
    if (path == "/index.json") {
        text(m_index, "application/json");
    } else if (path == "/files/upgrade.json") {
        text(m_configuration, "application/json");
    } else if (path == "/dist/notes.txt") {
        text(m_notes, "text/plain");
    } else if (path == packageName) {
        // Announces the full size even when the body will be held, so the client knows that bytes
        // are still to come.
        const std::string head = Head(200, "OK", "application/octet-stream", m_distribution.size());
        bool going = SendAll(connection, head.data(), head.size());
        constexpr std::uint64_t kChunk = 64 * 1024;
        const std::uint64_t half = m_distribution.size() / 2;
        for (std::uint64_t offset = 0; going && offset < m_distribution.size();) {
            std::uint64_t size = std::min<std::uint64_t>(m_distribution.size() - offset, kChunk);
            // Ends a piece exactly at the half, so that the test below meets it. With 100,000
            // bytes the first piece is 50,000 instead of 65,536, and the next round holds.
            if (m_options.holdDistribution && offset < half) size = std::min(size, half - offset);
            if (m_options.holdDistribution && offset == half) {
                std::unique_lock lock(m_lock);
                m_stopping.wait(lock, [&] { return m_stopped; });
                break;
            }
            if (m_options.bytesPerSecond > 0) {
                std::unique_lock lock(m_lock);
                // 65,536 bytes at 65,536 bytes per second give 1,000,000 microseconds, one second
                // before the piece is sent.
                const auto pause = std::chrono::microseconds(size * 1'000'000 / m_options.bytesPerSecond);
                if (m_stopping.wait_for(lock, pause, [&] { return m_stopped; })) break;
            }
            going = SendAll(connection, m_distribution.data() + offset, size);
            offset += size;
        }
    } else {
        text("not found\n", "text/plain");
    }
    ::shutdown(connection, SD_SEND);
    // Removing the entry and closing the socket happen under one lock, so Stop never shuts down a
    // handle that was already closed here and perhaps given to another socket.
    std::lock_guard lock(m_listener->lock);
    auto& open = m_listener->open;
    const auto found = std::find(open.begin(), open.end(), connection);
    // Stop closes the connections it finds still open.
    if (found != open.end()) {
        open.erase(found);
        ::closesocket(connection);
    }
}

DemoServer::~DemoServer() { Stop(); }

// Ends the waits first, then the accept loop, then the connection threads, and releases Winsock
// last. A later call finds no listener and returns.
void DemoServer::Stop() {
    {
        std::lock_guard lock(m_lock);
        if (m_stopped && !m_listener) return;
        m_stopped = true;
    }
    m_stopping.notify_all();
    if (!m_listener) return;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_listener->lock);
        // Closing the listening socket makes a blocked accept fail, which ends the accept loop.
        if (m_listener->socket != INVALID_SOCKET) ::closesocket(m_listener->socket);
        m_listener->socket = INVALID_SOCKET;
        // Shuts down without closing: a thread blocked in recv or send comes back with an error or
        // the end of the data, and Serve still closes its own socket.
        for (const SOCKET connection : m_listener->open) ::shutdown(connection, SD_BOTH);
    }
    // Must come before the threads are taken, because the accept loop could otherwise add one
    // after the move.
    if (m_thread.joinable()) m_thread.join();
    {
        std::lock_guard lock(m_listener->lock);
        threads = std::move(m_listener->threads);
    }
    // Joined without the listener's lock, since each Serve needs that lock to finish; holding it
    // here would block both sides.
    for (auto& thread : threads) thread.join();
    for (const SOCKET connection : m_listener->open) ::closesocket(connection);
    m_listener.reset();
    WSACleanup();
}

} // namespace vq::host::demo
