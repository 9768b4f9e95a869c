// Fan-out of the product's failure and initialisation events to every subscribed component.
#pragma once

#include <cstdint>

#include "vq/common/product_status.h"
#include "zel/rtl/dispatcher.h"
#include "zel/rtl/object.h"
#include "zel/services/tracer.h"

namespace vq::common {

// Stands between the sender of product status events and their receivers. The sender calls it
// through IProductStatusChangeNotification, and the EventDispatcher base, built on the
// subscription interface, supplies the Notify that the overrides use to pass a call on. Both
// interfaces are listed in Interfaces, so one object serves either side.
class ProductStatusDispatcher : public IProductStatusChangeNotification,
                                public zel::EventDispatcher<IProductStatusChangeNotificationSubscription,
                                                            IProductStatusChangeNotification>,
                                public zel::ServiceLocatorProvider,
                                public zel::InterfaceProvider<zel::ITracer> {
public:
    using Interfaces =
        zel::object::Ifaces<IProductStatusChangeNotification, IProductStatusChangeNotificationSubscription>;
    static constexpr zel::clsid_t ClassId = kProductStatusDispatcherClassId;

    explicit ProductStatusDispatcher(zel::IServiceLocator* locator);

    zel::result_t ZEL_CALL OnProductFailed(std::uint32_t first, std::uint32_t second) override;
    zel::result_t ZEL_CALL OnProductInitialized() override;

private:
    // Fetches the tracer from the InterfaceProvider base, whose list names ITracer alone.
    zel::ITracer* GetTracer() const noexcept { return Service<zel::ITracer>(); }
};

} // namespace vq::common
