// ServiceStatusNotifier over the stand-in service control manager: one report when the service
// runs, the listener list, and how the worker ends.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "controllers/shutdown_test_support.h"
#include "source/common/service_status_notifier.h"
#include "zel/rtl/exception.h"
#include "zel/rtl/result.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"
#include "zel/system/service_control.h"

namespace {

using namespace shutdown_test;
using vq::common::helpers::ServiceStatusNotifier;
namespace sys = zel::system;

// Follows a notifier whose worker thread watches one service and tells its listeners, once, that
// the service runs. The fixture installs a stopped service under a name of its own, and SetState
// then plays the service's changes. The trace gives the order of events: the worker's record shows
// that it has started, and the destructor's record tells how it ended. That result is 192 after a
// notification, 0 when the notifier went away first, and the Windows error code when the
// registration was refused.
constexpr const char* kDestructor = "vq::common::helpers::ServiceStatusNotifier::~ServiceStatusNotifier";
constexpr const char* kWorker = "vq::common::helpers::ServiceStatusNotifier::NotifyServiceStatusChangeAsync";

class ServiceNotifier : public ::testing::Test {
protected:
    // The service must exist before Make is called, because constructing a notifier for an unknown
    // name throws.
    void SetUp() override { ASSERT_TRUE(sys::standin::InstallService(name.c_str(), sys::kServiceStopped)); }
    void TearDown() override { sys::standin::DeleteService(name.c_str()); }

    std::unique_ptr<ServiceStatusNotifier> Make(Listener* listener = nullptr) {
        return std::make_unique<ServiceStatusNotifier>(rig.host.tracer.Get(), name, listener);
    }
    void SetState(std::uint32_t state) { ASSERT_TRUE(sys::standin::SetServiceState(name.c_str(), state)); }

