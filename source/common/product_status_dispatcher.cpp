/*
 * Passes each product event on by calling the same method on the subscribers through the
 * dispatcher base's Notify, then reports success to the sender.
 */
#include "product_status_dispatcher.h"

#include "zel/rtl/trace.h"

namespace vq::common {

ProductStatusDispatcher::ProductStatusDispatcher(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), InterfaceProvider(locator) {
    ZEL_TRACE_ENTRY(GetTracer(), "vq::common::ProductStatusDispatcher::ProductStatusDispatcher");
}

zel::result_t ZEL_CALL ProductStatusDispatcher::OnProductFailed(std::uint32_t first, std::uint32_t second) {
    ZEL_TRACE_ENTRY(GetTracer(), "vq::common::ProductStatusDispatcher::OnProductFailed");
    Notify(&IProductStatusChangeNotification::OnProductFailed, first, second);
    // Nothing from the subscribers is passed back: once Notify returns, the sender gets sOk.
    return zel::sOk;
}

zel::result_t ZEL_CALL ProductStatusDispatcher::OnProductInitialized() {
    ZEL_TRACE_ENTRY(GetTracer(), "vq::common::ProductStatusDispatcher::OnProductInitialized");
    Notify(&IProductStatusChangeNotification::OnProductInitialized);
    return zel::sOk;
}

} // namespace vq::common
