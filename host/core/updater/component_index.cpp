#include "host/core/updater/component_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace vq::host::updates {

namespace {

// Folds ASCII letters only and ignores the locale, so ordering and equality give the same answer
// on every machine.
char Lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A key is one or more ASCII letters or digits before the first '='. "A=" counts, with an empty
// value; "=x" and "a/b=1" do not.
bool IsKey(std::string_view segment) noexcept {
    const std::size_t equals = segment.find('=');
    if (equals == 0 || equals == std::string_view::npos) return false;
    return std::all_of(segment.begin(), segment.begin() + static_cast<std::ptrdiff_t>(equals), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
}

// A lone string counts as a list of one. Other types, and items that are not strings, add no
// pattern, and a filter key left with an empty list keeps its component from applying.
std::vector<std::string> Patterns(const nlohmann::json& value) {
    std::vector<std::string> patterns;
    if (value.is_string()) {
        patterns.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& item : value)
            if (item.is_string()) patterns.push_back(item.get<std::string>());
    }
    return patterns;
}

// Empty parts are kept: "a;;b" gives three parts and an empty text gives one. The parts are views
// into the text and must not outlive it.
std::vector<std::string_view> Split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

} // namespace

// Two strings are equivalent under this order exactly when EqualsIgnoringCase holds, as both fold
// through Lower.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const noexcept {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return Lower(x) < Lower(y); });
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

// The '*' is a wildcard only as the last character. "10.*" matches "10.5" but not "10", "*" alone
// matches any value, and "a*b" is compared literally.
bool PatternMatches(std::string_view pattern, std::string_view value) noexcept {
    if (!pattern.empty() && pattern.back() == '*') {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        return value.size() >= prefix.size() && EqualsIgnoringCase(prefix, value.substr(0, prefix.size()));
    }
    return EqualsIgnoringCase(pattern, value);
}

// Values may contain colons themselves. "A=1:2:B=3" splits into "A=1", "2" and "B=3"; "2" is no
// key, so it rejoins the value before it, giving A as "1:2" and B as "3". Segments ahead of the
// first key are dropped, and a repeated key starts over with its later value.
FilterValues ParseFilterText(std::string_view text) {
    FilterValues values;
    std::string* current = nullptr;
    for (std::string_view segment : Split(text, ':')) {
        if (IsKey(segment)) {
            const std::size_t equals = segment.find('=');
            current =
                &(values[std::string(segment.substr(0, equals))] = std::string(segment.substr(equals + 1)));
        } else if (current) {
            // Split removed the colon, so it goes back in before the segment.
            current->push_back(':');
            current->append(segment);
        }
    }
    return values;
}

// The component's id must be among the semicolon-separated names in ComponentID, without
// wildcards. After that each filter key must be present in the request, and one matching pattern
// per key is enough. A component without a filter applies by its id alone.
bool ComponentApplies(const IndexComponent& component, const FilterValues& filter) {
    const auto ids = filter.find("ComponentID");
    if (ids == filter.end()) return false;
    const auto names = Split(ids->second, ';');
    if (std::none_of(names.begin(), names.end(),
                     [&](std::string_view name) { return EqualsIgnoringCase(name, component.id); }))
        return false;
    for (const auto& [key, patterns] : component.filter) {
        const auto value = filter.find(key);
        if (value == filter.end()) return false;
        if (std::none_of(patterns.begin(), patterns.end(),
                         [&](const std::string& pattern) { return PatternMatches(pattern, value->second); }))
            return false;
    }
    return true;
}

zel::result_t ParseComponentIndex(std::string_view json, std::vector<IndexComponent>* components) {
    if (!components) return zel::eInvalidArgument;
    const auto document = nlohmann::json::parse(json, nullptr, false);
    if (document.is_discarded() || !document.is_object() || !document.contains("components") ||
        !document["components"].is_array())
        return zel::eSyntaxError;
    std::vector<IndexComponent> parsed;
    for (const auto& item : document["components"]) {
        if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) return zel::eSyntaxError;
        IndexComponent component;
        component.id = item["id"].get<std::string>();
        if (item.contains("filter")) {
            if (!item["filter"].is_object()) return zel::eSyntaxError;
            for (const auto& [key, value] : item["filter"].items()) component.filter[key] = Patterns(value);
        }
        if (item.contains("release_date") && item["release_date"].is_number_unsigned())
            component.releaseDate = item["release_date"].get<std::uint64_t>();
        if (item.contains("files")) {
            if (!item["files"].is_array()) return zel::eSyntaxError;
            for (const auto& file : item["files"]) {
                if (!file.is_object() || !file.contains("name") || !file["name"].is_string() ||
                    !file.contains("url") || !file["url"].is_string())
                    return zel::eSyntaxError;
                IndexFile entry;
                entry.name = file["name"].get<std::string>();
                entry.url = file["url"].get<std::string>();
                if (file.contains("path") && file["path"].is_string())
                    entry.path = file["path"].get<std::string>();
                if (file.contains("type") && file["type"].is_number_unsigned())
                    entry.type = file["type"].get<std::uint32_t>();
                if (file.contains("size") && file["size"].is_number_unsigned())
                    entry.size = file["size"].get<std::uint64_t>();
                if (file.contains("sha256") && file["sha256"].is_string())
                    entry.sha256 = file["sha256"].get<std::string>();
                component.files.push_back(std::move(entry));
            }
        }
        parsed.push_back(std::move(component));
    }
    *components = std::move(parsed);
    return zel::sOk;
}

std::string ResolveUrl(std::string_view indexUrl, std::string_view reference) {
    if (reference.starts_with("http://") || reference.starts_with("https://")) return std::string(reference);
    const std::size_t schemeEnd = indexUrl.find("://");
    const std::size_t authorityEnd =
        schemeEnd == std::string_view::npos ? std::string_view::npos : indexUrl.find('/', schemeEnd + 3);
    if (reference.starts_with('/')) {
        return std::string(indexUrl.substr(0, authorityEnd)) + std::string(reference);
    }
    // The query and fragment go first, since a slash inside them would mislead the search for the
    // last path segment.
    std::string_view base = indexUrl.substr(0, indexUrl.find_first_of("?#"));
    // Without a path after the host, the last slash would be one of those in "://", so the
    // reference is joined with a slash of its own.
    if (authorityEnd == std::string_view::npos || authorityEnd >= base.size())
        return std::string(base) + "/" + std::string(reference);
    return std::string(base.substr(0, base.rfind('/') + 1)) + std::string(reference);
}

} // namespace vq::host::updates
