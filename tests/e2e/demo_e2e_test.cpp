// zelhost demo end to end: the real program, the library loaded through its exports, the SQLite
// store, the loopback server and the product folder on disk.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/e2e_support.h"
#include "host/demo/demo_server.h"

namespace vq::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the zelhost program as a child process and judges it by its exit code, its output and the
// files it leaves. All runs of one test share the folder m_dir, so a later run meets what an
// earlier one left; the crash, stop and continue tests rest on this. ExpectUpgraded and
// ExpectOldVersionIntact describe the two whole states a run may leave: the new version with
// converted settings, or the old version with its old settings file.
class DemoTest : public ::testing::Test {
protected:
    // A demo run in this test's folder; fast by default (no bandwidth limit, no wait between
    // attempts).
    std::vector<std::string> Demo(std::vector<std::string> extra) const {
        std::vector<std::string> args{"demo",   "--dir", m_dir.Path().string(), "--library", VQ_LIBRARY_PATH,
                                      "--rate", "0",     "--retry-period",      "0"};
        // The extra options go last. Tests that pass --rate or --retry-period again rely on the
        // later value taking the place of the 0 given above.
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    fs::path Product() const { return m_dir.Path() / "product"; }
    fs::path Data() const { return m_dir.Path() / "data"; }
    std::string Version() const { return ReadText(Product() / "VERSION"); }

    // Nothing an upgrade writes next to the product folder or into the downloads is left.
    void ExpectNoLeftovers() const {
        for (const char* suffix : {".new", ".old", ".trash"}) {
            fs::path sibling = Product();
            // Appends to the name without a separator, giving for example "product.new" beside the
            // product folder and not a path inside it.
            sibling += suffix;
            EXPECT_FALSE(fs::exists(sibling)) << sibling;
        }
        // This form of is_empty throws when the folder does not exist, so the downloads folder
        // itself must still be there.
        EXPECT_TRUE(fs::is_empty(m_dir.Path() / "work" / "downloads"));
    }

    // The new version must come with migrated settings: format 2, with the address under
    // "endpoint" and the former "server" key gone.
    void ExpectUpgraded() const {
        EXPECT_EQ(Version(), "2.0.0\n");
        const auto settings = nlohmann::json::parse(ReadText(Data() / "settings.json"));
        EXPECT_EQ(settings.at("format"), 2);
        EXPECT_EQ(settings.at("endpoint"), "https://updates.example.invalid/demo");
        EXPECT_EQ(settings.at("channel"), "stable");
        EXPECT_FALSE(settings.contains("server"));
        ExpectNoLeftovers();
    }

    // The old settings file must still be there and no new one beside it, so a half-finished or
    // unreverted migration is caught as well as a changed version.
    void ExpectOldVersionIntact() const {
        EXPECT_EQ(Version(), "1.0.0\n");
        EXPECT_FALSE(fs::exists(Data() / "settings.json"));
        EXPECT_NE(ReadText(Data() / "settings.conf").find("server="), std::string::npos);
    }

    TempFolder m_dir;
};

TEST_F(DemoTest, UpgradesTheProductAndPrintsTheTimelineAndTheStatisticsRecord) {
    const Exit run = RunZelhost(Demo({"--yes", "--rate", "4000000"}));
    ASSERT_TRUE(run.exited) << run.out;
    EXPECT_EQ(run.code, 0) << run.out;
    ExpectUpgraded();
    // The pattern ends with $, so only the line that starts an attempt counts; exactly one for
    // each activity means that none was retried.
    for (const char* activity : {"read-config", "ask-user", "download", "install", "migrate", "finish"})
        EXPECT_EQ(CountLines(run.out, ActivityLine(activity, "attempt 1 of 3$")), 1u) << activity << "\n"
                                                                                      << run.out;
    EXPECT_EQ(Count(run.out, " done ("), 6u) << run.out;
    EXPECT_NE(run.out.find("100%"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("SHA-256 verified"), std::string::npos);
    EXPECT_NE(run.out.find("release notes: Demo Product 2.0.0"), std::string::npos);
    EXPECT_NE(run.out.find("process completed successfully"), std::string::npos);
    EXPECT_NE(run.out.find("Result: Demo Product is now at 2.0.0"), std::string::npos);
    EXPECT_NE(run.out.find("eventType: 9 (EventProcessCompleted)"), std::string::npos);
    EXPECT_NE(run.out.find("errorCategory: 0 (Success)"), std::string::npos);
    EXPECT_EQ(run.out.find("stays loaded"), std::string::npos) << "every library object was released";
    const std::string trace = ReadText(m_dir.Path() / "work" / "trace.log");
    EXPECT_NE(trace.find("700 Tfu process completed successfully"), std::string::npos);
    // Each trace line begins with its level, so a line break followed by 800 would be a record of
    // that level.
    EXPECT_EQ(trace.find("\n800 "), std::string::npos) << "records above the chosen level";
    // Every service the library asks for is there: a clean run leaves no error record.
    EXPECT_EQ(CountLines(trace, "^300 "), 0u) << trace;

    // Each demo run shows a whole upgrade again.
    const Exit again = RunZelhost(Demo({"--yes"}));
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("installing 1.0.0 again"), std::string::npos);
    ExpectUpgraded();
}

// One crash point, written as activity and place with a colon between them, as --crash-at takes
// it.
struct CrashCase {
    const char* at;
    // The product folder as the crash leaves it.
    const char* versionAfterCrash;

