/*
 * Implements a tree of named storages with typed values, kept in memory as nodes of a shared
 * StoreCore. A PersistentStorage is a thin handle that shares ownership of the core and of one
 * node, so several handles on the same node see each other's changes. Operations check their
 * arguments, enter the store lock through Locked and then work on the node. Values pass from the
 * caller's holder into a Payload through PayloadFrom and back out through ReadInto. Value changes
 * are announced to the core with MarkChanged, removed sub-trees with Detach, and Flush hands over
 * to the core.
 */
#include "host/core/storage/persistent_storage.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

namespace vq::host::store {

namespace {

using zel::storage::TypedValue;
using zel::storage::Variant;
namespace st = zel::storage;

// Linear search with an exact comparison; gives end() when nothing matches. Values lie directly in
// their vector while children are shared pointers, hence the two ways to reach the name. The
// iterator is good only until the vector changes, so it must be used under the same lock.
template <class Item>
auto FindNamed(std::vector<Item>& items, std::string_view name) {
    return std::find_if(items.begin(), items.end(), [&](const Item& item) {
        if constexpr (std::is_same_v<Item, Value>)
            return item.name == name;
        else
            return item->name == name;
    });
}

// Two-call protocol: the size counts the terminator.
zel::result_t CopyName(const std::string& name, char* buffer, std::uint32_t* size) {
    if (!size) return zel::eInvalidArgument;
    const auto needed = static_cast<std::uint32_t>(name.size() + 1);
    // For the name "abc" needed is 4: a buffer of 3 bytes gets eBufferTooSmall and *size 4, and
    // nothing is copied.
    if (!buffer || *size < needed) {
        *size = needed;
        return zel::eBufferTooSmall;
    }
    std::memcpy(buffer, name.c_str(), needed);
    *size = needed;
    return zel::sOk;
}

// The value a holder carries, for a write.
zel::result_t PayloadFrom(const TypedValue& holder, Payload* out) {
    if (!holder.value) return zel::eInvalidArgument;
    const void* v = holder.value;
    // The type selects the cast, so holder.value must point to a variable of exactly that type.
    // The C++ type of the assigned value in turn picks the Payload alternative, which ReadInto
    // later compares with the reader's type; widening a number here would change what callers can
    // read back.
    switch (holder.type & st::kTypeMask) {
        case st::kTypeBool:
            *out = *static_cast<const bool*>(v);
            break;
        case st::kTypeInt32:
            *out = *static_cast<const std::int32_t*>(v);
            break;
        case st::kTypeInt64:
            *out = *static_cast<const std::int64_t*>(v);
            break;
        case st::kTypeUInt32:
            *out = *static_cast<const std::uint32_t*>(v);
            break;
        case st::kTypeUInt64:
            *out = *static_cast<const std::uint64_t*>(v);
            break;
        case st::kTypeString:
            *out = std::string(static_cast<const zel::types::string_t*>(v)->view());
            break;
        case st::kTypeWString:
            *out = std::u16string(static_cast<const zel::types::wstring_t*>(v)->view());
            break;
        case st::kTypeBinary: {
            const auto& bytes = *static_cast<const zel::types::vector_t<std::uint8_t>*>(v);
            *out = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
            break;
        }
        case st::kTypeVariant: {
            const auto& variant = *static_cast<const Variant*>(v);
            // A Variant within a Variant cannot be stored, so the recursion below goes only one
            // level deep.
            if ((variant.type & st::kTypeMask) == st::kTypeVariant) return zel::eInvalidType;
            const void* inner = nullptr;
            switch (variant.type & st::kTypeMask) {
                case st::kTypeBool:
                    inner = &variant.number.boolean;
                    break;
                case st::kTypeInt32:
                    inner = &variant.number.int32;
                    break;
                case st::kTypeInt64:
                    inner = &variant.number.int64;
                    break;
                case st::kTypeUInt32:
                    inner = &variant.number.uint32;
                    break;
                case st::kTypeUInt64:
                    inner = &variant.number.uint64;
                    break;
                case st::kTypeString:
                    inner = &variant.text;
                    break;
                case st::kTypeWString:
                    inner = &variant.wideText;
                    break;
                case st::kTypeBinary:
                    inner = &variant.binary;
                    break;
                default:
                    return zel::eInvalidType;
            }
            // The inner member is treated like a plain holder of its type, so both ways of writing
            // give the same Payload. The const_cast is needed because TypedValue also serves for
            // reads and has a non-const pointer; PayloadFrom only reads through it.
            return PayloadFrom(TypedValue{variant.type, const_cast<void*>(inner)}, out);
        }
        default:
            return zel::eInvalidType;
    }
    return zel::sOk;
}

void AssignBytes(zel::types::vector_t<std::uint8_t>& target, const std::vector<std::uint8_t>& bytes) {
    target.clear();
    target.resize(bytes.size());
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(target.data(), bytes.data(), bytes.size());
}

// Clears every member first, so a Variant used for several reads keeps nothing of the last one:
// after a string and then a uint32, text is empty.
void FillVariant(const Payload& payload, Variant& variant) {
    variant.number = {};
    variant.text.clear();
    variant.wideText.clear();
    variant.binary.clear();
    // The lambda is instantiated once per alternative, and if constexpr drops the lines for other
    // types, which need not compile for this one.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) variant.number.boolean = v;
            if constexpr (std::is_same_v<T, std::int32_t>) variant.number.int32 = v;
            if constexpr (std::is_same_v<T, std::int64_t>) variant.number.int64 = v;
            if constexpr (std::is_same_v<T, std::uint32_t>) variant.number.uint32 = v;
            if constexpr (std::is_same_v<T, std::uint64_t>) variant.number.uint64 = v;
            if constexpr (std::is_same_v<T, std::string>) variant.text.assign(v);
            if constexpr (std::is_same_v<T, std::u16string>) variant.wideText.assign(v);
            if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) AssignBytes(variant.binary, v);
        },
        payload);
    variant.type = TypeOf(payload);
}

