// The transfer engine without a network stack of its own: http requests to 127.0.0.1 or
// localhost go to the in-process TestServer listening on that port. The worker thread plays
// libcurl's part (redirects, timeouts, cancel, streaming into the download stream); the server
// answers on threads of its own, so an answer waiting at a gate holds up nothing else.
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

#include "host/core/http/engine.h"
#include "host/core/http/loopback.h"
#include "zel/rtl/result.h"

namespace vq::host::http {

using network_services::request_type;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The wire

namespace loopback {

Exchange::Exchange(Request request, std::function<void()> arrived)
    : m_request(std::move(request)), m_arrived(std::move(arrived)) {}

void Exchange::Notify() {
    // Callers release m_lock first, so the callback, or a client it wakes, can go straight into
    // Take without meeting a held lock. An empty callback is allowed.
    if (m_arrived) m_arrived();
}

bool Exchange::SendHead(ResponseHead head) {
    {
        std::lock_guard lock(m_lock);
        // m_headSent stays true after Take has emptied m_head, so a second head is refused even
        // when the first was read long ago.
        if (m_left || m_broken || m_finished || m_headSent) return false;
        m_headSent = true;
        m_head = std::move(head);
    }
    Notify();
    return true;
}

bool Exchange::SendBody(std::string_view data) {
    {
        std::unique_lock lock(m_lock);
        // Waits for the pending size to fall below the window, not for room for all of data: with
        // 262143 bytes pending the whole block is still appended, so m_pending can pass kWindow by
        // one block. Without m_left and m_broken in the condition, a server could wait forever for
        // a client that has gone.
        m_drained.wait(lock, [&] { return m_pending.size() < kWindow || m_left || m_broken; });
        if (m_left || m_broken || m_finished) return false;
        m_pending.append(data);
    }
    Notify();
    return true;
}

// Leaves m_pending alone, so bytes not read yet come out of the next Take together with the
// finished flag. Finish and Break exclude each other: whichever comes first decides how the
// exchange ended.
void Exchange::Finish() {
    {
        std::lock_guard lock(m_lock);
        if (m_broken || m_finished) return;
        m_finished = true;
    }
    Notify();
}

void Exchange::Break() {
    {
        std::lock_guard lock(m_lock);
        if (m_broken || m_finished) return;
        m_broken = true;
    }
    // Another server thread may be blocked in SendBody; this wakes it so that it can return false.
    m_drained.notify_all();
    Notify();
}

Exchange::Arrived Exchange::Take() {
    Arrived arrived;
    {
        std::lock_guard lock(m_lock);
        arrived.head = std::move(m_head);
        // Moving from an optional leaves it engaged, so without the reset the next Take would
        // report a head again.
        m_head.reset();
        // Body and flags are read under one lock, so finished cannot be reported while bytes sent
        // before it stay behind. The swap leaves m_pending empty, which opens the window for a
        // waiting server.
        arrived.body.swap(m_pending);
        arrived.finished = m_finished;
        arrived.broken = m_broken;
    }
    m_drained.notify_all();
    return arrived;
}

// Does not call Notify, since it is the client itself that leaves. From now on SendHead and
// SendBody return false.
void Exchange::Leave() {
    {
        std::lock_guard lock(m_lock);
        m_left = true;
    }
    m_drained.notify_all();
}

namespace {

struct Table {
    std::mutex lock;
    std::vector<std::pair<std::uint16_t, std::shared_ptr<Listener>>> listeners;
    // Numbers are handed out once, so a stopped server's port stays closed.
    std::uint32_t next = 20000;

