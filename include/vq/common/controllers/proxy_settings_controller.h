// Reading and changing the proxy settings of the host's network services.
#pragma once

#include "network_services/proxy_settings.h"
#include "zel/rtl/iobject.h"

namespace vq::common::controllers {

// Served by zelGetObjectFactory.
inline constexpr zel::clsid_t kProxySettingsControllerClassId = 0x1f2bbdb6;

struct IProxySettingsController : zel::IObject {
    static constexpr zel::iid_t IID = 0x64c98370;
    // The settings the host stores for the proxy settings provider.
    virtual zel::result_t ZEL_CALL
    GetProxySettings(network_services::ProxySettingsProviderSettings* settings) = 0;
    // Applies the settings to the live provider, stores them and announces the change; stops at
    // the first step that fails, without undoing the earlier ones.
    virtual zel::result_t ZEL_CALL
    SetProxySettings(const network_services::ProxySettingsProviderSettings& settings) = 0;
};

} // namespace vq::common::controllers
