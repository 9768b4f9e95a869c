// A readable account of one upgrade run: the process notifications of the state machine
// (activities, attempts, waits between them, rollbacks, the outcome), notes of the activities and
// a progress bar for the download. Thread-safe; everything goes to one stdio stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/core/host_object.h"
#include "vq/services/tfu/notifications.h"
#include "zel/rtl/base.h"

namespace vq::host::demo {

// "0x80000051 (Operation cancelled)"; the TFU codes by their meaning.
std::string ResultText(zel::result_t code);
// "2.0 MiB", "512 B".
std::string SizeText(std::uint64_t bytes);

class Timeline {
public:
    // `interactive`: the stream is a terminal, so the progress bar redraws one line.
    Timeline(std::FILE* out, bool interactive);

    void SetActivityName(std::uint32_t id, std::string name);
    std::string ActivityName(std::uint32_t id) const;

    // A line with the time since the timeline began.
    void Event(const std::string& text);
    // A line about an activity (id as reported by GetId).
    void Note(std::uint32_t id, const std::string& text);
    // Download progress; `remainingMs` 0xFFFFFFFF when unknown.
    void Progress(std::uint64_t done, std::uint64_t total, std::uint32_t remainingMs);
    // Text without the time column (summaries).
    void Plain(const std::string& text);
    // A question; the answer is typed on the same line.
    void Prompt(const std::string& text);

    // The process notifications.
    void ProcessStarted();
    void ActivityExecuting(std::uint32_t id);
    void ActivityExecuted(std::uint32_t id, zel::result_t result);
    void ActivityRollingBack(std::uint32_t id);
    void ActivityRolledBack(std::uint32_t id, zel::result_t result);
    void ProcessCompleted(zel::result_t outcome);

    // The outcome of the process, once it completed.
    std::optional<zel::result_t> Outcome() const;
    // Whether any activity ran in this run (a continued process shows none until it runs).
    bool ActivitiesRan() const;
    std::uint32_t Rollbacks() const;
    // The last failure an activity reported in this run.
    std::optional<zel::result_t> LastFailure() const;
    std::optional<std::uint32_t> LastFailedActivity() const;
    // The first rollback that failed in this run: its activity and result.
    std::optional<std::pair<std::uint32_t, zel::result_t>> FailedRollback() const;

private:
    void WriteLocked(const std::string& text, bool timed);
    void EndProgressLocked();
    double Seconds() const;

    std::FILE* const m_out;
    const bool m_interactive;
    const std::chrono::steady_clock::time_point m_begin;
    mutable std::mutex m_lock;
    std::map<std::uint32_t, std::string> m_names;
    bool m_progressOpen = false;
    int m_lastPercent = -1;
    // Attempts of the activity running now.
    std::uint32_t m_currentId = 0;
    std::uint32_t m_attempt = 0;
    bool m_lastFailed = false;
    std::chrono::steady_clock::time_point m_lastEnd{};
    std::chrono::steady_clock::time_point m_attemptBegin{};
    std::optional<zel::result_t> m_outcome;
    std::optional<zel::result_t> m_lastFailure;
    std::optional<std::uint32_t> m_lastFailedActivity;
    bool m_activitiesRan = false;
    std::uint32_t m_rollbacks = 0;
    std::optional<std::pair<std::uint32_t, zel::result_t>> m_failedRollback;
};

// Subscribed to the state machine's process notifications; passes them to the timeline.
class TimelineSubscriber final : public HostObject<vq::service::tfu::ITfuProcessNotification> {
public:
    explicit TimelineSubscriber(Timeline& timeline) : m_timeline(timeline) {}

    zel::result_t ZEL_CALL OnStart() override;
    zel::result_t ZEL_CALL OnComplete(const zel::result_t& result) override;
    zel::result_t ZEL_CALL OnActivityExecuting(std::uint32_t activityId) override;
    zel::result_t ZEL_CALL OnActivityExecuted(std::uint32_t activityId, zel::result_t result) override;
    zel::result_t ZEL_CALL Reserved7(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnActivityRollingBack(std::uint32_t activityId) override;
    zel::result_t ZEL_CALL OnActivityRolledBack(std::uint32_t activityId, zel::result_t result) override;

private:
    Timeline& m_timeline;
};

} // namespace vq::host::demo
