// The machine's own services: the "ROOT" certificate store, the service control manager and its
// notifications, and the shutdown request (always the stand-in here: the test runner sets
// VQ_SYSTEM_STANDIN, and the test engages it itself as well).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "zel/system/certificates.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/service_control.h"
#include "zel/system/shutdown.h"
#include "zel/system/sync.h"

namespace zel::system {
namespace {

// A year of 365 days in file time units of 100 nanoseconds, ten million to the second. Leap days
// are ignored, as it only serves to jump far ahead.
constexpr std::uint64_t kYear = 365ull * 24 * 3600 * 10'000'000;

TEST(WindowsRootStore, MachineRootsEnumerateAndChainAtTheGivenTime) {
    CertificateStoreHandle store = CertOpenSystemStoreW(u"ROOT");
    ASSERT_NE(store, nullptr) << GetLastError();
    std::vector<const CertificateContext*> roots;
    // Each call takes the previous context to find the next. The contexts are used again below, so
    // this test relies on their staying valid after the enumeration has moved past them, while the
    // store is open.
    for (auto* c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c))
        roots.push_back(c);
    // A null context ends the loop on failure as well; this code tells that the end of the store
    // was reached.
    EXPECT_EQ(GetLastError(), kCryptErrorNotFound);
    ASSERT_GT(roots.size(), 10u);

    const std::uint64_t now = GetSystemTimeAsFileTime();
    std::size_t soundNow = 0;
    for (const CertificateContext* root : roots) {
        ASSERT_GT(root->encodedSize, 100u);
        EXPECT_EQ(root->encoded[0], 0x30); // a DER sequence
        // Starts as a nonzero pattern, so a call that left it unwritten would not count as a sound
        // chain.
        std::uint32_t status = 0xdeadbeef;
        // Success means only that the chain was evaluated; the verdict is in the status. That is
        // why the call must succeed even for a root that is not sound.
        ASSERT_TRUE(CertGetCertificateChain(root, now, kCertChainRevocationCheckChain, &status));
        if (status == kCertTrustNoError) ++soundNow;
        // Long after every root has expired.
        ASSERT_TRUE(CertGetCertificateChain(root, now + 200 * kYear, 0, &status));
        EXPECT_NE(status & kCertTrustIsNotTimeValid, 0u);
    }
    // A machine's store may hold roots that have expired, so a majority is asked for rather than
    // all of them.
    EXPECT_GT(soundNow, roots.size() / 2);

    std::uint32_t status = 0;
    // The status pointer is required, and a flag value of 1 is refused although 0 and the
    // revocation flag were accepted above.
    EXPECT_FALSE(CertGetCertificateChain(roots[0], now, 0, nullptr));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_FALSE(CertGetCertificateChain(roots[0], now, 1, &status));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    EXPECT_TRUE(CertFreeCertificateContext(roots[0]));
    EXPECT_TRUE(CertCloseStore(store));