    // Makes GoogleTest show the crash point in its messages instead of the bytes of the struct.
    friend void PrintTo(const CrashCase& value, std::ostream* out) { *out << value.at; }
};

class DemoCrashTest : public DemoTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(DemoCrashTest, AProcessKilledInsideAnActivityContinuesFromTheStoredState) {
    const CrashCase& crash = GetParam();
    const Exit first = RunZelhost(Demo({"--yes", "--crash-at", crash.at}));
    // SIGKILL cannot be caught, so the process had no chance to tidy up; what the second run finds
    // is what was already on disk.
    ASSERT_FALSE(first.exited) << first.out;
    EXPECT_EQ(first.signal, SIGKILL);
    EXPECT_NE(first.out.find("crashing here as asked (--crash-at " + std::string(crash.at)),
              std::string::npos)
        << first.out;
    EXPECT_EQ(Version(), std::string(crash.versionAfterCrash) + "\n");

    // Run without --crash-at, so the continued process can pass the point where the first one
    // died.
    const Exit second = RunZelhost(Demo({"--yes"}));
    ASSERT_TRUE(second.exited) << second.out;
    EXPECT_EQ(second.code, 0) << second.out;
    EXPECT_NE(second.out.find("continuing it from the stored state"), std::string::npos) << second.out;
    // The continued process starts where the first one was cut off.
    EXPECT_EQ(CountLines(second.out, ActivityLine("read-config", "attempt")), 0u) << second.out;
    // A continued process must not announce a new start; read-config had finished before each of
    // the crash points, so it must not run again either.
    EXPECT_EQ(second.out.find("process started"), std::string::npos) << second.out;
    ExpectUpgraded();
}

// The expected version changes at install:switch: a crash while extracting still leaves 1.0.0 in
// the product folder, and a crash from the switch onwards leaves 2.0.0.
INSTANTIATE_TEST_SUITE_P(CrashPoints, DemoCrashTest,
                         ::testing::Values(CrashCase{"download:half", "1.0.0"},
                                           CrashCase{"install:extract", "1.0.0"},
                                           CrashCase{"install:switch", "2.0.0"},
                                           CrashCase{"migrate:write", "2.0.0"},
                                           CrashCase{"finish:cleanup", "2.0.0"}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "download:half" becomes "download_half".
                             std::string name = info.param.at;
                             for (char& ch : name)
                                 if (ch == ':' || ch == '-') ch = '_';
                             return name;
                         });

TEST_F(DemoTest, AFailingActivityIsRetriedAfterTheRetryPeriodThenEverythingIsRolledBack) {
    const Exit run =
        RunZelhost(Demo({"--yes", "--fail", "migrate", "--attempts", "3", "--retry-period", "1"}));
    ASSERT_TRUE(run.exited) << run.out;
    EXPECT_EQ(run.code, 4) << run.out;
    // Three attempts with two lines each, one when the attempt starts and one when it fails, make
    // 6.
    EXPECT_EQ(CountLines(run.out, ActivityLine("migrate", "attempt [0-9]")), 6u)
        << run.out; // started, failed
    // Waits lie between attempts, so three attempts have two of them; none follows the last
    // failure.
    EXPECT_EQ(Count(run.out, "s wait"), 2u) << run.out;
    EXPECT_EQ(run.out.find("after a 0.0 s wait"), std::string::npos) << "the retry period was not waited";
    // Rolled back from the failed activity down to the first one.
    std::vector<std::string> order;
    // Collects the activity names in the order printed. The pattern is tied to the end of the
    // line, so other mentions of a rollback are not picked up.
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex("([a-z-]+) +rolled back$"))) order.push_back(match[1]);
    }
    // finish is absent because it was never reached; the failed activity itself comes first.
    EXPECT_EQ(order, (std::vector<std::string>{"migrate", "install", "download", "ask-user", "read-config"}));
    EXPECT_NE(run.out.find("the upgrade failed in migrate"), std::string::npos);
    EXPECT_NE(run.out.find("errorCategory: 9 (UnknownError)"), std::string::npos);
    ExpectOldVersionIntact();
    ExpectNoLeftovers();
}

