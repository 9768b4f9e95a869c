/*
 * Turns a failed result into a CheckResultFailedException and hands any other result back
 * unchanged, so a call can be wrapped in place.
 */
#include "zel/rtl/check.h"

#if defined(_MSC_VER) && !defined(__clang__)
#define ZEL_NOINLINE __declspec(noinline)
#else
#define ZEL_NOINLINE __attribute__((noinline))
#endif

namespace zel::check {

// Kept out of line so that ZEL_RETURN_ADDRESS yields an address in the calling code.
ZEL_NOINLINE result_t ThrowIfFailed(result_t result, const char* file, std::int32_t line) {
    if (ZEL_FAILED(result))
        throw CheckResultFailedException(CallSite{ZEL_RETURN_ADDRESS()}, file, line, "Expression failed",
                                         result);
    return result;
}

} // namespace zel::check
