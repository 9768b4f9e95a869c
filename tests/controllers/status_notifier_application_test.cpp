// AplicationStatusNotifier polling the loader's application locator, and CreateStatusNotifier
// choosing the notifier from the startup configuration.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controllers/shutdown_test_support.h"
#include "source/common/service_status_notifier.h"
#include "vq/loader/application_service_locator.h"
#include "vq/loader/shutdown_controller.h"
#include "vq/loader/startup_config.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/result.h"
#include "zel/system/clock.h"
#include "zel/system/service_control.h"

namespace {

using namespace shutdown_test;
using vq::common::helpers::AplicationStatusNotifier;
namespace sys = zel::system;

// Runs a notifier that looks for the loader's shutdown controller on a worker thread and reports
// kServiceRunning to its listener, then checks which notifier CreateStatusNotifier picks. The rig
// starts without the loader, so each test decides when LoaderAppears makes the controller
// available. Progress is followed through the trace, which gains one waiting record for each
// lookup that finds nothing. The destructor's record carries the result of the worker's action, so
// it is read only after the notifier has been reset.
constexpr const char* kWaiting = "Waiting for launch ApplicationController";
constexpr const char* kDestructor =
    "vq::common::helpers::AplicationStatusNotifier::~AplicationStatusNotifier action result=";

class ApplicationNotifier : public ::testing::Test {
protected:
    std::unique_ptr<AplicationStatusNotifier> Make(Listener* listener) {
        return std::make_unique<AplicationStatusNotifier>(rig.host.tracer.Get(), rig.host.Locator(),
                                                          listener);
    }
    // Counts the requests for the controller's interface at the locator's registry, which shows
    // how often the worker has polled, whether or not it found anything.
    std::uint32_t Lookups() const {
        return rig.services.applicationLocator->Registry().LookupCount(vq::loader::IShutdownController::IID);
    }

