// The class-table machinery of the exports, run in-process with test classes.
#include "source/module/class_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "host/core/standard_host.h"
#include "zel/rtl/module_lock.h"

namespace {

using zel::ComPtr;
using zel::module::DirectCreationEntry;
using zel::module::FactoryEntry;
using zel::module::FactoryTable;

struct IGadget : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e572001;
    virtual std::int32_t ZEL_CALL Setting() = 0;
};

struct ITool : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e572002;
    virtual std::int32_t ZEL_CALL Use() = 0;
};

// No class here lists this id among its interfaces, so a query for it has to end in eNoInterface
// with the out pointer cleared.
constexpr zel::iid_t kUnknownIid = 0x7e57ffff;

// Direct-created: keeps the tracer and the locator, copies its settings record.
class Gadget : public IGadget, public zel::TracerProvider, public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<IGadget>;

    // The settings pointer is untyped and is read as an std::int32_t, so a caller has to pass that
    // type or null. Null gives -1, which a test can tell from a real value such as 77.
    explicit Gadget(const zel::DirectCreationContext& context)
        : TracerProvider(context.tracer),
          ServiceLocatorProvider(context.locator),
          m_setting(context.settings ? *static_cast<const std::int32_t*>(context.settings) : -1) {
        ++s_constructed;
    }

    std::int32_t ZEL_CALL Setting() override { return m_setting; }

    // Incremented in the constructor body, which runs after the bases are initialised, so a base
    // that throws leaves the count as it was.
    static inline int s_constructed = 0;

private:
    std::int32_t m_setting;
};

// Locator-built; NeedyTool also requires a service that tests leave out.
class Tool : public ITool, public zel::ServiceProvider<zel::ITracer, zel::IAllocator> {
public:
    using Interfaces = zel::object::Ifaces<ITool>;
    explicit Tool(zel::IServiceLocator* locator) : ServiceProvider(locator) {}
    std::int32_t ZEL_CALL Use() override { return 11; }
};

// Compared with Tool, the one extra entry is zel::IRunnable. The factory for this class can still
// be made; the lack shows when the factory tries to build an object.
class NeedyTool : public ITool, public zel::ServiceProvider<zel::ITracer, zel::IAllocator, zel::IRunnable> {
public:
    using Interfaces = zel::object::Ifaces<ITool>;
    explicit NeedyTool(zel::IServiceLocator* locator) : ServiceProvider(locator) {}
    std::int32_t ZEL_CALL Use() override { return 12; }
};

// Fails with a code other than eNotImplemented, the answer for an unlisted class, so a test can
// tell a matching entry that failed from no match.
zel::result_t RefuseFactory(zel::IServiceLocator*, zel::IObjectFactory**) { return zel::eOutOfMemory; }

// No test expects eUnexpected, so if the registry ever ran this function, the comparison of result
// codes would show it.
zel::result_t UnusedCreate(zel::IServiceLocator*, const void*, zel::IObject**) { return zel::eUnexpected; }
// Leaves by an exception instead of a code; the registry has to turn it into eInvalidArgument and
// write a trace record.
zel::result_t ThrowingCreate(zel::IServiceLocator*, const void*, zel::IObject**) {
    throw std::invalid_argument("bad settings");
}
// Fails by return value, so its code has to reach the caller unchanged and without a trace record.
zel::result_t DenyingCreate(zel::IServiceLocator*, const void*, zel::IObject**) { return zel::eAccessDenied; }

// Reads the count through the value Release returns: with one holder it goes 1, 2, 1 and the
// result is 1. The caller must hold a reference, or the Release here would destroy the object.
template <class T>
std::int32_t RefCount(T* object) {
    object->AddRef();
    return object->Release();
}

class Registry : public ::testing::Test {
protected:
    // The counter is static and outlives a single test, so without this reset a test would also
    // count objects built by earlier ones.
    void SetUp() override { Gadget::s_constructed = 0; }

    vq::host::StandardHost host = vq::host::MakeStandardHost();
    // Declared after host and so initialised after it: units taken while the host is made are
    // already included. The tests compare with this value, not with zero.
    const std::int32_t baseline = zel::module::GetModuleLockCount();
};

