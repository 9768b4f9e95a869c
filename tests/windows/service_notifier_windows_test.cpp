// The service status notifier over the machine's own service control manager: a stopped service
// that the test starts is reported running. Wine's "wuauserv" is a demand-start service that
// runs until it is stopped.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <memory>
#include <thread>

#include "controllers/shutdown_test_support.h"
#include "source/common/service_status_notifier.h"
#include "zel/system/service_control.h"

namespace {

using namespace shutdown_test;
using vq::common::helpers::ServiceStatusNotifier;

constexpr const char* kWorker = "vq::common::helpers::ServiceStatusNotifier::NotifyServiceStatusChangeAsync";

DWORD StateOf(SC_HANDLE service) {
    SERVICE_STATUS status{};
    return ::QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
}

// Stops the service when it runs; false if it does not end within a few seconds.
bool StopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (StateOf(service) != SERVICE_STOPPED) ::ControlService(service, SERVICE_CONTROL_STOP, &status);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (StateOf(service) != SERVICE_STOPPED) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class MachineService : public ::testing::Test {
protected:
    void SetUp() override {
        m_manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        ASSERT_NE(m_manager, nullptr) << ::GetLastError();
        m_service =
            ::OpenServiceW(m_manager, L"wuauserv", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
        ASSERT_NE(m_service, nullptr) << ::GetLastError();
        ASSERT_TRUE(StopAndWait(m_service));
    }
    void TearDown() override {
        if (m_service != nullptr) {
            StopAndWait(m_service);
            ::CloseServiceHandle(m_service);
        }
        if (m_manager != nullptr) ::CloseServiceHandle(m_manager);
    }

    SC_HANDLE m_manager = nullptr;
    SC_HANDLE m_service = nullptr;
};

TEST_F(MachineService, StartedServiceIsReportedRunningByTheNotifier) {
    Rig rig;
    Listener listener;
    auto notifier = std::make_unique<ServiceStatusNotifier>(rig.host.tracer.Get(), u"wuauserv", &listener);
    ASSERT_TRUE(rig.records->WaitFor(kWorker));
    EXPECT_TRUE(listener.Statuses().empty()); // stopped so far

    ASSERT_TRUE(::StartServiceW(m_service, 0, nullptr)) << ::GetLastError();
    ASSERT_TRUE(listener.WaitForCalls(1));
    notifier.reset();
    EXPECT_EQ(listener.Statuses(), std::vector<std::uint32_t>{zel::system::kServiceRunning});
}

} // namespace
