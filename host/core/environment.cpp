/*
 * Replaces %NAME% references in one pass from left to right, taking values from the process
 * environment. Inserted values are not scanned again, so a reference inside a value stays as text.
 * Allocation failures are turned into result codes in the service method.
 */
#include "host/core/environment.h"

#include <cstdlib>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "zel/system/utf.h"

namespace vq::host {

namespace {

std::optional<std::u16string> Lookup(std::u16string_view name) {
    if (name.empty() || name.find(u'=') != std::u16string_view::npos) return std::nullopt;
#if defined(_WIN32)
    // The casts between the two character types below rely on this.
    static_assert(sizeof(wchar_t) == sizeof(char16_t));
    const std::wstring wide(name.begin(), name.end());
    const wchar_t* found = _wgetenv(wide.c_str());
    if (found == nullptr) return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer.
    return std::u16string(reinterpret_cast<const char16_t*>(found));
#else
    const std::string narrow = zel::system::Utf16ToUtf8(name);
    const char* found = std::getenv(narrow.c_str());
    if (found == nullptr) return std::nullopt;
    return zel::system::Utf8ToUtf16(found);
#endif
}

std::u16string Expand(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t open = text.find(u'%', pos);
        if (open == std::u16string_view::npos) break;
        out.append(text.substr(pos, open - pos));
        const std::size_t close = text.find(u'%', open + 1);
        if (close == std::u16string_view::npos) {
            // The text before this % is already in out, so the final append must start at the %
            // itself to add the rest exactly once.
            pos = open;
            break;
        }
        if (auto value = Lookup(text.substr(open + 1, close - open - 1))) {
            out += *value;
            pos = close + 1;
        } else {
            // Not a reference: keep "%NAME" and let the closing % start the next one.
            out.append(text.substr(open, close - open));
            // close is greater than open, so the scan still advances. In "%A%B%" with A unknown,
            // pos goes from 0 to 2, where the reference to B begins.
            pos = close;
        }
    }
    out.append(text.substr(pos));
    return out;
}

} // namespace

zel::result_t ZEL_CALL Environment::ExpandEnvironmentVars(const char16_t* text,
                                                          zel::types::wstring_t* value) {
    if (text == nullptr || value == nullptr) return zel::eInvalidArgument;
    try {
        // The result is built in a separate string, so text may point into the string that value
        // holds.
        const std::u16string expanded = Expand(text);
        value->assign(expanded);
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    } catch (const std::length_error&) {
        return zel::eOutOfMemory;
    }
}

} // namespace vq::host
