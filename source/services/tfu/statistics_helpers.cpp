/*
 * Sends one update result through services found in the given locator. Permission is asked first,
 * so when statistics are disabled no event is filled and no sender is looked up. Otherwise the
 * provider fills the event, the caller's values overwrite three of its fields, and the sender gets
 * the result. The steps share the boundary's lambda, and a failed lookup, fill or send ends it
 * early.
 */
#include "statistics_helpers.h"

#include <utility>

#include "bl/statistics/statistics_services.h"
#include "vq/services/tfu/statistics_sender.h"
#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/trace.h"

namespace vq::service::tfu {

zel::result_t SendStatistics(zel::ComPtr<zel::IServiceLocator> serviceLocator,
                             zel::ComPtr<zel::ITracer> tracer, std::uint32_t eventType,
                             std::uint32_t errorCategory, zel::result_t overallResult) {
    // Our own references, gone when this returns.
    const zel::ComPtr<zel::IServiceLocator> locator = std::move(serviceLocator);
    const zel::ComPtr<zel::ITracer> tr = std::move(tracer);
    zel::IServiceLocator* const sl = locator.Get();

    return zel::Boundary(tr, "vq::service::tfu::SendStatistics: ", [&]() -> zel::result_t {
        ZEL_TRACE(tr, zel::trace::kInfo)
            << "Send tfu statistics. type:" << bl::product_update::EventTypeName(eventType)
            << " category:" << bl::product_update::ErrorCategoryName(errorCategory)
            << " errorCode:" << static_cast<std::uint32_t>(overallResult);

        zel::ComPtr<bl::statistics::IStatisticsInfoProvider> statisticsInfoProvider;
        ZEL_RETURN_IF_FAILED(tr, zel::GetInterface(sl, statisticsInfoProvider.Ref()));

        // Any answer but sOk ends here, a failure code included: the caller then gets sFalse,
        // whereas StatisticsSender::Send returns such a failure as it is.
        if (statisticsInfoProvider->IsAllowed() != zel::sOk) {
            ZEL_TRACE(tr, zel::trace::kInfo) << "TFU statistics disabled";
            return zel::sFalse;
        }

        ProductUpdateEvent updateEvent;
        ZEL_RETURN_IF_FAILED(tr, statisticsInfoProvider->FillInfo(updateEvent));
        // After FillInfo, so the caller's values always win.
        updateEvent.eventType = eventType;
        updateEvent.errorCategory = errorCategory;
        updateEvent.errorCode = static_cast<std::uint32_t>(overallResult);

        // Looked up last, so a locator without a sender causes an error only while statistics are
        // enabled.
        zel::ComPtr<IStatisticsSender> statisticsSender;
        ZEL_RETURN_IF_FAILED(tr, zel::GetInterface(sl, statisticsSender.Ref()));
        ZEL_RETURN_IF_FAILED(tr, statisticsSender->Send(updateEvent));
        return zel::sOk;
    });
}

} // namespace vq::service::tfu