    std::uint16_t Take() {
        // The counter is wider than a port: after 65535 it becomes 65536 and is caught here, where
        // a 16-bit one would wrap to 0 and give numbers out again. Callers must hold lock.
        if (next > 0xFFFF) throw std::runtime_error("loopback: no port numbers left");
        return static_cast<std::uint16_t>(next++);
    }
};

Table& Ports() {
    // Built on first use and shared by the whole process, so servers and engines meet in the same
    // table. The language makes that first use thread-safe.
    static Table table;
    return table;
}

} // namespace

std::uint16_t Listen(std::shared_ptr<Listener> listener) {
    Table& table = Ports();
    std::lock_guard lock(table.lock);
    const std::uint16_t port = table.Take();
    table.listeners.emplace_back(port, std::move(listener));
    return port;
}

// Closes the port to new connections only: whoever already got the listener from Connect holds a
// reference of their own. A port that is unknown or already stopped is ignored.
void StopListening(std::uint16_t port) {
    std::shared_ptr<Listener> gone; // released outside the lock
    Table& table = Ports();
    std::lock_guard lock(table.lock);
    const auto it = std::find_if(table.listeners.begin(), table.listeners.end(),
                                 [&](const auto& entry) { return entry.first == port; });
    if (it == table.listeners.end()) return;
    // Since gone was declared before the guard, it is destroyed after the unlock. A listener whose
    // destructor comes back to this table would otherwise lock the mutex a second time.
    gone = std::move(it->second);
    table.listeners.erase(it);
}

std::shared_ptr<Listener> Connect(std::uint16_t port) {
    Table& table = Ports();
    std::lock_guard lock(table.lock);
    for (const auto& [number, listener] : table.listeners)
        if (number == port) return listener;
    return nullptr;
}

// Uses up a number of the same counter without adding a listener, so Connect returns null for it
// from then on.
std::uint16_t UnusedPort() {
    Table& table = Ports();
    std::lock_guard lock(table.lock);
    return table.Take();
}

} // namespace loopback

namespace {

// The casts matter: tolower is undefined for negative values, and a char outside ASCII can be
// negative.
bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The first match wins when a name occurs twice. The result points into the vector and is good
// until that changes.
const std::string* FindHeader(const std::vector<Header>& headers, std::string_view name) {
    for (const Header& h : headers)
        if (SameText(h.first, name)) return &h.second;
    return nullptr;
}

struct Url {
    std::string scheme; // lower case
    std::string host;   // lower case, without brackets
    std::uint16_t port = 0;
    bool portGiven = false;
    std::string target; // path and query, at least "/"

    // Puts the brackets back around an IPv6 host and adds the port only when the URL named one:
    // "::1" with a given port 8080 becomes "[::1]:8080", while "localhost" on the default port
    // stays "localhost".
    std::string Authority() const {
        std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (portGiven) out += ":" + std::to_string(port);
        return out;
    }
    std::string Text() const { return scheme + "://" + Authority() + target; }
};

// [scheme://][user@]host[:port][/target]; false for anything else.
bool ParseUrl(std::string_view text, std::string_view defaultScheme, Url& out) {
    std::string_view rest = text;
    const std::size_t schemeEnd = rest.find("://");
    out.scheme =
        schemeEnd == std::string_view::npos ? std::string(defaultScheme) : Lower(rest.substr(0, schemeEnd));
    if (schemeEnd != std::string_view::npos) rest.remove_prefix(schemeEnd + 3);
    if (out.scheme != "http" && out.scheme != "https") return false;
    std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // The last @ ends the user part, so an @ inside a user name does not spill into the host. The
    // user part is dropped and does not appear in Text().
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    // Bracketed hosts are cut out first, because the colons of an IPv6 address would be mistaken
    // for the port separator.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    out.host = Lower(host);
    // An empty port, as in "host:", counts as not given and takes the scheme's default.
    out.portGiven = !port.empty();
    if (out.portGiven) {
        std::uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            // Checked after each digit, so value cannot overflow however long the text is: "65536"
            // is refused at 6553 * 10 + 6.
            if (value > 0xFFFF) return false;
        }
        out.port = static_cast<std::uint16_t>(value);
    } else {
        out.port = out.scheme == "https" ? 443 : 80;
    }
    if (const std::size_t hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return true;
}

// A Location value against the URL it came from.
bool Resolve(const Url& base, std::string_view location, Url& out) {
    const std::string lower = Lower(location.substr(0, std::min<std::size_t>(location.size(), 8)));
    if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0)
        return ParseUrl(location, "http", out);
    if (location.rfind("//", 0) == 0) return ParseUrl(base.scheme + ":" + std::string(location), "http", out);
    out = base;
    if (!location.empty() && location.front() == '/') {
        out.target = std::string(location);
    } else {
        // The query is cut off before the last slash is looked for, since it may contain slashes:
        // target "/a/b?p=1/2" with location "c" becomes "/a/b", then "/a/", then "/a/c".
        std::string directory = base.target.substr(0, base.target.find('?'));
        directory.erase(directory.rfind('/') + 1);
        out.target = directory + std::string(location);
    }
    return true;
}

// Compares exactly, so it expects the lower-case form without brackets that ParseUrl produces.
bool IsLoopbackHost(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1";
}

// Other 3xx answers, such as 304, are not followed and reach the caller as ordinary responses.
bool IsFollowedRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

zel::result_t Win32(std::uint32_t error) { return zel::ResultFromWin32Error(error); }

const char* MethodOf(request_type method) {
    switch (method) {
        case request_type::Put:
            return "PUT";
        case request_type::Head:
            return "HEAD";
        default:
            return "GET";
    }
}

// The worker sleeps here; exchanges, Submit, Cancel and Shutdown wake it.
struct Signal {
    std::mutex lock;
    std::condition_variable changed;
    // Remembers a Notify that comes while the worker is busy with a pass. Without it that wake-up
    // would be lost and the next WaitUntil would sleep until its deadline.
    bool set = false;