    Rig rig;
    std::u16string name = UniqueServiceName();
};

TEST_F(ServiceNotifier, ReportsOnceWhenTheServiceRuns) {
    Listener first, later;
    auto notifier = Make(&first);
    notifier->Subscribe(&later);
    // Subscribe comes before any state change, so the second listener is on the list when the
    // report is made.
    ASSERT_TRUE(rig.records->WaitFor(kWorker));
    SetState(sys::kServiceStartPending);
    SetState(sys::kServiceRunning);
    ASSERT_TRUE(first.WaitForCalls(1));
    // The service stops and runs a second time while the notifier is still alive; the single entry
    // in each listener's statuses shows that only the first run was reported.
    SetState(sys::kServiceStopped);
    SetState(sys::kServiceRunning);
    notifier.reset();
    EXPECT_EQ(first.Statuses(), std::vector<std::uint32_t>{sys::kServiceRunning});
    EXPECT_EQ(later.Statuses(), std::vector<std::uint32_t>{sys::kServiceRunning});
    // The worker ended through the notification (an alertable wait that ran a callback: 192).
    EXPECT_EQ(rig.records->Find(std::string(kDestructor) + ": action result=192").size(), 1u);
}

TEST_F(ServiceNotifier, ServiceAlreadyRunningReachesTheListenerGivenAtCreation) {
    // Set before construction, so the report may come at once; a listener added later through
    // Subscribe could miss it, which is why this one is passed to Make.
    SetState(sys::kServiceRunning);
    Listener listener;
    auto notifier = Make(&listener);
    ASSERT_TRUE(listener.WaitForCalls(1));
    EXPECT_EQ(listener.Statuses(), std::vector<std::uint32_t>{sys::kServiceRunning});
}

TEST_F(ServiceNotifier, DestroyedBeforeTheServiceRunsNoListenerIsCalled) {
    Listener listener;
    auto notifier = Make(&listener);
    ASSERT_TRUE(rig.records->WaitFor(kWorker));
    notifier.reset();
    // The change comes after the notifier is gone, so a worker that outlived it would show up as a
    // call to the listener.
    SetState(sys::kServiceRunning);
    EXPECT_TRUE(listener.Statuses().empty());
    EXPECT_EQ(rig.records->Find(std::string(kDestructor) + ": action result=0").size(), 1u);
}

TEST_F(ServiceNotifier, ListenersAreCalledInSubscriptionOrderAndUnsubscribeRemovesOneEntry) {
    auto order = std::make_shared<std::string>();
    Listener a('a', order), b('b', order), unknown('u', order);
    auto notifier = Make();
    notifier->Subscribe(&a);
    notifier->Subscribe(&b);
    notifier->Subscribe(&a);
    // The list goes from a, b, a to b, a, so the calls write "ba"; removing the last entry instead
    // would give "ab", and removing both would give "b".
    notifier->Unsubscribe(&a);       // the first entry of a
    notifier->Unsubscribe(&unknown); // no entry: no change
    SetState(sys::kServiceRunning);
    // The remaining entry of a is the last on the list, so once it has been called, b has been
    // called too.
    ASSERT_TRUE(a.WaitForCalls(1));
    notifier.reset();
    EXPECT_EQ(*order, "ba");
}

TEST_F(ServiceNotifier, ConstructionFailsWithTheWindowsErrorAndLeavesNothing) {
    struct Case {
        const char* what;
        std::u16string service;
        // Prepares the failure of one case; the API override is passed in for cases that replace a
        // function in its table, and the others ignore it.
        void (*arrange)(sys::ScopedApiOverride& api);
        std::uint32_t error;
    };
    const Case cases[] = {
        {"unknown service", u"vq-no-such-service", [](sys::ScopedApiOverride&) {},
         sys::kErrorServiceDoesNotExist},
        {"manager refused", name,
         [](sys::ScopedApiOverride&) {
             sys::standin::FailServiceControl(sys::standin::ServiceControlCall::kOpenManager,
                                              sys::kErrorAccessDenied);
         },
         sys::kErrorAccessDenied},
        {"no event", name,
         [](sys::ScopedApiOverride& api) {
             // Sets the last error as the real call would on failure, since the thrown result is
             // expected to be made from that code.
             api.Table().createEvent = [](bool, bool, const char16_t*) -> sys::EventHandle {
                 sys::SetLastError(sys::kErrorNotEnoughMemory);
                 return nullptr;
             };
         },
         sys::kErrorNotEnoughMemory},
    };
    const std::int32_t locks = zel::module::GetModuleLockCount();
    for (const Case& c : cases) {
        {
            // Lives only for this block, so a replaced function is put back before the next case
            // is arranged.
            sys::ScopedApiOverride api;
            c.arrange(api);
            try {
                ServiceStatusNotifier notifier(rig.host.tracer.Get(), c.service, nullptr);
                ADD_FAILURE() << c.what << ": constructed";
            } catch (const zel::CheckResultFailedException& e) {
                EXPECT_EQ(e.Result(), zel::ResultFromWin32Error(c.error)) << c.what;
            }
        }
        sys::standin::FailServiceControl(sys::standin::ServiceControlCall::kOpenManager, 0);
        EXPECT_EQ(zel::module::GetModuleLockCount(), locks) << c.what;
    }
}

TEST_F(ServiceNotifier, FailedRegistrationEndsTheWorkerWithTheError) {
    sys::standin::FailServiceControl(sys::standin::ServiceControlCall::kNotify, sys::kErrorAccessDenied);
    Listener listener;
    auto notifier = Make(&listener);
    // Windows error 5 is access denied, the error set above. Waiting for it makes sure the
    // registration was tried before the failure is lifted.
    ASSERT_TRUE(rig.records->WaitFor("NotifyServiceStatusChange: status=5"));
    sys::standin::FailServiceControl(sys::standin::ServiceControlCall::kNotify, 0);
    // The registration would work by now, but the worker has already ended and does not try again,
    // so the running service is not reported.
    SetState(sys::kServiceRunning);
    notifier.reset();
    EXPECT_TRUE(listener.Statuses().empty());
    EXPECT_EQ(rig.records->Find("NotifyServiceStatusChange: status=5")[0].level, 300);
    EXPECT_EQ(rig.records->Find(std::string(kDestructor) + ": action result=5").size(), 1u);
}

// Every notifier opens the same named event: one going away must not end another's watch.
TEST_F(ServiceNotifier, AnotherNotifierGoingAwayDoesNotEndTheWatch) {
    Listener gone, staying;
    auto first = Make(&gone);
    auto second = Make(&staying);
    // Both workers have to be watching before the first notifier goes; otherwise the test could
    // pass without the two ever overlapping.
    ASSERT_TRUE(rig.records->WaitFor(kWorker, 2));
    first.reset();
    SetState(sys::kServiceRunning);
    ASSERT_TRUE(staying.WaitForCalls(1));
    EXPECT_TRUE(gone.Statuses().empty());
    second.reset();
    // And a later one still reports.
    Listener next;
    auto third = Make(&next);
    ASSERT_TRUE(next.WaitForCalls(1));
}

TEST_F(ServiceNotifier, DestructionEndsTheWorkerEvenWhenTheEventCannotBeSignalled) {
    sys::ScopedApiOverride api;
    // Makes each attempt to signal the event fail, so the destructor has to end the worker in some
    // other way.
    api.Table().setEvent = [](sys::EventHandle) {
        sys::SetLastError(sys::kErrorInvalidHandle);
        return false;
    };
    auto notifier = Make();
    ASSERT_TRUE(rig.records->WaitFor(kWorker));
    notifier.reset(); // must return
    // The 6 is the Windows code for an invalid handle, the error set by the replaced function.
    const auto failed = rig.records->Find(std::string(kDestructor) + ": getLastError6");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 300);
}

} // namespace
