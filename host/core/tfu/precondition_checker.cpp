/*
 * Gives each check a one-time answer from the queue, or the standing answer once the queue is
 * empty, and counts the checks; one lock guards all of it.
 */
#include "host/core/tfu/precondition_checker.h"

#include <utility>

namespace vq::host {

std::uint32_t ZEL_CALL PreconditionChecker::CheckPreconditions(app_core::product::PreconditionInfo* info) {
    std::function<void()> hook;
    {
        std::lock_guard guard(m_lock);
        hook = m_hook;
    }
    // Called on a copy and without the lock, which is not recursive, so the hook may call Push or
    // SetAnswer here and still shape the answer of this very check.
    if (hook) hook();
    std::lock_guard guard(m_lock);
    ++m_calls;
    Answer answer = m_answer;
    if (!m_queued.empty()) {
        answer = m_queued.front();
        m_queued.pop_front();
    }
    // A met answer leaves `info` untouched.
    if (answer.result != 0 && info) {
        info->kind = answer.kind;
        info->delay = answer.delay;
    }
    return answer.result;
}

void PreconditionChecker::SetHook(std::function<void()> hook) {
    std::lock_guard guard(m_lock);
    m_hook = std::move(hook);
}

void PreconditionChecker::SetAnswer(const Answer& answer) {
    std::lock_guard guard(m_lock);
    m_answer = answer;
}

void PreconditionChecker::Push(const Answer& answer) {
    std::lock_guard guard(m_lock);
    m_queued.push_back(answer);
}

std::uint32_t PreconditionChecker::Calls() const {
    std::lock_guard guard(m_lock);
    return m_calls;
}

} // namespace vq::host