    void Notify() {
        {
            std::lock_guard guard(lock);
            set = true;
        }
        changed.notify_one();
    }
    void WaitUntil(Clock::time_point deadline) {
        std::unique_lock guard(lock);
        changed.wait_until(guard, deadline, [&] { return set; });
        // Several notifications merge into one wake-up, so the worker has to look at all its
        // sessions after it, not just at one.
        set = false;
    }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// TrustAnchors: no TLS here, so no store is built; the certificates are only checked.

struct TrustAnchors::Cache {};

void TrustAnchors::Add(const network_services::ByteRange* certificates, std::uint32_t count,
                       std::uint32_t* rejected) {
    std::uint32_t bad = 0;
    DerList accepted;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto& range = certificates[i];
        // Null, empty and reversed ranges are sorted out before the length is computed, as a
        // reversed one would wrap to a huge size.
        if (range.begin == nullptr || range.end <= range.begin) {
            ++bad;
            continue;
        }
        // Parsing serves as the test only: the context is freed again and the DER bytes themselves
        // are kept.
        PCCERT_CONTEXT cert =
            ::CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, range.begin,
                                           static_cast<DWORD>(range.end - range.begin));
        if (cert == nullptr) {
            ++bad;
            continue;
        }
        ::CertFreeCertificateContext(cert);
        accepted.emplace_back(range.begin, range.end);
    }
    // Handed over in one go, so an exception while the list is being built leaves the anchors as
    // they were.
    Add(accepted);
    if (rejected != nullptr) *rejected = bad;
}

std::shared_ptr<TrustAnchors::Cache> TrustAnchors::AcquireCache() { return nullptr; }

// ---------------------------------------------------------------------------------------------
// One transfer on the worker

struct Transfer::Session {
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<Signal> signal;
    std::shared_ptr<loopback::Exchange> exchange;
    Url url;
    request_type method = request_type::Get;
    // Kept for the whole transfer: a redirect that stays a PUT sends the body again, and by then
    // the stream has been read to its end.
    std::string uploadBody;
    bool followRedirect = false; // the answer on the wire is a redirect being followed
    std::optional<Clock::time_point> deadline;
    TransferResult result;

    ~Session() { Leave(); }

    void Leave() {
        if (exchange) exchange->Leave();
        exchange.reset();
    }

    // The end of the transfer: its result with the state the completion reports.
    TransferResult End(zel::result_t code) {
        Leave();
        result.result = code;
        result.effectiveUrl = url.Text();
        // A failed transfer reports no status and no headers, even when a head had arrived before
        // the failure. The redirect count and the last URL stay.
        if (ZEL_FAILED(code)) {
            result.status = 0;
            result.headers.clear();
        }
        return result;
    }

