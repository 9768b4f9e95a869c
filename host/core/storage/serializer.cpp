/*
 * Converts records between memory and storage nodes without knowing their C++ types, steered by
 * the field tables in their descriptors. Classify checks one table entry and sorts it into a Kind;
 * validation, writing and reading all go through it and so accept the same fields. Serializer
 * validates the whole descriptor before it touches a node or a record, then a Walker recurses
 * through nested records and vectors. Embedded record types must be in the DescriptorRegistry by
 * then, while record vectors bring their element descriptor along.
 */
#include "host/core/storage/serializer.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "zel/system/datetime/datetime.h"

namespace vq::host {

namespace {

namespace st = zel::storage;
namespace ser = zel::ser;

// A table without its end entry would be read past its end; no real record has this many fields.
constexpr std::size_t kMaxFields = 65536;

// Zero marks an unknown code, which Classify turns into eNotSupported. A code added here also
// needs a case in WritePrimitive and ReadPrimitive; without one it would pass validation and then
// fail in the middle of a walk.
std::uint32_t PrimitiveSize(std::uint32_t code) {
    switch (code) {
        case ser::kTypeUInt8:
            return 1;
        case ser::kTypeInt32:
            return 4;
        case ser::kTypeInt64:
            return 8;
        case ser::kTypeString:
            return sizeof(zel::types::string_t);
        case ser::kTypeBool:
            return 1;
        case ser::kTypeDateTime:
            return sizeof(zel::datetime::DateTime);
        case ser::kTypeWString:
            return sizeof(zel::types::wstring_t);
        default:
            return 0;
    }
}

enum class Kind { Primitive, Record, PrimitiveVector, RecordVector };

// What Classify found out about one entry. Pointers that do not apply to the kind stay null, and
// ValidateRecord relies on that: a null nested means there is no record type to descend into.
struct Field {
    const zel::SerFieldDescriptor* entry = nullptr;
    Kind kind = Kind::Primitive;
    const zel::SerObjDescriptor* nested = nullptr; // Record, RecordVector
    const zel::SerVectorHelper* vector = nullptr;  // PrimitiveVector, RecordVector
};

// The sum is made in 64 bits so it cannot wrap: in 32 bits, offset 0xfffffffc plus size 8 would
// come to 4 and pass as inside a 16-byte record.
bool Inside(const zel::SerFieldDescriptor& entry, std::uint64_t size, const zel::SerObjDescriptor& owner) {
    return std::uint64_t{entry.offset} + size <= owner.size;
}

// Calls `visit(entry)` for every field; eInvalidArgument for a table without its end.
template <class Visit>
zel::result_t ForEachField(const zel::SerObjDescriptor& descriptor, Visit&& visit) {
    const zel::SerFieldDescriptor* entry = descriptor.fields;
    // The end entry counts towards the limit: a table of 65535 fields and its end passes, while
    // with 65536 fields the end is never reached.
    for (std::size_t i = 0; i < kMaxFields; ++i, ++entry) {
        if (entry->IsTableEnd()) return zel::sOk;
        const zel::result_t result = visit(*entry);
        // The first failure stops the walk and is returned as it is, so later fields are not
        // visited.
        if (ZEL_FAILED(result)) return result;
    }
    return zel::eInvalidArgument;
}

// Checks one entry against the record that owns it. The size in the table and the size implied by
// the type must agree, because the walk copies by type at base plus offset and would otherwise
// touch neighbouring members.
zel::result_t Classify(const zel::SerFieldDescriptor& entry, const zel::SerObjDescriptor& owner,
                       const DescriptorRegistry* registry, Field& out) {
    // Resets every member, so no pointer from an earlier entry survives in a reused Field.
    out = Field{&entry};
    if (entry.name == nullptr) return zel::eInvalidArgument;
    // Measured on byte elements but applied to vectors of every element type, so it relies on
    // vector_t having the same size whatever it holds.
    constexpr std::uint32_t kVectorSize = sizeof(zel::types::vector_t<std::uint8_t>);
    switch (entry.flags) {
        case ser::kFlagPrimitive: {
            const std::uint32_t size = PrimitiveSize(entry.type);
            if (size == 0) return zel::eNotSupported;
            if (entry.size != size || !Inside(entry, size, owner)) return zel::eInvalidArgument;
            out.kind = Kind::Primitive;
            return zel::sOk;
        }
        case ser::kFlagVector: {
            const std::uint32_t size = PrimitiveSize(entry.type);
            if (size == 0) return zel::eNotSupported;
            out.vector = entry.VectorHelper();
            std::uint32_t elementSize = 0;
            // The null test has to come before the helper is called. The element size must match
            // too: with a 4-byte code and 8-byte elements, only half of each element would be
            // moved.
            if (out.vector == nullptr || entry.size != kVectorSize || !Inside(entry, kVectorSize, owner) ||
                ZEL_FAILED(out.vector->GetElementSize(&elementSize)) || elementSize != size)
                return zel::eInvalidArgument;
            out.kind = Kind::PrimitiveVector;
            return zel::sOk;
        }
        case ser::kFlagRecordVector: {
            out.vector = entry.VectorHelper();
            std::uint32_t elementSize = 0;
            // The order counts: GetElementDescriptor fills nested, which the later terms then read
            // for its identifier and size.
            if (out.vector == nullptr || entry.size != kVectorSize || !Inside(entry, kVectorSize, owner) ||
                ZEL_FAILED(out.vector->GetElementDescriptor(&out.nested)) || out.nested == nullptr ||
                out.nested->id != entry.type || ZEL_FAILED(out.vector->GetElementSize(&elementSize)) ||
                elementSize != out.nested->size)
                return zel::eInvalidArgument;
            out.kind = Kind::RecordVector;
            return zel::sOk;
        }
        // Both flags mean a record lying inside its owner at the entry's offset, so they are
        // walked alike.
        case ser::kFlagEmbeddedRecord:
        case ser::kFlagRecord: {
            // The field names its type only by identifier.
            out.nested = registry != nullptr ? registry->Find(entry.type) : nullptr;
            if (out.nested == nullptr) return zel::eMetaInfoNotFound;
            if (!Inside(entry, out.nested->size, owner)) return zel::eInvalidArgument;
            out.kind = Kind::Record;
            return zel::sOk;
        }
        default:
            return zel::eNotSupported;
    }
}

// Tests exactly the pointers used later without a check: ForEachField reads through fields, and
// Deserialize calls the helper.
bool WellFormed(const zel::SerObjDescriptor* descriptor) {
    return descriptor != nullptr && descriptor->fields != nullptr && descriptor->helper != nullptr;
}

// Walks the type graph depth first. The list is shared by the whole recursion, so a type reached
// by several paths is checked once.
zel::result_t ValidateRecord(const zel::SerObjDescriptor* descriptor, const DescriptorRegistry* registry,
                             std::uint32_t nesting, std::vector<const zel::SerObjDescriptor*>& checked) {
    if (!WellFormed(descriptor)) return zel::eInvalidArgument;
    for (const auto* done : checked)
        if (done == descriptor) return zel::sOk; // also ends the walk of a type that nests itself
    // The outermost record is level 0, so level 256 still passes and level 257 is refused.
    if (nesting > kSerializerMaxNesting) return zel::eOutOfRange;
    // Must come before the fields are walked. A record holding a vector of its own type then finds
    // itself in the list and stops; added afterwards, it would recurse up to the nesting limit and
    // fail.
    checked.push_back(descriptor);
    return ForEachField(*descriptor, [&](const zel::SerFieldDescriptor& entry) {
        Field field;
        const zel::result_t result = Classify(entry, *descriptor, registry, field);
        if (ZEL_FAILED(result) || field.nested == nullptr) return result;
        return ValidateRecord(field.nested, registry, nesting + 1, checked);
    });
}

// Plain decimal without padding: the eleventh element is "10". Writing and reading both take
// element names from here, so a change would make stored vectors unreadable.
std::string IndexName(std::uint32_t index) { return std::to_string(index); }

// Copies bytes instead of dereferencing a cast pointer, so neither the alignment of the place nor
// the real type of the member matters. T must be trivially copyable.
template <class T>
T Load(const void* place) {
    T value;
    std::memcpy(&value, place, sizeof(T));
    return value;
}

template <class T>
void Store(void* place, T value) {
    std::memcpy(place, &value, sizeof(T));
}

// The type code is all that tells the node what the pointer refers to, so it must match T; the
// compiler does not check this.
template <class T>
zel::result_t Put(zel::IStorageNode& node, const char* name, std::uint32_t type, T* value) {
    const st::TypedValue holder = st::ByRef(type, value);
    return node.SetValue(name, &holder, 0);
}

// The node writes its result through the pointer in the holder, so the value arrives in the
// caller's variable.
template <class T>
zel::result_t Get(zel::IStorageNode& node, const char* name, std::uint32_t type, T* value) {
    st::TypedValue holder = st::ByRef(type, value);
    return node.GetValue(name, &holder, 0);
}

zel::result_t WritePrimitive(zel::IStorageNode& node, const char* name, std::uint32_t code,
                             const void* place) {
    switch (code) {
        case ser::kTypeUInt8: {
            // Widened because bytes are stored as uint32; ReadPrimitive checks the range on the
            // way back.
            std::uint32_t value = Load<std::uint8_t>(place);
            return Put(node, name, st::kTypeUInt32, &value);
        }
        case ser::kTypeInt32: {
            auto value = Load<std::uint32_t>(place);
            return Put(node, name, st::kTypeUInt32, &value);
        }
        // A date-time is moved as its raw 64 bits, which works only as long as DateTime is exactly
        // that wide.
        case ser::kTypeInt64:
        case ser::kTypeDateTime: {
            auto value = Load<std::uint64_t>(place);
            return Put(node, name, st::kTypeUInt64, &value);
        }
        case ser::kTypeBool: {
            // Loaded as a number because a byte other than 0 or 1 is not a valid bool; a 2 in
            // memory is thus stored as true.
            bool value = Load<std::uint8_t>(place) != 0;
            return Put(node, name, st::kTypeBool, &value);
        }
        case ser::kTypeString:
            return Put(node, name, st::kTypeString,
                       const_cast<zel::types::string_t*>(static_cast<const zel::types::string_t*>(place)));
        case ser::kTypeWString:
            return Put(node, name, st::kTypeWString,
                       const_cast<zel::types::wstring_t*>(static_cast<const zel::types::wstring_t*>(place)));
        default:
            return zel::eNotSupported;
    }
}

// A 32- or 64-bit member may have been stored signed (a JSON number is). Every such member of the
// records is unsigned, so a negative value is of the wrong type: read as its bits, -1 would be a
// limit of 4294967295.
template <class U, class S>
zel::result_t GetEitherSign(zel::IStorageNode& node, const char* name, std::uint32_t unsignedType,
                            std::uint32_t signedType, U& out) {
    zel::result_t result = Get(node, name, unsignedType, &out);
    // Only a type mismatch leads to the second attempt. eNotFound must get through unchanged,
    // since Read takes it for an absent field.
    if (result != zel::eInvalidType) return result;
    S value = 0;
    // Returns the code of the first attempt: a stored signed 5 is accepted as 5, while a stored -1
    // ends in eInvalidType.
    if (ZEL_FAILED(Get(node, name, signedType, &value)) || value < 0) return result;
    out = static_cast<U>(value);
    return zel::sOk;
}

// eNotFound when the node has no value of that name; the member is untouched on any failure
// except for strings, which are only ever read into a scratch copy of the record.
zel::result_t ReadPrimitive(zel::IStorageNode& node, const char* name, std::uint32_t code, void* place) {
    switch (code) {
        case ser::kTypeUInt8: {
            std::uint32_t value = 0;
            const zel::result_t result = Get(node, name, st::kTypeUInt32, &value);
            if (ZEL_FAILED(result)) return result;
            // Refused rather than cut down: a stored 300 would otherwise become 44.
            if (value > 0xff) return zel::eInvalidType;
            Store(place, static_cast<std::uint8_t>(value));
            return zel::sOk;
        }
        case ser::kTypeInt32: {
            std::uint32_t value = 0;
            const zel::result_t result = GetEitherSign<std::uint32_t, std::int32_t>(
                node, name, st::kTypeUInt32, st::kTypeInt32, value);
            // Stored only on success; the zero in the local would otherwise overwrite the member
            // when the value is absent.
            if (ZEL_SUCCEEDED(result)) Store(place, value);
            return result;
        }
        case ser::kTypeInt64:
        case ser::kTypeDateTime: {
            std::uint64_t value = 0;
            const zel::result_t result = GetEitherSign<std::uint64_t, std::int64_t>(
                node, name, st::kTypeUInt64, st::kTypeInt64, value);
            if (ZEL_SUCCEEDED(result)) Store(place, value);
            return result;
        }
        case ser::kTypeBool: {
            bool value = false;
            const zel::result_t result = Get(node, name, st::kTypeBool, &value);
            if (ZEL_SUCCEEDED(result)) Store(place, static_cast<std::uint8_t>(value ? 1 : 0));
            return result;
        }
        case ser::kTypeString:
            return Get(node, name, st::kTypeString, static_cast<zel::types::string_t*>(place));
        case ser::kTypeWString:
            return Get(node, name, st::kTypeWString, static_cast<zel::types::wstring_t*>(place));
        default:
            return zel::eNotSupported;
    }
}

// A missing child node may be reported by either code, whereas Read compares missing values with
// eNotFound alone.
bool Absent(zel::result_t result) { return result == zel::eNotFound || result == zel::ePathNotFound; }

// Holds no state but a registry pointer it does not own; the Serializer keeps the registry alive
// during the call. Each nested record or record element takes one more level of recursion. Entries
// are classified again at each visit because validation keeps no Field.
class Walker {
public:
    explicit Walker(const DescriptorRegistry* registry) : m_registry(registry) {}

