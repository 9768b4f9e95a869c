/*
 * Takes one time source from the system clock to a fixed value, to failures and back, checking
 * that each switch shows in the next GetTime call.
 */
#include <gtest/gtest.h>

#include "host/core/http/trusted_time_source.h"
#include "zel/system/clock.h"

namespace vq::host::http {
namespace {

TEST(HostTrustedTimeSourceTest, ModesSwitchAtAnyTime) {
    zel::system::ManualClock clock(zel::system::ManualClock::kDefaultStart + 12345);
    auto installed = clock.Install();
    auto source = MakeObject<TrustedTimeSource>();
    std::uint64_t time = 0;

    ASSERT_EQ(source->GetTime(&time), zel::sOk);
    EXPECT_EQ(time, zel::system::ManualClock::kDefaultStart + 12345); // the system layer's clock

    source->SetFixedTime(42);
    // The clock moves on while the source is fixed, so reading 42 shows that the clock is no
    // longer consulted.
    clock.Advance(1000);
    ASSERT_EQ(source->GetTime(&time), zel::sOk);
    EXPECT_EQ(time, 42u);

    source->SetFailure(zel::eUnspecified);
    time = 7;
    EXPECT_EQ(source->GetTime(&time), zel::eUnspecified);
    EXPECT_EQ(time, 7u); // a failure writes nothing
    source->SetFailure(zel::eNoInterface);
    EXPECT_EQ(source->GetTime(&time), zel::eNoInterface);

    source->UseSystemClock();
    ASSERT_EQ(source->GetTime(&time), zel::sOk);
    EXPECT_EQ(time, clock.Now());
    EXPECT_EQ(source->GetTime(nullptr), zel::eInvalidArgument);
    // One system read, one fixed read, two failures, a second system read and the null call make
    // six: failed and rejected calls count too.
    EXPECT_EQ(source->CallCount(), 6u);
}

} // namespace
} // namespace vq::host::http
