/*
 * Converts text between UTF-16 and UTF-8 from tables of inputs and exact outputs, replacing
 * malformed input with U+FFFD instead of stopping. The last test checks the appending forms, which
 * add to a string already in use.
 */
#include "zel/system/utf.h"

#include <gtest/gtest.h>

namespace zel::system {
namespace {

// A surrogate pair becomes one four-byte sequence: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200
// = 0x1F600. An unpaired half costs one replacement and the following letter survives. An embedded
// zero does not end the text.
TEST(Utf, Utf16ToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
    } cases[] = {
        {u"", ""},
        {u"abc", "abc"},
        {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC"},
        {u"\U0001F600", "\xF0\x9F\x98\x80"},                // pair -> one code point
        {std::u16string{char16_t(0xD83D)}, "\xEF\xBF\xBD"}, // lone high at the end
        {std::u16string{char16_t(0xDE00), u'a'},
         "\xEF\xBF\xBD"
         "a"}, // lone low
        {std::u16string{char16_t(0xD83D), u'a'},
         "\xEF\xBF\xBD"
         "a"}, // high without low
        {std::u16string{u'x', char16_t(0), u'y'}, std::string("x\0y", 3)},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.in), c.out) << Utf16ToUtf8(c.in);
}

// A cut-off but so far valid sequence counts as one error, so E2 82 gives one replacement. In ED
// A0 80 the second byte may not follow ED, so each of the three bytes is replaced separately.
TEST(Utf, Utf8ToUtf16ReplacesEachInvalidSequence) {
    const std::u16string r = u"\uFFFD";
    struct Case {
        std::string in;
        std::u16string out;
    } cases[] = {
        {"abc", u"abc"},
        {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
        {"\xF0\x9F\x98\x80", u"\U0001F600"},
        {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"\x80"
         "a",
         r + u"a"},                          // stray continuation byte
        {"\xC0\xAF", r + r},                 // overlong lead
        {"\xE0\x80\xAF", r + r + r},         // overlong 3-byte form
        {"\xED\xA0\x80", r + r + r},         // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xE2\x82"
         "A",
         r + u"A"},      // truncated sequence, then ASCII
        {"\xE2\x82", r}, // truncated at the end
        {"\xFF", r},
    };
    for (const auto& c : cases) EXPECT_EQ(Utf8ToUtf16(c.in), c.out) << Utf16ToUtf8(Utf8ToUtf16(c.in));
}

TEST(Utf, AppendKeepsExistingText) {
    std::string out = "x";
    EXPECT_TRUE(AppendUtf8(u"\u00e9", out));
    EXPECT_EQ(out, "x\xC3\xA9");
    std::u16string wide = u"y";
    EXPECT_TRUE(AppendUtf16("\xC3\xA9", wide));
    EXPECT_EQ(wide, u"y\u00e9");
}

} // namespace
} // namespace zel::system
