/*
 * Builds trace text in a buffer obtained from a tracer and hands it back when the record is
 * submitted. Text and numbers pass through PutItem, which pads them and has Reserve grow the
 * buffer first. An open record is one with a buffer; writing to a closed one does nothing. If
 * memory runs out, the collected text is dropped and the record stays open. The free functions
 * below use this to write check failures, properties and call stacks.
 */
#include "zel/rtl/trace.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "zel/rtl/call_stack.h"
#include "zel/rtl/properties.h"
#include "zel/rtl/result.h"
#include "zel/system/utf.h"

namespace zel::trace {

namespace {

// One digit for each value up to radix 36, the largest that FormatDigits accepts.
constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kNull = "(null)";

// Digits of `value` in `radix`, written backwards from the end of `out`; returns the view.
std::string_view FormatDigits(std::uint64_t value, std::uint32_t radix, char (&out)[64]) noexcept {
    // Radix 0 would divide by zero and radix 1 would never finish, so anything out of range
    // becomes decimal. The 64 characters of out suffice for a 64-bit value even in radix 2.
    if (radix < 2 || radix > 36) radix = 10;
    char* p = out + sizeof(out);
    // The body runs at least once, so zero gives "0" and not an empty text.
    do {
        *--p = kDigits[value % radix];
        value /= radix;
    } while (value != 0);
    // The view points into the caller's array and is valid only as long as that array.
    return {p, static_cast<std::size_t>(out + sizeof(out) - p)};
}

// Fills the whole array without a terminator, so use the returned view and not the array as a
// string.
std::string_view Hex8(std::uint32_t value, char (&out)[10]) noexcept {
    out[0] = '0';
    out[1] = 'x';
    for (int i = 9; i >= 2; --i) {
        out[i] = kDigits[value & 0xf];
        value >>= 4;
    }
    return {out, sizeof(out)};
}

} // namespace

// The pointer is cleared before the buffer goes to the tracer. A second call finds none and
// returns, so a buffer is not submitted twice.
void Record::Submit() noexcept {
    if (!m_buffer) return;
    char* buffer = m_buffer;
    m_buffer = nullptr;
    m_tracer->SubmitRecord(buffer, m_length);
}

// Makes room for extra more bytes. The sum is formed in 64 bits, where it cannot wrap.
bool Record::Reserve(std::uint64_t extra) noexcept {
    const std::uint64_t needed = std::uint64_t{m_length} + extra;
    if (needed <= m_capacity) return true;
    // At least doubles, so that many small items cause few growths. With capacity 256 and 250
    // bytes used, 10 more give 512, while 1000 more give 1250.
    const std::uint64_t wanted = std::max<std::uint64_t>(std::uint64_t{m_capacity} * 2, needed);
    if (wanted <= std::numeric_limits<std::uint32_t>::max()) {
        // The tracer may clear the pointer on failure; the buffer we hold stays ours.
        char* grown = m_buffer;
        if (ZEL_SUCCEEDED(
                m_tracer->GetRecordBuffer(ITracer::kGrowLevel, &grown, static_cast<std::uint32_t>(wanted))) &&
            grown) {
            m_buffer = grown;
            m_capacity = static_cast<std::uint32_t>(wanted);
            return true;
        }
    }
    // The record starts over from nothing, but the old buffer is kept and can take later text.
    m_length = 0;
    return false;
}

// Writes prefix, body and padding as one item. Space for the whole is reserved first, so an item
// is never written in part.
void Record::PutItem(std::string_view prefix, std::string_view body, std::uint32_t width, Adjust adjust,
                     char fill) noexcept {
    // A width holds for one item only, so it is cleared even when nothing gets written.
    m_width = 0;
    if (!m_buffer) return;
    const std::uint64_t size = prefix.size() + body.size();
    const std::uint64_t pad = width > size ? width - size : 0;
    if (!Reserve(size + pad)) return;
    char* p = m_buffer + m_length;
    auto put = [&p](std::string_view s) {
        // memcpy must not be given the null pointer of an empty view, even for a size of 0.
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        p += s.size();
    };
    auto padding = [&p, pad, fill] {
        std::memset(p, fill, pad);
        p += pad;
    };
    switch (adjust) {
        case Adjust::kRight:
            padding();
            put(prefix);
            put(body);
            break;
        // Puts the padding between sign or base and the digits: prefix "0x", body "ff", width 8
        // and fill '0' give "0x0000ff".
        case Adjust::kInternal:
            put(prefix);
            padding();
            put(body);
            break;
        case Adjust::kLeft:
            put(prefix);
            put(body);
            padding();
            break;
    }
    m_length = static_cast<std::uint32_t>(p - m_buffer);
}

Record& Record::Append(const char* text, std::uint32_t length) noexcept {
    if (!m_buffer) return *this;
    // Text has no sign or base to pad after, so internal pads like right.
    PutItem({}, {text, length}, m_width, m_adjust == Adjust::kLeft ? Adjust::kLeft : Adjust::kRight, m_fill);
    return *this;
}

Record& Record::operator<<(const char* text) noexcept {
    if (!text) return *this << kNull;
    return *this << std::string_view(text);
}

Record& Record::Append(std::u16string_view text) noexcept {
    if (!m_buffer) return *this;
    // The conversion allocates and may throw, which must not leave this noexcept function.
    try {
        const std::string utf8 = system::Utf16ToUtf8(text);
        return *this << std::string_view(utf8);
    } catch (...) {
        // No memory for the conversion: the record is dropped to nothing, as a failed growth is.
        m_length = 0;
        // PutItem was not reached, so the pending width has to be cleared here.
        m_width = 0;
        return *this;
    }
}

Record& Record::operator<<(const char16_t* text) noexcept {
    if (!text) return *this << kNull;
    return Append(std::u16string_view(text));
}

// Decimal uses sign and magnitude, the other bases the bit pattern without a sign. Pattern
// 0xffffffff with negative set and magnitude 1 prints as -1 in decimal and as ffffffff in hex.
Record& Record::AppendInteger(std::uint64_t pattern, bool negative, std::uint64_t magnitude) noexcept {
    if (!m_buffer) return *this;
    char digits[64];
    std::string_view prefix;
    std::string_view body;
    switch (m_base) {
        case Base::kDec:
            body = FormatDigits(magnitude, 10, digits);
            if (negative) prefix = "-";
            break;
        case Base::kOct:
            body = FormatDigits(pattern, 8, digits);
            // Octal zero is already "0", so a prefix would double it; hex zero does become "0x0".
            if (m_showBase && pattern != 0) prefix = "0";
            break;
        case Base::kHex:
            body = FormatDigits(pattern, 16, digits);
            if (m_showBase) prefix = "0x";
            break;
    }
    PutItem(prefix, body, m_width, m_adjust, m_fill);
    return *this;
}

// Prints hex with "0x" whatever base is set, but follows the current width, adjustment and fill.
Record& Record::operator<<(const void* pointer) noexcept {
    if (!m_buffer) return *this;
    char digits[64];
    PutItem("0x", FormatDigits(reinterpret_cast<std::uintptr_t>(pointer), 16, digits), m_width, m_adjust,
            m_fill);
    return *this;
}

// Takes radix, width, adjustment and fill from the format and ignores the record's own settings. A
// pending width is still used up, because PutItem clears it.
Record& Record::AppendNumber(std::uint64_t value, const NumberFormat& format) noexcept {
    if (!m_buffer) return *this;
    char digits[64];
    PutItem(format.prefix ? std::string_view(format.prefix) : std::string_view(),
            FormatDigits(value, format.radix, digits), format.width, format.adjust, format.fill);
    return *this;
}

// Writes code and text as in "0x80000046 (Invalid argument)". The items have width 0, so a width
// set before is cleared without effect.
Record& Record::AppendResultCode(result_t code) noexcept {
    if (!m_buffer) return *this;
    char hex[10];
    PutItem({}, Hex8(static_cast<std::uint32_t>(code), hex), 0, Adjust::kRight, ' ');
    const ResultMessage message = ResultCodeMessage(code);
    if (message.length != 0) {
        PutItem({}, " (", 0, Adjust::kRight, ' ');
        PutItem({}, message.view(), 0, Adjust::kRight, ' ');
        PutItem({}, ")", 0, Adjust::kRight, ' ');
    }
    return *this;
}

Record& Record::operator<<(Id id) noexcept {
    if (!m_buffer) return *this;
    char hex[10];
    PutItem({}, Hex8(id.value, hex), 0, Adjust::kRight, ' ');
    return *this;
}

// These settings last until they are changed again, unlike the width.
Record& Record::operator<<(Manip manip) noexcept {
    switch (manip) {
        case Manip::kDec:
            m_base = Base::kDec;
            break;
        case Manip::kOct:
            m_base = Base::kOct;
            break;
        case Manip::kHex:
            m_base = Base::kHex;
            break;
        case Manip::kShowBase:
            m_showBase = true;
            break;
        case Manip::kNoShowBase:
            m_showBase = false;
            break;
        case Manip::kLeft:
            m_adjust = Adjust::kLeft;
            break;
        case Manip::kRight:
            m_adjust = Adjust::kRight;
            break;
        case Manip::kInternal:
            m_adjust = Adjust::kInternal;
            break;
    }
    return *this;
}

// Writes a head such as "a.cpp:12(expr),(check) failed: ", to which the caller adds the outcome.
void AppendCheckFailureHead(Record& record, const char* file, std::int32_t line, const char* expression,
                            const char* check) noexcept {
    record << file << ':' << line << '(' << expression << "),(" << check << ") failed: ";
}

void TraceCheckFailure(ITracer* tracer, const char* file, std::int32_t line, const char* expression,
                       const char* check, result_t result) noexcept {
    Record record(tracer, kError);
    // Without an open record there is nobody to read the text, so the formatting is skipped.
    if (!record.IsOpen()) return;
    AppendCheckFailureHead(record, file, line, expression, check);
    record << "result = " << ResultCode{result};
}

void TraceBoolCheckFailure(ITracer* tracer, const char* file, std::int32_t line, const char* expression,
                           const char* explanation) noexcept {
    Record record(tracer, kError);
    if (!record.IsOpen()) return;
    AppendCheckFailureHead(record, file, line, expression, "bool");
    record << "result = false";
    // Follows "false" directly, so the explanation must bring its own separator.
    if (explanation) record << explanation;
}

void AppendProperties(Record& record, const PropertyList& properties) noexcept {
    if (!record.IsOpen()) return;
    // A fixed format keeps the numbers decimal even if the record was switched to another base.
    constexpr NumberFormat decimal{};
    record << " Properties:";
    for (const Property& p : properties) {
        // The line break comes before each entry, so the list ends without one and the caller
        // decides what follows.
        record << '\n' << p.Name() << '=';
        switch (p.type) {
            case kPropertyString:
                record << std::string_view(p.text);
                break;
            case kPropertyInt32:
            case kPropertyInt64: {
                // Both signed types are widened to 64 bits and then share one way of printing.
                const std::int64_t v = p.type == kPropertyInt32 ? p.AsInt32() : p.AsInt64();
                if (v < 0) record << '-';
                // Magnitude without overflow for the most negative value.
                record.AppendNumber(
                    v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v), decimal);
                break;
            }
            case kPropertyUInt32:
                record.AppendNumber(p.AsUInt32(), decimal);
                break;
            case kPropertyUInt64:
                record.AppendNumber(p.AsUInt64(), decimal);
                break;
            default:
                // The value of an unknown type cannot be read, so its type number is shown
                // instead.
                record << "<typeid=";
                record.AppendNumber(p.type, decimal);
                record << '>';
                break;
        }
    }
}

