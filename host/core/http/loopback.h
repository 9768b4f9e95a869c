// The in-process wire between the loopback engine and the test servers of the same process, for
// builds without sockets of their own: a server listens on a port number from a process-wide
// table, and each request becomes one Exchange between the engine's worker and a server thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::host::http::loopback {

using Header = std::pair<std::string, std::string>;

struct Request {
    std::string method;          // "GET", "HEAD", "PUT"
    std::string target;          // as on the request line: path and query, or the URL via a proxy
    std::vector<Header> headers; // names as sent
    std::string body;
};

struct ResponseHead {
    int status = 0;
    std::string statusText;
    std::vector<Header> headers;
};

// One request and its answer. The server sends the head and the body, the client takes what has
// arrived. Either side may leave early; the other side then sees the exchange broken. Unread body
// bytes are bounded: the server waits while kWindow of them are pending, as on a socket.
class Exchange {
public:
    static constexpr std::size_t kWindow = 256 * 1024;

    // `arrived` runs after each change the client should look at; it must not block.
    Exchange(Request request, std::function<void()> arrived);

    const Request& Sent() const { return m_request; }

    // Server side; each is false once the client has left or the exchange broke.
    bool SendHead(ResponseHead head);
    bool SendBody(std::string_view data);
    // The answer is complete.
    void Finish();
    // The connection drops; nothing happens after Finish.
    void Break();

    // Client side.
    struct Arrived {
        std::optional<ResponseHead> head; // once
        std::string body;                 // the bytes since the last Take
        bool finished = false;            // every byte of the answer has been taken
        bool broken = false;              // the answer will not be completed
    };
    Arrived Take();
    // The client does not want the answer any more; a server waiting to send gives up.
    void Leave();

private:
    void Notify();

    const Request m_request;
    const std::function<void()> m_arrived;
    std::mutex m_lock;
    std::condition_variable m_drained;
    std::optional<ResponseHead> m_head; // sent, not taken yet
    bool m_headSent = false;
    std::string m_pending;
    bool m_finished = false;
    bool m_broken = false;
    bool m_left = false;
};

class Listener {
public:
    virtual ~Listener() = default;
    // Takes one request; must not block the caller (the engine's worker).
    virtual void Accept(std::shared_ptr<Exchange> exchange) = 0;
};

// A port number no listener had before in this process, now answered by `listener`.
std::uint16_t Listen(std::shared_ptr<Listener> listener);
void StopListening(std::uint16_t port);
// The listener of a port; null when nobody listens there.
std::shared_ptr<Listener> Connect(std::uint16_t port);
// A port number nobody will ever listen on in this process.
std::uint16_t UnusedPort();

} // namespace vq::host::http::loopback
