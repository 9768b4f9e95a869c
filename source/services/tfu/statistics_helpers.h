// Reporting a completed TFU process to the host's statistics services.
#pragma once

#include <cstdint>

#include "bl/product_update/product_update_event.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"
#include "zel/services/tracer.h"

namespace vq::service::tfu {

using bl::product_update::ProductUpdateEvent;

// Fills a ProductUpdateEvent through the host's information provider, sets the three given
// values and hands it to the IStatisticsSender of the locator. Returns 1 when the host says
// statistics are disabled. Both references are released before it returns.
zel::result_t SendStatistics(zel::ComPtr<zel::IServiceLocator> serviceLocator,
                             zel::ComPtr<zel::ITracer> tracer, std::uint32_t eventType,
                             std::uint32_t errorCategory, zel::result_t overallResult);

// The same with the caller's raw pointers; the function takes its own references.
inline zel::result_t SendStatistics(zel::IServiceLocator* serviceLocator, zel::ITracer* tracer,
                                    std::uint32_t eventType, std::uint32_t errorCategory,
                                    zel::result_t overallResult) {
    return SendStatistics(zel::ComPtr<zel::IServiceLocator>(serviceLocator),
                          zel::ComPtr<zel::ITracer>(tracer), eventType, errorCategory, overallResult);
}

} // namespace vq::service::tfu
