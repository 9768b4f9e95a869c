#include "host/demo/timeline.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <ctime>

#include "vq/services/tfu/result_codes.h"
#include "zel/rtl/result.h"

namespace vq::host::demo {

namespace tfu = vq::service::tfu;

// Gives the number alone when no meaning is known, otherwise the number followed by the meaning in
// brackets. The number is kept in both cases so that a code can be looked up.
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
                // The low 16 bits carry the error number: 0x80072EE2 has 0x2EE2 there, which is
                // 12002, the timeout. A number not listed leaves `meaning` empty for the lookup
                // below.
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
            // The library's text for a code it does not know would add nothing to the number, so
            // it is dropped.
            if (meaning == "Unknown result code") meaning.clear();
        }
    }
    return meaning.empty() ? number : std::string(number) + " (" + meaning + ")";
}

// Units step by 1024, and MiB is the largest: 1023 gives "1023 B", 1536 gives "1.5 KiB" and 3 GiB
// gives "3072.0 MiB".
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

namespace {

int TerminalWidth(std::FILE* out) {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info{};
    const HANDLE console = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(out)));
    if (GetConsoleScreenBufferInfo(console, &info) && info.srWindow.Right > info.srWindow.Left)
        return info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize size{};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
#endif
    return 80;
}

// "22:57:03", local time.
std::string WallClockText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

std::string Plural(std::uint64_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

} // namespace

// A width of 0 in m_width means the terminal is asked at each drawn line; output that is not
// interactive gets a fixed 80 unless the options set a width. m_begin calls m_clock, so m_clock
// has to be declared before it. The thread starts in the body, when the members it uses are ready.
Timeline::Timeline(std::FILE* out, bool interactive, TimelineOptions options)
    : m_out(out),
      m_interactive(interactive),
      m_width(options.width > 0 ? options.width
              : interactive     ? 0
                                : 80),
      m_clock(options.clock ? std::move(options.clock) : [] { return Clock::now(); }),
      m_begin(m_clock()) {
    if (options.ticker)
        m_ticker = std::thread([this] {
            std::unique_lock lock(m_tickLock);
            // Returns false after a second without a stop, which leads to a tick, and true as soon
            // as m_stopping is set, which ends the thread.
            while (!m_tickStop.wait_for(lock, std::chrono::seconds(1), [this] { return m_stopping; })) {
                // m_tickLock is released while drawing, so the destructor can set the stop flag
                // meanwhile, and this thread does not hold it while Tick takes m_lock.
                lock.unlock();
                Tick();
                lock.lock();
            }
        });
}

Timeline::~Timeline() {
    {
        // Setting the flag under the lock prevents a lost wakeup: the thread cannot be between
        // testing the flag and going to sleep when the notification comes. Without a ticker there
        // is nothing to join.
        std::lock_guard lock(m_tickLock);
        m_stopping = true;
    }
    m_tickStop.notify_all();
    if (m_ticker.joinable()) m_ticker.join();
}

// Does not lock, so the caller must hold m_lock. Names are padded to 12 characters to line the
// texts up, and the buffer cuts them at 23.
std::string Timeline::Column(std::uint32_t id) const {
    const auto found = m_names.find(id);
    const std::string name = found == m_names.end() ? "activity " + std::to_string(id) : found->second;
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    return column;
}

void Timeline::SetActivityName(std::uint32_t id, std::string name) {
    std::lock_guard lock(m_lock);
    m_names[id] = std::move(name);
}

// Takes m_lock itself, which is why callers fetch the name before they lock; code that already
// holds the lock uses Column instead.
std::string Timeline::ActivityName(std::uint32_t id) const {
    std::lock_guard lock(m_lock);
    const auto found = m_names.find(id);
    return found == m_names.end() ? "activity " + std::to_string(id) : found->second;
}

double Timeline::Seconds() const { return std::chrono::duration<double>(m_clock() - m_begin).count(); }

