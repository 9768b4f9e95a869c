// A URL as it may be traced: without its user information ("user:password@"), which may hold
// credentials.
#pragma once

#include <cstddef>
#include <string_view>

#include "zel/rtl/trace.h"

namespace vq::helpers {

template <class Char>
struct BasicTracedUrl {
    std::basic_string_view<Char> beforeUserInfo; // the scheme, its colon and slashes
    std::basic_string_view<Char> afterUserInfo;  // from the host on
};
using TracedUrl = BasicTracedUrl<char16_t>;

// Finds the user information where the host's transport (libcurl) does, so that what the
// transport sends as credentials is never traced: a scheme is letters, digits, '+', '-' or '.'
// up to a colon that a slash follows; the slashes after it are skipped; without a scheme the
// authority starts at the beginning; the authority ends at '/', '?' or '#' (a backslash is part
// of it); the user information is everything up to its last '@'. On URLs the transport refuses
// this leaves out at least as much as it would have sent. For UTF-16 and UTF-8 text alike.
template <class Char>
constexpr BasicTracedUrl<Char> SplitUserInfo(std::basic_string_view<Char> url) noexcept {
    const auto isSchemeChar = [](Char c) {
        return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z')) ||
               (c >= Char('0') && c <= Char('9')) || c == Char('+') || c == Char('-') || c == Char('.');
    };
    std::size_t scheme = 0;
    while (scheme < url.size() && isSchemeChar(url[scheme])) ++scheme;
    std::size_t authority = 0;
    if (scheme != 0 && scheme + 1 < url.size() && url[scheme] == Char(':') && url[scheme + 1] == Char('/')) {
        authority = scheme + 1;
        while (authority < url.size() && url[authority] == Char('/')) ++authority;
    }
    std::size_t authorityEnd = authority;
    while (authorityEnd < url.size() && url[authorityEnd] != Char('/') && url[authorityEnd] != Char('?') &&
           url[authorityEnd] != Char('#'))
        ++authorityEnd;
    const std::size_t at = url.substr(authority, authorityEnd - authority).rfind(Char('@'));
    if (at == std::basic_string_view<Char>::npos) return {{}, url};
    return {url.substr(0, authority), url.substr(authority + at + 1)};
}

inline TracedUrl UrlWithoutUserInfo(std::u16string_view url) noexcept { return SplitUserInfo(url); }

inline zel::trace::Record& operator<<(zel::trace::Record& record, const TracedUrl& url) noexcept {
    return record << url.beforeUserInfo << url.afterUserInfo;
}

} // namespace vq::helpers
