/*
 * Serves HTTP bodies of whatever size the URL names, cut from one repeating 1 MiB pattern, so
 * nothing is read from disk and a receiver can work out every byte by itself. One thread accepts
 * connections and starts a further thread for each, which answers requests in turn until the peer
 * closes or a send fails. The list of connections and the list of threads are shared under one
 * lock. The destructor relies on that to wake and join everything. The file check at the end
 * compares a download with the same pattern.
 */
#include "bench/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace vq::bench {

namespace {

constexpr std::size_t kPatternSize = 1 << 20;
constexpr std::size_t kMaxHeader = 16 * 1024;

const std::vector<std::uint8_t>& Pattern() {
    // Built once, on first use; the language makes this initialisation thread-safe, and afterwards
    // the connection threads only read it.
    static const std::vector<std::uint8_t> pattern = [] {
        std::vector<std::uint8_t> bytes(kPatternSize);
        // The middle term keeps blocks of 256 bytes from being alike: byte 0 is 3 and byte 256 is
        // 10, where without it both would be 3 and data misplaced by 256 bytes would go unnoticed.
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<std::uint8_t>((i * 131 + (i >> 8) * 7 + 3) & 0xff);
        return bytes;
    }();
    return pattern;
}

bool SendAll(int socket, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection
        // closed by the peer into an error return; the default signal would end the whole process.
        const ssize_t sent = ::send(socket, p, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        p += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// The body from `offset` to `size` from the pattern, in pieces that wrap around its end.
// `rate`: bytes per second at most, in pieces of 64 KiB; 0: no limit.
bool SendBody(int socket, std::uint64_t offset, std::uint64_t size, std::uint64_t rate,
              std::atomic<std::uint64_t>* sent) {
    const auto& pattern = Pattern();
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t done = 0;
    while (offset < size) {
        const std::size_t at = static_cast<std::size_t>(offset % kPatternSize);
        // A piece ends at the body's end or the pattern's, whichever comes first. From offset
        // 1048570 to size 1048580 it sends 6 bytes, wraps to the start and sends the other 4.
        std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kPatternSize - at));
        if (rate > 0) {
            piece = std::min<std::size_t>(piece, 64 * 1024);
            // Each piece is due at a time counted from the start, so late wake-ups do not add up.
            // At 65536 bytes per second the second piece is due after 1 s.
            std::this_thread::sleep_until(start + std::chrono::microseconds(done * 1'000'000 / rate));
        }
        if (!SendAll(socket, pattern.data() + at, piece)) return false;
        sent->fetch_add(piece, std::memory_order_relaxed);
        offset += piece;
        done += piece;
    }
    return true;
}

// The value of a request header, its name matched without regard to case; empty if absent.
std::string HeaderOf(const std::string& request, std::string_view name) {
    std::string lower = request;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // `name` must be given in lower case. The leading line break ties the match to the start of a
    // line, so "range" is not found inside "If-Range:".
    const std::string key = "\r\n" + std::string(name) + ":";
    const std::size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    std::size_t begin = at + key.size();
    const std::size_t end = request.find("\r\n", begin);
    while (begin < request.size() && request[begin] == ' ') ++begin;
    // Cut from the original text, as lower-casing keeps positions but would spoil an ETag.
    // ReadRequest removes the final line break, so the last header has no end to find.
    return request.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

} // namespace

LoopbackServer::LoopbackServer() {
    // Builds the pattern before any connection exists, so no transfer is delayed by it.
    Pattern();
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listener < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
    const int yes = 1;
    ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    // The port stays 0, which lets the system pick a free one; getsockname then reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved first, because close may change errno.
        const std::string error = std::strerror(errno);
        ::close(m_listener);
        throw std::runtime_error("cannot listen on the loopback: " + error);
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { Accept(); });
}

LoopbackServer::~LoopbackServer() {
    // The order matters: the flag and the shutdown end the accept loop, and once its thread is
    // joined no new connection can appear. Then the open ones are shut down, which wakes threads
    // blocked in recv or send.
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    ::close(m_listener);
    std::vector<std::thread> servers;
    {
        std::lock_guard lock(m_lock);
        for (int c : m_connections) ::shutdown(c, SHUT_RDWR);
        servers.swap(m_servers);
    }
    // Joined without the lock, since each Serve takes it on its way out and would otherwise wait
    // for ever.
    for (auto& t : servers) t.join();
}