// Fills the holder's variable; the stored type must be the holder's unless it is a Variant.
zel::result_t ReadInto(const Payload& payload, const TypedValue& holder) {
    if (!holder.value) return zel::eInvalidArgument;
    const std::uint32_t type = holder.type & st::kTypeMask;
    if (type == st::kTypeVariant) {
        FillVariant(payload, *static_cast<Variant*>(holder.value));
        return zel::sOk;
    }
    // Numbers are not converted: a stored uint32 of 5 read through an int64 holder gives
    // eInvalidType although it would fit. A caller that does not know the stored type reads into a
    // Variant.
    if (type != TypeOf(payload)) return zel::eInvalidType;
    void* v = holder.value;
    // The check above has made sure that T is the holder's type, so the casts are valid. The last
    // branch takes bool and the integers.
    std::visit(
        [&](const auto& stored) {
            using T = std::decay_t<decltype(stored)>;
            if constexpr (std::is_same_v<T, std::string>)
                static_cast<zel::types::string_t*>(v)->assign(stored);
            else if constexpr (std::is_same_v<T, std::u16string>)
                static_cast<zel::types::wstring_t*>(v)->assign(stored);
            else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
                AssignBytes(*static_cast<zel::types::vector_t<std::uint8_t>*>(v), stored);
            else
                *static_cast<T*>(v) = stored;
        },
        payload);
    return zel::sOk;
}

// Runs an operation under the store lock; a storage whose sub-tree was removed answers
// eNotFound, and running out of memory becomes a result instead of an exception.
template <class F>
zel::result_t Locked(StoreCore& core, const Node& node, F&& operation) {
    // The removed flag is tested under the lock because another handle may remove this sub-tree at
    // any moment before it. The operation runs with the lock still held, so what it finds in the
    // node stays true until it returns.
    try {
        std::lock_guard lock(core.lock);
        if (node.removed) return zel::eNotFound;
        return operation();
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    } catch (const std::length_error&) {
        // Strings and vectors throw length_error when asked to grow beyond their maximum size; it
        // is reported like a failed allocation.
        return zel::eOutOfMemory;
    }
}

} // namespace

