// The contract of the durable stores: what Flush makes durable, what it does not, and files they
// must refuse; then what only the document store has (its rename, its lock, its own documents).
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "host/core/storage/store.h"
#include "host/core/tracer.h"
#include "host/store_test_support.h"

namespace {

using namespace store_test;
using vq::host::PersistentDataStore;
using vq::host::StoreOptions;
using zel::ComPtr;
using zel::IPersistentStorage;

// Runs one set of tests on both durable stores when the build has SQLite, then a second set on the
// document store alone, with real files in a scratch folder. The test parameter picks the backend,
// and OpenWith turns it into the opener call. The usual path is to change the tree, Flush, let go
// of the store, open the file again and compare DumpStore texts, so that the file answers and not
// memory. The tracer feeds records, so a failing open or Flush can be checked by its trace as well
// as by its result.
enum class Backend { kSqlite, kDocument };

// GoogleTest builds a new fixture for every test, so files, trace records and changed options do
// not leak from one test into the next.
class FileStoreTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        tracer->AddSink(records);
        options.tracer = tracer.Get();
    }

    // Reads options at the time of the call, so a test that needs another lock timeout sets it
    // before opening. Tests that expect a failure call this directly, since Open reports one as a
    // test failure.
    zel::result_t OpenWith(const std::string& file, ComPtr<PersistentDataStore>* store) {
#if VQ_HOST_HAS_SQLITE
        if (GetParam() == Backend::kSqlite) return vq::host::OpenSqliteStore(file, options, store);
#endif
        return vq::host::OpenDocumentStore(file, options, store);
    }
    const char* OpenerName() const {
        return GetParam() == Backend::kSqlite ? "OpenSqliteStore" : "OpenDocumentStore";
    }

    // A function that returns a value cannot use ASSERT, so a failed open is recorded and the
    // pointer still returned; callers check it before use.
    ComPtr<PersistentDataStore> Open(const std::string& file) {
        ComPtr<PersistentDataStore> store;
        EXPECT_EQ(OpenWith(file, &store), zel::sOk) << file;
        return store;
    }

    // Asking for a service is itself a change: a key the store does not have yet is added to the
    // tree. OnlyFlushedChangesSurvive relies on this with key 99.
    ComPtr<IPersistentStorage> Service(PersistentDataStore* store, std::uint32_t key) {
        ComPtr<IPersistentStorage> root;
        EXPECT_EQ(store->GetStorage(key, root.Ref()), zel::sOk);
        return root;
    }

    // Must stay above path: members are initialized in the order they are declared, and path is
    // made from dir.
    ScratchDir dir;
    std::string path = dir.File("store.db");
    ComPtr<vq::host::Tracer> tracer = vq::host::MakeObject<vq::host::Tracer>(800);
    std::shared_ptr<vq::host::MemoryTraceSink> records = std::make_shared<vq::host::MemoryTraceSink>();
    StoreOptions options;
};

// A tree with every value type, nested storages, default values and two services.
void Populate(PersistentDataStore* store) {
    ComPtr<IPersistentStorage> a, b;
    ASSERT_EQ(store->GetStorage(0xE493D666, a.Ref()), zel::sOk);
    ASSERT_EQ(store->GetStorage(7, b.Ref()), zel::sOk);
    bool flag = true;
    std::int32_t i32 = -5;
    // The limits of both 64-bit types, so a store that passes them through a narrower type or a
    // double changes them.
    std::int64_t i64 = INT64_MIN;
    std::uint64_t u64 = UINT64_MAX;
    // A lone surrogate has no valid UTF-8 form, so the text survives only if its UTF-16 units are
    // kept as they are.
    zel::types::wstring_t wide(u"\u0410\xd800 lone surrogate kept");
    zel::types::string_t empty;
    zel::types::vector_t<std::uint8_t> bytes{0, 1, 0, 255};
    zel::types::vector_t<std::uint8_t> noBytes;
    // The holders point at the locals above, which have to stay alive until the last SetValue
    // below.
    const st::TypedValue holders[] = {
        st::ByRef(st::kTypeBool, &flag),    st::ByRef(st::kTypeInt32, &i32),
        st::ByRef(st::kTypeInt64, &i64),    st::ByRef(st::kTypeUInt64, &u64),
        st::ByRef(st::kTypeWString, &wide), st::ByRef(st::kTypeString, &empty),
        st::ByRef(st::kTypeBinary, &bytes), st::ByRef(st::kTypeBinary, &noBytes),
    };
    // Matched to holders by index: a new value needs an entry at the same place in both arrays.
    const char* names[] = {"flag", "i32", "i64", "u64", "wide", "empty", "bytes", "noBytes"};
    ComPtr<IPersistentStorage> node = Child(a.Get(), "TfuDataNode");
    // The same values go in at two depths, directly in TfuDataNode and two storages below it, so
    // nesting is tested along with the types.
    ComPtr<IPersistentStorage> deep = Child(Child(node.Get(), "configuration").Get(), "0");
    for (std::size_t i = 0; i < std::size(holders); ++i) {
        ASSERT_EQ(node->SetValue(names[i], &holders[i], 0), zel::sOk);
        ASSERT_EQ(deep->SetValue(names[i], &holders[i], 0), zel::sOk);
    }
    ASSERT_EQ(SetString(a.Get(), "", "root default"), zel::sOk);
    ASSERT_EQ(SetUInt32(deep.Get(), "", 42), zel::sOk);
    ASSERT_EQ(SetString(b.Get(), "name with \xc3\xa9 and spaces", "x"), zel::sOk);
    // A storage with no values must come back too; a later step of OnlyFlushedChangesSurvive
    // removes it by this name.
    Child(b.Get(), "empty storage");
}

