// The state machine's storage upgrader, created through zelCreateObject, and the storage copy
// it runs, over the reference host's persistent data stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app_core/facade/upgrade/persistent_data_upgrader.h"
#include "host/core/standard_host.h"
#include "host/core/storage/forwarding_storage.h"
#include "host/core/storage/store.h"
#include "host/store_test_support.h"
#include "zel/module.h"
#include "zel/storage/copy.h"

namespace {

namespace st = zel::storage;
using app_core::facade::upgrade::IPersistentDataUpgrader;
using store_test::Child;
using store_test::Dump;
using store_test::SetString;
using store_test::SetUInt32;
using vq::host::PersistentDataStore;

constexpr zel::clsid_t kUpgraderClass = 0xCC9F62B9;
// The one service the upgrader moves; it must match the key the upgrader uses, which also appears
// in its trace.
constexpr std::uint32_t kServiceKey = 0xE493D666;

// A memory store creates a service when it is first asked for it, unless createServices is off, so
// calling this can itself change what Services() returns. EXPECT is used because ASSERT can't be
// used in a function that returns a value.
zel::ComPtr<zel::IPersistentStorage> Root(PersistentDataStore& store, std::uint32_t key = kServiceKey) {
    zel::ComPtr<zel::IPersistentStorage> root;
    EXPECT_EQ(store.GetStorage(key, root.Ref()), zel::sOk);
    return root;
}

// Sub-storages "a" (with a nested one) and "b", values "x" and "y", and a default value.
void FillTree(zel::IPersistentStorage* root) {
    // Covers what a copy has to carry: nesting, an empty sub-storage, a number, narrow and wide
    // text, and a default value at two levels. A failed ASSERT leaves only this function; the test
    // goes on.
    auto a = Child(root, "a");
    ASSERT_EQ(SetString(a.Get(), "jsonData", "{\"index\":2}"), zel::sOk);
    auto inner = Child(a.Get(), "inner");
    ASSERT_EQ(SetUInt32(inner.Get(), "status", 4), zel::sOk);
    ASSERT_EQ(SetString(inner.Get(), "", "inner default"), zel::sOk);
    Child(root, "b");
    ASSERT_EQ(SetUInt32(root, "x", 7), zel::sOk);
    zel::types::wstring_t wide(u"y\u00e9");
    // The holder refers to wide instead of owning the text, so wide must stay alive until SetValue
    // has returned.
    const st::TypedValue holder = st::ByRef(st::kTypeWString, &wide);
    ASSERT_EQ(root->SetValue("y", &holder, 0), zel::sOk);
    ASSERT_EQ(SetString(root, "", "root default"), zel::sOk);
}

// A destination that logs each write it receives; its sub-storages log into the same list.
class RecordingStorage final : public vq::host::HostObject<zel::IPersistentStorage> {
public:
    // The log is shared, so writes at all depths form one sequence. The path is either empty or
    // ends in "/", and names are appended to it as they are.
    RecordingStorage(std::shared_ptr<std::vector<std::string>> log, std::string path)
        : m_log(std::move(log)), m_path(std::move(path)) {}

