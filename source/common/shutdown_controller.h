// The shutdown controller object: the three requests of IShutdownController, forwarded to the
// logic that queues and carries them out.
#pragma once

#include <memory>

#include "shutdown_controller_logic.h"
#include "vq/common/controllers/shutdown_controller.h"
#include "zel/rtl/object.h"
#include "zel/services/tracer.h"

namespace vq::common::controllers {

class ShutdownController : public IShutdownController,
                           public zel::ServiceProvider<zel::ITracer, zel::IAllocator> {
public:
    using Interfaces = zel::object::Ifaces<IShutdownController>;
    static constexpr zel::clsid_t ClassId = kShutdownControllerClassId;

    // Throws what the logic's construction throws.
    explicit ShutdownController(zel::IServiceLocator* locator);

    zel::result_t ZEL_CALL ShutdownProduct() override;
    zel::result_t ZEL_CALL RestartProduct() override;
    zel::result_t ZEL_CALL RebootSystem() override;

private:
    // Shared with the queued actions, which may outlive this object.
    std::shared_ptr<ShutdownControllerLogic> m_logic;
};

} // namespace vq::common::controllers
