/*
 * Copies names out through the two-call size protocol and checks whether text is well-formed UTF-8
 * or UTF-16. The functions keep no state and report through their return value; both checks accept
 * empty text.
 */
#include "host/core/storage/node_text.h"

#include <cstring>

namespace vq::host::node_text {

zel::result_t CopyName(std::string_view name, char* buffer, std::uint32_t* size) noexcept {
    if (size == nullptr) return zel::eInvalidArgument;
    // The size plus terminator must fit 32 bits: a name of 0xffffffff bytes would need 2^32, which
    // wraps to 0.
    if (name.size() >= UINT32_MAX) return zel::eInvalidSize;
    const auto needed = static_cast<std::uint32_t>(name.size() + 1);
    if (buffer == nullptr || *size < needed) {
        *size = needed;
        return zel::eBufferTooSmall;
    }
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *size = needed;
    return zel::sOk;
}

bool IsValidUtf8(std::string_view text) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        std::size_t length = 0;
        char32_t code = 0;
        char32_t least = 0;
        // The top bits of the lead byte give the length, and least is the smallest code point that
        // needs it. E2 82 AC has length 3 and gives 0x2, 0x82, then 0x20ac, which is above 0x800
        // and accepted.
        if ((lead & 0xe0) == 0xc0) {
            length = 2, code = lead & 0x1f, least = 0x80;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3, code = lead & 0x0f, least = 0x800;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4, code = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop, which would otherwise read past the end of a cut-off
        // sequence.
        if (static_cast<std::size_t>(end - p) < length) return false;
        for (std::size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            code = (code << 6) | (p[i] & 0x3f);
        }
        // C0 80 decodes to 0, below 0x80, so it is overlong; ED A0 80 decodes to 0xd800, a
        // surrogate.
        if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        p += length;
    }
    return true;
}

bool IsValidUtf16(std::u16string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        if (unit >= 0xd800 && unit <= 0xdbff) {
            if (i + 1 == text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) return false;
            // Skips the low half, so a low surrogate the loop itself meets has no partner.
            ++i;
        } else if (unit >= 0xdc00 && unit <= 0xdfff) {
            return false;
        }
    }
    return true;
}

} // namespace vq::host::node_text