    // Reads the PUT body from the stream's position to its end.
    zel::result_t ReadUpload() {
        zel::IIO* stream = transfer->m_request.upload.Get();
        if (stream == nullptr) return zel::sOk;
        std::uint64_t size = 0, position = 0;
        // The total serves progress only, so a stream that cannot tell its size or position is
        // still read. Size 100 at position 40 gives 60; a position past the end gives 0 instead of
        // a wrapped number.
        if (ZEL_SUCCEEDED(stream->GetSize(&size)) && ZEL_SUCCEEDED(stream->GetPosition(&position)))
            transfer->m_uploadTotal.store(size > position ? size - position : 0);
        char buffer[64 * 1024];
        for (;;) {
            std::uint32_t read = 0;
            const zel::result_t r = stream->Read(buffer, sizeof buffer, &read);
            if (ZEL_FAILED(r)) return r;
            if (read == 0) return zel::sOk;
            uploadBody.append(buffer, read);
        }
    }

    // Sends the request for `url`; a result when it ends at once.
    std::optional<TransferResult> Open() {
        const TransferRequest& r = transfer->m_request;
        // Without a proxy the connection goes to the host of the URL. With one, connectTo becomes
        // the proxy, so the loopback and port checks below apply to the proxy and the URL may name
        // any host.
        Url connectTo = url;
        bool viaProxy = false;
        if (!r.proxy.empty()) {
            if (!ParseUrl(r.proxy, "http", connectTo)) return End(Win32(kErrorNameNotResolved));
            // ParseUrl has filled in the scheme's default here, 80 or 443; a proxy named without a
            // port uses 1080 instead.
            if (!connectTo.portGiven) connectTo.port = 1080;
            viaProxy = true;
        }
        // The order of these three tests decides which error is seen: an https URL to a port
        // nobody listens on ends with kErrorCannotConnect, and kErrorSecureFailure needs a
        // listener.
        if (!IsLoopbackHost(connectTo.host)) return End(Win32(kErrorNameNotResolved));
        std::shared_ptr<loopback::Listener> listener = loopback::Connect(connectTo.port);
        if (!listener) return End(Win32(kErrorCannotConnect));
        if (url.scheme == "https") return End(Win32(kErrorSecureFailure));

        loopback::Request request;
        request.method = MethodOf(method);
        // A proxy gets the absolute URL, because the request line is where it learns the
        // destination; a server gets just path and query.
        request.target = viaProxy ? url.Text() : url.target;
        request.headers = {{"Host", url.Authority()},
                           {"User-Agent", r.userAgent.empty() ? "vq-host" : r.userAgent},
                           {"Accept", "*/*"}};
        if (method == request_type::Put) {
            request.headers.emplace_back("Content-Length", std::to_string(uploadBody.size()));
            request.body = uploadBody;
        }
        // A header of the request replaces the engine's own of that name.
        for (const Header& h : r.headers) {
            std::erase_if(request.headers, [&](const Header& own) { return SameText(own.first, h.first); });
            request.headers.push_back(h);
        }
        // The callback captures the signal rather than the session, so a server thread can still
        // notify after the session has gone.
        exchange =
            std::make_shared<loopback::Exchange>(std::move(request), [signal = signal] { signal->Notify(); });
        // The body travels with the request in one piece, so the upload progress goes to the full
        // size in a single step.
        if (method == request_type::Put) transfer->m_uploaded.store(uploadBody.size());
        listener->Accept(exchange);
        return std::nullopt;
    }

    std::optional<TransferResult> Start() {
        const TransferRequest& r = transfer->m_request;
        method = r.method;
        // The clock starts before the upload is read and redirects do not restart it, so timeoutMs
        // bounds the transfer as a whole; 0 means no deadline. Since Poll does the checking, a
        // slow stream read is not interrupted.
        if (r.timeoutMs != 0) deadline = Clock::now() + std::chrono::milliseconds(r.timeoutMs);
        if (!ParseUrl(r.url, "http", url)) return End(Win32(kErrorNameNotResolved));
        if (method == request_type::Put) {
            const zel::result_t read = ReadUpload();
            if (ZEL_FAILED(read)) return End(read);
        }
        return Open();
    }

