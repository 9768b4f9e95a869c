/*
 * Creates the trusted time provider through the module's object factory and checks how GetTime
 * chooses between a time source found in the service locator and the system clock. The tests
 * change the locator and the source after the provider exists, which works because it asks again
 * on each call. The outcome is read from the result code together with the out value.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "hl_test_support.h"
#include "host/core/http/trusted_time_source.h"
#include "vq/services/trusted_time_provider.h"
#include "zel/module.h"
#include "zel/rtl/comptr.h"
#include "zel/services/trusted_time.h"
#include "zel/system/clock.h"

namespace {

using vq::services::trusted_time_provider::ITrustedTimeProvider;
using vq::services::trusted_time_provider::kTrustedTimeProviderClassId;

// Put into the out variable before a call, so that a time that was not written can be recognised
// afterwards.
constexpr std::uint64_t kUntouched = 0x1234;
constexpr std::uint64_t kSourceTime = 133000000000000000ull;

class TrustedTimeProviderTest : public ::testing::Test {
protected:
    void SetUp() override {
        zel::ComPtr<zel::IObjectFactory> factory;
        ASSERT_EQ(zelGetObjectFactory(m_host.Locator(), kTrustedTimeProviderClassId, factory.Ref()),
                  zel::sOk);
        ASSERT_EQ(factory->CreateInstance(m_host.Locator(), ITrustedTimeProvider::IID, m_provider.RefVoid()),
                  zel::sOk);
    }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    zel::ComPtr<ITrustedTimeProvider> m_provider;
    zel::ComPtr<vq::host::http::TrustedTimeSource> m_source =
        vq::host::MakeObject<vq::host::http::TrustedTimeSource>();
    zel::system::ManualClock m_clock{zel::system::ManualClock::kDefaultStart + 777};
};

// Only "interface not supported", from the lookup or from the source, falls back to the clock;
// every other answer is passed on and leaves the out value alone on failure.
TEST_F(TrustedTimeProviderTest, FallsBackToTheSystemClockOnlyWithoutASource) {
    // The manual clock stands still unless advanced, so the Now() values stored in the table still
    // match when the provider reads the clock later.
    const auto installed = m_clock.Install();
    struct Case {
        const char* name;
        bool registered;
        zel::result_t lookupFailure; // sOk: the lookup answers
        zel::result_t sourceFailure; // sOk: the source gives kSourceTime
        zel::result_t expected;
        std::uint64_t expectedTime;
    };
    // In the second row the lookup succeeds but the source answers eNoInterface, so the clock's
    // time comes back with sOk. In the third the same source answers eUnspecified, which is
    // returned as it is, and time stays kUntouched.
    const Case cases[] = {
        {"no source", false, zel::eNoInterface, zel::sOk, zel::sOk, m_clock.Now()},
        {"source without time", true, zel::sOk, zel::eNoInterface, zel::sOk, m_clock.Now()},
        {"source fails", true, zel::sOk, zel::eUnspecified, zel::eUnspecified, kUntouched},
        {"lookup fails otherwise", false, zel::eNotFound, zel::sOk, zel::eNotFound, kUntouched},
        {"source answers", true, zel::sOk, zel::sOk, zel::sOk, kSourceTime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Locator and source are shared by the rows, so each pass sets the registration, the
        // lookup failure and the source's answer anew.
        m_host.locator->Replace(zel::ITrustedTimeSource::IID, c.registered ? m_source.Get() : nullptr);
        if (ZEL_FAILED(c.lookupFailure))
            m_host.locator->FailInterface(zel::ITrustedTimeSource::IID, c.lookupFailure);
        else
            m_host.locator->ClearFailure(zel::ITrustedTimeSource::IID);
        if (ZEL_FAILED(c.sourceFailure))
            m_source->SetFailure(c.sourceFailure);
        else
            m_source->SetFixedTime(kSourceTime);

        std::uint64_t time = kUntouched;
        EXPECT_EQ(m_provider->GetTime(&time), c.expected);
        EXPECT_EQ(time, c.expectedTime);
    }
}

TEST_F(TrustedTimeProviderTest, AsksTheSourceOnEveryCall) {
    m_host.locator->Replace(zel::ITrustedTimeSource::IID, m_source.Get());
    std::uint64_t time = 0;
    m_source->SetFixedTime(kSourceTime);
    ASSERT_EQ(m_provider->GetTime(&time), zel::sOk);
    // One unit later than before: a provider that cached its first answer would still return
    // kSourceTime.
    m_source->SetFixedTime(kSourceTime + 1);
    ASSERT_EQ(m_provider->GetTime(&time), zel::sOk);
    EXPECT_EQ(time, kSourceTime + 1);
    // Read before the null call below, so it covers just the two successful calls.
    EXPECT_EQ(m_source->CallCount(), 2u);
    EXPECT_EQ(m_provider->GetTime(nullptr), zel::eInvalidArgument);
}

} // namespace
