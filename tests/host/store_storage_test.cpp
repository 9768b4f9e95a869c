// The storage operations, run against the in-memory store and each file-backed one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/core/storage/store.h"
#include "host/store_test_support.h"

namespace {

using namespace store_test;
using vq::host::PersistentDataStore;
using vq::host::StoreOptions;
using zel::ComPtr;
using zel::IPersistentStorage;

enum class Backend { kMemory, kSqlite, kDocument };

class StoreStorageTest : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override { Open({}); }

    void Open(const StoreOptions& options) {
        root = nullptr;
        store = nullptr;
        if (GetParam() == Backend::kMemory) {
            store = vq::host::MakeMemoryStore(options);
        } else if (GetParam() == Backend::kDocument) {
            ASSERT_FALSE(dir.path().empty());
            ASSERT_EQ(vq::host::OpenDocumentStore(dir.File("store.doc"), options, &store), zel::sOk);
        } else {
#if VQ_HOST_HAS_SQLITE
            ASSERT_FALSE(dir.path().empty());
            ASSERT_EQ(vq::host::OpenSqliteStore(dir.File("store.db"), options, &store), zel::sOk);
#endif
        }
        ASSERT_TRUE(store);
        ASSERT_EQ(store->GetStorage(0x10, root.Ref()), zel::sOk);
    }

    // Declared first so that it is destroyed last: root and store let go of the database file
    // before the folder is deleted.
    ScratchDir dir;
    ComPtr<PersistentDataStore> store;
    ComPtr<IPersistentStorage> root;
};

// A failed call comes back as a marker text such as "<no size>", which then shows up in the name
// comparison.
std::string ValueNameAt(IPersistentStorage* s, std::uint32_t i) {
    return TwoCallName([&](char* b, std::uint32_t* size) { return s->GetValueNameAt(i, b, size); });
}

// Lists the names in position order, without the default value, which the count leaves out.
std::vector<std::string> ValueNames(IPersistentStorage* s) {
    std::uint32_t count = 0;
    EXPECT_EQ(s->GetValueCount(&count), zel::sOk);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) names.push_back(ValueNameAt(s, i));
    return names;
}

// Opens the children one by one by position, because the interface gives a storage's name only
// through its own handle. A child that fails to open adds "<null>", so the list keeps its length.
std::vector<std::string> StorageNames(IPersistentStorage* s) {
    std::uint32_t count = 0;
    EXPECT_EQ(s->GetStorageCount(&count), zel::sOk);
    std::vector<std::string> names;
    for (std::uint32_t i = 0; i < count; ++i) {
        ComPtr<IPersistentStorage> child;
        EXPECT_EQ(s->OpenStorageAt(i, child.Ref()), zel::sOk);
        names.push_back(child ? StorageName(child.Get()) : "<null>");
    }
    return names;
}

// One value of each stored type, written through a holder of its own type.
struct TypedSample {
    const char* name;
    // The bare type code, without kByRef; the tests add that flag when they build a holder.
    std::uint32_t type;
    std::string expected; // VariantText of what reads back
};

// One variable per stored type, with defaults that are easy to damage in storage. A
// default-constructed object doubles as the reference copy to compare against.
class Samples {
public:
    bool b = true;
    std::int32_t i32 = INT32_MIN;
    // The 64-bit values do not fit in 32 bits, so a path that narrows them would change what reads
    // back.
    std::int64_t i64 = INT64_MIN + 1;
    std::uint32_t u32 = UINT32_MAX;
    // Above INT64_MAX, so it survives a backend with signed 64-bit integers only if the bits are
    // converted back on reading.
    std::uint64_t u64 = UINT64_MAX;
    zel::types::string_t str{"long enough to leave the inline buffer \xc3\xa9"};
    // Four UTF-16 units, the last two a surrogate pair, so the text has fewer characters than
    // units.
    zel::types::wstring_t wstr{u"\u00e9\u4e2d\xd83d\xde00"};
    // Zero bytes at the start and the end would be lost by code that treats the data as a C
    // string.
    zel::types::vector_t<std::uint8_t> bin{0x00, 0xff, 0x10, 0x00};

