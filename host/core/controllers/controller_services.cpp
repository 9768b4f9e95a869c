/*
 * Implements in-memory controller services that record successful UI calls and loader shutdowns in
 * one shared CallLog, and whose results can be set from outside. RegisterControllerServices
 * creates the objects and puts them into the service locator; the loader's controller joins then
 * or later through LoaderAppears. Each service guards its state with its own mutex and copies a
 * hook out before calling it, so a hook may call back into the same service. Log entries are added
 * after the service's lock is released, so the log's lock is never taken inside a service's lock.
 */
#include "host/core/controllers/controller_services.h"

#include <utility>

#include "host/core/thread_pool.h"
#include "zel/services/thread_pool.h"

namespace vq::host {

// ---- call log ----

void CallLog::Add(std::string entry) {
    {
        std::lock_guard lock(m_lock);
        m_entries.push_back(std::move(entry));
    }
    // Wakes all waiters, since each may wait for a different count; the lock is already released,
    // so a woken thread need not block on it.
    m_added.notify_all();
}

std::vector<std::string> CallLog::Entries() const {
    std::lock_guard lock(m_lock);
    return m_entries;
}

bool CallLog::WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_lock);
    // The predicate is checked before sleeping and after each wake-up, so entries added earlier
    // count and a spurious wake-up does not end the wait.
    return m_added.wait_for(lock, timeout, [&] { return m_entries.size() >= count; });
}

namespace {

void Log(const std::shared_ptr<CallLog>& log, std::string entry) {
    if (log) log->Add(std::move(entry));
}

} // namespace

// ---- UI manager ----

UiManager::UiManager(std::shared_ptr<CallLog> log, std::vector<std::uint32_t> sessions)
    : m_log(std::move(log)), m_sessions(std::move(sessions)) {}

zel::result_t ZEL_CALL UiManager::TerminateAllGuis() {
    std::function<void()> hook;
    {
        std::lock_guard lock(m_lock);
        hook = m_onTerminate;
    }
    // The hook runs before the failure code is read, so a hook that calls FailTerminate decides
    // the result of this very call.
    if (hook) hook();
    {
        std::lock_guard lock(m_lock);
        // Returning here leaves the running sessions as they were and adds no log entry.
        if (ZEL_FAILED(m_terminateFailure)) return m_terminateFailure;
        m_running.clear();
    }
    Log(m_log, "TerminateAllGuis");
    return zel::sOk;
}

zel::result_t ZEL_CALL UiManager::StartUiWithTypeForAllSessions(ui::ui_show_type showType) {
    {
        std::lock_guard lock(m_lock);
        if (ZEL_FAILED(m_startFailure)) return m_startFailure;
        // A start replaces the whole list, so a second start changes the show type of each session
        // instead of listing it twice.
        m_running.clear();
        for (std::uint32_t session : m_sessions) m_running.emplace_back(session, showType);
    }
    // Logged after the list is updated, so a thread woken by this entry finds the new sessions in
    // RunningUis unless another call has changed them since.
    Log(m_log, "StartUiWithTypeForAllSessions(" + std::to_string(static_cast<std::uint32_t>(showType)) + ")");
    return zel::sOk;
}

void UiManager::FailTerminate(zel::result_t code) {
    std::lock_guard lock(m_lock);
    m_terminateFailure = code;
}

void UiManager::FailStart(zel::result_t code) {
    std::lock_guard lock(m_lock);
    m_startFailure = code;
}

void UiManager::OnTerminate(std::function<void()> hook) {
    std::lock_guard lock(m_lock);
    m_onTerminate = std::move(hook);
}

std::vector<std::pair<std::uint32_t, ui::ui_show_type>> UiManager::RunningUis() const {
    std::lock_guard lock(m_lock);
    return m_running;
}

// ---- startup configuration ----

StartupConfigProvider::StartupConfigProvider(std::u16string serviceName, bool runAsService)
    : m_serviceName(std::move(serviceName)), m_runAsService(runAsService) {}