// Makes a new handle on each call, so opening one name twice gives two objects over the same Node.
// The shared pointers keep the node and the core alive as long as a handle exists, even after the
// node has left the tree.
zel::ComPtr<zel::IPersistentStorage> MakeStorage(std::shared_ptr<StoreCore> core,
                                                 std::shared_ptr<Node> node) {
    return zel::ComPtr<zel::IPersistentStorage>(new PersistentStorage(std::move(core), std::move(node)));
}

PersistentStorage::PersistentStorage(std::shared_ptr<StoreCore> core, std::shared_ptr<Node> node)
    : m_core(std::move(core)), m_node(std::move(node)) {}

zel::result_t PersistentStorage::GetStorageCount(std::uint32_t* count) {
    if (!count) return zel::eInvalidArgument;
    return Locked(*m_core, *m_node, [&] {
        *count = static_cast<std::uint32_t>(m_node->children.size());
        return zel::sOk;
    });
}

// The default value is kept apart from the named ones: it is not counted here and has no position.
zel::result_t PersistentStorage::GetValueCount(std::uint32_t* count) {
    if (!count) return zel::eInvalidArgument;
    return Locked(*m_core, *m_node, [&] {
        *count = static_cast<std::uint32_t>(m_node->values.size());
        return zel::sOk;
    });
}

// A position is an index into the present children. Removing the child at 0 moves the one at 1 to
// 0, so a loop that removes while it walks should go from the last position down.
zel::result_t PersistentStorage::OpenStorageAt(std::uint32_t position, zel::IPersistentStorage** storage) {
    if (!storage) return zel::eInvalidArgument;
    *storage = nullptr;
    return Locked(*m_core, *m_node, [&] {
        if (position >= m_node->children.size()) return zel::eOutOfRange;
        *storage = MakeStorage(m_core, m_node->children[position]).Detach();
        return zel::sOk;
    });
}

zel::result_t PersistentStorage::OpenStorage(const char* name, zel::IPersistentStorage** storage) {
    if (!storage) return zel::eInvalidArgument;
    *storage = nullptr;
    // An empty name stands for the default value in the value methods, but there is no such thing
    // among sub-storages, so it is refused.
    if (!name || !*name) return zel::eInvalidArgument;
    return Locked(*m_core, *m_node, [&] {
        auto found = FindNamed(m_node->children, name);
        if (found == m_node->children.end()) return zel::eNotFound;
        *storage = MakeStorage(m_core, *found).Detach();
        return zel::sOk;
    });
}

// Opens a child that already exists, with its content, instead of failing. Callers that want an
// empty one must call RemoveStorage first.
zel::result_t PersistentStorage::CreateStorage(const char* name, zel::IPersistentStorage** storage) {
    if (!storage) return zel::eInvalidArgument;
    *storage = nullptr;
    if (!name || !*name) return zel::eInvalidArgument;
    return Locked(*m_core, *m_node, [&] {
        auto found = FindNamed(m_node->children, name);
        std::shared_ptr<Node> child;
        if (found != m_node->children.end()) {
            child = *found;
        } else {
            m_node->children.reserve(m_node->children.size() + 1); // a failure here changes nothing
            // The new node gets its parent's service key and id. With the capacity reserved above,
            // push_back cannot fail, so a node the core has made is sure to enter the tree.
            child = m_core->NewNode(m_node->serviceKey, m_node->id, name);
            m_node->children.push_back(child);
        }
        *storage = MakeStorage(m_core, std::move(child)).Detach();
        return zel::sOk;
    });
}

zel::result_t PersistentStorage::RemoveStorage(const char* name) {
    if (!name || !*name) return zel::eInvalidArgument;
    return Locked(*m_core, *m_node, [&] {
        auto found = FindNamed(m_node->children, name);
        if (found == m_node->children.end()) return zel::eNotFound;
        // Erasing drops the tree's reference, which may be the last one, so this copy keeps the
        // node alive for Detach.
        std::shared_ptr<Node> child = *found;
        m_node->children.erase(found);
        m_core->Detach(*child);
        return zel::sOk;
    });
}

