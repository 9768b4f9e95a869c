// The transport under both host HTTP client families: one worker thread per client runs every
// request and every completion. Bodies stream into and out of zel::IIO objects; https trusts only
// the root certificates handed to the client.
//
// Two implementations share this header: libcurl (curl_engine.cpp) where it is available, and an
// in-process double (loopback_engine.cpp) that hands http://127.0.0.1:<port> requests to the
// TestServer owning that port, for builds without libcurl.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "network_services/types.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"
#include "zel/services/tracer.h"

namespace vq::host::http {

// Transport failures, as the Windows HTTP stack numbers them.
inline constexpr std::uint32_t kErrorTimeout = 12002;
inline constexpr std::uint32_t kErrorNameNotResolved = 12007;
inline constexpr std::uint32_t kErrorCannotConnect = 12029;
inline constexpr std::uint32_t kErrorConnectionError = 12030;
inline constexpr std::uint32_t kErrorInvalidServerResponse = 12152;
inline constexpr std::uint32_t kErrorRedirectFailed = 12156;
inline constexpr std::uint32_t kErrorSecureFailure = 12175;

using Header = std::pair<std::string, std::string>;

// What every transfer of an engine is held to, whatever its request asks: a transfer that stays
// below the low speed for that long, or has not ended by the deadline, fails with kErrorTimeout.
// The defaults let a large download over a slow line finish and end one that has stalled.
struct TransferLimits {
    std::uint32_t connectTimeoutSeconds = 30;   // unless the request asks for less
    std::uint32_t lowSpeedBytesPerSecond = 100; // 1 or more
    std::uint32_t lowSpeedSeconds = 120;        // 1 or more
    std::uint32_t deadlineSeconds = 12 * 3600;  // the whole transfer; a request may ask for less
};

struct TransferRequest {
    std::string url; // absolute http or https URL, UTF-8
    network_services::request_type method = network_services::request_type::Get;
    std::vector<Header> headers;
    std::uint32_t connectTimeoutMs = 0; // 0: the engine's
    std::uint32_t timeoutMs = 0;        // 0: the engine's deadline
    // Set by the engine from its limits.
    std::uint32_t lowSpeedBytesPerSecond = 0;
    std::uint32_t lowSpeedSeconds = 0;
    std::uint16_t maxRedirects = 0;
    std::string proxy; // empty: no proxy (the environment's proxy variables are ignored)
    std::string proxyCredentials;
    std::string userAgent;
    zel::ComPtr<zel::IIO> upload;   // PUT body from its position to its end; null: empty body
    zel::ComPtr<zel::IIO> download; // receives the body; null: the body is dropped
};

struct TransferResult {
    zel::result_t result = zel::sOk; // sOk when the server answered, whatever the status
    std::uint16_t status = 0;
    std::string statusText;
    std::string effectiveUrl;
    std::string contentType;
    std::vector<Header> headers; // of the last response when redirects were followed
    std::uint32_t redirects = 0;
};

struct TransferStatistics {
    std::uint64_t downloadTotal = 0;
    std::uint64_t downloaded = 0;
    std::uint64_t uploadTotal = 0;
    std::uint64_t uploaded = 0;
};

using DerList = std::vector<std::vector<std::uint8_t>>;

// DER certificates trusted for https; shared by a client and its transfers.
class TrustAnchors {
public:
    TrustAnchors() = default;
    explicit TrustAnchors(const DerList& certificates) { Add(certificates); }
    ~TrustAnchors();
    TrustAnchors(const TrustAnchors&) = delete;
    TrustAnchors& operator=(const TrustAnchors&) = delete;
    // Each range is copied. Certificates that do not parse are skipped and counted.
    void Add(const network_services::ByteRange* certificates, std::uint32_t count, std::uint32_t* rejected);
    void Add(const DerList& certificates);
    std::size_t Count() const;
    DerList Certificates() const;
    // The transport's own form of the certificates (an OpenSSL store for libcurl), built on first
    // use after an Add; null when the transport keeps none.
    struct Cache;
    std::shared_ptr<Cache> AcquireCache();

private:
    mutable std::mutex m_lock;
    std::vector<std::vector<std::uint8_t>> m_der;
    std::shared_ptr<Cache> m_cache; // dropped by Add
};

// AddRootCertificates of both client families: certificates that do not parse as DER are
// skipped; eInvalidArgument when any was (the others are still added) or for a null array with a
// non-zero count.
zel::result_t AddLibraryRoots(TrustAnchors& anchors, const network_services::ByteRange* certificates,
                              std::uint32_t count);

class Engine;

// One request, shared by the engine and the controllers handed out for it.
class Transfer {
public:
    using Completion = std::function<void(const TransferResult&)>;