std::string LoopbackServer::Url(std::uint64_t size) const {
    return "http://127.0.0.1:" + std::to_string(m_port) + "/bytes/" + std::to_string(size);
}

std::uint8_t LoopbackServer::ByteAt(std::uint64_t offset) { return Pattern()[offset % kPatternSize]; }

void LoopbackServer::Accept() {
    while (!m_stopping) {
        const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return; // the listener was shut down
        }
        const int yes = 1;
        ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        std::lock_guard lock(m_lock);
        if (m_stopping) {
            ::close(connection);
            return;
        }
        // Recorded under the lock before its thread starts, so Serve cannot remove the entry
        // before it is there.
        m_connections.push_back(connection);
        m_servers.emplace_back([this, connection] { Serve(connection); });
    }
}

namespace {

// The next request head (up to its blank line) from the connection; false at its end.
bool ReadRequest(int connection, std::string& pending, std::string& request) {
    std::array<char, 4096> buffer;
    std::size_t end;
    while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHeader) return false;
        const ssize_t got = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        pending.append(buffer.data(), static_cast<std::size_t>(got));
    }
    request = pending.substr(0, end);
    // Bytes after the blank line stay in `pending` as the start of the next request on this
    // connection.
    pending.erase(0, end + 4);
    return true;
}

} // namespace

void LoopbackServer::Serve(int connection) {
    static constexpr std::string_view kGet = "GET /bytes/";
    static constexpr std::string_view kHead = "HEAD /bytes/";
    static constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    std::string pending;
    std::string request;
    while (ReadRequest(connection, pending, request)) {
        const bool head = request.starts_with(kHead);
        if (!head && !request.starts_with(kGet)) {
            if (!SendAll(connection, kNotFound.data(), kNotFound.size())) break;
            continue;
        }
        // The number ends at the space before "HTTP/1.1".
        const std::uint64_t size = std::strtoull(request.c_str() + (head ? kHead : kGet).size(), nullptr, 10);
        const std::string etag = "\"bytes-" + std::to_string(size) + "\"";
        std::uint64_t first = 0;
        const std::string range = HeaderOf(request, "range");
        const std::string ifRange = HeaderOf(request, "if-range");
        // Only the open form "bytes=N-" is honoured, and only if If-Range is absent or matches.
        // For size 1000, "bytes=400-" gives a 206 with range 400-999/1000 and length 600; other
        // ranges get the whole body.
        if (range.starts_with("bytes=") && range.ends_with("-") && (ifRange.empty() || ifRange == etag))
            first = std::min<std::uint64_t>(size, std::strtoull(range.c_str() + 6, nullptr, 10));
        std::string answer = first > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " +
                                             std::to_string(first) + "-" + std::to_string(size - 1) + "/" +
                                             std::to_string(size) + "\r\n"
                                       : std::string("HTTP/1.1 200 OK\r\n");
        answer += "Content-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: " + etag +
                  "\r\nContent-Length: " + std::to_string(size - first) + "\r\n\r\n";
        if (!SendAll(connection, answer.data(), answer.size())) break;
        if (!head && !SendBody(connection, first, size, m_rate.load(), &m_bodyBytesSent)) break;
    }
    std::lock_guard lock(m_lock);
    // Removed from the list before closing, under the lock: the system may reuse the number at
    // once, and the destructor must not shut down a stranger's descriptor.
    std::erase(m_connections, connection);
    ::close(connection);
}

bool FileHoldsBody(const std::string& path, std::uint64_t size) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    if (static_cast<std::uint64_t>(in.tellg()) != size) return false;
    constexpr std::uint64_t kSample = 64 * 1024;
    std::vector<char> bytes(kSample);
    // Checks the size and the first and last 64 KiB, not the middle. For 100000 bytes the blocks
    // start at 0 and 34464; a file of 64 KiB or less is compared whole, twice.
    for (const std::uint64_t start : {std::uint64_t{0}, size > kSample ? size - kSample : 0}) {
        const std::uint64_t count = std::min(kSample, size - start);
        in.seekg(static_cast<std::streamoff>(start));
        if (!in.read(bytes.data(), static_cast<std::streamsize>(count))) return false;
        for (std::uint64_t i = 0; i < count; ++i)
            if (static_cast<std::uint8_t>(bytes[i]) != LoopbackServer::ByteAt(start + i)) return false;
    }
    return true;
}

} // namespace vq::bench