TEST_P(FileStoreTest, FlushedTreeSurvivesReopenExactly) {
    std::string before;
    {
        auto store = Open(path);
        ASSERT_TRUE(store);
        EXPECT_TRUE(store->IsDurable());
        Populate(store.Get());
        before = DumpStore(*store);
        // Flush is called on service 7, yet the comparison below covers the other service as well:
        // flushing one storage writes the whole store.
        ASSERT_EQ(Service(store.Get(), 7)->Flush(), zel::sOk);
    }
    auto reopened = Open(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(DumpStore(*reopened), before);
    // Comparing two dumps would not notice a value missing from both, so the two most fragile ones
    // are looked up by their text: the lone surrogate and the empty binary.
    EXPECT_NE(before.find("wide = wstr:0410.d800."), std::string::npos) << before;
    EXPECT_NE(before.find("noBytes = bin:\n"), std::string::npos) << before;
    EXPECT_TRUE(records->Find(OpenerName()).empty());
}

// The steps form a chain: each starts from the tree the one before it flushed, so they cannot be
// reordered or run alone.
TEST_P(FileStoreTest, OnlyFlushedChangesSurvive) {
    // Each step changes the tree in another way; after each, the file must hold exactly what
    // was flushed, and the changes made after the last Flush must be gone.
    struct Step {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture; a step finds its storages again
        // from the store it is given.
        void (*change)(PersistentDataStore*);
    } steps[] = {
        {"populate", [](PersistentDataStore* s) { Populate(s); }},
        {"replace and remove values",
         [](PersistentDataStore* s) {
             ComPtr<IPersistentStorage> root, node;
             ASSERT_EQ(s->GetStorage(0xE493D666, root.Ref()), zel::sOk);
             ASSERT_EQ(root->OpenStorage("TfuDataNode", node.Ref()), zel::sOk);
             // The name held an int32 before, so its type changes along with its value.
             ASSERT_EQ(SetString(node.Get(), "i32", "now text"), zel::sOk);
             ASSERT_EQ(node->RemoveValue("flag"), zel::sOk);
             ASSERT_EQ(root->RemoveValue(""), zel::sOk);
         }},
        {"remove a flushed sub-tree and recreate the name",
         [](PersistentDataStore* s) {
             ComPtr<IPersistentStorage> root, node;
             ASSERT_EQ(s->GetStorage(0xE493D666, root.Ref()), zel::sOk);
             ASSERT_EQ(root->OpenStorage("TfuDataNode", node.Ref()), zel::sOk);
             ASSERT_EQ(node->RemoveStorage("configuration"), zel::sOk);
             // The new storage has the name of the removed one, whose child "0" and values were
             // already in the file. None of them may show up under the new one.
             ASSERT_EQ(SetUInt32(Child(node.Get(), "configuration").Get(), "fresh", 1), zel::sOk);
         }},
        {"write into the recreated storage",
         [](PersistentDataStore* s) {
             ComPtr<IPersistentStorage> root, node;
             ASSERT_EQ(s->GetStorage(0xE493D666, root.Ref()), zel::sOk);
             ASSERT_EQ(root->OpenStorage("TfuDataNode", node.Ref()), zel::sOk);
             const auto configuration = Child(node.Get(), "configuration");
             ASSERT_EQ(SetUInt32(configuration.Get(), "fresh", 2), zel::sOk);
             // Puts a storage below the recreated one, which gives the next step a sub-tree to
             // remove.
             ASSERT_EQ(SetString(Child(configuration.Get(), "below").Get(), "v", "x"), zel::sOk);
         }},
        {"remove the recreated storage with what is below it",
         [](PersistentDataStore* s) {
             ComPtr<IPersistentStorage> root, node;
             ASSERT_EQ(s->GetStorage(0xE493D666, root.Ref()), zel::sOk);
             ASSERT_EQ(root->OpenStorage("TfuDataNode", node.Ref()), zel::sOk);
             ASSERT_EQ(node->RemoveStorage("configuration"), zel::sOk);
         }},
        {"create and drop before flushing, new service",
         [](PersistentDataStore* s) {
             ComPtr<IPersistentStorage> root, other;
             ASSERT_EQ(s->GetStorage(7, root.Ref()), zel::sOk);
             ASSERT_EQ(SetUInt32(Child(root.Get(), "short-lived").Get(), "v", 1), zel::sOk);
             // Created and removed between two flushes, so the file has no record of it for the
             // Flush to delete.
             ASSERT_EQ(root->RemoveStorage("short-lived"), zel::sOk);
             ASSERT_EQ(root->RemoveStorage("empty storage"), zel::sOk);
             ASSERT_EQ(s->GetStorage(8, other.Ref()), zel::sOk);
         }},
    };
    std::string flushed; // the empty store
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        {
            auto store = Open(path);
            ASSERT_TRUE(store);
            // Also shows that closing the store in the previous pass did not write its unflushed
            // changes.
            ASSERT_EQ(DumpStore(*store), flushed) << "the file holds the previous flush";
            step.change(store.Get());
            ASSERT_EQ(store->Flush(), zel::sOk);
            flushed = DumpStore(*store);
            // Not flushed: lost when the store closes.
            ComPtr<IPersistentStorage> root = Service(store.Get(), 0xE493D666);
            ASSERT_EQ(SetUInt32(root.Get(), "unflushed", 1), zel::sOk);
            ASSERT_EQ(SetUInt32(Child(root.Get(), "unflushed storage").Get(), "v", 1), zel::sOk);
            Service(store.Get(), 99);
            // Proves that the changes are there in memory; otherwise their absence after the
            // reopen would mean nothing.
            ASSERT_NE(DumpStore(*store), flushed);
        }
        auto reopened = Open(path);
        ASSERT_TRUE(reopened);
        EXPECT_EQ(DumpStore(*reopened), flushed);
        // HasService asks without adding the service, which GetStorage would do.
        EXPECT_FALSE(reopened->HasService(99));
    }

    // The same steps on one store that stays open: each flush writes only what changed since the
    // one before, and a second connection reads exactly the flushed tree. (A second document
    // store waits for the first to close.)
    if (GetParam() != Backend::kSqlite) return;
    // A fresh file, because the steps have to start again from an empty store.
    const std::string second = dir.File("open.db");
    auto store = Open(second);
    ASSERT_TRUE(store);
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string("kept open: ") + step.what);
        step.change(store.Get());
        ASSERT_EQ(store->Flush(), zel::sOk);
        // The reader is opened anew in every pass and closed at its end, while the first store
        // keeps its connection and its record of what is already flushed.
        auto reader = Open(second);
        ASSERT_TRUE(reader);
        EXPECT_EQ(DumpStore(*reader), DumpStore(*store));
    }
}