    // Asks the engine to stop the request; the completion then reports zel::eCancelled unless it
    // was already under way.
    void Cancel();
    // true once the completion has returned; timeoutMs 0xFFFFFFFF waits without limit.
    // On the engine's own worker (inside a completion) nothing can end while the caller waits:
    // the wait then does not block and is true only for the transfer whose completion is running
    // or that is done.
    bool Wait(std::uint32_t timeoutMs);
    // Whether the calling thread is the worker of this transfer's engine.
    bool OnWorkerThread() const;
    bool Done() const;
    TransferStatistics Statistics() const;
    std::uint32_t Redirects() const;
    std::string EffectiveUrl() const;

private:
    friend class Engine;
    struct Session; // the transport's side of the request

    std::weak_ptr<Engine> m_engine;
    TransferRequest m_request;
    Completion m_completion;
    std::atomic<bool> m_cancel{false};
    std::atomic<std::uint64_t> m_downloadTotal{0}, m_downloaded{0}, m_uploadTotal{0}, m_uploaded{0};
    mutable std::mutex m_lock;
    std::condition_variable m_doneChanged;
    bool m_done = false;
    bool m_completing = false;
    std::uint32_t m_redirects = 0;
    std::string m_effectiveUrl;
};

class Engine : public std::enable_shared_from_this<Engine> {
public:
    // The engine and its worker thread. tracer may be null. Throws std::runtime_error when
    // the transport or the thread cannot start.
    static std::shared_ptr<Engine> Start(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer,
                                         TransferLimits limits = {});
    ~Engine();

    // Queues a request; the completion runs exactly once, on the worker thread, and then the
    // transfer counts as done. eInvalidArgument for a URL that is not absolute http or https or
    // for a header with a line break; eNotReady after Shutdown. A failed submission runs nothing.
    // `out` (may be null) receives the transfer before the worker can run its completion.
    zel::result_t Submit(TransferRequest request, Transfer::Completion completion,
                         std::shared_ptr<Transfer>* out);

    // Completes every queued and running request with zel::eCancelled and stops the worker.
    // Waits for it unless called on the worker itself (from inside a completion), where the worker
    // stops once that completion returns.
    void Shutdown();

    std::size_t ActiveTransfers() const;
    bool IsWorkerThread() const { return std::this_thread::get_id() == m_workerId; }
    // Makes the worker look at its queue and at cancel requests now.
    void Wake();

private:
    struct Backend;
    Engine(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer);
    // Starts the worker of a new engine and returns the engine.
    static std::shared_ptr<Engine> StartWorker(std::shared_ptr<Engine> engine);
    void Run(); // the backend's worker loop
    // The worker's share of the queue: moves the submitted transfers into `added` and tells
    // whether Shutdown was asked for.
    bool TakeQueued(std::vector<std::shared_ptr<Transfer>>& added);
    void Complete(const std::shared_ptr<Transfer>& transfer, const TransferResult& result);

    std::shared_ptr<TrustAnchors> m_anchors;
    zel::ComPtr<zel::ITracer> m_tracer;
    TransferLimits m_limits;
    std::unique_ptr<Backend> m_backend;
    mutable std::mutex m_lock;
    std::vector<std::shared_ptr<Transfer>> m_queued;
    bool m_stopping = false;
    std::atomic<std::size_t> m_active{0};
    std::thread m_worker;
    std::thread::id m_workerId;
};

// The URL without its user-information part ("user:password@"), for traces; the library's
// traces cut it where this does (vq::helpers::SplitUserInfo).
std::string UrlForTrace(std::string_view url);

// Writes one trace record when the tracer grants the level; tracer may be null.
void HostTrace(zel::ITracer* tracer, std::int32_t level, std::string_view text);

} // namespace vq::host::http
