// Trace records: a builder that composes one record in a buffer handed out by the host tracer,
// stream-style formatting of values, and the standard record shapes.
//
// A record the tracer refuses costs the one GetRecordBuffer call: the constructor does nothing
// else, and every append on a closed record returns at once. Composing never throws.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "zel/rtl/base.h"
#include "zel/rtl/comptr.h"
#include "zel/services/tracer.h"

namespace zel {
class PropertyList;
class CallStack;
struct StackModule;
} // namespace zel

namespace zel::trace {

// Record levels; a lower number is more important.
inline constexpr std::int32_t kError = 300;
inline constexpr std::int32_t kWarning = 500;
inline constexpr std::int32_t kNotice = 600;
inline constexpr std::int32_t kInfo = 700;
inline constexpr std::int32_t kDetail = 800;

enum class Adjust : std::uint8_t { kRight, kLeft, kInternal };

// Format state manipulators: `record << hex << showbase << setw(8) << setfill('0') << value`.
enum class Manip : std::uint8_t { kDec, kOct, kHex, kShowBase, kNoShowBase, kLeft, kRight, kInternal };
inline constexpr Manip dec = Manip::kDec;
inline constexpr Manip oct = Manip::kOct;
inline constexpr Manip hex = Manip::kHex;
inline constexpr Manip showbase = Manip::kShowBase;
inline constexpr Manip noshowbase = Manip::kNoShowBase;
inline constexpr Manip left = Manip::kLeft;
inline constexpr Manip right = Manip::kRight;
inline constexpr Manip internal = Manip::kInternal;

struct Width {
    std::uint32_t value;
};
struct Fill {
    char value;
};
inline constexpr Width setw(std::uint32_t width) noexcept { return {width}; }
inline constexpr Fill setfill(char fill) noexcept { return {fill}; }

// Explicit number format: independent of the record's format state. Padding goes before the
// prefix (right), between prefix and digits (internal) or after the digits (left). Digits are
// lower case; a radix outside 2..36 is taken as 10.
struct NumberFormat {
    std::uint32_t width = 0;
    std::uint32_t radix = 10;
    Adjust adjust = Adjust::kRight;
    char fill = ' ';
    const char* prefix = nullptr;
};

struct FormattedNumber {
    std::uint64_t value;
    NumberFormat format;
};

// Negative values are written as their unsigned bit pattern of the same width.
template <std::integral T>
constexpr FormattedNumber Number(T value, NumberFormat format) noexcept {
    return {static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value)), format};
}

// "0x" and 8 hexadecimal digits, then " (" message ")".
struct ResultCode {
    result_t code;
};
// "0x" and 8 hexadecimal digits: class ids, interface ids, service keys.
struct Id {
    std::uint32_t value;
};

template <class T>
concept CharView = requires(const T& s) {
    { s.view() } -> std::convertible_to<std::string_view>;
};
template <class T>
concept Char16View = requires(const T& s) {
    { s.view() } -> std::convertible_to<std::u16string_view>;
};

class Record {
public:
    static constexpr std::uint32_t kInitialCapacity = 512;

    Record(ITracer* tracer, std::int32_t level) noexcept
        : m_tracer(tracer), m_buffer(Start(tracer, level)), m_capacity(m_buffer ? kInitialCapacity : 0) {}
    ~Record() {
        if (m_buffer) Submit();
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    bool IsOpen() const noexcept { return m_buffer != nullptr; }

    // Hands the text to the tracer; later appends and submits do nothing.
    void Submit() noexcept;

    // Text so far; for composing helpers that must undo a part they could not finish.
    std::uint32_t Length() const noexcept { return m_length; }
    std::uint32_t Capacity() const noexcept { return m_capacity; }
    std::string_view Text() const noexcept { return {m_buffer, m_length}; }
    void Truncate(std::uint32_t length) noexcept {
        if (length < m_length) m_length = length;
    }

    // One item of 8-bit text, padded to the pending width.
    Record& Append(const char* text, std::uint32_t length) noexcept;
    Record& Append(std::u16string_view text) noexcept;
    Record& AppendNumber(std::uint64_t value, const NumberFormat& format) noexcept;
    Record& AppendResultCode(result_t code) noexcept;

    Record& operator<<(const char* text) noexcept;
    Record& operator<<(std::string_view text) noexcept {
        return Append(text.data(), static_cast<std::uint32_t>(text.size()));
    }
    Record& operator<<(const std::string& text) noexcept { return *this << std::string_view(text); }
    Record& operator<<(const char16_t* text) noexcept;
    Record& operator<<(std::u16string_view text) noexcept { return Append(text); }
    Record& operator<<(const std::u16string& text) noexcept { return Append(std::u16string_view(text)); }
    template <CharView S>
    Record& operator<<(const S& text) noexcept {
        return *this << std::string_view(text.view());
    }
    template <Char16View S>
    requires(!CharView<S>) Record& operator<<(const S& text) noexcept {
        return Append(std::u16string_view(text.view()));
    }

    Record& operator<<(char c) noexcept { return Append(&c, 1); }
    Record& operator<<(bool value) noexcept { return AppendInteger(value ? 1 : 0, false, value ? 1 : 0); }
    template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char> && !std::same_as<T, char8_t> &&
             !std::same_as<T, char16_t> && !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>) Record&
    operator<<(T value) noexcept {
        const auto pattern = static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<T>>(value));
        if constexpr (std::is_signed_v<T>) {
            const auto wide = static_cast<std::int64_t>(value);
            return AppendInteger(
                pattern, wide < 0,
                wide < 0 ? ~static_cast<std::uint64_t>(wide) + 1 : static_cast<std::uint64_t>(wide));
        } else {
            return AppendInteger(pattern, false, pattern);
        }
    }
    Record& operator<<(const void* pointer) noexcept;

    Record& operator<<(Manip manip) noexcept;
    Record& operator<<(Width width) noexcept {
        m_width = width.value;
        return *this;
    }
    Record& operator<<(Fill fill) noexcept {
        m_fill = fill.value;
        return *this;
    }
    Record& operator<<(const FormattedNumber& number) noexcept {
        return AppendNumber(number.value, number.format);
    }
    Record& operator<<(ResultCode code) noexcept { return AppendResultCode(code.code); }
    Record& operator<<(Id id) noexcept;