zel::result_t PersistentStorage::GetName(char* buffer, std::uint32_t* size) {
    return Locked(*m_core, *m_node, [&] { return CopyName(m_node->name, buffer, size); });
}

zel::result_t PersistentStorage::GetValueNameAt(std::uint32_t position, char* buffer, std::uint32_t* size) {
    // Checked ahead of CopyName, so a null size gives eInvalidArgument even when the position is
    // out of range too.
    if (!size) return zel::eInvalidArgument;
    return Locked(*m_core, *m_node, [&] {
        if (position >= m_node->values.size()) return zel::eOutOfRange;
        return CopyName(m_node->values[position].name, buffer, size);
    });
}

zel::result_t PersistentStorage::GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                            std::uint32_t /*reserved*/) {
    if (!value) return zel::eInvalidArgument;
    return Locked(*m_core, *m_node, [&] {
        if (position >= m_node->values.size()) return zel::eOutOfRange;
        // The type rules are those of GetValue: a holder of another type gets eInvalidType, and a
        // Variant takes whatever is stored.
        return ReadInto(m_node->values[position].payload, *value);
    });
}

zel::result_t PersistentStorage::SetValue(const char* name, const zel::storage::TypedValue* value,
                                          std::uint32_t /*reserved*/) {
    if (!name || !value) return zel::eInvalidArgument;
    // The caller's data is copied before the lock is taken, so a large value does not hold up
    // other threads, and a holder of a wrong type returns before anything is marked as changed.
    // This part lies outside Locked and needs its own handler for bad_alloc.
    try {
        Payload payload;
        if (const zel::result_t r = PayloadFrom(*value, &payload); ZEL_FAILED(r)) return r;
        return Locked(*m_core, *m_node, [&] {
            m_core->MarkChanged(m_node); // first: it may throw, the tree stays unchanged
            if (!*name) {
                m_node->defaultValue = std::move(payload);
            } else if (auto found = FindNamed(m_node->values, name); found != m_node->values.end()) {
                found->payload = std::move(payload); // keeps its position
            } else {
                // A new name goes to the end, so the positions of the present values do not move.
                m_node->values.push_back(Value{name, std::move(payload)});
            }
            return zel::sOk;
        });
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

zel::result_t PersistentStorage::RemoveValue(const char* name) {
    if (!name) return zel::eInvalidArgument;
    // The lookup comes before MarkChanged, so removing a value that does not exist gives eNotFound
    // and does not mark the node. MarkChanged still comes before the removal itself, for the same
    // reason as in SetValue.
    return Locked(*m_core, *m_node, [&] {
        if (!*name) {
            if (!m_node->defaultValue) return zel::eNotFound;
            m_core->MarkChanged(m_node);
            m_node->defaultValue.reset();
        } else {
            auto found = FindNamed(m_node->values, name);
            if (found == m_node->values.end()) return zel::eNotFound;
            m_core->MarkChanged(m_node);
            m_node->values.erase(found);
        }
        return zel::sOk;
    });
}

zel::result_t PersistentStorage::GetValue(const char* name, zel::storage::TypedValue* value,
                                          std::uint32_t /*reserved*/) {
    if (!name || !value) return zel::eInvalidArgument;
    // The result tells the two failures apart: eNotFound when there is no such value, eInvalidType
    // when it exists with another type than the holder's.
    return Locked(*m_core, *m_node, [&] {
        if (!*name) {
            if (!m_node->defaultValue) return zel::eNotFound;
            return ReadInto(*m_node->defaultValue, *value);
        }
        auto found = FindNamed(m_node->values, name);
        if (found == m_node->values.end()) return zel::eNotFound;
        return ReadInto(found->payload, *value);
    });
}

zel::result_t PersistentStorage::Flush() {
    // A storage whose sub-tree was removed still flushes the rest of the store.
    try {
        // Takes the lock directly, since Locked would answer eNotFound for a removed node. It is
        // held for the whole flush, so operations from other handles wait until the core is done.
        std::lock_guard lock(m_core->lock);
        return m_core->Flush();
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

} // namespace vq::host::store
