/*
 * Answers a query for the trace settings by reading the enabled flag and the level from persistent
 * storage on each call, with no copy kept in the object.
 */
#include "trace_controller_impl.h"

#include "persistent_value_names.h"
#include "zel/rtl/check.h"
#include "zel/rtl/trace.h"
#include "zel/storage/values.h"

namespace vq::common::controllers {

TraceController::TraceController(zel::IServiceLocator* locator)
    : zel::ServiceLocatorProvider(locator), InterfaceProvider(locator) {}

zel::result_t ZEL_CALL TraceController::GetSettings(bool* enabledOut, std::uint32_t* levelOut) {
    ZEL_TRACE(GetTracer(), zel::trace::kInfo) << "vq::common::controllers::TraceController::GetSettings";
    // A null in either pointer is refused before the storage is read.
    if (!enabledOut || !levelOut) return zel::eInvalidArgument;
    bool& enabled = *enabledOut;
    std::uint32_t& level = *levelOut;
    ZEL_RETURN_IF_FAILED(GetTracer(), zel::storage::GetValue(Get<zel::IPersistentStorage>(),
                                                             constants::TraceEnabledValueName, enabled));
    // If this second read fails, the caller's flag may already have been overwritten, so the
    // outputs count only on success.
    ZEL_RETURN_IF_FAILED(GetTracer(), zel::storage::GetValue(Get<zel::IPersistentStorage>(),
                                                             constants::TraceLevelValueName, level));
    return zel::sOk;
}

} // namespace vq::common::controllers
