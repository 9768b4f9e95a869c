/*
 * Checks two pure lookups with tables: the text for a result code, and the result code for a Win32
 * error number. Each row is independent, so rows can be added in any order.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "zel/rtl/result.h"

namespace {

struct MessageCase {
    std::uint32_t code;
    std::string_view message;
};

TEST(ResultCodeMessage, KnownAndUnknownCodes) {
    const MessageCase cases[] = {
        {0x00000000, "No error"},
        {0x00000001, "False"},
        {0x80000001, "Interface not supported"},
        {0x80000043, "Not implemented"},
        {0x80000313, "DateTime syntax error"},
        {0x80010100, "Unspecified platform error"},
        {0x80010106, "Wait abandoned"},
        {0x80010110, "Cannot open an anonymous level security token"},
        {0x80010117, "System image bad format"},
        // Gaps and other facilities have no message.
        {0x80000002, "Unknown result code"},
        {0x8000004e, "Unknown result code"},
        {0x8001010a, "Unknown result code"},
        {0x80070005, "Unknown result code"},
        {0x80070570, "Unknown result code"},
        {0x00000002, "Unknown result code"},
        {0x00010001, "Unknown result code"},
        {0xffffffff, "Unknown result code"},
    };
    for (const auto& c : cases) {
        const auto m = zel::ResultCodeMessage(static_cast<zel::result_t>(c.code));
        EXPECT_EQ(m.view(), c.message) << std::hex << c.code;
        // Compares the stored length as well as the text, so both have to agree with the expected
        // message.
        EXPECT_EQ(m.length, c.message.size()) << std::hex << c.code;
    }
}

TEST(ResultFromWin32Error, MapsNumbersAndWrappedValues) {
    // Several errors share a code: 3, 53 and 267 all give 0x80010103. A number up to 0xffff with
    // no code of its own goes into the low half of 0x8007xxxx, so 1392, or 0x570, gives
    // 0x80070570. A value already in that form is unwrapped first: 0x80070002 maps like 2. Of the
    // other large values, those with the top bit set give 0x80010100 and the rest give 0.
    const std::pair<std::uint32_t, std::uint32_t> cases[] = {
        {0, 0x00000000},          {1, 0x80000042},          {2, 0x80010102},
        {3, 0x80010103},          {53, 0x80010103},         {267, 0x80010103},
        {5, 0x80000045},          {32, 0x80010104},         {33, 0x80010104},
        {80, 0x80010105},         {183, 0x80010105},        {112, 0x80000062},
        {995, 0x80000051},        {1460, 0x80000221},       {14001, 0x80010108},
        {1392, 0x80070570},       {0xffff, 0x8007ffff},     {0x80070002, 0x80010102},
        {0x80070570, 0x80070570}, {0x80004005, 0x80010100}, {0x00010000, 0x00000000},
        {0x7fffffff, 0x00000000}, {0xffffffff, 0x80010100},
    };
    for (const auto& [error, code] : cases)
        EXPECT_EQ(static_cast<std::uint32_t>(zel::ResultFromWin32Error(error)), code) << std::hex << error;
}

} // namespace
