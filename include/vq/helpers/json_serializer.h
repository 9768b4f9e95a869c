// Reads one node record out of a JSON text and writes one record into it as a node, leaving the
// other members as they are. No JSON parsing happens here: the text is wrapped in a memory stream,
// the host's JSON storage opens a document over it and the host's serializer moves the record in
// or out of a node through the record's descriptor.
#pragma once

#include <cstdint>
#include <utility>

#include "zel/rtl/base.h"
#include "zel/rtl/check.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/memory_io.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/object.h"
#include "zel/rtl/serialization.h"
#include "zel/rtl/trace.h"
#include "zel/rtl/types.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"

namespace vq::helpers {

class JsonSerializer : public zel::IObject {
public:
    using Interfaces = zel::object::Ifaces<zel::IObject>;
    using StoragePtr = zel::ComPtr<zel::IStorageNode>;

    // Throws CheckResultFailedException ("Expression failed") with the locator's code when the
    // serializer or the JSON storage factory cannot be obtained.
    JsonSerializer(zel::IServiceLocator* locator, zel::ITracer* tracer)
        : m_locator(locator), m_tracer(tracer) {
        ZEL_THROW_IF_FAILED(zel::GetInterface(locator, m_serializer.Ref()));
        ZEL_THROW_IF_FAILED(zel::GetInterface(locator, m_factory.Ref()));
    }

    // A new serializer holding the creation reference; throws as the constructor does.
    static zel::ComPtr<JsonSerializer> Create(zel::IServiceLocator* locator, zel::ITracer* tracer) {
        return zel::CreateRefCountedObject<JsonSerializer, JsonSerializer>(locator, tracer);
    }

    // A JSON storage over `data`; what the storage writes back lands in `data` itself, so the
    // string must outlive the storage.
    zel::result_t OpenStorage(zel::types::string_t& data, StoragePtr& storage) {
        zel::ComPtr<zel::IIO> io;
        zel::result_t result =
            zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, io.Ref());
        if (ZEL_FAILED(result)) {
            return Failed(
                result, __LINE__,
                "zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(data, io.Ref())");
        }
        result = m_factory->OpenJsonStorage(io.Get(), false, &m_settings, storage.Ref());
        if (ZEL_FAILED(result))
            return Failed(result, __LINE__,
                          "m_factory->OpenJsonStorage(io, false, &m_settings, storage.Ref())");
        return zel::sOk;
    }

    // OpenStorage whose failure is also traced as a failed check of the opening call.
    zel::result_t OpenTextStorage(zel::types::string_t& data, StoragePtr& storage) {
        ZEL_RETURN_IF_FAILED(m_tracer, OpenStorage(data, storage));
        return zel::sOk;
    }

    // sFalse, container untouched, for an empty text or "{}".
    template <class T>
    zel::result_t DeserializeNode(zel::types::string_t& data, const char* nodeName, T* container) {
        if (data.empty() || data.view() == "{}") {
            ZEL_TRACE(m_tracer, zel::trace::kDetail) << "vq::helpers::JsonSerializer::DeserializeNode"
                                                     << " empty data";
            return zel::sFalse;
        }
        StoragePtr storage;
        const zel::result_t opened = OpenTextStorage(data, storage);
        if (ZEL_FAILED(opened)) return opened;
        const zel::result_t result = DeserializeNode(storage, nodeName, container);
        ZEL_RETURN_IF_FAILED(m_tracer, result);
        return result;
    }

    // sFalse, container untouched, when the storage has no member of that name.
    template <class T>
    zel::result_t DeserializeNode(const StoragePtr& storage, const char* nodeName, T* container) {
        ZEL_RETURN_IF_FALSE(m_tracer, !!storage, "invalid storage", zel::eInvalidArgument);
        ZEL_RETURN_IF_FALSE(m_tracer, !!container, "invalid container", zel::eInvalidArgument);
        StoragePtr storageNode;
        // A null name is never handed to the host: no member can have it.
        const zel::result_t result =
            nodeName != nullptr ? storage->OpenNode(nodeName, storageNode.Ref()) : zel::eNotFound;
        if (result == zel::eNotFound || result == zel::ePathNotFound) {
            ZEL_TRACE(m_tracer, zel::trace::kDetail) << "vq::helpers::JsonSerializer::DeserializeNode"
                                                     << " not found node:" << nodeName;
            return zel::sFalse;
        }
        ZEL_RETURN_IF_FAILED(m_tracer, result);
        ZEL_RETURN_IF_FAILED(m_tracer, Deserialize(storageNode, container));
        return zel::sOk;
    }

