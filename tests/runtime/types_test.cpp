/*
 * Checks the storage rules of the string and vector types: when a string leaves its inline buffer,
 * how capacity grows, where the length limit lies, and what remains after a refused allocation or
 * a move. Most storage tests use the host allocator, whose counters show what was taken and
 * returned and whose FailAll switch makes it refuse. Containers sit in inner blocks where a test
 * must count blocks, references or live elements after they are destroyed.
 */
#include "zel/rtl/types.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>

#include "host/core/allocator.h"

namespace {

using zel::types::basic_string_t;
using zel::types::string_t;
using zel::types::vector_t;
using zel::types::wstring_t;

zel::ComPtr<vq::host::Allocator> MakeAllocator() { return vq::host::MakeObject<vq::host::Allocator>(); }

// Reads the count from what Release returns. AddRef has to come first, so that the pair cannot
// bring the object down to zero.
std::int32_t RefCount(zel::IObject* object) {
    object->AddRef();
    return object->Release();
}

// Appends one character at a time and checks where the string leaves its inline buffer.
template <class CharT>
void ExpectInlineThenHeap(std::uint32_t inlineCapacity) {
    // Names the character width in failure messages, since the same checks run for several types.
    SCOPED_TRACE(sizeof(CharT));
    basic_string_t<CharT> s;
    EXPECT_EQ(s.capacity(), inlineCapacity);
    for (std::uint32_t i = 0; i < inlineCapacity; ++i) s.push_back(static_cast<CharT>('a' + i));
    EXPECT_TRUE(s.is_inline());
    EXPECT_EQ(s.size(), inlineCapacity);
    // The terminator sits just past the capacity, so it is not counted in it.
    EXPECT_EQ(s.c_str()[inlineCapacity], CharT());

    // One character too many moves the text to the heap and doubles the capacity, for example from
    // 15 to 30 for char.
    s.push_back(CharT('z'));
    EXPECT_FALSE(s.is_inline());
    EXPECT_EQ(s.capacity(), 2 * inlineCapacity);
    EXPECT_EQ(s.size(), inlineCapacity + 1);
    EXPECT_EQ(s[0], CharT('a'));
    EXPECT_EQ(s[inlineCapacity], CharT('z'));
    EXPECT_EQ(s.c_str()[inlineCapacity + 1], CharT());
}

// Sixteen bytes minus one character for the terminator: 16 / 1 - 1 = 15, 16 / 2 - 1 = 7 and 16 / 4
// - 1 = 3.
TEST(StringType, InlineBufferHoldsSixteenBytesThenDoubles) {
    ExpectInlineThenHeap<char>(15);
    ExpectInlineThenHeap<char16_t>(7);
    ExpectInlineThenHeap<char32_t>(3);
}

TEST(StringType, GrowthTakesLargerOfDoubleAndNeeded) {
    string_t s;
    s.append(std::string(40, 'x'));
    EXPECT_EQ(s.capacity(), 40u); // 40 > 2 * 15
    s.push_back('y');
    // The full buffer needs 41, and doubling 40 gives more.
    EXPECT_EQ(s.capacity(), 80u);
    s.reserve_extra(39); // fits: nothing moves
    EXPECT_EQ(s.capacity(), 80u);
    s.reserve_extra(200);
    // The argument counts from the current size: 41 + 200 = 241, which is more than twice 80.
    EXPECT_EQ(s.capacity(), 241u);
    EXPECT_EQ(s.view(), std::string(40, 'x') + "y");
}

TEST(StringType, LengthLimitThrowsBeforeTakingStorage) {
    const auto allocator = MakeAllocator();
    allocator->FailAll(true); // the limit itself must still give bad_alloc, not length_error

    struct Case {
        const char* name;
        std::function<void()> grow;
        bool lengthError;
    };
    // Capacity plus terminator, in bytes, must fit in 32 bits. For UTF-16, 0x7ffffffe characters
    // need 0xfffffffe bytes, while one more would need 2^32. Requests at the limit pass the length
    // check and then fail in the allocator, which tells the two errors apart.
    const Case cases[] = {
        {"8-bit over", [&] { string_t(allocator.Get()).reserve_extra(0xffffffffu); }, true},
        {"8-bit at limit", [&] { string_t(allocator.Get()).reserve_extra(0xfffffffeu); }, false},
        {"utf16 over", [&] { wstring_t(allocator.Get()).reserve_extra(0x7fffffffu); }, true},
        {"utf16 at limit", [&] { wstring_t(allocator.Get()).reserve_extra(0x7ffffffeu); }, false},
        {"utf16 size plus n over",
         [&] {
             // Three characters fit inline, so building the string works even though the allocator
             // refuses. 3 + 0x7ffffffc is then one above the limit.
             wstring_t s(u"abc", allocator.Get());
             s.reserve_extra(0x7ffffffcu);
         },
         true},
        {"utf32 over", [&] { zel::types::u32string_t(allocator.Get()).reserve_extra(0x3fffffffu); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.lengthError) {
            // Caught by hand because the message is checked as well as the type.
            try {
                c.grow();
                ADD_FAILURE() << "no exception";
            } catch (const std::length_error& e) {
                EXPECT_STREQ(e.what(), "zel::basic_string_t::reserve_extra()");
            }
        } else {
            EXPECT_THROW(c.grow(), std::bad_alloc);
        }
    }
}

TEST(StringType, StorageComesFromAllocatorAndGoesBack) {
    const auto allocator = MakeAllocator();
    // Taken as a baseline, so the later checks depend only on the references held by the strings.
    const std::int32_t refs = RefCount(allocator.Get());
    {
        wstring_t s(allocator.Get());
        s.append(u"0123456"); // inline: no storage
        EXPECT_EQ(allocator->GetCounters().allocations, 0u);
        s.push_back(u'7');
        EXPECT_EQ(allocator->GetCounters().allocations, 1u);
        EXPECT_EQ(allocator->GetCounters().liveBytes, 15u * sizeof(char16_t)); // capacity 14 + terminator

        wstring_t copy(s);
        EXPECT_EQ(copy.allocator(), allocator.Get());
        EXPECT_EQ(allocator->GetCounters().allocations, 2u);
        // Each of the two strings holds one reference to the allocator, and the copy uses the
        // allocator of its source.
        EXPECT_EQ(RefCount(allocator.Get()), refs + 2);
    }
    EXPECT_EQ(allocator->GetCounters().liveBlocks, 0u);
    EXPECT_EQ(RefCount(allocator.Get()), refs);

    // A refused allocation leaves the string as it was.
    string_t s("short", allocator.Get());
    allocator->FailAll(true);
    EXPECT_THROW(s.append(std::string(100, 'x')), std::bad_alloc);
    EXPECT_EQ(s, "short");
}

TEST(StringType, MoveFixesInlinePointerAndStealsHeapStorage) {
    wstring_t small(u"abc");
    wstring_t movedSmall(std::move(small));
    EXPECT_TRUE(movedSmall.is_inline());
    // A moved inline string must point into its own object. Copying the pointer as it stands would
    // leave it aimed at the buffer of the source.
    const auto* self = reinterpret_cast<const unsigned char*>(&movedSmall);
    const auto* data = reinterpret_cast<const unsigned char*>(movedSmall.c_str());
    EXPECT_TRUE(data >= self && data < self + sizeof(movedSmall));
    EXPECT_EQ(movedSmall, u"abc");
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(small.c_str()[0], u'\0');

    wstring_t big(u"a longer string");
    // Fifteen characters exceed the seven that fit inline, so this is heap storage and the move
    // can pass the pointer on.
    const char16_t* storage = big.c_str();
    wstring_t movedBig;
    movedBig = std::move(big);
    EXPECT_EQ(movedBig.c_str(), storage);
    EXPECT_EQ(movedBig, u"a longer string");
    EXPECT_TRUE(big.empty());
    big.append(u"reusable"); // the moved-from string is still usable
    EXPECT_EQ(big, u"reusable");
}

TEST(StringType, AppendOfOwnCharactersSurvivesGrowth) {
    wstring_t s(u"abcdefgh"); // heap, capacity 14
    // The 16 characters needed exceed the capacity of 14, so the buffer is replaced while the
    // source still points into the old one. The characters must be copied before that buffer is
    // released.
    s.append(s.data(), s.size());
    EXPECT_EQ(s, u"abcdefghabcdefgh");
    s.append(s.data() + 2, 3); // fits in place
    EXPECT_EQ(s, u"abcdefghabcdefghcde");
}

TEST(StringType, EditingAndComparison) {
    string_t s("hello");
    s.resize(7, '!');
    EXPECT_EQ(s, "hello!!");
    // Shrinking has to write a new terminator, or c_str() would still show the old tail.
    s.resize(4);
    EXPECT_EQ(s, "hell");
    EXPECT_EQ(s.c_str()[4], '\0');
    s.assign(std::string_view("a much longer assigned text"));
    EXPECT_EQ(s.view(), "a much longer assigned text");
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.c_str()[0], '\0');

    EXPECT_LT(string_t("abc"), string_t("abd"));
    // A string that is a prefix of another orders before it.
    EXPECT_GT(string_t("abc"), "ab");
    EXPECT_EQ(string_t("abc"), std::string_view("abc"));
    EXPECT_NE(string_t("abc"), "abcd");
}

// Counts live instances so leaks and double destruction show.
struct Tracked {
    static inline int live = 0;
    std::string value;
    // The distinct value marks elements that resize created.
    Tracked() : value("default") { ++live; }
    explicit Tracked(std::string v) : value(std::move(v)) { ++live; }
    Tracked(const Tracked& o) : value(o.value) { ++live; }
    Tracked(Tracked&& o) noexcept : value(std::move(o.value)) { ++live; }
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) noexcept = default;
    ~Tracked() { --live; }
};

