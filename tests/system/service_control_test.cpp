// The stand-in service control manager: handles, errors as on Windows, and notifications that
// reach the registering thread only during its alertable waits.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "zel/system/error.h"
#include "zel/system/service_control.h"
#include "zel/system/sync.h"

namespace {

using namespace zel::system;

struct Received {
    std::vector<std::uint32_t> states;
    std::vector<std::uint32_t> triggered;
};

// The context pointer leads back to the fixture's received, so a copied notify block, like second
// in the closing test, reports into the same record. Each call adds one entry to both vectors,
// which keeps equal indexes belonging to the same callback.
void Record(ServiceNotify* notify) {
    auto* received = static_cast<Received*>(notify->context);
    received->states.push_back(notify->serviceStatus.currentState);
    received->triggered.push_back(notify->notificationTriggered);
}

// Runs the callbacks queued to this thread; true when there were any.
bool RunQueuedCallbacks() { return SleepEx(0, true) == kWaitIoCompletion; }

// Gives each test a stopped service of its own, an open manager, a handle with query access and a
// filled notify block. A registration holds pointers into this object (notify, and received
// through context), so TearDown closes the handles and drains the queue while both members still
// exist.
class ServiceControl : public ::testing::Test {
protected:
    void SetUp() override {
        // The counter is static because gtest builds a new fixture object for each test. The first
        // test in a run gets vq-test-a, the second vq-test-b. The suffix is one character, so it
        // stays a letter for the first 26 tests.
        name = u"vq-test-" + std::u16string(1, static_cast<char16_t>(u'a' + counter++));
        // Starting as stopped means that a registration for the running state stays pending until
        // a test changes the state.
        ASSERT_TRUE(standin::InstallService(name.c_str(), kServiceStopped));
        manager = OpenSCManager(nullptr, kServicesActiveDatabase, kScManagerEnumerateService);
        ASSERT_NE(manager, nullptr);
        service = OpenService(manager, name.c_str(), kServiceQueryStatus);
        ASSERT_NE(service, nullptr);
        notify.version = kServiceNotifyStatusChangeVersion;
        notify.notifyCallback = &Record;
        notify.context = &received;
    }
    void TearDown() override {
        // ClosingTheHandleCancelsPendingAndQueuedNotifications closes this handle itself and
        // leaves null here, so the handle is not closed twice.
        if (service) CloseServiceHandle(service);
        CloseServiceHandle(manager);
        standin::DeleteService(name.c_str());
        RunQueuedCallbacks(); // nothing may reach a later test
    }