// Moves off a line that is being redrawn, so that the next text does not land on it. Setting
// m_lastPercent to -1 makes the next Progress call draw again even if the percentage has not
// changed.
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

// A run-wide event (a stop, the outcome) ends a countdown: the wait it counted may not come to be.
void Timeline::Event(const std::string& text) {
    std::lock_guard lock(m_lock);
    m_waitEnd.reset();
    WriteLocked(text, true);
}

void Timeline::Plain(const std::string& text) {
    std::lock_guard lock(m_lock);
    m_waitEnd.reset();
    WriteLocked(text, false);
}

// Leaves the cursor on the line for the answer, so there is no newline, only a flush to make the
// text appear. Unlike Event and Plain it does not end a countdown.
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
    const auto now = m_clock();
    // The stall clock restarts only when a download begins or the byte count changes; repeated
    // reports of the same count let it run on.
    if (!m_downloading || done != m_done) {
        m_lastMove = now;
        m_stallShown = false;
    }
    m_downloading = true;
    m_done = done;
    m_total = total;
    m_remainingMs = remainingMs;
    // Rounds down, so 100 is reached only when nothing is missing: 3 of 8 MiB gives 37. An unknown
    // total of 0 stays at 0%.
    const int percent = total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(100, done * 100 / total));
    // Drawing only on a new percentage keeps a log short. The fields are stored before this return
    // because Tick may draw from them later.
    if (percent == m_lastPercent) return;
    m_lastPercent = percent;
    DrawProgressLocked(false);
    // Silence after the last byte is expected, so the flag that lets Tick look for a stall is
    // cleared.
    if (percent == 100) m_downloading = false;
}

// "  +12.345s  download       [#####.....] 42%  840.0 KiB of 2.0 MiB  about 3 s left", cut to
// the width: the bar shrinks first, then the estimate goes, then the total.
void Timeline::DrawProgressLocked(bool stalled) {
    const int percent =
        m_total == 0 ? 0 : static_cast<int>(std::min<std::uint64_t>(100, m_done * 100 / m_total));
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "  %+8.3fs  %-12s   ", Seconds(), "download");
    // Long and short forms of what the line says besides the counts; a stall is never left out.
    std::string extra, shortExtra;
    if (stalled) {
        const auto seconds = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(m_clock() - m_lastMove).count());
        extra = "stalled: no data for " + Plural(seconds, "second", "seconds");
        shortExtra = "stalled for " + std::to_string(seconds) + " s";
    } else if (m_remainingMs != 0xFFFFFFFFu && percent < 100) {
        // Rounded to whole seconds: 2600 ms reads "3 s left". The value 0xFFFFFFFF in
        // m_remainingMs suppresses the estimate.
        char text[32];
        std::snprintf(text, sizeof text, "%.0f s left", m_remainingMs / 1000.0);
        shortExtra = text;
        extra = "about " + shortExtra;
    }
    const auto with = [](const std::string& text, const std::string& more) {
        return more.empty() ? text : text + "  " + more;
    };
    // A line as wide as the terminal wraps on some of them: one column stays free.
    // A terminal may be resized during the download: asked at each line.
    const int width = m_width > 0 ? m_width : TerminalWidth(m_out);
    // The prefix takes 28 columns while the time is below 1000 s, so a width of 80 leaves room for
    // 51.
    const int room = width - 1 - static_cast<int>(std::strlen(prefix));
    const std::string percentText = std::to_string(percent) + "%";
    const std::string counts = percentText + "  " + SizeText(m_done);
    // Ordered by preference, since the first form that fits is taken: the total goes first, then
    // the long wording, then the byte count.
    std::vector<std::string> tails = {with(counts + " of " + SizeText(m_total), extra), with(counts, extra),
                                      with(counts, shortExtra), with(percentText, shortExtra)};
    // Forms without the remark are offered only when nothing is stalled, so a stall note stays in
    // the choice at any width.
    if (!stalled)
        for (const std::string& plain : {counts + " of " + SizeText(m_total), counts, percentText})
            tails.push_back(plain);
    constexpr int kMinBar = 10, kMaxBar = 30;
    std::string line;
    for (const std::string& tail : tails) {
        // The 3 covers the brackets and the space. With room 51, a 41 character tail leaves 7
        // columns, too few for a bar; the next form with 30 characters leaves 18, and at 42% the
        // bar gets 7 marks.
        const int barWidth = std::min(kMaxBar, room - static_cast<int>(tail.size()) - 3);
        if (barWidth < kMinBar) continue;
        std::string bar(static_cast<std::size_t>(barWidth), '.');
        for (int i = 0; i < percent * barWidth / 100; ++i) bar[static_cast<std::size_t>(i)] = '#';
        line = "[" + bar + "] " + tail;
        break;
    }
    // No form leaves space for a bar, so the first one that fits without it is used, or the last
    // and shortest, which is cut below if need be.
    if (line.empty()) {
        line = tails.back();
        for (const std::string& tail : tails) {
            if (static_cast<int>(tail.size()) > room) continue;
            line = tail;
            break;
        }
    }
    if (room > 0 && static_cast<int>(line.size()) > room) line.resize(static_cast<std::size_t>(room));
    if (m_interactive) {
        // The carriage return goes back to the start of the line, and the escape sequence clears
        // what a longer earlier text left behind.
        std::fprintf(m_out, "\r%s%s\033[K", prefix, line.c_str());
        m_progressOpen = true;
        if (percent == 100) EndProgressLocked();
    } else {
        std::fprintf(m_out, "%s%s\n", prefix, line.c_str());
    }
    std::fflush(m_out);
}

