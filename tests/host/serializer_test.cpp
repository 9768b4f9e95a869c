/*
 * Checks how the serializer moves records into and out of storage nodes, driven by descriptor
 * tables. The parameterized fixture runs the same tests on a persistent storage node and on a JSON
 * node, and reopens the node between write and read so that the stored form is tested and not a
 * live handle. Small helpers put raw values into a node behind the serializer's back, to build
 * partial or wrong records. The JSON-only fixture covers descriptors that must be refused, the
 * lookup of embedded types, and records the serializer allocates itself. A rule running through
 * the tests is that a failed call leaves the caller's record as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "host/core/allocator.h"
#include "host/core/storage/json_storage.h"
#include "host/core/storage/node_persistent.h"
#include "host/core/storage/serializer.h"
#include "host/core/storage/store.h"
#include "zel/rtl/memory_io.h"
#include "zel/rtl/serialization.h"

namespace {

namespace st = zel::storage;
using vq::host::MakeObject;
using zel::types::string_t;
using zel::types::vector_t;
using zel::types::wstring_t;

// The count defaults to 7 and not 0, so a default Part differs from zeroed memory and a lost
// default shows.
struct Part {
    std::uint32_t count = 7;
    string_t label;
    friend bool operator==(const Part&, const Part&) = default;
};
ZEL_SER_RECORD(Part, 0x5e510001, "Part", ZEL_SER_FIELD(count), ZEL_SER_FIELD(label));

// One field of every type code and flag the library uses.
struct Sample {
    std::uint8_t byte = 0;
    std::uint32_t number = 0;
    std::uint64_t big = 0;
    string_t text;
    bool flag = false;
    zel::datetime::DateTime when;
    wstring_t wide;
    Part part;
    vector_t<std::uint8_t> bytes;
    vector_t<wstring_t> names;
    vector_t<Part> parts;
    friend bool operator==(const Sample&, const Sample&) = default;
};
ZEL_SER_RECORD(Sample, 0x5e510002, "Sample", ZEL_SER_FIELD(byte), ZEL_SER_FIELD(number), ZEL_SER_FIELD(big),
               ZEL_SER_FIELD(text), ZEL_SER_FIELD(flag), ZEL_SER_FIELD(when), ZEL_SER_FIELD(wide),
               ZEL_SER_FIELD(part), ZEL_SER_FIELD(bytes), ZEL_SER_FIELD(names), ZEL_SER_FIELD(parts));

template <class T>
const zel::SerObjDescriptor* DescriptorOf() {
    return zel::SerObjDescriptorImpl<T>::GetDescriptor();
}

// Values sit at the edges: 255 and 0xffffffff are the largest for their widths, and big has its
// top bit set, so it would turn negative if handled as signed. The wide text has a character that
// takes two UTF-16 units, and an empty name stands between two others.
Sample FullSample() {
    Sample s;
    s.byte = 255;
    s.number = 0xffffffff;
    s.big = 0xfedcba9876543210;
    s.text = "utf-8 \xc3\xa9 \"quoted\"\n";
    s.flag = true;
    s.when = zel::datetime::DateTime(0x01d9000000000000);
    s.wide = u"wide \U0001F600 \u00e9";
    s.part = {42, "inner"};
    s.bytes = {0, 1, 128, 255};
    s.names = {u"first", u"", u"third"};
    s.parts = {{1, "one"}, {2, "two"}};
    return s;
}

// Something different in every field, longer vectors included.
Sample OtherSample() {
    // The vectors hold 6, 4 and 3 elements against 4, 3 and 2 in FullSample, so a read that
    // overwrote elements without shortening the vector would leave a tail. The flag stays false
    // because FullSample sets it.
    Sample s;
    s.byte = 3;
    s.number = 4;
    s.big = 5;
    s.text = "old";
    s.when = zel::datetime::DateTime(6);
    s.wide = u"old";
    s.part = {8, "old part"};
    s.bytes = {9, 9, 9, 9, 9, 9};
    s.names = {u"a", u"b", u"c", u"d"};
    s.parts = {{1, "x"}, {2, "y"}, {3, "z"}};
    return s;
}

// Writes straight to the node without a descriptor, so a test can store a type that the field does
// not have. The holder refers to the parameter, which lives long enough for the call.
zel::result_t PutU32(zel::IStorageNode* node, const char* name, std::uint32_t value) {
    const st::TypedValue holder = st::ByRef(st::kTypeUInt32, &value);
    return node->SetValue(name, &holder, 0);
}

// The type code follows from the size of T: four bytes give the 32-bit code and any other size the
// 64-bit one, so T should be a signed integer of four or eight bytes.
template <class T>
zel::result_t PutSigned(zel::IStorageNode* node, const char* name, T value) {
    const st::TypedValue holder = st::ByRef(sizeof(T) == 4 ? st::kTypeInt32 : st::kTypeInt64, &value);
    return node->SetValue(name, &holder, 0);
}

zel::result_t PutText(zel::IStorageNode* node, const char* name, const char* text) {
    string_t value(text);
    const st::TypedValue holder = st::ByRef(st::kTypeString, &value);
    return node->SetValue(name, &holder, 0);
}

// Uses EXPECT because ASSERT needs a function that returns void; a failed open is reported with
// the child's name and the test goes on.
zel::ComPtr<zel::IStorageNode> Child(zel::IStorageNode* node, const char* name) {
    zel::ComPtr<zel::IStorageNode> child;
    EXPECT_EQ(node->OpenNode(name, child.Ref()), zel::sOk) << name;
    return child;
}

enum class Kind { Persistent, Json };

// GoogleTest finds this by argument lookup and prints the kind's name in place of raw bytes.
void PrintTo(Kind kind, std::ostream* out) { *out << (kind == Kind::Json ? "Json" : "Persistent"); }

// One record node of either kind, and a way to read it back as stored (for JSON: through the text).
class NodeKindTest : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override {
        // Part needs no call of its own, since registering Sample also finds it through the parts
        // vector.
        registry->Register(DescriptorOf<Sample>());
        if (GetParam() == Kind::Persistent) {
            ASSERT_EQ(store->GetStorage(1, storage.Ref()), zel::sOk);
            zel::ComPtr<zel::IPersistentStorage> sub;
            ASSERT_EQ(storage->CreateStorage("record", sub.Ref()), zel::sOk);
            ASSERT_EQ(vq::host::OpenPersistentStorageNode(sub.Get(), node.Ref()), zel::sOk);
        } else {
            // The JSON record is a child of the root and not the root itself, so Reopen can find
            // it again by name.
            OpenText();
            ASSERT_EQ(root->AppendNode("record", node.Ref()), zel::sOk);
        }
    }

    // Runs for the first opening and again from Reopen; the text member carries the document from
    // one to the other.
    void OpenText() {
        ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(text, io.Ref()),
                  zel::sOk);
        ASSERT_EQ(vq::host::OpenJsonStorage(io.Get(), false, nullptr, root.Ref()), zel::sOk);
    }

    // Drops every handle and opens the record node afresh from where it is stored.
    void Reopen() {
        if (GetParam() == Kind::Persistent) {
            // No flush is needed here: the new node is opened from the storage the old one wrote
            // to.
            zel::ComPtr<zel::IPersistentStorage> sub;
            ASSERT_EQ(storage->OpenStorage("record", sub.Ref()), zel::sOk);
            ASSERT_EQ(vq::host::OpenPersistentStorageNode(sub.Get(), node.Ref()), zel::sOk);
        } else {
            // Until the root is flushed the text may lack the latest changes, and reopening would
            // then parse an older document. The handles are let go after that, from the node down
            // to the IO.
            ASSERT_EQ(root->Flush(), zel::sOk);
            node = nullptr;
            root = nullptr;
            io = nullptr;
            OpenText();
            node = Child(root.Get(), "record");
        }
    }

    zel::result_t Write(const Sample& sample) {
        return serializer->Serialize(node.Get(), &sample, DescriptorOf<Sample>());
    }
    zel::result_t Read(Sample& sample) {
        // The pointer is not null, so Deserialize fills in the caller's record instead of creating
        // one.
        void* record = &sample;
        return serializer->Deserialize(node.Get(), &record, DescriptorOf<Sample>());
    }

    // Must stay above the serializer, whose initializer takes this registry, because members are
    // initialized in the order they are declared.
    std::shared_ptr<vq::host::DescriptorRegistry> registry = std::make_shared<vq::host::DescriptorRegistry>();
    zel::ComPtr<vq::host::Serializer> serializer = MakeObject<vq::host::Serializer>(registry);
    zel::ComPtr<vq::host::PersistentDataStore> store = vq::host::MakeMemoryStore();
    zel::ComPtr<zel::IPersistentStorage> storage;
    string_t text;
    zel::ComPtr<zel::IIO> io;
    zel::ComPtr<zel::IStorageNode> root;
    zel::ComPtr<zel::IStorageNode> node;
};

TEST_P(NodeKindTest, EveryFieldRoundTripsThroughTheStoredForm) {
    const Sample written = FullSample();
    ASSERT_EQ(Write(written), zel::sOk);
    Reopen();
    // Starts with other values in every field, so a field the read skips cannot match by chance.
    Sample read = OtherSample();
    ASSERT_EQ(Read(read), zel::sOk);
    EXPECT_EQ(read, written);

    // Empty vectors and strings replace longer ones too.
    ASSERT_EQ(Write(Sample{}), zel::sOk);
    Reopen();
    // Here read still holds the full sample, so the empty values have to replace its contents.
    ASSERT_EQ(Read(read), zel::sOk);
    EXPECT_EQ(read, Sample{});
}

TEST_P(NodeKindTest, LayoutUsesFieldNamesAndIndexedChildren) {
    ASSERT_EQ(Write(FullSample()), zel::sOk);
    Reopen();
    std::uint32_t number = 0;
    st::TypedValue holder = st::ByRef(st::kTypeUInt32, &number);
    ASSERT_EQ(node->GetValue("number", &holder, 0), zel::sOk);
    EXPECT_EQ(number, 0xffffffffu);
    // A vector is a child node whose elements are named by index from 0, so "1" is the second
    // part, labelled "two".
    auto parts = Child(node.Get(), "parts");
    string_t label;
    holder = st::ByRef(st::kTypeString, &label);
    ASSERT_EQ(Child(parts.Get(), "1")->GetValue("label", &holder, 0), zel::sOk);
    EXPECT_EQ(label, "two");
    std::uint32_t count = 0;
    // Text elements are values of the vector's node, not child nodes, and the empty second name
    // still counts: 3 in all.
    ASSERT_EQ(Child(node.Get(), "names")->GetValueCount(&count), zel::sOk);
    EXPECT_EQ(count, 3u);
}

TEST_P(NodeKindTest, FieldsTheNodeLacksKeepTheirValues) {
    ASSERT_EQ(PutU32(node.Get(), "number", 11), zel::sOk);
    ASSERT_EQ(PutSigned<std::int64_t>(node.Get(), "big", 12), zel::sOk); // a signed value that fits
    zel::ComPtr<zel::IStorageNode> part;
    // This part gets a label but no count, so the rule is also tested inside an embedded record:
    // count has to keep the 8 from OtherSample.
    ASSERT_EQ(node->AppendNode("part", part.Ref()), zel::sOk);
    ASSERT_EQ(PutText(part.Get(), "label", "stored"), zel::sOk);
    Reopen();

    Sample read = OtherSample();
    ASSERT_EQ(Read(read), zel::sOk);
    Sample expected = OtherSample();
    expected.number = 11;
    expected.big = 12;
    expected.part.label = "stored";
    EXPECT_EQ(read, expected);
}

// One way to spoil a stored FullSample; apply gets the record node after a good write.
struct Corruption {
    const char* what;
    bool jsonOnly; // the persistent tree keeps values and sub-storages apart
    std::function<void(zel::IStorageNode*)> apply;
};

TEST_P(NodeKindTest, AValueOfTheWrongTypeFailsAndLeavesTheRecordUnchanged) {
    const Corruption cases[] = {
        {"number as text", false, [](zel::IStorageNode* n) { PutText(n, "number", "12"); }},
        {"flag as number", false, [](zel::IStorageNode* n) { PutU32(n, "flag", 1); }},
        {"byte out of range", false, [](zel::IStorageNode* n) { PutU32(n, "byte", 256); }},
        // The members are unsigned: -1 must not read as a limit of 4294967295.
        {"negative 32-bit number", false,
         [](zel::IStorageNode* n) { PutSigned<std::int32_t>(n, "number", -1); }},
        {"negative 64-bit number", false,
         [](zel::IStorageNode* n) { PutSigned<std::int64_t>(n, "big", -1); }},
        {"negative date-time", false, [](zel::IStorageNode* n) { PutSigned<std::int64_t>(n, "when", -5); }},
        {"gap in a vector", false, [](zel::IStorageNode* n) { Child(n, "bytes")->RemoveValue("1"); }},
        {"element field as text", false,
         [](zel::IStorageNode* n) { PutText(Child(Child(n, "parts").Get(), "1").Get(), "count", "x"); }},
        {"wide text as number", false, [](zel::IStorageNode* n) { PutU32(n, "wide", 3); }},
        {"record as value", true, [](zel::IStorageNode* n) { PutU32(n, "part", 1); }},
        {"element as value", true, [](zel::IStorageNode* n) { PutU32(Child(n, "parts").Get(), "0", 1); }},
    };
    // Every row must end in the same error. For example, 256 is one more than a byte holds, and
    // removing element "1" of the four bytes leaves 0, 2 and 3, which must not be read as a
    // shorter vector.
    for (const auto& corruption : cases) {
        if (corruption.jsonOnly && GetParam() != Kind::Json) continue;
        SCOPED_TRACE(corruption.what);
        // Writing the full record again also repairs what the previous row spoiled, so each row
        // starts from a good node.
        ASSERT_EQ(Write(FullSample()), zel::sOk);
        corruption.apply(node.Get());
        Reopen();
        Sample read = OtherSample();
        EXPECT_EQ(Read(read), zel::eInvalidType);
        // Fields that come before the bad one are valid, such as byte before number, yet none of
        // them may reach the record: the read takes effect as a whole or not at all.
        EXPECT_EQ(read, OtherSample());
    }
}

INSTANTIATE_TEST_SUITE_P(BothNodeKinds, NodeKindTest, ::testing::Values(Kind::Persistent, Kind::Json),
                         [](const auto& info) { return info.param == Kind::Json ? "Json" : "Persistent"; });

struct Plain {
    std::uint32_t first = 0;
    std::uint32_t second = 0;
};
ZEL_SER_RECORD(Plain, 0x5e510003, "Plain", ZEL_SER_FIELD(first), ZEL_SER_FIELD(second));

class JsonNodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(text, io.Ref()),
                  zel::sOk);
        ASSERT_EQ(vq::host::OpenJsonStorage(io.Get(), false, nullptr, node.Ref()), zel::sOk);
    }

    // Counts values and child nodes together, so that anything a refused write left on the root
    // shows up, whatever its form.
    std::uint32_t Members() {
        std::uint32_t values = 0, nodes = 0;
        node->GetValueCount(&values);
        node->GetNodeCount(&nodes);
        return values + nodes;
    }

    string_t text;
    zel::ComPtr<zel::IIO> io;
    zel::ComPtr<zel::IStorageNode> node;
};

TEST_F(JsonNodeTest, ADescriptorTheSerializerCannotWalkMovesNothing) {
    // The valid field comes first in each table, so a serializer that moved data while still
    // checking would be caught having moved it.
    const zel::SerFieldDescriptor good = DescriptorOf<Plain>()->fields[0];
    auto with = [&](zel::SerFieldDescriptor bad) {
        bad.name = "bad";
        return std::vector<zel::SerFieldDescriptor>{good, bad, zel::ser::kTableEnd};
    };
    // All variants start as copies of the valid field and change only what their case needs.
    zel::SerFieldDescriptor unknownCode = good, unknownFlags = good, wrongSize = good, outside = good,
                            unregistered = good, noVectorHelper = good;
    unknownCode.type = 0x99;
    unknownFlags.flags = 0x4000;
    wrongSize.size = 2;
    // The record is 8 bytes long, so a 4-byte member at offset 8 begins just past its end.
    outside.offset = sizeof(Plain);
    unregistered.type = 0x5e5100ff;
    unregistered.flags = zel::ser::kFlagEmbeddedRecord;
    unregistered.size = 0;
    noVectorHelper.flags = zel::ser::kFlagVector;
    // The size is made right for a vector, which leaves the missing helper as the only thing to
    // refuse.
    noVectorHelper.size = sizeof(vector_t<std::uint32_t>);

    struct Case {
        const char* what;
        zel::SerFieldDescriptor field;
        zel::result_t expected;
    } cases[] = {
        {"unknown type code", unknownCode, zel::eNotSupported},
        {"unknown flags", unknownFlags, zel::eNotSupported},
        {"size not of the type", wrongSize, zel::eInvalidArgument},
        {"member outside the record", outside, zel::eInvalidArgument},
        {"embedded type not registered", unregistered, zel::eMetaInfoNotFound},
        {"vector without helper", noVectorHelper, zel::eInvalidArgument},
    };
    auto serializer = MakeObject<vq::host::Serializer>();
    // The node holds 5 where the record holds 1, so reading even the good field would change the
    // record.
    ASSERT_EQ(PutU32(node.Get(), "first", 5), zel::sOk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The descriptor only points into this table, so the table must live as long as the
        // descriptor is used.
        const auto table = with(c.field);
        const zel::SerObjDescriptor descriptor{0x5e5100fe, "Bad", sizeof(Plain), table.data(),
                                               DescriptorOf<Plain>()->helper};
        Plain record{1, 2};
        EXPECT_EQ(serializer->Serialize(node.Get(), &record, &descriptor), c.expected);
        void* target = &record;
        EXPECT_EQ(serializer->Deserialize(node.Get(), &target, &descriptor), c.expected);
        EXPECT_EQ(record.first, 1u); // not even the good field was read
        EXPECT_EQ(Members(), 1u);    // nor written
    }
}

TEST_F(JsonNodeTest, EmbeddedRecordsResolveThroughTheRegistry) {
    auto serializer = MakeObject<vq::host::Serializer>();
    const Sample sample = FullSample();
    // Sample has plain fields ahead of the embedded one, but the unknown type is noticed before
    // any of them is written, so the node stays empty.
    EXPECT_EQ(serializer->Serialize(node.Get(), &sample, DescriptorOf<Sample>()), zel::eMetaInfoNotFound);
    EXPECT_EQ(Members(), 0u);
    // Registering the outer record finds Part through the helper of its record vector.
    ASSERT_EQ(serializer->Descriptors().Register(DescriptorOf<Sample>()), zel::sOk);
    EXPECT_EQ(serializer->Descriptors().Find(0x5e510001), DescriptorOf<Part>());
    EXPECT_EQ(serializer->Serialize(node.Get(), &sample, DescriptorOf<Sample>()), zel::sOk);
}

TEST_F(JsonNodeTest, ANullRecordIsCreatedWithTheAllocatorAndHandedOutOnlyOnSuccess) {
    auto allocator = MakeObject<vq::host::Allocator>();
    // No registry is passed, which is enough here because Plain has no embedded records.
    auto serializer = MakeObject<vq::host::Serializer>(nullptr, allocator.Get());
    ASSERT_EQ(PutU32(node.Get(), "second", 9), zel::sOk);
    void* record = nullptr;
    ASSERT_EQ(serializer->Deserialize(node.Get(), &record, DescriptorOf<Plain>()), zel::sOk);
    ASSERT_NE(record, nullptr);
    // The node has no value for first, so the new record keeps the default from its constructor,
    // 0, while second is read as 9.
    EXPECT_EQ(static_cast<Plain*>(record)->first, 0u);
    EXPECT_EQ(static_cast<Plain*>(record)->second, 9u);
    // The caller owns the created record and gives it back in two steps: the helper ends the
    // object, then the allocator takes the memory.
    DescriptorOf<Plain>()->helper->Destroy(record);
    allocator->Free(record);

    ASSERT_EQ(PutText(node.Get(), "first", "text"), zel::sOk);
    record = nullptr;
    EXPECT_EQ(serializer->Deserialize(node.Get(), &record, DescriptorOf<Plain>()), zel::eInvalidType);
    EXPECT_EQ(record, nullptr);
    // Zero live blocks means that the record begun by the failed read was freed, and the one from
    // the successful read too.
    EXPECT_EQ(allocator->GetCounters().liveBlocks, 0u);

    // Without an allocator a null record cannot be created. The node still holds text under first,
    // so this result also shows that the missing allocator is reported ahead of the wrong type.
    EXPECT_EQ(MakeObject<vq::host::Serializer>()->Deserialize(node.Get(), &record, DescriptorOf<Plain>()),
              zel::eInvalidArgument);
}

} // namespace
