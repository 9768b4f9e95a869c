// Checks, one line per checked call, each capturing the expression text, file and line.
//
// Trace-only checks write a check-failure record (level 300) and hand the value on:
//   const result_t r = ZEL_CHECK_SUCCEEDED(m_tracer, storage->Flush());
//   if (!ZEL_CHECK_BOOL(m_tracer, !!m_sender, "not initialized sender")) return;
//   ZEL_RETURN_IF_FAILED(m_tracer, LoadState());
// Throwing checks write no record; the boundary's conversion record carries file and line:
//   ZEL_THROW_IF_FAILED(storage->Flush());
//   ZEL_THROW_IF_FALSE_MSG(matched, " not matched version");
// Every interface operation runs its body through the boundary:
//   return zel::Boundary(m_tracer, "vq::x::Y::Op: ", [&] { ...; return zel::sOk; });
// A null tracer is allowed everywhere: checks still return and throw, without a record.
#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zel/rtl/base.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/trace.h"

namespace zel::check {

inline constexpr const char* kSucceededText = "ZEL_SUCCEEDED(_result)";
inline constexpr const char* kOkText = "((zel::sOk) == _result)";
inline constexpr const char* kFalseText = "((zel::sFalse) == _result)";
inline constexpr const char* kBoolText = "bool";

inline result_t Succeeded(ITracer* tracer, result_t result, const char* file, std::int32_t line,
                          const char* expression) noexcept {
    if (ZEL_FAILED(result)) trace::TraceCheckFailure(tracer, file, line, expression, kSucceededText, result);
    return result;
}

inline result_t Ok(ITracer* tracer, result_t result, const char* file, std::int32_t line,
                   const char* expression) noexcept {
    if (result != sOk) trace::TraceCheckFailure(tracer, file, line, expression, kOkText, result);
    return result;
}

inline result_t FalseResult(ITracer* tracer, result_t result, const char* file, std::int32_t line,
                            const char* expression) noexcept {
    if (result != sFalse) trace::TraceCheckFailure(tracer, file, line, expression, kFalseText, result);
    return result;
}

inline bool Bool(ITracer* tracer, bool condition, const char* file, std::int32_t line, const char* expression,
                 const char* explanation) noexcept {
    if (!condition) trace::TraceBoolCheckFailure(tracer, file, line, expression, explanation);
    return condition;
}

// Throws CheckResultFailedException(file, line, "Expression failed", result) for a failure;
// hands a success on. Out of line so the captured stack starts at the checking code.
result_t ThrowIfFailed(result_t result, const char* file, std::int32_t line);

inline void ThrowIfFalse(bool condition, const char* file, std::int32_t line) {
    if (!condition) throw CheckFailedException(file, line);
}

template <class Description>
void ThrowIfFalse(bool condition, const char* file, std::int32_t line, const Description& description) {
    if (condition) return;
    CheckFailedException e(file, line);
    e.AppendDescription(description);
    throw e;
}

} // namespace zel::check

namespace zel {

// Runs an interface operation's body; any exception becomes a result code and a record at
// level 300 starting with `prefix`. A body returning nothing gives sOk.
template <class Tracer, class Body>
result_t Boundary(const Tracer& tracer, const char* prefix, Body&& body) noexcept {
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<Body&>>) {
            body();
            return sOk;
        } else {
            return static_cast<result_t>(body());
        }
    } catch (...) {
        return ResultFromCurrentException(trace::TracerOf(tracer), prefix);
    }
}

} // namespace zel

#define ZEL_CHECK_SUCCEEDED(tracer, expr) \
    ::zel::check::Succeeded(::zel::trace::TracerOf(tracer), (expr), __FILE__, __LINE__, #expr)
#define ZEL_CHECK_OK(tracer, expr) \
    ::zel::check::Ok(::zel::trace::TracerOf(tracer), (expr), __FILE__, __LINE__, #expr)
#define ZEL_CHECK_FALSE_RESULT(tracer, expr) \
    ::zel::check::FalseResult(::zel::trace::TracerOf(tracer), (expr), __FILE__, __LINE__, #expr)
#define ZEL_CHECK_BOOL(tracer, cond, explanation)                                                          \
    ::zel::check::Bool(::zel::trace::TracerOf(tracer), static_cast<bool>(cond), __FILE__, __LINE__, #cond, \
                       (explanation))

// Traces a failed result and returns it from the enclosing function.
#define ZEL_RETURN_IF_FAILED(tracer, expr)                                                              \
    do {                                                                                                \
        const ::zel::result_t zelCheckResult_ =                                                         \
            ::zel::check::Succeeded(::zel::trace::TracerOf(tracer), (expr), __FILE__, __LINE__, #expr); \
        if (ZEL_FAILED(zelCheckResult_)) return zelCheckResult_;                                        \
    } while (false)

// Traces a false condition and returns `code` from the enclosing function.
#define ZEL_RETURN_IF_FALSE(tracer, cond, explanation, code)                                                 \
    do {                                                                                                     \
        if (!::zel::check::Bool(::zel::trace::TracerOf(tracer), static_cast<bool>(cond), __FILE__, __LINE__, \
                                #cond, (explanation)))                                                       \
            return (code);                                                                                   \
    } while (false)

// The same checks with the expression text given explicitly, for calls whose traced text is not
// the code that computes the value.
#define ZEL_CHECK_SUCCEEDED_AS(tracer, expr, text) \
    ::zel::check::Succeeded(::zel::trace::TracerOf(tracer), (expr), __FILE__, __LINE__, (text))
#define ZEL_CHECK_BOOL_AS(tracer, cond, text, explanation)                                                  \
    ::zel::check::Bool(::zel::trace::TracerOf(tracer), static_cast<bool>(cond), __FILE__, __LINE__, (text), \
                       (explanation))
#define ZEL_RETURN_IF_FAILED_AS(tracer, expr, text)                                                      \
    do {                                                                                                 \
        const ::zel::result_t zelCheckResult_ =                                                          \
            ::zel::check::Succeeded(::zel::trace::TracerOf(tracer), (expr), __FILE__, __LINE__, (text)); \
        if (ZEL_FAILED(zelCheckResult_)) return zelCheckResult_;                                         \
    } while (false)

#define ZEL_THROW_IF_FAILED(expr) ::zel::check::ThrowIfFailed((expr), __FILE__, __LINE__)
#define ZEL_THROW_IF_FALSE(cond) ::zel::check::ThrowIfFalse(static_cast<bool>(cond), __FILE__, __LINE__)
#define ZEL_THROW_IF_FALSE_MSG(cond, description) \
    ::zel::check::ThrowIfFalse(static_cast<bool>(cond), __FILE__, __LINE__, (description))
