// Proxy settings: read from the host's stored service settings; written to the live provider,
// the stored settings and announced through the network-settings event.
#pragma once

#include "app_core/facade/service_manager.h"
#include "network_services/proxy_settings.h"
#include "tln/network_settings_event.h"
#include "vq/common/controllers/proxy_settings_controller.h"
#include "zel/rtl/object.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"

namespace vq::common::controllers {

// Implements IProxySettingsController on top of the services named in its ServiceProvider list.
// Reading needs the service manager, while writing also uses the proxy provider and the
// network-settings event. The class declares no data members of its own, so a call works on what
// those services hold at that moment.
class ProxySettingsController
    : public IProxySettingsController,
      public zel::ServiceLocatorProvider,
      public zel::ServiceProvider<zel::ITracer, zel::IAllocator, zel::IPersistentStorage,
                                  app_core::facade::IServiceManager, network_services::IProxySettingsProvider,
                                  tln::INetworkSettingsEvent> {
public:
    using Interfaces = zel::object::Ifaces<IProxySettingsController>;
    static constexpr zel::clsid_t ClassId = kProxySettingsControllerClassId;

    explicit ProxySettingsController(zel::IServiceLocator* locator);

    zel::result_t ZEL_CALL
    GetProxySettings(network_services::ProxySettingsProviderSettings* settings) override;
    zel::result_t ZEL_CALL
    SetProxySettings(const network_services::ProxySettingsProviderSettings& settings) override;

private:
    // The methods use it for the service manager, the proxy provider and the event, which are all
    // in the ServiceProvider list above.
    template <class I>
    I* Get() const noexcept {
        return Service<I>();
    }

    // The body of SetProxySettings, which runs it inside zel::Boundary.
    zel::result_t SetProxySettingsImpl(const network_services::ProxySettingsProviderSettings& settings);
};

} // namespace vq::common::controllers
