// Typed records stored under UTF-16 node names inside a persistent storage: each record lives in
// the sub-storage of that name, laid out by the serializer.
#pragma once

#include "host/core/host_object.h"
#include "host/core/storage/serializer.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"

namespace vq::host {

class SerializableDataStorage final : public HostObject<zel::ISerializableDataStorage> {
public:
    SerializableDataStorage(zel::IPersistentStorage* storage, zel::ComPtr<Serializer> serializer);

    // Fills the record from the node; eNotFound (record untouched) when nothing is stored. A
    // stored record that does not read fails with the serializer's code, record untouched.
    zel::result_t ZEL_CALL GetData(const char16_t* nodeName, const zel::TypedRecord* data) override;
    // Replaces whatever is stored under the name with the record, in a fresh sub-storage so no
    // field of an earlier record stays. A descriptor the serializer cannot walk changes nothing;
    // a write that fails half-way removes the node rather than leave a partial record.
    // Not durable until the persistent storage is flushed.
    zel::result_t ZEL_CALL SetData(const char16_t* nodeName, const zel::TypedRecord* data) override;
    zel::result_t ZEL_CALL Reserved5() override { return zel::eNotImplemented; }
    // sOk when a record is stored under the name, sFalse when not, or the storage's failure.
    zel::result_t ZEL_CALL HasData(const char16_t* nodeName) override;

private:
    zel::ComPtr<zel::IPersistentStorage> m_storage;
    zel::ComPtr<Serializer> m_serializer;
};

class SerializableDataStorageFactory final : public HostObject<zel::ISerializableDataStorageFactory> {
public:
    explicit SerializableDataStorageFactory(zel::ComPtr<Serializer> serializer)
        : m_serializer(std::move(serializer)) {}

    zel::result_t ZEL_CALL CreateSerializableDataStorage(
        zel::IPersistentStorage* storage, zel::ISerializableDataStorage** dataStorage) override;

private:
    zel::ComPtr<Serializer> m_serializer;
};

} // namespace vq::host