TEST_F(Registry, FactoryTablesAreConsultedInOrderUntilOneAnswers) {
    static constexpr FactoryEntry kTable1[] = {{0x100, &zel::CreateObjectFactory<Tool>}};
    static constexpr FactoryEntry kTable2[] = {{0x200, &RefuseFactory}};
    // 0x200 here would succeed: reaching it would mean table 2's failure was ignored.
    static constexpr FactoryEntry kTable3[] = {{0x200, &zel::CreateObjectFactory<Tool>},
                                               {0x300, &zel::CreateObjectFactory<Tool>}};
    static constexpr FactoryTable kTables[] = {kTable1, kTable2, kTable3};

    struct Case {
        zel::clsid_t clsid;
        zel::result_t expected;
        bool gotFactory;
    };
    // 0x300 is found only after two tables without a match, while 0x200 matches in table 2 and its
    // failure ends the search there. 0x400 is in no table and gives eNotImplemented.
    const Case cases[] = {
        {0x100, zel::sOk, true},
        {0x300, zel::sOk, true},
        {0x200, zel::eOutOfMemory, false},
        {0x400, zel::eNotImplemented, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clsid);
        // Lives for one pass of the loop, so its module unit is gone before the lock count is
        // compared with the baseline below.
        ComPtr<zel::IObjectFactory> factory;
        EXPECT_EQ(zel::module::GetObjectFactory(kTables, c.clsid, host.Locator(), factory.Ref()), c.expected);
        EXPECT_EQ(static_cast<bool>(factory), c.gotFactory);
    }
    // The class id is a listed one, so the refusal can come only from the null out pointer.
    EXPECT_EQ(zel::module::GetObjectFactory(kTables, 0x100, host.Locator(), nullptr), zel::eInvalidArgument);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
}

TEST_F(Registry, FactoryAndItsObjectsEachHoldAModuleUnit) {
    ComPtr<zel::IObjectFactory> factory;
    ASSERT_EQ(zel::CreateObjectFactory<Tool>(host.Locator(), factory.Ref()), zel::sOk);
    EXPECT_EQ(RefCount(factory.Get()), 1);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 1);

    // Starts as a non-null address, so a later null can only have been written by the call under
    // test.
    void* out = &host;
    EXPECT_EQ(factory->QueryInterface(0, &out), zel::sOk);
    EXPECT_EQ(out, factory.Get());
    // Gives back the reference the successful query added. The raw pointer would otherwise keep
    // the factory, and its module unit, past the end of the test.
    factory->Release();
    EXPECT_EQ(factory->QueryInterface(kUnknownIid, &out), zel::eNoInterface);
    EXPECT_EQ(out, nullptr);

    ComPtr<zel::IObject> first;
    ComPtr<ITool> second;
    ASSERT_EQ(factory->CreateInstance(host.Locator(), 0, first.RefVoid()), zel::sOk);
    ASSERT_EQ(factory->CreateInstance(host.Locator(), ITool::IID, second.RefVoid()), zel::sOk);
    EXPECT_EQ(RefCount(first.Get()), 1); // the caller holds the only reference
    EXPECT_EQ(second->Use(), 11);
    // One unit for the factory and one for each of the two tools: 1 + 2 = 3.
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 3);
    // Three objects are alive but two blocks are counted: the tools come from the host's
    // allocator, the factory does not.
    EXPECT_EQ(host.allocator->GetCounters().liveBlocks, 2u);

    out = &host;
    // The refused interface must leave nothing behind: the out pointer is cleared, and the lock
    // count checked below is still baseline + 3.
    EXPECT_EQ(factory->CreateInstance(host.Locator(), kUnknownIid, &out), zel::eNoInterface);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(host.Locator(), 0, nullptr), zel::eInvalidArgument);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 3);

    factory = nullptr; // objects outlive their factory
    EXPECT_EQ(second->Use(), 11);
    first = nullptr;
    second = nullptr;
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
    EXPECT_EQ(host.allocator->GetCounters().liveBlocks, 0u);
}

TEST_F(Registry, FactoryConstructionFailureIsTracedAndUndone) {
    ComPtr<zel::IObjectFactory> factory;
    ASSERT_EQ(zel::CreateObjectFactory<NeedyTool>(host.Locator(), factory.Ref()), zel::sOk);
    void* out = &host;
    EXPECT_EQ(factory->CreateInstance(host.Locator(), 0, &out), zel::eNoInterface); // the locator's code
    // A failed construction leaves the out pointer as it was, unlike an unknown interface, which
    // clears it.
    EXPECT_EQ(out, &host);
    // The unit left is the factory's own; the object that was not finished has given back its unit
    // and its memory.
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 1);
    EXPECT_EQ(host.allocator->GetCounters().liveBlocks, 0u);
    const auto records = host.records->Find("Exception during object construction: ");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, 300);
}

