// The timeline as a terminal shows it, on a clock the test moves: the progress line within the
// width, a stalled download, the countdown of a retry wait.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "host/demo/timeline.h"

namespace vq::e2e {
namespace {

using host::demo::Timeline;
using host::demo::TimelineOptions;
using Clock = std::chrono::steady_clock;

// Lets a Timeline write to a temporary file and reads that back as screen lines. Time passes only
// when a test adds to m_now.
class TimelineTest : public ::testing::Test {
protected:
    ~TimelineTest() override {
        if (m_file) std::fclose(m_file);
    }

    // Replaces the timeline of an earlier call, so a reference from that call is no longer valid.
    // The file is kept, and new output follows the old.
    Timeline& Make(int width) {
        TimelineOptions options;
        options.width = width;
        // Reads m_now through this at each call, so a later change of m_now is seen without
        // telling the timeline.
        options.clock = [this] { return m_now; };
        // With the ticker off, the tests call Tick themselves where the passing of time should be
        // noticed.
        options.ticker = false;
        m_timeline = std::make_unique<Timeline>(m_file, true, options);
        m_timeline->SetActivityName(30, "download");
        m_timeline->SetActivityName(50, "migrate");
        return *m_timeline;
    }

    // What the terminal shows on each line: the last redraw after a carriage return.
    std::vector<std::string> Screen() {
        // The flush brings buffered output into the file before it is read. The seek to the end
        // after the loop is needed too: C requires a repositioning between reading and writing,
        // and the next output must not overwrite the old.
        std::fflush(m_file);
        std::rewind(m_file);
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;) text.append(buffer, n);
        std::fseek(m_file, 0, SEEK_END);
        std::vector<std::string> lines;
        std::string line;
        for (char ch : text) {
            if (ch == '\n') {
                lines.push_back(line);
                line.clear();
            } else if (ch == '\r') {
                // Drops everything drawn on the line so far: "48%\r73%\n" becomes the one line
                // "73%".
                line.clear();
            } else {
                line += ch;
            }
        }
        // A line still being redrawn has no line break yet, but the terminal shows it, so it
        // counts as the last line.
        if (!line.empty()) lines.push_back(line);
        // Removes the terminal sequence that erases to the end of the line. It takes no room on
        // the screen and would falsify the width checks.
        for (std::string& shown : lines) shown = std::regex_replace(shown, std::regex("\x1b\\[K"), "");
        return lines;
    }

