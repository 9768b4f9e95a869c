// The library's trusted time: the host's trusted time source, or the system clock when the host
// has none.
#pragma once

#include <cstdint>

#include "vq/services/trusted_time_provider.h"
#include "zel/rtl/object.h"
#include "zel/services/tracer.h"

namespace vq::services::trusted_time_provider {

class TrustedTimeProvider : public ITrustedTimeProvider,
                            public zel::ServiceLocatorProvider,
                            public zel::ServiceProvider<zel::ITracer, zel::IAllocator> {
public:
    using Interfaces = zel::object::Ifaces<ITrustedTimeProvider>;

    explicit TrustedTimeProvider(zel::IServiceLocator* locator);

    // Asks the source again on every call; only a source that is not there (0x80000001, from
    // the lookup or from the source) falls back to the system clock.
    zel::result_t ZEL_CALL GetTime(std::uint64_t* time) override;
};

} // namespace vq::services::trusted_time_provider
