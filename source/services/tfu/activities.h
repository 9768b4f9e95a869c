// The activities of the TFU process in key order, and the holder of the activity being called now.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "vq/services/tfu/activity.h"
#include "zel/rtl/comptr.h"
#include "zel/services/tracer.h"

namespace vq::service::tfu {

// No lock: registration ends before the process starts, and afterwards only the run's thread reads.
class Activities {
public:
    explicit Activities(zel::ITracer* tracer) : m_tracer(tracer) {}

    // Replaces an activity already stored under the key. eInvalidArgument for a null activity or
    // key 0; nothing changes then.
    zel::result_t AddActivity(ActivityIndex index, IActivity* activity);
    // eUnexpected for a key that is not stored.
    zel::result_t GetActivity(ActivityIndex index, zel::ComPtr<IActivity>& activity) const;
    // eUnexpected when empty.
    zel::result_t GetFirstIndex(ActivityIndex& index) const;
    // eUnexpected for a key that is not stored; eNotFound past the last one (the end of the process).
    zel::result_t GetNextIndex(ActivityIndex index, ActivityIndex& next) const;
    // eUnexpected for a key that is not stored; eNotFound before the first one.
    zel::result_t GetPreviousIndex(ActivityIndex index, ActivityIndex& previous) const;
    bool IsEmpty() const noexcept { return m_activities.empty(); }

private:
    zel::ComPtr<zel::ITracer> m_tracer;
    std::map<ActivityIndex, zel::ComPtr<IActivity>> m_activities;
};

// Shared between the run's thread, which sets and clears it around every activity call, and the
// thread calling Stop, which cancels it. The lock is never held while an activity runs.
class ProcessingActivity {
public:
    explicit ProcessingActivity(zel::ITracer* tracer) : m_tracer(tracer) {}

    // An empty reference clears it.
    void Set(zel::ComPtr<IActivity> activity);
    zel::ComPtr<IActivity> Get() const;

private:
    zel::ComPtr<zel::ITracer> m_tracer;
    mutable std::mutex m_lock;
    zel::ComPtr<IActivity> m_activity;
};

} // namespace vq::service::tfu
