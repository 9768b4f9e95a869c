// The reference host's precondition checker with configurable answers: met, or not met with what
// to do (retry after a delay, wait for a restart, or any other kind).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "app_core/product/precondition_checker.h"
#include "host/core/host_object.h"

namespace vq::host {

class PreconditionChecker final : public HostObject<app_core::product::IPreconditionChecker> {
public:
    struct Answer {
        std::uint32_t result = 0; // 0: met
        std::uint32_t kind = app_core::product::precondition_kind::RetryAfterDelay;
        std::uint64_t delay = 36'000'000'000ull; // 100 ns units
    };
    static Answer Met() { return {}; }
    static Answer NotMet(std::uint32_t kind, std::uint64_t delaySeconds = 3600) {
        return {1, kind, delaySeconds * 10'000'000ull};
    }

    // Answers queued with Push are given first, one per call; then the standing answer.
    std::uint32_t ZEL_CALL CheckPreconditions(app_core::product::PreconditionInfo* info) override;

    // Runs inside every check, before the answer is given.
    void SetHook(std::function<void()> hook);
    void SetAnswer(const Answer& answer);
    void Push(const Answer& answer);
    std::uint32_t Calls() const;

private:
    mutable std::mutex m_lock;
    Answer m_answer;
    std::deque<Answer> m_queued;
    std::uint32_t m_calls = 0;
    std::function<void()> m_hook;
};

} // namespace vq::host
