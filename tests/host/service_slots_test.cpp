// Host services are called by slot number across the binary boundary: the documented operations
// must sit at their slots whatever else is declared around them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "zel/services/environment.h"
#include "zel/services/serializer.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"

namespace {

// Itanium C++ ABI: a pointer to a virtual member function holds 1 + the byte offset of its slot.
template <class F>
long SlotOf(F function) {
    // A member pointer in this ABI is a pair of words: the function part, then an adjustment for
    // the object pointer. Any other size stops the build before the copy below can misread it.
    static_assert(sizeof(F) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t words[2];
    // Copies the bytes because a member pointer cannot be cast to an integer.
    std::memcpy(words, &function, sizeof words);
    if ((words[0] & 1) == 0) return -1; // not virtual
    // With 8-byte pointers, slot 3 lies at byte offset 24 and is stored as 25, and (25 - 1) / 8
    // gives 3 again. With 4-byte pointers it is stored as 13, and 12 / 4 also gives 3.
    return static_cast<long>((words[0] - 1) / sizeof(void*));
}

TEST(ServiceSlotsTest, DocumentedOperationsSitAtTheirSlots) {
#if defined(_MSC_VER) || !(defined(__x86_64__) || defined(__i386__))
    // Returns from the test at once. The platform check matters even among Itanium-style ABIs,
    // since AArch64 keeps the virtual flag in the second word instead of the first.
    GTEST_SKIP() << "member pointer layout is not the Itanium one";
#endif
    // Slots count from zero. Declaring a new virtual function ahead of a listed one moves the
    // listed one up and makes its row fail.
    struct Case {
        const char* operation;
        long slot;
        long expected;
    } cases[] = {
        {"IServiceLocator::GetInterface", SlotOf(&zel::IServiceLocator::GetInterface), 3},
        {"ITracer::GetRecordBuffer", SlotOf(&zel::ITracer::GetRecordBuffer), 3},
        {"ITracer::SubmitRecord", SlotOf(&zel::ITracer::SubmitRecord), 4},
        {"IAllocator::Allocate", SlotOf(&zel::IAllocator::Allocate), 3},
        {"IAllocator::Free", SlotOf(&zel::IAllocator::Free), 5},
        {"IPersistentStorage::GetValue", SlotOf(&zel::IPersistentStorage::GetValue), 14},
        {"IPersistentStorage::Flush", SlotOf(&zel::IPersistentStorage::Flush), 15},
        {"ISerializableDataStorageFactory::CreateSerializableDataStorage",
         SlotOf(&zel::ISerializableDataStorageFactory::CreateSerializableDataStorage), 3},
        {"ISerializableDataStorage::GetData", SlotOf(&zel::ISerializableDataStorage::GetData), 3},
        {"ISerializableDataStorage::SetData", SlotOf(&zel::ISerializableDataStorage::SetData), 4},
        {"ISerializableDataStorage::HasData", SlotOf(&zel::ISerializableDataStorage::HasData), 6},
        {"ISerializer::Serialize", SlotOf(&zel::ISerializer::Serialize), 4},
        {"ISerializer::Deserialize", SlotOf(&zel::ISerializer::Deserialize), 6},
        {"IJsonStorageFactory::OpenJsonStorage", SlotOf(&zel::IJsonStorageFactory::OpenJsonStorage), 4},
        {"IStorageNode::AppendNode", SlotOf(&zel::IStorageNode::AppendNode), 3},
        {"IStorageNode::Flush", SlotOf(&zel::IStorageNode::Flush), 15},
        {"IEnvironment::ExpandEnvironmentVars", SlotOf(&zel::IEnvironment::ExpandEnvironmentVars), 3},
    };
    // Continues after a mismatch, so one run names every operation that has moved.
    for (const Case& c : cases) EXPECT_EQ(c.slot, c.expected) << c.operation;
}

} // namespace
