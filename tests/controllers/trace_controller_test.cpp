// The trace controller, made through the module's factory, reading the reference host's
// persistent storage (in memory).
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

#include "controllers/controller_test_support.h"
#include "host/core/storage/store.h"
#include "vq/common/controllers/trace_controller.h"
#include "zel/storage/values.h"

namespace {

using vq::common::controllers::ITraceControllerLegacy;
using vq::common::controllers::kTraceControllerClassId;

// Stores values in an in-memory storage, reads them back through the trace controller and checks
// the result, both outputs and the trace. Each Stored case writes its own mix of values before the
// controller is made through the module's factory. The controller reads the enabled flag first and
// the level second, and a failed read ends the call. The two expression strings are the texts of
// those checks as the trace shows them, so they tell which read failed.
const char* const kEnabledExpression =
    "zel::storage::GetValue(Get<zel::IPersistentStorage>(), constants::TraceEnabledValueName, enabled)";
const char* const kLevelExpression =
    "zel::storage::GetValue(Get<zel::IPersistentStorage>(), constants::TraceLevelValueName, level)";

// One row of the table: what is put into the storage, and what GetSettings then returns, leaves in
// its outputs and traces. A null failedExpression means that no error record is expected.
struct Stored {
    const char* name;
    std::function<void(zel::IPersistentStorage*)> write;
    zel::result_t expected;
    bool enabled;        // after the call; starts true
    std::uint32_t level; // after the call; starts 12345
    const char* failedExpression;
};

// GoogleTest finds this through the argument's type and prints the case name in place of the raw
// bytes of the struct.
void PrintTo(const Stored& c, std::ostream* os) { *os << c.name; }

class TraceControllerTest : public ::testing::TestWithParam<Stored> {
protected:
    void SetUp() override {
        ASSERT_EQ(vq::host::MakeMemoryStore()->GetStorage(0x51a9fff3, storage.Ref()), zel::sOk);
        host.locator->Add(zel::IPersistentStorage::IID, storage.Get());
    }

    // Declared first, so it is built before the host and the storage and destroyed after them.
    controller_test::ModuleLockGuard lock;
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    zel::ComPtr<zel::IPersistentStorage> storage;
};

TEST_P(TraceControllerTest, ReadsBothValuesAndStopsAtTheFirstFailure) {
    const Stored& c = GetParam();
    c.write(storage.Get());
    zel::ComPtr<ITraceControllerLegacy> controller;
    ASSERT_EQ(controller_test::CreateThroughFactory(host.Locator(), kTraceControllerClassId, controller),
              zel::sOk);

    // The starting values differ from those the cases store, false and 650, so an output that was
    // not written can be told from one that was.
    bool enabled = true;
    std::uint32_t level = 12345;
    EXPECT_EQ(controller->GetSettings(&enabled, &level), c.expected);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(level, c.level);

    EXPECT_EQ(controller_test::Texts(*host.records, 700),
              std::vector<std::string>{"vq::common::controllers::TraceController::GetSettings"});
    const auto errors = controller_test::Texts(*host.records, 300);
    if (c.failedExpression) {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(controller_test::CheckFailures(*host.records, c.failedExpression).size(), 1u) << errors[0];
        EXPECT_EQ(errors[0].rfind("source/common/trace_controller_impl.cpp:", 0), 0u) << errors[0];
    } else {
        EXPECT_TRUE(errors.empty());
    }
    // The controller has to be released before the locks are compared, as a live library object
    // would still count.
    controller.Reset();
    lock.ExpectBalanced();
}

void WriteBoth(zel::IPersistentStorage* s) {
    ASSERT_EQ(zel::storage::SetValue(s, "trace_enabled", false), zel::sOk);
    ASSERT_EQ(zel::storage::SetValue(s, "trace_level", std::uint32_t{650}), zel::sOk);
}

INSTANTIATE_TEST_SUITE_P(
    Values, TraceControllerTest,
    ::testing::Values(Stored{"BothStored", WriteBoth, zel::sOk, false, 650, nullptr},
                      Stored{"EnabledMissing",
                             [](zel::IPersistentStorage* s) {
                                 // The level is stored and readable, yet it stays at 12345 because
                                 // the missing enabled flag ends the call first.
                                 zel::storage::SetValue(s, "trace_level", std::uint32_t{650});
                             },
                             zel::eNotFound, true, 12345, kEnabledExpression},
                      Stored{"LevelMissing",
                             [](zel::IPersistentStorage* s) {
                                 // The flag read before the failure is kept: enabled becomes false
                                 // although the call as a whole returns eNotFound.
                                 zel::storage::SetValue(s, "trace_enabled", false);
                             },
                             zel::eNotFound, false, 12345, kLevelExpression},
                      // Stored with another type than the controller reads.
                      Stored{"EnabledOfAnotherType",
                             [](zel::IPersistentStorage* s) {
                                 // The number 1 is not converted to true; a value of the wrong
                                 // type gives its own error, distinct from a missing one.
                                 zel::storage::SetValue(s, "trace_enabled", std::uint32_t{1});
                                 zel::storage::SetValue(s, "trace_level", std::uint32_t{650});
                             },
                             zel::eInvalidType, true, 12345, kEnabledExpression}),
    [](const auto& info) { return std::string(info.param.name); });

// Without a storage in the locator the failure already comes from the factory, so there is no
// controller on which GetSettings could fail.
TEST(TraceControllerCreation, NeedsThePersistentStorage) {
    controller_test::ModuleLockGuard lock;
    auto host = vq::host::MakeStandardHost();
    zel::ComPtr<ITraceControllerLegacy> controller;
    EXPECT_EQ(controller_test::CreateThroughFactory(host.Locator(), kTraceControllerClassId, controller),
              zel::eNoInterface);
    EXPECT_FALSE(controller);
    lock.ExpectBalanced();
}

} // namespace