TEST_P(FileStoreTest, PathsThatCannotHoldAFileFailWithTheirCode) {
    struct Case {
        std::string path;
        zel::result_t expected;
    } cases[] = {
        {dir.File("missing-folder/store.db"), zel::ePathNotFound},
        {dir.path().string(), zel::eAccessDenied}, // a folder
    };
    for (const Case& c : cases) {
        // Without this the record of the first case would still be there when the second counts
        // its own.
        records->Clear();
        ComPtr<PersistentDataStore> store;
        EXPECT_EQ(OpenWith(c.path, &store), c.expected) << c.path;
        EXPECT_FALSE(store);
        EXPECT_EQ(records->Find(c.path).size(), 1u);
    }
    // The failed open must not create the missing folder on its way.
    EXPECT_FALSE(fs::exists(dir.File("missing-folder")));
}

TEST_P(FileStoreTest, TwoStoresOnTwoFilesAreIndependent) {
    auto first = Open(dir.File("old.db"));
    auto second = Open(dir.File("new.db"));
    ASSERT_TRUE(first && second);
    ASSERT_EQ(SetString(Service(first.Get(), 5).Get(), "where", "old"), zel::sOk);
    ASSERT_EQ(SetString(Service(second.Get(), 5).Get(), "where", "new"), zel::sOk);
    ASSERT_EQ(first->Flush(), zel::sOk);
    ASSERT_EQ(second->Flush(), zel::sOk);
    // Both stores are closed before the files are read again; the document store would otherwise
    // still hold its lock.
    first = nullptr;
    second = nullptr;
    // The full text is compared, so a value that strayed in from the other file would show.
    EXPECT_EQ(DumpStore(*Open(dir.File("old.db"))), "service 5\n  where = str:\"old\"\n");
    EXPECT_EQ(DumpStore(*Open(dir.File("new.db"))), "service 5\n  where = str:\"new\"\n");
}

