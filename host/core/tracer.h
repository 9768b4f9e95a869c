// The reference host's tracer: grants records by level, hands out growable record buffers and
// passes every submitted record to its sinks.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "host/core/host_object.h"
#include "zel/services/tracer.h"

namespace vq::host {

struct TraceRecord {
    std::int32_t level;
    std::string text;
};

// Receives submitted records; called from any thread that submits.
class TraceSink {
public:
    virtual ~TraceSink() = default;
    virtual void Write(std::int32_t level, std::string_view text) = 0;
};

// Keeps every record in memory for tests.
class MemoryTraceSink final : public TraceSink {
public:
    void Write(std::int32_t level, std::string_view text) override;
    std::vector<TraceRecord> Records() const;
    // Records whose text contains `part`.
    std::vector<TraceRecord> Find(std::string_view part) const;
    void Clear();

private:
    mutable std::mutex m_lock;
    std::vector<TraceRecord> m_records;
};

// One line per record, "<level> <text>"; line breaks inside a record continue on indented lines
// so every record still starts a line with its level.
std::string FormatTraceLine(std::int32_t level, std::string_view text);

// Writes lines to a stdio stream it does not own (stderr by default).
class StreamTraceSink final : public TraceSink {
public:
    explicit StreamTraceSink(std::FILE* stream = stderr) : m_stream(stream) {}
    void Write(std::int32_t level, std::string_view text) override;

private:
    std::mutex m_lock;
    std::FILE* m_stream;
};

// Appends lines to a file; each line is flushed so a crash loses nothing already submitted.
class FileTraceSink final : public TraceSink {
public:
    // Check IsOpen(): a file that cannot be opened leaves the sink discarding records.
    explicit FileTraceSink(const std::string& path);
    ~FileTraceSink() override;
    bool IsOpen() const { return m_file != nullptr; }
    void Write(std::int32_t level, std::string_view text) override;

private:
    std::mutex m_lock;
    std::FILE* m_file = nullptr;
};

class Tracer final : public HostObject<zel::ITracer> {
public:
    struct Counters {
        std::uint64_t requests = 0; // GetRecordBuffer calls to start a record
        std::uint64_t granted = 0;
        std::uint64_t refused = 0;
        std::uint64_t grows = 0;
        std::uint64_t growsRefused = 0;
        std::uint64_t submitted = 0;
        std::uint64_t invalidCalls = 0; // calls with buffers the tracer did not hand out
    };

    explicit Tracer(std::int32_t level = 800) : m_level(level), m_refuseAbove(level) {}
    ~Tracer() override;

    zel::result_t ZEL_CALL GetRecordBuffer(std::int32_t level, char** buffer, std::uint32_t size) override;
    zel::result_t ZEL_CALL SubmitRecord(char* buffer, std::uint32_t length) override;

    // Records with a level <= the threshold are granted (a lower number is more important).
    void SetLevel(std::int32_t level);
    // Refusals are counted only when asked for: a refusal then costs a locked increment, where
    // otherwise it is one comparison.
    void CountRefusals(bool count);
    std::int32_t Level() const { return m_level.load(std::memory_order_relaxed); }

    void AddSink(std::shared_ptr<TraceSink> sink);
    void SetRefuseGrow(bool refuse) { m_refuseGrow.store(refuse, std::memory_order_relaxed); }

    Counters GetCounters() const;
    // Buffers handed out and not yet submitted.
    std::size_t OpenRecords() const;

private:
    zel::result_t Grow(char** buffer, std::uint32_t size);
    [[gnu::noinline]] zel::result_t Answer(std::int32_t level, char** buffer, std::uint32_t size);
    void UpdateRefuseAbove();

    std::atomic<std::int32_t> m_level;
    // What GetRecordBuffer refuses at once: the level, or nothing while refusals are counted.
    std::atomic<std::int32_t> m_refuseAbove;
    bool m_countRefusals = false; // under m_lock
    std::atomic<bool> m_refuseGrow{false};
    std::atomic<std::uint64_t> m_refused{0}; // Counters::refused, kept outside the lock
    mutable std::mutex m_lock;
    struct OpenRecord {
        std::uint32_t capacity;
        std::int32_t level;
    };
    std::unordered_map<char*, OpenRecord> m_buffers;
    std::vector<std::shared_ptr<TraceSink>> m_sinks;
    Counters m_counters;
};

} // namespace vq::host
