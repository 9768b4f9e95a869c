/*
 * Resolves references of the form "%NAME%" to values, looking in the product's registry key first
 * and in the host's environment second. GetEnvironment hands out a new EnvironmentAggregator,
 * which owns a RegistryEnvironment and, when the locator has one, the host's environment. The
 * product key is read once, when the RegistryEnvironment is built, and serves its later lookups.
 */
#include "environment_provider_impl.h"

#include <string_view>

#include "app_core/product/product_info.h"
#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"
#include "zel/storage/values.h"
#include "zel/system/utf.h"

namespace vq::common::providers {

EnvironmentProvider::EnvironmentProvider(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), ServiceProvider(locator) {
    ZEL_TRACE_ENTRY(GetTracer(), "vq::common::providers::EnvironmentProvider::EnvironmentProvider");
}

zel::result_t ZEL_CALL EnvironmentProvider::GetEnvironment(zel::IEnvironment** environment) {
    if (!environment) return zel::eInvalidArgument;
    // Building the aggregator throws when the registry or the product information cannot be
    // obtained; *environment is then not assigned. On success Detach passes the reference to the
    // caller, who must release it.
    return zel::Boundary(GetTracer(), "vq::common::providers::EnvironmentProvider::GetEnvironment: ", [&] {
        *environment = zel::CreateRefCountedObject<EnvironmentAggregator>(GetServiceLocator()).Detach();
        return zel::sOk;
    });
}

RegistryEnvironment::RegistryEnvironment(zel::IServiceLocator* locator) {
    zel::GetInterfaceOrThrow(locator, m_registry.Ref());
    zel::ComPtr<app_core::product::IProductInfoProvider> infoProvider;
    ZEL_THROW_IF_FAILED(zel::GetInterface(locator, infoProvider.Ref()));
    // Without the product's key there is nothing to look in: a half-filled record would send the
    // lookups to the top of the registry.
    app_core::product::ProductInfo productInfo;
    ZEL_THROW_IF_FAILED(infoProvider->GetProductInfo(&productInfo));
    m_productKey.assign(productInfo.productRegistryKey.view());
}

// Writes *value only after the read has succeeded, so a failed try under one key leaves it
// untouched for the next.
zel::result_t RegistryEnvironment::ReadValue(const std::string& keyPath, const char* name,
                                             zel::types::wstring_t* value) const {
    zel::ComPtr<zel::IPersistentStorage> key;
    const zel::result_t opened = m_registry->OpenRegistryStorage(keyPath.c_str(), key.Ref());
    if (ZEL_FAILED(opened)) return opened;
    // An open that succeeds without yielding a storage counts as a missing key.
    if (!key) return zel::eNotFound;
    zel::types::wstring_t read;
    const zel::result_t result = zel::storage::GetValue(key.Get(), name, read);
    if (ZEL_FAILED(result)) return result;
    value->assign(read.view());
    return zel::sOk;
}

zel::result_t ZEL_CALL RegistryEnvironment::ExpandEnvironmentVars(const char16_t* text,
                                                                  zel::types::wstring_t* value) {
    if (!text || !value) return zel::eInvalidArgument;
    try {
        // "%NAME%" names NAME: the first and the last character are dropped.
        const std::u16string_view reference(text);
        // "%TEMP%" has 6 characters, so substr(1, 4) gives "TEMP"; "%%" gives an empty name. Below
        // 2 characters, size() - 2 would wrap around.
        const std::u16string_view wideName =
            reference.size() < 2 ? std::u16string_view() : reference.substr(1, reference.size() - 2);
        // The empty name would read a key's default value, which is no variable.
        if (wideName.empty()) return zel::eNotFound;
        const std::string name = zel::system::Utf16ToUtf8(wideName);

        std::string debugKey = m_productKey;
        // Both "A\B" and "A\B\" lead to "A\B\Debug"; an empty product key gives plain "Debug".
        if (!debugKey.empty() && debugKey.back() != '\\' && debugKey.back() != '/') debugKey += '\\';
        debugKey += "Debug";

        // A value under Debug overrides one of the same name in the product key. Any failure here,
        // not just a missing value, moves on to the product key.
        if (ZEL_SUCCEEDED(ReadValue(debugKey, name.c_str(), value))) return zel::sOk;
        if (ZEL_SUCCEEDED(ReadValue(m_productKey, name.c_str(), value))) return zel::sOk;
        return zel::eNotFound;
    } catch (...) {
        return zel::ResultFromCurrentException();
    }
}

EnvironmentAggregator::EnvironmentAggregator(zel::IServiceLocator* locator)
    : m_registry(zel::CreateRefCountedObject<RegistryEnvironment>(locator)) {
    // The host's environment is optional: without it the registry is the only source.
    static_cast<void>(zel::GetInterface(locator, m_host.Ref()));
}

zel::result_t ZEL_CALL EnvironmentAggregator::ExpandEnvironmentVars(const char16_t* text,
                                                                    zel::types::wstring_t* value) {
    if (!text || !value) return zel::eInvalidArgument;
    // Any result but sOk, errors included, falls through to the host.
    if (m_registry->ExpandEnvironmentVars(text, value) == zel::sOk) return zel::sOk;
    if (!m_host) return zel::eNotFound;
    try {
        // The host writes to a local string, so the caller's value stays unchanged when the host
        // fails or returns "%NAME%" as it was.
        zel::types::wstring_t expanded;
        const zel::result_t result = m_host->ExpandEnvironmentVars(text, &expanded);
        if (ZEL_FAILED(result)) return result;
        // A host gives a reference it does not know back as written.
        if (expanded.view() == std::u16string_view(text)) return zel::eNotFound;
        value->assign(expanded.view());
        return zel::sOk;
    } catch (...) {
        return zel::ResultFromCurrentException();
    }
}

} // namespace vq::common::providers