    // Writes the fields in table order straight into the node. A failure stops at once, and what
    // was written before it stays.
    zel::result_t Write(zel::IStorageNode& node, const std::byte* base,
                        const zel::SerObjDescriptor& descriptor, std::uint32_t nesting) const {
        // Needed even after validation: a type with a vector of itself passes there, but its data
        // can nest to any depth.
        if (nesting > kSerializerMaxNesting) return zel::eOutOfRange;
        return ForEachField(descriptor, [&](const zel::SerFieldDescriptor& entry) {
            Field field;
            zel::result_t result = Classify(entry, descriptor, m_registry, field);
            if (ZEL_FAILED(result)) return result;
            const std::byte* member = base + entry.offset;
            if (field.kind == Kind::Primitive) return WritePrimitive(node, entry.name, entry.type, member);

            zel::ComPtr<zel::IStorageNode> child;
            // Appended before the size is known, so an empty vector still leaves an empty child.
            // Reading that child empties the vector, whereas a missing child would leave the old
            // elements in place.
            result = node.AppendNode(entry.name, child.Ref());
            if (ZEL_FAILED(result)) return result;
            if (field.kind == Kind::Record) return Write(*child, member, *field.nested, nesting + 1);

            // The helper takes non-const pointers; only GetSize and GetAt are called on the vector
            // here.
            void* vector = const_cast<std::byte*>(member);
            std::uint32_t count = 0;
            result = field.vector->GetSize(vector, &count);
            for (std::uint32_t i = 0; ZEL_SUCCEEDED(result) && i < count; ++i) {
                void* element = nullptr;
                result = field.vector->GetAt(vector, i, &element);
                if (ZEL_FAILED(result)) break;
                const std::string name = IndexName(i);
                if (field.kind == Kind::PrimitiveVector) {
                    // In a vector entry the type is that of the elements, so one code serves them
                    // all.
                    result = WritePrimitive(*child, name.c_str(), entry.type, element);
                } else {
                    zel::ComPtr<zel::IStorageNode> item;
                    result = child->AppendNode(name.c_str(), item.Ref());
                    if (ZEL_SUCCEEDED(result))
                        result =
                            Write(*item, static_cast<const std::byte*>(element), *field.nested, nesting + 1);
                }
            }
            return result;
        });
    }

