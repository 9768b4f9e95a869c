// The product status dispatcher, made through the module's factory: fan-out in subscription order,
// duplicates, unsubscription, no replay, changes from inside a notification and concurrent use.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controllers/controller_test_support.h"
#include "vq/common/product_status.h"

namespace {

using vq::common::IProductStatusChangeNotification;
using vq::common::IProductStatusChangeNotificationSubscription;
using vq::common::kProductStatusDispatcherClassId;

// Notes each notification it gets as "<name>:failed(a,b)" or "<name>:initialized" in a shared log.
class Subscriber final : public vq::host::HostObject<IProductStatusChangeNotification> {
public:
    // `log` is not owned and may be null, in which case calls are only counted. A log that is
    // given must outlive the notifications.
    Subscriber(std::string name, std::vector<std::string>* log) : m_name(std::move(name)), m_log(log) {}

    zel::result_t ZEL_CALL OnProductFailed(std::uint32_t first, std::uint32_t second) override {
        Note(":failed(" + std::to_string(first) + "," + std::to_string(second) + ")");
        return zel::eUnexpected; // ignored by the dispatcher
    }
    // The entry is logged before the callback runs, so it stands ahead of whatever the callback
    // sets off. An empty callback is skipped.
    zel::result_t ZEL_CALL OnProductInitialized() override {
        Note(":initialized");
        if (onInitialized) onInitialized();
        return zel::sOk;
    }

    std::function<void()> onInitialized;
    // Atomic because the threaded test notifies one subscriber from four threads at once.
    std::atomic<std::uint32_t> calls{0};

private:
    void Note(const std::string& what) {
        ++calls;
        // The vector has no lock, so subscribers that are called from several threads must be made
        // with a null log.
        if (m_log) m_log->push_back(m_name + what);
    }
    std::string m_name;
    std::vector<std::string>* m_log;
};

class ProductStatusDispatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(controller_test::CreateThroughFactory(host.Locator(), kProductStatusDispatcherClassId,
                                                        notification),
                  zel::sOk);
        // A second interface of the same object, so the fixture holds two references. Both must be
        // reset before the dispatcher goes and gives up its subscribers.
        ASSERT_EQ(notification.QueryInterface(subscription.Ref()), zel::sOk);
    }

    zel::ComPtr<Subscriber> Make(const char* name) { return vq::host::MakeObject<Subscriber>(name, &log); }

    controller_test::ModuleLockGuard lock;
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    zel::ComPtr<IProductStatusChangeNotification> notification;
    zel::ComPtr<IProductStatusChangeNotificationSubscription> subscription;
    std::vector<std::string> log;
};

// The empty list is no error: both notifications return sOk.
TEST_F(ProductStatusDispatcherTest, WithoutSubscribersOnlyTraces) {
    EXPECT_EQ(notification->OnProductFailed(1, 2), zel::sOk);
    EXPECT_EQ(notification->OnProductInitialized(), zel::sOk);
    EXPECT_EQ(controller_test::Texts(*host.records, 800),
              (std::vector<std::string>{"vq::common::ProductStatusDispatcher::ProductStatusDispatcher",
                                        "vq::common::ProductStatusDispatcher::OnProductFailed",
                                        "vq::common::ProductStatusDispatcher::OnProductInitialized"}));
}

