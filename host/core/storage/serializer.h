// The host serializer: moves records in and out of storage nodes by walking their descriptors'
// field tables. It is the only code of the host that reads field tables.
//
// Layout in a node, by field:
// - primitives are values named by the field name: 0x0f and 0x12 as uint32, 0x13 and 0x27 as
//   uint64 (a date-time as its plain value), 0x21 as a string, 0x40 as a UTF-16 string, 0x26 as
//   a boolean;
// - embedded records are child nodes named by the field name;
// - vectors are child nodes named by the field name holding values (primitive elements) or
//   child nodes (record elements) named "0", "1", ...
// Reading takes a signed value for 0x12 and 0x13 too, but refuses a negative one (eInvalidType):
// those members are unsigned. Reading leaves a field the node lacks untouched; a vector that is present
// replaces the whole vector. A read either succeeds or leaves the record unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "host/core/host_object.h"
#include "zel/rtl/serialization.h"
#include "zel/services/serializer.h"
#include "zel/services/tracer.h"

namespace vq::host {

// Descriptors of the record types that records embed by value: their fields name the nested
// type only by its record identifier. Thread-safe. A registered descriptor must stay valid for
// as long as the registry is used (a descriptor of a library stays valid until it is unloaded).
class DescriptorRegistry {
public:
    // Registers the descriptor and the element records of its record vectors. eFound when another
    // descriptor already has the identifier (the first one stays).
    zel::result_t Register(const zel::SerObjDescriptor* descriptor);
    const zel::SerObjDescriptor* Find(zel::types::serid_t id) const;

private:
    zel::result_t RegisterLocked(const zel::SerObjDescriptor* descriptor);

    mutable std::mutex m_lock;
    std::unordered_map<zel::types::serid_t, const zel::SerObjDescriptor*> m_descriptors;
};

// Records nest at most this deep (embedded records and record vectors); deeper data or
// descriptors fail with eOutOfRange instead of exhausting the stack.
inline constexpr std::uint32_t kSerializerMaxNesting = 256;

class Serializer final : public HostObject<zel::ISerializer> {
public:
    // The allocator serves Deserialize calls that ask for a new record; it may be null.
    explicit Serializer(std::shared_ptr<DescriptorRegistry> descriptors = nullptr,
                        zel::IAllocator* allocator = nullptr);

    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    // Checks the descriptor first (see Validate): a descriptor this serializer cannot walk writes
    // nothing. Failures of the node are returned as they come (the node may hold part of the record).
    zel::result_t ZEL_CALL Serialize(zel::IStorageNode* node, const void* record,
                                     const zel::SerObjDescriptor* descriptor) override;
    zel::result_t ZEL_CALL Reserved5() override { return zel::eNotImplemented; }
    // Reads into a copy made with the descriptor's helper and moves it over *record on success.
    // A null *record: a new record is created with the allocator (eInvalidArgument without one)
    // and handed out only on success; the caller frees it with Destroy and the allocator.
    // A value of the wrong type, or a vector with a missing element: eInvalidType.
    zel::result_t ZEL_CALL Deserialize(zel::IStorageNode* node, void** record,
                                       const zel::SerObjDescriptor* descriptor) override;

    // Whether every field of the descriptor and of the records it nests can be walked:
    // eNotSupported for an unknown type code or flags, eMetaInfoNotFound for an embedded record
    // type that is not registered, eInvalidArgument for a malformed table (no name, a size that
    // does not match the type, a member outside the record, a missing helper).
    zel::result_t Validate(const zel::SerObjDescriptor* descriptor) const;

    DescriptorRegistry& Descriptors() const { return *m_descriptors; }

private:
    std::shared_ptr<DescriptorRegistry> m_descriptors;
    zel::ComPtr<zel::IAllocator> m_allocator;
};

} // namespace vq::host