TEST(VectorType, GrowsKeepsOrderAndDestroysEverything) {
    const auto allocator = MakeAllocator();
    {
        vector_t<Tracked> v(allocator.Get());
        for (int i = 0; i < 20; ++i) v.emplace_back(std::to_string(i));
        ASSERT_EQ(v.size(), 20u);
        EXPECT_GE(v.capacity(), 20u);
        for (int i = 0; i < 20; ++i) EXPECT_EQ(v[i].value, std::to_string(i));

        // An element of the vector itself, pushed while the vector is full.
        while (v.size() < v.capacity()) v.emplace_back("fill");
        // The argument refers to storage that this very call replaces, so the new element must be
        // built before the old ones are destroyed.
        v.push_back(v[0]);
        EXPECT_EQ(v.back().value, "0");

        // The range is half-open: elements 1 and 2 go, and "3" moves to index 1.
        v.erase(v.begin() + 1, v.begin() + 3);
        EXPECT_EQ(v[1].value, "3");
        v.resize(3);
        EXPECT_EQ(v.size(), 3u);
        v.resize(5);
        EXPECT_EQ(v[4].value, "default");
        // The live count must equal the size. More would mean that erase or the shrinking resize
        // left elements behind, fewer that one was destroyed twice.
        EXPECT_EQ(Tracked::live, 5);

        // The copy owns its elements, so changing one leaves the original as it was.
        vector_t<Tracked> copy(v);
        copy[0].value = "changed";
        EXPECT_EQ(v[0].value, "0");
        vector_t<Tracked> moved(std::move(copy));
        EXPECT_TRUE(copy.empty());
        EXPECT_EQ(moved[0].value, "changed");
        EXPECT_GT(allocator->GetCounters().allocations, 0u);
    }
    EXPECT_EQ(Tracked::live, 0);
    EXPECT_EQ(allocator->GetCounters().liveBlocks, 0u);
}

TEST(VectorType, RefusedStorageLeavesVectorUnchanged) {
    const auto allocator = MakeAllocator();
    vector_t<int> v(allocator.Get());
    v.push_back(1);
    while (v.size() < v.capacity()) v.push_back(2);
    allocator->FailAll(true);
    const auto size = v.size();
    // The vector is full, so this push needs new storage. The refusal must come before any change
    // to the size or the elements.
    EXPECT_THROW(v.push_back(3), std::bad_alloc);
    EXPECT_EQ(v.size(), size);
    EXPECT_EQ(v[0], 1);
}

} // namespace