    // Maps a bare type code to the matching member. A code with kByRef still set, or a type
    // without a member here such as kTypeEmpty, gives null, and callers have to handle that.
    void* Pointer(std::uint32_t type) {
        switch (type) {
            case zel::storage::kTypeBool:
                return &b;
            case zel::storage::kTypeInt32:
                return &i32;
            case zel::storage::kTypeInt64:
                return &i64;
            case zel::storage::kTypeUInt32:
                return &u32;
            case zel::storage::kTypeUInt64:
                return &u64;
            case zel::storage::kTypeString:
                return &str;
            case zel::storage::kTypeWString:
                return &wstr;
            case zel::storage::kTypeBinary:
                return &bin;
        }
        return nullptr;
    }
};

// The expected texts repeat the defaults of Samples in VariantText form, so the two must change
// together. The table order is also the insertion order that the position checks rely on.
const TypedSample kSamples[] = {
    {"bool", st::kTypeBool, "bool:1"},
    {"int32", st::kTypeInt32, "i32:-2147483648"},
    {"int64", st::kTypeInt64, "i64:-9223372036854775807"},
    {"uint32", st::kTypeUInt32, "u32:4294967295"},
    {"uint64", st::kTypeUInt64, "u64:18446744073709551615"},
    {"string", st::kTypeString, "str:\"long enough to leave the inline buffer \xc3\xa9\""},
    {"wstring", st::kTypeWString, "wstr:00e9.4e2d.d83d.de00."},
    {"binary", st::kTypeBinary, "bin:00ff1000"},
};

// Writes the table from one Samples object, then reads it back twice: by name into a second object
// of exact types, and by position into a variant, which reports the stored type.
TEST_P(StoreStorageTest, EveryTypeReadsBackByNameAndByPosition) {
    Samples in;
    for (const auto& s : kSamples) {
        // kByRef says that the holder carries the address of the value rather than the value.
        const st::TypedValue holder{s.type | st::kByRef, in.Pointer(s.type)};
        ASSERT_EQ(root->SetValue(s.name, &holder, 0), zel::sOk) << s.name;
    }
    Samples out;
    // Give the output values that differ from the input, so a GetValue that returns sOk without
    // writing is caught by the comparisons below.
    out.b = false;
    out.i32 = out.u32 = 0;
    out.i64 = out.u64 = 0;
    out.str = "x";
    out.wstr = u"x";
    out.bin.clear();
    // Counts along with the table: "bool" was written first and must be at 0, "binary" last and
    // must be at 7.
    std::uint32_t position = 0;
    for (const auto& s : kSamples) {
        SCOPED_TRACE(s.name);
        st::TypedValue holder{s.type | st::kByRef, out.Pointer(s.type)};
        EXPECT_EQ(root->GetValue(s.name, &holder, 0), zel::sOk);
        EXPECT_EQ(ValueNameAt(root.Get(), position), s.name) << "insertion order";
        st::Variant v;
        // The same holder now points at a variant, which accepts whatever type is stored instead
        // of requiring a match.
        holder = st::ByRef(st::kTypeVariant, &v);
        ASSERT_EQ(root->GetValueAt(position, &holder, 0), zel::sOk);
        EXPECT_EQ(v.type, s.type);
        EXPECT_EQ(VariantText(v), s.expected);
        ++position;
    }
    EXPECT_EQ(out.b, in.b);
    EXPECT_EQ(out.i32, in.i32);
    EXPECT_EQ(out.i64, in.i64);
    EXPECT_EQ(out.u32, in.u32);
    EXPECT_EQ(out.u64, in.u64);
    EXPECT_EQ(out.str, in.str);
    EXPECT_EQ(out.wstr, in.wstr);
    EXPECT_TRUE(out.bin == in.bin);
}

