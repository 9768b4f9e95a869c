/*
 * Checks the stream that memory_io lays over storage owned by the caller, a string_t in most tests
 * and a plain char array in the last. The fixture opens a stream over the test's string, the test
 * drives it through the interface, and the string itself is then compared, so the string has to
 * outlive the stream. Position, storage size and reported byte count are followed separately,
 * because a seek or a resize may leave the position beyond the end. Failures are expected as
 * result codes, with contents and position unchanged.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "zel/rtl/comptr.h"
#include "zel/rtl/memory_io.h"

namespace {

using zel::memory_io::ExternalStorageTraits;

class MemoryIOTest : public testing::Test {
protected:
    // Uses EXPECT because ASSERT returns without a value and cannot stand in a function that
    // returns one. After a failed creation the test therefore goes on with whatever io holds.
    zel::ComPtr<zel::IIO> Open(zel::types::string_t& data) {
        zel::ComPtr<zel::IIO> io;
        EXPECT_EQ(zel::memory_io::CreateReadWriteIo<ExternalStorageTraits>(data, io.Ref()), zel::sOk);
        EXPECT_TRUE(io);
        return io;
    }
    static std::uint64_t Position(zel::IIO* io) {
        std::uint64_t p = 0;
        EXPECT_EQ(io->GetPosition(&p), zel::sOk);
        return p;
    }
};

TEST_F(MemoryIOTest, EmptyStringReadWriteAndSeek) {
    zel::types::string_t data;
    auto io = Open(data);

    char buffer[8] = {};
    // Starts at 99 so that a Read which skips the count is noticed: reading at the end must
    // succeed and store 0.
    std::uint32_t n = 99;
    EXPECT_EQ(io->Read(buffer, sizeof(buffer), &n), zel::sOk);
    EXPECT_EQ(n, 0u);

    EXPECT_EQ(io->Write("hello", 5, &n), zel::sOk);
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(data, "hello"); // written into the caller's string itself
    EXPECT_EQ(data.c_str()[5], '\0');
    EXPECT_EQ(Position(io.Get()), 5u);

    std::uint64_t moved = 7;
    // Origin 2 counts from the end: 5 - 6 is before the start, so the call is refused and moved
    // keeps its 7.
    EXPECT_EQ(io->Seek(2, -6, &moved), zel::eInvalidArgument);
    EXPECT_EQ(moved, 7u);
    EXPECT_EQ(Position(io.Get()), 5u);

    // 5 - 5 lands on the start. The reads below then get 3, 2 and 0 bytes: a short read, and even
    // one at the end, still returns sOk, so callers must look at n.
    EXPECT_EQ(io->Seek(2, -5, &moved), zel::sOk);
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(io->Read(buffer, 3, &n), zel::sOk);
    EXPECT_EQ(std::string_view(buffer, n), "hel");
    EXPECT_EQ(io->Read(buffer, 8, &n), zel::sOk);
    EXPECT_EQ(std::string_view(buffer, n), "lo");
    EXPECT_EQ(io->Read(buffer, 8, &n), zel::sOk);
    EXPECT_EQ(n, 0u);

    std::uint64_t size = 0;
    EXPECT_EQ(io->GetSize(&size), zel::sOk);
    EXPECT_EQ(size, 5u);
    EXPECT_EQ(io->Flush(), zel::sOk);
}

TEST_F(MemoryIOTest, WritePastTheEndFillsTheGapWithZeros) {
    zel::types::string_t data("abcd");
    auto io = Open(data);
    ASSERT_EQ(io->Seek(0, 10, nullptr), zel::sOk);
    std::uint32_t n = 0;
    ASSERT_EQ(io->Write("XY", 2, &n), zel::sOk);
    EXPECT_EQ(n, 2u);
    // Four old bytes, six zeros for positions 4 to 9, then XY at 10 and 11. The length 12 is given
    // because a view made from the literal alone would end at the first zero.
    EXPECT_EQ(data.view(), std::string_view("abcd\0\0\0\0\0\0XY", 12));
    EXPECT_EQ(Position(io.Get()), 12u);

    // Overwriting inside keeps the size.
    ASSERT_EQ(io->Seek(0, 1, nullptr), zel::sOk);
    ASSERT_EQ(io->Write("BC", 2, &n), zel::sOk);
    EXPECT_EQ(data.view(), std::string_view("aBCd\0\0\0\0\0\0XY", 12));
}

TEST_F(MemoryIOTest, SeekRules) {
    zel::types::string_t data("0123456789");
    auto io = Open(data);
    // The rows share one stream and each starts where the row before left it, so their order
    // matters: 4, then 4 + 3 = 7, then 7 - 7 = 0. A refused row repeats the previous position.
    // INT64_MAX twice gives 2^64 - 2, from where a step of 2 is refused and a step of 1 still
    // fits.
    const struct {
        std::uint32_t origin;
        std::int64_t offset;
        zel::result_t result;
        std::uint64_t position; // after the call
    } cases[] = {
        {0, 4, zel::sOk, 4},
        {1, 3, zel::sOk, 7},
        {1, -7, zel::sOk, 0},
        {1, -1, zel::eInvalidArgument, 0},
        {2, 0, zel::sOk, 10},
        {2, 5, zel::sOk, 15},  // past the end is allowed
        {7, 123, zel::sOk, 0}, // unknown origin goes to the start
        {0, INT64_MAX, zel::sOk, INT64_MAX},
        {1, INT64_MAX, zel::sOk, UINT64_MAX - 1},
        {1, 2, zel::eInvalidArgument, UINT64_MAX - 1}, // beyond 2^64 - 1
        {1, 1, zel::sOk, UINT64_MAX},
        {2, INT64_MIN, zel::eInvalidArgument, UINT64_MAX},
    };
    for (const auto& c : cases) {
        std::uint64_t given = 0xdead;
        EXPECT_EQ(io->Seek(c.origin, c.offset, &given), c.result) << c.origin << " " << c.offset;
        EXPECT_EQ(Position(io.Get()), c.position) << c.origin << " " << c.offset;
        if (c.result == zel::sOk) {
            EXPECT_EQ(given, c.position);
        }
    }
}

TEST_F(MemoryIOTest, PositionsBeyond32BitsReadNothingAndCannotGrow) {
    zel::types::string_t data("abc");
    auto io = Open(data);
    char buffer[4];
    std::uint32_t n = 9;
    // Cut to 32 bits this position would be 0, and the read below would return "abc" instead of
    // nothing.
    ASSERT_EQ(io->Seek(0, std::int64_t{1} << 32, nullptr), zel::sOk);
    EXPECT_EQ(io->Read(buffer, 4, &n), zel::sOk);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(io->Write("x", 1, &n), zel::eOutOfMemory);
    EXPECT_EQ(n, 0u);
    // From the start the offset is taken as unsigned, so -1 is accepted here, whereas origins 1
    // and 2 refuse a result below zero.
    ASSERT_EQ(io->Seek(0, -1, nullptr), zel::sOk); // 2^64 - 1: the end overflows
    EXPECT_EQ(io->Write("x", 1, &n), zel::eOutOfMemory);
    EXPECT_EQ(data, "abc");
}

TEST_F(MemoryIOTest, SetSizeGrowsCutsAndKeepsPosition) {
    zel::types::string_t data("abcdef");
    auto io = Open(data);
    ASSERT_EQ(io->Seek(0, 4, nullptr), zel::sOk);

    // The position is not pulled back to the new end: it stays at 4 while the string has 2 bytes.
    ASSERT_EQ(io->SetSize(2), zel::sOk);
    EXPECT_EQ(data, "ab");
    EXPECT_EQ(data.c_str()[2], '\0');
    EXPECT_EQ(Position(io.Get()), 4u);

    // The regained bytes must be zeros, not the old "cde".
    ASSERT_EQ(io->SetSize(5), zel::sOk);
    EXPECT_EQ(data.view(), std::string_view("ab\0\0\0", 5));
    EXPECT_EQ(Position(io.Get()), 4u);

    EXPECT_EQ(io->SetSize(std::uint64_t{1} << 32), zel::eOutOfMemory);
    EXPECT_EQ(data.size(), 5u);
}

// Refuses every allocation.
class RefusingAllocator final : public zel::IAllocator {
public:
    std::int32_t ZEL_CALL AddRef() override { return ++refs; }
    // The allocator lives on the test's stack, so reaching zero must not delete it; the count is
    // only kept.
    std::int32_t ZEL_CALL Release() override { return --refs; }
    zel::result_t ZEL_CALL QueryInterface(zel::iid_t, void**) override { return zel::eNoInterface; }
    void* ZEL_CALL Allocate(std::uint32_t) override { return nullptr; }
    void* ZEL_CALL Reallocate(void*, std::uint32_t) override { return nullptr; }
    void ZEL_CALL Free(void*) override {}
    std::int32_t refs = 1;
};

TEST_F(MemoryIOTest, ExhaustedStorageIsReportedNotThrown) {
    RefusingAllocator allocator;
    // Declared after the allocator, so the string is destroyed first and its allocator is still
    // there.
    zel::types::string_t data(&allocator);
    auto io = Open(data);
    std::uint32_t n = 9;
    // All 29 characters need more room than the string has inline, so the write depends on the
    // allocator, which returns null.
    EXPECT_EQ(io->Write("longer than the inline buffer", 29, &n), zel::eOutOfMemory);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(Position(io.Get()), 0u);
    EXPECT_EQ(io->SetSize(100), zel::eOutOfMemory);
    EXPECT_TRUE(data.empty());
}

TEST_F(MemoryIOTest, InterfacesAndArguments) {
    zel::types::string_t data;
    EXPECT_EQ(zel::memory_io::CreateReadWriteIo<ExternalStorageTraits>(data, nullptr), zel::eInvalidArgument);
    auto io = Open(data);

    zel::IObject* object = nullptr;
    ASSERT_EQ(io->QueryInterface(0, reinterpret_cast<void**>(&object)), zel::sOk);
    EXPECT_EQ(object, static_cast<zel::IObject*>(io.Get()));
    object->Release();
    void* other = &data;
    EXPECT_EQ(io->QueryInterface(0x6ef3329b, &other), zel::eNoInterface);

    EXPECT_EQ(io->GetPosition(nullptr), zel::eInvalidArgument);
    EXPECT_EQ(io->GetSize(nullptr), zel::eInvalidArgument);
    // Null data with a nonzero length is refused before the string grows.
    EXPECT_EQ(io->Write(nullptr, 1, nullptr), zel::eInvalidArgument);
    EXPECT_TRUE(data.empty());
}

// A storage that cannot grow, to show how Write clips at its end.
struct FixedStorage {
    char* bytes;
    std::uint64_t size;
    std::uint64_t Size() const noexcept { return size; }
    char* Data() noexcept { return bytes; }
    // Refuses whatever the size, so a write can use just the bytes that already exist.
    zel::result_t Resize(std::uint64_t) noexcept { return zel::eNotSupported; }
};

TEST(MemoryIOFixedStorage, WriteStopsAtTheEndOfStorageThatCannotGrow) {
    char bytes[4] = {'a', 'b', 'c', 'd'};
    auto io = zel::CreateSimpleObject<zel::memory_io::detail::MemoryIO<FixedStorage>>(FixedStorage{bytes, 4});

    std::uint32_t n = 0;
    ASSERT_EQ(io->Seek(0, 2, nullptr), zel::sOk);
    // Position 2 of 4 leaves room for two bytes: W and X are stored, Y and Z are dropped, and the
    // call still succeeds with n at 2.
    EXPECT_EQ(io->Write("WXYZ", 4, &n), zel::sOk);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(std::string_view(bytes, 4), "abWX");

    // With no byte written, the code from Resize becomes the result.
    EXPECT_EQ(io->Write("Q", 1, &n), zel::eNotSupported); // at the end: nothing fits
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(std::string_view(bytes, 4), "abWX");
}

} // namespace
