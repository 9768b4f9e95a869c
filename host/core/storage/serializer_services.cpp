/*
 * Builds the serializer first, because the data storage factory is constructed around it, then
 * puts the objects into the locator under their interface ids. The returned struct holds the same
 * objects by concrete type, which lets the caller reach the serializer's descriptors.
 */
#include "host/core/storage/serializer_services.h"

#include "zel/services/tracer.h"

namespace vq::host {

StorageServices RegisterStorageServices(ServiceLocator& locator) {
    zel::ComPtr<zel::IAllocator> allocator;
    // A locator without an allocator is accepted; the serializer then gets null.
    if (ZEL_FAILED(locator.GetInterface(zel::IAllocator::IID, 0, allocator.RefVoid()))) allocator = nullptr;

    StorageServices services;
    services.serializer = MakeObject<Serializer>(nullptr, allocator.Get());
    services.jsonStorageFactory = MakeObject<JsonStorageFactory>();
    services.dataStorageFactory = MakeObject<SerializableDataStorageFactory>(services.serializer);

    locator.Replace(zel::ISerializer::IID, static_cast<zel::ISerializer*>(services.serializer.Get()));
    locator.Replace(zel::IJsonStorageFactory::IID,
                    static_cast<zel::IJsonStorageFactory*>(services.jsonStorageFactory.Get()));
    locator.Replace(zel::ISerializableDataStorageFactory::IID,
                    static_cast<zel::ISerializableDataStorageFactory*>(services.dataStorageFactory.Get()));
    return services;
}

} // namespace vq::host
