// The UTF-8 / UTF-16 conversions over any input, both ways: the output is always well formed,
// well-formed input comes back unchanged, a bad sequence becomes U+FFFD and nothing else, and the
// non-throwing forms append exactly what the throwing ones return.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "zel/system/utf.h"

namespace {

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        if (lead < 0x80)
            length = 1, value = lead;
        else if (lead >= 0xc2 && lead < 0xe0)
            length = 2, value = lead & 0x1f;
        else if (lead >= 0xe0 && lead < 0xf0)
            length = 3, value = lead & 0x0f;
        else if (lead >= 0xf0 && lead < 0xf5)
            length = 4, value = lead & 0x07;
        else
            return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            value = (value << 6) | (next & 0x3f);
        }
        if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) || value > 0x10ffff ||
            (value >= 0xd800 && value <= 0xdfff))
            return false;
        i += length;
    }
    return true;
}

// No lone surrogates.
bool IsUtf16(const std::u16string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= 0xd800 && text[i] <= 0xdbff) {
            if (i + 1 == text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) return false;
            ++i;
        } else if (text[i] >= 0xdc00 && text[i] <= 0xdfff) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zel::system;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::u16string units = fuzz::Units(data, size);

    // From UTF-8.
    const std::u16string wide = Utf8ToUtf16(bytes);
    FUZZ_CHECK(IsUtf16(wide));
    if (IsUtf8(bytes)) {
        FUZZ_CHECK(Utf16ToUtf8(wide) == bytes);
        FUZZ_CHECK(wide.find(u'\xfffd') == std::u16string::npos ||
                   bytes.find("\xef\xbf\xbd") != std::string::npos);
    } else {
        FUZZ_CHECK(wide.find(u'\xfffd') != std::u16string::npos);
    }
    std::u16string appended = u"x";
    FUZZ_CHECK(AppendUtf16(bytes, appended) && appended == u"x" + wide);

    // From UTF-16.
    const std::string narrow = Utf16ToUtf8(units);
    FUZZ_CHECK(IsUtf8(narrow));
    if (IsUtf16(units))
        FUZZ_CHECK(Utf8ToUtf16(narrow) == units);
    else
        FUZZ_CHECK(narrow.find("\xef\xbf\xbd") != std::string::npos);
    std::string appendedNarrow = "x";
    FUZZ_CHECK(AppendUtf8(units, appendedNarrow) && appendedNarrow == "x" + narrow);
    return 0;
}
