// The reference host's services behind the product controllers: the UI manager, the startup
// configuration, the loader's shutdown controller (the application controller) and the
// application service locator, where that controller appears once the application side is up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/service_locator.h"
#include "ui/ui_manager.h"
#include "vq/loader/application_service_locator.h"
#include "vq/loader/shutdown_controller.h"
#include "vq/loader/startup_config.h"

namespace vq::host {

// What the controller services were asked to do, in order, from any thread.
class CallLog {
public:
    void Add(std::string entry);
    std::vector<std::string> Entries() const;
    // Waits in real time until at least `count` entries are there; false when `timeout` passes.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex m_lock;
    mutable std::condition_variable m_added;
    std::vector<std::string> m_entries;
};

// The product's user interface in a set of user sessions. Logs "TerminateAllGuis" and
// "StartUiWithTypeForAllSessions(<show type>)" for the calls that succeed.
class UiManager final : public HostObject<ui::IUiManager> {
public:
    explicit UiManager(std::shared_ptr<CallLog> log = nullptr, std::vector<std::uint32_t> sessions = {1});

    zel::result_t ZEL_CALL TerminateAllGuis() override;
    zel::result_t ZEL_CALL StartUiWithTypeForAllSessions(ui::ui_show_type showType) override;

    // A failure code makes the operation fail without effect; sOk ends it.
    void FailTerminate(zel::result_t code);
    void FailStart(zel::result_t code);
    // Runs at the start of every TerminateAllGuis (before the failure check).
    void OnTerminate(std::function<void()> hook);

    // Sessions that show the user interface, with the show type it was started with.
    std::vector<std::pair<std::uint32_t, ui::ui_show_type>> RunningUis() const;

private:
    std::shared_ptr<CallLog> m_log;
    mutable std::mutex m_lock;
    std::vector<std::uint32_t> m_sessions;
    std::vector<std::pair<std::uint32_t, ui::ui_show_type>> m_running;
    zel::result_t m_terminateFailure = zel::sOk;
    zel::result_t m_startFailure = zel::sOk;
    std::function<void()> m_onTerminate;
};

class StartupConfigProvider final : public HostObject<vq::loader::IStartupConfigProvider> {
public:
    StartupConfigProvider(std::u16string serviceName, bool runAsService);

    zel::result_t ZEL_CALL GetStartupConfig(vq::loader::StartupConfig& config) override;

    void Set(std::u16string serviceName, bool runAsService);
    void Fail(zel::result_t code); // sOk ends it
    std::uint32_t Calls() const;

private:
    mutable std::mutex m_lock;
    std::u16string m_serviceName;
    bool m_runAsService;
    zel::result_t m_failure = zel::sOk;
    std::uint32_t m_calls = 0;
};

// The loader's own stop of the product: logs "Shutdown", runs the host's stop and returns the
// configured result.
class LoaderShutdownController final : public HostObject<vq::loader::IShutdownController> {
public:
    explicit LoaderShutdownController(std::shared_ptr<CallLog> log = nullptr);

    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL Shutdown() override;

    void SetResult(zel::result_t result);
    // What stopping the product means to this host; runs inside Shutdown, outside any lock.
    void OnShutdown(std::function<void()> stop);
    std::uint32_t ShutdownCount() const;

private:
    std::shared_ptr<CallLog> m_log;
    mutable std::mutex m_lock;
    zel::result_t m_result = zel::sOk;
    std::function<void()> m_stop;
    std::uint32_t m_count = 0;
};

// Application services by interface id, over the reference locator's registry.
class ApplicationServiceLocator final : public HostObject<vq::loader::IApplicationServiceLocator> {
public:
    ApplicationServiceLocator();

    zel::result_t ZEL_CALL GetInterface(zel::iid_t iid, std::uint32_t reserved, void** object) override;

    ServiceLocator& Registry() const { return *m_registry; }

private:
    zel::ComPtr<ServiceLocator> m_registry;
};

struct ControllerHostOptions {
    std::u16string serviceName = u"vq";
    bool runAsService = false;
    // The application controller is there from the start; otherwise it appears through
    // ControllerHost::LoaderAppears.
    bool loaderAvailable = true;
};

struct ControllerHost {
    std::shared_ptr<CallLog> log;
    zel::ComPtr<UiManager> uiManager;
    zel::ComPtr<StartupConfigProvider> startupConfig;
    zel::ComPtr<LoaderShutdownController> loader;
    zel::ComPtr<ApplicationServiceLocator> applicationLocator;

    // Registers the loader's controller with `locator` and the application locator.
    void LoaderAppears(ServiceLocator& locator) const;
};

// Registers the UI manager, the startup configuration, the application service locator, a
// thread pool factory when `locator` has none, and the loader's controller when it is available.
ControllerHost RegisterControllerServices(ServiceLocator& locator, const ControllerHostOptions& options = {});

} // namespace vq::host
