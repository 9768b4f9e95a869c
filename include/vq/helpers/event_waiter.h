// Waits for any of a list of events or for a duration, keeping the end of the wait fixed in
// wall-clock time across a suspend and resume of the computer: the owner forwards the host's power
// events, and after a wake-up the remaining time is recomputed from the target time fixed when the
// wait began.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "zel/rtl/base.h"
#include "zel/rtl/check.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/result.h"
#include "zel/rtl/trace.h"
#include "zel/services/tracer.h"
#include "zel/system/clock.h"
#include "zel/system/error.h"
#include "zel/system/sync.h"

namespace vq::helpers {

class EventWaiter {
public:
    // Durations are signed counts of 100 ns units.
    using Duration = std::int64_t;

    EventWaiter(zel::ITracer* tracer, std::u16string_view name) : m_tracer(tracer), m_name(name) {}
    EventWaiter(const EventWaiter&) = delete;
    EventWaiter& operator=(const EventWaiter&) = delete;

    // Both only signal an event, so they may come from any thread while a wait runs.
    zel::result_t OnSuspend() {
        Trace(zel::trace::kDetail, "] OnSuspend");
        ZEL_RETURN_IF_FAILED(m_tracer, CreateEventsIfNeeded());
        if (!m_suspendEvent.Set()) return LastErrorCheck(__LINE__, "m_suspendEvent.Set()");
        return zel::sOk;
    }

    zel::result_t OnWakeUp() {
        Trace(zel::trace::kDetail, "] OnWakeUp");
        ZEL_RETURN_IF_FAILED(m_tracer, CreateEventsIfNeeded());
        if (!m_wakeUpEvent.Set()) return LastErrorCheck(__LINE__, "m_wakeUpEvent.Set()");
        return zel::sOk;
    }

    // sOk when `event` fired, sFalse when the duration elapsed, a failure otherwise.
    zel::result_t WaitStopEvent(zel::system::Event& event, Duration duration) {
        zel::system::Event* const events[] = {&event};
        std::uint32_t firedIndex = 0;
        return WaitForEvents(events, firedIndex, duration);
    }

    // sOk with the position of the caller's event that fired (an abandoned one as 0x80 + its
    // position), sFalse when the duration elapsed, a failure otherwise. When several events are
    // signalled together the lowest position wins, so the caller's events go first.
    zel::result_t WaitForEvents(std::span<zel::system::Event* const> events, std::uint32_t& firedIndex,
                                Duration duration) {
        ZEL_RETURN_IF_FAILED(m_tracer, CreateEventsIfNeeded());
        if (events.size() + 2 > zel::system::kMaxWaitObjects) return zel::eInvalidArgument;

        zel::system::Event* list[zel::system::kMaxWaitObjects] = {};
        const auto count = static_cast<std::uint32_t>(events.size());
        for (std::uint32_t i = 0; i < count; ++i) list[i] = events[i];
        const std::uint32_t suspendPosition = count;
        const std::uint32_t wakeUpPosition = count + 1;
        list[suspendPosition] = &m_suspendEvent;
        list[wakeUpPosition] = &m_wakeUpEvent;

        // A negative duration waits for nothing; as a millisecond count it would become an
        // unlimited wait.
        Duration workingDuration = duration > 0 ? duration : 0;
        const std::uint64_t now = zel::system::GetSystemTimeAsFileTime();
        const auto span = static_cast<std::uint64_t>(workingDuration);
        m_targetTime.value = span < kInvalid - now ? now + span : kInvalid - 1;

        for (;;) {
            std::uint32_t position = 0;
            const zel::result_t result = WaitOnce(list, count + 2, workingDuration, position);
            if (result == zel::sOk && position == suspendPosition) {
                Trace(zel::trace::kInfo, "] suspend event happened");
                m_suspendEvent.Reset();
                m_lastSuspendTime.value = zel::system::GetSystemTimeAsFileTime();
                continue;
            }
            if (result == zel::sOk && position == wakeUpPosition) {
                const std::uint64_t wokeAt = zel::system::GetSystemTimeAsFileTime();
                const std::int64_t hibernation =
                    m_lastSuspendTime.IsValid()
                        ? static_cast<std::int64_t>(wokeAt - m_lastSuspendTime.value) / kIntervalsPerSecond
                        : 0;
                ZEL_TRACE(m_tracer, zel::trace::kInfo)
                    << "[" << m_name << "] wake up event happened, hibernation period:" << hibernation << "s";
                m_wakeUpEvent.Reset();
                ZEL_RETURN_IF_FAILED(m_tracer, UpdateDurationAfterWakeUp(workingDuration));
                continue;
            }
            if (result == zel::sOk) {
                firedIndex = position;
                return zel::sOk;
            }
            if (result == zel::sFalse) return zel::sFalse;
            ZEL_RETURN_IF_FAILED(m_tracer, result);
            return result;
        }
    }

