/*
 * Keeps activities in an ordered map by index, and separately holds one activity that can be
 * swapped under a lock. A walk starts at GetFirstIndex, moves with GetNextIndex or
 * GetPreviousIndex, and fetches each activity with GetActivity. These lookups write their out
 * parameter on success only. The map has no lock here, so threads that share it while it changes
 * must be serialized by the caller.
 */
#include "activities.h"

#include <utility>

#include "zel/rtl/check.h"
#include "zel/rtl/trace.h"

namespace vq::service::tfu {

zel::result_t Activities::AddActivity(ActivityIndex index, IActivity* activity) {
    {
        // Traced before the checks, so a refused call shows up too; a null activity leaves nothing
        // after the colon.
        zel::trace::Record record(m_tracer.Get(), zel::trace::kInfo);
        if (record.IsOpen()) {
            record << "vq::service::tfu::Activities::AddActivity"
                   << " [" << index << "]: ";
            if (activity) record << zel::trace::hex << activity->GetId();
        }
    }
    ZEL_RETURN_IF_FALSE(m_tracer, activity != nullptr, nullptr, zel::eInvalidArgument);
    ZEL_RETURN_IF_FALSE(m_tracer, index != InvalidActivityIndex, nullptr, zel::eInvalidArgument);
    // A second activity under the same index replaces the first and releases its reference.
    m_activities[index] = zel::ComPtr<IActivity>(activity);
    return zel::sOk;
}

zel::result_t Activities::GetActivity(ActivityIndex index, zel::ComPtr<IActivity>& activity) const {
    ZEL_TRACE_ENTRY(m_tracer, "vq::service::tfu::Activities::GetActivity");
    const auto itCurrent = m_activities.find(index);
    ZEL_RETURN_IF_FALSE(m_tracer, itCurrent != m_activities.end(), nullptr, zel::eUnexpected);
    activity = itCurrent->second;
    return zel::sOk;
}

zel::result_t Activities::GetFirstIndex(ActivityIndex& index) const {
    ZEL_TRACE_ENTRY(m_tracer, "vq::service::tfu::Activities::GetFirstIndex");
    // An empty map gives eUnexpected, not the eNotFound that ends a walk.
    ZEL_RETURN_IF_FALSE(m_tracer, !m_activities.empty(), nullptr, zel::eUnexpected);
    index = m_activities.begin()->first;
    return zel::sOk;
}

zel::result_t Activities::GetNextIndex(ActivityIndex index, ActivityIndex& next) const {
    ZEL_TRACE_ENTRY(m_tracer, "vq::service::tfu::Activities::GetNextIndex");
    auto itCurrent = m_activities.find(index);
    ZEL_RETURN_IF_FALSE(m_tracer, itCurrent != m_activities.end(), nullptr, zel::eUnexpected);
    // With indices 2, 5 and 9, the step from 5 gives 9 and the step from 9 gives eNotFound, the
    // normal end. An index that was not added, such as 4, has already failed with eUnexpected.
    if (++itCurrent == m_activities.end()) {
        ZEL_TRACE(m_tracer, zel::trace::kDetail) << "vq::service::tfu::Activities::GetNextIndex"
                                                 << ": elem after " << index << " is not found";
        return zel::eNotFound;
    }
    next = itCurrent->first;
    return zel::sOk;
}

zel::result_t Activities::GetPreviousIndex(ActivityIndex index, ActivityIndex& previous) const {
    ZEL_TRACE_ENTRY(m_tracer, "vq::service::tfu::Activities::GetPreviousIndex");
    auto itCurrent = m_activities.find(index);
    ZEL_RETURN_IF_FALSE(m_tracer, itCurrent != m_activities.end(), nullptr, zel::eUnexpected);
    // Tested before the decrement, since stepping back from begin() is undefined.
    if (itCurrent == m_activities.begin()) {
        ZEL_TRACE(m_tracer, zel::trace::kDetail) << "vq::service::tfu::Activities::GetPreviousIndex"
                                                 << ": elem before " << index << " is not found";
        return zel::eNotFound;
    }
    previous = (--itCurrent)->first;
    return zel::sOk;
}

void ProcessingActivity::Set(zel::ComPtr<IActivity> activity) {
    ZEL_TRACE(m_tracer, zel::trace::kDetail)
        << "vq::service::tfu::ProcessingActivity::Set" << (activity ? "" : " empty");
    {
        // An empty argument clears the slot.
        const std::lock_guard guard(m_lock);
        m_activity.Swap(activity);
    }
    // `activity` now holds the previous one, released here, outside the lock.
}

zel::ComPtr<IActivity> ProcessingActivity::Get() const {
    ZEL_TRACE_ENTRY(m_tracer, "vq::service::tfu::ProcessingActivity::Get");
    const std::lock_guard guard(m_lock);
    // Copied while the lock is held, so the caller's reference keeps the activity alive even if
    // Set replaces it right after.
    return m_activity;
}

} // namespace vq::service::tfu
