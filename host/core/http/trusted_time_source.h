// The host's trusted time source: the system clock, a fixed time or a failure, switchable at
// any time (tests and the CLI choose).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "host/core/host_object.h"
#include "zel/services/trusted_time.h"

namespace vq::host::http {

class TrustedTimeSource final : public HostObject<zel::ITrustedTimeSource> {
public:
    // The system layer's clock (a ManualClock when one is installed) until told otherwise.
    TrustedTimeSource() = default;

    // eInvalidArgument for null; the configured failure leaves *time unwritten.
    zel::result_t ZEL_CALL GetTime(std::uint64_t* time) override;

    void UseSystemClock();
    void SetFixedTime(std::uint64_t fileTime);
    // A failure code (negative) that GetTime returns from now on.
    void SetFailure(zel::result_t code);
    std::uint32_t CallCount() const { return m_calls.load(); }

private:
    enum class Mode { SystemClock, Fixed, Failing };
    mutable std::mutex m_lock;
    Mode m_mode = Mode::SystemClock;
    std::uint64_t m_fixed = 0;
    zel::result_t m_failure = zel::eUnspecified;
    std::atomic<std::uint32_t> m_calls{0};
};

} // namespace vq::host::http