    zel::result_t Write(const std::string& data) {
        zel::IIO* stream = transfer->m_request.download.Get();
        std::size_t done = 0;
        // A stream may take less than it is offered, hence the loop. Blocks are capped at 1 GiB to
        // fit the 32-bit length, and a successful write of nothing ends as eOutOfSpace, because
        // repeating it might never finish.
        while (stream != nullptr && done < data.size()) {
            std::uint32_t written = 0;
            const auto chunk =
                static_cast<std::uint32_t>(std::min<std::size_t>(data.size() - done, 1u << 30));
            const zel::result_t r = stream->Write(data.data() + done, chunk, &written);
            if (ZEL_FAILED(r) || written == 0) return ZEL_FAILED(r) ? r : zel::eOutOfSpace;
            done += written;
            transfer->m_downloaded.fetch_add(written);
        }
        // With no download stream the body is dropped but still counted.
        if (stream == nullptr) transfer->m_downloaded.fetch_add(data.size());
        return zel::sOk;
    }

    // Takes what the server sent; a result once the transfer has ended.
    std::optional<TransferResult> Poll() {
        // Checked before the exchange, so once the deadline is reached the transfer times out even
        // if the rest of the answer is waiting.
        if (deadline && Clock::now() >= *deadline) return End(Win32(kErrorTimeout));
        loopback::Exchange::Arrived arrived = exchange->Take();
        if (arrived.head) {
            const loopback::ResponseHead& head = *arrived.head;
            const TransferRequest& r = transfer->m_request;
            const std::string* location = FindHeader(head.headers, "Location");
            // With maxRedirects 0 a redirect is delivered like any other answer. With 2, two are
            // followed and the third finds redirects already at 2 and fails.
            if (r.maxRedirects > 0 && IsFollowedRedirect(head.status) && location != nullptr) {
                if (result.redirects >= r.maxRedirects) return End(Win32(kErrorRedirectFailed));
                Url next;
                if (!Resolve(url, *location, next)) return End(Win32(kErrorRedirectFailed));
                // Leaving the old exchange frees a server still sending the redirect's body. What
                // was taken along with the head is not written to the download stream.
                Leave();
                ++result.redirects;
                url = next;
                // A 303 turns a PUT into a GET for the new URL. The other followed codes keep the
                // method, so a PUT goes out again with its body.
                if (head.status == 303 && method != request_type::Head) method = request_type::Get;
                {
                    // Count and URL change together under the lock, because a controller may ask
                    // for them from another thread while the transfer runs.
                    std::lock_guard lock(transfer->m_lock);
                    transfer->m_redirects = result.redirects;
                    transfer->m_effectiveUrl = url.Text();
                }
                if (auto ended = Open()) return ended;
                // The new server may have answered already, so it is polled at once. The recursion
                // goes no deeper than maxRedirects, as each level needs one more followed
                // redirect.
                return Poll();
            }
            result.status = static_cast<std::uint16_t>(head.status);
            result.statusText = head.statusText;
            result.headers = head.headers;
            const std::string* type = FindHeader(head.headers, "Content-Type");
            result.contentType = type != nullptr ? *type : std::string();
            if (const std::string* length = FindHeader(head.headers, "Content-Length"))
                transfer->m_downloadTotal.store(std::strtoull(length->c_str(), nullptr, 10));
        }
        if (!arrived.body.empty()) {
            const zel::result_t written = Write(arrived.body);
            if (ZEL_FAILED(written)) return End(written);
        }
        // Comes after the write, so the last bytes are in the stream before the completion runs. A
        // broken exchange likewise delivers what had arrived and then fails.
        if (arrived.finished) return End(zel::sOk);
        if (arrived.broken) return End(Win32(kErrorConnectionError));
        return std::nullopt;
    }
};

// ---------------------------------------------------------------------------------------------
// Engine

struct Engine::Backend {
    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    std::vector<std::unique_ptr<Transfer::Session>> running;
};

