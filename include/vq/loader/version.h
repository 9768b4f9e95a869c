// Version texts: up to four unsigned decimal numbers, each one after an optional dot, as the
// product and the settings delivered by updates write them ("5", "1.2.3.4", "1..2").
#pragma once

#include <compare>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "zel/rtl/check.h"

namespace vq::loader {

// Compared component by component from the first to the fourth, as unsigned numbers.
struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    std::uint32_t revision = 0;
    friend auto operator<=>(const Version&, const Version&) = default;
};

namespace detail {

inline bool IsVersionDigit(char16_t unit) noexcept { return unit >= u'0' && unit <= u'9'; }

// The texts of the pattern ^(\d+)\.?(\d+)?\.?(\d+)?\.?(\d+)?$ are exactly those that start with a
// digit, hold only digits and dots, and have at most three dots. Every dot is taken by one of the
// three optional dots of the pattern, so a run of digits lands in the group numbered by the dots
// before it: "1..2" puts 2 into the third group. Checked in one pass, without a regular-expression
// engine: the text comes from outside and may be of any length.
inline bool IsVersionText(std::u16string_view text) noexcept {
    if (text.empty() || !IsVersionDigit(text.front())) return false;
    std::uint32_t dots = 0;
    for (const char16_t unit : text) {
        if (unit == u'.') {
            if (++dots > 3) return false;
        } else if (!IsVersionDigit(unit)) {
            return false;
        }
    }
    return true;
}

// Converts each run of digits of a checked text into its component. A number beyond 32 bits
// throws; leading zeros never count against the size.
inline Version ConvertVersionText(std::u16string_view text) {
    std::uint32_t components[4] = {};
    std::uint32_t group = 0;
    for (const char16_t unit : text) {
        if (unit == u'.') {
            ++group;
            continue;
        }
        const std::uint64_t next =
            std::uint64_t{components[group]} * 10u + static_cast<std::uint32_t>(unit - u'0');
        if (next > UINT32_MAX) throw std::out_of_range("version component does not fit in 32 bits");
        components[group] = static_cast<std::uint32_t>(next);
    }
    return {components[0], components[1], components[2], components[3]};
}

} // namespace detail

// Never fails: a text that is not a version, or has a number beyond 32 bits, gives 0.0.0.0.
inline Version ParseVersion(std::u16string_view text) noexcept {
    try {
        ZEL_THROW_IF_FALSE_MSG(detail::IsVersionText(text), " not matched version");
        return detail::ConvertVersionText(text);
    } catch (...) {
        return {};
    }
}

} // namespace vq::loader
