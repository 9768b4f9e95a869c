// The trace settings kept in the host's persistent storage.
#pragma once

#include <cstdint>

#include "vq/common/controllers/trace_controller.h"
#include "zel/rtl/object.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"

namespace vq::common::controllers {

// Offers callers ITraceControllerLegacy alone; the other bases keep the locator and supply the
// tracer and the storage that GetSettings works with.
class TraceController : public ITraceControllerLegacy,
                        public zel::ServiceLocatorProvider,
                        public zel::InterfaceProvider<zel::ITracer, zel::IPersistentStorage> {
public:
    using Interfaces = zel::object::Ifaces<ITraceControllerLegacy>;
    // The id under which the module's first factory table lists this class.
    static constexpr zel::clsid_t ClassId = kTraceControllerClassId;

    explicit TraceController(zel::IServiceLocator* locator);

    // A failed storage read is returned to the caller; the method puts in no default of its own.
    zel::result_t ZEL_CALL GetSettings(bool* enabled, std::uint32_t* level) override;

private:
    zel::ITracer* GetTracer() const noexcept { return Service<zel::ITracer>(); }
    template <class I>
    I* Get() const noexcept {
        return Service<I>();
    }
};

} // namespace vq::common::controllers