    zel::result_t ZEL_CALL CreateStorage(const char* name, zel::IPersistentStorage** storage) override {
        m_log->push_back("storage " + m_path + name);
        *storage = vq::host::MakeObject<RecordingStorage>(m_log, m_path + name + "/").Detach();
        // The reference of the new child was detached into the caller's pointer, so the caller
        // releases it. The child starts with its own writeResult of sOk, not the parent's.
        return zel::sOk;
    }
    zel::result_t ZEL_CALL SetValue(const char* name, const st::TypedValue* value, std::uint32_t) override {
        // Handles the two forms in which values arrive here, a variant or a plain string. A value
        // of another type would be logged as an empty variant.
        st::Variant written;
        if ((value->type & st::kTypeMask) == st::kTypeVariant) {
            written = *static_cast<const st::Variant*>(value->value);
        } else if ((value->type & st::kTypeMask) == st::kTypeString) {
            written.type = st::kTypeString;
            written.text = *static_cast<const zel::types::string_t*>(value->value);
        }
        // Logged before the result is returned, so a write that is told to fail still appears.
        m_log->push_back("value " + m_path + name + " = " + store_test::VariantText(written));
        return writeResult;
    }
    // A copy only needs to create storages and set values at its destination. The remaining
    // methods answer eNotImplemented, so a copy that depended on reading back would fail.
    zel::result_t ZEL_CALL GetStorageCount(std::uint32_t*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL OpenStorageAt(std::uint32_t, zel::IPersistentStorage**) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL OpenStorage(const char*, zel::IPersistentStorage**) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL RemoveStorage(const char*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL GetName(char*, std::uint32_t*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t, char*, std::uint32_t*) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t, st::TypedValue*, std::uint32_t) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL RemoveValue(const char*) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL GetValue(const char*, st::TypedValue*, std::uint32_t) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL Flush() override { return zel::eNotImplemented; }

    // Applies to values written directly to this storage; creating a sub-storage still succeeds.
    zel::result_t writeResult = zel::sOk;

private:
    std::shared_ptr<std::vector<std::string>> m_log;
    std::string m_path;
};

// The old or new store as the host hands it over: a real store, a fixed answer, or a given storage.
class ScriptedStore final : public vq::host::HostObject<zel::IPersistentDataStore> {
public:
    // A given storage comes first, then a failing or missing inner store, then the inner store
    // itself. This lets a test pair a usable storage with any result code.
    zel::result_t ZEL_CALL GetStorage(std::uint32_t key, zel::IPersistentStorage** storage) override {
        // Counted before any decision, so refused calls are included.
        ++calls;
        // Works on a copy of the pointer: detaching the copy gives the caller a reference while
        // the store keeps its own.
        if (storageToGive) {
            *storage = zel::ComPtr<zel::IPersistentStorage>(storageToGive).Detach();
            return answer;
        }
        if (ZEL_FAILED(answer) || !inner) return answer;
        const zel::result_t r = inner->GetStorage(key, storage);
        // A real failure of the inner store wins. Otherwise the scripted answer replaces the
        // success code, so sFalse can be returned with the storage already filled in.
        return ZEL_FAILED(r) ? r : answer;
    }

    zel::ComPtr<PersistentDataStore> inner;
    zel::ComPtr<zel::IPersistentStorage> storageToGive;
    zel::result_t answer = zel::sOk;
    int calls = 0;
};

// Creates the upgrader through the module's entry point, as a host would, and leaves the stores to
// each test.
class StorageUpgrader : public ::testing::Test {
public:
    void SetUp() override {
        zel::ObjectCreationParameters parameters{m_host.Locator(), nullptr};
        zel::ComPtr<zel::IObject> object;
        ASSERT_EQ(zelCreateObject(kUpgraderClass, &parameters, object.Ref()), zel::sOk);
        ASSERT_EQ(object.QueryInterface(m_upgrader.Ref()), zel::sOk);
        zel::ComPtr<zel::IWeakReference> weak;
        EXPECT_EQ(object.QueryInterface(weak.Ref()), zel::sOk);
        EXPECT_TRUE(Traced(800,
                           "vq::service::tfu::StateMachinePersistentStorageUpgrader::"
                           "StateMachinePersistentStorageUpgrader"));
        // Removes the constructor's trace, so that searches find only what the upgrade itself
        // wrote.
        m_host.records->Clear();
    }

