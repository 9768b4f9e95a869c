// Fundamental types of the zel binary interface: result codes, identifiers and the
// calling convention every interface operation and export uses.
#pragma once

#include "zel/rtl/language.h"

#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
// With __stdcall the called function removes its arguments from the stack, so caller and
// implementation must both carry the macro. A mismatch on 32-bit Windows would corrupt the stack.
#define ZEL_CALL __stdcall
#else
#define ZEL_CALL
#endif

#if defined(_WIN32)
#define ZEL_EXPORT extern "C" __declspec(dllexport)
#else
// Default visibility keeps the symbol exported even when the library is built with hidden
// visibility, so dlsym can find it.
#define ZEL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace zel {

using result_t = std::int32_t;
using iid_t = std::uint32_t;
using clsid_t = std::uint32_t;

constexpr result_t sOk = 0;
constexpr result_t sFalse = 1;

// Turns the unsigned hex spelling into the signed type with the same bits. 0x80000001 becomes
// -2147483647, and that negative sign is what marks a failure.
constexpr result_t MakeResult(std::uint32_t code) noexcept { return static_cast<result_t>(code); }

// Framework codes (facility 0).
constexpr result_t eNoInterface = MakeResult(0x80000001);
constexpr result_t eUnexpected = MakeResult(0x80000040);
constexpr result_t eOutOfMemory = MakeResult(0x80000041);
constexpr result_t eNotSupported = MakeResult(0x80000042);
constexpr result_t eNotImplemented = MakeResult(0x80000043);
constexpr result_t eBufferTooSmall = MakeResult(0x80000044);
constexpr result_t eAccessDenied = MakeResult(0x80000045);
constexpr result_t eInvalidArgument = MakeResult(0x80000046);
constexpr result_t eBadCast = MakeResult(0x80000047);
// A failure code by sign, so a filter that does not match also satisfies ZEL_FAILED. Callers that
// treat a mismatch as an ordinary answer must test for it first.
constexpr result_t eNotMatched = MakeResult(0x8000004a);
constexpr result_t eUnspecified = MakeResult(0x8000004b);
constexpr result_t eNotFound = MakeResult(0x8000004c);
constexpr result_t eFound = MakeResult(0x8000004d);
constexpr result_t eLocked = MakeResult(0x8000004f);
constexpr result_t eNotLocked = MakeResult(0x80000050);
constexpr result_t eCancelled = MakeResult(0x80000051);
// The list is not in strict numeric order: 0x5e stands before 0x5c and 0x5d. Search by value
// before adding a code.
constexpr result_t eOutOfRange = MakeResult(0x8000005e);
constexpr result_t eInvalidSize = MakeResult(0x8000005c);
constexpr result_t eInvalidType = MakeResult(0x8000005d);
constexpr result_t eOutOfSpace = MakeResult(0x80000062);
constexpr result_t eNotReady = MakeResult(0x80000063);
constexpr result_t eProhibited = MakeResult(0x80000066);
constexpr result_t eAlreadyDone = MakeResult(0x80000067);
constexpr result_t eNeedReboot = MakeResult(0x80000068);
constexpr result_t eBasesCorrupted = MakeResult(0x80000069);
constexpr result_t eInvalidState = MakeResult(0x8000006a);
constexpr result_t eNotInitialized = MakeResult(0x8000006b);
constexpr result_t eInsufficientResources = MakeResult(0x8000006c);
constexpr result_t eUnknownException = MakeResult(0x80000072);
constexpr result_t eMetaInfoNotFound = MakeResult(0x80000076);
constexpr result_t eClassNotFound = MakeResult(0x80000100);
constexpr result_t eSettingsRequired = MakeResult(0x80000101);
constexpr result_t eNoCurrentException = MakeResult(0x80000150);
constexpr result_t eExceptionHasNoResult = MakeResult(0x80000151);
constexpr result_t eExceptionWithSuccess = MakeResult(0x80000152);
constexpr result_t eTimeout = MakeResult(0x80000221);
constexpr result_t eSyntaxError = MakeResult(0x80000310);

// Platform codes (facility 1).
constexpr result_t ePlatformUnspecified = MakeResult(0x80010100);
// The facility sits in the bits above the low sixteen: 0x80010101 is the failure bit, facility 1
// and code 0x101.
constexpr result_t eInvalidHandle = MakeResult(0x80010101);
constexpr result_t eFileNotFound = MakeResult(0x80010102);
constexpr result_t ePathNotFound = MakeResult(0x80010103);
constexpr result_t eSharingViolation = MakeResult(0x80010104);
constexpr result_t eAlreadyExists = MakeResult(0x80010105);
constexpr result_t eWaitAbandoned = MakeResult(0x80010106);
constexpr result_t eInvalidPathName = MakeResult(0x80010109);

} // namespace zel

// Tests the sign only, so sFalse counts as success. The cast matters for a code held as unsigned:
// 0x80000063 would otherwise compare as non-negative and pass.
#define ZEL_SUCCEEDED(r) (static_cast<::zel::result_t>(r) >= 0)
// The exact opposite of ZEL_SUCCEEDED. It is false for sFalse, so early returns built on it let
// that result through.
#define ZEL_FAILED(r) (static_cast<::zel::result_t>(r) < 0)
