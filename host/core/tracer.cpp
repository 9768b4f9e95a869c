#include "host/core/tracer.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace vq::host {

void MemoryTraceSink::Write(std::int32_t level, std::string_view text) {
    std::lock_guard lock(m_lock);
    m_records.push_back({level, std::string(text)});
}

// Returns a copy, so the caller can walk the records while other threads keep writing.
std::vector<TraceRecord> MemoryTraceSink::Records() const {
    std::lock_guard lock(m_lock);
    return m_records;
}

// The match is case-sensitive, and an empty part matches each record.
std::vector<TraceRecord> MemoryTraceSink::Find(std::string_view part) const {
    std::lock_guard lock(m_lock);
    std::vector<TraceRecord> found;
    for (const auto& record : m_records) {
        if (record.text.find(part) != std::string::npos) found.push_back(record);
    }
    return found;
}

void MemoryTraceSink::Clear() {
    std::lock_guard lock(m_lock);
    m_records.clear();
}

// Level 800 with the text "a\r\nb\n" gives "800 a\n    b\n": the trailing break is trimmed, the
// inner one becomes a break plus four spaces, and carriage returns are dropped.
std::string FormatTraceLine(std::int32_t level, std::string_view text) {
    // A record that ends in a line break (call stacks do) gets no empty continuation line.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    std::string line = std::to_string(level);
    line += ' ';
    line.reserve(line.size() + text.size() + 1);
    for (char c : text) {
        if (c == '\n') {
            line += "\n    ";
        } else if (c != '\r') {
            line += c;
        }
    }
    line += '\n';
    return line;
}

void StreamTraceSink::Write(std::int32_t level, std::string_view text) {
    // Formatting needs no shared state, so it stays outside the lock; the lock then keeps the
    // write and its flush together.
    const std::string line = FormatTraceLine(level, text);
    std::lock_guard lock(m_lock);
    std::fwrite(line.data(), 1, line.size(), m_stream);
    std::fflush(m_stream);
}

// Append mode keeps what earlier runs wrote. A failed open leaves m_file null, which Write and the
// destructor both check.
FileTraceSink::FileTraceSink(const std::string& path) : m_file(std::fopen(path.c_str(), "a")) {}

FileTraceSink::~FileTraceSink() {
    if (m_file) std::fclose(m_file);
}

void FileTraceSink::Write(std::int32_t level, std::string_view text) {
    if (!m_file) return;
    const std::string line = FormatTraceLine(level, text);
    std::lock_guard lock(m_lock);
    std::fwrite(line.data(), 1, line.size(), m_file);
    std::fflush(m_file);
}

Tracer::~Tracer() {
    // Records still open when the last reference goes are dropped, not leaked.
    for (auto& [buffer, record] : m_buffers) std::free(buffer);
}

void Tracer::SetLevel(std::int32_t level) {
    std::lock_guard lock(m_lock);
    m_level.store(level, std::memory_order_relaxed);
    UpdateRefuseAbove();
}

void Tracer::CountRefusals(bool count) {
    std::lock_guard lock(m_lock);
    m_countRefusals = count;
    UpdateRefuseAbove();
}

void Tracer::UpdateRefuseAbove() {
    m_refuseAbove.store(m_countRefusals ? std::numeric_limits<std::int32_t>::max() : Level(),
                        std::memory_order_relaxed);
}

zel::result_t Tracer::GetRecordBuffer(std::int32_t level, char** buffer, std::uint32_t size) {
    // A refusal takes no lock and no stack frame: threads whose records are not wanted do not
    // queue behind each other, and pay about what a call costs.
    if (buffer && level > m_refuseAbove.load(std::memory_order_relaxed) && level != kGrowLevel) [[likely]] {
        *buffer = nullptr;
        return zel::sFalse;
    }
    return Answer(level, buffer, size);
}

