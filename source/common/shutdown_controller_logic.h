// What the shutdown controller does: every request is queued to a private pool and carried out
// there; only the queuing result reaches the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "vq/common/helpers/service_status_notifier.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"
#include "zel/services/thread_pool.h"
#include "zel/services/tracer.h"

namespace vq::common::controllers {

// Always owned through a std::shared_ptr: each queued action holds one, so no action runs on a
// destroyed logic.
class ShutdownControllerLogic : public helpers::IServiceStatusListener,
                                public std::enable_shared_from_this<ShutdownControllerLogic> {
public:
    // Throws GetInterfaceException without a tracer, and CheckResultFailedException when the
    // thread pool factory is missing or cannot create the pool.
    explicit ShutdownControllerLogic(zel::IServiceLocator* locator);
    virtual ~ShutdownControllerLogic();

    ShutdownControllerLogic(const ShutdownControllerLogic&) = delete;
    ShutdownControllerLogic& operator=(const ShutdownControllerLogic&) = delete;

    // Queue the stop, the restart or the reboot; sOk once queued.
    zel::result_t ShutdownProduct();
    zel::result_t RestartProduct();
    zel::result_t RequestRebootSystem();

    // From the notifier of a deferred stop: the loader can now stop the product.
    void OnStatusChanged(std::uint32_t status) override;

    zel::IServiceLocator* GetServiceLocator() const noexcept { return m_locator.Get(); }

private:
    template <class Action>
    zel::result_t Queue(Action body);

    // The actions, on pool threads.
    zel::result_t StopProduct(bool restart);
    zel::result_t RebootAction();

    zel::result_t RebootSystem();
    zel::result_t ShutdownService();
    zel::result_t ShutdownServiceDeferred();
    zel::result_t RunProduct();

    zel::ComPtr<zel::ITracer> m_tracer;
    zel::ComPtr<zel::IServiceLocator> m_locator;
    zel::ComPtr<zel::IThreadPool> m_threadPool;
    std::mutex m_notifierLock; // guards m_notifier only; never held while one is destroyed
    std::unique_ptr<helpers::IServiceStatusNotifier> m_notifier;
};

} // namespace vq::common::controllers
