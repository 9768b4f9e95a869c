// The ordered list of activities and the holder of the activity being called now.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#include "host/core/standard_host.h"
#include "host/core/tfu/scripted_activity.h"
#include "source/services/tfu/activities.h"

namespace {

using vq::host::ScriptedActivity;
using vq::service::tfu::Activities;
using vq::service::tfu::ActivityIndex;
using vq::service::tfu::IActivity;
using vq::service::tfu::ProcessingActivity;
using zel::ComPtr;

ComPtr<ScriptedActivity> MakeActivity(std::uint32_t key, std::uint16_t id = 1) {
    return vq::host::MakeObject<ScriptedActivity>(key, id, nullptr);
}

std::int32_t RefCount(IActivity* activity) {
    activity->AddRef();
    return activity->Release();
}

class ActivitiesTest : public ::testing::Test {
protected:
    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    Activities m_list{m_host.tracer.Get()};
};

TEST_F(ActivitiesTest, WalksKeysInUnsignedOrder) {
    const std::uint32_t keys[] = {30, 0x80000000u, 10, 5, 20};
    for (std::uint32_t key : keys) ASSERT_EQ(m_list.AddActivity(key, MakeActivity(key).Get()), zel::sOk);

    ActivityIndex first = 0;
    ASSERT_EQ(m_list.GetFirstIndex(first), zel::sOk);
    EXPECT_EQ(first, 5u);

    struct Step {
        ActivityIndex from;
        bool forward;
        zel::result_t result;
        ActivityIndex to;
    };
    const Step steps[] = {
        {5, true, zel::sOk, 10},           {20, true, zel::sOk, 30},
        {30, true, zel::sOk, 0x80000000u}, {0x80000000u, true, zel::eNotFound, 0},
        {15, true, zel::eUnexpected, 0},   {0x80000000u, false, zel::sOk, 30},
        {10, false, zel::sOk, 5},          {5, false, zel::eNotFound, 0},
        {15, false, zel::eUnexpected, 0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.from << (step.forward ? " next" : " previous"));
        ActivityIndex to = 0;
        const zel::result_t result =
            step.forward ? m_list.GetNextIndex(step.from, to) : m_list.GetPreviousIndex(step.from, to);
        EXPECT_EQ(result, step.result);
        EXPECT_EQ(to, step.to);
    }
    EXPECT_EQ(
        m_host.records->Find("vq::service::tfu::Activities::GetNextIndex: elem after 2147483648 is not found")
            .size(),
        1u);
    EXPECT_EQ(
        m_host.records->Find("vq::service::tfu::Activities::GetPreviousIndex: elem before 5 is not found")
            .size(),
        1u);
    EXPECT_EQ(m_host.records->Find("(itCurrent != m_activities.end()),(bool) failed").size(), 2u);

    ComPtr<IActivity> activity;
    EXPECT_EQ(m_list.GetActivity(15, activity), zel::eUnexpected);
    EXPECT_FALSE(activity);
    ASSERT_EQ(m_list.GetActivity(0x80000000u, activity), zel::sOk);
    EXPECT_EQ(static_cast<ScriptedActivity*>(activity.Get())->Key(), 0x80000000u);
}

TEST_F(ActivitiesTest, SameKeyReplacesAndReleasesTheEarlierActivity) {
    const auto earlier = MakeActivity(20, 1);
    const auto later = MakeActivity(20, 0x2a);
    ASSERT_EQ(m_list.AddActivity(20, earlier.Get()), zel::sOk);
    EXPECT_EQ(RefCount(earlier.Get()), 2);
    ASSERT_EQ(m_list.AddActivity(20, later.Get()), zel::sOk);
    EXPECT_EQ(RefCount(earlier.Get()), 1);

    ComPtr<IActivity> stored;
    ASSERT_EQ(m_list.GetActivity(20, stored), zel::sOk);
    EXPECT_EQ(stored.Get(), static_cast<IActivity*>(later.Get()));
    ActivityIndex next = 0;
    EXPECT_EQ(m_list.GetNextIndex(20, next), zel::eNotFound);
    // The trace names the key and the activity's id in hexadecimal.
    EXPECT_EQ(m_host.records->Find("vq::service::tfu::Activities::AddActivity [20]: 1").size(), 1u);
    EXPECT_EQ(m_host.records->Find("vq::service::tfu::Activities::AddActivity [20]: 2a").size(), 1u);
}

TEST_F(ActivitiesTest, InvalidRegistrationChangesNothingAtAnyTraceLevel) {
    struct Case {
        ActivityIndex key;
        bool withActivity;
        const char* check;
    };
    const Case cases[] = {{0, true, "(index != InvalidActivityIndex),(bool) failed"},
                          {5, false, "(activity != nullptr),(bool) failed"}};
    for (const std::int32_t level : {800, 300}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "level " << level << " key " << c.key);
            m_host.tracer->SetLevel(level);
            m_host.records->Clear();
            const auto activity = MakeActivity(c.key);
            EXPECT_EQ(m_list.AddActivity(c.key, c.withActivity ? activity.Get() : nullptr),
                      zel::eInvalidArgument);
            EXPECT_TRUE(m_list.IsEmpty());
            EXPECT_EQ(RefCount(activity.Get()), 1);
            EXPECT_EQ(m_host.records->Find(c.check).size(), 1u);
        }
    }
}

TEST_F(ActivitiesTest, EmptyListHasNoFirstIndex) {
    ActivityIndex first = 7;
    EXPECT_EQ(m_list.GetFirstIndex(first), zel::eUnexpected);
    EXPECT_EQ(first, 7u);
    EXPECT_EQ(m_host.records->Find("(!m_activities.empty()),(bool) failed").size(), 1u);
}

TEST_F(ActivitiesTest, ProcessingActivityHandsOutReferencesAndReleasesOnClear) {
    ProcessingActivity holder(m_host.tracer.Get());
    EXPECT_FALSE(holder.Get());
    const auto activity = MakeActivity(10);
    holder.Set(ComPtr<IActivity>(activity.Get()));
    EXPECT_EQ(RefCount(activity.Get()), 2);
    EXPECT_EQ(holder.Get().Get(), static_cast<IActivity*>(activity.Get()));
    holder.Set(nullptr);
    EXPECT_EQ(RefCount(activity.Get()), 1);
    EXPECT_FALSE(holder.Get());
    EXPECT_EQ(m_host.records->Find("vq::service::tfu::ProcessingActivity::Set empty").size(), 1u);
}

TEST_F(ActivitiesTest, ProcessingActivityIsSharedSafelyWithAStoppingThread) {
    ProcessingActivity holder(m_host.tracer.Get());
    const auto activity = MakeActivity(10);
    std::thread stopper([&] {
        for (int i = 0; i < 200; ++i)
            if (const auto current = holder.Get()) current->Cancel();
    });
    for (int i = 0; i < 200; ++i) {
        holder.Set(ComPtr<IActivity>(activity.Get()));
        holder.Set(nullptr);
    }
    stopper.join();
    EXPECT_EQ(RefCount(activity.Get()), 1);
}

} // namespace