void Timeline::DrawWaitLocked() {
    // Needs m_waitEnd to be set. Adding 999 ms rounds up, so 4.2 s left shows as 5 and 0 appears
    // only when the time is over; a wait already past is held at 0.
    const auto left = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(
                                                    *m_waitEnd - m_clock() + std::chrono::milliseconds(999))
                                                    .count());
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "  %+8.3fs  ", Seconds());
    std::string text = std::string(prefix) + Column(m_waitId) + "   next attempt " +
                       std::to_string(m_attempt + 1) + " of " + std::to_string(m_maxAttempts) + " at " +
                       m_waitUntil + ", in " + std::to_string(left) + " s";
    // Redrawn with a carriage return: a line that wrapped would not be.
    const int width = m_width > 0 ? m_width : TerminalWidth(m_out);
    if (width > 1 && static_cast<int>(text.size()) >= width) text.resize(static_cast<std::size_t>(width - 1));
    std::fprintf(m_out, "\r%s\033[K", text.c_str());
    // Marks the line as open, as the progress bar does, so the next written line first moves below
    // it.
    m_progressOpen = true;
    std::fflush(m_out);
}

// Takes the end twice: `end` on the timeline's clock drives the countdown, `wallEnd` is only shown
// as a time of day. m_attempt and m_maxAttempts must be set before the call, because the text
// names attempt m_attempt + 1.
void Timeline::StartWaitLocked(std::uint32_t id, Clock::time_point end,
                               std::chrono::system_clock::time_point wallEnd) {
    const auto now = m_clock();
    m_waitEnd = end;
    m_waitId = id;
    m_waitUntil = WallClockText(wallEnd);
    // A terminal gets a line that Tick keeps redrawing; a log gets a single line with the whole
    // wait.
    if (m_interactive) {
        DrawWaitLocked();
        return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", left.count() / 1000.0);
    WriteLocked(Column(id) + "   waiting " + seconds + " for attempt " + std::to_string(m_attempt + 1) +
                    " of " + std::to_string(m_maxAttempts) + ", until " + m_waitUntil,
                true);
}

void Timeline::WaitBeforeAttempt(std::uint32_t id, std::uint32_t attempt, std::uint32_t maxAttempts,
                                 std::chrono::seconds left) {
    std::lock_guard lock(m_lock);
    const auto now = m_clock();
    // As after a failed attempt of this run: the next one counts the wait.
    m_currentId = id;
    // The texts count from the attempt already made: a wait before attempt 3 stores 2 and is
    // announced as attempt 3. Setting m_lastFailed and m_lastEnd lets AttemptStarted report how
    // long the wait was.
    m_attempt = attempt - 1;
    m_maxAttempts = maxAttempts;
    m_lastFailed = true;
    m_lastEnd = now;
    StartWaitLocked(id, now + left, std::chrono::system_clock::now() + left);
}

void Timeline::SetRequestedRetry(std::uint32_t maxAttempts, std::uint32_t periodSeconds) {
    std::lock_guard lock(m_lock);
    m_requestedRetry = std::pair{maxAttempts, periodSeconds};
}

void Timeline::AttemptStarted(std::uint32_t id, std::uint32_t attempt, std::uint32_t maxAttempts,
                              std::uint32_t periodSeconds) {
    std::lock_guard lock(m_lock);
    const auto now = m_clock();
    // The engine gives each activity the rule of the settings when it gets there; one that was
    // reached before (a continued process) keeps the rule it got then.
    if (m_requestedRetry && m_retryRuleShownFor != id &&
        *m_requestedRetry != std::pair{maxAttempts, periodSeconds}) {
        // Remembers the activity, so its further attempts do not repeat the notice.
        m_retryRuleShownFor = id;
        WriteLocked(Column(id) + "   keeps the retry rule stored with the process (" +
                        Plural(maxAttempts, "attempt", "attempts") + ", " +
                        Plural(periodSeconds, "second", "seconds") + " apart) over the one asked for now (" +
                        Plural(m_requestedRetry->first, "attempt", "attempts") + ", " +
                        Plural(m_requestedRetry->second, "second", "seconds") +
                        " apart), which the activities after it get",
                    true);
    }
    std::string text = "attempt " + std::to_string(attempt) + " of " + std::to_string(maxAttempts);
    // The wait is mentioned only when the same activity failed just before; a first attempt, or
    // one after another activity, has none to report.
    if (id == m_currentId && m_lastFailed) {
        char wait[64];
        std::snprintf(wait, sizeof wait, " after a %.1f s wait",
                      std::chrono::duration<double>(now - m_lastEnd).count());
        text += wait;
    }
    m_currentId = id;
    m_attempt = attempt;
    m_maxAttempts = maxAttempts;
    m_periodSeconds = periodSeconds;
    m_attemptBegin = now;
    // The wall clock is read along with m_clock, so that ActivityExecuted can give the end of the
    // period as a time of day.
    m_attemptWall = std::chrono::system_clock::now();
    m_waitEnd.reset();
    WriteLocked(Column(id) + " " + text, true);
}

void Timeline::Tick() {
    std::lock_guard lock(m_lock);
    const auto now = m_clock();
    // A running countdown goes before a stall, as both would use the same terminal line. Once its
    // end has passed it is no longer redrawn.
    if (m_waitEnd && m_interactive && now < *m_waitEnd) {
        DrawWaitLocked();
    } else if (m_downloading && now - m_lastMove >= kStallAfter) {
        // A terminal shows it on the progress line; a log gets one line per stall.
        if (m_interactive) {
            DrawProgressLocked(true);
        } else if (!m_stallShown) {
            m_stallShown = true;
            DrawProgressLocked(true);
        }
    }
}

void Timeline::ProcessStarted() { Event("process started: a new upgrade process begins"); }

// The attempt's line comes from AttemptStarted, which knows the stored count.
void Timeline::ActivityExecuting(std::uint32_t id) {
    std::lock_guard lock(m_lock);
    // A failure of another activity must not count as the reason for a wait here. For the same
    // activity the flag is kept, because AttemptStarted reads it.
    if (id != m_currentId) m_lastFailed = false;
    m_attemptBegin = m_clock();
    m_waitEnd.reset();
    m_activitiesRan = true;
}

void Timeline::ActivityExecuted(std::uint32_t id, zel::result_t result) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    m_downloading = false;
    const auto now = m_clock();
    const double took = std::chrono::duration<double>(now - m_attemptBegin).count();
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    char duration[32];
    std::snprintf(duration, sizeof duration, " (%.3f s)", took);
    std::string text;
    // Only the last branch below sets this again. Being cancelled, interrupted or ended on purpose
    // is not a failed attempt, so no wait is announced after it.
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
        text = "attempt " + std::to_string(m_attempt) + " of " + std::to_string(m_maxAttempts) +
               " failed: " + ResultText(result) + duration;
        m_lastFailed = true;
        // A later success does not clear these here, so they still name the most recent failure at
        // the end of the run.
        m_lastFailure = result;
        m_lastFailedActivity = id;
    }
    m_lastEnd = now;
    WriteLocked(std::string(column) + " " + text, true);
    // The engine counts the period from the attempt's start.
    if (m_lastFailed && m_attempt < m_maxAttempts && m_periodSeconds > 0) {
        const auto period = std::chrono::seconds(m_periodSeconds);
        // With a period of 30 s, an attempt that failed after 10 s leaves a wait of 20 s. One that
        // took 30 s or longer has used up the period, and no wait is shown.
        if (now < m_attemptBegin + period)
            StartWaitLocked(id, m_attemptBegin + period, m_attemptWall + period);
    } else if (m_lastFailed && m_attempt >= m_maxAttempts) {
        WriteLocked(Column(id) + "   that was the last attempt", true);
    }
}

