// The reference host's registry: a tree of keys kept in a persistent data store (in memory for
// tests, the SQLite file for zelhost), each key a sub-storage of the hive's root storage and each
// registry value a value of that storage.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/core/host_object.h"
#include "host/core/storage/store.h"
#include "zel/services/registry_storage.h"

namespace vq::host {

// The service key under which the hive is kept in its store.
inline constexpr std::uint32_t kRegistryServiceKey = 0x51a90c10;

// Key paths are components separated by backslashes or slashes; one trailing separator is allowed,
// an empty component (leading or doubled separator) is not. The empty path is the hive itself.
// Names are compared exactly.
class RegistryStorageFactory final : public HostObject<zel::IRegistryStorageFactory> {
public:
    explicit RegistryStorageFactory(zel::ComPtr<PersistentDataStore> store,
                                    std::uint32_t serviceKey = kRegistryServiceKey)
        : m_store(std::move(store)), m_serviceKey(serviceKey) {}

    zel::result_t ZEL_CALL OpenRegistryStorage(const char* keyPath,
                                               zel::IPersistentStorage** storage) override;

    // Host side: the key, created with its parents when missing.
    zel::result_t CreateKey(std::string_view keyPath, zel::IPersistentStorage** storage);
    // A text value (stored as UTF-16) in the key, created when missing.
    zel::result_t SetString(std::string_view keyPath, const std::string& name, std::u16string_view value);

    std::uint32_t OpenCalls() const { return m_openCalls; }

private:
    zel::result_t Walk(std::string_view keyPath, bool create, zel::IPersistentStorage** storage);

    zel::ComPtr<PersistentDataStore> m_store;
    std::uint32_t m_serviceKey;
    std::atomic<std::uint32_t> m_openCalls{0};
};

} // namespace vq::host