TEST_F(Registry, DirectCreationRunsTheFirstMatchingEntry) {
    // 0x10 is listed twice to show that the first entry wins. 0x10 and 0x20 build the same class
    // and differ in whether the object supports weak references.
    static constexpr DirectCreationEntry kTable[] = {
        {0x10, &zel::module::CreateDirect<Gadget, zel::module::WeakReferenceable>},
        {0x10, &UnusedCreate},
        {0x20, &zel::module::CreateDirect<Gadget, zel::module::RefCounted>},
        {0x30, &ThrowingCreate},
        {0x40, &DenyingCreate},
        {zel::module::kProbeClassId, &zel::module::CreateDirect<Gadget, zel::module::RefCounted>},
    };
    const std::int32_t settings = 77;
    zel::ObjectCreationParameters parameters{host.Locator(), &settings};

    struct Case {
        zel::clsid_t clsid;
        zel::result_t expected;
        bool weak;
    };
    const Case cases[] = {
        {0x10, zel::sOk, true},
        {0x20, zel::sOk, false},
        {zel::module::kProbeClassId, zel::sOk, false}, // a probe id that is found is a class like any other
        {0x30, zel::eInvalidArgument, false},
        {0x40, zel::eAccessDenied, false},
        {0x50, zel::eClassNotFound, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clsid);
        // This address is not an IObject. It is only compared, never called through, and shows
        // that a failed creation does not write the out pointer.
        auto* sentinel = reinterpret_cast<zel::IObject*>(&host);
        zel::IObject* object = sentinel;
        EXPECT_EQ(zel::module::CreateFromTable(kTable, c.clsid, &parameters, &object), c.expected);
        if (c.expected != zel::sOk) {
            EXPECT_EQ(object, sentinel);
            continue;
        }
        ComPtr<IGadget> gadget;
        // Attach takes over the reference from the creation, and the temporary drops it at the end
        // of the statement. The gadget pointer is then the sole holder, hence the count of 1
        // below.
        ASSERT_EQ(ComPtr<zel::IObject>::Attach(object).QueryInterface(gadget.Ref()), zel::sOk);
        EXPECT_EQ(RefCount(gadget.Get()), 1);
        EXPECT_EQ(gadget->Setting(), settings);
        void* weak = nullptr;
        EXPECT_EQ(gadget->QueryInterface(zel::IWeakReference::IID, &weak) == zel::sOk, c.weak);
        // A successful query handed out a reference; without this Release the module lock count
        // would not return to the baseline.
        if (weak) static_cast<zel::IWeakReference*>(weak)->Release();
    }
    EXPECT_EQ(host.records->Find("zelCreateObject: ").size(), 1u); // the exception, converted
    // The three successful cases, 0x10, 0x20 and the probe id, each build one Gadget; the failing
    // cases build none.
    EXPECT_EQ(Gadget::s_constructed, 3);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);

    zel::IObject* object = nullptr;
    EXPECT_EQ(zel::module::CreateFromTable(kTable, 0x10, nullptr, &object), zel::eInvalidArgument);
    EXPECT_EQ(zel::module::CreateFromTable(kTable, 0x10, &parameters, nullptr), zel::eInvalidArgument);
}

TEST_F(Registry, DirectCreationWithoutTracerCreatesNothing) {
    // Taken away before the creation, so the lookup of the tracer fails and the Gadget constructor
    // body is not reached.
    host.locator->Remove(zel::ITracer::IID);
    zel::IObject* object = nullptr;
    EXPECT_EQ(
        (zel::module::CreateDirect<Gadget, zel::module::WeakReferenceable>(host.Locator(), nullptr, &object)),
        zel::eNoInterface);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(Gadget::s_constructed, 0);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
}

TEST_F(Registry, WeakReferenceToAReleasedObjectKeepsTheModuleLocked) {
    zel::IObject* object = nullptr;
    ASSERT_EQ(
        (zel::module::CreateDirect<Gadget, zel::module::WeakReferenceable>(host.Locator(), nullptr, &object)),
        zel::sOk);
    ComPtr<zel::IWeakReference> weak;
    // The attached temporary holds the one strong reference and releases it when the statement
    // ends, so from here on just the weak reference is left.
    ASSERT_EQ(ComPtr<zel::IObject>::Attach(object).QueryInterface(weak.Ref()), zel::sOk);
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline + 1);
    weak = nullptr;
    EXPECT_EQ(zel::module::GetModuleLockCount(), baseline);
}

TEST_F(Registry, ProbeIdMissingFromTablesEndsTheProcess) {
    // In this style GoogleTest runs the test binary again for the death statement, instead of
    // going on in a plain fork of the current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static constexpr FactoryEntry kTable[] = {{0x100, &zel::CreateObjectFactory<Tool>}};
    static constexpr FactoryTable kTables[] = {kTable};
    // The probe id is in neither kind of table here. When a table does list it, as in the direct
    // creation test, it is created like any other class.
    static constexpr DirectCreationEntry kDirect[] = {{0x10, &UnusedCreate}};
    zel::ObjectCreationParameters parameters{host.Locator(), nullptr};
    EXPECT_DEATH(
        {
            zel::IObjectFactory* factory = nullptr;
            zel::module::GetObjectFactory(kTables, zel::module::kProbeClassId, host.Locator(), &factory);
        },
        "");
    EXPECT_DEATH(
        {
            zel::IObject* object = nullptr;
            zel::module::CreateFromTable(kDirect, zel::module::kProbeClassId, &parameters, &object);
        },
        "");
}

} // namespace
