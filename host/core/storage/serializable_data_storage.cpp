/*
 * Turns a UTF-16 name into the UTF-8 key of a sub-storage, wraps that sub-storage as a storage
 * node and hands node, record and descriptor to the serializer. Reading opens an existing
 * sub-storage, writing removes and recreates it, and the existence test only opens it. These
 * bodies run inside Guarded, so exceptions become result codes before they reach the caller. The
 * factory passes its own serializer to each data storage it creates, so they all resolve record
 * types alike.
 */
#include "host/core/storage/serializable_data_storage.h"

#include <new>
#include <string>
#include <string_view>

#include "host/core/storage/node_persistent.h"
#include "host/core/storage/node_text.h"
#include "zel/system/utf.h"

namespace vq::host {

namespace {

// The UTF-8 name of a sub-storage; a null, empty or ill-formed name is refused.
zel::result_t StorageName(const char16_t* nodeName, std::string& name) {
    // Must precede the view, whose constructor would read through a null pointer to find the
    // length.
    if (nodeName == nullptr) return zel::eInvalidArgument;
    const std::u16string_view text(nodeName);
    if (text.empty() || !node_text::IsValidUtf16(text)) return zel::eInvalidArgument;
    name = zel::system::Utf16ToUtf8(text);
    return zel::sOk;
}

// A null record is refused here because the serializer would take it as a request to allocate a
// new one.
bool Usable(const zel::TypedRecord* data) {
    return data != nullptr && data->record != nullptr && data->descriptor != nullptr;
}

template <class F>
zel::result_t Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Caught ahead of the catch-all, which would otherwise report a lack of memory as
        // eUnexpected.
        return zel::eOutOfMemory;
    } catch (...) {
        return zel::eUnexpected;
    }
}

} // namespace

SerializableDataStorage::SerializableDataStorage(zel::IPersistentStorage* storage,
                                                 zel::ComPtr<Serializer> serializer)
    : m_storage(storage), m_serializer(std::move(serializer)) {}

zel::result_t SerializableDataStorage::GetData(const char16_t* nodeName, const zel::TypedRecord* data) {
    if (!Usable(data)) return zel::eInvalidArgument;
    return Guarded([&] {
        std::string name;
        zel::result_t result = StorageName(nodeName, name);
        if (ZEL_FAILED(result)) return result;
        zel::ComPtr<zel::IPersistentStorage> sub;
        result = m_storage->OpenStorage(name.c_str(), sub.Ref());
        if (ZEL_FAILED(result)) return result;
        zel::ComPtr<zel::IStorageNode> node;
        result = OpenPersistentStorageNode(sub.Get(), node.Ref());
        if (ZEL_FAILED(result)) return result;
        // Deserialize takes the address of a pointer; since this one is not null, it fills the
        // caller's record in place.
        void* record = data->record;
        return m_serializer->Deserialize(node.Get(), &record, data->descriptor);
    });
}

zel::result_t SerializableDataStorage::SetData(const char16_t* nodeName, const zel::TypedRecord* data) {
    if (!Usable(data)) return zel::eInvalidArgument;
    return Guarded([&] {
        std::string name;
        zel::result_t result = StorageName(nodeName, name);
        if (ZEL_FAILED(result)) return result;
        // Refuse before touching what is stored.
        result = m_serializer->Validate(data->descriptor);
        if (ZEL_FAILED(result)) return result;
        result = m_storage->RemoveStorage(name.c_str());
        // On the first write under a name there is nothing to remove, so eNotFound counts as
        // success.
        if (ZEL_FAILED(result) && result != zel::eNotFound) return result;
        zel::ComPtr<zel::IPersistentStorage> sub;
        result = m_storage->CreateStorage(name.c_str(), sub.Ref());
        if (ZEL_FAILED(result)) return result;
        zel::ComPtr<zel::IStorageNode> node;
        result = OpenPersistentStorageNode(sub.Get(), node.Ref());
        if (ZEL_SUCCEEDED(result))
            result = m_serializer->Serialize(node.Get(), data->record, data->descriptor);
        // The result of this clean-up is dropped so the caller gets the code of the failure that
        // caused it.
        if (ZEL_FAILED(result)) m_storage->RemoveStorage(name.c_str());
        return result;
    });
}

zel::result_t SerializableDataStorage::HasData(const char16_t* nodeName) {
    return Guarded([&] {
        std::string name;
        zel::result_t result = StorageName(nodeName, name);
        if (ZEL_FAILED(result)) return result;
        zel::ComPtr<zel::IPersistentStorage> sub;
        result = m_storage->OpenStorage(name.c_str(), sub.Ref());
        // A missing sub-storage is an answer here, not an error; other failures go back unchanged.
        if (result == zel::eNotFound) return zel::sFalse;
        return ZEL_FAILED(result) ? result : zel::sOk;
    });
}

zel::result_t SerializableDataStorageFactory::CreateSerializableDataStorage(
    zel::IPersistentStorage* storage, zel::ISerializableDataStorage** dataStorage) {
    if (dataStorage == nullptr) return zel::eInvalidArgument;
    *dataStorage = nullptr;
    if (storage == nullptr) return zel::eInvalidArgument;
    // The out-pointer is already null at this point, so a failed allocation leaves null behind; on
    // success Detach passes the new object's reference to the caller.
    return Guarded([&] {
        *dataStorage = MakeObject<SerializableDataStorage>(storage, m_serializer).Detach();
        return zel::sOk;
    });
}

} // namespace vq::host
