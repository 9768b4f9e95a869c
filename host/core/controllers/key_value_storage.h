// The reference host's key-value storage: each key a binary value of one persistent storage, so
// Flush is that storage's (a durable commit with the SQLite store).
#pragma once

#include <atomic>
#include <cstdint>

#include "app_core/component/key_value_storage.h"
#include "host/core/host_object.h"
#include "zel/rtl/comptr.h"
#include "zel/services/storage.h"

namespace vq::host {

// Keys may hold any byte but zero; an empty key or a null range is refused (eInvalidArgument).
class KeyValueStorage final : public HostObject<app_core::component::IKeyValueStorage> {
public:
    explicit KeyValueStorage(zel::ComPtr<zel::IPersistentStorage> storage) : m_storage(std::move(storage)) {}

    zel::result_t ZEL_CALL GetValue(const char* keyBegin, const char* keyEnd,
                                    zel::types::vector_t<std::uint8_t>* value) override;
    zel::result_t ZEL_CALL SetValue(const char* keyBegin, const char* keyEnd, const std::uint8_t* valueBegin,
                                    const std::uint8_t* valueEnd) override;
    zel::result_t ZEL_CALL DeleteValue(const char* keyBegin, const char* keyEnd) override;
    zel::result_t ZEL_CALL Flush() override;

    // Every GetValue fails with `code` (zel::sOk clears it).
    void FailGetValue(zel::result_t code) { m_getFailure = code; }
    std::uint32_t FlushCalls() const { return m_flushCalls; }

private:
    zel::ComPtr<zel::IPersistentStorage> m_storage;
    std::atomic<zel::result_t> m_getFailure{zel::sOk};
    std::atomic<std::uint32_t> m_flushCalls{0};
};

} // namespace vq::host
