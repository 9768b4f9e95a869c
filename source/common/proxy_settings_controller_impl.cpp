/*
 * Reads the proxy settings through the service manager and writes them in a fixed order. A write
 * drops the provider's cache, hands the new settings to the live provider, updates the stored copy
 * and finally raises the network-settings event. Each step runs only if the one before it
 * succeeded, and the first failure is returned to the caller. Reading involves neither the
 * provider nor the event.
 */
#include "proxy_settings_controller_impl.h"

#include <cstdint>

#include "app_core/facade/settings_modifier.h"
#include "zel/rtl/check.h"
#include "zel/rtl/trace.h"

namespace vq::common::controllers {

namespace {

using zel::result_t;

// The check records name these two calls as the product writes them, with the revision and the
// modifier as values; here they go to the service manager by pointer.
constexpr const char* kGetServiceSettingsText =
    "Get<app_core::facade::IServiceManager>()->GetServiceSettings2( "
    "network_services::CLSID_ProxySettingsProvider, zel::anyptr_t<void>(&settings), revision)";
constexpr const char* kUpdateServiceSettingsText =
    "Get<app_core::facade::IServiceManager>()->UpdateServiceSettings( "
    "network_services::CLSID_ProxySettingsProvider, app_core::facade::service_request_initiator::User, "
    "app_core::facade::MakeSettingsModifier([settings](network_services::ProxySettingsProviderSettings& "
    "settingsToUpdate) -> result_t { settingsToUpdate = settings; return zel::sOk; }), revision)";

} // namespace

ProxySettingsController::ProxySettingsController(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), ServiceProvider(locator) {}

result_t ZEL_CALL
ProxySettingsController::GetProxySettings(network_services::ProxySettingsProviderSettings* settings) {
    ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "IProxySettingsController::GetProxySettings";
    if (!settings) return zel::eInvalidArgument;
    std::uint32_t revision = 0; // the host's count of changes; not needed here
    const result_t result = zel::check::Succeeded(
        GetTracer(),
        Get<app_core::facade::IServiceManager>()->GetServiceSettings2(
            network_services::CLSID_ProxySettingsProvider, zel::anyptr_t<void>(settings), &revision),
        __FILE__, __LINE__, kGetServiceSettingsText);
    // Other success codes are flattened to sOk, so the caller sees either sOk or the failure
    // itself.
    return ZEL_FAILED(result) ? result : zel::sOk;
}

result_t ZEL_CALL
ProxySettingsController::SetProxySettings(const network_services::ProxySettingsProviderSettings& settings) {
    return zel::Boundary(GetTracer(), "vq::common::controllers::ProxySettingsController::SetProxySettings: ",
                         [&] { return SetProxySettingsImpl(settings); });
}

result_t ProxySettingsController::SetProxySettingsImpl(
    const network_services::ProxySettingsProviderSettings& settings) {
    zel::trace::Write(GetTracer(), zel::trace::kInfo,
                      "vq::common::controllers::ProxySettingsController::SetProxySettings", " ",
                      settings.mode, " ", settings.address, ":", settings.port);

    // Holds the provider for the whole update. The cache and setter interfaces used below are both
    // queried from this one object, so they act on the same provider.
    const zel::ComPtr<network_services::IProxySettingsProvider> proxySettingProvider(
        Get<network_services::IProxySettingsProvider>());

    // The cache goes first: the provider must not keep serving what it derived from the old settings.
    zel::ComPtr<network_services::IProxySettingsCacheInvalidate> cacheInvalidate;
    ZEL_RETURN_IF_FAILED(GetTracer(), proxySettingProvider.QueryInterface(cacheInvalidate.Ref()));
    ZEL_RETURN_IF_FAILED(GetTracer(), cacheInvalidate->InvalidateCache());

    zel::ComPtr<network_services::IProxySettingsProviderSetter> proxySettingsProviderSetter;
    // If the provider has no setter interface, the call ends here with the cache already dropped
    // but no setting changed.
    ZEL_RETURN_IF_FAILED(GetTracer(), proxySettingProvider.QueryInterface(proxySettingsProviderSetter.Ref()));
    // The live provider takes the settings before they are stored, so a failure further down is
    // returned with the provider already switched.
    ZEL_RETURN_IF_FAILED(GetTracer(), proxySettingsProviderSetter->SetSettings(&settings));

    // The modifier keeps its own copy: the service manager may run it after this call returns.
    const auto modifier = app_core::facade::MakeSettingsModifier(
        [settings](network_services::ProxySettingsProviderSettings& settingsToUpdate) -> result_t {
            // Replaces the settings as a whole: whatever values the service manager passes in are
            // overwritten, not merged.
            settingsToUpdate = settings;
            return zel::sOk;
        });
    std::uint32_t revision = 0;
    const result_t updated = zel::check::Succeeded(
        GetTracer(),
        Get<app_core::facade::IServiceManager>()->UpdateServiceSettings(
            network_services::CLSID_ProxySettingsProvider, app_core::facade::service_request_initiator::User,
            modifier.Get(), &revision),
        __FILE__, __LINE__, kUpdateServiceSettingsText);
    // Returning here also skips the event, so no change is announced when the stored copy was not
    // updated.
    if (ZEL_FAILED(updated)) return updated;

    // Raised last, so that a receiver that reads the settings back finds the new ones both in the
    // provider and in the store. A failure of the event itself also becomes the result of the
    // call.
    ZEL_RETURN_IF_FAILED(GetTracer(), Get<tln::INetworkSettingsEvent>()->OnNetworkSettingsChanged());
    return zel::sOk;
}

} // namespace vq::common::controllers
