// The reference updater's component index: a JSON document that lists components, the filter
// keys each applies to and the files it consists of.
//
//   {"components": [
//      {"id": "TfuConfig",
//       "filter": {"App": "Product*", "OS": ["linux", "windows"]},
//       "release_date": 133485408000000000,
//       "files": [{"name": "upgrade.xml", "url": "files/upgrade.xml", "path": "", "type": 0}]}]}
//
// A component applies to a task when its id is one of the task filter's ComponentID values and
// every key of its "filter" has, in the task filter, a value that one of its patterns matches:
// equal ignoring ASCII case, or, for a pattern ending in '*', starting with the rest. "release_date"
// is a Windows file time (optional); a file's "url" is absolute or relative to the index, its
// "path" a folder relative to the updater's folder (optional).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zel/rtl/base.h"

namespace vq::host::updates {

struct IndexFile {
    std::string name;
    std::string url;
    std::string path;
    std::uint32_t type = 0;
    std::optional<std::uint64_t> size; // a signed index names both
    std::string sha256;                // lower-case hex; empty when not given
};

struct IndexComponent {
    std::string id;
    std::map<std::string, std::vector<std::string>> filter; // key -> patterns
    std::uint64_t releaseDate = 0;                          // file time, 0 when not given
    std::vector<IndexFile> files;
};

// Keys compared without regard to ASCII case.
struct CaseInsensitiveLess {
    bool operator()(std::string_view a, std::string_view b) const noexcept;
};
using FilterValues = std::map<std::string, std::string, CaseInsensitiveLess>;

// "Key=value:Key=value...". A ':' that is not followed by a key and '=' belongs to the value.
FilterValues ParseFilterText(std::string_view text);

bool EqualsIgnoringCase(std::string_view a, std::string_view b) noexcept;
bool PatternMatches(std::string_view pattern, std::string_view value) noexcept;
bool ComponentApplies(const IndexComponent& component, const FilterValues& filter);

// eSyntaxError for text that is not an index as described above.
zel::result_t ParseComponentIndex(std::string_view json, std::vector<IndexComponent>* components);

// `reference` made absolute against the URL of the index it came from.
std::string ResolveUrl(std::string_view indexUrl, std::string_view reference);

} // namespace vq::host::updates
