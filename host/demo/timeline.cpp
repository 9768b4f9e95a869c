#include "host/demo/timeline.h"

#include <cinttypes>

#include "vq/services/tfu/result_codes.h"
#include "zel/rtl/result.h"

namespace vq::host::demo {

namespace tfu = vq::service::tfu;

std::string ResultText(zel::result_t code) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08" PRIx32, static_cast<std::uint32_t>(code));
    std::string meaning;
    switch (code) {
        case tfu::eManualUpgradeRequired:
            meaning = "manual upgrade required";
            break;
        case tfu::eAttemptsExceeded:
            meaning = "too many attempts";
            break;
        case tfu::eTryLater:
            meaning = "not possible now";
            break;
        case tfu::eWaitForRestart:
            meaning = "waits for a service restart";
            break;
        case tfu::eRestartRequired:
            meaning = "restart required";
            break;
        case tfu::eProcessFinished:
            meaning = "process ends here";
            break;
        case tfu::eWaitForRebootOs:
            meaning = "waits for a reboot";
            break;
        default: {
            const auto value = static_cast<std::uint32_t>(code);
            // Transport failures as the Windows HTTP stack numbers them.
            if ((value & 0xFFFF0000u) == 0x80070000u) {
                switch (value & 0xFFFFu) {
                    case 12002:
                        meaning = "the server did not answer in time";
                        break;
                    case 12007:
                        meaning = "the server name cannot be resolved";
                        break;
                    case 12029:
                        meaning = "cannot connect to the server";
                        break;
                    case 12030:
                        meaning = "the connection was cut";
                        break;
                    case 12152:
                        meaning = "the server's answer is not HTTP";
                        break;
                    case 12156:
                        meaning = "the redirect is not allowed";
                        break;
                    case 12175:
                        meaning = "the secure connection failed";
                        break;
                    default:
                        break;
                }
            }
            if (meaning.empty()) meaning = std::string(zel::ResultCodeMessage(code).view());
            if (meaning == "Unknown result code") meaning.clear();
        }
    }
    return meaning.empty() ? number : std::string(number) + " (" + meaning + ")";
}

std::string SizeText(std::uint64_t bytes) {
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    } else if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KiB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
}

Timeline::Timeline(std::FILE* out, bool interactive)
    : m_out(out), m_interactive(interactive), m_begin(std::chrono::steady_clock::now()) {}

void Timeline::SetActivityName(std::uint32_t id, std::string name) {
    std::lock_guard lock(m_lock);
    m_names[id] = std::move(name);
}

std::string Timeline::ActivityName(std::uint32_t id) const {
    std::lock_guard lock(m_lock);
    const auto found = m_names.find(id);
    return found == m_names.end() ? "activity " + std::to_string(id) : found->second;
}

double Timeline::Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_begin).count();
}

void Timeline::EndProgressLocked() {
    if (m_progressOpen && m_interactive) std::fputc('\n', m_out);
    m_progressOpen = false;
    m_lastPercent = -1;
}

void Timeline::WriteLocked(const std::string& text, bool timed) {
    EndProgressLocked();
    if (timed)
        std::fprintf(m_out, "  %+8.3fs  %s\n", Seconds(), text.c_str());
    else
        std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void Timeline::Event(const std::string& text) {
    std::lock_guard lock(m_lock);
    WriteLocked(text, true);
}

void Timeline::Plain(const std::string& text) {
    std::lock_guard lock(m_lock);
    WriteLocked(text, false);
}

void Timeline::Prompt(const std::string& text) {
    std::lock_guard lock(m_lock);
    EndProgressLocked();
    std::fprintf(m_out, "  %+8.3fs  %s ", Seconds(), text.c_str());
    std::fflush(m_out);
}

void Timeline::Note(std::uint32_t id, const std::string& text) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    WriteLocked(std::string(column) + "   " + text, true);
}

void Timeline::Progress(std::uint64_t done, std::uint64_t total, std::uint32_t remainingMs) {
    std::lock_guard lock(m_lock);
    constexpr int kWidth = 30;
    const int percent = total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    std::string bar(kWidth, '.');
    for (int i = 0; i < percent * kWidth / 100; ++i) bar[static_cast<std::size_t>(i)] = '#';
    std::string left;
    if (remainingMs != 0xFFFFFFFFu && percent < 100) {
        char text[32];
        std::snprintf(text, sizeof text, "  about %.0f s left", remainingMs / 1000.0);
        left = text;
    }
    const std::string line =
        "[" + bar + "] " + std::to_string(percent) + "%  " + SizeText(done) + " of " + SizeText(total) + left;
    if (m_interactive) {
        std::fprintf(m_out, "\r  %+8.3fs  %-12s   %s\033[K", Seconds(), "download", line.c_str());
        m_progressOpen = true;
        if (percent == 100) EndProgressLocked();
    } else {
        std::fprintf(m_out, "  %+8.3fs  %-12s   %s\n", Seconds(), "download", line.c_str());
    }
    std::fflush(m_out);
}

