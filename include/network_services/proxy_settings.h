// The proxy settings of the host's network services and the provider that applies them.
#pragma once

#include <cstdint>

#include "zel/rtl/anyptr.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/types.h"

namespace network_services {

// The service whose settings hold the proxy settings.
inline constexpr zel::clsid_t CLSID_ProxySettingsProvider = 0x38255634;

// Passed through whole by the library; only the first member, the address and the port are
// read (for traces). The other members are the host's.
struct ProxySettingsProviderSettings {
    std::uint32_t mode = 0;
    zel::types::wstring_t address;
    std::uint16_t port = 0;
    std::uint32_t reserved1 = 0;
    zel::types::wstring_t reserved2;
    zel::types::wstring_t reserved3;
    zel::types::vector_t<zel::types::wstring_t> reserved4;
    zel::types::vector_t<zel::types::wstring_t> reserved5;
    std::uint32_t reserved6 = 0;
    bool reserved7 = false;
    bool reserved8 = false;
    std::uint32_t reserved9 = 0;
    std::uint32_t reserved10 = 0;
    std::uint32_t reserved11 = 0;
    std::uint32_t reserved12 = 0;

    friend bool operator==(const ProxySettingsProviderSettings&,
                           const ProxySettingsProviderSettings&) = default;
};

// The live proxy settings of the host's network services.
struct IProxySettingsProvider : zel::IObject {
    static constexpr zel::iid_t IID = 0x51a90c01; // our host's id
    virtual zel::result_t ZEL_CALL GetSettings(ProxySettingsProviderSettings* settings) = 0;
};

// Offered by the provider: forget what it derived from the settings it applies.
struct IProxySettingsCacheInvalidate : zel::IObject {
    static constexpr zel::iid_t IID = 0x8a7079f3;
    virtual zel::result_t ZEL_CALL InvalidateCache() = 0;
};

// Offered by the provider: apply new settings at once.
struct IProxySettingsProviderSetter : zel::IObject {
    static constexpr zel::iid_t IID = 0x00bf4877;
    virtual zel::result_t ZEL_CALL SetSettings(const ProxySettingsProviderSettings* settings) = 0;
};

} // namespace network_services

template <>
struct zel::TypeId<network_services::ProxySettingsProviderSettings> {
    static constexpr std::uint32_t value = 0x9b81245b;
};
