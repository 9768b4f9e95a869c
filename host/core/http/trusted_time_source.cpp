/*
 * Answers time requests in the mode set last: system clock, stored value or stored failure code.
 * One mutex covers mode and value, so GetTime sees them change together. The call counter is
 * separate and atomic.
 */
#include "host/core/http/trusted_time_source.h"

#include "zel/system/clock.h"

namespace vq::host::http {

zel::result_t ZEL_CALL TrustedTimeSource::GetTime(std::uint64_t* time) {
    m_calls.fetch_add(1);
    if (time == nullptr) return zel::eInvalidArgument;
    std::lock_guard lock(m_lock);
    switch (m_mode) {
        case Mode::SystemClock:
            *time = zel::system::GetSystemTimeAsFileTime();
            return zel::sOk;
        case Mode::Fixed:
            *time = m_fixed;
            return zel::sOk;
        case Mode::Failing:
            break;
    }
    return m_failure;
}

void TrustedTimeSource::UseSystemClock() {
    std::lock_guard lock(m_lock);
    m_mode = Mode::SystemClock;
}

void TrustedTimeSource::SetFixedTime(std::uint64_t fileTime) {
    std::lock_guard lock(m_lock);
    m_mode = Mode::Fixed;
    m_fixed = fileTime;
}

void TrustedTimeSource::SetFailure(zel::result_t code) {
    std::lock_guard lock(m_lock);
    m_mode = Mode::Failing;
    // A success code would make GetTime report success with *time unwritten, so it becomes
    // eUnspecified.
    m_failure = ZEL_FAILED(code) ? code : zel::eUnspecified;
}

} // namespace vq::host::http
