/*
 * Carries errors as exceptions with a source position, message, call stack and properties, and
 * turns the exception being handled back into a result code and trace text. Copies of an exception
 * share one counted detail block, which is split off before a change, so copying needs no
 * allocation. Result codes travel as a property, and ResultOfException reads them back from there.
 * ResultFromCurrentException has to run inside a catch block: it rethrows the current exception to
 * find its type, writes its text to a trace record and then follows the nested exceptions for more
 * text.
 */
#include "zel/rtl/exception.h"

#include <atomic>
#include <cctype>
#include <cstring>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "zel/rtl/iobject.h"
#include "zel/rtl/result.h"
#include "zel/rtl/trace.h"
#include "zel/system/utf.h"

#if defined(_MSC_VER) && !defined(__clang__)
// Keeps the constructors that use it out of their callers. They read their own return address,
// which points into the throwing code only while they have a frame of their own.
#define ZEL_NOINLINE __declspec(noinline)
#else
#define ZEL_NOINLINE __attribute__((noinline))
#endif

namespace zel {

namespace detail {

// State shared by the copies of one exception. Whoever creates it owns the first reference, hence
// the count starts at 1. The other fields may change only while the count is 1, which
// MutableDetail sees to.
struct ExceptionDetail {
    std::atomic<std::uint32_t> references{1};
    // Tells an empty message from no message at all: the first is returned as an empty string, the
    // second as null.
    bool hasMessage = false;
    std::string message;
    CallStack stack;
    PropertyList properties;
};

} // namespace detail

namespace {

// Length of the build root that absolute compile-time paths begin with.
constexpr std::size_t kBuildRootLength = 18;

// Cuts the build root off drive-absolute paths and passes null and other paths through. The result
// points into the given string, so that string must outlive the exception; compile-time literals
// do. A path of 18 characters is kept whole, one of 19 leaves its last character.
const char* SourceFile(const char* file) noexcept {
    if (!file) return file;
    // The tests run left to right and stop at the terminator, so a very short string is not read
    // past its end. The cast is there because isalpha is undefined for negative char values.
    const bool driveAbsolute = std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':' &&
                               (file[2] == '\\' || file[2] == '/');
    // A path no longer than the root is kept whole rather than skipped past its end.
    if (driveAbsolute && std::strlen(file) > kBuildRootLength) return file + kBuildRootLength;
    return file;
}

// Drops one reference and deletes the block with the last one; null is accepted. The
// acquire-release order makes the writes of other owners visible before the delete.
void Release(detail::ExceptionDetail* d) noexcept {
    if (d && d->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete d;
}

// Widens byte by byte without decoding, so it suits ASCII text only. Without the unsigned step a
// signed char 0xe9 would become 0xffe9.
void AppendAscii(types::wstring_t& out, std::string_view text) {
    for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Writes eight digits whatever the value, filling them from the right: 0x2a becomes 0x0000002a.
void AppendHex8(types::wstring_t& out, std::uint32_t value) {
    char16_t digits[10] = {u'0', u'x'};
    for (int i = 9; i >= 2; --i) {
        digits[i] = u"0123456789abcdef"[value & 0xf];
        value >>= 4;
    }
    out.append(digits, 10);
}

// Takes the text by value, so that it can extend the caller's temporary and return it. The
// separator appears only after existing text: "a" with id 0x2a gives "a: iid:0x0000002a", an empty
// text gives "iid:0x0000002a".
Exception::description_t IidDescription(Exception::description_t text, iid_t iid) {
    if (!text.empty()) text.append(u": ");
    text.append(u"iid:");
    AppendHex8(text, iid);
    return text;
}

// Writes the sign apart from the magnitude, which is formed in unsigned arithmetic: for -5 the
// inverted bits are 4, plus 1 is 5. Negating the most negative signed value directly would
// overflow.
void AppendDecimal(trace::Record& record, std::int64_t value) noexcept {
    if (value < 0) record << '-';
    record.AppendNumber(
        value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value),
        trace::NumberFormat{});
}

} // namespace

// ---- zel::exception

exception::exception(const char* file, std::int32_t line) noexcept : m_file(SourceFile(file)), m_line(line) {}

// The return address is read here and handed on. Read inside the delegate, it would point back
// into this constructor instead of the code that throws.
ZEL_NOINLINE exception::exception(const char* file, std::int32_t line, const char* message)
    : exception(CallSite{ZEL_RETURN_ADDRESS()}, file, line, message) {}

// Runs for constructors that pass a call site. Running out of memory while copying the message
// goes out to the caller, while the same failure during the stack capture is absorbed.
exception::exception(CallSite site, const char* file, std::int32_t line, const char* message)
    : m_file(SourceFile(file)), m_line(line) {
    detail::ExceptionDetail& d = MutableDetail();
    // A null message leaves hasMessage false, and what() then uses its fallback text.
    if (message) {
        d.message = message;
        d.hasMessage = true;
    }
    try {
        // Capture drops the frames before this address, so the stack begins at the throwing code
        // and not at the constructors.
        d.stack.Capture(site.returnAddress);
    } catch (const std::bad_alloc&) {
        // The stack is an aid only: an exception without one is still the right exception.
        d.stack = CallStack();
    }
}

exception::exception(const exception& other) noexcept
    : std::exception(other), m_file(other.m_file), m_line(other.m_line), m_detail(other.m_detail) {
    // Relaxed order is enough for an increment, because the source already holds a reference that
    // keeps the block alive.
    if (m_detail) m_detail->references.fetch_add(1, std::memory_order_relaxed);
}

exception& exception::operator=(const exception& other) noexcept {
    // The new reference is taken before the old one is dropped. On self-assignment with a count of
    // 1 the count goes to 2 and back to 1; in the opposite order the block would be deleted first.
    if (other.m_detail) other.m_detail->references.fetch_add(1, std::memory_order_relaxed);
    Release(m_detail);
    m_detail = other.m_detail;
    m_file = other.m_file;
    m_line = other.m_line;
    return *this;
}

exception::~exception() { Release(m_detail); }

// The fallback keeps the result non-null, which users of std::exception::what() count on. Classes
// that override it with their name still give the message through Message().
const char* exception::what() const noexcept {
    const char* message = Message();
    return message ? message : "Unknown exception";
}

// The returned pointer belongs to the shared detail, so an exception that holds this detail must
// stay alive while it is used.
const char* exception::Message() const noexcept {
    return m_detail && m_detail->hasMessage ? m_detail->message.c_str() : nullptr;
}

// Null means that no detail was ever made, as after the constructor with only file and line. A
// non-null list can still be empty.
const PropertyList* exception::Properties() const noexcept {
    return m_detail ? &m_detail->properties : nullptr;
}

// An empty stack is reported as null, so callers have a single case to test.
const CallStack* exception::Stack() const noexcept {
    return m_detail && !m_detail->stack.empty() ? &m_detail->stack : nullptr;
}

// Gives this exception a detail block of its own before a change. With none it makes one; with a
// shared one it copies the content and leaves the old block to the other owners. Changing one of
// two copies thus ends with two blocks, each with a count of 1. It allocates and may throw.
detail::ExceptionDetail& exception::MutableDetail() {
    if (!m_detail) {
        m_detail = new detail::ExceptionDetail;
    } else if (m_detail->references.load(std::memory_order_acquire) != 1) {
        auto* copy = new detail::ExceptionDetail;
        copy->hasMessage = m_detail->hasMessage;
        copy->message = m_detail->message;
        copy->stack = m_detail->stack;
        copy->properties = m_detail->properties;
        Release(m_detail);
        m_detail = copy;
    }
    return *m_detail;
}

bool exception::SetProperty(std::string_view name, std::uint32_t type, std::uint64_t bits,
                            std::string_view text) {
    // The name is checked before MutableDetail, so a rejected name neither allocates nor splits a
    // shared block.
    if (name.empty() || name.size() > Property::kMaxName) return false;
    return MutableDetail().properties.Set(name, type, bits, text);
}

bool exception::SetInt32Property(std::string_view name, std::int32_t value) {
    // Widening through int64 keeps the sign in the stored bits: -1 is stored as 64 set bits.
    return SetProperty(name, kPropertyInt32, static_cast<std::uint64_t>(static_cast<std::int64_t>(value)));
}

bool exception::SetUInt32Property(std::string_view name, std::uint32_t value) {
    return SetProperty(name, kPropertyUInt32, value);
}

bool exception::SetStringProperty(std::string_view name, std::string_view value) {
    return SetProperty(name, kPropertyString, 0, value);
}

// ---- zel::Exception

ZEL_NOINLINE Exception::Exception(const char* file, std::int32_t line, const char* message)
    : exception(CallSite{ZEL_RETURN_ADDRESS()}, file, line, message) {}

Exception::~Exception() = default;

Exception::description_t Exception::GetDescription() const { return m_description; }

// A throw expression copies by static type, so this throws a plain Exception, and Clone below
// makes one likewise. A derived class keeps its own type only through its own versions.
void Exception::Throw() const { throw *this; }

// The caller owns the returned object. It shares the detail block with this one until either is
// changed.
Exception* Exception::Clone() const { return new Exception(*this); }

Exception& Exception::AppendDescription(std::u16string_view text) {
    m_description.append(text);
    return *this;
}

Exception& Exception::AppendDescription(std::string_view utf8) {
    return AppendDescription(std::u16string_view(system::Utf8ToUtf16(utf8)));
}

// ---- zel::ResultCodeException and the concrete classes

ResultCodeException::ResultCodeException(const char* file, std::int32_t line, result_t code)
    : ExceptionBase(file, line) {
    // Stored as a property rather than a field, so the code can be found through a reference to
    // the base class too.
    SetInt32Property(kPropertyResult, code);
}

ZEL_NOINLINE ResultCodeException::ResultCodeException(const char* file, std::int32_t line,
                                                      const char* message, result_t code)
    : ResultCodeException(CallSite{ZEL_RETURN_ADDRESS()}, file, line, message, code) {}

ResultCodeException::ResultCodeException(CallSite site, const char* file, std::int32_t line,
                                         const char* message, result_t code)
    : ExceptionBase(site, file, line, message) {
    SetInt32Property(kPropertyResult, code);
}

const char* ResultCodeException::what() const noexcept { return "ResultCodeException"; }

// Reads the property back, so setting the result property again later changes this value as well.
result_t ResultCodeException::Result() const noexcept { return ResultOfException(*this); }

// Puts the exception's own description before the code and its text, as in "open: 0x80000046
// (Invalid argument)". Without a description the text starts at the code.
Exception::description_t ResultCodeException::GetDescription() const {
    description_t text = Description();
    if (!text.empty()) text.append(u": ");
    const result_t code = Result();
    AppendHex8(text, static_cast<std::uint32_t>(code));
    text.append(u" (");
    AppendAscii(text, ResultCodeMessage(code).view());
    text.append(u")");
    return text;
}

const char* CheckFailedException::what() const noexcept { return "CheckFailedException"; }

ZEL_NOINLINE CheckResultFailedException::CheckResultFailedException(const char* file, std::int32_t line,
                                                                    const char* message, result_t code)
    : ExceptionBase(CallSite{ZEL_RETURN_ADDRESS()}, file, line, message, code) {}

const char* CheckResultFailedException::what() const noexcept { return "CheckResultFailedException"; }

const char* GetInterfaceException::what() const noexcept { return "GetInterfaceException"; }

Exception::description_t GetInterfaceException::GetDescription() const {
    return IidDescription(ExceptionBase::GetDescription(), m_iid);
}

const char* SystemException::what() const noexcept { return "SystemException"; }

namespace datetime {

TimeSystemError::TimeSystemError(const char* file, std::int32_t line, result_t code,
                                 std::u16string_view description)
    : SystemException(file, line, code) {
    AppendDescription(description);
}

// The description is UTF-8 in this overload and is converted to UTF-16 before it is appended.
TimeSystemError::TimeSystemError(const char* file, std::int32_t line, result_t code,
                                 std::string_view description)
    : SystemException(file, line, code) {
    AppendDescription(description);
}

const char* TimeSystemError::what() const noexcept { return "TimeSystemError"; }

} // namespace datetime

const char* BadQueryInterfaceException::what() const noexcept { return "BadQueryInterfaceException"; }

Exception::description_t BadQueryInterfaceException::GetDescription() const {
    return IidDescription(ExceptionBase::GetDescription(), m_iid);
}

// ---- results and trace texts

result_t ResultOfException(const exception& e) noexcept {
    // A framework result has priority over an operating system one. The latter is mapped first, so
    // error 2 gives 0x80010102. With neither property, or no detail at all, the answer is
    // eExceptionHasNoResult.
    if (const PropertyList* properties = e.Properties()) {
        if (const Property* p = properties->Find(kPropertyResult)) return p->AsInt32();
        if (const Property* p = properties->Find(kPropertyOsResult))
            return ResultFromWin32Error(p->AsUInt32());
    }
    return eExceptionHasNoResult;
}

// Writes one line of the form "what - description. At file(12) ". The description is built by a
// virtual call that may throw, and nothing may leave this noexcept function.
void ExceptionTraceText(trace::Record& record, const Exception& e) noexcept {
    if (!record.IsOpen()) return;
    const std::uint32_t start = record.Length();
    try {
        const Exception::description_t description = e.GetDescription();
        record << e.what() << " - " << std::u16string_view(description.view()) << ". At " << e.File() << '(';
        AppendDecimal(record, e.Line());
        record << ") ";
    } catch (...) {
        // Cuts back to where this text began, so that text written earlier, such as the prefix,
        // stays.
        record.Truncate(start);
    }
}

void ExceptionTraceText(trace::Record& record, const exception& e) noexcept {
    if (!record.IsOpen()) return;
    record << e.File() << '(';
    AppendDecimal(record, e.Line());
    record << "): " << e.what() << '.';
    const PropertyList* properties = e.Properties();
    const bool hasProperties = properties && !properties->empty();
    // AppendProperties starts with its own space, so the separating space is written only when
    // there is no list.
    if (hasProperties)
        trace::AppendProperties(record, *properties);
    else
        record << ' ';
    if (const CallStack* stack = e.Stack()) {
        // The property list ends without a line break; this one puts the stack on a new line.
        if (hasProperties) record << '\n';
        trace::AppendCallStack(record, *stack);
    }
}

namespace {

// A caught exception must not reach the caller as success, so a successful code is replaced by
// eExceptionWithSuccess.
result_t NotSuccess(result_t code) noexcept { return ZEL_SUCCEEDED(code) ? eExceptionWithSuccess : code; }

template <class E>
std::exception_ptr NestedOf(const E& e) noexcept {
    // std::throw_with_nested adds std::nested_exception as a second base, which the static type
    // does not show. Hence the run-time cast; an exception thrown without nesting gives null.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) return nested->nested_ptr();
    return nullptr;
}

void WriteWhat(trace::Record& record, const char* what) noexcept {
    if (record.IsOpen()) record << what;
}

// Converts one exception of the chain; `nested` receives the one it holds, if any.
result_t Convert(const std::exception_ptr& current, trace::Record& record,
                 std::exception_ptr& nested) noexcept {
    // Rethrowing lets the catch clauses sort the exception by type. The first matching clause
    // wins, so derived classes must stay ahead of their bases: moving std::exception up would
    // swallow the more exact codes below it.
    try {
        std::rethrow_exception(current);
    } catch (const ResultCodeException& e) {
        ExceptionTraceText(record, static_cast<const Exception&>(e));
        nested = NestedOf(e);
        return NotSuccess(ResultOfException(e));
    } catch (const Exception& e) {
        ExceptionTraceText(record, e);
        nested = NestedOf(e);
        return eExceptionHasNoResult;
    } catch (const exception& e) {
        ExceptionTraceText(record, e);
        nested = NestedOf(e);
        return NotSuccess(ResultOfException(e));
    } catch (const std::bad_alloc& e) {
        // The same text on every platform for the plain class.
        WriteWhat(record, typeid(e) == typeid(std::bad_alloc) ? "bad allocation" : e.what());
        nested = NestedOf(e);
        return eOutOfMemory;
    } catch (const std::bad_cast& e) {
        WriteWhat(record, e.what());
        nested = NestedOf(e);
        return eBadCast;
    } catch (const std::length_error& e) {
        WriteWhat(record, e.what());
        nested = NestedOf(e);
        return eInvalidSize;
    } catch (const std::out_of_range& e) {
        WriteWhat(record, e.what());
        nested = NestedOf(e);
        return eOutOfRange;
    } catch (const std::invalid_argument& e) {
        WriteWhat(record, e.what());
        nested = NestedOf(e);
        return eInvalidArgument;
    } catch (const std::exception& e) {
        WriteWhat(record, e.what());
        nested = NestedOf(e);
        return eExceptionHasNoResult;
    } catch (...) {
        WriteWhat(record, "unknown exception");
        // Nothing is known about the type here, so there is no object to ask for a nested
        // exception. The chain ends with nested still null.
        return eUnknownException;
    }
}

} // namespace

result_t ResultFromCurrentException(ITracer* tracer, const char* prefix) noexcept {
    trace::Record record(tracer, trace::kError);
    if (record.IsOpen() && prefix) record << prefix;
    // Null outside a catch block, which is reported as eNoCurrentException.
    std::exception_ptr current = std::current_exception();
    if (!current) return eNoCurrentException;
    std::exception_ptr nested;
    // The outermost exception decides the result; the codes of nested ones are discarded below.
    const result_t kept = Convert(current, record, nested);
    // Nested exceptions only add text: they are visited only for an open record.
    while (record.IsOpen() && nested) {
        current = std::move(nested);
        // Convert leaves nested alone when it finds nothing, so it must be null beforehand for the
        // loop to end.
        nested = nullptr;
        Convert(current, record, nested);
    }
    return kept;
}

result_t ResultFromCurrentException(IServiceLocator* locator, const char* prefix) noexcept {
    ComPtr<ITracer> tracer;
    if (locator && ZEL_SUCCEEDED(locator->GetInterface(ITracer::IID, 0, tracer.RefVoid())) && tracer)
        return ResultFromCurrentException(tracer.Get(), prefix);
    tracer.Detach(); // a failed lookup may leave garbage in the out pointer: it is not ours
    // Without a tracer there is nowhere to write, so the prefix is dropped and only the code is
    // worked out.
    return ResultFromCurrentException(static_cast<ITracer*>(nullptr), nullptr);
}

result_t ResultFromCurrentException() noexcept {
    // The cast picks the tracer overload; a bare nullptr would fit the locator one equally well.
    return ResultFromCurrentException(static_cast<ITracer*>(nullptr), nullptr);
}

} // namespace zel
