/*
 * Waits on a worker thread until a Windows service runs or the loader's shutdown controller
 * appears, and calls the subscribed listeners from that thread. CreateStatusNotifier picks which
 * of the two is watched. The constructors acquire what the worker needs, subscribe the listener
 * and only then start the worker. The destructors set a flag, wake the worker and join it through
 * WorkerFuture::Get. The service variant gets its notification as a callback queued to the worker,
 * so that worker has to wait alertably.
 */
#include "service_status_notifier.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "vq/loader/shutdown_controller.h"
#include "vq/loader/startup_config.h"
#include "zel/rtl/check.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/result.h"
#include "zel/rtl/trace.h"
#include "zel/system/error.h"

namespace vq::common::helpers {

namespace {

namespace trace = zel::trace;
namespace sys = zel::system;

constexpr std::uint32_t kRunning = sys::kServiceRunning;
constexpr const char16_t* kEventName = u"ServiceStatusNotifierEvent";

// The calling thread's last error as a failure code.
zel::result_t LastErrorResult(std::uint32_t error) {
    const zel::result_t result = zel::ResultFromWin32Error(error);
    // Callers hand the result to ZEL_THROW_IF_FAILED after something has gone wrong, so a code
    // that does not map to a failure is replaced to make sure it throws.
    return ZEL_FAILED(result) ? result : zel::eUnexpected;
}

} // namespace

// ---- listeners ----

void ServiceStatusNotifierBase::Subscribe(IServiceStatusListener* listener) {
    std::unique_lock lock(m_lock);
    // Duplicates are kept: a listener added twice is called twice and needs two Unsubscribe calls.
    // Only the raw pointer is stored, so the listener must outlive its subscription.
    m_listeners.push_back(listener);
}

void ServiceStatusNotifierBase::Unsubscribe(IServiceStatusListener* listener) {
    // The exclusive lock waits for a running NotifyListeners to finish. A listener must therefore
    // not subscribe or unsubscribe from inside OnStatusChanged: its own thread holds the shared
    // lock and would wait for itself.
    std::unique_lock lock(m_lock);
    auto found = std::find(m_listeners.begin(), m_listeners.end(), listener);
    if (found != m_listeners.end()) m_listeners.erase(found);
}

void ServiceStatusNotifierBase::NotifyListeners(std::uint32_t status) {
    std::shared_lock lock(m_lock);
    for (IServiceStatusListener* listener : m_listeners) listener->OnStatusChanged(status);
}

// ---- worker ----

namespace detail {

template <class R>
void WorkerFuture<R>::Start(std::function<R()> body) {
    // The thread writes m_result through this, so the future must stay at its address until the
    // thread has ended.
    const bool started = m_thread.Start([this, body = std::move(body)] { m_result = body(); });
    if (!started) ZEL_THROW_IF_FAILED(LastErrorResult(sys::GetLastError()));
}

template <class R>
R WorkerFuture<R>::Get() {
    // The join puts the worker's write to m_result before the read below. With nothing left to
    // join, the stored result is given again, which lets the destructors call Get twice.
    if (m_thread.Joinable()) m_thread.Join(sys::kInfinite);
    return m_result;
}

// The member bodies are in this .cpp, so other files can link only against the result types
// instantiated here.
template class WorkerFuture<std::uint32_t>;
template class WorkerFuture<zel::result_t>;

} // namespace detail

// ---- service notifier ----

ServiceStatusNotifier::ServiceStatusNotifier(zel::ITracer* tracer, std::u16string_view serviceName,
                                             IServiceStatusListener* listener)
    : m_tracer(tracer) {
    std::uint32_t error = sys::kErrorSuccess;
    // Later calls may change the thread's last error, so the first failure is saved at once: a 5
    // from OpenSCManager is still reported if creating the event then fails with 6.
    auto keepFirstError = [&error](bool ok) {
        if (!ok && error == sys::kErrorSuccess) error = sys::GetLastError();
    };
    m_manager.reset(
        sys::OpenSCManager(nullptr, sys::kServicesActiveDatabase, sys::kScManagerEnumerateService));
    keepFirstError(m_manager != nullptr);
    if (m_manager) {
        // A string view need not end in a null character, which c_str() guarantees for
        // OpenService.
        const std::u16string name(serviceName);
        m_service.reset(sys::OpenService(m_manager.get(), name.c_str(), sys::kServiceQueryStatus));
        keepFirstError(m_service != nullptr);
    }
    keepFirstError(m_event.Create(true, false, kEventName));
    // The handles opened so far close with their members.
    if (!m_manager || !m_service || !m_event.IsValid()) ZEL_THROW_IF_FAILED(LastErrorResult(error));

    if (listener) Subscribe(listener);
    m_worker.Start([this] { return NotifyServiceStatusChangeAsync(); });
}

ServiceStatusNotifier::~ServiceStatusNotifier() {
    constexpr const char* kName = "vq::common::helpers::ServiceStatusNotifier::~ServiceStatusNotifier";
    // Set before the event and the queued callback: the worker tests this flag as soon as it wakes
    // and would otherwise go back to waiting.
    m_stopping = true;
    const bool signalled = m_event.Set();
    const std::uint32_t error = signalled ? sys::kErrorSuccess : sys::GetLastError();
    // A worker that no longer waits on the event (see the worker) ends through this callback.
    sys::QueueUserApc(m_worker.ThreadId(), [] {});
    if (signalled) {
        ZEL_TRACE(m_tracer, trace::kInfo) << kName << ": action result=" << m_worker.Get();
    } else {
        ZEL_TRACE(m_tracer, trace::kError) << kName << ": getLastError" << error;
    }
    m_worker.Get();
}

void ServiceStatusNotifier::OnServiceStatusChange(sys::ServiceNotify* notify) {
    // The context is the pointer the worker stored before registering. This runs on the worker
    // thread inside its alertable wait, so the loop finds m_notified set when that wait returns.
    auto* self = static_cast<ServiceStatusNotifier*>(notify->context);
    self->NotifyListeners(notify->serviceStatus.currentState);
    self->m_notified = true;
}

std::uint32_t ServiceStatusNotifier::NotifyServiceStatusChangeAsync() {
    ZEL_TRACE_ENTRY(m_tracer, "vq::common::helpers::ServiceStatusNotifier::NotifyServiceStatusChangeAsync");
    m_notify.version = sys::kServiceNotifyStatusChangeVersion;
    m_notify.notifyCallback = &ServiceStatusNotifier::OnServiceStatusChange;
    m_notify.context = this;
    const std::uint32_t status =
        sys::NotifyServiceStatusChange(m_service.get(), sys::kServiceNotifyRunning, &m_notify);
    if (status != sys::kErrorSuccess) {
        ZEL_TRACE(m_tracer, trace::kError) << "NotifyServiceStatusChange: status=" << status;
        return status;
    }
    // Every notifier of the process opens the same named event, and one that goes away signals
    // it for all. Until its own notifier stops, a worker that finds the event signalled waits
    // for callbacks alone: the notification, or the wake-up its notifier's destructor queues.
    bool eventTaken = false;
    for (;;) {
        const std::uint32_t result =
            eventTaken ? sys::SleepEx(sys::kInfinite, true) : m_event.Wait(sys::kInfinite, true);
        // The flags are tested before the wait result because the notification and the
        // destructor's empty callback both end the wait with kWaitIoCompletion.
        if (m_notified || m_stopping) return result;
        // If another notifier signals the event while both flags are clear, the next round uses
        // SleepEx. Waiting again on an event that stays signalled would return at once and spin.
        if (result == sys::kWaitObject0)
            eventTaken = true;
        else if (result != sys::kWaitIoCompletion)
            return result;
    }
}

// ---- application notifier ----

AplicationStatusNotifier::AplicationStatusNotifier(zel::ITracer* tracer, zel::IServiceLocator* locator,
                                                   IServiceStatusListener* listener)
    : m_tracer(tracer), m_locator(locator) {
    ZEL_THROW_IF_FAILED(zel::GetInterface(locator, m_applicationLocator.Ref()));
    if (!m_stopEvent.Create(true, false)) ZEL_THROW_IF_FAILED(LastErrorResult(sys::GetLastError()));
    if (listener) Subscribe(listener);
    m_worker.Start([this] { return NotifyApplicationStatusChangeAsync(); });
}

AplicationStatusNotifier::~AplicationStatusNotifier() {
    // Same order as in the service notifier: the flag, the wake-up, then the join.
    m_stop = true;
    m_stopEvent.Set();
    ZEL_TRACE(m_tracer, trace::kInfo)
        << "vq::common::helpers::AplicationStatusNotifier::~AplicationStatusNotifier action result="
        << trace::ResultCode{m_worker.Get()};
    m_worker.Get();
}

zel::result_t AplicationStatusNotifier::NotifyApplicationStatusChangeAsync() {
    ZEL_TRACE_ENTRY(m_tracer,
                    "vq::common::helpers::AplicationStatusNotifier::NotifyApplicationStatusChangeAsync");
    bool found = false;
    while (!m_stop) {
        zel::ComPtr<vq::loader::IShutdownController> controller;
        const zel::result_t result =
            m_applicationLocator->GetInterface(vq::loader::IShutdownController::IID, 0, controller.RefVoid());
        // A success code with a null pointer counts as not there yet, and the loop goes on
        // polling.
        found = ZEL_SUCCEEDED(result) && controller;
        if (found) break;
        ZEL_TRACE(m_tracer, trace::kDetail) << "Waiting for launch ApplicationController";
        m_stopEvent.Wait(1000);
    }
    NotifyListeners(kRunning);
    // Decided by why the loop ended: the destructor may set the flag while the listeners run.
    return found ? zel::sOk : zel::eCancelled;
}

// ---- creation ----

std::unique_ptr<IServiceStatusNotifier> CreateStatusNotifier(zel::IServiceLocator* locator, bool runAsService,
                                                             IServiceStatusListener* listener) {
    zel::ComPtr<zel::ITracer> tracer;
    zel::GetInterface(locator, tracer.Ref()); // without a tracer the notifier traces nothing
    if (!runAsService) return std::make_unique<AplicationStatusNotifier>(tracer.Get(), locator, listener);

    zel::ComPtr<vq::loader::IStartupConfigProvider> provider;
    ZEL_THROW_IF_FAILED(zel::GetInterface(locator, provider.Ref()));
    vq::loader::StartupConfig config;
    ZEL_THROW_IF_FAILED(provider->GetStartupConfig(config));
    // The name is a view into the local config, which is enough because the constructor copies it
    // and the worker uses only the opened handle.
    return std::make_unique<ServiceStatusNotifier>(tracer.Get(), config.serviceName.view(), listener);
}

} // namespace vq::common::helpers
