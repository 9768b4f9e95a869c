/*
 * Runs scripted steps in place of an activity's work. Execute and Rollback both go through Run,
 * which picks a step under the lock, writes the journal entry and then calls the step with the
 * lock released. A blocking step can therefore take the same lock and wait for Cancel to set a
 * flag. The journal has a lock of its own, so several activities can share it, and its order is
 * the order in which their calls reached it.
 */
#include "host/core/tfu/scripted_activity.h"

#include <utility>

#include "zel/system/clock.h"

namespace vq::host {

namespace {

// Wraps a fixed result as a step that ignores the configuration, so results and steps can share
// one queue.
ScriptedActivity::Step Returning(zel::result_t result) {
    return [result](vq::service::tfu::StateConfiguration&) { return result; };
}

} // namespace

void ActivityJournal::Add(const ActivityCall& call) {
    std::lock_guard guard(m_lock);
    m_calls.push_back(call);
}

std::vector<ActivityCall> ActivityJournal::Calls() const {
    std::lock_guard guard(m_lock);
    return m_calls;
}

std::vector<std::string> ActivityJournal::Names() const {
    std::vector<std::string> names;
    // Walks the copy made by Calls, which takes the lock itself; locking here as well would
    // deadlock.
    for (const ActivityCall& call : Calls())
        names.push_back((call.rollback ? "R" : "E") + std::to_string(call.key));
    return names;
}

void ActivityJournal::Clear() {
    std::lock_guard guard(m_lock);
    m_calls.clear();
}

// A null journal is replaced by a private one, so Run can add to it without a test.
ScriptedActivity::ScriptedActivity(std::uint32_t key, std::uint16_t id,
                                   std::shared_ptr<ActivityJournal> journal)
    : m_key(key),
      m_id(id),
      m_journal(journal ? std::move(journal) : std::make_shared<ActivityJournal>()),
      m_execute(Returning(zel::sOk)),
      m_rollback(Returning(zel::sOk)) {}

zel::result_t ScriptedActivity::Run(bool rollback, vq::service::tfu::StateConfiguration& configuration) {
    Step step;
    {
        std::lock_guard guard(m_lock);
        ++(rollback ? m_rollbackCalls : m_executeCalls);
        auto& queue = rollback ? m_rollbackQueue : m_executeQueue;
        if (!queue.empty()) {
            step = std::move(queue.front());
            queue.pop_front();
        } else {
            // Copied and not moved, unlike a queued step, because the standing step has to serve
            // later calls too.
            step = rollback ? m_rollback : m_execute;
        }
    }
    // Written before the step runs, so a call that blocks is already listed while it waits.
    m_journal->Add({m_key, rollback, zel::system::GetSystemTimeAsFileTime()});
    return step(configuration);
}

zel::result_t ZEL_CALL ScriptedActivity::Execute(vq::service::tfu::StateConfiguration& configuration) {
    return Run(false, configuration);
}

zel::result_t ZEL_CALL ScriptedActivity::Rollback(vq::service::tfu::StateConfiguration& configuration) {
    return Run(true, configuration);
}

// The flag stays set when no step is waiting, so the next BlockUntilCancelled step returns at
// once. Two cancels before that still end only one wait.
zel::result_t ZEL_CALL ScriptedActivity::Cancel() {
    std::lock_guard guard(m_lock);
    ++m_cancelCalls;
    m_cancelled = true;
    m_changed.notify_all();
    return zel::sOk;
}

bool ZEL_CALL ScriptedActivity::CanRollback() {
    std::lock_guard guard(m_lock);
    return m_canRollback;
}

void ScriptedActivity::PushExecute(zel::result_t result) { PushExecute(Returning(result)); }

void ScriptedActivity::PushExecute(Step step) {
    std::lock_guard guard(m_lock);
    m_executeQueue.push_back(std::move(step));
}

void ScriptedActivity::SetExecute(zel::result_t result) { SetExecute(Returning(result)); }

void ScriptedActivity::SetExecute(Step step) {
    std::lock_guard guard(m_lock);
    m_execute = std::move(step);
}

void ScriptedActivity::PushRollback(zel::result_t result) { PushRollback(Returning(result)); }

void ScriptedActivity::PushRollback(Step step) {
    std::lock_guard guard(m_lock);
    m_rollbackQueue.push_back(std::move(step));
}

void ScriptedActivity::SetRollback(zel::result_t result) {
    std::lock_guard guard(m_lock);
    m_rollback = Returning(result);
}

void ScriptedActivity::SetCanRollback(bool canRollback) {
    std::lock_guard guard(m_lock);
    m_canRollback = canRollback;
}

// The step captures `this` and must not run after the activity is gone. Cancel acts on the
// activity that made the step, even if the step was queued on another one.
ScriptedActivity::Step ScriptedActivity::BlockUntilCancelled() {
    return [this](vq::service::tfu::StateConfiguration&) {
        std::unique_lock lock(m_lock);
        m_blocked = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_cancelled; });
        // Consumes the cancel, so that a later blocking step waits for one of its own.
        m_cancelled = false;
        m_blocked = false;
        return zel::eCancelled;
    };
}

bool ScriptedActivity::WaitUntilBlocked(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_blocked; });
}

std::uint32_t ScriptedActivity::ExecuteCalls() const {
    std::lock_guard guard(m_lock);
    return m_executeCalls;
}

std::uint32_t ScriptedActivity::RollbackCalls() const {
    std::lock_guard guard(m_lock);
    return m_rollbackCalls;
}

std::uint32_t ScriptedActivity::CancelCalls() const {
    std::lock_guard guard(m_lock);
    return m_cancelCalls;
}

} // namespace vq::host
