/*
 * Checks the lifetime and interface lookup of objects made by the zel creation functions, and the
 * client helpers that fetch services and interfaces. A Widget is built in four ways and reports
 * its construction and destruction to a Probe, which has to outlive it. The fixture notes the
 * module lock count at the start, and its tests expect the count back there once their objects are
 * gone, along with reference counts and allocator blocks where these matter. Two tests run threads
 * against the last release, and the closing ones check which codes and exceptions reach the
 * caller.
 */
#include "zel/rtl/object.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "host/core/standard_host.h"
#include "zel/rtl/module_lock.h"
#include "zel/rtl/objclient.h"

namespace {

#if defined(_WIN32)
// A two-party barrier: std::barrier of MinGW's libstdc++ 12 can block forever (its atomic waits
// lose wake-ups where there are no futexes).
class Barrier {
public:
    // The count is ignored: the class works for exactly two threads.
    explicit Barrier(int) {}
    void arrive_and_wait() {
        // The phase must be read before arriving. Once this thread is counted, the other may
        // finish the phase at once, and a later read would then wait for the next phase. The first
        // to arrive gets 0 from fetch_add and spins; the second gets 1 and completes the phase.
        const int phase = m_phase.load();
        if (m_arrived.fetch_add(1) == 1) {
            // Reset before the phase moves on, since that frees the waiting thread, which may
            // arrive again immediately. A reset after it could wipe out that arrival and leave
            // both threads waiting.
            m_arrived.store(0);
            m_phase.fetch_add(1);
            return;
        }
        while (m_phase.load() == phase) std::this_thread::yield();
    }

private:
    std::atomic<int> m_arrived{0};
    std::atomic<int> m_phase{0};
};
#else
using Barrier = std::barrier<>;
#endif

using zel::ComPtr;

struct IFoo : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e570001;
    virtual std::int32_t ZEL_CALL Value() = 0;
};

struct IBar : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e570002;
    virtual std::int32_t ZEL_CALL Twice() = 0;
};

// No class here lists this id, so a lookup for it has to fail.
constexpr zel::iid_t kUnknownIid = 0x7e57ffff;

// The counters are atomic because a widget is destroyed on whichever thread drops its last
// reference.
struct Probe {
    std::atomic<int> constructed{0};
    std::atomic<int> destroyed{0};
};

// IFoo and IBar each bring their own IObject base, so a widget has two IObject addresses. The
// tests expect a lookup of IObject to give the one inside IFoo, the first in the list.
class Widget : public IFoo, public IBar {
public:
    using Interfaces = zel::object::Ifaces<IFoo, IBar>;

    Widget(Probe* probe, std::int32_t value, bool fail = false) : m_probe(probe), m_value(value) {
        // Throws before counting, so a failed construction changes neither counter: the destructor
        // does not run for an object whose constructor did not finish.
        if (fail) throw std::length_error("widget");
        ++m_probe->constructed;
    }
    ~Widget() {
        m_value = -1;
        ++m_probe->destroyed;
    }

    std::int32_t ZEL_CALL Value() override { return m_value; }
    std::int32_t ZEL_CALL Twice() override { return 2 * m_value; }

private:
    Probe* m_probe;
    std::int32_t m_value;
};

// Locator-built: requires the tracer, the allocator and a runnable service, in that order,
// before the widget itself is built.
class LocatorWidget : public zel::ServiceProvider<zel::ITracer, zel::IAllocator, zel::IRunnable>,
                      public Widget {
public:
    // ServiceProvider is the first base, so a missing service stops construction before Widget
    // starts and the probe counts nothing. If Widget throws instead, the finished ServiceProvider
    // base is destroyed during unwinding.
    LocatorWidget(zel::IServiceLocator* locator, Probe* probe, std::int32_t value, bool fail = false)
        : ServiceProvider(locator), Widget(probe, value, fail) {}

    // Used by the factory path, which constructs with the locator only.
    explicit LocatorWidget(zel::IServiceLocator* locator) : LocatorWidget(locator, &s_probe, 7) {}

    // Shared by all widgets the factory builds, since that path has no way to pass a probe in.
    // Being static it survives from test to test, which is why the fixture zeroes it.
    static inline Probe s_probe;
};

