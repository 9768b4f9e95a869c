// The file-backed store: what Flush makes durable, what it does not, and files it must refuse.
#include <gtest/gtest.h>

#include <sqlite3.h>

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

// Covers what needs SQLite itself to set up: a Flush that meets another connection's write lock,
// and files that are damaged or belong to another program. The tests call the SQLite library next
// to the store, to hold the lock or to build a foreign database. In both, a refused call has to
// return its code, leave one trace record naming the file and lose nothing: neither the pending
// changes nor the bytes on disk.
class SqliteStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        tracer->AddSink(records);
        options.tracer = tracer.Get();
    }

    ComPtr<PersistentDataStore> Open(const std::string& path) {
        ComPtr<PersistentDataStore> store;
        EXPECT_EQ(vq::host::OpenSqliteStore(path, options, &store), zel::sOk) << path;
        return store;
    }

    ComPtr<IPersistentStorage> Service(PersistentDataStore* store, std::uint32_t key) {
        ComPtr<IPersistentStorage> root;
        EXPECT_EQ(store->GetStorage(key, root.Ref()), zel::sOk);
        return root;
    }

    // Must stay above path, which is initialized from it.
    ScratchDir dir;
    std::string path = dir.File("store.db");
    ComPtr<vq::host::Tracer> tracer = vq::host::MakeObject<vq::host::Tracer>(800);
    std::shared_ptr<vq::host::MemoryTraceSink> records = std::make_shared<vq::host::MemoryTraceSink>();
    StoreOptions options;
};

TEST_F(SqliteStoreTest, FailedFlushKeepsItsChangesForTheNextOne) {
    // The other connection keeps its lock until after the Flush, so a longer limit would only slow
    // the test.
    options.lockTimeoutMs = 10;
    auto store = Open(path);
    ASSERT_TRUE(store);
    ComPtr<IPersistentStorage> root = Service(store.Get(), 1);
    ASSERT_EQ(SetUInt32(Child(root.Get(), "node").Get(), "value", 5), zel::sOk);

    // Another connection holds the write lock.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // IMMEDIATE takes the write lock right away; a plain BEGIN would wait for the first write, and
    // the Flush would meet no lock.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(root->Flush(), zel::eLocked);
    const auto traced = records->Find(path);
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].level, 300);
    EXPECT_NE(traced[0].text.find("0x8000004f"), std::string::npos) << traced[0].text;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);

    // The value is not set again, so this succeeds with the right content only if the failed Flush
    // kept its changes pending.
    EXPECT_EQ(root->Flush(), zel::sOk);
    const std::string flushed = DumpStore(*store);
    root = nullptr;
    store = nullptr;
    auto reopened = Open(path);
    ASSERT_TRUE(reopened);
    EXPECT_EQ(DumpStore(*reopened), flushed);
    EXPECT_NE(flushed.find("value = u32:5"), std::string::npos);
}

TEST_F(SqliteStoreTest, FilesThatAreNotAStoreFailOpenAndStayUntouched) {
    // A real store file to damage.
    const std::string good = dir.File("good.db");
    {
        auto store = Open(good);
        ASSERT_TRUE(store);
        ComPtr<IPersistentStorage> root = Service(store.Get(), 1);
        // 400 values of 200 bytes make 80,000 bytes of text, enough to spread over many pages for
        // the damage below.
        for (int i = 0; i < 400; ++i)
            ASSERT_EQ(SetString(Child(root.Get(), ("n" + std::to_string(i)).c_str()).Get(), "v",
                                std::string(200, static_cast<char>('a' + i % 26)).c_str()),
                      zel::sOk);
        ASSERT_EQ(store->Flush(), zel::sOk);
    }
    const std::string database = ReadFileBytes(good);
    // Guards the damaged cases: with more than 32,768 bytes, half a file still holds several
    // pages, and the flipping loop has plenty to change.
    ASSERT_GT(database.size(), 8u * 4096);
    std::mt19937 random(20240607);
    std::string noise(64 * 1024, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    std::string flipped = database;
    // Leaves the first 4096 bytes alone, so the file still starts like a real database. From there
    // every 97th byte is inverted (4096, 4193, 4290 and so on), and the damage has to be found
    // further in.
    for (std::size_t i = 4096; i < flipped.size(); i += 97) flipped[i] = static_cast<char>(~flipped[i]);

    struct Case {
        const char* what;
        std::string bytes; // empty: create a foreign database instead
    } cases[] = {
        {"random bytes", noise},    {"truncated database", database.substr(0, database.size() / 2)},
        {"damaged pages", flipped}, {"text file", "[store]\nkey = value\nthis is not a database\n"},
        {"foreign database", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.File(std::string(c.what) + ".db");
        if (c.bytes.empty()) {
            // A valid database with a table of its own: being readable by SQLite is not enough to
            // be accepted as a store.
            sqlite3* foreign = nullptr;
            ASSERT_EQ(sqlite3_open(file.c_str(), &foreign), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(foreign, "CREATE TABLE t(x); INSERT INTO t VALUES(1);", nullptr, nullptr,
                                   nullptr),
                      SQLITE_OK);
            sqlite3_close(foreign);
        } else {
            WriteFileBytes(file, c.bytes);
        }
        // Read back from disk and not taken from c.bytes, because the foreign database was written
        // by SQLite.
        const std::string original = ReadFileBytes(file);
        // The count below is for this case's open alone.
        records->Clear();

        ComPtr<PersistentDataStore> store;
        EXPECT_EQ(vq::host::OpenSqliteStore(file, options, &store), zel::eBasesCorrupted);
        EXPECT_FALSE(store);
        EXPECT_TRUE(ReadFileBytes(file) == original) << "the file was changed";
        const auto traced = records->Find(file);
        ASSERT_EQ(traced.size(), 1u);
        EXPECT_EQ(traced[0].level, 300);
        EXPECT_NE(traced[0].text.find("0x80000069"), std::string::npos) << traced[0].text;
    }
}

} // namespace
