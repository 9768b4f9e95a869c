// Text helpers shared by the storage nodes: the two-call name protocol and encoding checks.
#pragma once

#include <cstdint>
#include <string_view>

#include "zel/rtl/base.h"

namespace vq::host::node_text {

// Copies `name` and its terminator into `buffer`. *size is the buffer size in bytes on entry and
// the size needed (terminator included) on return; a null or small buffer gives eBufferTooSmall.
zel::result_t CopyName(std::string_view name, char* buffer, std::uint32_t* size) noexcept;

// Well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) noexcept;

// Every surrogate is part of a pair.
bool IsValidUtf16(std::u16string_view text) noexcept;

} // namespace vq::host::node_text