// A host-side service; not an object of this binary, so it holds no module unit.
struct RunnableService : vq::host::HostObject<zel::IRunnable> {
    zel::result_t ZEL_CALL Run() override { return zel::sOk; }
};

void AddRunnableService(vq::host::StandardHost& host) {
    host.locator->Add(zel::IRunnable::IID, vq::host::MakeObject<RunnableService>().Get());
}

// Takes a reference and returns it, using the count that Release reports. The number is reliable
// just while no other thread holds the object, and the caller must own a reference.
std::int32_t RefCount(zel::IObject* object) {
    object->AddRef();
    return object->Release();
}

class ObjectKinds : public ::testing::Test {
protected:
    ObjectKinds() {
        AddRunnableService(host);
        LocatorWidget::s_probe.constructed = 0;
        LocatorWidget::s_probe.destroyed = 0;
    }

    struct Kind {
        const char* name;
        bool weak;
        std::function<ComPtr<IFoo>(Probe*, bool fail)> create;
    };

    // Every kind builds its widget with 21, so Twice is 42 throughout. The locator pointer is
    // captured as it is now, so the list must not be used after the host is replaced.
    std::vector<Kind> Kinds() {
        zel::IServiceLocator* locator = host.Locator();
        return {
            {"ref-counted", false,
             [](Probe* p, bool f) { return zel::CreateRefCountedObject<Widget>(p, 21, f); }},
            {"weak", true, [](Probe* p, bool f) { return zel::CreateWeakRefObject<Widget>(p, 21, f); }},
            {"simple", false, [](Probe* p, bool f) { return zel::CreateSimpleObject<Widget>(p, 21, f); }},
            {"locator-built", false,
             [locator](Probe* p, bool f) {
                 return zel::CreateLocatorObject<LocatorWidget>(locator, p, 21, f);
             }},
        };
    }

    vq::host::StandardHost host = vq::host::MakeStandardHost();
    // Initialised after host, but before the constructor body adds the runnable service. That
    // order does no harm because the service holds no module unit.
    const std::int32_t baseline = zel::module::GetModuleLockCount();
};

TEST_F(ObjectKinds, QueryInterfaceAnswersExactlyTheListedIds) {
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        Probe probe;
        {
            ComPtr<IFoo> foo = kind.create(&probe, false);
            ASSERT_TRUE(foo);
            EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 1);
            EXPECT_EQ(RefCount(foo.Get()), 1);

            void* out = nullptr;
            ASSERT_EQ(foo->QueryInterface(zel::IObject::IID, &out), zel::sOk);
            EXPECT_EQ(out, static_cast<zel::IObject*>(foo.Get()));
            // The lookup took a reference for its caller, hence 2 until the release below.
            EXPECT_EQ(RefCount(foo.Get()), 2);
            static_cast<zel::IObject*>(out)->Release();

            ComPtr<IBar> bar;
            ASSERT_EQ(foo.QueryInterface(bar.Ref()), zel::sOk);
            EXPECT_EQ(bar->Twice(), 42);

            void* self = nullptr;
            // Going back from IBar must lead to the very same IFoo address, not to another view of
            // the object.
            ASSERT_EQ(bar->QueryInterface(IFoo::IID, &self), zel::sOk);
            EXPECT_EQ(self, foo.Get());
            static_cast<IFoo*>(self)->Release();

            // Preset to a non-null address, so that the failed lookup can be seen to clear it.
            out = &probe;
            EXPECT_EQ(foo->QueryInterface(kUnknownIid, &out), zel::eNoInterface);
            EXPECT_EQ(out, nullptr);

            out = &probe;
            const zel::result_t weak = foo->QueryInterface(zel::IWeakReference::IID, &out);
            if (kind.weak) {
                EXPECT_EQ(weak, zel::sOk);
                static_cast<zel::IWeakReference*>(out)->Release();
            } else {
                EXPECT_EQ(weak, zel::eNoInterface);
                EXPECT_EQ(out, nullptr);
            }

            EXPECT_EQ(foo->QueryInterface(IFoo::IID, nullptr), zel::eInvalidArgument);
            // The weak reference has been released and the failed lookups took nothing, which
            // leaves two strong references.
            EXPECT_EQ(RefCount(foo.Get()), 2); // foo and bar
        }
        EXPECT_EQ(probe.constructed, 1);
        EXPECT_EQ(probe.destroyed, 1);
        EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
    }
}