void Timeline::ActivityRollingBack(std::uint32_t id) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    // Forgets the current activity, so that an attempt after the rollback is not described as
    // following a wait.
    m_currentId = 0;
    // Counts rollbacks that began, whatever their result; a failed one is recorded separately by
    // ActivityRolledBack.
    ++m_rollbacks;
    WriteLocked(std::string(column) + " rolling back", true);
}

void Timeline::ActivityRolledBack(std::uint32_t id, zel::result_t result) {
    const std::string name = ActivityName(id);
    std::lock_guard lock(m_lock);
    char column[24];
    std::snprintf(column, sizeof column, "%-12s", name.c_str());
    // Keeps the first failed rollback; later ones are printed but do not replace it.
    if (ZEL_FAILED(result) && !m_failedRollback) m_failedRollback = std::pair{id, result};
    WriteLocked(
        std::string(column) + " " +
            (ZEL_SUCCEEDED(result) ? std::string("rolled back") : "rollback failed: " + ResultText(result)),
        true);
}

void Timeline::ProcessCompleted(zel::result_t outcome) {
    std::lock_guard lock(m_lock);
    m_waitEnd.reset();
    m_downloading = false;
    m_outcome = outcome;
    std::string text;
    // The rollback remark is added only to a failure. One failed rollback outweighs any that
    // succeeded, so the line does not claim that everything was rolled back.
    if (outcome == zel::sOk)
        text = "process completed successfully";
    else if (outcome == tfu::eProcessFinished)
        text = "process ended without an upgrade";
    else
        text = "process failed: " + ResultText(outcome) +
               (m_failedRollback ? ", the rollback failed"
                : m_rollbacks    ? ", rolled back"
                                 : "");
    WriteLocked(text, true);
}

// Empty until ProcessCompleted has run, which tells a process still under way from one that ended
// with a failure.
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

// Gives the activity together with its result, as a copy made under the lock, so the caller can
// use it while events keep arriving.
std::optional<std::pair<std::uint32_t, zel::result_t>> Timeline::FailedRollback() const {
    std::lock_guard lock(m_lock);
    return m_failedRollback;
}

zel::result_t TimelineSubscriber::OnStart() {
    m_timeline.ProcessStarted();
    return zel::sOk;
}

// The return value answers the notification, not the process: sOk is returned even when `result`
// is a failure, which is passed on to the timeline.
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
