// The exception family raised inside operations, and ResultFromCurrentException, which turns the
// exception being handled back into a result code (and a trace record) at an interface boundary.
#pragma once

#include <cstdint>
#include <exception>
#include <string_view>

#include "zel/rtl/base.h"
#include "zel/rtl/call_stack.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/properties.h"
#include "zel/rtl/types.h"
#include "zel/services/tracer.h"

// The return address of the current function: where the raising code called the machinery.
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define ZEL_RETURN_ADDRESS() _ReturnAddress()
#else
#define ZEL_RETURN_ADDRESS() __builtin_return_address(0)
#endif

namespace zel {

struct IServiceLocator;
namespace trace {
class Record;
}

// Where the code raising an exception called into the exception machinery; frames of the
// machinery itself (below this address) are left out of the captured call stack.
struct CallSite {
    const void* returnAddress;
};

namespace detail {
struct ExceptionDetail; // shared between copies of one exception; freed with the last copy
} // namespace detail

class exception : public std::exception {
public:
    exception(const char* file, std::int32_t line) noexcept;
    // With a message the call stack is captured.
    exception(const char* file, std::int32_t line, const char* message);
    exception(CallSite site, const char* file, std::int32_t line, const char* message);
    exception(const exception& other) noexcept;
    exception& operator=(const exception& other) noexcept;
    ~exception() override;

    // The message, or "Unknown exception" when there is none.
    const char* what() const noexcept override;

    const char* File() const noexcept { return m_file; }
    std::int32_t Line() const noexcept { return m_line; }
    const char* Message() const noexcept; // null when none
    const PropertyList* Properties() const noexcept;
    const CallStack* Stack() const noexcept; // null when none was captured

    // Adds or replaces a property; false for a name that is empty or too long. The detail block
    // is copied first when other copies share it, so they keep what they had.
    bool SetProperty(std::string_view name, std::uint32_t type, std::uint64_t bits,
                     std::string_view text = {});
    bool SetInt32Property(std::string_view name, std::int32_t value);
    bool SetUInt32Property(std::string_view name, std::uint32_t value);
    bool SetStringProperty(std::string_view name, std::string_view value);

private:
    detail::ExceptionDetail& MutableDetail();

    const char* m_file;
    std::int32_t m_line;
    detail::ExceptionDetail* m_detail = nullptr;
};

class Exception : public exception {
public:
    using description_t = types::wstring_t;

    Exception(const char* file, std::int32_t line) noexcept : exception(file, line) {}
    Exception(const char* file, std::int32_t line, const char* message);
    Exception(CallSite site, const char* file, std::int32_t line, const char* message)
        : exception(site, file, line, message) {}
    ~Exception() override;

    virtual description_t GetDescription() const;
    // Throws a copy as the most-derived class.
    [[noreturn]] virtual void Throw() const;
    // A heap copy as the most-derived class; the caller deletes it.
    virtual Exception* Clone() const;

    const description_t& Description() const noexcept { return m_description; }
    description_t& Description() noexcept { return m_description; }
    Exception& AppendDescription(std::u16string_view text);
    Exception& AppendDescription(std::string_view utf8);

private:
    description_t m_description;
};

// Supplies Throw and Clone for the concrete class T.
template <class T, class Base>
class ExceptionBase : public Base {
public:
    using Base::Base;

    [[noreturn]] void Throw() const override { throw static_cast<const T&>(*this); }
    Exception* Clone() const override { return new T(static_cast<const T&>(*this)); }
};

class ResultCodeException : public ExceptionBase<ResultCodeException, Exception> {
public:
    ResultCodeException(const char* file, std::int32_t line, result_t code);
    ResultCodeException(const char* file, std::int32_t line, const char* message, result_t code);
    ResultCodeException(CallSite site, const char* file, std::int32_t line, const char* message,
                        result_t code);

    const char* what() const noexcept override;
    // Description, ": " when it is not empty, then the code and its message.
    description_t GetDescription() const override;

    result_t Result() const noexcept;
};

class CheckFailedException : public ExceptionBase<CheckFailedException, Exception> {
public:
    CheckFailedException(const char* file, std::int32_t line) noexcept : ExceptionBase(file, line) {}
    const char* what() const noexcept override;
};

class CheckResultFailedException : public ExceptionBase<CheckResultFailedException, ResultCodeException> {
public:
    CheckResultFailedException(const char* file, std::int32_t line, result_t code)
        : ExceptionBase(file, line, code) {}
    CheckResultFailedException(const char* file, std::int32_t line, const char* message, result_t code);
    CheckResultFailedException(CallSite site, const char* file, std::int32_t line, const char* message,
                               result_t code)
        : ExceptionBase(site, file, line, message, code) {}
    const char* what() const noexcept override;
};

class GetInterfaceException : public ExceptionBase<GetInterfaceException, ResultCodeException> {
public:
    GetInterfaceException(iid_t iid, const char* file, std::int32_t line, result_t code)
        : ExceptionBase(file, line, code), m_iid(iid) {}
    const char* what() const noexcept override;
    description_t GetDescription() const override;
    iid_t Iid() const noexcept { return m_iid; }

private:
    iid_t m_iid;
};

class SystemException : public ExceptionBase<SystemException, ResultCodeException> {
public:
    SystemException(const char* file, std::int32_t line, result_t code) : ExceptionBase(file, line, code) {}
    const char* what() const noexcept override;
};

namespace datetime {

// Throw and Clone give a SystemException (the class adds only its name).
class TimeSystemError : public SystemException {
public:
    TimeSystemError(const char* file, std::int32_t line, result_t code, std::u16string_view description);
    TimeSystemError(const char* file, std::int32_t line, result_t code, std::string_view description);
    const char* what() const noexcept override;
};

} // namespace datetime

class BadQueryInterfaceException : public ExceptionBase<BadQueryInterfaceException, Exception> {
public:
    BadQueryInterfaceException(iid_t iid, const char* file, std::int32_t line) noexcept
        : ExceptionBase(file, line), m_iid(iid) {}
    const char* what() const noexcept override;
    description_t GetDescription() const override;
    iid_t Iid() const noexcept { return m_iid; }

private:
    iid_t m_iid;
};

// "zel.result" when present; else ResultFromWin32Error of "os.result"; else 0x80000151.
result_t ResultOfException(const exception& e) noexcept;

// The exception's part of a conversion record. Text that cannot be built is left out whole.
//   zel::Exception:  what() " - " description ". At " file "(" line ") "
//   zel::exception:  file "(" line "): " what() "." then properties or " ", then the call stack
void ExceptionTraceText(trace::Record& record, const Exception& e) noexcept;
void ExceptionTraceText(trace::Record& record, const exception& e) noexcept;

// Only inside a catch: the code of the exception being handled, with a record at level 300
// holding the prefix and the text of each exception of its nested chain. Never a success.
result_t ResultFromCurrentException(ITracer* tracer, const char* prefix) noexcept;
// Takes the tracer from the locator; with no locator or no tracer, neither tracer nor prefix.
result_t ResultFromCurrentException(IServiceLocator* locator, const char* prefix) noexcept;
result_t ResultFromCurrentException() noexcept;
inline result_t ResultFromCurrentException(std::nullptr_t, const char* prefix) noexcept {
    return ResultFromCurrentException(static_cast<ITracer*>(nullptr), prefix);
}
template <class T>
result_t ResultFromCurrentException(const ComPtr<T>& source, const char* prefix) noexcept {
    return ResultFromCurrentException(source.Get(), prefix);
}

} // namespace zel
