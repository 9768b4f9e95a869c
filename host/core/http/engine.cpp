#include "host/core/http/engine.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "vq/helpers/traced_url.h"

namespace vq::host::http {

using network_services::request_type;

// ---------------------------------------------------------------------------------------------
// Helpers

void HostTrace(zel::ITracer* tracer, std::int32_t level, std::string_view text) {
    // Asks for a 512-byte record first and enlarges it only when the text is longer, so a level
    // the tracer refuses costs one call.
    if (tracer == nullptr) return;
    char* buffer = nullptr;
    std::uint32_t size = 512;
    if (tracer->GetRecordBuffer(level, &buffer, size) != zel::sOk || buffer == nullptr) return;
    if (text.size() > size) {
        // Growth stops at 1 MiB. The larger buffer is received in a separate pointer, so if the
        // tracer refuses, the first buffer is still used and the text is cut to its size.
        const auto wanted = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), 1u << 20));
        char* grown = buffer;
        if (tracer->GetRecordBuffer(zel::ITracer::kGrowLevel, &grown, wanted) == zel::sOk &&
            grown != nullptr) {
            buffer = grown;
            size = wanted;
        }
    }
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(text.size(), size));
    std::memcpy(buffer, text.data(), length);
    tracer->SubmitRecord(buffer, length);
}

std::string UrlForTrace(std::string_view url) {
    const auto split = vq::helpers::SplitUserInfo(url);
    std::string out(split.beforeUserInfo);
    out.append(split.afterUserInfo);
    return out;
}

namespace {

const char* MethodName(request_type method) {
    switch (method) {
        case request_type::Get:
            return "GET";
        case request_type::Put:
            return "PUT";
        case request_type::Head:
            return "HEAD";
    }
    return "?";
}

bool IsHttpUrl(std::string_view url) {
    auto starts = [&](std::string_view prefix) {
        if (url.size() <= prefix.size()) return false;
        for (std::size_t i = 0; i < prefix.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
        return true;
    };
    if (!starts("http://") && !starts("https://")) return false;
    // The explicit length 4 keeps the leading NUL in the set; without it the literal would be read
    // as an empty string.
    return url.find_first_of(std::string_view("\0\r\n ", 4)) == std::string_view::npos;
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

} // namespace

// ---------------------------------------------------------------------------------------------
// TrustAnchors

TrustAnchors::~TrustAnchors() = default;

std::shared_ptr<Engine> Engine::StartWorker(std::shared_ptr<Engine> engine) {
    // The worker keeps the engine alive until it has stopped, also when the last other
    // reference goes away inside a completion.
    std::lock_guard lock(engine->m_lock);
    engine->m_worker = std::thread([self = engine] { self->Run(); });
    engine->m_workerId = engine->m_worker.get_id();
    return engine;
}

zel::result_t AddLibraryRoots(TrustAnchors& anchors, const network_services::ByteRange* certificates,
                              std::uint32_t count) {
    if (certificates == nullptr && count != 0) return zel::eInvalidArgument;
    try {
        std::uint32_t rejected = 0;
        anchors.Add(certificates, count, &rejected);
        return rejected == 0 ? zel::sOk : zel::eInvalidArgument;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

void TrustAnchors::Add(const DerList& certificates) {
    if (certificates.empty()) return;
    std::lock_guard lock(m_lock);
    // Byte-identical certificates are stored once, so adding the same list twice leaves Count
    // unchanged.
    for (const auto& der : certificates)
        if (std::find(m_der.begin(), m_der.end(), der) == m_der.end()) m_der.push_back(der);
    // Drops only this object's reference. Whoever already acquired the cache keeps the older set
    // alive until releasing it.
    m_cache.reset();
}

std::size_t TrustAnchors::Count() const {
    std::lock_guard lock(m_lock);
    return m_der.size();
}

DerList TrustAnchors::Certificates() const {
    std::lock_guard lock(m_lock);
    return m_der;
}

// ---------------------------------------------------------------------------------------------
// Transfer

void Transfer::Cancel() {
    // The flag is set before the wake so that the worker finds it when it looks. If the engine is
    // already gone, only the flag changes.
    m_cancel.store(true);
    if (auto engine = m_engine.lock()) engine->Wake();
}

bool Transfer::OnWorkerThread() const {
    const auto engine = m_engine.lock();
    return engine && engine->IsWorkerThread();
}

bool Transfer::Wait(std::uint32_t timeoutMs) {
    const bool onWorker = OnWorkerThread();
    std::unique_lock lock(m_lock);
    if (onWorker) return m_done || m_completing;
    if (timeoutMs == 0xFFFFFFFFu) {
        m_doneChanged.wait(lock, [&] { return m_done; });
        return true;
    }
    // Returns the value of m_done when the time runs out, so a timeout of 0 is a plain poll.
    return m_doneChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return m_done; });
}

bool Transfer::Done() const {
    std::lock_guard lock(m_lock);
    return m_done;
}

TransferStatistics Transfer::Statistics() const {
    // Four separate loads, not one snapshot: a total and its progress may come from slightly
    // different moments.
    return {m_downloadTotal.load(), m_downloaded.load(), m_uploadTotal.load(), m_uploaded.load()};
}

std::uint32_t Transfer::Redirects() const {
    std::lock_guard lock(m_lock);
    return m_redirects;
}

std::string Transfer::EffectiveUrl() const {
    std::lock_guard lock(m_lock);
    return m_effectiveUrl;
}

// ---------------------------------------------------------------------------------------------
// Engine

zel::result_t Engine::Submit(TransferRequest request, Transfer::Completion completion,
                             std::shared_ptr<Transfer>* out) {
    if (!IsHttpUrl(request.url)) return zel::eInvalidArgument;
    for (const Header& h : request.headers)
        if (h.first.empty() || HasLineBreak(h.first) || HasLineBreak(h.second) ||
            h.first.find(':') != std::string::npos)
            return zel::eInvalidArgument;
    if (HasLineBreak(request.userAgent) || HasLineBreak(request.proxy) ||
        HasLineBreak(request.proxyCredentials))
        return zel::eInvalidArgument;
    if (request.method != request_type::Get && request.method != request_type::Put &&
        request.method != request_type::Head)
        return zel::eNotSupported;
    // The engine's limits bound what the request asks for.
    const auto within = [](std::uint32_t asked, std::uint32_t seconds) {
        // Computed in 64 bits so a large number of seconds cannot wrap. With a limit of 30 s, a
        // request for 5000 ms keeps 5000, while 0 or 45000 becomes 30000.
        const std::uint64_t limit = std::uint64_t{seconds} * 1000;
        return asked != 0 && asked < limit
                   ? asked
                   : static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, 0xFFFFFFFFu));
    };
    request.connectTimeoutMs = within(request.connectTimeoutMs, m_limits.connectTimeoutSeconds);
    request.timeoutMs = within(request.timeoutMs, m_limits.deadlineSeconds);
    request.lowSpeedBytesPerSecond = std::max<std::uint32_t>(m_limits.lowSpeedBytesPerSecond, 1);
    request.lowSpeedSeconds = std::max<std::uint32_t>(m_limits.lowSpeedSeconds, 1);
    auto transfer = std::make_shared<Transfer>();
    // Built while the request still holds its URL, which is moved into the transfer a few lines
    // below.
    const std::string traced = std::string("vq::host::http::Engine::Submit ") + MethodName(request.method) +
                               " " + UrlForTrace(request.url);
    transfer->m_engine = weak_from_this();
    // Until Complete reports another address, EffectiveUrl answers with the submitted one.
    transfer->m_effectiveUrl = request.url;
    transfer->m_request = std::move(request);
    transfer->m_completion = std::move(completion);
    // Handed out before the worker can see it: a completion that runs at once may ask its
    // controller about the transfer.
    if (out != nullptr) *out = transfer;
    {
        // The stop flag is tested and the transfer queued under one lock, so nothing can slip into
        // the queue after the worker has seen the stop.
        std::lock_guard lock(m_lock);
        if (m_stopping) {
            // Takes back the transfer handed out above, so a refused caller is not left with one
            // that would never be done.
            if (out != nullptr) out->reset();
            return zel::eNotReady;
        }
        m_queued.push_back(std::move(transfer));
    }
    m_active.fetch_add(1);
    HostTrace(m_tracer.Get(), 700, traced);
    Wake();
    return zel::sOk;
}