    Rig rig{{.loaderAvailable = false}};
};

TEST_F(ApplicationNotifier, ControllerAlreadyThereIsReportedAtOnce) {
    // The controller is put in place before the notifier exists, so the first lookup finds it and
    // no waiting record is written.
    rig.services.LoaderAppears(*rig.host.locator);
    Listener listener;
    auto notifier = Make(&listener);
    ASSERT_TRUE(listener.WaitForCalls(1));
    notifier.reset();
    EXPECT_EQ(listener.Statuses(), std::vector<std::uint32_t>{sys::kServiceRunning});
    EXPECT_TRUE(rig.records->Find(kWaiting).empty());
    EXPECT_EQ(rig.records->Find(std::string(kDestructor) + "0x00000000").size(), 1u);
}

TEST_F(ApplicationNotifier, PollsOnceASecondUntilTheControllerAppears) {
    sys::ManualClock clock;
    // Installed before the notifier is made, so that the worker's very first pause is already
    // measured on the manual clock.
    auto installed = clock.Install();
    Listener listener;
    auto notifier = Make(&listener);
    for (std::size_t pass = 1; pass <= 3; ++pass) {
        // Advancing is only meaningful once the worker is blocked in its pause; this also makes
        // the counts below stable, as the worker cannot look again until the clock moves.
        ASSERT_TRUE(clock.WaitForBlockedWaiters(1, 10000)) << pass;
        EXPECT_EQ(clock.PendingDeadlines(), std::vector<std::uint64_t>{clock.TickMs() + 1000}) << pass;
        EXPECT_EQ(rig.records->Find(kWaiting).size(), pass);
        EXPECT_EQ(Lookups(), pass);
        // Added while the worker still sleeps after its third failed lookup, so the fourth lookup
        // is the one that succeeds.
        if (pass == 3) rig.services.LoaderAppears(*rig.host.locator);
        clock.Advance(1000);
        if (pass < 3) {
            // Waits for the next failed lookup before the loop goes round, so the next pass does
            // not see the state of this one. After the third pass no such record comes, as the
            // controller is found.
            ASSERT_TRUE(rig.records->WaitFor(kWaiting, pass + 1));
        }
    }
    ASSERT_TRUE(listener.WaitForCalls(1));
    notifier.reset();
    EXPECT_EQ(listener.Statuses(), std::vector<std::uint32_t>{sys::kServiceRunning});
    EXPECT_EQ(Lookups(), 4u);
    EXPECT_EQ(rig.records->Find(std::string(kDestructor) + "0x00000000").size(), 1u);
}

TEST_F(ApplicationNotifier, DestroyedBeforeTheControllerAppearsStillNotifiesOnceAndEndsCancelled) {
    Listener listener;
    auto notifier = Make(&listener);
    ASSERT_TRUE(rig.records->WaitFor(kWaiting));
    notifier.reset(); // the pause between lookups ends at once
    // No controller ever appeared, yet the listener is told that the service runs; only the
    // cancelled result in the destructor's record shows the difference.
    EXPECT_EQ(listener.Statuses(), std::vector<std::uint32_t>{sys::kServiceRunning});
    EXPECT_EQ(rig.records->Find(std::string(kDestructor) + "0x80000051 (Operation cancelled)").size(), 1u);
}

TEST_F(ApplicationNotifier, MissingApplicationLocatorFailsConstruction) {
    rig.host.locator->Remove(vq::loader::IApplicationServiceLocator::IID);
    const std::int32_t locks = zel::module::GetModuleLockCount();
    Listener listener;
    try {
        Make(&listener);
        ADD_FAILURE() << "constructed";
    } catch (const zel::CheckResultFailedException& e) {
        EXPECT_EQ(e.Result(), zel::eNoInterface);
    }
    // A constructor that throws runs no destructor of its own class, so an equal lock count shows
    // that what it had already taken was given back.
    EXPECT_EQ(zel::module::GetModuleLockCount(), locks);
    EXPECT_TRUE(listener.Statuses().empty());
}

TEST(CreateStatusNotifier, TheStartupConfigurationChoosesTheNotifier) {
    // Each setup can only be reported by the notifier it expects: the service notifier has a
    // running service and no application controller, the application notifier the reverse.
    for (const bool runAsService : {true, false}) {
        const std::u16string service = UniqueServiceName();
        Rig rig({.serviceName = service, .runAsService = runAsService, .loaderAvailable = !runAsService});
        if (runAsService) {
            ASSERT_TRUE(sys::standin::InstallService(service.c_str(), sys::kServiceRunning));
        }
        Listener listener;
        auto notifier =
            vq::common::helpers::CreateStatusNotifier(rig.host.Locator(), runAsService, &listener);
        EXPECT_TRUE(listener.WaitForCalls(1)) << runAsService;
        notifier.reset();
        // The configuration is asked once for the service case and not at all for the application
        // case.
        EXPECT_EQ(rig.services.startupConfig->Calls(), runAsService ? 1u : 0u);
        if (runAsService) sys::standin::DeleteService(service.c_str());
    }
}

TEST(CreateStatusNotifier, StartupConfigurationFailuresThrowTheirCode) {
    struct Case {
        const char* what;
        // A plain function pointer is enough, as the lambdas capture nothing and get the rig of
        // their own case as the argument.
        void (*arrange)(Rig& rig);
        zel::result_t code;
    };
    const Case cases[] = {
        {"no provider", [](Rig& rig) { rig.host.locator->Remove(vq::loader::IStartupConfigProvider::IID); },
         zel::eNoInterface},
        {"provider fails", [](Rig& rig) { rig.services.startupConfig->Fail(zel::eNotReady); },
         zel::eNotReady},
    };
    for (const Case& c : cases) {
        Rig rig({.runAsService = true});
        c.arrange(rig);
        try {
            vq::common::helpers::CreateStatusNotifier(rig.host.Locator(), true);
            // Reached only if nothing was thrown, so a creation that succeeds fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << c.what << ": created";
        } catch (const zel::CheckResultFailedException& e) {
            EXPECT_EQ(e.Result(), c.code) << c.what;
        }
    }
}

} // namespace