private:
    enum class Base : std::uint8_t { kDec, kOct, kHex };

    // The granted buffer, or null. The members are written after the tracer call, so a refused
    // record is known to be closed without reading anything back.
    static char* Start(ITracer* tracer, std::int32_t level) noexcept {
        char* buffer = nullptr;
        if (!tracer || tracer->GetRecordBuffer(level, &buffer, kInitialCapacity) != sOk) return nullptr;
        return buffer;
    }

    // Octal and hexadecimal write `pattern`, the unsigned bit pattern of the value's own type;
    // decimal writes the sign and `magnitude`.
    Record& AppendInteger(std::uint64_t pattern, bool negative, std::uint64_t magnitude) noexcept;
    // Writes prefix + body as one item, padded to `width` as `adjust` says; resets the width.
    void PutItem(std::string_view prefix, std::string_view body, std::uint32_t width, Adjust adjust,
                 char fill) noexcept;
    // Makes room for `extra` more bytes, growing through the tracer; on failure the text so far
    // is dropped and false is returned.
    bool Reserve(std::uint64_t extra) noexcept;

    ITracer* m_tracer;
    char* m_buffer;
    std::uint32_t m_capacity;
    std::uint32_t m_length = 0;
    std::uint32_t m_width = 0;
    char m_fill = ' ';
    Base m_base = Base::kDec;
    Adjust m_adjust = Adjust::kRight;
    bool m_showBase = false;
};

inline ITracer* TracerOf(ITracer* tracer) noexcept { return tracer; }
template <class T>
ITracer* TracerOf(const ComPtr<T>& tracer) noexcept {
    return tracer.Get();
}

// A whole record of values written one after another.
template <class... Args>
void Write(ITracer* tracer, std::int32_t level, const Args&... args) noexcept {
    Record record(tracer, level);
    if (record.IsOpen()) (record << ... << args);
}

// Function entry (level 800): the fully qualified function name alone.
inline void FunctionEntry(ITracer* tracer, const char* name) noexcept {
    Record record(tracer, kDetail);
    if (record.IsOpen()) record << name;
}

// Check failure records (level 300):
//   file ":" line "(" expression "),(" check ") failed: result = " code
//   file ":" line "(" expression "),(bool) failed: result = false" explanation
void TraceCheckFailure(ITracer* tracer, const char* file, std::int32_t line, const char* expression,
                       const char* check, result_t result) noexcept;
void TraceBoolCheckFailure(ITracer* tracer, const char* file, std::int32_t line, const char* expression,
                           const char* explanation) noexcept;
// The part both share, up to and including ") failed: ".
void AppendCheckFailureHead(Record& record, const char* file, std::int32_t line, const char* expression,
                            const char* check) noexcept;

// " Properties:" then "\n" name "=" value for each property.
void AppendProperties(Record& record, const PropertyList& properties) noexcept;
// "Call stack:\n" then one line per frame.
void AppendCallStack(Record& record, const CallStack& stack) noexcept;
// One frame line: number right-adjusted to width 2, "# ", module "!" offset or the address, "\n".
void AppendStackFrame(Record& record, std::uint32_t number, const void* address,
                      const StackModule* module) noexcept;

} // namespace zel::trace

// `ZEL_TRACE(m_tracer, zel::trace::kInfo) << "vq::x::Y::Op: value " << v;`
// Nothing on the right is evaluated when the tracer refuses the level.
#define ZEL_TRACE(tracer, level)                                                        \
    for (::zel::trace::Record zelTraceRecord_{::zel::trace::TracerOf(tracer), (level)}; \
         zelTraceRecord_.IsOpen(); zelTraceRecord_.Submit())                            \
    zelTraceRecord_

// Function entry record (level 800) with the fully qualified name.
#define ZEL_TRACE_ENTRY(tracer, name) ::zel::trace::FunctionEntry(::zel::trace::TracerOf(tracer), (name))
