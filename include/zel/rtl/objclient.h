// Client side of the object model: host services by interface id and checked queries.
#pragma once

#include "zel/rtl/comptr.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/iobject.h"

namespace zel {

namespace detail {
// The location recorded by the throwing helpers.
inline constexpr const char* kObjClientFile = "include\\zel\\rtl\\objclient";
inline constexpr int kGetInterfaceLine = 55;
inline constexpr int kQueryInterfaceLine = 92;
} // namespace detail

// A new reference to the host service for I::IID, or the locator's result code with a null
// `out`. A locator that reports success without an object counts as not answering.
template <class I>
result_t GetInterface(IServiceLocator* locator, I** out) noexcept {
    if (!out) return eInvalidArgument;
    *out = nullptr;
    if (!locator) return eInvalidArgument;
    result_t result = locator->GetInterface(I::IID, 0, reinterpret_cast<void**>(out));
    if (ZEL_SUCCEEDED(result) && !*out) result = eNoInterface;
    if (ZEL_FAILED(result)) *out = nullptr;
    return result;
}

// Fetches each service in order; the first failure is returned and later ones are not asked for.
template <class... I>
result_t GetInterfaces(IServiceLocator* locator, ComPtr<I>&... services) noexcept {
    result_t result = sOk;
    (void)((result = GetInterface(locator, services.Ref()), ZEL_SUCCEEDED(result)) && ...);
    return result;
}

// As GetInterface, throwing GetInterfaceException with the locator's code on failure.
template <class I>
void GetInterfaceOrThrow(IServiceLocator* locator, I** out) {
    const result_t result = GetInterface(locator, out);
    if (ZEL_FAILED(result))
        throw GetInterfaceException(I::IID, detail::kObjClientFile, detail::kGetInterfaceLine, result);
}

template <class I>
ComPtr<I> GetInterfaceOrThrow(IServiceLocator* locator) {
    ComPtr<I> service;
    GetInterfaceOrThrow(locator, service.Ref());
    return service;
}

// Queries `from` for I, throwing BadQueryInterfaceException when it does not answer.
template <class I, class From>
void QueryInterfaceOrThrow(From* from, I** out) {
    result_t result = eInvalidArgument;
    if (out) {
        *out = nullptr;
        if (from) result = from->QueryInterface(I::IID, reinterpret_cast<void**>(out));
        if (ZEL_SUCCEEDED(result) && !*out) result = eNoInterface;
        if (ZEL_FAILED(result)) *out = nullptr;
    }
    if (ZEL_FAILED(result))
        throw BadQueryInterfaceException(I::IID, detail::kObjClientFile, detail::kQueryInterfaceLine);
}

template <class I, class From>
void QueryInterfaceOrThrow(const ComPtr<From>& from, I** out) {
    QueryInterfaceOrThrow(from.Get(), out);
}

template <class I, class From>
ComPtr<I> QueryInterfaceOrThrow(const ComPtr<From>& from) {
    ComPtr<I> result;
    QueryInterfaceOrThrow(from.Get(), result.Ref());
    return result;
}

} // namespace zel