    // Reads the node into `container`; on failure the container keeps every value it had.
    template <class T>
    zel::result_t Deserialize(const StoragePtr& storageNode, T* container) {
        zel::IStorageNode* const storage = storageNode.Get();
        ZEL_RETURN_IF_FALSE(m_tracer, !!storage, "invalid storage", zel::eInvalidArgument);
        ZEL_RETURN_IF_FALSE(m_tracer, !!container, "invalid container", zel::eInvalidArgument);
        // The host fills a copy, so a read that fails half-way cannot leave a mixed record.
        T copy(*container);
        void* containerPtr = &copy;
        const zel::result_t result =
            m_serializer->Deserialize(storage, &containerPtr, zel::SerObjDescriptorImpl<T>::GetDescriptor());
        if (ZEL_FAILED(result)) {
            return Failed(result, __LINE__,
                          "m_serializer->Deserialize(storage, &containerPtr, "
                          "zel::SerObjDescriptorImpl<T>::GetDescriptor())");
        }
        *container = std::move(copy);
        return zel::sOk;
    }

    // Replaces the member `nodeName` of an opened storage with `container`.
    template <class T>
    zel::result_t SerializeNode(const T* container, const StoragePtr& storage, const char* nodeName) {
        ZEL_RETURN_IF_FALSE(m_tracer, !!storage, "invalid storage", zel::eInvalidArgument);
        ZEL_RETURN_IF_FALSE(m_tracer, !!nodeName, "invalid node name", zel::eInvalidArgument);
        // Removing first replaces the member instead of adding a second one; absent is fine.
        static_cast<void>(storage->RemoveNode(nodeName));
        StoragePtr storageNode;
        ZEL_RETURN_IF_FAILED(m_tracer, storage->AppendNode(nodeName, storageNode.Ref()));
        ZEL_RETURN_IF_FAILED(m_tracer, Serialize(container, storageNode));
        return zel::sOk;
    }

    // Writes `container` into the node and flushes the document back to its stream.
    template <class T>
    zel::result_t Serialize(const T* container, const StoragePtr& storageNode) {
        zel::IStorageNode* const storage = storageNode.Get();
        ZEL_RETURN_IF_FALSE(m_tracer, !!storage, "invalid storage", zel::eInvalidArgument);
        ZEL_RETURN_IF_FALSE(m_tracer, !!container, "invalid container", zel::eInvalidArgument);
        const zel::result_t result =
            m_serializer->Serialize(storage, container, zel::SerObjDescriptorImpl<T>::GetDescriptor());
        if (ZEL_FAILED(result)) {
            return Failed(
                result, __LINE__,
                "m_serializer->Serialize(storage, container, zel::SerObjDescriptorImpl<T>::GetDescriptor())");
        }
        ZEL_RETURN_IF_FAILED(m_tracer, storage->Flush());
        return zel::sOk;
    }

private:
    // Check failure for a call whose text differs from the code that makes it.
    zel::result_t Failed(zel::result_t result, std::int32_t line, const char* expression) const noexcept {
        return zel::check::Succeeded(m_tracer.Get(), result, __FILE__, line, expression);
    }

    zel::ComPtr<zel::IServiceLocator> m_locator;
    zel::ComPtr<zel::ITracer> m_tracer;
    zel::ComPtr<zel::ISerializer> m_serializer;
    zel::ComPtr<zel::IJsonStorageFactory> m_factory;
    zel::JsonStorageSettings m_settings{0xFFFFFFFF, 0xFFFFFFFF, 0};
};

} // namespace vq::helpers