    EXPECT_EQ(CertOpenSystemStoreW(u"MY"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    // The source outlives this call, so it is set back to null at the end; otherwise opening
    // "ROOT" would keep failing for later tests in the process.
    SetRootCertificateSource("C:\\roots"); // files of roots are the POSIX store's only
    EXPECT_EQ(CertOpenSystemStoreW(u"ROOT"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorNotSupported);
    SetRootCertificateSource(nullptr);
}

// Connects to the service manager and finds a service that is already running, so that a request
// to be told of the running state is due at once.
class WindowsServices : public testing::Test {
protected:
    void SetUp() override {
        m_manager = OpenSCManager(nullptr, kServicesActiveDatabase, kScManagerConnect);
        ASSERT_NE(m_manager, nullptr) << GetLastError();
        // Wine runs these from the start of its prefix; Windows too.
        for (const char16_t* name : {u"RpcSs", u"PlugPlay"}) {
            // A service that cannot be opened or is not running is passed over for the next name.
            // The handle of the one chosen stays open in m_running until TearDown.
            ScHandle service = OpenService(m_manager, name, kServiceQueryStatus);
            ServiceStatusProcess status{};
            if (service != nullptr && QueryServiceStatus(service, &status) &&
                status.currentState == kServiceRunning) {
                m_running = service;
                return;
            }
            if (service != nullptr) CloseServiceHandle(service);
        }
        // A fatal failure here skips the test body but not TearDown, which therefore checks both
        // handles for null.
        FAIL() << "no running service to watch";
    }
    void TearDown() override {
        if (m_running != nullptr) CloseServiceHandle(m_running);
        if (m_manager != nullptr) CloseServiceHandle(m_manager);
        // Lifts the failure that a test may have set for notifications, so it does not carry over
        // into the next one.
        standin::FailServiceControl(standin::ServiceControlCall::kNotify, 0);
    }

    // The context points to a counter local to the test, which must outlive any notification still
    // to be delivered.
    static void OnNotify(ServiceNotify* notify) { ++*static_cast<int*>(notify->context); }

    ScHandle m_manager = nullptr;
    ScHandle m_running = nullptr;
};

TEST_F(WindowsServices, RunningServiceIsReportedDuringAnAlertableWait) {
    int calls = 0;
    ServiceNotify notify{};
    notify.version = kServiceNotifyStatusChangeVersion;
    notify.notifyCallback = &OnNotify;
    notify.context = &calls;
    ASSERT_EQ(NotifyServiceStatusChange(m_running, kServiceNotifyRunning | kServiceNotifyStopped, &notify),
              0u);
    EXPECT_EQ(calls, 0); // only ever on this thread, in an alertable wait
    // Nothing sets this event, so the wait ends either through the callback or after ten seconds.
    Event never;
    ASSERT_TRUE(never.Create(true, false));
    EXPECT_EQ(never.Wait(10'000, true), kWaitIoCompletion);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(notify.notificationStatus, 0u);
    // Two states were asked for; only the one the service is in is reported.
    EXPECT_EQ(notify.notificationTriggered, kServiceNotifyRunning);
    EXPECT_EQ(notify.serviceStatus.currentState, kServiceRunning);
    EXPECT_NE(notify.serviceStatus.processId, 0u);
}

TEST_F(WindowsServices, ClosedHandleNeverCallsBackAndFailuresAreReported) {
    int calls = 0;
    ServiceNotify notify{};
    notify.version = kServiceNotifyStatusChangeVersion;
    notify.notifyCallback = &OnNotify;
    notify.context = &calls;
    ScHandle watched = OpenService(m_manager, u"RpcSs", kServiceQueryStatus);
    ASSERT_NE(watched, nullptr);
    ASSERT_EQ(NotifyServiceStatusChange(watched, kServiceNotifyRunning, &notify), 0u);
    // The service is running, so the notification may already be queued when the handle closes.
    EXPECT_TRUE(CloseServiceHandle(watched)); // before any alertable wait
    SleepEx(50, true);                        // Windows may still deliver it: it is not passed on
    EXPECT_EQ(calls, 0);

    // Each copy breaks one field of a valid block, so every row below has a single reason to be
    // refused.
    ServiceNotify oldVersion = notify, noCallback = notify;
    oldVersion.version = 1;
    noCallback.notifyCallback = nullptr;
    struct Case {
        const char* name;
        std::uint32_t mask;
        ServiceNotify* block;
    } cases[] = {
        {"no mask", 0, &notify},
        {"no block", kServiceNotifyRunning, nullptr},
        {"old version", kServiceNotifyRunning, &oldVersion},
        {"no callback", kServiceNotifyRunning, &noCallback},
    };
    for (const Case& c : cases)
        EXPECT_EQ(NotifyServiceStatusChange(m_running, c.mask, c.block), kErrorInvalidParameter) << c.name;
    EXPECT_EQ(OpenService(m_manager, u"vq-no-such-service", kServiceQueryStatus), nullptr);
    EXPECT_EQ(GetLastError(), kErrorServiceDoesNotExist);
    // The mask and block are valid here, so the error can only come from the failure set on this
    // line. It is the return value, not the last error, that carries it.
    standin::FailServiceControl(standin::ServiceControlCall::kNotify, kErrorAccessDenied);
    EXPECT_EQ(NotifyServiceStatusChange(m_running, kServiceNotifyRunning, &notify), kErrorAccessDenied);
}

TEST_F(WindowsServices, DeclaredServicesAreServedBesideTheMachinesOwn) {
    // Starts as pending so that the notification for running is not due until SetServiceState
    // below.
    ASSERT_TRUE(standin::InstallService(u"vq-declared", kServiceStartPending));
    // The different capitals check that service names are matched without regard to case.
    ScHandle declared = OpenService(m_manager, u"VQ-Declared", kServiceQueryStatus);
    ASSERT_NE(declared, nullptr);
    int calls = 0;
    ServiceNotify notify{};
    notify.version = kServiceNotifyStatusChangeVersion;
    notify.notifyCallback = &OnNotify;
    notify.context = &calls;
    ASSERT_EQ(NotifyServiceStatusChange(declared, kServiceNotifyRunning, &notify), 0u);
    ASSERT_TRUE(standin::SetServiceState(u"vq-declared", kServiceRunning));
    // The state has already changed, so a zero timeout is enough: the alertable sleep delivers the
    // waiting notification.
    EXPECT_EQ(SleepEx(0, true), kWaitIoCompletion);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(notify.serviceStatus.currentState, kServiceRunning);

    // The machine's service next to it still comes from the machine's manager.
    ServiceStatusProcess status{};
    ASSERT_TRUE(QueryServiceStatus(m_running, &status));
    EXPECT_NE(status.processId, 0u);
    EXPECT_TRUE(CloseServiceHandle(declared));
    EXPECT_TRUE(standin::DeleteService(u"vq-declared"));
    EXPECT_EQ(OpenService(m_manager, u"vq-declared", kServiceQueryStatus), nullptr);
    EXPECT_EQ(GetLastError(), kErrorServiceDoesNotExist);
}

TEST(WindowsShutdown, RequestsAreOnlyRecorded) {
    // The recorded requests and the permission to shut down are shared by the whole process, so
    // they are reset before and after the test.
    standin::ResetShutdown();
    TokenHandle token = nullptr;
    ASSERT_TRUE(OpenProcessToken(kTokenAdjustPrivileges | kTokenQuery, &token));
    // One privilege, to be enabled; its zero identifier is filled in by the lookup below.
    TokenPrivileges privileges{1, {{{0, 0}, kSePrivilegeEnabled}}};
    ASSERT_TRUE(LookupPrivilegeValue(nullptr, kSeShutdownName, &privileges.privileges[0].luid));

    // The call returns true even when the privilege was not granted; only the last error tells the
    // two apart, so a caller has to check it.
    EXPECT_TRUE(AdjustTokenPrivileges(token, false, &privileges));
    EXPECT_EQ(GetLastError(), kErrorNotAllAssigned); // the stand-in's token does not hold it yet
    EXPECT_FALSE(ExitWindowsEx(kEwxReboot, 0x80020003));
    EXPECT_EQ(GetLastError(), kErrorPrivilegeNotHeld);

    standin::SetMayShutDown(true);
    // The permission alone does not enable the privilege, so the adjustment is made again before
    // the request.
    EXPECT_TRUE(AdjustTokenPrivileges(token, false, &privileges));
    EXPECT_EQ(GetLastError(), kErrorSuccess);
    EXPECT_TRUE(ExitWindowsEx(kEwxReboot, 0x80020003));
    // Two requests were made, but the refused one leaves no record.
    const auto requests = standin::ShutdownRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].flags, kEwxReboot);
    EXPECT_EQ(requests[0].reason, 0x80020003u);
    EXPECT_TRUE(CloseTokenHandle(token));
    // A second close of the same token must be reported as an invalid handle.
    EXPECT_FALSE(CloseTokenHandle(token));
    EXPECT_EQ(GetLastError(), kErrorInvalidHandle);
    standin::ResetShutdown();
}

} // namespace
} // namespace zel::system
