/*
 * Stores records through the serializable data storage that the host's locator hands out and
 * checks what comes back. The fixture registers the storage services, connects them to a store and
 * keeps the store, its storage and the data storage on top of it; tests write and read one named
 * node through that chain, or reach under it to the raw storage. Connect can swap the store, which
 * lets the same checks run on a file. The last test leaves the data storage aside and joins the
 * locator's JSON storage and serializer by hand.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "host/core/standard_host.h"
#include "host/core/storage/serializer_services.h"
#include "host/core/storage/store.h"
#include "zel/rtl/memory_io.h"
#include "zel/rtl/serialization.h"

namespace {

namespace st = zel::storage;
using zel::types::string_t;
using zel::types::vector_t;
using zel::types::wstring_t;

// Stored holds this as a plain embedded field, so its descriptor must be registered before a
// Stored can be written or read; SetUp does that.
struct Inner {
    string_t jsonData;
    friend bool operator==(const Inner&, const Inner&) = default;
};
ZEL_SER_RECORD(Inner, 0x5e520001, "inner", ZEL_SER_FIELD(jsonData));

// Used only as a vector element, and no test registers it: the field's vector helper leads to its
// descriptor.
struct Item {
    std::uint64_t stamp = 0;
    friend bool operator==(const Item&, const Item&) = default;
};
ZEL_SER_RECORD(Item, 0x5e520002, "Item", ZEL_SER_FIELD(stamp));

// Shaped like the records the library stores: numbers, flags, text, an embedded record, vectors.
struct Stored {
    std::uint32_t index = 0;
    bool rollingBack = false;
    wstring_t path;
    zel::datetime::DateTime when;
    Inner configuration;
    vector_t<std::uint8_t> blob;
    vector_t<Item> items;
    friend bool operator==(const Stored&, const Stored&) = default;
};
ZEL_SER_RECORD(Stored, 0x5e520003, "Stored", ZEL_SER_FIELD(index), ZEL_SER_FIELD(rollingBack),
               ZEL_SER_FIELD(path), ZEL_SER_FIELD(when), ZEL_SER_FIELD(configuration), ZEL_SER_FIELD(blob),
               ZEL_SER_FIELD(items));

// The result points at the record rather than holding a copy, so the record must outlive it.
template <class T>
zel::TypedRecord Typed(T& record) {
    return {&record, zel::SerObjDescriptorImpl<T>::GetDescriptor()};
}

// Every field differs from its default, so comparing with a default Stored shows a field that was
// not stored or not read.
Stored Sample() {
    Stored s;
    s.index = 3;
    s.rollingBack = true;
    s.path = u"C:\\dir\\\u00e9";
    s.when = zel::datetime::DateTime(0x01d9aabbccddeeff);
    s.configuration.jsonData = R"({"retryInfo":{"maxAttempts":3}})";
    s.blob = {1, 2, 3};
    s.items = {{10}, {20}};
    return s;
}

constexpr char16_t kNode[] = u"TestDataNode";

// The services as the library reaches them: through the locator, by interface id.
class DataStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        services = vq::host::RegisterStorageServices(*host.locator);
        ASSERT_EQ(services.Descriptors().Register(zel::SerObjDescriptorImpl<Inner>::GetDescriptor()),
                  zel::sOk);
        Connect(vq::host::MakeMemoryStore());
    }

    // The old data storage and storage are let go before the store they came from is replaced. The
    // storage id is the same on each call, so a file opened a second time leads back to the
    // records written the first time.
    void Connect(zel::ComPtr<vq::host::PersistentDataStore> to) {
        data = nullptr;
        storage = nullptr;
        store = std::move(to);
        ASSERT_EQ(store->GetStorage(0xE493D666, storage.Ref()), zel::sOk);
        zel::ComPtr<zel::ISerializableDataStorageFactory> factory;
        ASSERT_EQ(host.locator->GetInterface(zel::ISerializableDataStorageFactory::IID, 0, factory.RefVoid()),
                  zel::sOk);
        ASSERT_EQ(factory->CreateSerializableDataStorage(storage.Get(), data.Ref()), zel::sOk);
    }

    // Taking the record by value gives Typed an object it can point to, even when the caller
    // passes a temporary.
    zel::result_t Set(Stored record) {
        const auto typed = Typed(record);
        return data->SetData(kNode, &typed);
    }
    zel::result_t Get(Stored& record) {
        const auto typed = Typed(record);
        return data->GetData(kNode, &typed);
    }

    // Members are destroyed in reverse order: the data storage first, then the storage, the store,
    // the services and the host.
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    vq::host::StorageServices services;
    zel::ComPtr<vq::host::PersistentDataStore> store;
    zel::ComPtr<zel::IPersistentStorage> storage;
    zel::ComPtr<zel::ISerializableDataStorage> data;
};

TEST_F(DataStorageTest, ARecordIsStoredUnderItsNodeName) {
    // Starts filled in, so that a failed read which cleared or changed any field would show in the
    // comparison below.
    Stored record = Sample();
    // A missing node is a plain no for HasData, given as sFalse, but an error for GetData.
    EXPECT_EQ(data->HasData(kNode), zel::sFalse);
    EXPECT_EQ(Get(record), zel::eNotFound);
    EXPECT_EQ(record, Sample());

    ASSERT_EQ(Set(Sample()), zel::sOk);
    EXPECT_EQ(data->HasData(kNode), zel::sOk);
    EXPECT_EQ(data->HasData(u"OtherNode"), zel::sFalse);
    Stored read;
    ASSERT_EQ(Get(read), zel::sOk);
    EXPECT_EQ(read, Sample());
}

TEST_F(DataStorageTest, SetDataLeavesNoStaleFieldBehind) {
    ASSERT_EQ(Set(Sample()), zel::sOk);
    // Goes past the serializer to the raw storage and plants a value that Stored has no field for.
    zel::ComPtr<zel::IPersistentStorage> node;
    ASSERT_EQ(storage->OpenStorage("TestDataNode", node.Ref()), zel::sOk);
    std::uint32_t stale = 1;
    const st::TypedValue holder = st::ByRef(st::kTypeUInt32, &stale);
    ASSERT_EQ(node->SetValue("stale", &holder, 0), zel::sOk);

    ASSERT_EQ(Set(Stored{}), zel::sOk);
    // Opened again by name, so the lookup sees the node as it is after the write and not through
    // the earlier handle.
    ASSERT_EQ(storage->OpenStorage("TestDataNode", node.Ref()), zel::sOk);
    st::TypedValue read = st::ByRef(st::kTypeUInt32, &stale);
    EXPECT_EQ(node->GetValue("stale", &read, 0), zel::eNotFound);
    // Starts from the full sample, so the read must bring every field back to its default,
    // emptying the text and both vectors.
    Stored record = Sample();
    ASSERT_EQ(Get(record), zel::sOk);
    EXPECT_EQ(record, Stored{});
}

TEST_F(DataStorageTest, ARecordTheSerializerCannotWriteLeavesTheStoredOneInPlace) {
    ASSERT_EQ(Set(Sample()), zel::sOk);
    // A fresh set of services that has not been told about the embedded record type.
    vq::host::StandardHost other = vq::host::MakeStandardHost();
    vq::host::RegisterStorageServices(*other.locator);
    zel::ComPtr<zel::ISerializableDataStorageFactory> factory;
    ASSERT_EQ(other.locator->GetInterface(zel::ISerializableDataStorageFactory::IID, 0, factory.RefVoid()),
              zel::sOk);
    zel::ComPtr<zel::ISerializableDataStorage> unaware;
    // Both data storages work on the same storage, so a write that began before the missing type
    // was noticed would damage the good record.
    ASSERT_EQ(factory->CreateSerializableDataStorage(storage.Get(), unaware.Ref()), zel::sOk);
    Stored record;
    auto typed = Typed(record);
    EXPECT_EQ(unaware->SetData(kNode, &typed), zel::eMetaInfoNotFound);
    EXPECT_EQ(unaware->GetData(kNode, &typed), zel::eMetaInfoNotFound);

    ASSERT_EQ(Get(record), zel::sOk);
    EXPECT_EQ(record, Sample());
}

#if VQ_HOST_HAS_SQLITE
TEST_F(DataStorageTest, RecordsSurviveAFlushedFileStore) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/vq-serializer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    const std::string file = (dir / "store.db").string();
    {
        zel::ComPtr<vq::host::PersistentDataStore> fileStore;
        ASSERT_EQ(vq::host::OpenSqliteStore(file, {}, &fileStore), zel::sOk);
        Connect(fileStore);
        ASSERT_EQ(Set(Sample()), zel::sOk);
        // The fixture still holds the first store when the second one opens the same file, so the
        // records must reach the file here and not when the store closes.
        ASSERT_EQ(storage->Flush(), zel::sOk);
    }
    {
        zel::ComPtr<vq::host::PersistentDataStore> fileStore;
        ASSERT_EQ(vq::host::OpenSqliteStore(file, {}, &fileStore), zel::sOk);
        Connect(fileStore);
        Stored read;
        EXPECT_EQ(Get(read), zel::sOk);
        EXPECT_EQ(read, Sample());
    }
    // Lets go of the fixture's handles, innermost first, so the database is closed before its
    // directory is removed.
    data = nullptr;
    storage = nullptr;
    store = nullptr;
    std::filesystem::remove_all(dir);
}
#endif

TEST_F(DataStorageTest, TheLocatorHandsOutAJsonStorageAndSerializerThatWorkTogether) {
    zel::ComPtr<zel::IJsonStorageFactory> json;
    zel::ComPtr<zel::ISerializer> serializer;
    ASSERT_EQ(host.locator->GetInterface(zel::IJsonStorageFactory::IID, 0, json.RefVoid()), zel::sOk);
    ASSERT_EQ(host.locator->GetInterface(zel::ISerializer::IID, 0, serializer.RefVoid()), zel::sOk);

    // The text already holds another member, which must survive the write.
    string_t text(R"({"other":{"keep":true}})");
    const zel::JsonStorageSettings settings{0xffffffff, 0xffffffff, 0};
    const Stored written = Sample();
    {
        zel::ComPtr<zel::IIO> io;
        // The IO works directly on the string, so flushed JSON ends up in text.
        ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(text, io.Ref()),
                  zel::sOk);
        zel::ComPtr<zel::IStorageNode> root, node;
        ASSERT_EQ(json->OpenJsonStorage(io.Get(), false, &settings, root.Ref()), zel::sOk);
        // Nothing is stored under this name yet, so the result is not checked.
        root->RemoveNode("stored");
        ASSERT_EQ(root->AppendNode("stored", node.Ref()), zel::sOk);
        // The cast only serves to get the descriptor from Typed; the record itself is passed as
        // const.
        ASSERT_EQ(serializer->Serialize(node.Get(), &written, Typed(const_cast<Stored&>(written)).descriptor),
                  zel::sOk);
        // Flushing the child is enough to bring the whole document into the text, as the check
        // after this block shows.
        ASSERT_EQ(node->Flush(), zel::sOk);
    }
    EXPECT_TRUE(text.view().starts_with(R"({"other":{"keep":true},"stored":{)")) << text.c_str();

    zel::ComPtr<zel::IIO> io;
    ASSERT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(text, io.Ref()),
              zel::sOk);
    zel::ComPtr<zel::IStorageNode> root, node;
    ASSERT_EQ(json->OpenJsonStorage(io.Get(), false, &settings, root.Ref()), zel::sOk);
    ASSERT_EQ(root->OpenNode("stored", node.Ref()), zel::sOk);
    Stored read;
    // Deserialize takes the address of a record pointer; as this one is not null, the existing
    // record is filled in.
    void* record = &read;
    ASSERT_EQ(serializer->Deserialize(node.Get(), &record, Typed(read).descriptor), zel::sOk);
    EXPECT_EQ(read, written);
}

} // namespace