// finish removes what nothing can bring back: asked to fail, it fails before, and the rollback
// gives back the old version with its settings, as the result line says.
TEST_F(DemoTest, AFailingFinishDestroysNothingAndTheRollbackIsComplete) {
    const Exit run = RunZelhost(Demo({"--yes", "--fail", "finish", "--attempts", "2"}));
    ASSERT_TRUE(run.exited) << run.out;
    EXPECT_EQ(run.code, 4) << run.out;
    // One message for each of the two attempts, so the retry too stopped before the removal.
    EXPECT_EQ(Count(run.out, "before removing anything"), 2u) << run.out;
    EXPECT_EQ(run.out.find("rollback failed"), std::string::npos) << run.out;
    // All six activities are undone here, the failed finish included, unlike a failure in migrate,
    // where finish had not begun.
    EXPECT_EQ(CountLines(run.out, "[a-z-]+ +rolled back$"), 6u) << run.out;
    EXPECT_EQ(CountLines(run.out,
                         "^Result: the upgrade failed in finish .* and was rolled back; Demo Product "
                         "stays at 1.0.0$"),
              1u)
        << run.out;
    ExpectOldVersionIntact();
    ExpectNoLeftovers();
}

// What the rollback cannot give back is not called rolled back.
TEST_F(DemoTest, ARollbackThatFailsIsReportedAsSuchWithItsOwnExitCode) {
    // The 5 second retry period keeps the process waiting long enough for the test to delete the
    // backup in between.
    Zelhost zelhost(Demo({"--yes", "--fail", "migrate", "--attempts", "2", "--retry-period", "5"}));
    ASSERT_TRUE(zelhost.WaitForOutput("waiting"));
    // Someone removes the kept old version while the process waits to retry.
    fs::path backup = Product();
    backup += ".old";
    // Makes sure that the backup was really kept at this point; otherwise removing it would prove
    // nothing.
    ASSERT_TRUE(fs::exists(backup));
    fs::remove_all(backup);
    const Exit run = zelhost.Wait();
    ASSERT_TRUE(run.exited) << run.out;
    // A failed rollback has its own code, 11, where a failure that was fully rolled back gives 4.
    EXPECT_EQ(run.code, 11) << run.out;
    // Migrate is undone first, then install, which needs the removed folder to bring the old
    // version back and so is the one named here.
    EXPECT_EQ(
        CountLines(run.out, "^Result: the upgrade failed in migrate .* and its rollback failed in install "),
        1u)
        << run.out;
    EXPECT_EQ(run.out.find("was rolled back"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("process failed: 0x8000004b (Unspecified error), the rollback failed"),
              std::string::npos)
        << run.out;
}

TEST_F(DemoTest, ADistributionWhoseHashDoesNotMatchIsNeverInstalled) {
    const Exit run = RunZelhost(Demo({"--yes", "--corrupt-download", "--attempts", "2"}));
    EXPECT_EQ(run.code, 4) << run.out;
    // The hash is checked anew for each attempt, so two attempts give two mismatches.
    EXPECT_EQ(Count(run.out, "SHA-256 mismatch"), 2u) << run.out;
    // No attempt of install may even start, which shows that the check comes before anything
    // touches the product.
    EXPECT_EQ(CountLines(run.out, ActivityLine("install", "attempt")), 0u) << run.out;
    ExpectOldVersionIntact();
    ExpectNoLeftovers();
}

TEST_F(DemoTest, ADiskThatTakesNoMoreDataFailsTheDownloadAndKeepsTheProduct) {
    SpawnOptions options;
    // The limit of 1 MiB is half the size of the distribution, so writing fails partway through
    // the download and not at its start.
    options.fileSizeLimit = 1024 * 1024; // the distribution is 2 MiB
    const Exit run = RunZelhost(Demo({"--yes", "--attempts", "1"}), options);
    EXPECT_EQ(run.code, 4) << run.out;
    // "File too large" is the system's own text for the error that a write past the file size
    // limit gives.
    EXPECT_NE(run.out.find("cannot take more data: File too large"), std::string::npos) << run.out;
    ExpectOldVersionIntact();
    ExpectNoLeftovers();
}

// One moment at which to interrupt a run: the options that bring it there, and the output that
// shows it has arrived.
struct StopCase {
    const char* name;
    std::vector<std::string> options;
    const char* waitFor; // output that shows the run is where the stop should land

    friend void PrintTo(const StopCase& value, std::ostream* out) { *out << value.name; }
};

class DemoStopTest : public DemoTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(DemoStopTest, CtrlCStopsTheRunCleanlyAndTheNextRunCompletesTheUpgrade) {
    SpawnOptions spawn;
    // The case that stops at the question passes no --yes, so the input has to stay open and
    // silent; a closed input would end the question before the signal came.
    spawn.keepInputOpen = true;
    Zelhost zelhost(Demo(GetParam().options), spawn);
    ASSERT_TRUE(zelhost.WaitForOutput(GetParam().waitFor));
    const auto before = std::chrono::steady_clock::now();
    zelhost.Signal(SIGINT);
    const Exit stopped = zelhost.Wait();
    // The held download and the open question would not end by themselves, so a quick exit shows
    // that the signal interrupts them.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    ASSERT_TRUE(stopped.exited) << stopped.out;
    // 130 is 128 plus 2, the number of SIGINT, by shell custom. The process returns it itself, as
    // the check on exited shows, and is not killed by the signal.
    EXPECT_EQ(stopped.code, 130) << stopped.out;
    EXPECT_NE(stopped.out.find("the stored state is kept"), std::string::npos) << stopped.out;
    ExpectOldVersionIntact();

    // Run without the hold or the forced failure, so nothing keeps the stored process from going
    // on to the end.
    const Exit next = RunZelhost(Demo({"--yes"}));
    EXPECT_EQ(next.code, 0) << next.out;
    EXPECT_NE(next.out.find("continuing it from the stored state"), std::string::npos) << next.out;
    ExpectUpgraded();
}

INSTANTIATE_TEST_SUITE_P(
    StopPoints, DemoStopTest,
    ::testing::Values(StopCase{"DuringTheDownload", {"--yes", "--hold-download"}, "downloading http"},
                      StopCase{"DuringTheQuestion", {}, "[y/N]"},
                      StopCase{"DuringTheWaitBeforeARetry",
                               {"--yes", "--fail", "download", "--retry-period", "2"},
                               "attempt 1 of 3 failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// The attempts a continued process shows are the ones its stored state counts, under the retry
// rule it was started with, which the run says it keeps.
TEST_F(DemoTest, AContinuedProcessCountsItsStoredAttemptsAndKeepsItsRetryRule) {
    SpawnOptions spawn;
    // Stopped in the wait before attempt 2. The wait is long enough for the stop to land in it and
    // for the next run to begin before it is over, also on a loaded machine.
    Zelhost first(Demo({"--yes", "--fail", "download", "--retry-period", "10"}), spawn);
    ASSERT_TRUE(first.WaitForOutput("waiting"));
    first.Signal(SIGINT);
    const Exit stopped = first.Wait();
    ASSERT_EQ(stopped.code, 130) << stopped.out;
    EXPECT_TRUE(std::regex_search(stopped.out,
                                  std::regex("download +waiting [0-9]+\\.[0-9] s for attempt 2 of 3, until "
                                             "[0-9]{2}:[0-9]{2}:[0-9]{2}\n")))
        << stopped.out;

    // Asks for 5 attempts with no wait, while the stored process began with 3 attempts 10 seconds
    // apart, so the output shows which rule is used.
    const Exit next = RunZelhost(Demo({"--yes", "--attempts", "5"}), spawn);
    EXPECT_EQ(next.code, 0) << next.out;
    // The rest of the stored wait, then the attempt the stored state counts.
    EXPECT_TRUE(std::regex_search(next.out,
                                  std::regex("download +waiting [0-9]+\\.[0-9] s for attempt 2 of 3, until ")))
        << next.out;
    // The failure before the stop used up attempt 1, so the download goes on with attempt 2 and
    // still counts up to 3.
    EXPECT_EQ(CountLines(next.out, ActivityLine("download", "attempt 2 of 3 after a")), 1u) << next.out;
    EXPECT_EQ(CountLines(next.out, ActivityLine("download", "attempt 1")), 0u) << next.out;
    EXPECT_NE(
        next.out.find("download       keeps the retry rule stored with the process (3 attempts, 10 seconds "
                      "apart) over the one asked for now (5 attempts, 0 seconds apart)"),
        std::string::npos)
        << next.out;
    // Install had not begun when the first run was stopped, so it has no stored rule and takes the
    // 5 attempts asked for now.
    EXPECT_EQ(CountLines(next.out, ActivityLine("install", "attempt 1 of 5$")), 1u) << next.out;
    ExpectUpgraded();
}

TEST_F(DemoTest, ADownloadThatStopsMovingIsShownAsStalled) {
    Zelhost zelhost(Demo({"--yes", "--hold-download"}));
    ASSERT_TRUE(zelhost.WaitForOutput("downloading http"));
    // The server holds the second half back: the timeline says so once it has waited long enough.
    ASSERT_TRUE(zelhost.WaitForOutput("  stalled", std::chrono::seconds(60)));
    zelhost.Signal(SIGINT);
    const Exit stopped = zelhost.Wait();
    EXPECT_EQ(stopped.code, 130) << stopped.out;
    // The bar needs at least one # and may end in dots, as part of the data has arrived. The count
    // of 1 means that the stall is not repeated while it lasts.
    EXPECT_EQ(
        CountLines(stopped.out,
                   "download +\\[#+\\.*\\] [0-9]+%.*  stalled( for [0-9]+ s|: no data for [0-9]+ seconds)$"),
        1u)
        << "once per stall in a log\n"
        << stopped.out;
    ExpectOldVersionIntact();
}

TEST_F(DemoTest, ATakenPortIsAnErrorAndTheDemoFallsBackFromItsStoredPort) {
    // Holds its port until the end of the test, so both runs below meet a port that is in use.
    host::demo::DemoServer other(host::demo::DemoServerOptions{});
    const std::string port = std::to_string(other.Port());
    EXPECT_THROW(host::demo::DemoServer(host::demo::DemoServerOptions{.port = other.Port()}),
                 std::runtime_error);

    const Exit asked = RunZelhost(Demo({"--yes", "--port", port}));
    // A port asked for by option is binding: if it is taken the run ends with code 5 and does not
    // look for another.
    EXPECT_EQ(asked.code, 5) << asked.out;
    EXPECT_NE(asked.out.find("the demo server cannot start"), std::string::npos) << asked.out;

    // The port a previous run stored is taken: the demo takes another one.
    std::ofstream(m_dir.Path() / "work" / "server-port") << port << "\n";
    const Exit run = RunZelhost(Demo({"--yes"}));
    EXPECT_EQ(run.code, 0) << run.out;
    // The taken port must appear in no address of the output, while the next check makes sure that
    // a server was started all the same.
    EXPECT_EQ(run.out.find("127.0.0.1:" + port + "/"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Upgrade server: http://127.0.0.1:"), std::string::npos) << run.out;
    ExpectUpgraded();
}

TEST_F(DemoTest, ASecondRunForTheSameProductIsRefusedWhileOneRuns) {
    // The held download keeps the first run alive, and with it its claim on the folder, until the
    // signal below.
    Zelhost first(Demo({"--yes", "--hold-download"}));
    ASSERT_TRUE(first.WaitForOutput("downloading http"));
    const std::string port = ReadText(m_dir.Path() / "work" / "server-port");
    const Exit second = RunZelhost(Demo({"--yes"}));
    EXPECT_EQ(second.code, 9) << second.out; // its own code, not "a host service could not be set up"
    EXPECT_NE(second.out.find("another zelhost is running"), std::string::npos) << second.out;
    // The refused run must leave the port file as it was, since the running one is still using
    // that port.
    EXPECT_EQ(ReadText(m_dir.Path() / "work" / "server-port"), port);
    first.Signal(SIGINT);
    EXPECT_EQ(first.Wait().code, 130);
    ExpectOldVersionIntact();
}

TEST_F(DemoTest, AFolderHoldingOnlyTheRunsOwnLogFileIsNotRefused) {
    SpawnOptions options;
    // The log lies inside the demo folder itself, so the folder is no longer empty when the
    // program looks at it.
    options.outputFile = (m_dir.Path() / "demo.log").string(); // as "zelhost demo > demo.log"
    const Exit run = RunZelhost(Demo({"--yes"}), options);
    // The output went to the file and not to the pipe, so messages and checks read it from there.
    EXPECT_EQ(run.code, 0) << ReadText(options.outputFile);
    EXPECT_NE(ReadText(options.outputFile).find("Result: Demo Product is now at 2.0.0"), std::string::npos);
    ExpectUpgraded();
}

TEST_F(DemoTest, APlainFileAtTheProductPathIsRefusedAndKept) {
    // A complete first run makes this a known demo folder, so the refusal below can only concern
    // the file at the product path.
    ASSERT_EQ(RunZelhost(Demo({"--yes"})).code, 0);
    fs::remove_all(Product());
    std::ofstream(Product()) << "not a folder\n";
    const Exit run = RunZelhost(Demo({"--yes"}));
    EXPECT_EQ(run.code, 3) << run.out;
    EXPECT_NE(run.out.find("is a file, not a folder"), std::string::npos) << run.out;
    EXPECT_EQ(ReadText(Product()), "not a folder\n");
    // No timeline is printed, so the run was refused before any activity began.
    EXPECT_EQ(run.out.find("Timeline:"), std::string::npos) << run.out;
}

TEST_F(DemoTest, RefusesAFolderItDidNotSetUpAndBadOptions) {
    const fs::path foreign = m_dir.Path() / "notes.txt";
    std::ofstream(foreign) << "mine\n";
    const Exit run = RunZelhost(Demo({"--yes"}));
    EXPECT_EQ(run.code, 2) << run.out;
    EXPECT_NE(run.out.find("neither empty nor a zelhost demo folder"), std::string::npos) << run.out;
    EXPECT_EQ(ReadText(foreign), "mine\n");
    EXPECT_FALSE(fs::exists(Product()));

    // With the foreign file gone the folder is acceptable again, so code 2 in the loop comes from
    // the options alone.
    fs::remove(foreign);
    // The cases are an unknown activity, a known activity with an unknown place, a count of zero
    // and a rate that is not a number.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"--crash-at", "nowhere"},
                                               {"--crash-at", "install:nowhere"},
                                               {"--attempts", "0"},
                                               {"--rate", "x"}}) {
        const Exit rejected = RunZelhost(Demo(bad));
        EXPECT_EQ(rejected.code, 2) << bad[0] << " " << bad[1] << "\n" << rejected.out;
    }
    // Bad options are rejected before the demo sets up its folder, so no product has appeared
    // after the four runs.
    EXPECT_FALSE(fs::exists(Product()));
}

} // namespace
} // namespace vq::e2e
