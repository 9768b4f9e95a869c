/*
 * Each request passes through zel::Boundary, which gets the tracer and a prefix naming the method,
 * and is then handed to the logic object, whose queuing result is returned.
 */
#include "shutdown_controller.h"

#include "zel/rtl/check.h"

namespace vq::common::controllers {

// The logic has to be owned by a shared_ptr before its first request: its queuing calls
// shared_from_this, which throws std::bad_weak_ptr on an object that no shared_ptr owns.
ShutdownController::ShutdownController(zel::IServiceLocator* locator)
    : ServiceProvider(locator), m_logic(std::make_shared<ShutdownControllerLogic>(locator)) {}

zel::result_t ZEL_CALL ShutdownController::ShutdownProduct() {
    return zel::Boundary(GetTracer(), "vq::common::controllers::ShutdownController::ShutdownProduct: ", [&] {
        return m_logic->ShutdownProduct();
    });
}

zel::result_t ZEL_CALL ShutdownController::RestartProduct() {
    return zel::Boundary(GetTracer(), "vq::common::controllers::ShutdownController::RestartProduct: ", [&] {
        return m_logic->RestartProduct();
    });
}

zel::result_t ZEL_CALL ShutdownController::RebootSystem() {
    return zel::Boundary(GetTracer(), "vq::common::controllers::ShutdownController::RebootSystem: ", [&] {
        return m_logic->RequestRebootSystem();
    });
}

} // namespace vq::common::controllers
