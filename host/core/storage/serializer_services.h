// Wires the host's record services into a service locator: the serializer (0x16fb48d6), the
// JSON storage factory (0x2d52630a) and the serializable data storage factory (0x6e70fd8a).
#pragma once

#include "host/core/service_locator.h"
#include "host/core/storage/json_storage.h"
#include "host/core/storage/serializable_data_storage.h"
#include "host/core/storage/serializer.h"

namespace vq::host {

struct StorageServices {
    zel::ComPtr<Serializer> serializer;
    zel::ComPtr<JsonStorageFactory> jsonStorageFactory;
    zel::ComPtr<SerializableDataStorageFactory> dataStorageFactory;

    // Where the descriptors of embedded record types go before records that embed them move.
    DescriptorRegistry& Descriptors() const { return serializer->Descriptors(); }
};

// Creates the three services and registers them, replacing earlier entries of those ids. The
// serializer creates records with the locator's allocator when one is registered.
StorageServices RegisterStorageServices(ServiceLocator& locator);

} // namespace vq::host
