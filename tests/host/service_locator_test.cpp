/*
 * Checks the registry that hands out host objects by interface id, chiefly by counting references.
 * The fixture holds one locator and one object that implements two interfaces, and each test
 * starts from a fresh pair. The tests register the object, look it up through out pointers, and
 * compare its count with the number of owners expected at that point. One test swaps the
 * registered object while several threads look it up, and the last one asks a complete host for
 * its tracer and allocator and uses both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/service_locator.h"
#include "host/core/standard_host.h"

namespace {

using vq::host::MakeObject;
using vq::host::ServiceLocator;

struct IFirst : zel::IObject {
    static constexpr zel::iid_t IID = 0x10000001;
    virtual int ZEL_CALL Which() = 0;
};
struct ISecond : zel::IObject {
    static constexpr zel::iid_t IID = 0x10000002;
    virtual int ZEL_CALL Other() = 0;
};

class TwoFaced final : public vq::host::HostObject<IFirst, ISecond> {
public:
    int ZEL_CALL Which() override { return 1; }
    int ZEL_CALL Other() override { return 2; }
};

// Reads the count without changing it: AddRef raises it by one and Release returns what is left
// after taking that one back. The number means something only while no other thread is touching
// the object.
template <class T>
std::int32_t RefCount(T* object) {
    object->AddRef();
    return object->Release();
}

constexpr zel::iid_t kUnknownIid = 0x10000099;

class LocatorTest : public ::testing::Test {
protected:
    zel::ComPtr<ServiceLocator> locator = MakeObject<ServiceLocator>();
    zel::ComPtr<TwoFaced> service = MakeObject<TwoFaced>();
    // TwoFaced reaches IObject through both of its interfaces, so a direct conversion would be
    // ambiguous. Going through IFirst picks one of the two base pointers.
    zel::IObject* Service() { return static_cast<IFirst*>(service.Get()); }
};

TEST_F(LocatorTest, OneObjectServesSeveralIdsWithNewReferences) {
    ASSERT_EQ(locator->Add(IFirst::IID, Service()), zel::sOk);
    ASSERT_EQ(locator->Add(ISecond::IID, Service()), zel::sOk);
    // One reference belongs to the fixture and one to each of the two registrations.
    EXPECT_EQ(RefCount(Service()), 3);

    zel::ComPtr<IFirst> first;
    ASSERT_EQ(locator->GetInterface(IFirst::IID, 0, first.RefVoid()), zel::sOk);
    zel::ComPtr<ISecond> second;
    ASSERT_EQ(locator->GetInterface(ISecond::IID, 0, second.RefVoid()), zel::sOk);
    // Each answer is the interface asked for, not whatever pointer was registered.
    EXPECT_EQ(first->Which(), 1);
    EXPECT_EQ(second->Other(), 2);
    // The three from before plus one for each answer still held in first and second.
    EXPECT_EQ(RefCount(Service()), 5);
    first = nullptr;
    second = nullptr;
    EXPECT_EQ(RefCount(Service()), 3);
}

TEST_F(LocatorTest, FailedLookupsNullTheOutPointer) {
    // An id nobody registered answers like an interface the host does not support; one registered
    // for an object that does not answer it gives the object's query failure.
    ASSERT_EQ(locator->Add(kUnknownIid, Service()), zel::sOk);
    struct Case {
        zel::iid_t iid;
        zel::result_t expected;
    } cases[] = {{0x10000050, zel::eNoInterface}, {kUnknownIid, zel::eNoInterface}};
    for (const Case& c : cases) {
        // Starts as a non-null pointer, so finding null afterwards proves the failed call wrote to
        // it.
        void* out = this;
        EXPECT_EQ(locator->GetInterface(c.iid, 0, &out), c.expected) << std::hex << c.iid;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(locator->GetInterface(IFirst::IID, 0, nullptr), zel::eInvalidArgument);
    EXPECT_EQ(RefCount(Service()), 2); // only the registration holds it
}

TEST_F(LocatorTest, AddRemoveReplace) {
    auto other = MakeObject<TwoFaced>();
    ASSERT_EQ(locator->Add(IFirst::IID, Service()), zel::sOk);
    // The id is already taken, so the second Add is refused and the first registration stays.
    EXPECT_EQ(locator->Add(IFirst::IID, static_cast<IFirst*>(other.Get())), zel::eFound);
    EXPECT_EQ(locator->Add(ISecond::IID, nullptr), zel::eInvalidArgument);
    EXPECT_EQ(RefCount(other.Get()), 1) << "a refused Add keeps no reference";

    locator->Replace(IFirst::IID, static_cast<IFirst*>(other.Get()));
    zel::ComPtr<IFirst> got;
    ASSERT_EQ(locator->GetInterface(IFirst::IID, 0, got.RefVoid()), zel::sOk);
    EXPECT_EQ(got.Get(), static_cast<IFirst*>(other.Get()));
    EXPECT_EQ(RefCount(Service()), 1) << "the replaced object was released";
    // Drops the looked-up reference now, so that the count after Remove shows only the one held by
    // other.
    got = nullptr;

    EXPECT_EQ(locator->Remove(IFirst::IID), zel::sOk);
    EXPECT_EQ(locator->Remove(IFirst::IID), zel::eNotFound);
    EXPECT_FALSE(locator->Contains(IFirst::IID));
    EXPECT_EQ(RefCount(other.Get()), 1);

    locator->Replace(ISecond::IID, Service()); // Replace also adds
    EXPECT_TRUE(locator->Contains(ISecond::IID));
    locator->Replace(ISecond::IID, nullptr); // and null removes
    EXPECT_FALSE(locator->Contains(ISecond::IID));
}

TEST_F(LocatorTest, FailKnobOverridesOneIdUntilCleared) {
    ASSERT_EQ(locator->Add(IFirst::IID, Service()), zel::sOk);
    ASSERT_EQ(locator->Add(ISecond::IID, Service()), zel::sOk);
    locator->FailInterface(IFirst::IID, zel::eAccessDenied);

    void* out = this;
    EXPECT_EQ(locator->GetInterface(IFirst::IID, 0, &out), zel::eAccessDenied);
    EXPECT_EQ(out, nullptr);
    zel::ComPtr<ISecond> second;
    EXPECT_EQ(locator->GetInterface(ISecond::IID, 0, second.RefVoid()), zel::sOk);

    locator->ClearFailure(IFirst::IID);
    zel::ComPtr<IFirst> first;
    EXPECT_EQ(locator->GetInterface(IFirst::IID, 0, first.RefVoid()), zel::sOk);
    // Counts the lookup that was forced to fail as well as the one after clearing. The ISecond
    // lookup is not part of this id's count.
    EXPECT_EQ(locator->LookupCount(IFirst::IID), 2u);
}

TEST_F(LocatorTest, ConcurrentLookupsWhileReplacing) {
    auto other = MakeObject<TwoFaced>();
    ASSERT_EQ(locator->Add(IFirst::IID, Service()), zel::sOk);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                zel::ComPtr<IFirst> got;
                if (locator->GetInterface(IFirst::IID, 0, got.RefVoid()) != zel::sOk || got->Which() != 1) {
                    ++failures;
                }
            }
        });
    }
    std::thread writer([&] {
        // Even passes install other and odd ones the fixture's object, so the entry keeps changing
        // owner but is never empty. A reader must therefore succeed every time.
        for (int i = 0; !stop; ++i) {
            locator->Replace(IFirst::IID, i % 2 ? Service() : static_cast<IFirst*>(other.Get()));
        }
    });
    for (auto& reader : readers) reader.join();
    // Set only after the readers have joined, so the replacing goes on for as long as they look
    // things up.
    stop = true;
    writer.join();
    EXPECT_EQ(failures, 0);
    // Each object has one reference from its own pointer, and the registration adds one to
    // whichever was installed last: 1 + 1 + 1. The sum is used because the last winner depends on
    // timing.
    EXPECT_EQ(RefCount(Service()) + RefCount(other.Get()), 3) << "every answer was released once";
}

TEST(StandardHostTest, LocatorServesTracerAndAllocatorThatRecord) {
    vq::host::StandardHostOptions options;
    options.traceLevel = 700;
    auto host = vq::host::MakeStandardHost(options);
    zel::ComPtr<zel::ITracer> tracer;
    ASSERT_EQ(host.Locator()->GetInterface(zel::ITracer::IID, 0, tracer.RefVoid()), zel::sOk);
    zel::ComPtr<zel::IAllocator> allocator;
    ASSERT_EQ(host.Locator()->GetInterface(zel::IAllocator::IID, 0, allocator.RefVoid()), zel::sOk);

    char* buffer = nullptr;
    ASSERT_EQ(tracer->GetRecordBuffer(700, &buffer, 512), zel::sOk);
    // Only one byte is written and submitted out of the 512 requested, so the recorded text must
    // follow the submitted length.
    buffer[0] = 'x';
    ASSERT_EQ(tracer->SubmitRecord(buffer, 1), zel::sOk);
    ASSERT_EQ(host.records->Records().size(), 1u);
    EXPECT_EQ(host.records->Records()[0].text, "x");

    allocator->Free(allocator->Allocate(8));
    EXPECT_EQ(host.allocator->GetCounters().frees, 1u);
}

} // namespace
