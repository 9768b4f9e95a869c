/*
 * Adapts a persistent storage to the storage node interface. A node holds one storage and forwards
 * calls to it, so value types, name rules and position order are those of that storage. Methods
 * that hand out a child first get the sub-storage from the held one and then put a new node around
 * it through Wrap. Nodes cache nothing, so each call asks the storage again.
 */
#include "host/core/storage/node_persistent.h"

#include <new>

namespace vq::host {

namespace {

// Wraps a sub-storage the caller got with a new reference.
zel::result_t Wrap(zel::ComPtr<zel::IPersistentStorage> storage, zel::IStorageNode** node) {
    // Creating the node allocates, and the exception must not cross the interface, so it becomes a
    // result here. *node is assigned only once the object exists; the callers have set it to null
    // before, and it stays null on failure.
    try {
        *node = MakeObject<PersistentStorageNode>(storage.Get()).Detach();
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

} // namespace

zel::result_t OpenPersistentStorageNode(zel::IPersistentStorage* storage, zel::IStorageNode** node) {
    if (node == nullptr) return zel::eInvalidArgument;
    *node = nullptr;
    // Checked after *node is cleared, so a caller that passes no storage still finds null in its
    // output.
    if (storage == nullptr) return zel::eInvalidArgument;
    return Wrap(zel::ComPtr<zel::IPersistentStorage>(storage), node);
}

zel::result_t PersistentStorageNode::AppendNode(const char* name, zel::IStorageNode** node) {
    if (name == nullptr || node == nullptr) return zel::eInvalidArgument;
    *node = nullptr;
    // A free name is the normal case, so eNotFound counts as success. Any other failure must stop
    // here: CreateStorage may open a storage that already exists, and the new child would then
    // start with the old content.
    const zel::result_t removed = m_storage->RemoveStorage(name);
    if (ZEL_FAILED(removed) && removed != zel::eNotFound) return removed;
    zel::ComPtr<zel::IPersistentStorage> child;
    const zel::result_t created = m_storage->CreateStorage(name, child.Ref());
    if (ZEL_FAILED(created)) return created;
    return Wrap(std::move(child), node);
}

zel::result_t PersistentStorageNode::OpenNode(const char* name, zel::IStorageNode** node) {
    if (name == nullptr || node == nullptr) return zel::eInvalidArgument;
    *node = nullptr;
    // Holds the sub-storage while it is being wrapped and releases it on every return path, also
    // when Wrap fails.
    zel::ComPtr<zel::IPersistentStorage> child;
    const zel::result_t opened = m_storage->OpenStorage(name, child.Ref());
    if (ZEL_FAILED(opened)) return opened;
    return Wrap(std::move(child), node);
}

// Unlike in AppendNode, eNotFound reaches the caller here.
zel::result_t PersistentStorageNode::RemoveNode(const char* name) {
    if (name == nullptr) return zel::eInvalidArgument;
    return m_storage->RemoveStorage(name);
}

// The null check of count is left to the storage, as are the argument checks of the other plain
// forwards below.
zel::result_t PersistentStorageNode::GetNodeCount(std::uint32_t* count) {
    return m_storage->GetStorageCount(count);
}

zel::result_t PersistentStorageNode::OpenNodeAt(std::uint32_t position, zel::IStorageNode** node) {
    if (node == nullptr) return zel::eInvalidArgument;
    *node = nullptr;
    zel::ComPtr<zel::IPersistentStorage> child;
    const zel::result_t opened = m_storage->OpenStorageAt(position, child.Ref());
    if (ZEL_FAILED(opened)) return opened;
    return Wrap(std::move(child), node);
}

zel::result_t PersistentStorageNode::GetName(char* buffer, std::uint32_t* size) {
    return m_storage->GetName(buffer, size);
}

zel::result_t PersistentStorageNode::GetValueCount(std::uint32_t* count) {
    return m_storage->GetValueCount(count);
}

zel::result_t PersistentStorageNode::GetValueNameAt(std::uint32_t position, char* buffer,
                                                    std::uint32_t* size) {
    return m_storage->GetValueNameAt(position, buffer, size);
}

zel::result_t PersistentStorageNode::GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                                std::uint32_t reserved) {
    return m_storage->GetValueAt(position, value, reserved);
}

zel::result_t PersistentStorageNode::SetValue(const char* name, const zel::storage::TypedValue* value,
                                              std::uint32_t reserved) {
    return m_storage->SetValue(name, value, reserved);
}

zel::result_t PersistentStorageNode::RemoveValue(const char* name) { return m_storage->RemoveValue(name); }

zel::result_t PersistentStorageNode::GetValue(const char* name, zel::storage::TypedValue* value,
                                              std::uint32_t reserved) {
    return m_storage->GetValue(name, value, reserved);
}

zel::result_t PersistentStorageNode::Flush() { return m_storage->Flush(); }

} // namespace vq::host
