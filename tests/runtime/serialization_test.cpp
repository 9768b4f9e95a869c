/*
 * Checks the descriptors generated for serializable records and the type-erased helpers attached
 * to them. Three sample records are registered, one of which nests the other two. The tests fetch
 * a descriptor, read its field table, then build, copy, move and destroy records through the
 * record helper and reach vectors through a field's vector helper. Allocation failures come from a
 * counting allocator whose refusal point the test sets. Two fields are fetched by their position
 * in the registered list of Outer, so reordering that list means updating those indexes and the
 * expected table together.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "zel/rtl/serialization.h"

namespace sertest {

// Serves both as a record on its own and as the element type of Outer's record vector. The label
// gives it a member whose copy can fail, which the failed-copy test depends on.
struct Inner {
    std::uint32_t code;
    zel::types::wstring_t label;
};
ZEL_SER_RECORD(Inner, 0x11110001, "Inner", ZEL_SER_FIELD(code), ZEL_SER_FIELD(label));

struct Embedded {
    // The non-empty default lets the construction test tell a record built by its own initializer
    // from one that was merely zeroed.
    zel::types::string_t text{"{}"};
};
// The table name is given separately from the member name here. The id comes back as the field
// type wherever this record is embedded in another.
ZEL_SER_RECORD(Embedded, 0x11110002, "embedded", ZEL_SER_FIELD_NAMED(text, "jsonData"));

// The 32-bit underlying type is what makes an enum field come out with the same type code and size
// as a std::uint32_t field.
enum class Kind : std::uint32_t { None, Some };

// The scalar members have no initializers, so the zeroes expected after default construction must
// come from the way the helper creates the object.
struct Outer {
    std::uint32_t count;
    Kind kind;
    std::uint64_t stamp;
    bool flag;
    std::uint8_t small;
    zel::datetime::DateTime when;
    zel::types::string_t name;
    zel::types::wstring_t path;
    zel::types::vector_t<std::uint8_t> bytes;
    zel::types::vector_t<Inner> items;
    Embedded embedded;
};
// `flag` is listed after `embedded`: the table keeps the listed order, not the member order.
ZEL_SER_RECORD(Outer, 0x11110003, "Outer", ZEL_SER_FIELD(count), ZEL_SER_FIELD(kind), ZEL_SER_FIELD(stamp),
               ZEL_SER_FIELD(small), ZEL_SER_FIELD(when), ZEL_SER_FIELD(name), ZEL_SER_FIELD(path),
               ZEL_SER_FIELD(bytes), ZEL_SER_FIELD_NAMED(items, "entries"), ZEL_SER_FIELD(embedded),
               ZEL_SER_FIELD(flag));

} // namespace sertest

namespace {

using sertest::Embedded;
using sertest::Inner;
using sertest::Outer;

// Heap allocator that can refuse: fails every allocation from the `failFrom`-th on (1-based).
class TestAllocator final : public zel::IAllocator {
public:
    // The count is only tracked: reaching zero destroys nothing, which lets tests keep the
    // allocator on the stack.
    std::int32_t ZEL_CALL AddRef() override { return ++refs; }
    std::int32_t ZEL_CALL Release() override { return --refs; }
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t, void**) override { return zel::eNoInterface; }
    // The call is counted before the refusal is decided, so refused attempts appear in allocations
    // and lastSize too. Setting failFrom to allocations + 1 therefore refuses the very next call
    // and those after it.
    void* ZEL_CALL Allocate(std::uint32_t size) override {
        ++allocations;
        lastSize = size;
        if (failFrom != 0 && allocations >= failFrom) return nullptr;
        return std::malloc(size);
    }
    // Touches no counter and ignores failFrom; the numbers describe Allocate and Free alone.
    void* ZEL_CALL Reallocate(void* p, std::uint32_t size) override { return std::realloc(p, size); }
    void ZEL_CALL Free(void* p) override {
        ++frees;
        std::free(p);
    }

    // Starts at one for the reference held by the test that declares the allocator.
    std::int32_t refs = 1;
    std::uint32_t allocations = 0;
    std::uint32_t frees = 0;
    std::uint32_t lastSize = 0;
    // Zero means that nothing is refused.
    std::uint32_t failFrom = 0;
};

// Hands back the descriptor itself and not a copy, because tests compare its address and the
// addresses of its helpers.
template <class T>
const zel::SerObjDescriptor& Descriptor() {
    const zel::SerObjDescriptor* d = zel::SerObjDescriptorImpl<T>::GetDescriptor();
    EXPECT_NE(d, nullptr);
    return *d;
}

// What a field's helper pointer should be: null, a usable vector helper, or the fixed block that
// goes with an embedded record.
enum class HelperKind { None, Vector, Embedded };

struct FieldCase {
    std::uint32_t type;
    std::string_view name;
    std::uint32_t flags;
    std::size_t offset;
    std::size_t size;
    HelperKind helper;
};

TEST(SerObjDescriptor, FieldTableFollowsMemberTypesInListedOrder) {
    // A vector row carries the type of its element: bytes has 0x0f like small, and entries has the
    // id of Inner. Bit 0x10000 is set in the two rows whose type is a record id. The embedded row
    // has size 0 although the member takes up space, so a size cannot be assumed to be non-zero.
    const FieldCase expected[] = {
        {0x12, "count", 0, offsetof(Outer, count), 4, HelperKind::None},
        {0x12, "kind", 0, offsetof(Outer, kind), 4, HelperKind::None},
        {0x13, "stamp", 0, offsetof(Outer, stamp), 8, HelperKind::None},
        {0x0f, "small", 0, offsetof(Outer, small), 1, HelperKind::None},
        {0x27, "when", 0, offsetof(Outer, when), 8, HelperKind::None},
        {0x21, "name", 0, offsetof(Outer, name), sizeof(zel::types::string_t), HelperKind::None},
        {0x40, "path", 0, offsetof(Outer, path), sizeof(zel::types::wstring_t), HelperKind::None},
        {0x0f, "bytes", 0x2000, offsetof(Outer, bytes), sizeof(zel::types::vector_t<std::uint8_t>),
         HelperKind::Vector},
        {0x11110001, "entries", 0x12000, offsetof(Outer, items), sizeof(zel::types::vector_t<Inner>),
         HelperKind::Vector},
        {0x11110002, "embedded", 0x20010000, offsetof(Outer, embedded), 0, HelperKind::Embedded},
        {0x26, "flag", 0, offsetof(Outer, flag), 1, HelperKind::None},
    };

    const auto& d = Descriptor<Outer>();
    EXPECT_EQ(d.id, 0x11110003u);
    EXPECT_STREQ(d.name, "Outer");
    EXPECT_EQ(d.size, sizeof(Outer));

    // Declared outside the loop because it afterwards indexes the row that must be the end marker,
    // fields[11] for these eleven rows.
    std::size_t i = 0;
    for (; i < std::size(expected); ++i) {
        const auto& f = d.fields[i];
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        // Fatal on purpose: if the table is shorter than expected, the loop must stop at its end
        // marker and not read beyond it.
        ASSERT_FALSE(f.IsTableEnd());
        EXPECT_EQ(f.type, e.type);
        EXPECT_EQ(std::string_view(f.name), e.name);
        EXPECT_EQ(f.flags, e.flags);
        EXPECT_EQ(f.offset, e.offset);
        EXPECT_EQ(f.size, e.size);
        // The OR is zero only when the three reserved values are all zero.
        EXPECT_EQ(f.reserved5 | f.reserved6 | f.reserved8, 0u);
        switch (e.helper) {
            case HelperKind::None:
                EXPECT_EQ(f.helper, nullptr);
                break;
            case HelperKind::Vector:
                EXPECT_NE(f.VectorHelper(), nullptr);
                break;
            case HelperKind::Embedded: {
                // Fatal because the memcmp below reads through this pointer.
                ASSERT_NE(f.helper, nullptr);
                // Compared as raw memory, eight 32-bit words, so both the values and their order
                // count. The third word repeats the flags of the field.
                const std::uint32_t block[8] = {2, 0, 0x20010000, 2, 0x20, 0, 0, 0};
                EXPECT_EQ(std::memcmp(f.helper, block, sizeof(block)), 0);
                // The helper pointer is set, yet the accessor must still give null: a non-null
                // helper alone does not make a field a vector.
                EXPECT_EQ(f.VectorHelper(), nullptr);
                break;
            }
        }
    }
    const auto& end = d.fields[i];
    EXPECT_TRUE(end.IsTableEnd());
    // The end marker is told apart by flags with every bit set while its other numbers are zero,
    // so a real field must not use that flags value.
    EXPECT_EQ(end.flags, 0xffffffffu);
    EXPECT_EQ(end.type | end.offset | end.size | end.reserved5 | end.reserved6 | end.reserved8, 0u);
    EXPECT_EQ(end.helper, nullptr);
}

TEST(SerObjDescriptor, IdentityAndHelperPlacement) {
    static_assert(zel::SerObjId_Unqualified<Inner>::eIID == 0x11110001);
    // The const qualifier is stripped before the lookup, so const and plain records share one id.
    static_assert(zel::SerObjId_Unqualified<const Outer>::eIID == 0x11110003);

    const auto& d = Descriptor<Embedded>();
    // Repeated calls give the same object, which allows descriptors to be compared by address.
    EXPECT_EQ(&d, zel::SerObjDescriptorImpl<Embedded>::GetDescriptor());
    EXPECT_EQ(d.id, zel::SerObjId_Unqualified<Embedded>::eIID);
    EXPECT_STREQ(d.name, "embedded");
    // The record helper is the object right before the descriptor.
    const auto* helper = reinterpret_cast<const char*>(d.helper);
    EXPECT_EQ(helper + sizeof(zel::SerObjDescriptorImpl<Embedded>), reinterpret_cast<const char*>(&d));
    // Helpers are specific to the record type and are not shared between descriptors.
    EXPECT_NE(Descriptor<Inner>().helper, d.helper);
}

TEST(SerObjDescriptorHelper, ConstructDefaultsAndCopies) {
    const auto* h = Descriptor<Outer>().helper;
    // Raw storage needs the alignment of Outer, since the helper builds the object in place.
    alignas(Outer) unsigned char place[sizeof(Outer)];
    // The fill pattern exposes a member left uninitialized; fresh stack memory could happen to be
    // zero and hide it.
    std::memset(place, 0xcd, sizeof(place));

    // A null source asks for a default record, built at the given address.
    auto* o = static_cast<Outer*>(h->Construct(place, nullptr));
    ASSERT_EQ(o, reinterpret_cast<Outer*>(place));
    EXPECT_EQ(o->count, 0u);
    EXPECT_EQ(o->stamp, 0u);
    EXPECT_FALSE(o->flag);
    EXPECT_EQ(o->small, 0);
    EXPECT_EQ(o->when.Value(), 0u);
    EXPECT_TRUE(o->name.empty());
    EXPECT_TRUE(o->bytes.empty());
    EXPECT_TRUE(o->items.empty());
    EXPECT_EQ(o->embedded.text, "{}"); // the record's own default stands

    o->count = 7;
    // At 36 characters the text exceeds the 15 that fit inline, so the later pointer comparison
    // shows that the copy got heap storage of its own.
    o->name = "a name longer than the inline buffer";
    o->items.push_back(Inner{3, zel::types::wstring_t(u"x")});
    alignas(Outer) unsigned char place2[sizeof(Outer)];
    auto* copy = static_cast<Outer*>(h->Construct(place2, o));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->count, 7u);
    EXPECT_EQ(copy->name, o->name);
    EXPECT_NE(copy->name.data(), o->name.data());
    ASSERT_EQ(copy->items.size(), 1u);
    EXPECT_EQ(copy->items[0].label, u"x");

    // Destroy ends the lifetime of the objects and nothing more. Both live in local arrays, so
    // there is no storage to give back.
    h->Destroy(copy);
    h->Destroy(o);
}

TEST(SerObjDescriptorHelper, CreateTakesStorageFromTheAllocator) {
    const auto* h = Descriptor<Inner>().helper;
    TestAllocator allocator;
    Inner source{5, zel::types::wstring_t(u"label")};

    auto* created = static_cast<Inner*>(h->Create(&source, &allocator));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(allocator.lastSize, sizeof(Inner));
    EXPECT_EQ(created->code, 5u);
    EXPECT_EQ(created->label, u"label");
    // Destroy has to come first, while the memory of the label is still valid; returning the
    // storage is then the caller's job, to the allocator it came from.
    h->Destroy(created);
    allocator.Free(created);

    allocator.failFrom = allocator.allocations + 1;
    EXPECT_EQ(h->Create(&source, &allocator), nullptr);
    EXPECT_EQ(h->Create(nullptr, &allocator), nullptr);
    EXPECT_EQ(allocator.frees, 1u); // only the explicit one above: nothing was built
    // Without an allocator Create gives null; it does not fall back on another heap.
    EXPECT_EQ(h->Create(nullptr, nullptr), nullptr);
}

TEST(SerObjDescriptorHelper, FailedMemberCopyLeavesNoRecordBehind) {
    const auto* h = Descriptor<Inner>().helper;
    TestAllocator stringAllocator;
    // The label has 31 characters against 7 inline, so copying it must allocate, and a copied
    // string takes its storage from the allocator of its source.
    Inner source{1, zel::types::wstring_t(u"a label that needs heap storage", &stringAllocator)};
    stringAllocator.failFrom = stringAllocator.allocations + 1; // the label copy fails

    TestAllocator recordAllocator;
    // The record's own storage is granted and then the label copy fails. The helper must hand that
    // storage back, hence one allocation and one free, and report null without letting an
    // exception out.
    EXPECT_EQ(h->Create(&source, &recordAllocator), nullptr);
    EXPECT_EQ(recordAllocator.allocations, 1u);
    EXPECT_EQ(recordAllocator.frees, 1u);

    Inner target{9, zel::types::wstring_t(u"kept")};
    // A failed copy leaves the target whole. Assigning member by member would have changed code
    // from 9 to 1 before the label failed.
    EXPECT_FALSE(h->Copy(&source, &target));
    EXPECT_EQ(target.code, 9u);
    EXPECT_EQ(target.label, u"kept");
}

TEST(SerObjDescriptorHelper, CopyAndMoveEveryMember) {
    const auto* h = Descriptor<Outer>().helper;
    Outer source{};
    source.count = 1;
    source.kind = sertest::Kind::Some;
    source.stamp = 2;
    source.flag = true;
    source.when = zel::datetime::DateTime(3);
    // Must be too long for the inline buffer: inline characters have to be copied on a move, and
    // their address would change.
    source.name = "name that does not fit inline";
    source.path = u"C:\\path";
    source.bytes.push_back(0xab);
    source.items.push_back(Inner{4, zel::types::wstring_t(u"i")});
    source.embedded.text = "{\"a\":1}";

    Outer copy{};
    ASSERT_TRUE(h->Copy(&source, &copy));
    EXPECT_EQ(copy.count, 1u);
    EXPECT_EQ(copy.kind, sertest::Kind::Some);
    EXPECT_EQ(copy.stamp, 2u);
    EXPECT_TRUE(copy.flag);
    EXPECT_EQ(copy.when.Value(), 3u);
    EXPECT_EQ(copy.name, source.name);
    EXPECT_EQ(copy.path, source.path);
    EXPECT_EQ(copy.bytes, source.bytes);
    ASSERT_EQ(copy.items.size(), 1u);
    EXPECT_EQ(copy.items[0].code, 4u);
    EXPECT_EQ(copy.embedded.text, source.embedded.text);

    // Addresses are taken before the move, so finding them again in the target shows that storage
    // was handed over and not copied.
    const char* nameStorage = source.name.data();
    const Inner* itemStorage = source.items.data();
    Outer moved{};
    EXPECT_TRUE(h->Move(&source, &moved));
    EXPECT_EQ(moved.name.data(), nameStorage);
    EXPECT_EQ(moved.items.data(), itemStorage);
    EXPECT_EQ(moved.name, copy.name);
    EXPECT_TRUE(source.items.empty());
}

TEST(SerVectorHelper, RecordAndByteElements) {
    const auto& d = Descriptor<Outer>();
    // Positions are zero-based in the registered order: 7 is bytes and 8 is items, listed as
    // "entries".
    const zel::SerVectorHelper* bytes = d.fields[7].VectorHelper();
    const zel::SerVectorHelper* items = d.fields[8].VectorHelper();
    ASSERT_NE(bytes, nullptr);
    ASSERT_NE(items, nullptr);

    const zel::SerObjDescriptor* element = nullptr;
    std::uint32_t size = 0;
    EXPECT_EQ(items->GetElementDescriptor(&element), zel::sOk);
    EXPECT_EQ(element, zel::SerObjDescriptorImpl<Inner>::GetDescriptor());
    EXPECT_EQ(items->GetElementSize(&size), zel::sOk);
    EXPECT_EQ(size, sizeof(Inner));

    // A plain byte is not a record and has no descriptor, but its size is still available.
    EXPECT_EQ(bytes->GetElementDescriptor(&element), zel::eNotFound);
    EXPECT_EQ(bytes->GetElementSize(&size), zel::sOk);
    EXPECT_EQ(size, 1u);
}

TEST(SerVectorHelper, ResizeGetSizeAndBoundedGetAt) {
    const zel::SerVectorHelper* h = Descriptor<Outer>().fields[8].VectorHelper();
    zel::types::vector_t<Inner> v;
    v.push_back(Inner{8, zel::types::wstring_t(u"first")});

    // Growing from 1 to 3 keeps the first element and default-constructs the two new ones.
    ASSERT_EQ(h->Resize(&v, 3), zel::sOk);
    std::uint32_t count = 0;
    EXPECT_EQ(h->GetSize(&v, &count), zel::sOk);
    EXPECT_EQ(count, 3u);

    void* element = nullptr;
    ASSERT_EQ(h->GetAt(&v, 0, &element), zel::sOk);
    EXPECT_EQ(static_cast<Inner*>(element)->code, 8u);
    ASSERT_EQ(h->GetAt(&v, 2, &element), zel::sOk);
    EXPECT_EQ(element, &v[2]);
    EXPECT_EQ(v[2].code, 0u);
    EXPECT_TRUE(v[2].label.empty());

    // Preset to a known address so that a write to the output on failure would show.
    void* untouched = &count;
    EXPECT_EQ(h->GetAt(&v, 3, &untouched), zel::eInvalidArgument);
    EXPECT_EQ(untouched, &count);
    // The largest index catches a bounds check that wraps: 0xffffffff + 1 is 0 in 32 bits and
    // would pass as being below the size.
    EXPECT_EQ(h->GetAt(&v, 0xffffffff, &untouched), zel::eInvalidArgument);
    EXPECT_EQ(untouched, &count);

    ASSERT_EQ(h->Resize(&v, 0), zel::sOk);
    EXPECT_TRUE(v.empty());
}

TEST(SerVectorHelper, NullArgumentsAreInvalid) {
    const auto& d = Descriptor<Outer>();
    for (const auto* h : {d.fields[7].VectorHelper(), d.fields[8].VectorHelper()}) {
        std::uint32_t n = 0;
        void* p = nullptr;
        // This byte vector also goes to the helper for Inner elements, so a null argument must be
        // rejected before the vector is read as that helper's own type.
        zel::types::vector_t<std::uint8_t> v;
        EXPECT_EQ(h->Resize(nullptr, 1), zel::eInvalidArgument);
        EXPECT_EQ(h->GetSize(nullptr, &n), zel::eInvalidArgument);
        EXPECT_EQ(h->GetSize(&v, nullptr), zel::eInvalidArgument);
        EXPECT_EQ(h->GetAt(nullptr, 0, &p), zel::eInvalidArgument);
        EXPECT_EQ(h->GetAt(&v, 0, nullptr), zel::eInvalidArgument);
        EXPECT_EQ(h->GetElementDescriptor(nullptr), zel::eInvalidArgument);
        EXPECT_EQ(h->GetElementSize(nullptr), zel::eInvalidArgument);
    }
}

TEST(SerVectorHelper, ResizeReportsExhaustedStorage) {
    const zel::SerVectorHelper* h = Descriptor<Outer>().fields[7].VectorHelper();
    TestAllocator allocator;
    allocator.failFrom = 1;
    zel::types::vector_t<std::uint8_t> v(&allocator);
    // Refused storage surfaces as a result code here, where the vector's own methods throw
    // std::bad_alloc.
    EXPECT_EQ(h->Resize(&v, 16), zel::eOutOfMemory);
    EXPECT_TRUE(v.empty());
}

} // namespace
