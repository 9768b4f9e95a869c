// ParseVersion over any UTF-16 text: it never fails, agrees with the regular expression the
// version texts are defined by, and reads back what it produced.
#include <cstdint>
#include <regex>
#include <string>

#include "fuzz/fuzz_support.h"
#include "vq/loader/version.h"

namespace {

using vq::loader::Version;

// The definition itself, for short texts of ASCII units.
Version ByExpression(const std::string& text) {
    static const std::regex pattern(R"(^(\d+)\.?(\d+)?\.?(\d+)?\.?(\d+)?$)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) return {};
    std::uint32_t parts[4] = {};
    for (int group = 0; group < 4; ++group) {
        std::uint64_t value = 0;
        for (const char digit : match[group + 1].str()) {
            value = value * 10 + static_cast<std::uint64_t>(digit - '0');
            if (value > UINT32_MAX) return {};
        }
        parts[group] = static_cast<std::uint32_t>(value);
    }
    return {parts[0], parts[1], parts[2], parts[3]};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string text = fuzz::Units(data, size);
    const Version version = vq::loader::ParseVersion(text);

    bool ascii = true;
    std::string narrow;
    for (const char16_t unit : text) {
        ascii &= unit < 0x80;
        narrow.push_back(static_cast<char>(unit));
    }
    if (!ascii) FUZZ_CHECK(version == Version{});
    if (ascii && narrow.size() <= 64) FUZZ_CHECK(version == ByExpression(narrow));

    if (version != Version{}) {
        const std::string formatted = std::to_string(version.major) + '.' + std::to_string(version.minor) +
                                      '.' + std::to_string(version.build) + '.' +
                                      std::to_string(version.revision);
        FUZZ_CHECK(vq::loader::ParseVersion(std::u16string(formatted.begin(), formatted.end())) == version);
    }
    return 0;
}