TEST_F(ObjectKinds, ThrowingConstructorLeavesNothingBehind) {
    // Storage taken from the host's allocator must go back when the constructor throws, so the
    // number of live blocks may not change.
    const auto blocks = host.allocator->GetCounters().liveBlocks;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        Probe probe;
        EXPECT_THROW(kind.create(&probe, true), std::length_error);
        EXPECT_EQ(probe.destroyed, 0);
        EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
    }
    EXPECT_EQ(host.allocator->GetCounters().liveBlocks, blocks);
}

TEST_F(ObjectKinds, WeakReferenceNeverRevivesAndKeepsStorageUntilReleased) {
    Probe probe;
    ComPtr<IFoo> foo = zel::CreateWeakRefObject<Widget>(&probe, 5);
    ComPtr<zel::IWeakReference> weak;
    ASSERT_EQ(foo.QueryInterface(weak.Ref()), zel::sOk);

    ComPtr<IBar> promoted;
    ASSERT_EQ(weak->QueryInterface(IBar::IID, promoted.RefVoid()), zel::sOk);
    EXPECT_EQ(promoted->Twice(), 10);
    EXPECT_EQ(RefCount(foo.Get()), 2); // promotion took a strong reference

    void* out = &probe;
    // The object itself answers this id, as used above, but a weak reference does not hand out
    // another weak reference.
    EXPECT_EQ(weak->QueryInterface(zel::IWeakReference::IID, &out), zel::eNoInterface);
    EXPECT_EQ(out, nullptr);
    out = &probe;
    EXPECT_EQ(weak->QueryInterface(kUnknownIid, &out), zel::eNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(weak->QueryInterface(IFoo::IID, nullptr), zel::eInvalidArgument);

    // These two were the strong references. Dropping them runs the destructor, while the weak
    // reference keeps the memory.
    promoted = nullptr;
    foo = nullptr;
    EXPECT_EQ(probe.destroyed, 1);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 1); // the unit stays with the storage

    out = &probe;
    // After the object's death a listed id gives eInvalidState, while an unlisted one still gives
    // eNoInterface, just as during its life.
    EXPECT_EQ(weak->QueryInterface(zel::IObject::IID, &out), zel::eInvalidState);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(weak->QueryInterface(kUnknownIid, &out), zel::eNoInterface);

    // The last weak reference gives back the storage and the module unit without running the
    // destructor a second time.
    weak = nullptr;
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
    EXPECT_EQ(probe.destroyed, 1);
}

TEST_F(ObjectKinds, LocatorBuiltObjectReturnsStorageAndServices) {
    // A copy of the counters, so later allocations do not change the numbers compared against.
    const auto before = host.allocator->GetCounters();
    const std::int32_t allocatorRefs = RefCount(host.allocator.Get());
    const std::int32_t tracerRefs = RefCount(host.tracer.Get());
    {
        Probe probe;
        ComPtr<IFoo> foo = zel::CreateLocatorObject<LocatorWidget>(host.Locator(), &probe, 3);
        EXPECT_EQ(host.allocator->GetCounters().liveBlocks, before.liveBlocks + 1);
        // Greater-than, so the test does not depend on how many tracer references the widget
        // holds.
        EXPECT_GT(RefCount(host.tracer.Get()), tracerRefs);
    }
    EXPECT_EQ(host.allocator->GetCounters().liveBlocks, before.liveBlocks);
    EXPECT_EQ(host.allocator->GetCounters().frees, before.frees + 1);
    EXPECT_EQ(RefCount(host.allocator.Get()), allocatorRefs);
    EXPECT_EQ(RefCount(host.tracer.Get()), tracerRefs);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
}

