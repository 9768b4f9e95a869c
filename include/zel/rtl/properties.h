// Named, typed values an exception carries beside its message (result codes, OS errors).
#pragma once

#include "zel/rtl/language.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

// Type codes of property values.
inline constexpr std::uint32_t kPropertyString = 7;
inline constexpr std::uint32_t kPropertyInt32 = 20;
inline constexpr std::uint32_t kPropertyUInt32 = 21;
inline constexpr std::uint32_t kPropertyInt64 = 22;
inline constexpr std::uint32_t kPropertyUInt64 = 23;

// Well-known names.
inline constexpr const char* kPropertyResult = "zel.result";  // int32, the result code
inline constexpr const char* kPropertyOsResult = "os.result"; // uint32, an OS error number

struct Property {
    static constexpr std::size_t kMaxName = 31;

    char name[kMaxName + 1];
    std::uint32_t type;
    std::uint64_t bits; // integer value, zero- or sign-extended from its type
    std::string text;   // value of a string property

    std::string_view Name() const noexcept { return name; }
    std::int32_t AsInt32() const noexcept { return static_cast<std::int32_t>(bits); }
    std::uint32_t AsUInt32() const noexcept { return static_cast<std::uint32_t>(bits); }
    std::int64_t AsInt64() const noexcept { return static_cast<std::int64_t>(bits); }
    std::uint64_t AsUInt64() const noexcept { return bits; }
};

// Ordered list; setting an existing name replaces that entry in place.
class PropertyList {
public:
    // False (and nothing stored) when the name is empty or longer than Property::kMaxName.
    // Storage failure throws std::bad_alloc.
    bool Set(std::string_view name, std::uint32_t type, std::uint64_t bits, std::string_view text = {});
    bool SetInt32(std::string_view name, std::int32_t v) {
        return Set(name, kPropertyInt32, static_cast<std::uint64_t>(static_cast<std::int64_t>(v)));
    }
    bool SetUInt32(std::string_view name, std::uint32_t v) { return Set(name, kPropertyUInt32, v); }
    bool SetInt64(std::string_view name, std::int64_t v) {
        return Set(name, kPropertyInt64, static_cast<std::uint64_t>(v));
    }
    bool SetUInt64(std::string_view name, std::uint64_t v) { return Set(name, kPropertyUInt64, v); }
    bool SetString(std::string_view name, std::string_view v) { return Set(name, kPropertyString, 0, v); }

    const Property* Find(std::string_view name) const noexcept;

    bool empty() const noexcept { return m_items.empty(); }
    std::size_t size() const noexcept { return m_items.size(); }
    const Property& operator[](std::size_t i) const noexcept { return m_items[i]; }
    auto begin() const noexcept { return m_items.begin(); }
    auto end() const noexcept { return m_items.end(); }

private:
    std::vector<Property> m_items;
};

} // namespace zel