zel::result_t Tracer::Answer(std::int32_t level, char** buffer, std::uint32_t size) {
    if (!buffer) return zel::eInvalidArgument;
    if (level == kGrowLevel) return Grow(buffer, size);

    *buffer = nullptr;
    if (level > Level()) {
        m_refused.fetch_add(1, std::memory_order_relaxed);
        return zel::sFalse;
    }
    char* fresh = static_cast<char*>(std::malloc(size ? size : 1));
    std::lock_guard lock(m_lock);
    ++m_counters.requests; // refusals are added when the counters are read
    if (!fresh) return zel::eOutOfMemory;
    ++m_counters.granted;
    m_buffers.emplace(fresh, OpenRecord{size ? size : 1, level});
    *buffer = fresh;
    return zel::sOk;
}

// On success *buffer may have moved, and the caller must use the new address. On failure *buffer
// is left as it was.
zel::result_t Tracer::Grow(char** buffer, std::uint32_t size) {
    std::lock_guard lock(m_lock);
    auto found = m_buffers.find(*buffer);
    if (found == m_buffers.end()) {
        ++m_counters.invalidCalls;
        return zel::eInvalidArgument;
    }
    // The switch refuses each grow of a known buffer, even one that would fit the present
    // capacity.
    if (m_refuseGrow.load(std::memory_order_relaxed)) {
        ++m_counters.growsRefused;
        return zel::eOutOfMemory;
    }
    // The record stays open with its old buffer when it cannot grow.
    if (size <= found->second.capacity) {
        // The buffer does not shrink: the recorded capacity stays, so a later submit may still use
        // all of it.
        ++m_counters.grows;
        return zel::sOk;
    }
    // The lock is held from here until the map has the new key. The allocator may hand the old
    // address to another thread at once, and that thread must not register it while the stale
    // entry exists.
    char* grown = static_cast<char*>(std::realloc(found->first, size));
    if (!grown) {
        ++m_counters.growsRefused;
        return zel::eOutOfMemory;
    }
    const std::int32_t level = found->second.level;
    m_buffers.erase(found);
    m_buffers.emplace(grown, OpenRecord{size, level});
    ++m_counters.grows;
    *buffer = grown;
    return zel::sOk;
}

zel::result_t Tracer::SubmitRecord(char* buffer, std::uint32_t length) {
    std::vector<std::shared_ptr<TraceSink>> sinks;
    std::int32_t level = 0;
    {
        std::lock_guard lock(m_lock);
        auto found = m_buffers.find(buffer);
        if (!buffer || found == m_buffers.end()) {
            ++m_counters.invalidCalls;
            return zel::eInvalidArgument;
        }
        const OpenRecord record = found->second;
        // Taking the entry out first makes this call the buffer's sole owner. A second submit of
        // the same pointer is rejected, and the address is free for reuse once the memory is
        // released.
        m_buffers.erase(found);
        level = record.level;
        if (length > record.capacity) {
            // Never read past what was handed out; the record is dropped.
            ++m_counters.invalidCalls;
            std::free(buffer);
            return zel::eInvalidArgument;
        }
        ++m_counters.submitted;
        // The copied shared pointers keep the sinks alive during the writes, and AddSink may
        // change the list meanwhile.
        sinks = m_sinks;
    }
    // Sinks run outside the lock: a slow sink must not serialise the composing threads.
    const std::string_view text(buffer, length);
    for (const auto& sink : sinks) sink->Write(level, text);
    std::free(buffer);
    return zel::sOk;
}

void Tracer::AddSink(std::shared_ptr<TraceSink> sink) {
    if (!sink) return;
    std::lock_guard lock(m_lock);
    m_sinks.push_back(std::move(sink));
}

Tracer::Counters Tracer::GetCounters() const {
    std::lock_guard lock(m_lock);
    Counters counters = m_counters;
    // The refusals are read once, so the same number goes into both fields and requests includes
    // exactly the refusals reported.
    counters.refused = m_refused.load(std::memory_order_relaxed);
    counters.requests += counters.refused;
    return counters;
}

std::size_t Tracer::OpenRecords() const {
    std::lock_guard lock(m_lock);
    return m_buffers.size();
}

} // namespace vq::host