    // Mirrors Write, but changes the record as it goes and undoes nothing on failure. Deserialize
    // therefore gives it a scratch copy or a record not yet handed out.
    zel::result_t Read(zel::IStorageNode& node, std::byte* base, const zel::SerObjDescriptor& descriptor,
                       std::uint32_t nesting) const {
        if (nesting > kSerializerMaxNesting) return zel::eOutOfRange;
        return ForEachField(descriptor, [&](const zel::SerFieldDescriptor& entry) {
            Field field;
            zel::result_t result = Classify(entry, descriptor, m_registry, field);
            if (ZEL_FAILED(result)) return result;
            std::byte* member = base + entry.offset;
            if (field.kind == Kind::Primitive) {
                result = ReadPrimitive(node, entry.name, entry.type, member);
                // An absent value turns into success so the walk goes on to the next field; a
                // wrong type still ends it.
                return result == zel::eNotFound ? zel::sOk : result;
            }

            zel::ComPtr<zel::IStorageNode> child;
            result = node.OpenNode(entry.name, child.Ref());
            if (Absent(result)) return zel::sOk;
            if (ZEL_FAILED(result)) return result;
            if (field.kind == Kind::Record) return Read(*child, member, *field.nested, nesting + 1);

            // The stored elements replace the vector; fresh elements start from their defaults.
            std::uint32_t count = 0;
            // Primitive elements are values and record elements are child nodes, so each kind
            // needs its own count. Elements are then looked up by name: a child holding "0" and
            // "2" counts two, "1" is not found, and the read fails with eInvalidType.
            result = field.kind == Kind::PrimitiveVector ? child->GetValueCount(&count)
                                                         : child->GetNodeCount(&count);
            if (ZEL_SUCCEEDED(result)) result = field.vector->Resize(member, 0);
            if (ZEL_SUCCEEDED(result)) result = field.vector->Resize(member, count);
            for (std::uint32_t i = 0; ZEL_SUCCEEDED(result) && i < count; ++i) {
                void* element = nullptr;
                // Fetched after the last Resize, since resizing a vector can move its elements.
                result = field.vector->GetAt(member, i, &element);
                if (ZEL_FAILED(result)) break;
                const std::string name = IndexName(i);
                if (field.kind == Kind::PrimitiveVector) {
                    result = ReadPrimitive(*child, name.c_str(), entry.type, element);
                    if (result == zel::eNotFound) result = zel::eInvalidType; // a gap in the elements
                } else {
                    zel::ComPtr<zel::IStorageNode> item;
                    result = child->OpenNode(name.c_str(), item.Ref());
                    if (Absent(result)) result = zel::eInvalidType;
                    if (ZEL_SUCCEEDED(result))
                        result = Read(*item, static_cast<std::byte*>(element), *field.nested, nesting + 1);
                }
            }
            return result;
        });
    }

private:
    const DescriptorRegistry* m_registry;
};

template <class F>
zel::result_t Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    } catch (...) {
        return zel::eUnexpected;
    }
}

} // namespace

