// A storage node over any zel::IPersistentStorage: child nodes are sub-storages, values are the
// storage's values. Only the interface is used, so any persistent storage implementation fits.
#pragma once

#include "host/core/host_object.h"
#include "zel/services/storage.h"

namespace vq::host {

class PersistentStorageNode final : public HostObject<zel::IStorageNode> {
public:
    explicit PersistentStorageNode(zel::IPersistentStorage* storage) : m_storage(storage) {}

    // A sub-storage of that name is removed first, so the new child starts empty.
    zel::result_t ZEL_CALL AppendNode(const char* name, zel::IStorageNode** node) override;
    zel::result_t ZEL_CALL OpenNode(const char* name, zel::IStorageNode** node) override;
    zel::result_t ZEL_CALL RemoveNode(const char* name) override;
    zel::result_t ZEL_CALL GetNodeCount(std::uint32_t* count) override;
    zel::result_t ZEL_CALL OpenNodeAt(std::uint32_t position, zel::IStorageNode** node) override;
    zel::result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) override;
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override;
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer, std::uint32_t* size) override;
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                      std::uint32_t reserved) override;
    zel::result_t ZEL_CALL SetValue(const char* name, const zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override;
    zel::result_t ZEL_CALL RemoveValue(const char* name) override;
    zel::result_t ZEL_CALL GetValue(const char* name, zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override;
    // Flushes the persistent storage (for a store: every change of the whole store).
    zel::result_t ZEL_CALL Flush() override;

    zel::IPersistentStorage* Storage() const { return m_storage.Get(); }

private:
    zel::ComPtr<zel::IPersistentStorage> m_storage;
};

// A new node over `storage` into *node; eInvalidArgument for null arguments.
zel::result_t OpenPersistentStorageNode(zel::IPersistentStorage* storage, zel::IStorageNode** node);

} // namespace vq::host
