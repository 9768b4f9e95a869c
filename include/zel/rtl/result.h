// Result code messages and the mapping of Windows error numbers to result codes.
#pragma once

#include <cstdint>
#include <string_view>

#include "zel/rtl/base.h"

namespace zel {

struct ResultMessage {
    const char* text;
    std::uint32_t length;
    std::string_view view() const noexcept { return {text, length}; }
};

constexpr std::uint32_t ResultFacility(result_t code) noexcept {
    return (static_cast<std::uint32_t>(code) >> 16) & 0x7fff;
}

// The message of a code; "Unknown result code" for codes without one. Never fails.
ResultMessage ResultCodeMessage(result_t code) noexcept;

// A Windows error number (or an HRESULT wrapping one) as a result code. Never fails.
result_t ResultFromWin32Error(std::uint32_t error) noexcept;

} // namespace zel