zel::result_t DescriptorRegistry::Register(const zel::SerObjDescriptor* descriptor) {
    return Guarded([&] {
        // Taken once for the whole recursion: a std::mutex must not be locked again by the thread
        // that holds it, which is why nested types go to RegisterLocked.
        std::lock_guard lock(m_lock);
        return RegisterLocked(descriptor);
    });
}

// The caller must hold m_lock.
zel::result_t DescriptorRegistry::RegisterLocked(const zel::SerObjDescriptor* descriptor) {
    if (!WellFormed(descriptor)) return zel::eInvalidArgument;
    // Inserted before the fields are walked, so a type whose vector holds its own type meets its
    // own entry and the recursion ends.
    const auto [it, added] = m_descriptors.try_emplace(descriptor->id, descriptor);
    // Registering the same descriptor again succeeds without another walk; only a different one
    // with the same identifier is a clash.
    if (!added) return it->second == descriptor ? zel::sOk : zel::eFound;
    return ForEachField(*descriptor, [&](const zel::SerFieldDescriptor& entry) {
        const zel::SerObjDescriptor* element = nullptr;
        // Only record vectors can lead to further descriptors. An embedded record's entry carries
        // just an identifier, so that type needs a Register call of its own.
        if (entry.flags == ser::kFlagRecordVector && entry.VectorHelper() != nullptr &&
            ZEL_SUCCEEDED(entry.VectorHelper()->GetElementDescriptor(&element)) && element != nullptr) {
            const zel::result_t result = RegisterLocked(element);
            // A clash on an element type does not fail the outer record, because the walk takes
            // element descriptors from the vector helper and not from the registry.
            if (result != zel::eFound) return result;
        }
        return zel::sOk;
    });
}

