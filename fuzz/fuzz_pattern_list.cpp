// MatchPatternList over any list and text: the answer equals that of a plain table-driven matcher
// of the same rules ("*" any run, "?" one unit, ASCII letters without regard to case, ";"
// separating patterns, an empty list or text matching nothing).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "source/services/tfu/updatable_settings_filter.h"

namespace {

char16_t Fold(char16_t unit) {
    return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
}

// Whole-text match of one pattern, by dynamic programming over prefixes.
bool Matches(std::u16string_view pattern, std::u16string_view text) {
    std::vector<char> row(text.size() + 1, 0), next(text.size() + 1, 0);
    row[0] = 1;
    for (const char16_t p : pattern) {
        next.assign(text.size() + 1, 0);
        if (p == u'*') {
            char reached = 0;
            for (std::size_t j = 0; j <= text.size(); ++j) next[j] = reached = reached || row[j];
        } else {
            for (std::size_t j = 0; j < text.size(); ++j)
                if (row[j] && (p == u'?' || Fold(p) == Fold(text[j]))) next[j + 1] = 1;
        }
        row.swap(next);
    }
    return row[text.size()] != 0;
}

bool Reference(std::u16string_view list, std::u16string_view text) {
    if (list.empty() || text.empty()) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = list.find(u';', start);
        if (Matches(list.substr(start, end == std::u16string_view::npos ? end : end - start), text))
            return true;
        if (end == std::u16string_view::npos) return false;
        start = end + 1;
    }
}

} // namespace

// The first unit's low byte tells where the list ends and the text begins.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string units = fuzz::Units(data, size);
    if (units.empty()) return 0;
    const std::size_t split = std::min<std::size_t>(units[0] & 0xff, units.size() - 1);
    const std::u16string_view list = std::u16string_view(units).substr(1, split);
    const std::u16string_view text = std::u16string_view(units).substr(1 + split);
    const bool matched = vq::service::tfu::MatchPatternList(list, text);
    if (list.size() * text.size() <= 1u << 20) FUZZ_CHECK(matched == Reference(list, text));
    return 0;
}
