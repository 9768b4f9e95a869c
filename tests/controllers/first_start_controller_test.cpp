// The first-start controller, made through the module's factory, over the reference host's
// persistent storage (in memory).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "controllers/controller_test_support.h"
#include "host/core/storage/store.h"
#include "vq/common/controllers/first_start_controller.h"
#include "zel/storage/values.h"

namespace {

using vq::common::controllers::IFirstStartController;
using vq::common::controllers::kFirstStartControllerClassId;

// Fixture that gives the controller a persistent storage through the locator and keeps a pointer
// to it, so that tests can prepare the stored flag or read what a controller left there.
class FirstStartControllerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A new memory store for each test, so no flag is stored at the start and the first
        // controller sees a first start.
        ASSERT_EQ(vq::host::MakeMemoryStore()->GetStorage(0x51a9fff4, storage.Ref()), zel::sOk);
        host.locator->Add(zel::IPersistentStorage::IID, storage.Get());
    }

    zel::ComPtr<IFirstStartController> Create() {
        zel::ComPtr<IFirstStartController> controller;
        EXPECT_EQ(
            controller_test::CreateThroughFactory(host.Locator(), kFirstStartControllerClassId, controller),
            zel::sOk);
        return controller;
    }

    static bool IsFirst(IFirstStartController* controller) {
        bool flag = false;
        EXPECT_EQ(controller->IsFirstStart(&flag), zel::sOk);
        return flag;
    }

    controller_test::ModuleLockGuard lock;
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    zel::ComPtr<zel::IPersistentStorage> storage;
};

// Two controllers are made before any flag is stored, so both answer true. Destroying the first
// one stores false, which only a controller created afterwards takes up.
TEST_F(FirstStartControllerTest, FirstStartEndsWhenTheFirstControllerGoes) {
    auto first = Create();
    auto second = Create();
    EXPECT_TRUE(IsFirst(first.Get()));
    EXPECT_TRUE(IsFirst(second.Get()));

    first.Reset();
    // Starts as true, so that false can only have come from the storage.
    bool stored = true;
    ASSERT_EQ(zel::storage::GetValue(storage.Get(), "isFirstLaunch", stored), zel::sOk);
    EXPECT_FALSE(stored);
    // Fixed at creation: a controller made before keeps its answer.
    EXPECT_TRUE(IsFirst(second.Get()));
    second.Reset();
    // The temporary controller is destroyed at the end of this statement, which gives the last
    // destructor record in the list below.
    EXPECT_FALSE(IsFirst(Create().Get()));

    // The order matters: the sixth record, flag=1, comes after the first destructor and belongs to
    // the second controller, which still gives its old answer.
    EXPECT_EQ(
        controller_test::Texts(*host.records, 800),
        (std::vector<std::string>{"vq::common::controllers::FirstStartController::FirstStartController",
                                  "vq::common::controllers::FirstStartController::FirstStartController",
                                  "vq::common::controllers::FirstStartController::IsFirstStart flag=1",
                                  "vq::common::controllers::FirstStartController::IsFirstStart flag=1",
                                  "vq::common::controllers::FirstStartController::~FirstStartController",
                                  "vq::common::controllers::FirstStartController::IsFirstStart flag=1",
                                  "vq::common::controllers::FirstStartController::~FirstStartController",
                                  "vq::common::controllers::FirstStartController::FirstStartController",
                                  "vq::common::controllers::FirstStartController::IsFirstStart flag=0",
                                  "vq::common::controllers::FirstStartController::~FirstStartController"}));
    lock.ExpectBalanced();
}

TEST_F(FirstStartControllerTest, WhatCannotBeReadCountsAsFirstStart) {
    struct Case {
        const char* name;
        // Runs after the loop has put in a fresh storage. The lambdas reach `storage` through the
        // fixture, so they write to the current one and not to the one from SetUp().
        std::function<void()> arrange;
        bool expected;
    };
    // "another type" stores an integer 0, which would read as false if it were converted. The
    // expected true shows that a value of the wrong type counts as unreadable.
    const Case cases[] = {
        {"stored true", [&] { zel::storage::SetValue(storage.Get(), "isFirstLaunch", true); }, true},
        {"stored false", [&] { zel::storage::SetValue(storage.Get(), "isFirstLaunch", false); }, false},
        {"another type", [&] { zel::storage::SetValue(storage.Get(), "isFirstLaunch", std::uint32_t{0}); },
         true},
        {"no storage", [&] { host.locator->Remove(zel::IPersistentStorage::IID); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each controller leaves false behind when it goes, so every case gets a new store and
        // sees only what its own arrange() wrote.
        ASSERT_EQ(vq::host::MakeMemoryStore()->GetStorage(0x51a9fff4, storage.Ref()), zel::sOk);
        host.locator->Replace(zel::IPersistentStorage::IID, storage.Get());
        c.arrange();
        EXPECT_EQ(IsFirst(Create().Get()), c.expected);
    }
    // A missing storage or a wrong type is an ordinary case here, and leaves no record at level
    // 300.
    EXPECT_TRUE(controller_test::Texts(*host.records, 300).empty());
    lock.ExpectBalanced();
}

} // namespace
