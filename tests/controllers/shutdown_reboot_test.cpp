// The reboot request: the shutdown privilege and the planned reboot, over the system layer's
// stand-in, which records the request and never restarts anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/shutdown_test_support.h"
#include "zel/rtl/result.h"
#include "zel/system/error.h"
#include "zel/system/shutdown.h"

namespace {

using namespace shutdown_test;
namespace sys = zel::system;

class Reboot : public ::testing::Test {
protected:
    void SetUp() override { sys::standin::ResetShutdown(); }
    void TearDown() override { sys::standin::ResetShutdown(); }
};

TEST_F(Reboot, RequestIsQueuedAndNeedsTheShutdownPrivilege) {
    struct Case {
        bool mayShutDown;
        std::size_t requests;
        std::size_t failures;
    };
    for (const Case c : {Case{false, 0, 1}, Case{true, 1, 0}}) {
        sys::standin::ResetShutdown();
        sys::standin::SetMayShutDown(c.mayShutDown);
        Rig rig;
        auto controller = rig.CreateController();
        ASSERT_TRUE(controller);
        // The result is sOk even without the privilege, because the call only queues the work; the
        // refusal shows up later, in the trace.
        EXPECT_EQ(controller->RebootSystem(), zel::sOk) << c.mayShutDown;
        // The action runs on another thread, so the trace and the requests are final only once
        // this wait has seen the logic's destructor record.
        ASSERT_TRUE(rig.ReleaseAndWait(controller));

        const auto request = rig.records->Find("Restart OS request was received");
        ASSERT_EQ(request.size(), 1u);
        EXPECT_EQ(request[0].level, 600);
        const auto failed = rig.records->Find("(RebootSystem()),(ZEL_SUCCEEDED(_result)) failed: result = " +
                                              Hex(zel::ResultFromWin32Error(sys::kErrorPrivilegeNotHeld)));
        ASSERT_EQ(failed.size(), c.failures) << c.mayShutDown;
        if (!failed.empty()) {
            EXPECT_EQ(failed[0].level, 300);
            EXPECT_EQ(failed[0].text.rfind("source/common/shutdown_controller_logic.cpp:", 0), 0u);
            EXPECT_TRUE(failed[0].text.ends_with(" RebootSystem failed")) << failed[0].text;
        }
        const auto requests = sys::standin::ShutdownRequests();
        ASSERT_EQ(requests.size(), c.requests) << c.mayShutDown;
        if (!requests.empty()) {
            EXPECT_EQ(requests[0].flags, sys::kEwxReboot);
            EXPECT_EQ(requests[0].reason, 0x80030003u);
        }
        EXPECT_TRUE(rig.Calls().empty()) << "a reboot does not stop the product first";
    }
}

TEST_F(Reboot, StandInFollowsTheWindowsPrivilegeRules) {
    sys::TokenHandle token = nullptr;
    ASSERT_TRUE(sys::OpenProcessToken(sys::kTokenQuery, &token));
    sys::TokenPrivileges privileges{1, {{{}, sys::kSePrivilegeEnabled}}};
    // Fills in the identifier left empty in the single entry above; each adjustment below reuses
    // this structure.
    ASSERT_TRUE(sys::LookupPrivilegeValue(nullptr, sys::kSeShutdownName, &privileges.privileges[0].luid));
    EXPECT_FALSE(sys::AdjustTokenPrivileges(token, false, &privileges)) << "no adjust access";
    EXPECT_EQ(sys::GetLastError(), sys::kErrorAccessDenied);
    ASSERT_TRUE(sys::CloseTokenHandle(token));
    EXPECT_FALSE(sys::CloseTokenHandle(token));
    EXPECT_EQ(sys::GetLastError(), sys::kErrorInvalidHandle);

    sys::Luid unknown{};
    EXPECT_FALSE(sys::LookupPrivilegeValue(nullptr, u"SeDebugPrivilege", &unknown));
    EXPECT_EQ(sys::GetLastError(), sys::kErrorNoSuchPrivilege);

    // Not held: the adjustment "succeeds" with ERROR_NOT_ALL_ASSIGNED and enables nothing.
    ASSERT_TRUE(sys::OpenProcessToken(sys::kTokenAdjustPrivileges | sys::kTokenQuery, &token));
    EXPECT_TRUE(sys::AdjustTokenPrivileges(token, false, &privileges));
    EXPECT_EQ(sys::GetLastError(), sys::kErrorNotAllAssigned);
    EXPECT_FALSE(sys::ExitWindowsEx(sys::kEwxReboot, 0));
    EXPECT_EQ(sys::GetLastError(), sys::kErrorPrivilegeNotHeld);

    // Held but not enabled is refused too; enabled, the request is only recorded.
    sys::standin::SetMayShutDown(true);
    // The earlier adjustment enabled nothing, as the privilege was not held then, so the token has
    // to be adjusted again after the grant.
    EXPECT_FALSE(sys::ExitWindowsEx(sys::kEwxReboot, 0));
    EXPECT_TRUE(sys::AdjustTokenPrivileges(token, false, &privileges));
    // The adjustment returns true whether or not the privilege is held, so only the last error
    // tells the two apart.
    EXPECT_EQ(sys::GetLastError(), sys::kErrorSuccess);
    EXPECT_TRUE(sys::ExitWindowsEx(sys::kEwxShutdown, 7));
    ASSERT_TRUE(sys::CloseTokenHandle(token));
    // The two refused calls left no entry, so the shutdown request is the only one.
    ASSERT_EQ(sys::standin::ShutdownRequests().size(), 1u);
    EXPECT_EQ(sys::standin::ShutdownRequests()[0].flags, sys::kEwxShutdown);
}

} // namespace
