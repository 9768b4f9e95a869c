// An activity of the TFU process whose answers a test scripts: queued results or steps for
// Execute and Rollback, a standing answer once the queue is empty, and a step that blocks until
// the activity is cancelled. Every call goes to a journal shared by the activities of one process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_object.h"
#include "vq/services/tfu/activity.h"

namespace vq::host {

struct ActivityCall {
    std::uint32_t key = 0; // the label the activity was made with
    bool rollback = false;
    std::uint64_t fileTime = 0; // system time of the call (virtual under a manual clock)
};

class ActivityJournal {
public:
    void Add(const ActivityCall& call);
    std::vector<ActivityCall> Calls() const;
    // "E10" for an Execute of key 10, "R10" for its Rollback, in call order.
    std::vector<std::string> Names() const;
    void Clear();

private:
    mutable std::mutex m_lock;
    std::vector<ActivityCall> m_calls;
};

class ScriptedActivity final : public HostObject<vq::service::tfu::IActivity> {
public:
    using Step = std::function<zel::result_t(vq::service::tfu::StateConfiguration& configuration)>;

    ScriptedActivity(std::uint32_t key, std::uint16_t id, std::shared_ptr<ActivityJournal> journal);

    zel::result_t ZEL_CALL Execute(vq::service::tfu::StateConfiguration& configuration) override;
    zel::result_t ZEL_CALL Rollback(vq::service::tfu::StateConfiguration& configuration) override;
    zel::result_t ZEL_CALL Cancel() override;
    bool ZEL_CALL CanRollback() override;
    std::uint16_t ZEL_CALL GetId() override { return m_id; }

    void PushExecute(zel::result_t result);
    void PushExecute(Step step);
    void SetExecute(zel::result_t result); // the standing answer, 0 at first
    void SetExecute(Step step);
    void PushRollback(zel::result_t result);
    void PushRollback(Step step);
    void SetRollback(zel::result_t result);
    void SetCanRollback(bool canRollback);

    // A step that reports itself blocked, waits until Cancel and returns eCancelled.
    Step BlockUntilCancelled();
    // Real-time wait until a BlockUntilCancelled step is waiting; false after `timeout`.
    bool WaitUntilBlocked(std::chrono::milliseconds timeout);

    std::uint32_t ExecuteCalls() const;
    std::uint32_t RollbackCalls() const;
    std::uint32_t CancelCalls() const;
    std::uint32_t Key() const { return m_key; }

private:
    zel::result_t Run(bool rollback, vq::service::tfu::StateConfiguration& configuration);

    const std::uint32_t m_key;
    const std::uint16_t m_id;
    const std::shared_ptr<ActivityJournal> m_journal;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Step> m_executeQueue;
    std::deque<Step> m_rollbackQueue;
    Step m_execute;
    Step m_rollback;
    bool m_canRollback = true;
    bool m_cancelled = false;
    bool m_blocked = false;
    std::uint32_t m_executeCalls = 0;
    std::uint32_t m_rollbackCalls = 0;
    std::uint32_t m_cancelCalls = 0;
};

} // namespace vq::host