    // Creates the suspend and wake-up events once. Guarded, because the first use may come from
    // the power-event thread and the waiting thread at the same time.
    zel::result_t CreateEventsIfNeeded() {
        const std::lock_guard guard(m_createLock);
        if (!m_suspendEvent.IsValid() && !m_suspendEvent.Create(true, false))
            return LastErrorCheck(__LINE__, "m_suspendEvent.Create(false)");
        if (!m_wakeUpEvent.IsValid() && !m_wakeUpEvent.Create(true, false))
            return LastErrorCheck(__LINE__, "m_wakeUpEvent.Create(false)");
        return zel::sOk;
    }

private:
    static constexpr std::uint64_t kInvalid = 0xFFFFFFFFFFFFFFFFull;
    static constexpr std::int64_t kIntervalsPerMs = 10'000;
    static constexpr std::int64_t kIntervalsPerSecond = 10'000'000;
    // The longest single wait; a longer one is waited in parts, since 0xFFFFFFFF ms is unlimited.
    static constexpr std::uint32_t kLongestWaitMs = 0xFFFFFFFE;

    struct FileTime {
        std::uint64_t value = kInvalid;
        bool IsValid() const noexcept { return value != kInvalid; }
    };

    // One wait on the whole list for `remaining`: sOk with the fired position, sFalse on timeout.
    zel::result_t WaitOnce(zel::system::Event* const* list, std::uint32_t count, Duration& remaining,
                           std::uint32_t& position) {
        for (;;) {
            ZEL_TRACE(m_tracer, zel::trace::kDetail)
                << "[" << m_name << "] waiting for " << remaining / kIntervalsPerMs << "ms ...";
            const std::int64_t totalMs = remaining / kIntervalsPerMs;
            const bool partial = totalMs > static_cast<std::int64_t>(kLongestWaitMs);
            const auto waitMs = partial ? kLongestWaitMs : static_cast<std::uint32_t>(totalMs);
            const std::uint32_t waitResult = zel::system::WaitForMultipleObjects(count, list, false, waitMs);
            if (waitResult == zel::system::kWaitFailed) {
                const zel::result_t error = zel::ResultFromWin32Error(zel::system::GetLastError());
                zel::trace::Record record(m_tracer.Get(), zel::trace::kError);
                if (record.IsOpen()) {
                    zel::trace::AppendCheckFailureHead(record, __FILE__, __LINE__,
                                                       "waitResult != ((DWORD)0xFFFFFFFF)", "bool");
                    record << "result = false"
                           << " wait failed. " << zel::trace::ResultCode{error};
                }
                return zel::eUnexpected;
            }
            if (waitResult == zel::system::kWaitTimeout) {
                if (!partial) return zel::sFalse;
                remaining -= static_cast<Duration>(waitMs) * kIntervalsPerMs;
                continue;
            }
            ZEL_TRACE(m_tracer, zel::trace::kDetail)
                << "[" << m_name << "] event with index " << waitResult << " fired";
            position = waitResult;
            return zel::sOk;
        }
    }

    // A wake-up needs no suspend seen before it (a service started after a resume gets only the
    // wake-up): the remaining time comes from the target alone.
    zel::result_t UpdateDurationAfterWakeUp(Duration& remaining) {
        ZEL_RETURN_IF_FALSE(m_tracer, m_targetTime.IsValid(), nullptr, zel::eUnexpected);
        const std::uint64_t now = zel::system::GetSystemTimeAsFileTime();
        remaining = now < m_targetTime.value ? static_cast<Duration>(m_targetTime.value - now) : 0;
        return zel::sOk;
    }

    void Trace(std::int32_t level, const char* text) noexcept {
        ZEL_TRACE(m_tracer, level) << "[" << m_name << text;
    }

    zel::result_t LastErrorCheck(std::int32_t line, const char* expression) const noexcept {
        zel::result_t error = zel::ResultFromWin32Error(zel::system::GetLastError());
        if (ZEL_SUCCEEDED(error)) error = zel::eUnexpected;
        return zel::check::Succeeded(m_tracer.Get(), error, __FILE__, line, expression);
    }

    zel::ComPtr<zel::ITracer> m_tracer;
    zel::system::Event m_suspendEvent;
    zel::system::Event m_wakeUpEvent;
    std::mutex m_createLock;
    std::u16string m_name;
    FileTime m_targetTime;
    FileTime m_lastSuspendTime;
};

} // namespace vq::helpers
