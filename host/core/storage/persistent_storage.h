// One node of a persistent data store's tree seen as zel::IPersistentStorage (rules in store.h).
#pragma once

#include <memory>

#include "host/core/host_object.h"
#include "host/core/storage/store_tree.h"
#include "zel/services/storage.h"

namespace vq::host::store {

// Pairs one shared tree node with the shared core of its store and answers the whole
// IPersistentStorage interface from that pair. Sub-storages are reached by position or by name and
// come back as further IPersistentStorage objects, so a caller moves through the tree with one
// object per node, while values are read and written on the object at hand. Results travel through
// out-parameters; the return value carries only the status.
class PersistentStorage final : public HostObject<zel::IPersistentStorage> {
public:
    PersistentStorage(std::shared_ptr<StoreCore> core, std::shared_ptr<Node> node);

    zel::result_t ZEL_CALL GetStorageCount(std::uint32_t* count) override;
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override;
    zel::result_t ZEL_CALL OpenStorageAt(std::uint32_t position, zel::IPersistentStorage** storage) override;
    zel::result_t ZEL_CALL OpenStorage(const char* name, zel::IPersistentStorage** storage) override;
    zel::result_t ZEL_CALL CreateStorage(const char* name, zel::IPersistentStorage** storage) override;
    zel::result_t ZEL_CALL RemoveStorage(const char* name) override;
    zel::result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) override;
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer, std::uint32_t* size) override;
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                      std::uint32_t reserved) override;
    zel::result_t ZEL_CALL SetValue(const char* name, const zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override;
    zel::result_t ZEL_CALL RemoveValue(const char* name) override;
    zel::result_t ZEL_CALL GetValue(const char* name, zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override;
    zel::result_t ZEL_CALL Flush() override;

private:
    // Shared ownership keeps the core alive as long as this object exists, even when other holders
    // have let go.
    std::shared_ptr<StoreCore> m_core;
    std::shared_ptr<Node> m_node;
};

} // namespace vq::host::store