TEST_F(ObjectKinds, LocatorInstanceCreationReportsFailuresAsCodes) {
    struct Case {
        const char* name;
        std::function<void()> breakHost;
        zel::result_t expected;
        bool traced;
    };
    // The lambdas capture by reference and reach the host through the fixture, so they break
    // whichever host is current when called. Only the missing allocator is expected to leave no
    // trace record.
    const Case cases[] = {
        {"missing required service", [&] { host.locator->Remove(zel::IRunnable::IID); }, zel::eNoInterface,
         true},
        {"missing allocator", [&] { host.locator->Remove(zel::IAllocator::IID); }, zel::eNoInterface, false},
        {"allocator refuses", [&] { host.allocator->FailAll(true); }, zel::eOutOfMemory, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new host for each case keeps an earlier removal or refusal from spilling over. The
        // runnable service must be added before breakHost, which removes it in the first case.
        host = vq::host::MakeStandardHost();
        AddRunnableService(host);
        c.breakHost();
        void* out = &host;
        EXPECT_EQ(zel::CreateLocatorObjectInstance<LocatorWidget>(host.Locator(), IFoo::IID, &out),
                  c.expected);
        // When creation fails, the out pointer is left alone, unlike a failed QueryInterface,
        // which sets it to null.
        EXPECT_EQ(out, &host); // untouched
        EXPECT_EQ(LocatorWidget::s_probe.constructed, 0);
        EXPECT_EQ(host.allocator->GetCounters().liveBlocks, 0u);
        EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
        EXPECT_EQ(host.records->Find("Exception during object construction: ").size(), c.traced ? 1u : 0u);
    }
}

TEST_F(ObjectKinds, LocatorInstanceWithUnansweredIdDestroysTheObject) {
    void* out = &host;
    // Construction succeeds here and the final lookup fails, so the finished widget must be
    // destroyed again and out becomes null.
    EXPECT_EQ(zel::CreateLocatorObjectInstance<LocatorWidget>(host.Locator(), kUnknownIid, &out),
              zel::eNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LocatorWidget::s_probe.destroyed, 1);
    EXPECT_EQ(host.allocator->GetCounters().liveBlocks, 0u);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);

    ASSERT_EQ(zel::CreateLocatorObjectInstance<LocatorWidget>(host.Locator(), IBar::IID, &out), zel::sOk);
    auto* bar = static_cast<IBar*>(out);
    // The factory's constructor fixes the value at 7, and Twice doubles it to 14.
    EXPECT_EQ(bar->Twice(), 14);
    EXPECT_EQ(bar->Release(), 0); // the caller held the only reference
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
}

TEST_F(ObjectKinds, ConcurrentAddRefAndReleaseDestroyOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    for (const Kind& kind : Kinds()) {
        SCOPED_TRACE(kind.name);
        Probe probe;
        // Detach hands the reference over to the raw pointer, so from here the test must balance
        // every AddRef and Release by hand.
        IFoo* foo = kind.create(&probe, false).Detach();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            foo->AddRef(); // each thread owns one reference and drops it at the end
            threads.emplace_back([foo] {
                for (int i = 0; i < kRounds; ++i) {
                    foo->AddRef();
                    foo->Release();
                }
                foo->Release();
            });
        }
        // Drops the creator's reference while threads may still be running. Of the nine owners any
        // can be last, and that one destroys the widget. Since each thread's reference was taken
        // before the thread started, the object cannot die under a late starter.
        foo->Release();
        // Joining comes before reading the probe, and before it leaves scope, since a thread may
        // still be destroying the widget.
        for (auto& t : threads) t.join();
        EXPECT_EQ(probe.destroyed, 1);
        EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
    }
}

