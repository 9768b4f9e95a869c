/*
 * Checks a JSON document that is read from a stream, changed through storage nodes and written
 * back by Flush. Open puts the given text into a string, lays a stream over it and opens the
 * document on that stream, so that after a flush the same string shows what was written. The tests
 * cover exact output, refused input, limits on nesting and length, type checks, lifetime of nodes
 * and read-only use. Changes stay in memory until Flush, which is why most tests end with a
 * comparison of the flushed text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/core/storage/json_storage.h"
#include "zel/rtl/memory_io.h"

namespace {

namespace st = zel::storage;
using vq::host::kJsonMaxNesting;
using vq::host::kJsonNoLimit;
using zel::types::string_t;
using zel::types::wstring_t;

// The first setting limits the nesting and the second the length in bytes, as the limit tests
// below show.
constexpr zel::JsonStorageSettings kLibrarySettings{kJsonNoLimit, kJsonNoLimit, 0};

// A document over an in-memory text, opened the way the library opens it.
class JsonStorageTest : public ::testing::Test {
protected:
    // Can be called repeatedly in one test. The previous root is released before the text beneath
    // its stream is replaced, and root stays null when opening fails.
    zel::result_t Open(std::string_view initial, const zel::JsonStorageSettings& settings = kLibrarySettings,
                       bool readOnly = false) {
        root = nullptr;
        text = initial;
        // The stream works on the text member itself and not on a copy, so the string must outlive
        // the stream.
        EXPECT_EQ(zel::memory_io::CreateReadWriteIo<zel::memory_io::ExternalStorageTraits>(text, io.Ref()),
                  zel::sOk);
        return factory->OpenJsonStorage(io.Get(), readOnly, &settings, root.Ref());
    }

    // Returns a copy, so the result stays valid when a later Open or Flush changes the text.
    std::string Flushed() {
        EXPECT_EQ(root->Flush(), zel::sOk);
        return std::string(text.view());
    }

    zel::ComPtr<zel::IJsonStorageFactory> factory = vq::host::MakeObject<vq::host::JsonStorageFactory>();
    // Declared before io and root, and therefore destroyed after both of them.
    string_t text;
    zel::ComPtr<zel::IIO> io;
    zel::ComPtr<zel::IStorageNode> root;
};

// The holder carries only a type code and an address, so the compiler cannot check that T fits the
// type: the caller has to pair kTypeUInt32 with a std::uint32_t, for example.
template <class T>
zel::result_t Put(zel::IStorageNode* node, const char* name, std::uint32_t type, T value) {
    const st::TypedValue holder = st::ByRef(type, &value);
    return node->SetValue(name, &holder, 0);
}

// A failure is recorded here but does not end the test; the returned pointer is then whatever
// AppendNode left.
zel::ComPtr<zel::IStorageNode> Append(zel::IStorageNode* node, const char* name) {
    zel::ComPtr<zel::IStorageNode> child;
    EXPECT_EQ(node->AppendNode(name, child.Ref()), zel::sOk);
    return child;
}

TEST_F(JsonStorageTest, AWriteKeepsMemberOrderAndLeavesOtherMembersAsTheyWere) {
    // The values are chosen to suffer from a careless round trip: -1.50e+300 would lose its
    // trailing zero as a double, and the integer of 30 digits fits no built-in type.
    ASSERT_EQ(Open(R"({"z": 1, "arr": [1, {"x": null, "y": [true]}, "s"], "f": -1.50e+300,)"
                   R"( "obj": {"b": 2, "a": 1}, "big": 123456789012345678901234567890, "m": "t\u00e9"})"),
              zel::sOk);
    ASSERT_EQ(Put(root.Get(), "z", st::kTypeUInt32, 7u), zel::sOk);
    ASSERT_EQ(Put(root.Get(), "new", st::kTypeInt32, -5), zel::sOk);
    ASSERT_EQ(Put(Append(root.Get(), "node").Get(), "k", st::kTypeBool, false), zel::sOk);
    EXPECT_EQ(Flushed(), R"({"z":7,"arr":[1,{"x":null,"y":[true]},"s"],"f":-1.50e+300,"obj":{"b":2,"a":1},)"
                         R"("big":123456789012345678901234567890,"m":"t)"
                         "\xc3\xa9"
                         R"(","new":-5,"node":{"k":false}})");
}

TEST_F(JsonStorageTest, ReplacingANodeLeavesOneMemberWithTheLastValue) {
    ASSERT_EQ(Open(R"({"a":1,"n":{"old":1},"b":2})"), zel::sOk);
    for (std::uint32_t value : {10u, 20u}) {
        // The first round removes the node from the original text, the second the one just
        // appended. As it is appended again each time, "n" ends up behind "b".
        root->RemoveNode("n");
        ASSERT_EQ(Put(Append(root.Get(), "n").Get(), "v", st::kTypeUInt32, value), zel::sOk);
    }
    EXPECT_EQ(Flushed(), R"({"a":1,"b":2,"n":{"v":20}})");
    // Appending over an existing name replaces it as well: names stay unique.
    Append(root.Get(), "a");
    // "a" was a value in first place. It is now an empty node at the end.
    EXPECT_EQ(Flushed(), R"({"b":2,"n":{"v":20},"a":{}})");
}

TEST_F(JsonStorageTest, TextThatIsNoJsonObjectFailsAndTheStreamStaysAsItWas) {
    // nested(2, "[", "]") gives {"a":[[1]]}.
    auto nested = [](std::size_t depth, const char* open, const char* close) {
        std::string s = R"({"a":)";
        for (std::size_t i = 0; i < depth; ++i) s += open;
        s += "1";
        for (std::size_t i = 0; i < depth; ++i) s += close;
        return s + "}";
    };
    // Two spaces are refused although a stream of no bytes at all is accepted further down. The
    // last two inputs are well-formed JSON but 100000 levels deep, and must be refused without
    // exhausting the stack.
    const std::string cases[] = {
        "not json",
        "[1,2]",
        R"("text")",
        "  ",
        R"({"a":)",
        R"({"a":1} {})",
        R"({"a":1,})",
        "{\"a\":\"\xff\"}",
        nested(100000, R"({"a":)", "}"),
        nested(100000, "[", "]"),
    };
    for (const auto& input : cases) {
        SCOPED_TRACE(input.substr(0, 40));
        EXPECT_EQ(Open(input), zel::eSyntaxError);
        EXPECT_EQ(root, nullptr);
        // A failed open must not write anything back.
        EXPECT_EQ(text.view(), input);
    }
}

TEST_F(JsonStorageTest, NestingIsLimitedBySettingsAndByAHardLimit) {
    // The depth counts levels below the root: nested(1) is {"a":{}} and nested(2) is
    // {"a":{"a":{}}}.
    auto nested = [](std::uint32_t depth) {
        std::string s = "{";
        for (std::uint32_t i = 0; i < depth; ++i) s += R"("a":{)";
        return s + std::string(depth + 1, '}');
    };
    // The settings ask for no limit here, so it is the hard limit that lets kJsonMaxNesting levels
    // pass and refuses one more.
    EXPECT_EQ(Open(nested(kJsonMaxNesting)), zel::sOk);
    EXPECT_EQ(Open(nested(kJsonMaxNesting + 1)), zel::eSyntaxError);

    const zel::JsonStorageSettings shallow{1, kJsonNoLimit, 0};
    EXPECT_EQ(Open(nested(2), shallow), zel::eSyntaxError);
    ASSERT_EQ(Open(nested(1), shallow), zel::sOk);
    zel::ComPtr<zel::IStorageNode> child;
    ASSERT_EQ(root->OpenNode("a", child.Ref()), zel::sOk);
    zel::ComPtr<zel::IStorageNode> grandchild;
    // The limit holds for changes as well: "b" would be on level 2 where 1 is allowed. Building
    // too deep is eOutOfRange, while reading too deep is eSyntaxError.
    EXPECT_EQ(child->AppendNode("b", grandchild.Ref()), zel::eOutOfRange);
    EXPECT_EQ(Flushed(), nested(1));
}

TEST_F(JsonStorageTest, LengthIsLimitedOnOpenAndOnFlush) {
    const zel::JsonStorageSettings small{kJsonNoLimit, 10, 0};
    EXPECT_EQ(Open(R"({"a":12345})", small), zel::eInvalidSize); // 11 bytes
    ASSERT_EQ(Open(R"({"a":1234})", small), zel::sOk);
    // The change makes the document 11 bytes long but is still accepted, because the length is
    // checked only when the text is written.
    ASSERT_EQ(Put(root.Get(), "a", st::kTypeUInt32, 12345u), zel::sOk);
    EXPECT_EQ(root->Flush(), zel::eInvalidSize);
    // The size must be checked before the first byte goes out, or the old document would be
    // damaged.
    EXPECT_EQ(text.view(), R"({"a":1234})");
}

TEST_F(JsonStorageTest, AnEmptyStreamIsAnEmptyDocumentAndFlushRewritesTheWholeStream) {
    ASSERT_EQ(Open(""), zel::sOk);
    // Starts at 1 so that the 0 below can only come from the call.
    std::uint32_t count = 1;
    ASSERT_EQ(root->GetValueCount(&count), zel::sOk);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(Flushed(), "{}");

    ASSERT_EQ(Open(R"({ "long" : "a value much longer than what remains", "k" : 1 })"), zel::sOk);
    ASSERT_EQ(root->RemoveValue("long"), zel::sOk);
    // The new text is much shorter than the old one, so the flush has to cut the stream as well.
    // Otherwise the old tail would follow the closing brace.
    EXPECT_EQ(Flushed(), R"({"k":1})");
}

TEST_F(JsonStorageTest, ReadsCheckTheHoldersType) {
    ASSERT_EQ(Open(R"({"u":4294967295,"big":4294967296,"neg":-1,"min":-9223372036854775808,)"
                   R"("f":1.5,"s":"x","b":true,"n":null,"bytes":[0,255],"arr":[256],"o":{}})"),
              zel::sOk);
    // A number is readable only as an integer type whose range holds it: 4294967295 fits
    // kTypeUInt32 but not kTypeInt32, and 4294967296 needs 64 bits. Nothing is converted between
    // numbers, text and booleans. An array is binary only if its elements are bytes, so [0,255]
    // passes and [256] does not.
    struct Case {
        const char* name;
        std::uint32_t holderType;
        zel::result_t expected;
    } cases[] = {
        {"u", st::kTypeUInt32, zel::sOk},
        {"u", st::kTypeInt32, zel::eInvalidType},
        {"big", st::kTypeUInt32, zel::eInvalidType},
        {"big", st::kTypeUInt64, zel::sOk},
        {"neg", st::kTypeUInt64, zel::eInvalidType},
        {"neg", st::kTypeInt32, zel::sOk},
        {"min", st::kTypeInt64, zel::sOk},
        {"min", st::kTypeInt32, zel::eInvalidType},
        {"f", st::kTypeInt64, zel::eInvalidType},
        {"s", st::kTypeBool, zel::eInvalidType},
        {"s", st::kTypeWString, zel::sOk},
        {"b", st::kTypeUInt32, zel::eInvalidType},
        {"n", st::kTypeString, zel::eInvalidType},
        {"bytes", st::kTypeBinary, zel::sOk},
        {"arr", st::kTypeBinary, zel::eInvalidType},
        {"o", st::kTypeUInt32, zel::eInvalidType},
        {"missing", st::kTypeUInt32, zel::eNotFound},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " as " + std::to_string(c.holderType));
        st::Variant value; // storage for any holder type
        void* target = &value;
        // GetValue writes through a bare address, so the target has to be the member that matches
        // the holder's type.
        switch (c.holderType) {
            case st::kTypeBool:
                target = &value.number.boolean;
                break;
            case st::kTypeInt32:
                target = &value.number.int32;
                break;
            case st::kTypeInt64:
                target = &value.number.int64;
                break;
            case st::kTypeUInt32:
                target = &value.number.uint32;
                break;
            case st::kTypeUInt64:
                target = &value.number.uint64;
                break;
            case st::kTypeString:
                target = &value.text;
                break;
            case st::kTypeWString:
                target = &value.wideText;
                break;
            case st::kTypeBinary:
                target = &value.binary;
                break;
        }
        st::TypedValue holder{c.holderType | st::kByRef, target};
        EXPECT_EQ(root->GetValue(c.name, &holder, 0), c.expected);
    }

    // With a variant the document picks the type. Non-negative integers become unsigned and
    // negative ones signed, each in 32 bits where the value fits and otherwise in 64. Null, which
    // cannot be read as a string above, is a success of type kTypeEmpty here.
    struct Inferred {
        const char* name;
        std::uint32_t type;
    } inferred[] = {{"u", st::kTypeUInt32},  {"big", st::kTypeUInt64},  {"neg", st::kTypeInt32},
                    {"min", st::kTypeInt64}, {"s", st::kTypeString},    {"b", st::kTypeBool},
                    {"n", st::kTypeEmpty},   {"bytes", st::kTypeBinary}};
    for (const auto& i : inferred) {
        SCOPED_TRACE(i.name);
        st::Variant value;
        // Set beforehand, so that the comparison sees a type that GetValue really wrote.
        value.type = 0x77;
        st::TypedValue holder = st::ByRef(st::kTypeVariant, &value);
        ASSERT_EQ(root->GetValue(i.name, &holder, 0), zel::sOk);
        EXPECT_EQ(value.type, i.type);
    }

    // A member's shape decides whether it is a node or a value.
    zel::ComPtr<zel::IStorageNode> node;
    EXPECT_EQ(root->OpenNode("s", node.Ref()), zel::eInvalidType);
    EXPECT_EQ(root->OpenNode("missing", node.Ref()), zel::eNotFound);
    EXPECT_EQ(root->RemoveNode("s"), zel::eInvalidType);
    EXPECT_EQ(root->RemoveValue("o"), zel::eInvalidType);
}

TEST_F(JsonStorageTest, WrittenValuesReadBackAndUnwritableTextIsRefused) {
    ASSERT_EQ(Open("{}"), zel::sOk);
    ASSERT_EQ(Put(root.Get(), "wide", st::kTypeWString, wstring_t(u"\U0001F600\u00e9")), zel::sOk);
    ASSERT_EQ(Put(root.Get(), "i64", st::kTypeInt64, std::int64_t{INT64_MIN}), zel::sOk);
    zel::types::vector_t<std::uint8_t> bytes{0, 7, 255};
    ASSERT_EQ(Put(root.Get(), "bin", st::kTypeBinary, bytes), zel::sOk);
    // c0 af is an overlong form of the slash, which UTF-8 forbids.
    EXPECT_EQ(Put(root.Get(), "bad8", st::kTypeString, string_t("\xc0\xaf")), zel::eInvalidArgument);
    // A high surrogate followed by an ordinary letter has no UTF-8 form.
    EXPECT_EQ(Put(root.Get(), "bad16", st::kTypeWString, wstring_t(u"\xd800x")), zel::eInvalidArgument);
    EXPECT_EQ(Put(root.Get(), "\xff", st::kTypeUInt32, 1u), zel::eInvalidArgument);
    // The refused writes left no member behind. The wide text, a surrogate pair and one more
    // character, is now four and two bytes of UTF-8.
    EXPECT_EQ(Flushed(),
              "{\"wide\":\"\xf0\x9f\x98\x80\xc3\xa9\",\"i64\":-9223372036854775808,\"bin\":[0,7,255]}");

    // Copied first because Open assigns to the very string that the view points into.
    ASSERT_EQ(Open(std::string(text.view())), zel::sOk);
    wstring_t wide;
    st::TypedValue holder = st::ByRef(st::kTypeWString, &wide);
    ASSERT_EQ(root->GetValue("wide", &holder, 0), zel::sOk);
    EXPECT_EQ(wide, u"\U0001F600\u00e9");
    zel::types::vector_t<std::uint8_t> read;
    holder = st::ByRef(st::kTypeBinary, &read);
    ASSERT_EQ(root->GetValue("bin", &holder, 0), zel::sOk);
    EXPECT_EQ(read, bytes);
}

TEST_F(JsonStorageTest, NodesStayUsableWhileSiblingsChangeAndRemovedNodesAreDetached) {
    ASSERT_EQ(Open("{}"), zel::sOk);
    auto kept = Append(root.Get(), "kept");
    auto dropped = Append(root.Get(), "dropped");
    // A thousand additions and removals force the parent's list of members to grow and shrink
    // while the pointers to "kept" and "dropped" are held.
    for (int i = 0; i < 1000; ++i) Append(root.Get(), ("sibling" + std::to_string(i)).c_str());
    for (int i = 999; i >= 0; --i)
        ASSERT_EQ(root->RemoveNode(("sibling" + std::to_string(i)).c_str()), zel::sOk);
    ASSERT_EQ(root->RemoveNode("dropped"), zel::sOk);
    ASSERT_EQ(Put(kept.Get(), "k", st::kTypeUInt32, 1u), zel::sOk);
    // A removed node lives on as long as somebody holds it. Writing to it and adding children
    // succeed, but nothing of it reaches the document.
    ASSERT_EQ(Put(dropped.Get(), "late", st::kTypeUInt32, 2u), zel::sOk);
    ASSERT_EQ(Put(Append(dropped.Get(), "child").Get(), "late", st::kTypeUInt32, 3u), zel::sOk);
    EXPECT_EQ(Flushed(), R"({"kept":{"k":1}})");
}

TEST_F(JsonStorageTest, ChildrenAndValuesAreAddressedByPositionWithTheirNames) {
    ASSERT_EQ(Open(R"({"v1":1,"n1":{},"v2":2,"n2":{"x":1}})"), zel::sOk);
    std::uint32_t nodes = 0, values = 0;
    // Nodes and values are numbered separately: n2 is the fourth member but node 1, and v2 is
    // value 1.
    ASSERT_EQ(root->GetNodeCount(&nodes), zel::sOk);
    ASSERT_EQ(root->GetValueCount(&values), zel::sOk);
    EXPECT_EQ(nodes, 2u);
    EXPECT_EQ(values, 2u);

    zel::ComPtr<zel::IStorageNode> second;
    ASSERT_EQ(root->OpenNodeAt(1, second.Ref()), zel::sOk);
    std::uint32_t size = 0;
    // Without a buffer the call reports the size needed, including the terminating zero: 3 for
    // "n2".
    EXPECT_EQ(second->GetName(nullptr, &size), zel::eBufferTooSmall);
    EXPECT_EQ(size, 3u);
    char name[3];
    ASSERT_EQ(second->GetName(name, &size), zel::sOk);
    EXPECT_STREQ(name, "n2");
    EXPECT_EQ(root->OpenNodeAt(2, second.Ref()), zel::eInvalidArgument);

    // The size is both input and output, so it is set to the capacity of the buffer again before
    // each new use.
    size = sizeof(name);
    ASSERT_EQ(root->GetValueNameAt(1, name, &size), zel::sOk);
    EXPECT_STREQ(name, "v2");
    std::uint32_t value = 0;
    st::TypedValue holder = st::ByRef(st::kTypeUInt32, &value);
    ASSERT_EQ(root->GetValueAt(1, &holder, 0), zel::sOk);
    EXPECT_EQ(value, 2u);
}

TEST_F(JsonStorageTest, AReadOnlyDocumentRefusesChangesAndWritesNothing) {
    ASSERT_EQ(Open(R"({ "a" : {} })", kLibrarySettings, true), zel::sOk);
    zel::ComPtr<zel::IStorageNode> node;
    EXPECT_EQ(root->AppendNode("b", node.Ref()), zel::eAccessDenied);
    EXPECT_EQ(Put(root.Get(), "v", st::kTypeUInt32, 1u), zel::eAccessDenied);
    EXPECT_EQ(root->RemoveNode("a"), zel::eAccessDenied);
    // Flushing is no error but writes nothing. The spaces that are still in the text prove it,
    // since a real flush would leave {"a":{}}.
    EXPECT_EQ(root->Flush(), zel::sOk);
    EXPECT_EQ(text.view(), R"({ "a" : {} })");
}

} // namespace