    bool Traced(std::int32_t level, const std::string& text) const {
        for (const auto& r : m_host.records->Find(text))
            if (r.level == level) return true;
        return false;
    }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    zel::ComPtr<IPersistentDataUpgrader> m_upgrader;
};

// A missing service in the old store means there is nothing to migrate, which counts as success.
TEST_F(StorageUpgrader, AnOldStoreWithoutTheServiceLeavesTheNewStoreUntouched) {
    auto oldStore = vq::host::MakeMemoryStore({.createServices = false});
    auto newStore = vq::host::MakeMemoryStore();
    EXPECT_EQ(m_upgrader->Upgrade(oldStore.Get(), newStore.Get()), zel::sOk);
    // The new store would create the service on request, so an empty list shows that it was not
    // asked.
    EXPECT_TRUE(newStore->Services().empty());
    EXPECT_TRUE(Traced(800, "vq::service::tfu::StateMachinePersistentStorageUpgrader::Upgrade"));
    EXPECT_TRUE(Traced(700, "Upgrading persistent data, servicekey:0xe493d666"));
    EXPECT_TRUE(Traced(700, "Old storage is not created"));
    EXPECT_TRUE(m_host.records->Find("migrated").empty());
}

TEST_F(StorageUpgrader, CopiesTheServiceTreeIntoTheNewStore) {
    auto oldStore = vq::host::MakeMemoryStore();
    FillTree(Root(*oldStore).Get());
    SetUInt32(Root(*oldStore, 0x1234).Get(), "other", 1); // another service's data stays behind
    auto newStore = vq::host::MakeMemoryStore();

    EXPECT_EQ(m_upgrader->Upgrade(oldStore.Get(), newStore.Get()), zel::sOk);
    // Compares the complete text dumps of both trees.
    EXPECT_EQ(Dump(Root(*newStore).Get()), Dump(Root(*oldStore).Get()));
    // Equal dumps would also result if neither showed the default value, so its presence is
    // checked separately.
    EXPECT_NE(Dump(Root(*newStore).Get()).find("default = str:\"root default\""), std::string::npos);
    EXPECT_EQ(newStore->Services(), std::vector<std::uint32_t>{kServiceKey});
    EXPECT_TRUE(Traced(700, "Storage with servicekey:0xe493d666 migrated"));
}

// The order holds at each level: a sub-storage is finished with all its contents before the next
// one starts. So the values of "a/inner" come before jsonData of "a", and the root's default is
// the last write of all.
TEST_F(StorageUpgrader, WritesSubStoragesFirstThenValuesThenTheDefault) {
    auto oldStore = vq::host::MakeMemoryStore();
    FillTree(Root(*oldStore).Get());
    auto log = std::make_shared<std::vector<std::string>>();
    auto newStore = vq::host::MakeObject<ScriptedStore>();
    newStore->storageToGive = vq::host::MakeObject<RecordingStorage>(log, "");

    EXPECT_EQ(m_upgrader->Upgrade(oldStore.Get(), newStore.Get()), zel::sOk);
    // A default value has an empty name, so its entry ends in "/" or, at the root, shows nothing
    // before the equals sign. Wide text is printed as its UTF-16 units.
    EXPECT_EQ(*log, (std::vector<std::string>{
                        "storage a",
                        "storage a/inner",
                        "value a/inner/status = u32:4",
                        "value a/inner/ = str:\"inner default\"",
                        "value a/jsonData = str:\"{\"index\":2}\"",
                        "storage b",
                        "value x = u32:7",
                        "value y = wstr:0079.00e9.",
                        "value  = str:\"root default\"",
                    }));
}

// sFalse is a success code, yet the upgrade stops at it just as at a failure and returns it
// unchanged. Each case sets one of the three answers to something other than sOk.
TEST_F(StorageUpgrader, EveryStepMustAnswerExactlyZero) {
    struct Case {
        const char* name;
        zel::result_t oldAnswer;
        zel::result_t newAnswer;
        zel::result_t writeAnswer;
        std::string check;
    };
    // The middle part of a check's trace: the upgrader compares with sOk exactly, where other
    // checks use ZEL_SUCCEEDED.
    const std::string ok = "),(((zel::sOk) == _result)) failed: result = ";
    const Case cases[] = {
        {"old store fails", zel::eAccessDenied, zel::sOk, zel::sOk, "(result" + ok + "0x80000045"},
        {"old store answers 1", zel::sFalse, zel::sOk, zel::sOk, "(result" + ok + "0x00000001"},
        {"new store fails", zel::sOk, zel::eLocked, zel::sOk,
         "(newStore->GetStorage(ServiceKey, newStorage.Ref())" + ok + "0x8000004f"},
        {"new store answers 1", zel::sOk, zel::sFalse, zel::sOk,
         "(newStore->GetStorage(ServiceKey, newStorage.Ref())" + ok + "0x00000001"},
        {"a write fails", zel::sOk, zel::sOk, zel::eOutOfSpace,
         "(zel::storage::Copy(oldStorage, newStorage)" + ok + "0x80000062"},
        {"the last write answers 1", zel::sOk, zel::sOk, zel::sFalse,
         "(zel::storage::Copy(oldStorage, newStorage)" + ok + "0x00000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_host.records->Clear();
        auto oldStore = vq::host::MakeObject<ScriptedStore>();
        oldStore->inner = vq::host::MakeMemoryStore();
        // One value means one write, which is therefore also the last, so its answer becomes the
        // result of the copy.
        SetUInt32(Root(*oldStore->inner).Get(), "x", 1);
        oldStore->answer = c.oldAnswer;
        auto recording =
            vq::host::MakeObject<RecordingStorage>(std::make_shared<std::vector<std::string>>(), "");
        recording->writeResult = c.writeAnswer;
        auto newStore = vq::host::MakeObject<ScriptedStore>();
        newStore->storageToGive = recording;
        newStore->answer = c.newAnswer;

        // The first answer that isn't sOk decides, in the order old store, new store, write. For
        // an old answer of 1 the result is 1, whatever the other two are.
        const zel::result_t expected =
            c.oldAnswer != zel::sOk ? c.oldAnswer : (c.newAnswer != zel::sOk ? c.newAnswer : c.writeAnswer);
        EXPECT_EQ(m_upgrader->Upgrade(oldStore.Get(), newStore.Get()), expected);
        // The new store is opened only after the old one has answered sOk, so a refused upgrade
        // doesn't create the service there.
        EXPECT_EQ(newStore->calls, c.oldAnswer == zel::sOk ? 1 : 0);
        EXPECT_TRUE(Traced(300, "source/services/tfu/state_machine_persistent_storage_upgrader.cpp:"));
        EXPECT_TRUE(Traced(300, c.check)) << c.check;
        EXPECT_TRUE(m_host.records->Find("migrated").empty());
    }
}

// Both arguments are checked before either store is used: the valid store is passed once in each
// role and still has no service afterwards.
TEST_F(StorageUpgrader, AMissingStoreIsAnInvalidArgument) {
    auto store = vq::host::MakeMemoryStore();
    EXPECT_EQ(m_upgrader->Upgrade(nullptr, store.Get()), zel::eInvalidArgument);
    EXPECT_EQ(m_upgrader->Upgrade(store.Get(), nullptr), zel::eInvalidArgument);
    EXPECT_TRUE(store->Services().empty());
}

TEST_F(StorageUpgrader, APositionalNameBeyondTheEntriesFailsTheCopy) {
    // Two sub-storages and three values: digit names must stay below 5.
    auto oldStore = vq::host::MakeMemoryStore();
    auto root = Root(*oldStore);
    // As a name made only of digits, "7" is taken as a position, and 7 is not below the 5 entries.
    Child(root.Get(), "7");
    Child(root.Get(), "b");
    for (const char* name : {"x", "y", "z"}) SetUInt32(root.Get(), name, 1);
    auto newStore = vq::host::MakeMemoryStore();
    EXPECT_EQ(m_upgrader->Upgrade(oldStore.Get(), newStore.Get()), static_cast<zel::result_t>(0x8000005E));
    EXPECT_TRUE(Traced(300,
                       "(zel::storage::Copy(oldStorage, newStorage)),(((zel::sOk) == _result)) failed: "
                       "result = 0x8000005e"));
}

// The rule covers names of sub-storages and values alike, and both count towards one limit. With
// four entries "3" is accepted and "4" refused, wherever it stands. Leading zeros don't matter:
// "0003" is 3.
TEST(StorageCopy, NamesOfDigitsAreCheckedAgainstTheEntryCount) {
    struct Case {
        const char* storageName;
        const char* valueName;
        zel::result_t expected;
    };
    // One sub-storage, one value besides the fixed ones: 2 + 2 = 4 entries.
    const Case cases[] = {
        {"3", "0", zel::sOk},
        {"4", "v", zel::eOutOfRange},
        {"s", "4", zel::eOutOfRange},
        {"0003", "v", zel::sOk},
        {"12a", "v", zel::sOk},                // not only digits: an ordinary name
        {"4294967297", "v", zel::sOk},         // 32-bit arithmetic wraps to 1
        {"4294967300", "v", zel::eOutOfRange}, // wraps to 4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.storageName) + " / " + c.valueName);
        auto source = vq::host::MakeMemoryStore();
        auto root = Root(*source);
        Child(root.Get(), c.storageName);
        Child(root.Get(), "sub");
        SetUInt32(root.Get(), c.valueName, 1);
        SetUInt32(root.Get(), "w", 2);
        // A new destination for each case, since a refused copy may have written part of the tree.
        auto destination = vq::host::MakeMemoryStore();
        EXPECT_EQ(zel::storage::Copy(root, Root(*destination)), c.expected);
    }
}

// A host storage whose default value cannot be read: everything else is the inner storage's.
class UnreadableDefault final : public vq::host::ForwardingStorage {
public:
    UnreadableDefault(zel::ComPtr<zel::IPersistentStorage> inner, zel::result_t answer)
        : ForwardingStorage(std::move(inner)), m_answer(answer) {}

    zel::result_t ZEL_CALL GetValue(const char* name, st::TypedValue* value,
                                    std::uint32_t reserved) override {
        // The default value is the one with the empty name, so only that read gets the scripted
        // answer.
        return *name ? m_inner->GetValue(name, value, reserved) : m_answer;
    }

private:
    zel::result_t m_answer;
};

// Separates an absent default, which is fine, from one that exists but can't be read or carried,
// which fails the copy with its own code. Empty text is treated like no default.
TEST(StorageCopy, OnlyANonEmptyTextDefaultIsCopiedAndAnUnreadableOneFailsTheCopy) {
    struct Case {
        const char* name;
        void (*setDefault)(zel::IPersistentStorage*);
        zel::result_t readAnswer;    // sOk: the storage reads its default itself
        zel::result_t expected;      // of the copy
        const char* expectedDefault; // null: none in the destination
    };
    const Case cases[] = {
        {"text", [](zel::IPersistentStorage* s) { SetString(s, "", "d"); }, zel::sOk, zel::sOk, "d"},
        {"empty text", [](zel::IPersistentStorage* s) { SetString(s, "", ""); }, zel::sOk, zel::sOk, nullptr},
        {"none", [](zel::IPersistentStorage*) {}, zel::sOk, zel::sOk, nullptr},
        // Not text: the copy cannot carry it and says so instead of dropping it.
        {"a number", [](zel::IPersistentStorage* s) { SetUInt32(s, "", 5); }, zel::sOk, zel::eInvalidType,
         nullptr},
        {"read denied", [](zel::IPersistentStorage* s) { SetString(s, "", "d"); }, zel::eAccessDenied,
         zel::eAccessDenied, nullptr},
        {"out of memory", [](zel::IPersistentStorage* s) { SetString(s, "", "d"); }, zel::eOutOfMemory,
         zel::eOutOfMemory, nullptr},
        {"absent, as the host says it", [](zel::IPersistentStorage*) {}, zel::eNotFound, zel::sOk, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto source = vq::host::MakeMemoryStore();
        zel::ComPtr<zel::IPersistentStorage> root = Root(*source);
        // An ordinary value next to the default, to show how far the copy got.
        SetUInt32(root.Get(), "kept", 1);
        c.setDefault(root.Get());
        // Wrapped only after the default has been set, so the value goes into the real store and
        // just the reading is disturbed.
        if (c.readAnswer != zel::sOk) root = vq::host::MakeObject<UnreadableDefault>(root, c.readAnswer);
        auto destination = vq::host::MakeMemoryStore();
        auto copy = Root(*destination);
        EXPECT_EQ(zel::storage::Copy(root, copy), c.expected);

        st::Variant variant;
        // The variant receives whatever type is stored, so the read would also reveal a default
        // that isn't text.
        st::TypedValue holder = st::ByRef(st::kTypeVariant, &variant);
        const zel::result_t read = copy->GetValue("", &holder, 0);
        if (c.expectedDefault) {
            ASSERT_EQ(read, zel::sOk);
            EXPECT_EQ(variant.text, c.expectedDefault);
        } else {
            // Holds for the failed copies too: they must not leave a default behind.
            EXPECT_EQ(read, zel::eNotFound);
        }
        // Checked even where the copy failed: ordinary values are written before the default is
        // read, so a failure there leaves the rest in the destination.
        EXPECT_NE(Dump(copy.Get()).find("kept = u32:1"), std::string::npos);
    }
}

TEST_F(StorageUpgrader, AnUnreadableDefaultFailsTheUpgrade) {
    auto oldStore = vq::host::MakeMemoryStore();
    FillTree(Root(*oldStore).Get());
    auto scripted = vq::host::MakeObject<ScriptedStore>();
    // Only the default of the root is scripted to fail here, and the code must come out of Upgrade
    // unchanged.
    scripted->storageToGive = vq::host::MakeObject<UnreadableDefault>(Root(*oldStore), zel::eAccessDenied);
    auto newStore = vq::host::MakeMemoryStore();
    EXPECT_EQ(m_upgrader->Upgrade(scripted.Get(), newStore.Get()), zel::eAccessDenied);
    EXPECT_TRUE(Traced(300,
                       "(zel::storage::Copy(oldStorage, newStorage)),(((zel::sOk) == _result)) failed: "
                       "result = 0x80000045"));
    // The success message must not appear when only the last step failed.
    EXPECT_TRUE(m_host.records->Find("migrated").empty());
}

// Tests both sides of the limit: kMaxCopyDepth nested levels below the root are copied, and one
// more is refused with eOutOfRange.
TEST(StorageCopy, TheNestingDepthIsBounded) {
    for (const std::uint32_t levels : {zel::storage::kMaxCopyDepth, zel::storage::kMaxCopyDepth + 1}) {
        SCOPED_TRACE(levels);
        auto source = vq::host::MakeMemoryStore();
        zel::ComPtr<zel::IPersistentStorage> node = Root(*source);
        // Each round moves node down into the child just made, giving a single chain of storages
        // named "n".
        for (std::uint32_t i = 0; i < levels; ++i) node = Child(node.Get(), "n");
        auto destination = vq::host::MakeMemoryStore();
        // The copy starts at the root again, since node now points to the deepest storage.
        EXPECT_EQ(zel::storage::Copy(Root(*source), Root(*destination)),
                  levels > zel::storage::kMaxCopyDepth ? zel::eOutOfRange : zel::sOk);
    }
}

#if VQ_HOST_HAS_SQLITE
TEST_F(StorageUpgrader, ACopyBetweenSqliteStoresSurvivesReopening) {
    // Declared before the stores, so the directory is removed only after they are closed.
    store_test::ScratchDir dir;
    std::string expected;
    {
        // Both stores live in this block and are released at its end, so the later open reads what
        // reached the file and not a store still in memory.
        zel::ComPtr<PersistentDataStore> oldStore;
        ASSERT_EQ(vq::host::OpenSqliteStore(dir.File("old.db"), {}, &oldStore), zel::sOk);
        FillTree(Root(*oldStore).Get());
        ASSERT_EQ(oldStore->Flush(), zel::sOk);
        // Kept as text, because the old store no longer exists when the comparison is made.
        expected = Dump(Root(*oldStore).Get());

        zel::ComPtr<PersistentDataStore> newStore;
        ASSERT_EQ(vq::host::OpenSqliteStore(dir.File("new.db"), {}, &newStore), zel::sOk);
        ASSERT_EQ(m_upgrader->Upgrade(oldStore.Get(), newStore.Get()), zel::sOk);
        // Flushed explicitly, so that a failure to write is reported here and not as a difference
        // after reopening.
        ASSERT_EQ(newStore->Flush(), zel::sOk);
    }
    zel::ComPtr<PersistentDataStore> reopened;
    // With createServices off, the service can be present only if the upgrade stored it.
    ASSERT_EQ(vq::host::OpenSqliteStore(dir.File("new.db"), {.createServices = false}, &reopened), zel::sOk);
    // Stops the test before Root asks for a service that isn't there.
    ASSERT_TRUE(reopened->HasService(kServiceKey));
    EXPECT_EQ(Dump(Root(*reopened).Get()), expected);
}
#endif

} // namespace