zel::result_t ZEL_CALL StartupConfigProvider::GetStartupConfig(vq::loader::StartupConfig& config) {
    std::lock_guard lock(m_lock);
    // Counts each request, including those answered with a failure.
    ++m_calls;
    if (ZEL_FAILED(m_failure)) return m_failure;
    try {
        // The string goes first because its assignment may run out of memory; in that case
        // runAsService is still untouched in the caller's record.
        config.serviceName.assign(m_serviceName);
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
    config.runAsService = m_runAsService;
    return zel::sOk;
}

void StartupConfigProvider::Set(std::u16string serviceName, bool runAsService) {
    std::lock_guard lock(m_lock);
    m_serviceName = std::move(serviceName);
    m_runAsService = runAsService;
}

void StartupConfigProvider::Fail(zel::result_t code) {
    std::lock_guard lock(m_lock);
    m_failure = code;
}

std::uint32_t StartupConfigProvider::Calls() const {
    std::lock_guard lock(m_lock);
    return m_calls;
}

// ---- loader shutdown controller ----

LoaderShutdownController::LoaderShutdownController(std::shared_ptr<CallLog> log) : m_log(std::move(log)) {}

zel::result_t ZEL_CALL LoaderShutdownController::Shutdown() {
    std::function<void()> stop;
    zel::result_t result;
    {
        std::lock_guard lock(m_lock);
        ++m_count;
        stop = m_stop;
        // The result is taken together with the stop hook, so a SetResult made inside the hook
        // affects only the next Shutdown.
        result = m_result;
    }
    // The entry is written before the stop hook runs: a waiter on the log learns that shutdown was
    // requested, not that the stop has finished.
    Log(m_log, "Shutdown");
    if (stop) stop();
    return result;
}

void LoaderShutdownController::SetResult(zel::result_t result) {
    std::lock_guard lock(m_lock);
    m_result = result;
}

void LoaderShutdownController::OnShutdown(std::function<void()> stop) {
    std::lock_guard lock(m_lock);
    m_stop = std::move(stop);
}

std::uint32_t LoaderShutdownController::ShutdownCount() const {
    std::lock_guard lock(m_lock);
    return m_count;
}

// ---- application service locator ----

ApplicationServiceLocator::ApplicationServiceLocator() : m_registry(MakeObject<ServiceLocator>()) {}

zel::result_t ZEL_CALL ApplicationServiceLocator::GetInterface(zel::iid_t iid, std::uint32_t reserved,
                                                               void** object) {
    return m_registry->GetInterface(iid, reserved, object);
}

// ---- wiring ----

void ControllerHost::LoaderAppears(ServiceLocator& locator) const {
    // Both locators receive the same object, so a caller reaches one controller whichever of the
    // two it asks.
    locator.Replace(vq::loader::IShutdownController::IID, loader.Get());
    applicationLocator->Registry().Replace(vq::loader::IShutdownController::IID, loader.Get());
}

ControllerHost RegisterControllerServices(ServiceLocator& locator, const ControllerHostOptions& options) {
    ControllerHost host;
    // The log must exist before the UI manager and the loader's controller, which both keep a
    // share of it; that gives their entries one common order.
    host.log = std::make_shared<CallLog>();
    host.uiManager = MakeObject<UiManager>(host.log);
    host.startupConfig = MakeObject<StartupConfigProvider>(options.serviceName, options.runAsService);
    host.loader = MakeObject<LoaderShutdownController>(host.log);
    host.applicationLocator = MakeObject<ApplicationServiceLocator>();
    locator.Replace(ui::IUiManager::IID, host.uiManager.Get());
    locator.Replace(vq::loader::IStartupConfigProvider::IID, host.startupConfig.Get());
    locator.Replace(vq::loader::IApplicationServiceLocator::IID, host.applicationLocator.Get());
    // The thread pool factory is added only when none is registered, so one chosen by the host
    // earlier stays in use. The services above replace whatever was registered under their ids.
    if (!locator.Contains(zel::IThreadPoolFactory::IID))
        locator.Add(zel::IThreadPoolFactory::IID, MakeObject<ThreadPoolFactory>().Get());
    if (options.loaderAvailable) host.LoaderAppears(locator);
    return host;
}

} // namespace vq::host