    static inline int counter = 0;
    std::u16string name;
    ScHandle manager = nullptr;
    ScHandle service = nullptr;
    ServiceNotify notify{};
    Received received;
};

// Each way of failing to open must return null and leave its own error code, so callers can tell a
// missing service from a bad name, handle, database or machine.
TEST_F(ServiceControl, OpenFailuresSetTheWindowsErrors) {
    struct Case {
        const char* what;
        // The open call is stored as a function so that it runs inside the loop, after the last
        // error has been cleared, and not while the table is being built.
        std::function<ScHandle()> open;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"unknown service", [&] { return OpenService(manager, u"no-such-service", kServiceQueryStatus); },
         kErrorServiceDoesNotExist},
        {"empty name", [&] { return OpenService(manager, u"", kServiceQueryStatus); }, kErrorInvalidName},
        {"service handle as manager", [&] { return OpenService(service, name.c_str(), kServiceQueryStatus); },
         kErrorInvalidHandle},
        {"other database", [] { return OpenSCManager(nullptr, u"ServicesFailed", 4); },
         kErrorDatabaseDoesNotExist},
        {"other machine", [] { return OpenSCManager(u"elsewhere", nullptr, 4); }, kErrorInvalidComputerName},
    };
    for (const Case& c : cases) {
        // Without this reset, an error left by the previous row could satisfy the check of a row
        // that set none.
        SetLastError(0);
        EXPECT_EQ(c.open(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    // Injects an error into a call whose arguments would otherwise be accepted. Setting 0
    // afterwards removes it, so the manager can be opened again in the next test's SetUp.
    standin::FailServiceControl(standin::ServiceControlCall::kOpenManager, kErrorAccessDenied);
    EXPECT_EQ(OpenSCManager(nullptr, nullptr, 4), nullptr);
    EXPECT_EQ(GetLastError(), kErrorAccessDenied);
    standin::FailServiceControl(standin::ServiceControlCall::kOpenManager, 0);

    // Names compare without regard to ASCII case; a closed handle is no handle.
    std::u16string upper = name;
    // Subtracting 32 maps a lower-case ASCII letter to upper case, for example 'v' (118) to 'V'
    // (86). The hyphens are outside the range and stay as they are.
    for (char16_t& c : upper) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
    ScHandle other = OpenService(manager, upper.c_str(), kServiceQueryStatus);
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(CloseServiceHandle(other));
    EXPECT_FALSE(CloseServiceHandle(other));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
}

// Follows a single registration through a state outside its mask, a matching state set by another
// thread, and a second matching state after it has been used up.
TEST_F(ServiceControl, NotificationRunsOnlyDuringAnAlertableWaitOfTheRegisteringThread) {
    ASSERT_EQ(NotifyServiceStatusChange(service, kServiceNotifyRunning, &notify), kErrorSuccess);
    // The start-pending state does not use up the registration: the same one still reports the
    // running state further down.
    ASSERT_TRUE(standin::SetServiceState(name.c_str(), kServiceStartPending));
    EXPECT_FALSE(RunQueuedCallbacks()) << "a state outside the mask reports nothing";

    // Set from another thread, delivered here.
    Thread starter([&] { standin::SetServiceState(name.c_str(), kServiceRunning); });
    // Joining first guarantees that the state change is complete. The empty result of the next
    // wait then shows that the callback was held back, not that it was still to come.
    starter.Join();
    Event never;
    // This event is never set, so a wait on it can end only by timeout or by a callback.
    ASSERT_TRUE(never.Create(true, false));
    EXPECT_EQ(never.Wait(0, false), kWaitTimeout) << "a wait that is not alertable runs no callback";
    EXPECT_TRUE(received.states.empty());
    // The infinite timeout does not hang because the callback is already queued when the wait
    // begins.
    EXPECT_EQ(never.Wait(kInfinite, true), kWaitIoCompletion);
    EXPECT_EQ(received.states, std::vector<std::uint32_t>{kServiceRunning});
    // The block carries two different values: the service's current state, and the mask bit that
    // caused the report.
    EXPECT_EQ(received.triggered, std::vector<std::uint32_t>{kServiceNotifyRunning});

    // One registration reports once.
    standin::SetServiceState(name.c_str(), kServiceStopped);
    // Going through stopped and back to running matches the mask again, but a new
    // NotifyServiceStatusChange call would be needed to hear of it.
    standin::SetServiceState(name.c_str(), kServiceRunning);
    EXPECT_FALSE(RunQueuedCallbacks());
    EXPECT_EQ(received.states.size(), 1u);
}

TEST_F(ServiceControl, ServiceAlreadyInTheStateIsReportedAtOnce) {
    ASSERT_TRUE(standin::SetServiceState(name.c_str(), kServiceRunning));
    // The mask names two states, yet only the one the service is in now gets reported. No state
    // change follows the registration, so the callback can come only from the check of the current
    // state.
    ASSERT_EQ(NotifyServiceStatusChange(service, kServiceNotifyRunning | kServiceNotifyStopped, &notify),
              kErrorSuccess);
    // Even an immediate match goes through the queue, so the callback runs in this alertable wait.
    EXPECT_TRUE(RunQueuedCallbacks());
    EXPECT_EQ(received.states, std::vector<std::uint32_t>{kServiceRunning});
    ServiceStatusProcess status{};
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.currentState, kServiceRunning);
}

TEST_F(ServiceControl, ClosingTheHandleCancelsPendingAndQueuedNotifications) {
    // A separate block for the second registration. Copying after SetUp keeps the callback and
    // context, so a call through either handle would show up in received.
    ServiceNotify second = notify;
    ScHandle other = OpenService(manager, name.c_str(), kServiceQueryStatus);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(NotifyServiceStatusChange(service, kServiceNotifyRunning, &notify), kErrorSuccess);
    ASSERT_EQ(NotifyServiceStatusChange(other, kServiceNotifyRunning, &second), kErrorSuccess);
    ASSERT_TRUE(CloseServiceHandle(service)); // pending
    service = nullptr;
    standin::SetServiceState(name.c_str(), kServiceRunning);
    ASSERT_TRUE(CloseServiceHandle(other)); // already queued
    // The wait still reports that something was queued, although Record is not called: closing the
    // handle cancels the report but leaves the queue entry to be drained.
    EXPECT_TRUE(RunQueuedCallbacks());
    EXPECT_TRUE(received.states.empty());
}

TEST_F(ServiceControl, RegistrationFailures) {
    // Opening with no access rights succeeds. The missing query right shows up only when this
    // handle is used to register.
    ScHandle noQuery = OpenService(manager, name.c_str(), 0);
    ASSERT_NE(noQuery, nullptr);
    ServiceNotify wrongVersion = notify;
    wrongVersion.version = 1;
    struct Case {
        const char* what;
        ScHandle handle;
        std::uint32_t mask;
        ServiceNotify* block;
        std::uint32_t error;
    };
    const Case cases[] = {
        {"manager handle", manager, kServiceNotifyRunning, &notify, kErrorInvalidHandle},
        {"no query access", noQuery, kServiceNotifyRunning, &notify, kErrorAccessDenied},
        {"null block", service, kServiceNotifyRunning, nullptr, kErrorInvalidParameter},
        {"other version", service, kServiceNotifyRunning, &wrongVersion, kErrorInvalidParameter},
        {"empty mask", service, 0, &notify, kErrorInvalidParameter},
    };
    // The error is the return value here, so the last error is neither cleared nor read. The block
    // pointers stay valid because the blocks outlive the loop.
    for (const Case& c : cases)
        EXPECT_EQ(NotifyServiceStatusChange(c.handle, c.mask, c.block), c.error) << c.what;
    CloseServiceHandle(noQuery);

    standin::FailServiceControl(standin::ServiceControlCall::kNotify, kErrorAccessDenied);
    EXPECT_EQ(NotifyServiceStatusChange(service, kServiceNotifyRunning, &notify), kErrorAccessDenied);
    standin::FailServiceControl(standin::ServiceControlCall::kNotify, 0);

    // A deleted service keeps its handles but reports nothing more.
    ASSERT_EQ(NotifyServiceStatusChange(service, kServiceNotifyRunning, &notify), kErrorSuccess);
    // The service goes away while a registration is pending. The final drain finds nothing, so
    // deletion drops the registration without queueing a callback.
    ASSERT_TRUE(standin::DeleteService(name.c_str()));
    EXPECT_FALSE(standin::SetServiceState(name.c_str(), kServiceRunning));
    EXPECT_EQ(GetLastError(), kErrorServiceDoesNotExist);
    // The handle itself is still accepted, so the error names the missing service and not an
    // invalid handle.
    EXPECT_EQ(NotifyServiceStatusChange(service, kServiceNotifyRunning, &notify), kErrorServiceDoesNotExist);
    EXPECT_FALSE(RunQueuedCallbacks());
    ASSERT_TRUE(standin::InstallService(name.c_str())); // for TearDown
}

// Runs without the fixture and therefore removes its own service. The second install differs only
// in case and must collide with the first.
TEST(ServiceControlStandIn, DeclaringServices) {
    EXPECT_TRUE(standin::InstallService(u"vq-declared", kServiceRunning));
    EXPECT_FALSE(standin::InstallService(u"VQ-Declared"));
    EXPECT_EQ(GetLastError(), kErrorServiceExists);
    // The name exists here, so the rejected argument is the state value 8.
    EXPECT_FALSE(standin::SetServiceState(u"vq-declared", 8));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_TRUE(standin::DeleteService(u"vq-declared"));
    EXPECT_FALSE(standin::DeleteService(u"vq-declared"));
    EXPECT_EQ(GetLastError(), kErrorServiceDoesNotExist);
}

} // namespace
