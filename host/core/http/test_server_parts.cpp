// The parts of the test server that both of its implementations share.
#include <algorithm>
#include <cctype>
#include <chrono>

#include "host/core/http/test_server.h"
#include "host/core/http/test_server_book.h"

namespace vq::host::http {

// ---------------------------------------------------------------------------------------------
// Gate

void Gate::Open() {
    {
        // A gate has no way to close again, so once this is set each later Pass returns without
        // waiting. The lock is released before the notify, so a woken thread can take it at once.
        std::lock_guard lock(m_lock);
        m_open = true;
    }
    m_changed.notify_all();
}

bool Gate::IsOpen() const {
    std::lock_guard lock(m_lock);
    return m_open;
}

void Gate::Pass() {
    std::unique_lock lock(m_lock);
    ++m_arrivals;
    // One condition variable serves both the answers waiting for the gate to open and the tests
    // waiting for arrivals, so all waiters are woken and each checks its own predicate.
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return m_open; });
}

// Compares with the total since the gate was made, which also counts answers that have gone
// through. A count already reached, or 0, returns true at once.
bool Gate::WaitArrivals(std::uint32_t count, std::uint32_t timeoutMs) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_arrivals >= count; });
}

std::uint32_t Gate::Arrivals() const {
    std::lock_guard lock(m_lock);
    return m_arrivals;
}

// ---------------------------------------------------------------------------------------------
// RecordedRequest

std::string RecordedRequest::Header(std::string_view name) const {
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    // "First" is in the order of the map: spellings sort by character, so "Accept" comes before
    // "accept", and equal spellings keep the order they were added in.
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(),
                                                    [&](char a, char b) { return lower(a) == lower(b); }))
            return value;
    return {};
}

// ---------------------------------------------------------------------------------------------
// TestServer

std::string TestServer::GeneratedBody(std::uint64_t size) {
    // The same bytes a route with this generatedSize sends, for comparing downloads: they begin 3,
    // 134, 9, and the byte at index 256 is 10, not 3 again.
    std::string body(static_cast<size_t>(size), '\0');
    for (std::uint64_t i = 0; i < size; ++i) body[i] = static_cast<char>(GeneratedByte(i));
    return body;
}

// ---------------------------------------------------------------------------------------------
// Routes, sinks and the request record

void TestServer::Get(const std::string& path, Route route) {
    TestServerBook& book = BookOf(*m_state);
    std::lock_guard guard(book.lock);
    // Answers under way work on their own copy of the route, so a replacement shows from the next
    // lookup on.
    book.routes[path] = std::move(route);
}

void TestServer::PutSink(const std::string& path, int status) {
    TestServerBook& book = BookOf(*m_state);
    std::lock_guard guard(book.lock);
    book.sinks[path] = status;
}

std::vector<std::string> TestServer::Uploads(const std::string& path) const {
    TestServerBook& book = BookOf(*m_state);
    std::lock_guard guard(book.lock);
    const auto it = book.uploads.find(path);
    return it == book.uploads.end() ? std::vector<std::string>{} : it->second;
}

std::shared_ptr<Gate> TestServer::MakeGate() {
    TestServerBook& book = BookOf(*m_state);
    auto gate = std::make_shared<Gate>();
    std::lock_guard guard(book.lock);
    book.gates.push_back(gate);
    // Stop opens only the gates listed when it took the lock; one made later is opened here, or an
    // answer waiting at it would never end.
    if (book.stopping) gate->Open();
    return gate;
}

std::uint64_t TestServer::BodyBytesSent(const std::string& path) const {
    TestServerBook& book = BookOf(*m_state);
    std::lock_guard guard(book.lock);
    const auto it = book.bodyBytesSent.find(path);
    return it == book.bodyBytesSent.end() ? 0 : it->second;
}

std::vector<RecordedRequest> TestServer::Requests() const {
    TestServerBook& book = BookOf(*m_state);
    std::lock_guard guard(book.lock);
    // A copy, which stays as it is while further requests come in.
    return book.requests;
}

} // namespace vq::host::http
