// The deferred stop: without the loader's controller, the stop waits for the product's service to
// run or for the application controller to appear, and then goes through the loader.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "controllers/shutdown_test_support.h"
#include "vq/loader/application_service_locator.h"
#include "vq/loader/startup_config.h"
#include "zel/rtl/result.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/service_control.h"

namespace {

using namespace shutdown_test;
namespace sys = zel::system;
using Calls = std::vector<std::string>;

// The rig starts without the loader's controller, so a stop closes the UIs and then leaves a
// notifier waiting for the service or the application controller. Tests make the loader appear and
// then trigger the notification by a service state change or a clock step. That order matters,
// because the notification looks for the loader when it runs. Notifier and action work on
// background threads, so each step first waits for a trace record or call that proves the previous
// one was reached.
constexpr const char* kOnStatusChanged = "vq::common::controllers::ShutdownControllerLogic::OnStatusChanged";
// Ends at the equals sign so tests can add the value: 192 after a notification was delivered, 0
// for a notifier replaced while still waiting.
constexpr const char* kServiceNotifierGone =
    "vq::common::helpers::ServiceStatusNotifier::~ServiceStatusNotifier: action result=";
const std::string kTerminate = "TerminateAllGuis";
const std::string kShutdown = "Shutdown";

class DeferredStop : public ::testing::Test {
protected:
    // Runs after each test, including those that never install a service.
    void TearDown() override { sys::standin::DeleteService(name.c_str()); }

    // A failed ASSERT in this helper or the next leaves only the helper; the calling test goes on.
    void Install(std::uint32_t state) { ASSERT_TRUE(sys::standin::InstallService(name.c_str(), state)); }
    void SetState(std::uint32_t state) { ASSERT_TRUE(sys::standin::SetServiceState(name.c_str(), state)); }

    // Must stay above the rig, whose initializer reads it: members are built in declaration order.
    std::u16string name = UniqueServiceName();
    Rig rig{{.serviceName = name, .runAsService = true, .loaderAvailable = false}};
};

TEST_F(DeferredStop, ServiceReachingRunningCompletesTheStop) {
    // Installed as stopped, so the notifier has something to wait for.
    Install(sys::kServiceStopped);
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->ShutdownProduct(), zel::sOk);
    // The state changes only after the notifier has registered, so the test covers a real
    // transition.
    ASSERT_TRUE(
        rig.records->WaitFor("vq::common::helpers::ServiceStatusNotifier::NotifyServiceStatusChangeAsync"));
    EXPECT_EQ(rig.records->Find("Run as a service: 1").size(), 1u);
    // The UIs are closed at once; only the loader's part of the stop is put off.
    EXPECT_EQ(rig.Calls(), Calls{kTerminate});

    // Before the state change, or the notification would find no loader and only trace that.
    rig.services.LoaderAppears(*rig.host.locator);
    SetState(sys::kServiceRunning);
    ASSERT_TRUE(rig.records->WaitFor(std::string(kOnStatusChanged) + ": shutdown result=0x00000000"));
    ASSERT_TRUE(rig.ReleaseAndWait(controller));
    EXPECT_EQ(rig.Calls(), (Calls{kTerminate, kShutdown}));
    EXPECT_EQ(rig.records->Find(std::string(kServiceNotifierGone) + "192").size(), 1u);
}

TEST_F(DeferredStop, ApplicationControllerAppearingCompletesTheStop) {
    // Not running as a service selects the other wait, for the application controller, so no
    // service is installed.
    rig.services.startupConfig->Set(name, false);
    sys::ManualClock clock;
    // The returned object is kept for the whole test so that the manual clock stays in place.
    auto installed = clock.Install();
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->ShutdownProduct(), zel::sOk);
    ASSERT_TRUE(rig.records->WaitFor("Waiting for launch ApplicationController"));
    // Advancing before the waiter is blocked on the clock could leave it waiting for time that has
    // already passed.
    ASSERT_TRUE(clock.WaitForBlockedWaiters(1, 10000));
    EXPECT_EQ(rig.records->Find("Run as a service: 0").size(), 1u);

    rig.services.LoaderAppears(*rig.host.locator);
    // Time moves only here, which lets the waiter look again and find the loader registered just
    // above.
    clock.Advance(1000);
    // Two entries: the early TerminateAllGuis and the delayed Shutdown.
    ASSERT_TRUE(rig.services.log->WaitForCount(2, kPatience));
    ASSERT_TRUE(rig.ReleaseAndWait(controller));
    EXPECT_EQ(rig.Calls(), (Calls{kTerminate, kShutdown}));
    EXPECT_EQ(rig.records->Find(std::string(kOnStatusChanged) + ": shutdown result=0x00000000").size(), 1u);
}

TEST_F(DeferredStop, LoaderStillMissingWhenTheServiceRunsIsOnlyTraced) {
    // Already running, so the notification comes without any state change, while the loader is
    // still absent.
    Install(sys::kServiceRunning);
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->ShutdownProduct(), zel::sOk);
    const std::string missing =
        std::string(kOnStatusChanged) + ": vq::loader::IShutdownController not available";
    ASSERT_TRUE(rig.records->WaitFor(missing));
    EXPECT_EQ(rig.records->Find(missing)[0].level, 300);
    ASSERT_TRUE(rig.ReleaseAndWait(controller));
    EXPECT_EQ(rig.services.loader->ShutdownCount(), 0u);
}