void Timeline::ProcessStarted() { Event("process started: a new upgrade process begins"); }

void Timeline::ActivityExecuting(std::uint32_t id) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    std::string text;
    if (id == m_currentId && m_lastFailed) {
        ++m_attempt;
        const double waited = std::chrono::duration<double>(now - m_lastEnd).count();
        char wait[64];
        std::snprintf(wait, sizeof wait, " after a %.1f s wait", waited);
        text = "attempt " + std::to_string(m_attempt) + wait;
    } else {
        m_currentId = id;
        m_attempt = 1;
        text = "attempt 1";
    }
    m_attemptBegin = now;
    m_activitiesRan = true;
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    WriteLocked(std::string(column) + " " + text, true);
}

void Timeline::ActivityExecuted(std::uint32_t id, zel::result_t result) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    const auto now = std::chrono::steady_clock::now();
    const double took = std::chrono::duration<double>(now - m_attemptBegin).count();
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    char duration[32];
    std::snprintf(duration, sizeof duration, " (%.3f s)", took);
    std::string text;
    m_lastFailed = false;
    if (ZEL_SUCCEEDED(result)) {
        text = "done" + std::string(duration);
    } else if (result == zel::eCancelled) {
        text = "stopped: the next run continues here";
    } else if (result == tfu::eProcessFinished) {
        text = "ends the process without installing";
    } else if (tfu::IsInterruptedCode(result) || result == tfu::eTryLater) {
        text = "interrupted: " + ResultText(result);
    } else {
        text = "attempt " + std::to_string(m_attempt) + " failed: " + ResultText(result) + duration;
        m_lastFailed = true;
        m_lastFailure = result;
        m_lastFailedActivity = id;
    }
    m_lastEnd = now;
    WriteLocked(std::string(column) + " " + text, true);
}

void Timeline::ActivityRollingBack(std::uint32_t id) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    m_currentId = 0;
    ++m_rollbacks;
    WriteLocked(std::string(column) + " rolling back", true);
}

void Timeline::ActivityRolledBack(std::uint32_t id, zel::result_t result) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    WriteLocked(
        std::string(column) + " " +
            (ZEL_SUCCEEDED(result) ? std::string("rolled back") : "rollback failed: " + ResultText(result)),
        true);
}

void Timeline::ProcessCompleted(zel::result_t outcome) {
    std::lock_guard lock(m_lock);
    m_outcome = outcome;
    std::string text;
    if (outcome == zel::sOk)
        text = "process completed successfully";
    else if (outcome == tfu::eProcessFinished)
        text = "process ended without an upgrade";
    else
        text = "process failed: " + ResultText(outcome) + (m_rollbacks ? ", rolled back" : "");
    WriteLocked(text, true);
}

std::optional<zel::result_t> Timeline::Outcome() const {
    std::lock_guard lock(m_lock);
    return m_outcome;
}

bool Timeline::ActivitiesRan() const {
    std::lock_guard lock(m_lock);
    return m_activitiesRan;
}

std::uint32_t Timeline::Rollbacks() const {
    std::lock_guard lock(m_lock);
    return m_rollbacks;
}

std::optional<zel::result_t> Timeline::LastFailure() const {
    std::lock_guard lock(m_lock);
    return m_lastFailure;
}

std::optional<std::uint32_t> Timeline::LastFailedActivity() const {
    std::lock_guard lock(m_lock);
    return m_lastFailedActivity;
}

zel::result_t TimelineSubscriber::OnStart() {
    m_timeline.ProcessStarted();
    return zel::sOk;
}

zel::result_t TimelineSubscriber::OnComplete(const zel::result_t& result) {
    m_timeline.ProcessCompleted(result);
    return zel::sOk;
}

zel::result_t TimelineSubscriber::OnActivityExecuting(std::uint32_t activityId) {
    m_timeline.ActivityExecuting(activityId);
    return zel::sOk;
}

zel::result_t TimelineSubscriber::OnActivityExecuted(std::uint32_t activityId, zel::result_t result) {
    m_timeline.ActivityExecuted(activityId, result);
    return zel::sOk;
}

zel::result_t TimelineSubscriber::OnActivityRollingBack(std::uint32_t activityId) {
    m_timeline.ActivityRollingBack(activityId);
    return zel::sOk;
}

zel::result_t TimelineSubscriber::OnActivityRolledBack(std::uint32_t activityId, zel::result_t result) {
    m_timeline.ActivityRolledBack(activityId, result);
    return zel::sOk;
}

} // namespace vq::host::demo
