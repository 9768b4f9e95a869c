/*
 * Carries out stop, restart and reboot requests on a private thread pool. A request is wrapped by
 * Queue into a task that shares ownership of the logic, and the task runs StopProduct or
 * RebootAction. A stop ends the GUIs first and then asks the loader to shut down, at once if its
 * controller can be found, otherwise later from OnStatusChanged, which a notifier calls. The
 * notifier is shared state that is swapped under a lock and destroyed outside it. A per-thread
 * mark tells the destructor whether it is running inside such a notification.
 */
#include "shutdown_controller_logic.h"

#include <thread>
#include <utility>

#include "service_status_notifier.h"
#include "ui/ui_manager.h"
#include "vq/loader/shutdown_controller.h"
#include "vq/loader/startup_config.h"
#include "zel/rtl/check.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/objclient.h"
#include "zel/rtl/result.h"
#include "zel/rtl/runnable.h"
#include "zel/rtl/trace.h"
#include "zel/system/error.h"
#include "zel/system/shutdown.h"

namespace vq::common::controllers {

namespace {

namespace trace = zel::trace;
namespace sys = zel::system;

constexpr const char* kOnStatusChanged = "vq::common::controllers::ShutdownControllerLogic::OnStatusChanged";
// Planned; major reason software; minor reason upgrade.
constexpr std::uint32_t kRebootReason = 0x80030003;

// A failed result check followed by an explanation.
void TraceFailedWithText(zel::ITracer* tracer, const char* file, std::int32_t line, const char* expression,
                         zel::result_t result, const char* text) noexcept {
    // The record is tested before anything is appended, so a message that would not be written
    // costs no formatting.
    trace::Record record(tracer, trace::kError);
    if (!record.IsOpen()) return;
    trace::AppendCheckFailureHead(record, file, line, expression, zel::check::kSucceededText);
    record << "result = " << trace::ResultCode{result} << text;
}

// The logic whose OnStatusChanged runs on this thread, if any.
thread_local const ShutdownControllerLogic* t_notifiedLogic = nullptr;

// Marks the current thread as running a notification of one logic for as long as the scope lives.
// The earlier mark is saved and put back, so a notification nested inside another on the same
// thread does not erase the outer one.
class NotificationScope {
public:
    explicit NotificationScope(const ShutdownControllerLogic* logic) noexcept : m_previous(t_notifiedLogic) {
        t_notifiedLogic = logic;
    }
    ~NotificationScope() { t_notifiedLogic = m_previous; }
    NotificationScope(const NotificationScope&) = delete;
    NotificationScope& operator=(const NotificationScope&) = delete;

private:
    const ShutdownControllerLogic* m_previous;
};

// Destroying a notifier waits for its worker; on that worker itself the wait would never end, so
// another thread does it once the worker has unwound.
void DestroyOnAnotherThread(std::unique_ptr<helpers::IServiceStatusNotifier> notifier) noexcept {
    // Ownership is given up before the thread is made. If the std::thread constructor throws, no
    // unique_ptr is left that would delete the notifier on this thread and start the endless wait.
    helpers::IServiceStatusNotifier* raw = notifier.release();
    try {
        std::thread([raw] { delete raw; }).detach();
    } catch (...) {
        // No thread to spare: the notifier is left behind rather than waited for here.
    }
}

} // namespace

ShutdownControllerLogic::ShutdownControllerLogic(zel::IServiceLocator* locator)
    : m_tracer(zel::GetInterfaceOrThrow<zel::ITracer>(locator)), m_locator(locator) {
    zel::ComPtr<zel::IThreadPoolFactory> factory;
    ZEL_THROW_IF_FAILED(zel::GetInterface(locator, factory.Ref()));
    const zel::ThreadPoolParameters parameters{0, 1, 0xFFFFFFFF, 0, false};
    ZEL_THROW_IF_FAILED(factory->CreateThreadPool(&parameters, 0, m_threadPool.Ref()));
    // A success code with a null pool is also turned into an exception, so a constructed logic has
    // a pool and Queue can use it without a test.
    if (!m_threadPool) ZEL_THROW_IF_FAILED(zel::eUnexpected);
}

ShutdownControllerLogic::~ShutdownControllerLogic() {
    ZEL_TRACE_ENTRY(m_tracer, "vq::common::controllers::ShutdownControllerLogic::~ShutdownControllerLogic");
    std::unique_ptr<helpers::IServiceStatusNotifier> notifier;
    {
        // Only the pointer is moved under the lock; the destruction, which may wait for the
        // worker, comes after the lock is gone.
        std::lock_guard lock(m_notifierLock);
        notifier = std::move(m_notifier);
    }
    // The loader may release the controller from inside the Shutdown that a notification calls.
    if (notifier && t_notifiedLogic == this) DestroyOnAnotherThread(std::move(notifier));
    // Waits for the worker when the destructor runs on another thread; after a handover the
    // pointer is already empty and nothing happens. A callback still running can use m_tracer and
    // m_locator meanwhile, because members are destroyed only after this body ends.
    notifier.reset();
}

// ---- queuing ----

template <class Action>
zel::result_t ShutdownControllerLogic::Queue(Action body) {
    // The action keeps the logic alive until it has run.
    auto action = [self = shared_from_this(), body] { return body(*self); };
    // The lambda holds copies of the shared_ptr and of the body, so the task depends on nothing in
    // the caller's frame. The result checked here is that of AddTask; the body has its own,
    // returned when the task runs.
    return ZEL_CHECK_SUCCEEDED(m_tracer, m_threadPool->AddTask(zel::MakeRunnable(action), nullptr));
}

zel::result_t ShutdownControllerLogic::ShutdownProduct() {
    ZEL_TRACE_ENTRY(m_tracer, "vq::common::controllers::ShutdownControllerLogic::ShutdownProduct");
    return Queue([](ShutdownControllerLogic& logic) { return logic.StopProduct(false); });
}

zel::result_t ShutdownControllerLogic::RestartProduct() {
    ZEL_TRACE_ENTRY(m_tracer, "vq::common::controllers::ShutdownControllerLogic::RestartProduct");
    return Queue([](ShutdownControllerLogic& logic) { return logic.StopProduct(true); });
}

zel::result_t ShutdownControllerLogic::RequestRebootSystem() {
    ZEL_TRACE(m_tracer, trace::kNotice) << "Restart OS request was received";
    return Queue([](ShutdownControllerLogic& logic) { return logic.RebootAction(); });
}

// ---- actions ----

zel::result_t ShutdownControllerLogic::StopProduct(bool restart) {
    // The steps run in a fixed order and the first failure ends them: if the GUIs cannot be
    // terminated the service is not asked to stop, and a restart reaches RunProduct only after
    // ShutdownService has succeeded.
    zel::ComPtr<ui::IUiManager> uiManager;
    ZEL_RETURN_IF_FAILED(m_tracer, zel::GetInterface(GetServiceLocator(), uiManager.Ref()));
    ZEL_RETURN_IF_FAILED(m_tracer, uiManager->TerminateAllGuis());
    ZEL_RETURN_IF_FAILED(m_tracer, ShutdownService());
    if (restart) ZEL_RETURN_IF_FAILED(m_tracer, RunProduct());
    return zel::sOk;
}

zel::result_t ShutdownControllerLogic::RebootAction() {
    // RebootSystem traces nothing itself, so its failure is logged here, with the result code,
    // before it is returned.
    const zel::result_t result = RebootSystem();
    if (ZEL_FAILED(result))
        TraceFailedWithText(m_tracer.Get(), __FILE__, __LINE__, "RebootSystem()", result,
                            " RebootSystem failed");
    return result;
}

zel::result_t ShutdownControllerLogic::RebootSystem() {
    // Cleared first, so that the code read below comes from these calls and not from earlier work
    // on this thread.
    sys::SetLastError(0);
    sys::TokenHandle token = nullptr;
    bool ok = sys::OpenProcessToken(sys::kTokenAdjustPrivileges | sys::kTokenQuery, &token);
    if (ok) {
        sys::TokenPrivileges privileges{};
        privileges.privilegeCount = 1;
        privileges.privileges[0].attributes = sys::kSePrivilegeEnabled;
        // Windows lets a process reboot the machine only with the shutdown privilege enabled in
        // its token, so the privilege is looked up, then enabled, then used. The chain stops at
        // the first call that returns false, which leaves that call's error as the last one.
        ok = sys::LookupPrivilegeValue(nullptr, sys::kSeShutdownName, &privileges.privileges[0].luid) &&
             sys::AdjustTokenPrivileges(token, false, &privileges) &&
             sys::ExitWindowsEx(sys::kEwxReboot, kRebootReason);
    }
    // Read before the token is closed, since closing a handle can replace the thread's last error.
    const std::uint32_t error = sys::GetLastError();
    if (token) sys::CloseTokenHandle(token);
    if (ok) return zel::sOk;
    const zel::result_t result = zel::ResultFromWin32Error(error);
    return ZEL_SUCCEEDED(result) ? zel::sOk : result;
}

zel::result_t ShutdownControllerLogic::ShutdownService() {
    ZEL_TRACE_ENTRY(m_tracer, "vq::common::controllers::ShutdownControllerLogic::ShutdownService");
    zel::ComPtr<vq::loader::IShutdownController> controller;
    // A failed lookup is not an error here and is not traced: it selects the deferred way, in
    // which the controller is looked up again when a notification arrives.
    if (ZEL_SUCCEEDED(zel::GetInterface(GetServiceLocator(), controller.Ref()))) {
        ZEL_RETURN_IF_FAILED(m_tracer, controller->Shutdown());
        return zel::sOk;
    }
    ZEL_RETURN_IF_FAILED(m_tracer, ShutdownServiceDeferred());
    return zel::sOk;
}

// Success means that a notifier is in place, not that the product has stopped; the stop itself is
// requested from OnStatusChanged. A notifier left from an earlier request is taken out and
// destroyed before the new one is made.
zel::result_t ShutdownControllerLogic::ShutdownServiceDeferred() {
    constexpr const char* kName = "vq::common::controllers::ShutdownControllerLogic::ShutdownServiceDeferred";
    ZEL_TRACE_ENTRY(m_tracer, kName);
    zel::ComPtr<vq::loader::IStartupConfigProvider> startapConfigProvider;
    ZEL_RETURN_IF_FAILED(m_tracer, zel::GetInterface(GetServiceLocator(), startapConfigProvider.Ref()));
    vq::loader::StartupConfig config;
    ZEL_RETURN_IF_FAILED(m_tracer, startapConfigProvider->GetStartupConfig(config));
    ZEL_TRACE(m_tracer, trace::kDetail) << "Run as a service: " << config.runAsService;

    std::unique_ptr<helpers::IServiceStatusNotifier> previous;
    {
        std::lock_guard lock(m_notifierLock);
        previous = std::move(m_notifier);
    }
    previous.reset(); // waits for its worker, which may be calling OnStatusChanged
    std::unique_ptr<helpers::IServiceStatusNotifier> created;
    try {
        // Subscribed before the worker starts: an early report is not lost.
        created = helpers::CreateStatusNotifier(GetServiceLocator(), config.runAsService, this);
    } catch (...) {
        // A notifier that cannot be made fails this stop, never the process.
        return zel::ResultFromCurrentException(m_tracer.Get(),
                                               "vq::common::controllers::ShutdownControllerLogic::"
                                               "ShutdownServiceDeferred: ");
    }
    {
        std::lock_guard lock(m_notifierLock);
        // Swapped, not assigned: an assignment would destroy the stored notifier with the lock
        // held. If stops A and B have both emptied m_notifier and A stores its notifier first, B's
        // swap puts B's in place and leaves A's in `created`, to be destroyed after the lock.
        std::swap(m_notifier, created);
    }
    created.reset(); // one that another deferred stop stored meanwhile
    return zel::sOk;
}

// Second half of a restart: the UI manager is asked to start the UI, maximized, for all sessions.
zel::result_t ShutdownControllerLogic::RunProduct() {
    ZEL_TRACE_ENTRY(m_tracer, "vq::common::controllers::ShutdownControllerLogic::RunProduct");
    zel::ComPtr<ui::IUiManager> uiManager;
    ZEL_RETURN_IF_FAILED(m_tracer, zel::GetInterface(GetServiceLocator(), uiManager.Ref()));
    ZEL_RETURN_IF_FAILED(m_tracer, uiManager->StartUiWithTypeForAllSessions(ui::ui_show_type::Maximized));
    return zel::sOk;
}

// ---- deferred stop ----

void ShutdownControllerLogic::OnStatusChanged(std::uint32_t /*status*/) {
    // Declared before `self`, so it is destroyed after it. If releasing `self` destroys the logic,
    // the destructor still finds this thread's mark and passes the notifier to another thread. The
    // scope's own destructor then touches only the thread-local mark, not the logic.
    const NotificationScope scope(this);
    // Held for the call, as the loader may release the controller from inside Shutdown. Empty
    // while the logic is being destroyed: its destructor then waits for this call.
    const std::shared_ptr<ShutdownControllerLogic> self = weak_from_this().lock();
    ZEL_TRACE_ENTRY(m_tracer, kOnStatusChanged);
    zel::ComPtr<vq::loader::IShutdownController> controller;
    if (ZEL_FAILED(zel::GetInterface(GetServiceLocator(), controller.Ref()))) {
        ZEL_TRACE(m_tracer, trace::kError)
            << kOnStatusChanged << ": vq::loader::IShutdownController not available";
        return;
    }
    // Any status leads here, as the value is not looked at. The call may drop the other references
    // to the logic; the tracer used below then lives on through `self`.
    const zel::result_t result = controller->Shutdown();
    ZEL_TRACE(m_tracer, trace::kInfo)
        << kOnStatusChanged << ": shutdown result=" << trace::ResultCode{result};
}

} // namespace vq::common::controllers
