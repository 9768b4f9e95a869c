// ParseVersion: the documented version texts, an exhaustive cross-check against the regular
// expression the texts follow, and outside input of any length.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "vq/loader/version.h"

namespace {

using vq::loader::ParseVersion;
using vq::loader::Version;

std::string Show(const Version& v) {
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + "." +
           std::to_string(v.revision);
}

std::u16string Widen(std::string_view text) { return {text.begin(), text.end()}; }

TEST(ParseVersion, DocumentedTexts) {
    struct Case {
        std::u16string text;
        Version expected;
    };
    const Case cases[] = {
        {u"5", {5, 0, 0, 0}},
        {u"1.2.3.4", {1, 2, 3, 4}},
        {u"12345", {12345, 0, 0, 0}},
        {u"1..2", {1, 0, 2, 0}},
        {u"1...2", {1, 0, 0, 2}},
        {u"1.2..3", {1, 2, 0, 3}},
        {u"1.2.3.", {1, 2, 3, 0}},
        {u"7...", {7, 0, 0, 0}},
        {u"4294967295.0.4294967295.1", {4294967295u, 0, 4294967295u, 1}},
        {u"00004294967295.007", {4294967295u, 7, 0, 0}},
        // Not a version: 0.0.0.0.
        {u"", {}},
        {u"a", {}},
        {u"1.2.3.4.5", {}},
        {u"1.2.3.4.", {}},
        {u"1....", {}},
        {u".1", {}},
        {u" 1", {}},
        {u"1 ", {}},
        {u"1.2a", {}},
        {u"-1", {}},
        {u"+1", {}},
        {u"1,2", {}},
        {u"\u0661", {}},                 // a digit of another script is not a version digit
        {std::u16string(u"1\0", 2), {}}, // an embedded zero unit is part of the text
        {u"4294967296", {}},             // does not fit in 32 bits
        {u"1.4294967296", {}},           // one component too big spoils the whole version
        {u"99999999999999999999999", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ParseVersion(c.text), c.expected)
            << "text of " << c.text.size() << " units gave " << Show(ParseVersion(c.text));
    }
}

// Every text of up to seven units over digits, dots and a letter parses as the expression
// ^(\d+)\.?(\d+)?\.?(\d+)?\.?(\d+)?$ matches it: groups that took part give their numbers.
TEST(ParseVersion, AgreesWithTheVersionExpression) {
    const std::regex expression(R"(^(\d+)\.?(\d+)?\.?(\d+)?\.?(\d+)?$)", std::regex::ECMAScript);
    const std::string alphabet = "07.x";
    std::vector<std::string> texts{""};
    std::size_t begin = 0;
    for (int length = 1; length <= 7; ++length) {
        const std::size_t end = texts.size();
        for (std::size_t i = begin; i < end; ++i)
            for (char c : alphabet) texts.push_back(texts[i] + c);
        begin = end;
    }
    std::size_t matched = 0;
    for (const std::string& text : texts) {
        Version expected;
        std::smatch groups;
        if (std::regex_match(text, groups, expression)) {
            ++matched;
            std::uint32_t* components[] = {&expected.major, &expected.minor, &expected.build,
                                           &expected.revision};
            for (int g = 0; g < 4; ++g)
                if (groups[g + 1].matched)
                    *components[g] = static_cast<std::uint32_t>(std::stoul(groups[g + 1]));
        }
        ASSERT_EQ(ParseVersion(Widen(text)), expected)
            << "\"" << text << "\" gave " << Show(ParseVersion(Widen(text))) << ", expected "
            << Show(expected);
    }
    EXPECT_GT(matched, 1000u); // the alphabet reaches far into the accepted texts
}

// Texts from outside may be of any size; none may exhaust the stack or hang the parser.
TEST(ParseVersion, LongTextsFromOutside) {
    constexpr std::size_t kMegabyte = 1u << 20;
    struct Case {
        const char* name;
        std::u16string text;
        Version expected;
    };
    const Case cases[] = {
        {"a megabyte of letters", std::u16string(kMegabyte, u'a'), {}},
        {"a megabyte of digits", std::u16string(kMegabyte, u'9'), {}},
        {"digits then a letter", std::u16string(kMegabyte, u'1') + u"x", {}},
        {"a megabyte of dots after a digit", u"1" + std::u16string(kMegabyte, u'.'), {}},
        {"a valid version after a megabyte of leading zeros",
         std::u16string(kMegabyte, u'0') + u"7.1",
         {7, 1, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(ParseVersion(c.text), c.expected) << c.name;
}

} // namespace