#if VQ_HOST_HAS_SQLITE
// Directives inside the arguments of a macro call have undefined behaviour, so the choice is made
// here and not within INSTANTIATE_TEST_SUITE_P.
#define VQ_FILE_BACKENDS Backend::kSqlite, Backend::kDocument
#else
#define VQ_FILE_BACKENDS Backend::kDocument
#endif
INSTANTIATE_TEST_SUITE_P(Backends, FileStoreTest, ::testing::Values(VQ_FILE_BACKENDS), [](const auto& info) {
    return info.param == Backend::kSqlite ? "Sqlite" : "Document";
});

// The document store's own cases run on the document backend only.
class DocumentStoreTest : public FileStoreTest {};

TEST_P(DocumentStoreTest, FailedFlushKeepsTheFileAndItsChangesForTheNextOne) {
    auto store = Open(path);
    ASSERT_TRUE(store);
    ComPtr<IPersistentStorage> root = Service(store.Get(), 1);
    ASSERT_EQ(SetUInt32(root.Get(), "first", 1), zel::sOk);
    ASSERT_EQ(store->Flush(), zel::sOk);
    const std::string first = ReadFileBytes(path);

    // A folder where the next document would be written.
    ASSERT_EQ(SetUInt32(Child(root.Get(), "node").Get(), "value", 5), zel::sOk);
    // Flush writes the next document under this name and then renames it over the old one. A
    // folder in its place makes the write fail before the stored file is touched.
    fs::create_directory(path + ".new");
    EXPECT_EQ(root->Flush(), zel::eAccessDenied);
    EXPECT_TRUE(ReadFileBytes(path) == first) << "the file was changed";
    const auto traced = records->Find(path);
    // There is no Clear before this, so a single record also means that the open and the first
    // Flush traced nothing with this path.
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].level, 300);
    EXPECT_NE(traced[0].text.find("0x80000045"), std::string::npos) << traced[0].text;

    fs::remove(path + ".new");
    // Nothing is set again since the failure: the store itself has to remember that "node" and its
    // value are still unwritten.
    EXPECT_EQ(root->Flush(), zel::sOk);
    const std::string flushed = DumpStore(*store);
    // The storage is let go before its store, so nothing from it is held when the file is opened
    // again.
    root = nullptr;
    store = nullptr;
    auto reopened = Open(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(DumpStore(*reopened), flushed);
    EXPECT_NE(flushed.find("value = u32:5"), std::string::npos);
}