void AppendStackFrame(Record& record, std::uint32_t number, const void* address,
                      const StackModule* module) noexcept {
    if (!record.IsOpen()) return;
    // A width of 2 keeps the column even for frame numbers up to 99.
    record.AppendNumber(number, NumberFormat{.width = 2});
    record << "# ";
    const auto value = reinterpret_cast<std::uintptr_t>(address);
    constexpr NumberFormat hexadecimal{.radix = 16};
    if (module) {
        record << std::string_view(module->name) << '!';
        // An offset into the module does not depend on where it was loaded: address 0x1234 with
        // base 0x1000 prints as 234. Without a module the full address is written.
        record.AppendNumber(value - module->base, hexadecimal);
    } else {
        record.AppendNumber(value, hexadecimal);
    }
    record << '\n';
}

void AppendCallStack(Record& record, const CallStack& stack) noexcept {
    if (!record.IsOpen()) return;
    record << "Call stack:\n";
    std::uint32_t number = 0;
    // Numbers start at 0 with the innermost kept frame. FindModule gives null for a frame outside
    // the recorded modules, which AppendStackFrame accepts.
    for (const StackFrame& frame : stack.Frames())
        AppendStackFrame(record, number++, frame.address, stack.FindModule(frame.address));
}

} // namespace zel::trace
