/*
 * Exercises an event dispatcher that keeps a list of subscribers and calls a chosen member
 * function on its entries. Hub inherits two such dispatchers and turns SendValue and SendName into
 * Notify calls, while Listener at the other end records what arrives and can run a callback in the
 * middle of a delivery. Through that callback the tests change the list while a notification is
 * running, on the same thread or from a second one. Reference counts compared before and after
 * show what the dispatcher still holds.
 */
#include "zel/rtl/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "host/core/host_object.h"
#include "zel/rtl/object.h"

namespace {

using zel::ComPtr;

struct IValueEvents : zel::IEvents {
    static constexpr zel::iid_t IID = 0x7e571001;
    virtual zel::result_t ZEL_CALL OnValue(std::int32_t value) = 0;
};

struct IValueSubscription : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e571002;
    virtual zel::result_t ZEL_CALL Subscribe(IValueEvents* subscriber) = 0;
    virtual zel::result_t ZEL_CALL Unsubscribe(IValueEvents* subscriber) = 0;
};

struct INameEvents : zel::IEvents {
    static constexpr zel::iid_t IID = 0x7e571003;
    virtual zel::result_t ZEL_CALL OnName(const char* name) = 0;
};

struct INameSubscription : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e571004;
    virtual zel::result_t ZEL_CALL Subscribe(INameEvents* subscriber) = 0;
    virtual zel::result_t ZEL_CALL Unsubscribe(INameEvents* subscriber) = 0;
};

// An owner with two dispatchers, as classes with several notification interfaces have.
class Hub : public zel::EventDispatcher<IValueSubscription, IValueEvents>,
            public zel::EventDispatcher<INameSubscription, INameEvents> {
public:
    using Interfaces = zel::object::Ifaces<IValueSubscription, INameSubscription>;
    using zel::EventDispatcher<IValueSubscription, IValueEvents>::Notify;
    using zel::EventDispatcher<INameSubscription, INameEvents>::Notify;

    // The class in the member pointer selects the overload. Without the using-declarations above,
    // the name Notify would be ambiguous between the two bases.
    void SendValue(std::int32_t value) { Notify(&IValueEvents::OnValue, value); }
    void SendName(const char* name) { Notify(&INameEvents::OnName, name); }
};

// Records what it receives; `onValue` runs inside the notification.
class Listener : public vq::host::HostObject<IValueEvents, INameEvents> {
public:
    zel::result_t ZEL_CALL OnValue(std::int32_t value) override {
        {
            // The lock ends before the callback runs. m_lock is not recursive, so a callback that
            // led back to this listener would otherwise deadlock.
            std::lock_guard guard(m_lock);
            values.push_back(value);
        }
        if (onValue) onValue(value);
        return zel::eUnexpected; // ignored by the dispatcher
    }
    zel::result_t ZEL_CALL OnName(const char* name) override {
        names.emplace_back(name);
        return zel::sOk;
    }
    std::vector<std::int32_t> Values() {
        std::lock_guard guard(m_lock);
        return values;
    }

    // Read without the lock, so assign it while no notification is running.
    std::function<void(std::int32_t)> onValue;
    std::vector<std::string> names;

private:
    std::mutex m_lock;
    std::vector<std::int32_t> values;
};

// Takes an extra reference and returns what Release reports, which is the count without it. The
// result is stable only while no other thread changes references.
template <class T>
std::int32_t RefCount(T* object) {
    object->AddRef();
    return object->Release();
}

class Dispatcher : public ::testing::Test {
protected:
    ComPtr<Listener> NewListener() { return vq::host::MakeObject<Listener>(); }

    ComPtr<IValueSubscription> hub = zel::CreateRefCountedObject<Hub>();
    // Holds no reference and is initialised from hub, so it must stay declared after it and must
    // not be used once hub is reset.
    Hub* hubClass = static_cast<Hub*>(hub.Get());
};

TEST_F(Dispatcher, DeliversToEachEntryInOrderAndRoutesByInterface) {
    const auto a = NewListener();
    const auto b = NewListener();
    EXPECT_EQ(hub->Subscribe(a.Get()), zel::sOk);
    EXPECT_EQ(hub->Subscribe(b.Get()), zel::sOk);
    EXPECT_EQ(hub->Subscribe(a.Get()), zel::sOk); // duplicates are kept

    std::vector<char> order;
    a->onValue = [&](std::int32_t) { order.push_back('a'); };
    b->onValue = [&](std::int32_t) { order.push_back('b'); };
    hubClass->SendValue(4);
    EXPECT_EQ(order, (std::vector<char>{'a', 'b', 'a'}));
    EXPECT_EQ(a->Values(), (std::vector<std::int32_t>{4, 4}));

    // Removing takes out the first entry only.
    EXPECT_EQ(hub->Unsubscribe(a.Get()), zel::sOk);
    order.clear();
    hubClass->SendValue(5);
    // The list was a, b, a. Had the last a been removed instead, the order would be a, b.
    EXPECT_EQ(order, (std::vector<char>{'b', 'a'}));

    ComPtr<INameSubscription> names;
    ASSERT_EQ(hub.QueryInterface(names.Ref()), zel::sOk);
    EXPECT_EQ(names->Subscribe(b.Get()), zel::sOk);
    hubClass->SendName("n");
    EXPECT_EQ(b->names, (std::vector<std::string>{"n"}));
    EXPECT_TRUE(a->names.empty());
}