// The pointer is used after the lock is released. No method removes or replaces an entry, so it
// remains the registered one.
const zel::SerObjDescriptor* DescriptorRegistry::Find(zel::types::serid_t id) const {
    std::lock_guard lock(m_lock);
    const auto it = m_descriptors.find(id);
    return it == m_descriptors.end() ? nullptr : it->second;
}

// A null registry is replaced by a new empty one, so Descriptors() has something to return.
Serializer::Serializer(std::shared_ptr<DescriptorRegistry> descriptors, zel::IAllocator* allocator)
    : m_descriptors(descriptors ? std::move(descriptors) : std::make_shared<DescriptorRegistry>()),
      m_allocator(allocator) {}

zel::result_t Serializer::Validate(const zel::SerObjDescriptor* descriptor) const {
    return Guarded([&] {
        // Starts empty on each call, so a type registered since the last validation is taken into
        // account.
        std::vector<const zel::SerObjDescriptor*> checked;
        return ValidateRecord(descriptor, m_descriptors.get(), 0, checked);
    });
}

zel::result_t Serializer::Serialize(zel::IStorageNode* node, const void* record,
                                    const zel::SerObjDescriptor* descriptor) {
    if (node == nullptr || record == nullptr) return zel::eInvalidArgument;
    // Write stores fields as it meets them, so a bad last entry would otherwise come to light only
    // after the others were stored.
    const zel::result_t valid = Validate(descriptor);
    if (ZEL_FAILED(valid)) return valid;
    return Guarded([&] {
        return Walker(m_descriptors.get())
            .Write(*node, static_cast<const std::byte*>(record), *descriptor, 0);
    });
}

