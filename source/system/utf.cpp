/*
 * Converts between UTF-16 and UTF-8, replacing malformed input with U+FFFD instead of failing. Two
 * decoding loops read code points and hand them to the Put helpers, which encode them. The public
 * functions either return a new string or append to an existing one; the appending pair reports
 * lack of memory as false and restores the old length.
 */
#include "zel/system/utf.h"

#include <new>

namespace zel::system {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Lead byte first, then six bits per byte: U+20AC gives E2 82 AC. The callers never pass a
// surrogate.
void PutUtf8(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

void PutUtf16(char32_t cp, std::u16string& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
    } else {
        // The 20 bits left after the subtraction are split in half: U+1F600 becomes 0xF600, giving
        // D83D and DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

bool IsHigh(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLow(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void Utf16To8(std::u16string_view text, std::string& out) {
    // A lower bound, as each unit yields at least one byte; the string may still grow.
    out.reserve(out.size() + text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char16_t c = text[i];
        // Only a high unit directly followed by a low one forms a pair. Any other surrogate,
        // including a high one at the end of the text, is replaced by itself.
        if (IsHigh(c) && i + 1 < text.size() && IsLow(text[i + 1])) {
            PutUtf8(0x10000 + ((char32_t(c) - 0xD800) << 10) + (char32_t(text[i + 1]) - 0xDC00), out);
            ++i;
        } else if (IsHigh(c) || IsLow(c)) {
            PutUtf8(kReplacement, out);
        } else {
            PutUtf8(c, out);
        }
    }
}

// Decodes with the "maximal subpart" rule: a sequence that turns out to be invalid is replaced by
// one U+FFFD covering its valid prefix, and decoding goes on at the byte that broke it.
void Utf8To16(std::string_view text, std::u16string& out) {
    // Enough for the whole result: no byte yields more than one unit, and four bytes make two.
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        std::size_t length;
        char32_t cp;
        unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
        // C0 and C1 are left out because they could only start overlong forms. They reach the last
        // branch, as do stray continuation bytes and F5 to FF.
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            cp = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            cp = b & 0x0F;
            if (b == 0xE0) lo = 0xA0; // overlong
            if (b == 0xED) hi = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            cp = b & 0x07;
            if (b == 0xF0) lo = 0x90; // overlong
            if (b == 0xF4) hi = 0x8F; // above U+10FFFF
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
            ++i;
            continue;
        }
        // Counts the bytes accepted so far, the lead included. For E2 82 41 it stops at 2: one
        // U+FFFD is written and decoding resumes at 41, which gives "A". As it is at least 1, the
        // outer loop always advances.
        std::size_t j = 1;
        for (; j < length && i + j < n; ++j) {
            unsigned char c = static_cast<unsigned char>(text[i + j]);
            if (c < (j == 1 ? lo : 0x80) || c > (j == 1 ? hi : 0xBF)) break;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (j == length) {
            PutUtf16(cp, out);
        } else {
            out.push_back(static_cast<char16_t>(kReplacement));
        }
        i += j;
    }
}

} // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    Utf16To8(text, out);
    return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    Utf8To16(text, out);
    return out;
}

bool AppendUtf8(std::u16string_view text, std::string& out) noexcept {
    const std::size_t size = out.size();
    try {
        Utf16To8(text, out);
        return true;
    } catch (const std::bad_alloc&) {
        // Removes the partly converted text. Shrinking allocates nothing, so it cannot throw here.
        out.resize(size);
        return false;
    }
}

bool AppendUtf16(std::string_view text, std::u16string& out) noexcept {
    const std::size_t size = out.size();
    try {
        Utf8To16(text, out);
        return true;
    } catch (const std::bad_alloc&) {
        out.resize(size);
        return false;
    }
}

} // namespace zel::system