TEST_F(ProductStatusDispatcherTest, CallsSubscribersInOrderDuplicatesTwiceAndUnsubscribesOneEntry) {
    auto a = Make("a"), b = Make("b"), stranger = Make("c");
    ASSERT_EQ(subscription->Subscribe(a.Get()), zel::sOk);
    ASSERT_EQ(subscription->Subscribe(b.Get()), zel::sOk);
    ASSERT_EQ(subscription->Subscribe(a.Get()), zel::sOk);

    EXPECT_EQ(notification->OnProductFailed(7, 0x80000001u), zel::sOk);
    // The list is a, b, a, so a is told twice and in its places. The second number, 0x80000001, is
    // 2147483649 and would come out negative if it passed through a signed type. Each subscriber
    // returns an error here, yet the next one is still called and the dispatcher returns sOk.
    EXPECT_EQ(log, (std::vector<std::string>{"a:failed(7,2147483649)", "b:failed(7,2147483649)",
                                             "a:failed(7,2147483649)"}));

    log.clear();
    // Takes out the first of a's two entries. The order b, a below proves it, since removing the
    // last one would have left a, b.
    EXPECT_EQ(subscription->Unsubscribe(a.Get()), zel::sOk);
    EXPECT_EQ(subscription->Unsubscribe(stranger.Get()), zel::eNotFound);
    EXPECT_EQ(notification->OnProductInitialized(), zel::sOk);
    EXPECT_EQ(log, (std::vector<std::string>{"b:initialized", "a:initialized"}));

    // Every reference the dispatcher took is given back with it.
    subscription.Reset();
    notification.Reset();
    // Release() returns the references that are left, so 1 means that only the test's own pointer
    // remains. For a this covers the entry that was still subscribed when the dispatcher went.
    for (auto* s : {a.Get(), b.Get(), stranger.Get()}) {
        s->AddRef();
        EXPECT_EQ(s->Release(), 1);
    }
    lock.ExpectBalanced();
}

// The running notification keeps to the list it began with: b is still called after a has left,
// and `late` is not called. The next one goes to b and then `late`, which never hears of the
// earlier initialization.
TEST_F(ProductStatusDispatcherTest, ChangesDuringANotificationApplyFromTheNextOneAndNothingIsReplayed) {
    auto a = Make("a"), b = Make("b"), late = Make("late");
    // a takes itself off and brings `late` in while the notification runs.
    a->onInitialized = [&] {
        // Runs inside OnProductInitialized() on the notifying thread, so a dispatcher that held a
        // non-recursive lock while calling subscribers would hang here.
        EXPECT_EQ(subscription->Unsubscribe(a.Get()), zel::sOk);
        EXPECT_EQ(subscription->Subscribe(late.Get()), zel::sOk);
    };
    ASSERT_EQ(subscription->Subscribe(a.Get()), zel::sOk);
    ASSERT_EQ(subscription->Subscribe(b.Get()), zel::sOk);

    EXPECT_EQ(notification->OnProductInitialized(), zel::sOk);
    EXPECT_EQ(log, (std::vector<std::string>{"a:initialized", "b:initialized"}));

    log.clear();
    EXPECT_EQ(notification->OnProductFailed(3, 4), zel::sOk);
    EXPECT_EQ(log, (std::vector<std::string>{"b:failed(3,4)", "late:failed(3,4)"}));
}

// Four threads notify while a fifth keeps adding and removing `coming`. The subscriber that stays
// must miss no call, whatever happens to the list around it.
TEST_F(ProductStatusDispatcherTest, NotifiesFromSeveralThreadsWhileOthersSubscribe) {
    auto steady = vq::host::MakeObject<Subscriber>("steady", nullptr);
    auto coming = vq::host::MakeObject<Subscriber>("coming", nullptr);
    ASSERT_EQ(subscription->Subscribe(steady.Get()), zel::sOk);
    constexpr std::uint32_t kThreads = 4, kRounds = 500;
    // Holds the threads back until all are made, so that their work overlaps.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        // `t` is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (std::uint32_t i = 0; i < kRounds; ++i) notification->OnProductFailed(t, i);
        });
    }
    threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (std::uint32_t i = 0; i < kRounds; ++i) {
            EXPECT_EQ(subscription->Subscribe(coming.Get()), zel::sOk);
            EXPECT_EQ(subscription->Unsubscribe(coming.Get()), zel::sOk);
        }
    });
    go = true;
    for (auto& thread : threads) thread.join();
    // Exactly 4 * 500 = 2000 calls, one for each notification.
    EXPECT_EQ(steady->calls, kThreads * kRounds);
    // Only an upper bound, as the number depends on timing. One thread subscribes and unsubscribes
    // in turn, so there is at most one entry at a time and at most one call for each notification.
    EXPECT_LE(coming->calls, kThreads * kRounds);
    // All threads have been joined, so no running notification can still hold a subscriber when
    // the references are counted.
    subscription.Reset();
    notification.Reset();
    steady->AddRef();
    EXPECT_EQ(steady->Release(), 1);
    coming->AddRef();
    EXPECT_EQ(coming->Release(), 1);
}

} // namespace
