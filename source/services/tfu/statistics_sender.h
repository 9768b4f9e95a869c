// The library's IStatisticsSender: asks the host's send checker whether and how a record is to
// be sent, and sends it through the record sender the checker hands out.
#pragma once

#include <mutex>

#include "bl/statistics/statistics_services.h"
#include "vq/services/tfu/statistics_sender.h"
#include "zel/rtl/creation_context.h"
#include "zel/rtl/object.h"
#include "zel/rtl/serialization.h"

namespace vq::service::tfu {

class StatisticsSender : public IStatisticsSender,
                         public zel::TracerProvider,
                         public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<IStatisticsSender>;

    static constexpr zel::clsid_t ClassId = ClsidStatisticsSender;

    explicit StatisticsSender(const zel::DirectCreationContext& context);

    zel::result_t ZEL_CALL Send(const bl::product_update::ProductUpdateEvent& updateEvent) override;

private:
    // Fetches the information provider once; it is kept for the object's life.
    zel::result_t InitializeIfNeeded();

    std::mutex m_lock;
    zel::ComPtr<bl::statistics::IStatisticsInfoProvider> m_statisticsInfoProvider;
};

// Sends one record: created for one Send and released after it.
class OnceStatisticsSender : public zel::IObject,
                             public zel::TracerProvider,
                             public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<zel::IObject>;

    OnceStatisticsSender(zel::IServiceLocator* locator, zel::ITracer* tracer);

    zel::result_t Send(const bl::product_update::ProductUpdateEvent& updateEvent);

    // The record's descriptor: `builtIn` when present, else the one the host registered for
    // the record's identifier.
    zel::result_t GetEventDescriptor(const zel::SerObjDescriptor* builtIn, const zel::SerObjDescriptor** out);

private:
    zel::result_t Initialize();

    zel::ComPtr<bl::statistics::IStatisticsRecordSender> m_statisticsSender;
};

} // namespace vq::service::tfu
