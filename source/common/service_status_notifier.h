// Status notifiers: a worker thread per notifier watches for the product's host side to come up
// (its Windows service running, or the loader's application controller there) and then tells
// the listeners once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "vq/common/helpers/service_status_notifier.h"
#include "vq/loader/application_service_locator.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/iobject.h"
#include "zel/rtl/module_lock.h"
#include "zel/services/tracer.h"
#include "zel/system/service_control.h"
#include "zel/system/sync.h"

namespace vq::common::helpers {

class ServiceStatusNotifierBase : public IServiceStatusNotifier {
public:
    void Subscribe(IServiceStatusListener* listener) override;
    void Unsubscribe(IServiceStatusListener* listener) override;

protected:
    // Calls every listener in list order under the shared lock.
    void NotifyListeners(std::uint32_t status);

private:
    zel::module::ObjectModuleAutoLock m_moduleLock; // given back last
    zel::system::SrwLock m_lock;
    std::vector<IServiceStatusListener*> m_listeners;
};

namespace detail {

// The result of a function run on a thread of its own.
template <class R>
class WorkerFuture {
public:
    // Throws CheckResultFailedException when the thread cannot start.
    void Start(std::function<R()> body);
    // Waits for the function and gives its result.
    R Get();
    zel::system::ThreadId ThreadId() const noexcept { return m_thread.Id(); }

private:
    R m_result{};
    zel::system::Thread m_thread; // joined on destruction
};

// Closes a handle of the service control manager.
struct ScHandleCloser {
    void operator()(zel::system::ScHandle handle) const noexcept { zel::system::CloseServiceHandle(handle); }
};
using ScHandlePtr = std::unique_ptr<zel::system::ServiceControlObject, ScHandleCloser>;

} // namespace detail

// Reports when the named service reaches the running state. The listener given at construction
// is subscribed before the worker starts, so a service that already runs reaches it too.
class ServiceStatusNotifier final : public ServiceStatusNotifierBase {
public:
    // Throws when a handle cannot be opened or the worker cannot start.
    ServiceStatusNotifier(zel::ITracer* tracer, std::u16string_view serviceName,
                          IServiceStatusListener* listener = nullptr);
    ~ServiceStatusNotifier() override;

private:
    std::uint32_t NotifyServiceStatusChangeAsync();
    static void OnServiceStatusChange(zel::system::ServiceNotify* notify);

    zel::ComPtr<zel::ITracer> m_tracer;
    detail::ScHandlePtr m_manager;
    detail::ScHandlePtr m_service;
    zel::system::Event m_event;
    zel::system::ServiceNotify m_notify{}; // valid until the service handle is closed
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_notified{false};
    detail::WorkerFuture<std::uint32_t> m_worker;
};

// Polls once a second until the loader's application controller can be obtained.
class AplicationStatusNotifier final : public ServiceStatusNotifierBase {
public:
    // Throws when the application service locator is missing or the worker cannot start.
    AplicationStatusNotifier(zel::ITracer* tracer, zel::IServiceLocator* locator,
                             IServiceStatusListener* listener = nullptr);
    ~AplicationStatusNotifier() override;

private:
    zel::result_t NotifyApplicationStatusChangeAsync();

    zel::ComPtr<zel::ITracer> m_tracer;
    zel::ComPtr<zel::IServiceLocator> m_locator;
    zel::ComPtr<vq::loader::IApplicationServiceLocator> m_applicationLocator;
    std::atomic<bool> m_stop{false};
    zel::system::Event m_stopEvent; // ends the pause between two lookups at once
    detail::WorkerFuture<zel::result_t> m_worker;
};

// The service notifier for the startup configuration's service when `runAsService` is set, the
// application notifier otherwise; `listener` (may be null) is subscribed before its worker starts.
// Throws CheckResultFailedException when the startup configuration cannot be read, and what the
// notifier's construction throws.
std::unique_ptr<IServiceStatusNotifier> CreateStatusNotifier(zel::IServiceLocator* locator, bool runAsService,
                                                             IServiceStatusListener* listener = nullptr);

} // namespace vq::common::helpers
