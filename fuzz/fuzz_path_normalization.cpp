// The downloader's lexical path normalisation over any UTF-16 path: never empty, only backslashes,
// no empty, "." or ".." component left where one can be resolved, the same for "/" and "\", a
// normal form that stays as it is, and the same kind of root as the path had: ".." never makes a
// drive or a root out of a name.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "source/services/http_file_downloader/http_file_downloader_impl.h"

namespace {

std::u16string Normal(std::u16string_view path) {
    return std::u16string(vq::services::NormalizePathLexically(path).view());
}

bool IsSeparator(char16_t unit) { return unit == u'\\' || unit == u'/'; }

enum class Root { kNone, kDriveRelative, kDrive, kSeparator, kShare, kDevice, kDeviceShare };

// How a path starts, read from its first characters only.
Root RootOf(std::u16string_view path) {
    const auto letter = [](char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); };
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        if (path.size() < 4 || (path[2] != u'?' && path[2] != u'.') || !IsSeparator(path[3]))
            return Root::kShare;
        std::size_t end = 4;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::u16string_view word = path.substr(4, end - 4);
        const bool unc = word.size() == 3 && (word[0] | 0x20) == u'u' && (word[1] | 0x20) == u'n' &&
                         (word[2] | 0x20) == u'c';
        return unc && end < path.size() ? Root::kDeviceShare : Root::kDevice;
    }
    if (!path.empty() && IsSeparator(path[0])) return Root::kSeparator;
    if (path.size() >= 2 && letter(path[0]) && path[1] == u':')
        return path.size() >= 3 && IsSeparator(path[2]) ? Root::kDrive : Root::kDriveRelative;
    return Root::kNone;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::u16string path = fuzz::Units(data, size);
    const std::u16string normal = Normal(path);
    FUZZ_CHECK(!normal.empty());
    FUZZ_CHECK(normal.find(u'/') == std::u16string::npos);
    FUZZ_CHECK(Normal(normal) == normal);
    FUZZ_CHECK(RootOf(normal) == RootOf(path));

    std::u16string backslashed = path;
    for (char16_t& unit : backslashed)
        if (unit == u'/') unit = u'\\';
    FUZZ_CHECK(Normal(backslashed) == normal);

    // A relative path of plain names is already normal.
    bool plain = !path.empty() && !IsSeparator(path.front()) && !IsSeparator(path.back());
    std::size_t start = 0;
    while (plain) {
        std::size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        const std::u16string_view name = std::u16string_view(path).substr(start, end - start);
        plain = !name.empty() && name != u"." && name != u".." &&
                name.find(u':') == std::u16string_view::npos && name.find(u'?') == std::u16string_view::npos;
        if (end == path.size()) break;
        start = end + 1;
    }
    if (plain) FUZZ_CHECK(normal == backslashed);

    // After the first component (a drive, a name or the empty one before a root separator),
    // nothing that could have been resolved stays. Roots of two separators hold names of their
    // own ("\\server\share", "\\?\UNC\..."), so only the other forms are looked into.
    if (normal.rfind(u"\\\\", 0) != 0) {
        std::vector<std::u16string_view> components;
        for (std::size_t i = 0, begin = 0; i <= normal.size(); ++i) {
            if (i == normal.size() || normal[i] == u'\\') {
                components.push_back(std::u16string_view(normal).substr(begin, i - begin));
                begin = i + 1;
            }
        }
        bool seenName = components[0] != u"." && components[0] != u"..";
        for (std::size_t i = 1; i < components.size(); ++i) {
            const std::u16string_view c = components[i];
            FUZZ_CHECK(!c.empty() || (i == 1 && components.size() == 2 && components[0].size() <= 2));
            FUZZ_CHECK(c != u".");
            if (c == u"..")
                FUZZ_CHECK(!seenName);
            else
                seenName = true;
        }
    }
    return 0;
}