// When the holder is a variant, the type stored is the one the variant names, so an exact-type
// read of that type must succeed afterwards.
TEST_P(StoreStorageTest, VariantHolderWritesItsOwnType) {
    st::Variant v;
    v.type = st::kTypeUInt64;
    // 2 to the power 40 needs more than 32 bits, so a write through the wrong number field or
    // width would not read back equal.
    v.number.uint64 = 1ull << 40;
    v.text = "ignored: the type decides";
    st::TypedValue holder = st::ByRef(st::kTypeVariant, &v);
    ASSERT_EQ(root->SetValue("n", &holder, 0), zel::sOk);
    // The holder still points at v, so changing v is enough to write a second value of another
    // type through it.
    v.type = st::kTypeWString;
    v.wideText = u"wide";
    ASSERT_EQ(root->SetValue("w", &holder, 0), zel::sOk);

    std::uint64_t n = 0;
    st::TypedValue asNumber = st::ByRef(st::kTypeUInt64, &n);
    EXPECT_EQ(root->GetValue("n", &asNumber, 0), zel::sOk);
    EXPECT_EQ(n, 1ull << 40);
    zel::types::wstring_t w;
    st::TypedValue asWide = st::ByRef(st::kTypeWString, &w);
    EXPECT_EQ(root->GetValue("w", &asWide, 0), zel::sOk);
    EXPECT_EQ(w, u"wide");

    // Reading into a variant that held something else leaves only the stored value.
    st::Variant reused;
    reused.type = st::kTypeString;
    reused.text = "stale";
    holder = st::ByRef(st::kTypeVariant, &reused);
    ASSERT_EQ(root->GetValue("n", &holder, 0), zel::sOk);
    EXPECT_EQ(reused.type, st::kTypeUInt64);
    EXPECT_TRUE(reused.text.empty());

    // An empty variant has nothing to store. The refusal must also leave no value "e" behind,
    // which the name list confirms.
    v.type = st::kTypeEmpty;
    holder = st::ByRef(st::kTypeVariant, &v);
    EXPECT_EQ(root->SetValue("e", &holder, 0), zel::eInvalidType);
    EXPECT_EQ(ValueNames(root.Get()), (std::vector<std::string>{"n", "w"}));
}

// Reads have to match the stored type exactly: there is no conversion, not even between int32 and
// uint32 or from string to wstring. Names are case-sensitive, so "Count" does not find "count".
TEST_P(StoreStorageTest, WrongHolderTypeOrMissingNameLeavesTheHolderAlone) {
    ASSERT_EQ(SetUInt32(root.Get(), "count", 7), zel::sOk);
    ASSERT_EQ(SetString(root.Get(), "text", "abc"), zel::sOk);
    struct Case {
        const char* name;
        std::uint32_t type;
        zel::result_t expected;
    } cases[] = {
        {"count", st::kTypeInt32, zel::eInvalidType},  {"count", st::kTypeUInt64, zel::eInvalidType},
        {"count", st::kTypeString, zel::eInvalidType}, {"text", st::kTypeWString, zel::eInvalidType},
        {"text", st::kTypeBinary, zel::eInvalidType},  {"text", st::kTypeEmpty, zel::eInvalidType},
        {"missing", st::kTypeUInt32, zel::eNotFound},  {"Count", st::kTypeUInt32, zel::eNotFound},
        {"", st::kTypeString, zel::eNotFound},
    };
    // Shared by the cases and never reset, so a write by an earlier case would also show in the
    // later comparisons.
    Samples holderValues;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "/" + std::to_string(c.type));
        Samples before;
        // Pointer gives null for kTypeEmpty. The address of u32 stands in for it, so the refusal
        // comes from the type and not from a null pointer.
        st::TypedValue holder{c.type | st::kByRef, holderValues.Pointer(c.type) ? holderValues.Pointer(c.type)
                                                                                : &holderValues.u32};
        EXPECT_EQ(root->GetValue(c.name, &holder, 0), c.expected);
        EXPECT_EQ(holderValues.i32, before.i32);
        EXPECT_EQ(holderValues.u64, before.u64);
        EXPECT_EQ(holderValues.str, before.str);
        EXPECT_EQ(holderValues.wstr, before.wstr);
        EXPECT_TRUE(holderValues.bin == before.bin);
    }
    std::uint32_t n = 0;
    st::TypedValue holder = st::ByRef(st::kTypeUInt32, &n);
    // Two values are stored, at positions 0 and 1, so 2 is the first position out of range.
    EXPECT_EQ(root->GetValueAt(2, &holder, 0), zel::eOutOfRange);
    EXPECT_EQ(root->GetValueAt(0, &holder, 0), zel::sOk);
    EXPECT_EQ(n, 7u);
}