Engine::Engine(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer)
    : m_anchors(std::move(anchors)), m_tracer(tracer), m_backend(std::make_unique<Backend>()) {}

// Destroying a std::thread that is still joinable terminates the process, hence the detach.
Engine::~Engine() {
    if (m_worker.joinable()) m_worker.detach(); // only when Start failed half-way
}

// The in-process double holds transfers to the deadline; it has no connection to wait for and no
// notion of speed, so the other limits do not apply.
std::shared_ptr<Engine> Engine::Start(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer,
                                      TransferLimits limits) {
    if (!anchors) anchors = std::make_shared<TrustAnchors>();
    std::shared_ptr<Engine> engine(new Engine(std::move(anchors), tracer));
    engine->m_limits = limits;
    return StartWorker(std::move(engine));
}

void Engine::Wake() { m_backend->signal->Notify(); }

// Each turn takes what is queued, starts it, polls the running sessions, completes those that
// ended and sleeps when none did. Sessions are touched by this thread alone, so the running list
// needs no lock; in return, a stream or listener that blocks holds up the other transfers of this
// engine.
void Engine::Run() {
    Backend& backend = *m_backend;
    TransferResult cancelled;
    cancelled.result = zel::eCancelled;
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> added;
        // True means stop: requests still queued and those already running both end with
        // eCancelled.
        if (TakeQueued(added)) {
            for (auto& t : added) Complete(t, cancelled);
            while (!backend.running.empty()) {
                std::unique_ptr<Transfer::Session> session = std::move(backend.running.back());
                backend.running.pop_back();
                // Frees the server first, so it is not left waiting in SendBody while the
                // completion runs.
                session->Leave();
                Complete(session->transfer, cancelled);
            }
            // A submission racing with the stop was refused, so the queue stays empty.
            break;
        }
        // Ended transfers are completed after the pass: a completion may submit or cancel.
        std::vector<std::pair<std::shared_ptr<Transfer>, TransferResult>> ended;
        for (auto& t : added) {
            // Cancelled while still in the queue, so nothing goes on the wire.
            if (t->m_cancel.load()) {
                ended.emplace_back(t, cancelled);
                continue;
            }
            auto session = std::make_unique<Transfer::Session>();
            session->transfer = t;
            session->signal = backend.signal;
            // A bad URL, a closed port or a failing upload stream ends the transfer right here,
            // and it never enters the running list.
            if (auto result = session->Start())
                ended.emplace_back(t, std::move(*result));
            else
                backend.running.push_back(std::move(session));
        }
        std::optional<Clock::time_point> nextDeadline;
        // The index moves on only when a session stays; after an erase the next one has slid into
        // the same place.
        for (std::size_t i = 0; i < backend.running.size();) {
            Transfer::Session& session = *backend.running[i];
            std::optional<TransferResult> result;
            // Checked before Poll, so a cancel wins over an answer that is waiting to be taken.
            if (session.transfer->m_cancel.load()) {
                session.Leave();
                result = cancelled;
            } else {
                result = session.Poll();
            }
            if (!result) {
                if (session.deadline && (!nextDeadline || *session.deadline < *nextDeadline))
                    nextDeadline = session.deadline;
                ++i;
                continue;
            }
            // The new entry holds its own reference to the transfer, since the erase below
            // destroys the session.
            ended.emplace_back(session.transfer, std::move(*result));
            backend.running.erase(backend.running.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (auto& [transfer, result] : ended) Complete(transfer, result);
        if (!ended.empty()) continue; // a completion may have queued or stopped something
        // The bound only matters for a cancel that came without a wake-up.
        Clock::time_point wakeAt = Clock::now() + std::chrono::milliseconds(100);
        // Sleeps no longer than the earliest deadline: with 30 ms left the worker wakes after 30
        // ms, not 100, and the next Poll reports the timeout.
        if (nextDeadline && *nextDeadline < wakeAt) wakeAt = *nextDeadline;
        backend.signal->WaitUntil(wakeAt);
    }
}

} // namespace vq::host::http
