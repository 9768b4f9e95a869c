/*
 * Fills the caller's value from the host's time source or, failing that, from the system clock,
 * with a single result code deciding between them.
 */
#include "trusted_time_provider.h"

#include "zel/rtl/objclient.h"
#include "zel/services/trusted_time.h"
#include "zel/system/clock.h"

namespace vq::services::trusted_time_provider {

TrustedTimeProvider::TrustedTimeProvider(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), ServiceProvider(locator) {}

zel::result_t ZEL_CALL TrustedTimeProvider::GetTime(std::uint64_t* time) {
    // The fallback writes the value itself, so it needs somewhere to write it.
    if (time == nullptr) return zel::eInvalidArgument;
    zel::ComPtr<zel::ITrustedTimeSource> source;
    zel::result_t result = zel::GetInterface(GetServiceLocator(), source.Ref());
    if (ZEL_SUCCEEDED(result)) result = source->GetTime(time);
    // `result` comes from the lookup or, if that succeeded, from the source. Other failures are
    // returned, not covered up with the system clock.
    if (result == zel::eNoInterface) {
        *time = zel::system::GetSystemTimeAsFileTime();
        return zel::sOk;
    }
    return result;
}

} // namespace vq::services::trusted_time_provider
