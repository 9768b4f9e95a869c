// Values shared by both host HTTP client families.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

namespace network_services {

// HTTP method of a request. Values not listed here are refused by the host (eNotSupported).
enum class request_type : std::uint32_t {
    Get = 0,
    Put = 2,
    Head = 4,
};

// A (begin, end) range of bytes, such as one DER certificate.
struct ByteRange {
    const std::uint8_t* begin;
    const std::uint8_t* end;
};

// A (begin, end) range of 8-bit characters; not terminated.
struct CharRange {
    const char* begin;
    const char* end;
};

// One header as character ranges.
struct HeaderRange {
    const char* nameBegin;
    const char* nameEnd;
    const char* valueBegin;
    const char* valueEnd;
};

} // namespace network_services
