// Shared pieces of the fuzz targets: reading structured values from the fuzzer's bytes, and a
// check that stops the run with the property that did not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#define FUZZ_CHECK(condition)                                                                            \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                                \
        }                                                                                                \
    } while (false)

namespace fuzz {

// Takes values from the front of the input; past the end every value is 0 or empty.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool Empty() const { return m_position >= m_size; }
    std::size_t Left() const { return m_position < m_size ? m_size - m_position : 0; }

    std::uint8_t Byte() { return m_position < m_size ? m_data[m_position++] : 0; }
    template <class T>
    T Number() {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | Byte());
        return value;
    }
    std::string Bytes(std::size_t count) {
        count = std::min(count, Left());
        std::string bytes(reinterpret_cast<const char*>(m_data + m_position), count);
        m_position += count;
        return bytes;
    }
    std::string Rest() { return Bytes(Left()); }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};

// The input as UTF-16 units, two bytes each, low byte first; an odd last byte is dropped.
inline std::u16string Units(const std::uint8_t* data, std::size_t size) {
    std::u16string text(size / 2, u'\0');
    for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    return text;
}

} // namespace fuzz