zel::result_t Serializer::Deserialize(zel::IStorageNode* node, void** record,
                                      const zel::SerObjDescriptor* descriptor) {
    if (node == nullptr || record == nullptr) return zel::eInvalidArgument;
    const zel::result_t valid = Validate(descriptor);
    if (ZEL_FAILED(valid)) return valid;
    const zel::SerObjDescriptorHelper& helper = *descriptor->helper;
    const Walker walker(m_descriptors.get());

    // With no record to fill, one is created and read into directly; no scratch copy is needed
    // because the caller has not seen it yet.
    if (*record == nullptr) {
        if (!m_allocator) return zel::eInvalidArgument;
        void* created = helper.Create(nullptr, m_allocator.Get());
        if (created == nullptr) return zel::eOutOfMemory;
        // Guarded here so that an exception becomes a code and the clean-up below still runs.
        const zel::result_t result =
            Guarded([&] { return walker.Read(*node, static_cast<std::byte*>(created), *descriptor, 0); });
        if (ZEL_FAILED(result)) {
            // Destroy comes first: it needs the memory that Free gives back.
            helper.Destroy(created);
            m_allocator->Free(created);
            return result;
        }
        *record = created;
        return zel::sOk;
    }

    return Guarded([&] {
        // Read into a copy so a failure half-way leaves the caller's record as it was.
        const std::size_t units =
            (std::size_t{descriptor->size} + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
        // Rounded up to whole units: with 16-byte units, a 40-byte record gives (40 + 15) / 16 = 3
        // units, or 48 bytes. A size of 0 still gets one unit.
        auto storage = std::make_unique<std::max_align_t[]>(units == 0 ? 1 : units);
        // Starts from the caller's values, so fields the node lacks still hold them after the move
        // back.
        void* copy = helper.Construct(storage.get(), *record);
        if (copy == nullptr) return zel::eOutOfMemory;
        // The inner guard keeps an exception from skipping Destroy; the array would free its bytes
        // but not what the copy's members own.
        zel::result_t result =
            Guarded([&] { return walker.Read(*node, static_cast<std::byte*>(copy), *descriptor, 0); });
        if (ZEL_SUCCEEDED(result) && !helper.Move(copy, *record)) result = zel::eUnexpected;
        // Runs after a successful move too, because a moved-from record is still an object to be
        // destroyed.
        helper.Destroy(copy);
        return result;
    });
}

} // namespace vq::host
