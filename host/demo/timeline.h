// A readable account of one upgrade run: the process notifications of the state machine
// (activities, attempts, waits between them, rollbacks, the outcome), notes of the activities and
// a progress bar for the download. Thread-safe; everything goes to one stdio stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

struct TimelineOptions {
    // Columns a progress line may take; 0: the terminal's width when the stream is one, else 80.
    int width = 0;
    // The time the timeline measures with; empty: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> clock;
    // A thread that calls Tick once a second.
    bool ticker = true;
};

// A download that has not moved for this long is shown as stalled.
inline constexpr std::chrono::seconds kStallAfter{5};

class Timeline {
public:
    // `interactive`: the stream is a terminal, so the progress bar and the countdown of a retry
    // wait redraw one line.
    Timeline(std::FILE* out, bool interactive, TimelineOptions options = {});
    ~Timeline();
    Timeline(const Timeline&) = delete;
    Timeline& operator=(const Timeline&) = delete;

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

    // An attempt as the stored state counts it (the engine's count, also in a continued process)
    // with the retry rule the process runs by. Prints the attempt's line.
    void AttemptStarted(std::uint32_t id, std::uint32_t attempt, std::uint32_t maxAttempts,
                        std::uint32_t periodSeconds);
    // The retry rule a new process gets now; a process that keeps another one says so once.
    void SetRequestedRetry(std::uint32_t maxAttempts, std::uint32_t periodSeconds);
    // A wait that a continued process starts with: the engine waits out the retry period of the
    // stored failed attempt before `attempt` begins.
    void WaitBeforeAttempt(std::uint32_t id, std::uint32_t attempt, std::uint32_t maxAttempts,
                           std::chrono::seconds left);
    // Redraws the countdown of a retry wait and notices a stalled download.
    void Tick();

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
    using Clock = std::chrono::steady_clock;

    void WriteLocked(const std::string& text, bool timed);
    void EndProgressLocked();
    void DrawProgressLocked(bool stalled);
    void DrawWaitLocked();
    void StartWaitLocked(std::uint32_t id, Clock::time_point end,
                         std::chrono::system_clock::time_point wallEnd);
    double Seconds() const;
    std::string Column(std::uint32_t id) const; // expects m_lock

    std::FILE* const m_out;
    const bool m_interactive;
    const int m_width; // 0: the terminal's, asked at each line
    const std::function<Clock::time_point()> m_clock;
    const Clock::time_point m_begin;
    mutable std::mutex m_lock;
    std::map<std::uint32_t, std::string> m_names;
    bool m_progressOpen = false; // a redrawn line (progress or countdown) waits for its end
    int m_lastPercent = -1;
    // The download being shown: what it last reported and when it last moved.
    bool m_downloading = false;
    std::uint64_t m_done = 0, m_total = 0;
    std::uint32_t m_remainingMs = 0xFFFFFFFFu;
    Clock::time_point m_lastMove{};
    bool m_stallShown = false;
    // Attempts of the activity running now, as the stored state counts them.
    std::uint32_t m_currentId = 0;
    std::uint32_t m_attempt = 0;
    std::uint32_t m_maxAttempts = 0;
    std::uint32_t m_periodSeconds = 0;
    bool m_lastFailed = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> m_requestedRetry;
    std::uint32_t m_retryRuleShownFor = 0;
    // A wait before the next attempt: its end and the text of its countdown.
    std::optional<Clock::time_point> m_waitEnd;
    std::string m_waitUntil; // wall-clock end, "22:57:03"
    std::uint32_t m_waitId = 0;
    std::chrono::steady_clock::time_point m_lastEnd{};
    std::chrono::steady_clock::time_point m_attemptBegin{};
    std::chrono::system_clock::time_point m_attemptWall{};
    std::optional<zel::result_t> m_outcome;
    std::optional<zel::result_t> m_lastFailure;
    std::optional<std::uint32_t> m_lastFailedActivity;
    bool m_activitiesRan = false;
    std::uint32_t m_rollbacks = 0;
    std::optional<std::pair<std::uint32_t, zel::result_t>> m_failedRollback;

    std::mutex m_tickLock;
    std::condition_variable m_tickStop;
    bool m_stopping = false;
    std::thread m_ticker;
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