TEST_F(ObjectKinds, PromotionRacingTheLastReleaseNeverSeesADeadObject) {
    constexpr int kRounds = 2000;
    Probe probe;
    IFoo* foo = nullptr;
    zel::IWeakReference* weak = nullptr;
    std::atomic<int> deadSeen{0};
    Barrier sync(2);

    // The plain pointers foo and weak need no lock: the main thread sets weak before the first
    // barrier of a round and releases it after the second, and the promoter uses it between the
    // two.
    std::thread promoter([&] {
        for (int i = 0; i < kRounds; ++i) {
            sync.arrive_and_wait(); // object ready
            void* out = nullptr;
            // Two outcomes are correct: a strong reference to a live widget whose value is 9, or
            // eInvalidState with a null pointer. Anything else counts as a dead object seen.
            const zel::result_t r = weak->QueryInterface(IFoo::IID, &out);
            if (r == zel::sOk) {
                if (static_cast<IFoo*>(out)->Value() != 9) ++deadSeen;
                static_cast<IFoo*>(out)->Release();
            } else if (r != zel::eInvalidState || out != nullptr) {
                ++deadSeen;
            }
            sync.arrive_and_wait(); // round done
        }
    });
    for (int i = 0; i < kRounds; ++i) {
        foo = zel::CreateWeakRefObject<Widget>(&probe, 9).Detach();
        ASSERT_EQ(foo->QueryInterface(zel::IWeakReference::IID, reinterpret_cast<void**>(&weak)), zel::sOk);
        sync.arrive_and_wait();
        // Runs against the promotion with no order imposed. If the promoter wins, its own Release
        // is the last one and destroys the widget.
        foo->Release();
        sync.arrive_and_wait();
        weak->Release();
    }
    promoter.join();
    EXPECT_EQ(deadSeen, 0);
    // Exactly one destruction per round, whichever thread came last.
    EXPECT_EQ(probe.destroyed, kRounds);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
}

TEST(ObjectClient, ServiceLookupReportsOrThrowsTheLocatorsCode) {
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    ComPtr<zel::ITracer> tracer;
    EXPECT_EQ(zel::GetInterface(host.Locator(), tracer.Ref()), zel::sOk);
    EXPECT_EQ(tracer.Get(), host.tracer.Get());

    ComPtr<zel::IRunnable> missing;
    EXPECT_EQ(zel::GetInterface(host.Locator(), missing.Ref()), zel::eNoInterface);
    EXPECT_FALSE(missing);
    EXPECT_EQ(zel::GetInterface(static_cast<zel::IServiceLocator*>(nullptr), missing.Ref()),
              zel::eInvalidArgument);

    // A code other than the usual eNoInterface shows that the exception carries what the locator
    // returned.
    host.locator->FailInterface(zel::IAllocator::IID, zel::eAccessDenied);
    try {
        zel::GetInterfaceOrThrow<zel::IAllocator>(host.Locator());
        ADD_FAILURE() << "no exception";
    } catch (const zel::GetInterfaceException& e) {
        EXPECT_EQ(e.Iid(), zel::IAllocator::IID);
        EXPECT_EQ(e.Result(), zel::eAccessDenied);
        // File and line are compared as literals, so a change to what the helper reports has to be
        // matched here.
        EXPECT_STREQ(e.File(), "include\\zel\\rtl\\objclient");
        EXPECT_EQ(e.Line(), 55);
    }
}

TEST(ObjectClient, ThrowingQueryNamesTheMissingInterface) {
    Probe probe;
    ComPtr<IFoo> foo = zel::CreateRefCountedObject<Widget>(&probe, 1);
    EXPECT_EQ(zel::QueryInterfaceOrThrow<IBar>(foo)->Twice(), 2);
    try {
        // Widget does not list IRunnable, so the helper must throw and name that id.
        zel::QueryInterfaceOrThrow<zel::IRunnable>(foo);
        ADD_FAILURE() << "no exception";
    } catch (const zel::BadQueryInterfaceException& e) {
        EXPECT_EQ(e.Iid(), zel::IRunnable::IID);
        EXPECT_STREQ(e.File(), "include\\zel\\rtl\\objclient");
        EXPECT_EQ(e.Line(), 92);
    }
}

} // namespace
