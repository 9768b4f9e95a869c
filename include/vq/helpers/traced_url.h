// A URL as it may be traced: without its user information ("user:password@"), which may hold
// credentials.
#pragma once

#include <algorithm>
#include <string_view>

#include "zel/rtl/trace.h"

namespace vq::helpers {

struct TracedUrl {
    std::u16string_view beforeUserInfo; // the scheme, its colon and slashes
    std::u16string_view afterUserInfo;  // from the host on
};

// Finds the user information where the host's transport (libcurl) does, so that what the
// transport sends as credentials is never traced: a scheme is letters, digits, '+', '-' or '.'
// up to a colon that a slash follows; the slashes after it are skipped; without a scheme the
// authority starts at the beginning; the authority ends at '/', '?' or '#' (a backslash is part
// of it); the user information is everything up to its last '@'. On URLs the transport refuses
// this leaves out at least as much as it would have sent.
inline TracedUrl UrlWithoutUserInfo(std::u16string_view url) noexcept {
    const auto isSchemeChar = [](char16_t c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') ||
               c == u'+' || c == u'-' || c == u'.';
    };
    std::size_t scheme = 0;
    while (scheme < url.size() && isSchemeChar(url[scheme])) ++scheme;
    std::size_t authority = 0;
    if (scheme != 0 && scheme + 1 < url.size() && url[scheme] == u':' && url[scheme + 1] == u'/') {
        authority = scheme + 1;
        while (authority < url.size() && url[authority] == u'/') ++authority;
    }
    const std::size_t authorityEnd = std::min(url.find_first_of(u"/?#", authority), url.size());
    const std::size_t at = url.substr(authority, authorityEnd - authority).rfind(u'@');
    if (at == std::u16string_view::npos) return {{}, url};
    return {url.substr(0, authority), url.substr(authority + at + 1)};
}

inline zel::trace::Record& operator<<(zel::trace::Record& record, const TracedUrl& url) noexcept {
    return record << url.beforeUserInfo << url.afterUserInfo;
}

} // namespace vq::helpers