TEST_P(DocumentStoreTest, ASecondStoreOnTheFileWaitsForTheFirstToClose) {
    // Set before the first open, as options are handed over there. The short limit makes the
    // refused open return soon.
    options.lockTimeoutMs = 20;
    auto first = Open(path);
    ASSERT_TRUE(first);
    ComPtr<PersistentDataStore> second;
    EXPECT_EQ(OpenWith(path, &second), zel::eLocked);
    EXPECT_FALSE(second);
    // The first store must still be able to write after the other's failed attempt.
    ASSERT_EQ(SetUInt32(Service(first.Get(), 3).Get(), "v", 3), zel::sOk);
    ASSERT_EQ(first->Flush(), zel::sOk);
    first = nullptr;
    second = Open(path);
    ASSERT_TRUE(second);
    EXPECT_EQ(DumpStore(*second), "service 3\n  v = u32:3\n");
}

TEST_P(DocumentStoreTest, ADocumentLeftByAKilledFlushIsDroppedAtOpen) {
    {
        auto store = Open(path);
        ASSERT_TRUE(store);
        ASSERT_EQ(SetUInt32(Service(store.Get(), 3).Get(), "v", 1), zel::sOk);
        ASSERT_EQ(store->Flush(), zel::sOk);
    }
    // Half a document that never reached its rename.
    const std::string document = ReadFileBytes(path);
    WriteFileBytes(path + ".new", document.substr(0, document.size() / 2));
    auto store = Open(path);
    ASSERT_TRUE(store);
    // The last complete document counts, even though the leftover is newer.
    EXPECT_EQ(DumpStore(*store), "service 3\n  v = u32:1\n");
    EXPECT_FALSE(fs::exists(path + ".new"));
}

TEST_P(DocumentStoreTest, FilesThatAreNotAStoreFailOpenAndStayUntouched) {
    std::string document;
    {
        auto store = Open(path);
        ASSERT_TRUE(store);
        Populate(store.Get());
        ASSERT_EQ(store->Flush(), zel::sOk);
        document = ReadFileBytes(path);
    }
    ASSERT_GT(document.size(), 100u);
    std::mt19937 random(20240607);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    // Another program's document: the same shape, another format name.
    std::string foreign = document;
    // Only one letter of the format name changes, so lengths and structure stay valid and the name
    // alone can cause the refusal.
    const std::size_t name = foreign.find("vq-host-store-document");
    ASSERT_NE(name, std::string::npos);
    foreign[name] = 'x';
    // A value whose type says one thing and whose bytes say another.
    std::string retyped = document;
    // The text is 12 bytes long and has a one-byte header here: text - 1 is the header, text - 2
    // the type code. A longer default value in Populate could move that byte.
    const std::size_t text = retyped.find("root default");
    ASSERT_NE(text, std::string::npos);
    // The type code just before the byte string header: a string becomes a bool.
    retyped[text - 2] = static_cast<char>(zel::storage::kTypeBool);

    // The rows go from bytes with no structure to a document with one wrong byte. The JSON row has
    // the right format name, but as text.
    struct Case {
        const char* what;
        std::string bytes;
        zel::result_t expected;
    } cases[] = {
        {"random bytes", noise, zel::eBasesCorrupted},
        {"truncated document", document.substr(0, document.size() / 2), zel::eBasesCorrupted},
        {"empty file", "", zel::eBasesCorrupted},
        {"text file", "[store]\nkey = value\n", zel::eBasesCorrupted},
        {"JSON text", R"({"format":"vq-host-store-document","version":1,"storages":[]})",
         zel::eBasesCorrupted},
        {"foreign document", foreign, zel::eBasesCorrupted},
        {"value of another type", retyped, zel::eBasesCorrupted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The label becomes the file name, so it must be unique and valid as one.
        const std::string file = dir.File(std::string(c.what) + ".db");
        WriteFileBytes(file, c.bytes);
        records->Clear();
        ComPtr<PersistentDataStore> store;
        EXPECT_EQ(OpenWith(file, &store), c.expected);
        EXPECT_FALSE(store);
        EXPECT_TRUE(ReadFileBytes(file) == c.bytes) << "the file was changed";
        const auto traced = records->Find(file);
        ASSERT_EQ(traced.size(), 1u);
        EXPECT_EQ(traced[0].level, 300);
        EXPECT_NE(traced[0].text.find("0x80000069"), std::string::npos) << traced[0].text;
    }
}

// A derived fixture is a suite of its own: it runs the tests declared for it, not those of
// FileStoreTest, and needs its own instantiation.
INSTANTIATE_TEST_SUITE_P(Backends, DocumentStoreTest, ::testing::Values(Backend::kDocument),
                         [](const auto&) { return "Document"; });

} // namespace