    std::FILE* m_file = std::tmpfile();
    // An hour past the clock's epoch, so that no reading equals a default-constructed time_point.
    Clock::time_point m_now = Clock::time_point() + std::chrono::hours(1);
    std::unique_ptr<Timeline> m_timeline;
};

TEST_F(TimelineTest, TheProgressLineFitsTheWidthAndSaysWhenTheDownloadStalled) {
    // All widths write to one file, so later screens still hold the lines of earlier rounds; the
    // checks therefore look at the last line.
    for (const int width : {80, 60, 40}) {
        SCOPED_TRACE(width);
        Timeline& timeline = Make(width);
        timeline.ActivityExecuting(30);
        // 1000 of 2048 KiB is 48.8 percent, shown rounded down as 48%. The 3000 is in milliseconds
        // and appears as "about 3 s left", which is demanded only at width 80.
        timeline.Progress(1000 * 1024, 2048 * 1024, 3000);
        std::vector<std::string> screen = Screen();
        ASSERT_FALSE(screen.empty());
        // Strictly less than the width: at 80 columns the line may have at most 79 characters.
        EXPECT_LT(static_cast<int>(screen.back().size()), width) << screen.back();
        EXPECT_NE(screen.back().find("48%"), std::string::npos) << screen.back();
        if (width == 80) {
            EXPECT_NE(screen.back().find("about 3 s left"), std::string::npos) << screen.back();
        }

        // No data for a while: the same line says so, still within the width.
        m_now += host::demo::kStallAfter - std::chrono::seconds(1);
        // One second short of the stall limit, so nothing may be reported yet.
        timeline.Tick();
        EXPECT_EQ(Screen().back().find("stalled"), std::string::npos);
        m_now += std::chrono::seconds(3);
        // The byte count is the same as before, so this report must not restart the stall time.
        timeline.Progress(1000 * 1024, 2048 * 1024, 0xFFFFFFFFu); // reports without new data
        timeline.Tick();
        screen = Screen();
        if (width >= 60) {
            EXPECT_NE(screen.back().find("stalled"), std::string::npos) << screen.back();
        }
        EXPECT_LT(static_cast<int>(screen.back().size()), width) << screen.back();
        if (width == 80) {
            // The last new data came kStallAfter - 1 + 3 seconds ago, which is 7 with a limit of 5
            // seconds. Either the long or the short wording will do.
            EXPECT_TRUE(
                std::regex_search(screen.back(), std::regex("stalled(: no data for 7 seconds| for 7 s)")))
                << screen.back();
        }

        // Data again: no longer stalled.
        timeline.Progress(1500 * 1024, 2048 * 1024, 1000);
        EXPECT_EQ(Screen().back().find("stalled"), std::string::npos) << Screen().back();
        timeline.ActivityExecuted(30, zel::sOk);
    }
}

TEST_F(TimelineTest, ARetryWaitShowsItsEndAndCountsDown) {
    Timeline& timeline = Make(80);
    timeline.ActivityExecuting(50);
    // Attempt 2 of 3, with 10 seconds from the start of one attempt to the next. It fails after 1
    // second, so the countdown begins at 9 and not at 10.
    timeline.AttemptStarted(50, 2, 3, 10);
    m_now += std::chrono::seconds(1);
    timeline.ActivityExecuted(50, zel::eUnspecified);
    std::vector<std::string> screen = Screen();
    ASSERT_GE(screen.size(), 3u);
    EXPECT_NE(screen[0].find("migrate      attempt 2 of 3"), std::string::npos) << screen[0];
    EXPECT_NE(screen[1].find("attempt 2 of 3 failed"), std::string::npos) << screen[1];
    // The time of day differs from run to run, so only its form is checked.
    EXPECT_TRUE(std::regex_search(
        screen[2], std::regex("migrate      +next attempt 3 of 3 at [0-9]{2}:[0-9]{2}:[0-9]{2}, "
                              "in 9 s$")))
        << screen[2];
    EXPECT_LT(screen[2].size(), 80u) << screen[2];
    m_now += std::chrono::seconds(7);
    // 7 of the 9 seconds are over, which leaves "in 2 s".
    timeline.Tick();
    screen = Screen();
    ASSERT_EQ(screen.size(), 3u) << "the countdown redraws its own line";
    EXPECT_NE(screen[2].find(", in 2 s"), std::string::npos) << screen[2];

    // The next attempt ends the countdown's line.
    m_now += std::chrono::seconds(2);
    timeline.ActivityExecuting(50);
    timeline.AttemptStarted(50, 3, 3, 10);
    screen = Screen();
    // The countdown's line stays as the third, and the new attempt gets a fourth. The wait it
    // names is 7 + 2 = 9 seconds, counted from the failure.
    ASSERT_EQ(screen.size(), 4u);
    EXPECT_NE(screen[3].find("attempt 3 of 3 after a 9.0 s wait"), std::string::npos) << screen[3];
    m_now += std::chrono::seconds(1);
    timeline.ActivityExecuted(50, zel::eUnspecified);
    // Attempt 3 of 3 has failed, so no countdown may start, and this Tick must not draw over the
    // closing message.
    timeline.Tick();
    screen = Screen();
    EXPECT_NE(screen.back().find("that was the last attempt"), std::string::npos) << screen.back();
}

TEST_F(TimelineTest, AStopEndsTheCountdown) {
    Timeline& timeline = Make(80);
    timeline.ActivityExecuting(50);
    timeline.AttemptStarted(50, 1, 3, 10);
    timeline.ActivityExecuted(50, zel::eUnspecified);
    timeline.Event("stop requested (Ctrl-C)");
    // The wait would still have 9 seconds to run, so a countdown that had not ended would be
    // redrawn by this Tick.
    m_now += std::chrono::seconds(1);
    timeline.Tick();
    const std::vector<std::string> screen = Screen();
    ASSERT_EQ(screen.size(), 4u);
    EXPECT_NE(screen[3].find("stop requested"), std::string::npos)
        << "nothing redrawn after it: " << screen[3];
}

TEST_F(TimelineTest, AnActivityThatKeepsAnotherRetryRuleSaysSo) {
    // Wide enough for the whole sentence about the two rules to stand on one line.
    Timeline& timeline = Make(200);
    timeline.SetRequestedRetry(5, 2);
    timeline.ActivityExecuting(30);
    timeline.AttemptStarted(30, 2, 3, 60);
    timeline.ActivityExecuted(30, zel::sOk);
    timeline.ActivityExecuting(50);
    // 5 attempts, 2 seconds apart, is just what was asked for, so no note appears; one would make
    // a fifth line.
    timeline.AttemptStarted(50, 1, 5, 2);
    const std::vector<std::string> screen = Screen();
    ASSERT_EQ(screen.size(), 4u);
    EXPECT_NE(
        screen[0].find("download       keeps the retry rule stored with the process (3 attempts, 60 seconds "
                       "apart) over the one asked for now (5 attempts, 2 seconds apart)"),
        std::string::npos)
        << screen[0];
    EXPECT_NE(screen[1].find("attempt 2 of 3"), std::string::npos) << screen[1];
    EXPECT_NE(screen[3].find("migrate      attempt 1 of 5"), std::string::npos) << screen[3];
}

} // namespace
} // namespace vq::e2e