std::size_t Engine::ActiveTransfers() const { return m_active.load(); }

void Engine::Shutdown() {
    {
        // The lock is released before the wake and the join, because the worker needs it in
        // TakeQueued to see the flag. Only the first call gets past the check; later ones return
        // at once.
        std::lock_guard lock(m_lock);
        if (m_stopping) return;
        m_stopping = true;
    }
    Wake();
    // A thread cannot join itself, so a shutdown from inside a completion detaches the worker
    // instead.
    if (std::this_thread::get_id() == m_workerId)
        m_worker.detach();
    else if (m_worker.joinable())
        m_worker.join();
}

bool Engine::TakeQueued(std::vector<std::shared_ptr<Transfer>>& added) {
    std::lock_guard lock(m_lock);
    // Pass an empty vector: whatever it held would be swapped into the queue and handed out again.
    // When the result is true, this batch is the last, since Submit queues nothing once the flag
    // is set.
    added.swap(m_queued);
    return m_stopping;
}

void Engine::Complete(const std::shared_ptr<Transfer>& transfer, const TransferResult& result) {
    {
        std::lock_guard lock(transfer->m_lock);
        transfer->m_redirects = result.redirects;
        // An empty address, as when no response supplied one, leaves the submitted URL in place.
        if (!result.effectiveUrl.empty()) transfer->m_effectiveUrl = result.effectiveUrl;
    }
    char code[16];
    std::snprintf(code, sizeof code, "0x%08x", static_cast<unsigned>(result.result));
    HostTrace(m_tracer.Get(), 700,
              std::string("vq::host::http::Engine::Complete ") + UrlForTrace(transfer->m_request.url) +
                  " result " + code + " status " + std::to_string(result.status));
    // The completion and its references go before the transfer counts as done, so a waiter
    // that wakes finds every callback made and released.
    Transfer::Completion completion = std::move(transfer->m_completion);
    // A moved-from std::function has an unspecified state, so it is cleared explicitly.
    transfer->m_completion = nullptr;
    {
        std::lock_guard lock(transfer->m_lock);
        // Set before the call so that a Wait on this transfer from inside its own completion
        // returns true instead of blocking the worker.
        transfer->m_completing = true;
    }
    if (completion) completion(result);
    // Destroys whatever the callback captured; the two body streams are released next, still ahead
    // of m_done.
    completion = nullptr;
    transfer->m_request.upload = nullptr;
    transfer->m_request.download = nullptr;
    // Lowered before m_done is set, so a waiter that wakes no longer finds this transfer in
    // ActiveTransfers.
    m_active.fetch_sub(1);
    {
        // Changing the flag under the lock keeps a waiter from missing the notification between
        // testing m_done and going to sleep.
        std::lock_guard lock(transfer->m_lock);
        transfer->m_done = true;
    }
    transfer->m_doneChanged.notify_all();
}

} // namespace vq::host::http
