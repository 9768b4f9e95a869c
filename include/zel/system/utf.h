// Conversions between UTF-16 (paths, settings) and UTF-8 (trace text, file-system calls).
#pragma once

#include "zel/rtl/language.h"

#include <string>
#include <string_view>

namespace zel::system {

// Surrogate pairs become one code point; a lone surrogate becomes U+FFFD.
// Throws std::bad_alloc only.
std::string Utf16ToUtf8(std::u16string_view text);

// Each invalid sequence (bad lead byte, truncated or overlong sequence, encoded surrogate,
// value above U+10FFFF) becomes one U+FFFD. Throws std::bad_alloc only.
std::u16string Utf8ToUtf16(std::string_view text);

// Non-throwing forms: append the converted text to out; false (out unchanged) when memory runs out.
bool AppendUtf8(std::u16string_view text, std::string& out) noexcept;
bool AppendUtf16(std::string_view text, std::u16string& out) noexcept;

} // namespace zel::system