// A later deferred stop replaces the waiting notifier; the product is still stopped once.
TEST_F(DeferredStop, ASecondDeferredStopReplacesTheNotifier) {
    Install(sys::kServiceStopped);
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->ShutdownProduct(), zel::sOk);
    ASSERT_EQ(controller->ShutdownProduct(), zel::sOk);
    // The first notifier must end with 0, meaning it went away without a notification.
    ASSERT_TRUE(rig.records->WaitFor(std::string(kServiceNotifierGone) + "0"));
    // Waits for the second registration; changing the state earlier might reach no notifier.
    ASSERT_TRUE(rig.records->WaitFor("ServiceStatusNotifier::NotifyServiceStatusChangeAsync", 2));
    rig.services.LoaderAppears(*rig.host.locator);
    SetState(sys::kServiceRunning);
    ASSERT_TRUE(rig.records->WaitFor(std::string(kOnStatusChanged) + ": shutdown result="));
    ASSERT_TRUE(rig.ReleaseAndWait(controller));
    // Two stops were requested, but the replaced notifier must not call the loader as well.
    EXPECT_EQ(rig.services.loader->ShutdownCount(), 1u);
}

TEST_F(DeferredStop, NotifierThatCannotBeMadeFailsTheStopNotTheProcess) {
    struct Case {
        const char* what;
        void (*arrange)(Rig& rig);
        // Left empty where making the notifier throws: no inner check is traced then, and an
        // exception record is expected instead.
        std::string failedCheck; // before "ShutdownServiceDeferred()" itself
        zel::result_t code;
    };
    const Case cases[] = {
        {"no startup configuration",
         [](Rig& rig) { rig.host.locator->Remove(vq::loader::IStartupConfigProvider::IID); },
         "zel::GetInterface(GetServiceLocator(), startapConfigProvider.Ref())", zel::eNoInterface},
        {"startup configuration fails", [](Rig& rig) { rig.services.startupConfig->Fail(zel::eNotReady); },
         "startapConfigProvider->GetStartupConfig(config)", zel::eNotReady},
        {"unknown service", [](Rig&) {}, "", zel::ResultFromWin32Error(sys::kErrorServiceDoesNotExist)},
        {"no application locator",
         [](Rig& rig) {
             // Switches to waiting for the application controller, the path that needs the locator
             // removed next.
             rig.services.startupConfig->Set(u"vq", false);
             rig.host.locator->Remove(vq::loader::IApplicationServiceLocator::IID);
         },
         "", zel::eNoInterface},
    };
    for (const Case& c : cases) {
        // Hides the fixture's rig; each case needs its own records and a service name that is not
        // installed.
        Rig rig({.serviceName = u"vq-not-installed", .runAsService = true, .loaderAvailable = false});
        c.arrange(rig);
        auto controller = rig.CreateController();
        ASSERT_TRUE(controller) << c.what;
        EXPECT_EQ(controller->ShutdownProduct(), zel::sOk) << c.what;
        ASSERT_TRUE(rig.ReleaseAndWait(controller)) << c.what;
        const std::string tail = "),(ZEL_SUCCEEDED(_result)) failed: result = " + Hex(c.code);
        if (!c.failedCheck.empty()) {
            EXPECT_EQ(rig.records->Find(c.failedCheck + tail).size(), 1u) << c.what;
        }
        // The same code must appear at both outer levels, since the error passes from the deferred
        // stop to the stop itself.
        EXPECT_EQ(rig.records->Find("(ShutdownServiceDeferred()" + tail).size(), 1u) << c.what;
        EXPECT_EQ(rig.records->Find("(ShutdownService()" + tail).size(), 1u) << c.what;
        if (c.failedCheck.empty()) {
            EXPECT_EQ(
                rig.records
                    ->Find("ShutdownControllerLogic::ShutdownServiceDeferred: CheckResultFailedException")
                    .size(),
                1u)
                << c.what;
        }
        // The UIs were closed before the notifier was attempted, and that is not undone.
        EXPECT_EQ(rig.Calls(), Calls{kTerminate}) << c.what;
    }
}

// The loader may release the controller from inside the Shutdown that the notification calls,
// on the notifier's own worker thread: the controller must go without waiting for itself.
TEST_F(DeferredStop, ControllerReleasedInsideTheLoadersShutdown) {
    Install(sys::kServiceStopped);
    const std::int32_t locks = zel::module::GetModuleLockCount();
    auto controller = rig.CreateController();
    ASSERT_TRUE(controller);
    ASSERT_EQ(controller->ShutdownProduct(), zel::sOk);
    ASSERT_TRUE(rig.records->WaitFor("ServiceStatusNotifier::NotifyServiceStatusChangeAsync"));
    // The action has let go of the logic: only the controller and the notifier are left.
    ASSERT_TRUE(WaitForModuleLockCount(locks + 2));
    // Moved to the heap so the callback can destroy the test's only reference at a moment of its
    // choosing.
    auto* held = new zel::ComPtr<vq::common::controllers::IShutdownController>(std::move(controller));
    rig.services.loader->OnShutdown([held] { delete held; }); // the last reference
    rig.services.LoaderAppears(*rig.host.locator);
    SetState(sys::kServiceRunning);
    ASSERT_TRUE(rig.records->WaitFor("~ShutdownControllerLogic"));
    ASSERT_TRUE(rig.records->WaitFor(std::string(kServiceNotifierGone) + "192"));
    // Waits for the count instead of comparing once, because the last release happens on another
    // thread.
    EXPECT_TRUE(WaitForModuleLockCount(locks));
    // The result is still traced although the controller was released during the call that
    // produced it.
    EXPECT_EQ(rig.records->Find(std::string(kOnStatusChanged) + ": shutdown result=0x00000000").size(), 1u);
    // Drops the callback, whose captured pointer has already been deleted, so a later Shutdown
    // cannot delete it again.
    rig.services.loader->OnShutdown(nullptr);
}

} // namespace