// Replacing a value keeps its position even when the type changes, while removing and setting it
// again moves it to the end: a, b, c becomes b, c and then b, c, a.
TEST_P(StoreStorageTest, SetValueReplacesInPlaceAndRemoveShiftsPositions) {
    for (const char* name : {"a", "b", "c"}) ASSERT_EQ(SetUInt32(root.Get(), name, 1), zel::sOk);
    ASSERT_EQ(SetString(root.Get(), "b", "now a string"), zel::sOk);
    EXPECT_EQ(ValueNames(root.Get()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(Dump(root.Get()), "a = u32:1\nb = str:\"now a string\"\nc = u32:1\n");

    EXPECT_EQ(root->RemoveValue("a"), zel::sOk);
    EXPECT_EQ(root->RemoveValue("a"), zel::eNotFound);
    EXPECT_EQ(ValueNames(root.Get()), (std::vector<std::string>{"b", "c"}));
    ASSERT_EQ(SetUInt32(root.Get(), "a", 2), zel::sOk);
    EXPECT_EQ(ValueNames(root.Get()), (std::vector<std::string>{"b", "c", "a"})) << "a new value goes last";
}

// The empty name addresses a separate default value. It can be set, replaced, read and removed
// like the others, but it takes no position and does not add to GetValueCount.
TEST_P(StoreStorageTest, EmptyNameIsTheDefaultValueOutsideThePositions) {
    zel::types::string_t text;
    st::TypedValue holder = st::ByRef(st::kTypeString, &text);
    EXPECT_EQ(root->GetValue("", &holder, 0), zel::eNotFound);
    EXPECT_EQ(root->RemoveValue(""), zel::eNotFound);

    ASSERT_EQ(SetUInt32(root.Get(), "x", 1), zel::sOk);
    ASSERT_EQ(SetString(root.Get(), "", "the default"), zel::sOk);
    ASSERT_EQ(SetString(root.Get(), "", "replaced default"), zel::sOk);
    std::uint32_t count = 0;
    EXPECT_EQ(root->GetValueCount(&count), zel::sOk);
    // Only "x" is counted, although two values are stored and the default was written twice.
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ValueNameAt(root.Get(), 0), "x");
    EXPECT_EQ(root->GetValue("", &holder, 0), zel::sOk);
    EXPECT_EQ(text, "replaced default");

    EXPECT_EQ(root->RemoveValue(""), zel::sOk);
    EXPECT_EQ(root->GetValue("", &holder, 0), zel::eNotFound);
    // Dump prints a default line when there is one, so this shows that it is gone and "x" is
    // untouched.
    EXPECT_EQ(Dump(root.Get()), "x = u32:1\n");
}

// Runs the same sequence of calls on the two name getters: ask for the size, offer too little
// room, then offer enough. The sizes include the terminating zero.
TEST_P(StoreStorageTest, NamesFollowTheTwoCallProtocol) {
    ComPtr<IPersistentStorage> child = Child(root.Get(), "a sub-storage");
    ASSERT_EQ(SetUInt32(root.Get(), "v", 1), zel::sOk);
    ASSERT_EQ(SetUInt32(root.Get(), "value name", 1), zel::sOk);
    struct Case {
        const char* what;
        // Hides which getter and which position is used, so the loop below can treat the cases
        // alike.
        std::function<zel::result_t(char*, std::uint32_t*)> call;
        std::string name;
    } cases[] = {
        {"storage", [&](char* b, std::uint32_t* s) { return child->GetName(b, s); }, "a sub-storage"},
        {"service root", [&](char* b, std::uint32_t* s) { return root->GetName(b, s); }, ""},
        {"value 0", [&](char* b, std::uint32_t* s) { return root->GetValueNameAt(0, b, s); }, "v"},
        {"value 1", [&](char* b, std::uint32_t* s) { return root->GetValueNameAt(1, b, s); }, "value name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "value name" has 10 characters and needs 11 bytes; the empty name of the service root
        // still needs 1.
        const auto needed = static_cast<std::uint32_t>(c.name.size() + 1);
        std::uint32_t size = 0;
        EXPECT_EQ(c.call(nullptr, &size), zel::eBufferTooSmall);
        EXPECT_EQ(size, needed);
        char buffer[32];
        // Filled with a marker, so that a partial copy into a buffer that is too small can be
        // seen.
        std::memset(buffer, '#', sizeof(buffer));
        // One byte short is the tightest failing size. For the service root this is 0, so a real
        // buffer with no room is covered as well.
        size = needed - 1;
        EXPECT_EQ(c.call(buffer, &size), zel::eBufferTooSmall);
        EXPECT_EQ(size, needed);
        EXPECT_EQ(buffer[0], '#') << "a small buffer is not written";
        size = sizeof(buffer);
        EXPECT_EQ(c.call(buffer, &size), zel::sOk);
        EXPECT_EQ(size, needed);
        EXPECT_EQ(std::string(buffer), c.name);
        // Without a size the callee cannot know the room it has, so a valid buffer does not help.
        EXPECT_EQ(c.call(buffer, nullptr), zel::eInvalidArgument);
    }
    std::uint32_t size = 0;
    // The position is checked even on a size query: only 0 and 1 exist here, and the answer is
    // eOutOfRange rather than eBufferTooSmall.
    EXPECT_EQ(root->GetValueNameAt(2, nullptr, &size), zel::eOutOfRange);
}

// Follows handles through create, open and remove. Handles to one storage share its contents, and
// removal cuts off the handles that are still held.
TEST_P(StoreStorageTest, SubStoragesAreCreatedOpenedAndRemovedByName) {
    ComPtr<IPersistentStorage> a = Child(root.Get(), "a");
    ComPtr<IPersistentStorage> b = Child(root.Get(), "b");
    ComPtr<IPersistentStorage> nested = Child(b.Get(), "nested");
    ASSERT_EQ(SetUInt32(nested.Get(), "deep", 3), zel::sOk);

    // Creating an existing name opens it.
    ComPtr<IPersistentStorage> again = Child(root.Get(), "a");
    ASSERT_EQ(SetUInt32(again.Get(), "seen", 1), zel::sOk);
    // Written through one handle and read through the other, which shows that both reach the same
    // storage.
    EXPECT_EQ(Dump(a.Get()), "seen = u32:1\n");
    ComPtr<IPersistentStorage> opened;
    EXPECT_EQ(root->OpenStorage("b", opened.Ref()), zel::sOk);
    EXPECT_EQ(Dump(opened.Get()), "[nested]\n  deep = u32:3\n");
    EXPECT_EQ(root->OpenStorage("c", opened.Ref()), zel::eNotFound);
    // The variable held "b" from the successful open above; a failed open must leave it empty, not
    // pointing at the old storage.
    EXPECT_FALSE(opened);
    EXPECT_EQ(root->OpenStorageAt(2, opened.Ref()), zel::eOutOfRange);
    EXPECT_EQ(StorageNames(root.Get()), (std::vector<std::string>{"a", "b"}));

    EXPECT_EQ(root->RemoveStorage("a"), zel::sOk);
    EXPECT_EQ(root->RemoveStorage("a"), zel::eNotFound);
    EXPECT_EQ(StorageNames(root.Get()), (std::vector<std::string>{"b"}));
    // A handle to a removed storage no longer reaches anything.
    std::uint32_t count = 0;
    // The handle is still a live object that may be called, but reads, writes and creating
    // children through it answer eNotFound.
    EXPECT_EQ(a->GetValueCount(&count), zel::eNotFound);
    EXPECT_EQ(SetUInt32(a.Get(), "lost", 1), zel::eNotFound);
    EXPECT_EQ(a->CreateStorage("child", opened.Ref()), zel::eNotFound);

    // Removing a storage takes its sub-tree with it.
    EXPECT_EQ(root->RemoveStorage("b"), zel::sOk);
    // Only "b" was removed by name; the handle two levels down is cut off too.
    EXPECT_EQ(nested->GetValueCount(&count), zel::eNotFound);
    // Reusing the name makes a new storage, so neither "nested" nor its value may come back.
    ComPtr<IPersistentStorage> fresh = Child(root.Get(), "b");
    EXPECT_EQ(Dump(fresh.Get()), "") << "a recreated storage starts empty";
    // The returned handle is dropped at once and the storage stays. It is listed after "b" because
    // its old position was lost with the removal.
    Child(root.Get(), "a");
    EXPECT_EQ(StorageNames(root.Get()), (std::vector<std::string>{"b", "a"}));
}

// Far deeper than a stack frame per level would allow.
TEST_P(StoreStorageTest, ATreeFarDeeperThanTheStackIsRemovedAndReleased) {
    // Recursion with one call per level would need this many stack frames, so removal and release
    // have to work iteratively to pass.
    constexpr int kDepth = 100'000;
    // Builds a single chain below top while holding one handle at a time. The ASSERT macros return
    // from the lambda only, which is why it must return void.
    const auto build = [&](const char* top) {
        ComPtr<IPersistentStorage> node = Child(root.Get(), top);
        for (int level = 0; level < kDepth; ++level) {
            ComPtr<IPersistentStorage> next;
            ASSERT_EQ(node->CreateStorage("n", next.Ref()), zel::sOk);
            // Moves down one level and lets go of the handle to the parent, which the tree itself
            // keeps.
            node = next;
        }
        ASSERT_EQ(SetUInt32(node.Get(), "leaf", 1), zel::sOk);
    };
    build("removed");
    ASSERT_EQ(root->RemoveStorage("removed"), zel::sOk);
    EXPECT_EQ(StorageNames(root.Get()), std::vector<std::string>{});

    // One held deep in a tree that goes away with the store.
    build("kept");
    // kept is the top of the second chain and held the first "n" below it, so nearly the whole
    // chain hangs under held.
    ComPtr<IPersistentStorage> kept, held;
    ASSERT_EQ(root->OpenStorage("kept", kept.Ref()), zel::sOk);
    ASSERT_EQ(kept->OpenStorage("n", held.Ref()), zel::sOk);
    kept = nullptr;
    root = nullptr;
    // From here held is the test's only handle. It must go on answering after the store handle is
    // gone, and its one child is the next "n".
    store = nullptr;
    std::uint32_t count = 0;
    EXPECT_EQ(held->GetStorageCount(&count), zel::sOk);
    EXPECT_EQ(count, 1u);
    // Drops the last handle inside the test, so a stack overflow while releasing the chain would
    // fail here.
    held = nullptr;
}

// Refusals come before any change to the tree, and a bad argument is reported ahead of a missing
// name or position: opening at 0 with a null output is an invalid argument although the root has
// no children.
TEST_P(StoreStorageTest, InvalidArgumentsAreRefused) {
    ComPtr<IPersistentStorage> out;
    std::uint32_t n = 1;
    const st::TypedValue good = st::ByRef(st::kTypeUInt32, &n);
    const st::TypedValue noPointer{st::kTypeUInt32 | st::kByRef, nullptr};
    // A valid pointer with a type code the store does not accept, so the type alone causes the
    // refusal.
    const st::TypedValue unknownType{0x77 | st::kByRef, &n};
    st::TypedValue readHolder = st::ByRef(st::kTypeUInt32, &n);
    st::TypedValue readNoPointer = noPointer;
    // The calls run while this array is being initialized, in the order written and before "v"
    // exists. The loop only compares the saved results.
    struct Case {
        const char* what;
        zel::result_t result;
        zel::result_t expected;
    } cases[] = {
        {"create null name", root->CreateStorage(nullptr, out.Ref()), zel::eInvalidArgument},
        {"create empty name", root->CreateStorage("", out.Ref()), zel::eInvalidArgument},
        {"create null out", root->CreateStorage("x", nullptr), zel::eInvalidArgument},
        {"open empty name", root->OpenStorage("", out.Ref()), zel::eInvalidArgument},
        {"open at null out", root->OpenStorageAt(0, nullptr), zel::eInvalidArgument},
        {"remove empty name", root->RemoveStorage(""), zel::eInvalidArgument},
        {"set null name", root->SetValue(nullptr, &good, 0), zel::eInvalidArgument},
        {"set null holder", root->SetValue("v", nullptr, 0), zel::eInvalidArgument},
        {"set null pointer", root->SetValue("v", &noPointer, 0), zel::eInvalidArgument},
        {"set unknown type", root->SetValue("v", &unknownType, 0), zel::eInvalidType},
        {"get null holder", root->GetValue("v", nullptr, 0), zel::eInvalidArgument},
        {"get null name", root->GetValue(nullptr, &readHolder, 0), zel::eInvalidArgument},
        {"counts null", root->GetValueCount(nullptr), zel::eInvalidArgument},
        {"storage count null", root->GetStorageCount(nullptr), zel::eInvalidArgument},
    };
    for (const Case& c : cases) EXPECT_EQ(c.result, c.expected) << c.what;
    ASSERT_EQ(root->SetValue("v", &good, 0), zel::sOk);
    // Done after "v" is stored, so that a missing name cannot be the reason for the refusal.
    EXPECT_EQ(root->GetValue("v", &readNoPointer, 0), zel::eInvalidArgument);
    // The dump would also list a sub-storage "x" if the create call with a null output had left
    // one behind.
    EXPECT_EQ(Dump(root.Get()), "v = u32:1\n") << "refused calls changed nothing";
}

// A service gets its tree on the first GetStorage, not when HasService asks about it. Later calls
// for the same number reach the same tree.
TEST_P(StoreStorageTest, ServicesAreSeparateTreesCreatedOnDemand) {
    ASSERT_EQ(SetUInt32(root.Get(), "mine", 1), zel::sOk);
    EXPECT_TRUE(store->HasService(0x10));
    EXPECT_FALSE(store->HasService(0x20));
    ComPtr<IPersistentStorage> other, same;
    ASSERT_EQ(store->GetStorage(0x20, other.Ref()), zel::sOk);
    // Asking for the storage was enough to make the service exist, even though nothing has been
    // written to it.
    EXPECT_TRUE(store->HasService(0x20));
    EXPECT_EQ(Dump(other.Get()), "");
    ASSERT_EQ(store->GetStorage(0x10, same.Ref()), zel::sOk);
    EXPECT_EQ(Dump(same.Get()), "mine = u32:1\n");
    EXPECT_EQ(store->Services(), (std::vector<std::uint32_t>{0x10, 0x20}));
    EXPECT_EQ(store->GetStorage(0x30, nullptr), zel::eInvalidArgument);
}

TEST_P(StoreStorageTest, StoreWithoutCreateAnswersNotFoundForUnknownServices) {
    ASSERT_EQ(SetUInt32(root.Get(), "kept", 1), zel::sOk);
    ASSERT_EQ(store->Flush(), zel::sOk);
    StoreOptions options;
    options.createServices = false;
    const bool reopened = GetParam() != Backend::kMemory;
    root = nullptr;
    store = nullptr;
    if (GetParam() == Backend::kDocument) {
        ASSERT_EQ(vq::host::OpenDocumentStore(dir.File("store.doc"), options, &store), zel::sOk);
    } else if (reopened) {
#if VQ_HOST_HAS_SQLITE
        ASSERT_EQ(vq::host::OpenSqliteStore(dir.File("store.db"), options, &store), zel::sOk);
#endif
    } else {
        store = vq::host::MakeMemoryStore(options);
    }
    ComPtr<IPersistentStorage> storage;
    EXPECT_EQ(store->GetStorage(0x99, storage.Ref()), zel::eNotFound);
    EXPECT_FALSE(storage);
    EXPECT_FALSE(store->HasService(0x99));
    if (reopened) {
        ASSERT_EQ(store->GetStorage(0x10, storage.Ref()), zel::sOk);
        EXPECT_EQ(Dump(storage.Get()), "kept = u32:1\n");
    }
}

TEST_P(StoreStorageTest, ConcurrentWritersAndReadersKeepEveryValue) {
    constexpr int kThreads = 4;
    constexpr std::uint32_t kValues = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ComPtr<IPersistentStorage> own = Child(root.Get(), ("t" + std::to_string(t)).c_str());
            for (std::uint32_t i = 0; i < kValues; ++i) {
                EXPECT_EQ(SetUInt32(own.Get(), ("v" + std::to_string(i)).c_str(), i), zel::sOk);
                EXPECT_EQ(SetUInt32(root.Get(), "shared", i), zel::sOk);
                std::uint32_t count = 0;
                EXPECT_EQ(root->GetStorageCount(&count), zel::sOk);
                if (i % 50 == 0) {
                    EXPECT_EQ(root->Flush(), zel::sOk);
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        ComPtr<IPersistentStorage> own;
        ASSERT_EQ(root->OpenStorage(("t" + std::to_string(t)).c_str(), own.Ref()), zel::sOk);
        std::uint32_t count = 0;
        EXPECT_EQ(own->GetValueCount(&count), zel::sOk);
        EXPECT_EQ(count, kValues);
        std::uint32_t last = 0;
        st::TypedValue holder = st::ByRef(st::kTypeUInt32, &last);
        EXPECT_EQ(own->GetValue(("v" + std::to_string(kValues - 1)).c_str(), &holder, 0), zel::sOk);
        EXPECT_EQ(last, kValues - 1);
    }
    EXPECT_EQ(root->Flush(), zel::sOk);
}

#if VQ_HOST_HAS_SQLITE
#define VQ_STORE_BACKENDS Backend::kMemory, Backend::kSqlite, Backend::kDocument
#else
#define VQ_STORE_BACKENDS Backend::kMemory, Backend::kDocument
#endif
INSTANTIATE_TEST_SUITE_P(Backends, StoreStorageTest, ::testing::Values(VQ_STORE_BACKENDS),
                         [](const auto& info) {
                             return info.param == Backend::kMemory   ? "Memory"
                                    : info.param == Backend::kSqlite ? "Sqlite"
                                                                     : "Document";
                         });

} // namespace
