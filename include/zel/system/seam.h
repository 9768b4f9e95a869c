// The system layer's replaceable function table. Every call of this layer that can fail goes
// through it, so a test can make one fail (or, for waits, report an abandoned event) without
// touching the code that calls it. Replace entries before starting threads that use them, and
// restore them after those threads are done with them.
#pragma once

#include <cstdint>

#include "zel/system/calendar.h"
#include "zel/system/file.h"
#include "zel/system/stack.h"
#include "zel/system/sync.h"

namespace zel::system {

struct SystemApi {
    // Events: a new handle carries one reference; nullptr + last error on failure.
    EventHandle (*createEvent)(bool manualReset, bool initialState, const char16_t* name);
    bool (*setEvent)(EventHandle event);
    bool (*resetEvent)(EventHandle event);
    std::uint32_t (*waitForMultipleObjects)(std::uint32_t count, Event* const* events, bool waitAll,
                                            std::uint32_t ms, bool alertable);
    std::uint32_t (*sleepEx)(std::uint32_t ms, bool alertable);

    // Files.
    std::uint32_t (*getFileAttributes)(const char16_t* path);
    bool (*deleteFile)(const char16_t* path);
    FileHandle (*createFile)(const char16_t* path, std::uint32_t access, std::uint32_t shareMode,
                             std::uint32_t disposition, std::uint32_t attributes);
    bool (*readFile)(FileHandle file, void* buffer, std::uint32_t toRead, std::uint32_t* read);
    bool (*writeFile)(FileHandle file, const void* buffer, std::uint32_t toWrite, std::uint32_t* written);
    bool (*setFilePointerEx)(FileHandle file, std::int64_t distance, std::uint32_t origin,
                             std::uint64_t* newPosition);
    bool (*getFileSizeEx)(FileHandle file, std::uint64_t* size);
    bool (*setEndOfFile)(FileHandle file);
    bool (*setFileSizeByHandle)(FileHandle file, std::uint64_t size);
    bool (*flushFileBuffers)(FileHandle file);
    bool (*closeHandle)(FileHandle file);
    bool (*createDirectory)(const char16_t* path);
    bool (*removeDirectory)(const char16_t* path);
    bool (*moveFileEx)(const char16_t* existing, const char16_t* target, std::uint32_t flags);

    // Time and stacks.
    bool (*fileTimeToSystemTime)(std::uint64_t fileTime, SystemTime* out);
    // nullptr: capture or module lookup is not available.
    std::uint16_t (*captureStackBackTrace)(std::uint32_t skip, std::uint32_t max, void** frames);
    bool (*findModule)(const void* address, ModuleInfo* out);
};

// The table in use.
SystemApi& Api() noexcept;
// The backend's own entries, for overrides that pass some calls on.
const SystemApi& DefaultApi() noexcept;

// Puts back the entries that differ from `saved`, and only those: threads that still call the
// untouched ones (a pool's timer, say) may go on meanwhile.
void RestoreApi(const SystemApi& saved) noexcept;

// Restores the table as it was at construction.
class ScopedApiOverride {
public:
    ScopedApiOverride() noexcept : m_saved(Api()) {}
    ~ScopedApiOverride() { RestoreApi(m_saved); }
    ScopedApiOverride(const ScopedApiOverride&) = delete;
    ScopedApiOverride& operator=(const ScopedApiOverride&) = delete;

    SystemApi& Table() noexcept { return Api(); }
    const SystemApi& Saved() const noexcept { return m_saved; }

private:
    SystemApi m_saved;
};

} // namespace zel::system