TEST_F(Dispatcher, UnsubscribeOfUnknownSubscriberIsNotFound) {
    const auto a = NewListener();
    const auto stranger = NewListener();
    EXPECT_EQ(hub->Unsubscribe(stranger.Get()), zel::eNotFound); // empty dispatcher
    ASSERT_EQ(hub->Subscribe(a.Get()), zel::sOk);
    EXPECT_EQ(hub->Unsubscribe(stranger.Get()), zel::eNotFound);
    hubClass->SendValue(1);
    EXPECT_EQ(a->Values(), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(hub->Unsubscribe(a.Get()), zel::sOk);
    EXPECT_EQ(hub->Unsubscribe(a.Get()), zel::eNotFound);
    EXPECT_EQ(hub->Subscribe(nullptr), zel::eInvalidArgument);
}

TEST_F(Dispatcher, HoldsOneReferencePerEntryUntilRemovedOrDestroyed) {
    const auto a = NewListener();
    const std::int32_t refs = RefCount(a.Get());
    hub->Subscribe(a.Get());
    hub->Subscribe(a.Get());
    EXPECT_EQ(RefCount(a.Get()), refs + 2);
    hub->Unsubscribe(a.Get());
    EXPECT_EQ(RefCount(a.Get()), refs + 1);
    // Destroying the hub has to release the one entry still in the list.
    hub = nullptr;
    EXPECT_EQ(RefCount(a.Get()), refs);
}

TEST_F(Dispatcher, ChangesDuringANotificationApplyFromTheNextOne) {
    const auto a = NewListener();
    const auto late = NewListener();
    hub->Subscribe(a.Get());
    a->onValue = [&](std::int32_t value) {
        if (value == 1) hub->Subscribe(late.Get());
    };
    hubClass->SendValue(1);
    // late joined while 1 was being delivered, so its record starts with 2.
    EXPECT_TRUE(late->Values().empty());
    hubClass->SendValue(2);
    EXPECT_EQ(late->Values(), (std::vector<std::int32_t>{2}));
}

TEST_F(Dispatcher, SubscriberRemovingItselfStaysAliveUntilTheNotificationEnds) {
    Listener* a = NewListener().Detach(); // the dispatcher will hold the only reference
    const auto after = NewListener();
    hub->Subscribe(a);
    hub->Subscribe(after.Get());
    a->Release();
    // This function object is a member of the listener it unsubscribes. The hub's entry is the
    // last lasting reference, so the listener must be kept alive until the call returns.
    a->onValue = [&](std::int32_t) { hub->Unsubscribe(a); };
    hubClass->SendValue(3); // a is still called safely, and so is the entry after it
    EXPECT_EQ(after->Values(), (std::vector<std::int32_t>{3}));
    hubClass->SendValue(4);
    EXPECT_EQ(after->Values(), (std::vector<std::int32_t>{3, 4}));
}

TEST_F(Dispatcher, NotificationInProgressUsesTheListItStartedWith) {
    const auto slow = NewListener();
    const auto newcomer = NewListener();
    hub->Subscribe(slow.Get());

    std::promise<void> entered;
    std::promise<void> subscribed;
    std::future<void> subscribedFuture = subscribed.get_future();
    // A future taken from a promise does not report deferred, so this start value shows up in the
    // check below if the callback never waits.
    std::future_status waited = std::future_status::deferred;
    slow->onValue = [&](std::int32_t value) {
        // Value 2 is sent later to the same listener, and setting the promise a second time would
        // throw.
        if (value != 1) return;
        entered.set_value();
        // The other thread subscribes meanwhile; the dispatcher must not hold its lock here.
        waited = subscribedFuture.wait_for(std::chrono::seconds(10));
    };

    std::thread notifier([&] { hubClass->SendValue(1); });
    entered.get_future().wait();
    // If the dispatcher held its lock during callbacks, this call would block until the callback's
    // wait timed out, and waited would then be timeout instead of ready.
    EXPECT_EQ(hub->Subscribe(newcomer.Get()), zel::sOk);
    subscribed.set_value();
    notifier.join();

    EXPECT_EQ(waited, std::future_status::ready);
    EXPECT_TRUE(newcomer->Values().empty());
    hubClass->SendValue(2);
    EXPECT_EQ(newcomer->Values(), (std::vector<std::int32_t>{2}));
    EXPECT_EQ(slow->Values(), (std::vector<std::int32_t>{1, 2}));
}

TEST_F(Dispatcher, ConcurrentSubscribersAndNotifiersKeepCountsExact) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 2000;
    std::vector<ComPtr<Listener>> listeners;
    for (int i = 0; i < kThreads; ++i) listeners.push_back(NewListener());
    const std::int32_t refs = RefCount(listeners[0].Get());

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Each thread adds and removes its own listener, so its Unsubscribe finds exactly
                // one entry however the threads interleave.
                EXPECT_EQ(hub->Subscribe(listeners[t].Get()), zel::sOk);
                hubClass->SendValue(i);
                EXPECT_EQ(hub->Unsubscribe(listeners[t].Get()), zel::sOk);
            }
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& l : listeners) {
        EXPECT_EQ(RefCount(l.Get()), refs);
        // Sends from other threads may arrive too, so the size lies between 2000 and 4 * 2000 =
        // 8000.
        EXPECT_GE(l->Values().size(), static_cast<std::size_t>(kRounds)); // at least its own sends
    }
}

} // namespace
