// First start detection: the stored "first launch" mark, read when the controller is created and
// cleared when it is destroyed.
#pragma once

#include "vq/common/controllers/first_start_controller.h"
#include "zel/rtl/object.h"
#include "zel/services/tracer.h"

namespace vq::common::controllers {

class FirstStartController : public IFirstStartController,
                             public zel::ServiceLocatorProvider,
                             public zel::ServiceProvider<zel::ITracer, zel::IAllocator> {
public:
    using Interfaces = zel::object::Ifaces<IFirstStartController>;
    static constexpr zel::clsid_t ClassId = kFirstStartControllerClassId;

    explicit FirstStartController(zel::IServiceLocator* locator);
    ~FirstStartController();

    zel::result_t ZEL_CALL IsFirstStart(bool* flag) override;

private:
    // Anything that cannot be read counts as a first start.
    bool m_firstStart = true;
};

} // namespace vq::common::controllers
