// Crash-resume trials of the TFU engine. Each trial is one product upgrade: a scenario of scripted
// activities (some fail and are retried, some ask to try later, to restart the service or to reboot,
// some never succeed so the process is rolled back) runs in child processes over one SQLite store.
// The parent kills the children with SIGKILL at random moments, or has them kill themselves at the
// N-th storage flush (before or after it) or inside the N-th activity call, and starts new ones
// until the process completes. After every child the parent reads the stored state the way the next
// service start will; at the end it replays the journal and checks what the engine did:
//
//   completed            trials whose process completed                      target: every trial
//   state unreadable     stores or stored states that did not read back      target: 0
//   activity skipped     an activity called before the one that must precede it had succeeded (or,
//                        in a rollback, been rolled back), or a process completed without all of
//                        them                                                target: 0
//   executed after done  an activity called again after it had succeeded, when the stored state did
//                        not show its call as cut off                        target: 0
//   attempts over limit  an activity called again after the maximum of counted failures
//                                                                            target: 0
//   wrong outcome        the completion reported success after a rollback, or failure without one
//                                                                            target: 0
//   child failures       a child that exited with an error, or hung          target: 0
//
// A call cut off by a crash is continued by the next run, as documented: the stored state still
// shows it in flight ("continued in flight"), or shows its result stored and the move to the next
// activity not yet stored ("continued before the move"). Both are counted and printed, not failed.
// A call cut off again counts as a used attempt; a rollback call cut off twice in a row ends the
// rollback walk as a failed rollback does ("rollbacks given up after two cut-offs", printed).
//
// Then the crash loops: scenarios whose activity ends its process on every call (or on its first
// calls only), run without other kills. Each must end as documented: the activity is called at most
// maxAttempts times and the rollback begins within maxAttempts + 1 starts (when the limit is 1: twice
// and within 3 starts, since the one continuation is never refused), or the process completes once
// the activity stops ending it.
//
//   crash loops off course   a crash loop that ended otherwise               target: 0
//
//   tfu_crash_trials [--trials N] [--seed S] [--max-runs M] [--child PATH] [--only T] [--keep] [--verbose]
// Exits 1 when a figure misses its target.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host/core/tfu/tfu_host.h"
#include "tools/crash_trials/trial_journal.h"
#include "vq/services/tfu/result_codes.h"
#include "zel/system/clock.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using crash_trials::ActivityScript;
using crash_trials::Event;

constexpr std::uint64_t kSecond = 10'000'000;               // file time units
constexpr std::uint64_t kDateTimeOffset = 0x146BF33E42C000; // stored times count from 1582
constexpr int kChildLimitMs = 30'000;                       // only a hung child gets near this

struct Options {
    int trials = 20;
    std::uint32_t seed = 1;
    int maxRuns = 80;
    std::string child = CRASH_CHILD_PATH;
    bool keep = false;
    bool verbose = false;
    int only = 0;
};

// The stored state as the next start finds it.
struct Stored {
    bool readable = false;
    bool exists = false;
    std::uint32_t index = 0;
    bool rollingBack = false;
    bool hasBookkeeping = false; // a "retryProcessingInfo" member: the process has begun its walk
    bool inFlight = false;       // processingNow
    bool continuation = false;   // the call in flight already continued a cut-off one
    std::uint64_t lastAttempt = 0;
    std::string error;
};

Stored ReadStored(const std::string& folder) {
    Stored stored;
    vq::host::TfuHostOptions options;
    options.standard.traceLevel = 0;
    options.standard.recordInMemory = false;
    options.sqlitePath = folder + "/store.db";
    vq::host::TfuHost host(options);
    if (ZEL_FAILED(host.Status())) {
        stored.error = "store does not open: " + crash_trials::Hex(host.Status());
        return stored;
    }
    vq::service::tfu::State state;
    const zel::result_t read = host.ReadState(state);
    if (read == zel::eNotFound) {
        stored.readable = true;
        return stored;
    }
    if (read != zel::sOk) {
        stored.error = "state does not read: " + crash_trials::Hex(read);
        return stored;
    }
    const auto document = nlohmann::json::parse(state.configuration.jsonData.view(), nullptr, false);
    if (!document.is_object()) {
        stored.error = "configuration is not a JSON object";
        return stored;
    }
    stored.readable = stored.exists = true;
    stored.index = state.index;
    stored.rollingBack = state.rollingBack;
    if (document.contains("retryProcessingInfo")) {
        const auto& info = document["retryProcessingInfo"];
        stored.hasBookkeeping = true;
        stored.inFlight = info.value("processingNow", false);
        stored.lastAttempt = info.value("lastAttempt", std::uint64_t{0});
    }
    if (document.contains("interruptedAttemptInfo"))
        stored.continuation = document["interruptedAttemptInfo"].value("continued", false);
    return stored;
}

// A fresh state: written at the start of a process and again when it completes.
bool IsInitial(const Stored& s) { return s.exists && !s.hasBookkeeping && !s.rollingBack; }

struct RunRecord {
    std::string crash;   // how the child was to die; empty: not at all
    bool killed = false; // SIGKILL ended it
    bool failed = false; // exited with an error or hung
    std::string failure;
    Stored after;
    std::uint32_t flushes = 0; // reported by a child that ran to its end
};

struct Figures {
    int trials = 0;
    int completed = 0;
    int unreadable = 0;
    int skipped = 0;
    int executedAfterDone = 0;
    int overLimit = 0;
    int wrongOutcome = 0;
    int childFailures = 0;
    // Informational.
    int runs = 0;
    int kills = 0;
    int continuedInFlight = 0;
    int continuedBeforeMove = 0;
    int processesBegunAgain = 0;
    int completionsRepeated = 0;
    int rollbacks = 0;
    int rollbacksGivenUp = 0;
    int crashLoops = 0;
    int crashLoopsOffCourse = 0;
    std::map<std::string, int> killsByKind;
};

// ---------------------------------------------------------------------------------------------
// Scenarios

std::vector<ActivityScript> MakeScenario(std::mt19937& random) {
    const int count = 3 + static_cast<int>(random() % 3);
    std::vector<ActivityScript> scripts;
    const bool rolledBack = random() % 4 == 0;
    const int failing = rolledBack ? static_cast<int>(random() % count) : -1;
    for (int i = 0; i < count; ++i) {
        ActivityScript script;
        script.key = static_cast<std::uint32_t>(10 * (i + 1));
        if (i == failing) {
            script.execute = "f";
        } else {
            static const char* const kExecute[] = {"o",  "o",   "o",  "o",  "o",  "fo", "ffo",
                                                   "to", "tfo", "ro", "bo", "qo", "fto"};
            script.execute = kExecute[random() % std::size(kExecute)];
        }
        script.rollback = "o";
        scripts.push_back(script);
    }
    return scripts;
}

// ---------------------------------------------------------------------------------------------
// Running one child

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Spawn(const Options& options, const std::string& folder, std::uint32_t run, std::uint64_t now,
            std::uint32_t maxAttempts, std::uint32_t period, const std::string& scenario,
            const std::string& crash) {
    Child child;
    int fds[2];
    if (::pipe(fds) != 0) return child;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> args = {options.child,
                                     folder,
                                     std::to_string(run),
                                     std::to_string(now),
                                     std::to_string(maxAttempts),
                                     std::to_string(period),
                                     scenario};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("VQ_CRASH_POINT=", 0) != 0) env.emplace_back(*e);
    if (!crash.empty() && crash.rfind("time:", 0) != 0) env.push_back("VQ_CRASH_POINT=" + crash);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&child.pid, options.child.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0)
        child.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    child.out = fds[0];
    return child;
}

// Waits for the child, killing it after `killAfterUs` (negative: never) or when it hangs.
RunRecord Finish(Child child, long killAfterUs) {
    RunRecord record;
    if (child.pid <= 0) {
        record.failed = true;
        record.failure = "could not start";
        return record;
    }
    const auto start = std::chrono::steady_clock::now();
    std::string output;
    int status = 0;
    bool sentKill = false;
    for (;;) {
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) break;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                .count();
        if (!sentKill && killAfterUs >= 0 && elapsed >= killAfterUs) {
            ::kill(child.pid, SIGKILL);
            sentKill = true;
        }
        if (!sentKill && elapsed >= kChildLimitMs * 1000L) {
            ::kill(child.pid, SIGKILL);
            sentKill = true;
            record.failed = true;
            record.failure = "hung";
        }
        pollfd fd{child.out, POLLIN, 0};
        const int wait = killAfterUs >= 0 && !sentKill ? 0 : 1;
        if (::poll(&fd, 1, wait) == 1) {
            char buffer[256];
            const ssize_t n = ::read(child.out, buffer, sizeof buffer);
            if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    char buffer[256];
    for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(child.out);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
        record.killed = true;
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        record.failed = true;
        record.failure = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                           : "signal " + std::to_string(WTERMSIG(status));
    }
    if (const std::size_t at = output.find("flushes="); at != std::string::npos)
        record.flushes = static_cast<std::uint32_t>(std::stoul(output.substr(at + 8)));
    return record;
}

// A line the kill cut short would glue itself to the next child's first line.
void DropPartialLine(const std::string& journal) {
    std::error_code ec;
    const auto size = fs::file_size(journal, ec);
    if (ec || size == 0) return;
    FILE* file = std::fopen(journal.c_str(), "rb");
    if (!file) return;
    std::string text(size, '\0');
    const std::size_t got = std::fread(text.data(), 1, size, file);
    std::fclose(file);
    const std::size_t keep = text.rfind('\n', got ? got - 1 : 0);
    const std::uintmax_t length = keep == std::string::npos ? 0 : keep + 1;
    if (length != size) fs::resize_file(journal, length, ec);
}

// ---------------------------------------------------------------------------------------------
// The judge

bool Counted(std::int32_t result) {
    using namespace vq::service::tfu;
    return result < 0 && result != zel::eCancelled && result != eWaitForRestart && result != eTryLater &&
           result != eRestartRequired && result != eProcessFinished && result != eWaitForRebootOs;
}

struct Judge {
    Judge(const std::vector<ActivityScript>& s, std::uint32_t max, Figures& f, std::vector<std::string>& out,
          int t)
        : scripts(s), maxAttempts(max), figures(f), findings(out), trial(t) {}

    const std::vector<ActivityScript>& scripts;
    std::uint32_t maxAttempts;
    Figures& figures;
    std::vector<std::string>& findings;
    int trial;

    struct Call {
        std::uint32_t run = 0;
        bool ended = false;
        std::int32_t result = 0;
    };
    // Across the whole trial: the last call per (action, key), counted failures per key.
    std::map<std::pair<char, std::uint32_t>, Call> last;
    std::map<std::uint32_t, std::uint32_t> countedFailures;
    std::optional<Stored> startedFrom; // what the run of the current events started from
    // Marks left by the stored state after a kill: the call of (action, key) was cut off.
    std::set<std::pair<char, std::uint32_t>> cutInFlight;
    std::set<std::pair<char, std::uint32_t>> cutBeforeMove;
    // The walk under way.
    std::set<std::uint32_t> succeeded, executed, rolledBack;
    bool walkRolledBack = false;
    int processStarts = 0;
    int completions = 0; // statistics sent since the last OnStart

    void Finding(const std::string& what, const Event& event) {
        findings.push_back("trial " + std::to_string(trial) + " run " + std::to_string(event.run) + ": " +
                           what);
    }

    void NewWalk() {
        succeeded.clear();
        executed.clear();
        rolledBack.clear();
        walkRolledBack = false;
    }

    // The completing run started from a rollback step in flight that already continued a cut-off
    // one: the engine counted it as a failed rollback and gave the walk up at that activity. The
    // step counts from the moment it is stored, so its activity may never have been called.
    bool RollbackGivenUp() const {
        return startedFrom && startedFrom->exists && startedFrom->rollingBack && startedFrom->inFlight &&
               startedFrom->continuation;
    }

    // What the stored state says about the call under way when the child died. The marks stay
    // while runs come and go without calling an activity: a run that only began the process anew
    // (or rebooted) changes nothing about the cut-off call.
    void AfterRun(const RunRecord& run, bool calledActivities) {
        startedFrom = run.after;
        if (calledActivities) {
            cutInFlight.clear();
            cutBeforeMove.clear();
        }
        if (!run.killed || !run.after.exists || !run.after.hasBookkeeping) return;
        const char action = run.after.rollingBack ? 'R' : 'E';
        const auto key = std::make_pair(action, run.after.index);
        if (run.after.inFlight)
            cutInFlight.insert(key);
        else if (run.after.lastAttempt == 0)
            cutBeforeMove.insert(key);
    }

    void Begin(const Event& event) {
        const auto id = std::make_pair(event.action, event.key);
        const auto previous = last.find(id);
        if (previous != last.end()) {
            const Call& call = previous->second;
            const bool cut = call.run != event.run;
            if (!call.ended) {
                if (!cut) {
                    ++figures.skipped;
                    Finding(Name(event) + " began again before its previous call ended", event);
                }
                ++figures.continuedInFlight;
            } else if (cutInFlight.count(id) && cut) {
                // Its result was never stored: the continuation replaces it.
                if (event.action == 'E' && Counted(call.result) && countedFailures[event.key] > 0)
                    --countedFailures[event.key];
                if (call.result >= 0 && event.action == 'E') succeeded.erase(event.key);
                ++figures.continuedInFlight;
            } else if (call.result >= 0 && cutBeforeMove.count(id) && cut) {
                if (event.action == 'E') succeeded.erase(event.key);
                ++figures.continuedBeforeMove;
            } else if (call.result >= 0) {
                ++figures.executedAfterDone;
                Finding(Name(event) + " called again after it had succeeded", event);
            }
        }
        cutInFlight.erase(id);
        cutBeforeMove.erase(id);

        if (event.action == 'E') {
            if (walkRolledBack) {
                ++figures.skipped;
                Finding(Name(event) + " executed during a rollback walk", event);
            }
            for (const ActivityScript& s : scripts) {
                if (s.key >= event.key) break;
                if (!succeeded.count(s.key)) {
                    ++figures.skipped;
                    Finding(Name(event) + " before activity " + std::to_string(s.key) + " had succeeded",
                            event);
                    break;
                }
            }
            if (countedFailures[event.key] >= maxAttempts) {
                ++figures.overLimit;
                Finding(Name(event) + " called after " + std::to_string(countedFailures[event.key]) +
                            " counted failures",
                        event);
            }
            executed.insert(event.key);
        } else {
            walkRolledBack = true;
            for (auto it = scripts.rbegin(); it != scripts.rend(); ++it) {
                if (it->key <= event.key) break;
                if (executed.count(it->key) && !rolledBack.count(it->key)) {
                    ++figures.skipped;
                    Finding(Name(event) + " before activity " + std::to_string(it->key) + " was rolled back",
                            event);
                    break;
                }
            }
        }
        last[id] = {event.run, false, 0};
    }

    void End(const Event& event) {
        const auto id = std::make_pair(event.action, event.key);
        last[id] = {event.run, true, event.result};
        if (event.action == 'E') {
            if (event.result >= 0) succeeded.insert(event.key);
            if (Counted(event.result)) ++countedFailures[event.key];
            // A cancelled attempt or a wait for a restart forgets the attempts made so far.
            if (event.result == zel::eCancelled || event.result == vq::service::tfu::eWaitForRestart)
                countedFailures[event.key] = 0;
        } else {
            rolledBack.insert(event.key);
        }
    }

    // OnStart: a new process. After a completion it owes nothing to the one before; otherwise
    // the engine began anew in the middle of a process and must not have forgotten what it did.
    void ProcessStart() {
        if (++processStarts > 1 && !completions) ++figures.processesBegunAgain;
        if (completions) {
            last.clear();
            countedFailures.clear();
            completions = 0;
        }
        NewWalk();
    }

    // The completion: statistics were sent for the walk under way.
    void Completed(const Event& event) {
        if (completions++) ++figures.completionsRepeated;
        const bool success = event.result >= 0;
        if (success == walkRolledBack) {
            ++figures.wrongOutcome;
            Finding("completion with " + crash_trials::Hex(event.result) +
                        (walkRolledBack ? " after a rollback" : " without a rollback"),
                    event);
        }
        if (walkRolledBack) {
            ++figures.rollbacks;
            const bool givenUp = RollbackGivenUp();
            if (givenUp) ++figures.rollbacksGivenUp;
            for (std::uint32_t key : executed)
                if (!rolledBack.count(key) && !(givenUp && key <= startedFrom->index)) {
                    ++figures.skipped;
                    Finding("completed without rolling back activity " + std::to_string(key), event);
                }
        } else {
            for (const ActivityScript& s : scripts)
                if (!succeeded.count(s.key)) {
                    ++figures.skipped;
                    Finding("completed without activity " + std::to_string(s.key), event);
                }
        }
    }

    static std::string Name(const Event& event) {
        return std::string(event.action == 'E' ? "Execute " : "Rollback ") + std::to_string(event.key);
    }
};

// ---------------------------------------------------------------------------------------------
// One trial

std::string PickCrash(std::mt19937& random, std::uint32_t flushEstimate, std::uint32_t callEstimate,
                      long runUsEstimate) {
    const std::uint32_t kind = random() % 100;
    if (kind < 15) return {};
    if (kind < 40) return "flush-before:" + std::to_string(1 + random() % flushEstimate);
    if (kind < 65) return "flush-after:" + std::to_string(1 + random() % flushEstimate);
    if (kind < 80) return "call:" + std::to_string(1 + random() % callEstimate);
    return "time:" + std::to_string(random() % static_cast<std::uint32_t>(std::max(runUsEstimate, 1000L)));
}

// A scenario given instead of a random one; its runs are not killed from outside.
struct FixedScenario {
    std::vector<ActivityScript> scripts;
    std::uint32_t maxAttempts = 2;
};

// The journal of the trial (empty when it was removed) for the caller's own checks.
std::vector<Event> RunTrial(const Options& options, int trial, std::mt19937& random, Figures& figures,
                            std::vector<std::string>& findings, long& runUsEstimate,
                            const FixedScenario* fixed = nullptr) {
    const std::size_t findingsBefore = findings.size();
    const auto scripts = fixed ? fixed->scripts : MakeScenario(random);
    const std::string scenario = crash_trials::FormatScenario(scripts);
    const std::uint32_t maxAttempts = fixed ? fixed->maxAttempts : 2 + random() % 2;
    const std::uint32_t period = 60;
    // About the flushes of a whole process: three per activity, a few more for the start, the
    // retries and the end. A kill point beyond the run's flushes lets the run end.
    std::uint32_t flushEstimate = 4 * static_cast<std::uint32_t>(scripts.size()) + 8;
    std::string pattern = (fs::temp_directory_path() / "vq-crash-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        std::fprintf(stderr, "no temporary folder\n");
        std::exit(2);
    }
    const std::string folder = pattern;
    const std::string journal = folder + "/journal.log";
    if (options.verbose) std::printf("trial %d: %s max %u\n", trial, scenario.c_str(), maxAttempts);

    ++figures.trials;
    std::vector<RunRecord> runs;
    std::uint64_t now = zel::system::ManualClock::kDefaultStart;
    bool completed = false;
    bool unreadable = false;
    for (int run = 1; run <= options.maxRuns && !completed && !unreadable; ++run) {
        const std::string crash =
            fixed ? std::string()
                  : PickCrash(random, flushEstimate, 2 * static_cast<std::uint32_t>(scripts.size()),
                              runUsEstimate);
        const long killAfterUs = crash.rfind("time:", 0) == 0 ? std::stol(crash.substr(5)) : -1;
        const auto started = std::chrono::steady_clock::now();
        RunRecord record = Finish(Spawn(options, folder, static_cast<std::uint32_t>(run), now, maxAttempts,
                                        period, scenario, crash),
                                  killAfterUs);
        const long us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started)
                .count();
        record.crash = crash;
        ++figures.runs;
        if (!record.killed && !record.failed) {
            runUsEstimate = (runUsEstimate * 7 + us) / 8;
            flushEstimate = std::max(flushEstimate, record.flushes);
        }
        if (record.killed) {
            ++figures.kills;
            ++figures.killsByKind[crash.empty() ? "unplanned" : crash.substr(0, crash.find(':'))];
        }
        if (record.failed) {
            ++figures.childFailures;
            findings.push_back("trial " + std::to_string(trial) + " run " + std::to_string(run) + ": child " +
                               record.failure + " (" + (crash.empty() ? "no crash" : crash) + ")");
        }
        DropPartialLine(journal);
        record.after = ReadStored(folder);
        if (!record.after.readable) {
            unreadable = true;
            ++figures.unreadable;
            findings.push_back("trial " + std::to_string(trial) + " run " + std::to_string(run) + ": " +
                               record.after.error + " after " + (crash.empty() ? "no crash" : crash));
        }
        const auto events = crash_trials::ReadJournal(journal);
        // Complete: statistics went out in this run and the state is fresh again.
        bool statistics = false;
        for (const Event& e : events) {
            if (e.run == static_cast<std::uint32_t>(run) && e.kind == "statistics") statistics = true;
            now = std::max(now, e.time);
        }
        completed = statistics && IsInitial(record.after);
        if (record.after.lastAttempt > kDateTimeOffset)
            now = std::max(now, record.after.lastAttempt - kDateTimeOffset);
        // The service is down for a while: up to two retry periods.
        now += kSecond * (1 + random() % (2 * period));
        runs.push_back(record);
        if (options.verbose)
            std::printf("  run %d %-16s %s -> index %u%s%s%s\n", run, crash.empty() ? "-" : crash.c_str(),
                        record.killed ? "killed" : (record.failed ? record.failure.c_str() : "ended"),
                        record.after.index, record.after.rollingBack ? " rollingBack" : "",
                        record.after.inFlight ? " inFlight" : "", completed ? " COMPLETED" : "");
    }
    if (completed)
        ++figures.completed;
    else if (!unreadable)
        findings.push_back("trial " + std::to_string(trial) + ": not completed after " +
                           std::to_string(runs.size()) + " runs (" + scenario + ")");

    Judge judge(scripts, maxAttempts, figures, findings, trial);
    const auto events = crash_trials::ReadJournal(journal);
    std::set<std::uint32_t> callingRuns;
    for (const Event& event : events)
        if (event.kind == "begin") callingRuns.insert(event.run);
    std::uint32_t applied = 0; // runs whose stored state the judge has seen
    for (const Event& event : events) {
        // Every run before this event's run has ended: what it left is what this run started from.
        while (applied + 1 < event.run && applied < runs.size()) {
            judge.AfterRun(runs[applied], callingRuns.count(applied + 1) != 0);
            ++applied;
        }
        if (event.kind == "process-start") {
            judge.ProcessStart();
        } else if (event.kind == "begin") {
            judge.Begin(event);
        } else if (event.kind == "end") {
            judge.End(event);
        } else if (event.kind == "statistics") {
            judge.Completed(event);
        }
    }

    const bool clean = findings.size() == findingsBefore;
    if (!options.keep && clean) {
        std::error_code ec;
        fs::remove_all(folder, ec);
    } else {
        std::printf("trial %d kept in %s\n", trial, folder.c_str());
    }
    return events;
}

// ---------------------------------------------------------------------------------------------
// Crash loops

void RunCrashLoops(const Options& options, Figures& figures, std::vector<std::string>& findings,
                   long& runUsEstimate) {
    struct Loop {
        const char* scenario;
        std::uint32_t maxAttempts;
        bool rolledBack;               // the process ends as a failure after a rollback
        std::uint32_t rollback20Calls; // calls of activity 20's rollback
    };
    const Loop loops[] = {
        {"10:o:o;20:k:o;30:o:o", 2, true, 1},   {"10:o:o;20:k:o;30:o:o", 3, true, 1},
        {"10:o:o;20:k:o;30:o:o", 1, true, 1},   {"10:o:o;20:k:k;30:o:o", 2, true, 2},
        {"10:o:o;20:ko:o;30:o:o", 2, false, 0}, {"10:o:o;20:kko:o;30:o:o", 3, false, 0},
        {"10:o:o;20:kko:o;30:o:o", 2, true, 1},
    };
    int number = 0;
    for (const Loop& loop : loops) {
        ++number;
        ++figures.crashLoops;
        const std::size_t findingsBefore = findings.size();
        FixedScenario fixed{crash_trials::ParseScenario(loop.scenario), loop.maxAttempts};
        std::mt19937 random(static_cast<std::uint32_t>(number));
        const int trial = -number; // apart from the numbered trials
        const auto events = RunTrial(options, trial, random, figures, findings, runUsEstimate, &fixed);
        std::uint32_t execute20 = 0, rollback20 = 0, firstRollbackRun = 0;
        std::optional<std::int32_t> outcome;
        for (const Event& e : events) {
            if (e.kind == "begin" && e.key == 20) ++(e.action == 'E' ? execute20 : rollback20);
            if (e.kind == "begin" && e.action == 'R' && !firstRollbackRun) firstRollbackRun = e.run;
            if (e.kind == "statistics") outcome = e.result;
        }
        const std::uint32_t callLimit = std::max<std::uint32_t>(loop.maxAttempts, 2);
        std::string wrong;
        if (!outcome)
            wrong = "did not complete";
        else if ((*outcome < 0) != loop.rolledBack)
            wrong = "completed with " + crash_trials::Hex(*outcome);
        else if (execute20 > callLimit)
            wrong = "activity 20 executed " + std::to_string(execute20) + " times";
        else if (loop.rolledBack && firstRollbackRun > callLimit + 1)
            wrong = "rollback began in start " + std::to_string(firstRollbackRun);
        else if (!loop.rolledBack && firstRollbackRun)
            wrong = "rolled back";
        else if (rollback20 != loop.rollback20Calls)
            wrong = "activity 20 rolled back " + std::to_string(rollback20) + " times";
        if (!wrong.empty() || findings.size() != findingsBefore) {
            ++figures.crashLoopsOffCourse;
            if (!wrong.empty())
                findings.push_back("crash loop " + std::string(loop.scenario) + " max " +
                                   std::to_string(loop.maxAttempts) + ": " + wrong);
        }
        if (options.verbose)
            std::printf("crash loop %s max %u: 20 executed %u, rolled back %u, rollback from start %u\n",
                        loop.scenario, loop.maxAttempts, execute20, rollback20, firstRollbackRun);
    }
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--trials")
            options.trials = std::stoi(value());
        else if (a == "--seed")
            options.seed = static_cast<std::uint32_t>(std::stoul(value()));
        else if (a == "--max-runs")
            options.maxRuns = std::stoi(value());
        else if (a == "--child")
            options.child = value();
        else if (a == "--keep")
            options.keep = true;
        else if (a == "--only")
            options.only = std::stoi(value());
        else if (a == "--verbose")
            options.verbose = true;
        else
            return false;
    }
    return options.trials > 0 && options.maxRuns > 0;
}

} // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(
            stderr,
            "usage: tfu_crash_trials [--trials N] [--seed S] [--max-runs M] [--child PATH] [--only T] "
            "[--keep] [--verbose]\n");
        return 2;
    }
    Figures figures;
    std::vector<std::string> findings;
    long runUsEstimate = 20'000;
    const auto started = std::chrono::steady_clock::now();
    for (int trial = 1; trial <= options.trials; ++trial) {
        if (options.only && trial != options.only) continue;
        // Each trial has its own sequence, so one can be run again alone with --only.
        std::mt19937 random(options.seed * 1'000'003u + static_cast<std::uint32_t>(trial));
        RunTrial(options, trial, random, figures, findings, runUsEstimate);
    }
    if (!options.only) RunCrashLoops(options, figures, findings, runUsEstimate);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    for (const std::string& finding : findings) std::printf("finding: %s\n", finding.c_str());
    struct Line {
        const char* name;
        int value;
        int target;
    };
    const Line lines[] = {
        {"trials", figures.trials, -1},
        {"completed", figures.completed, figures.trials},
        {"state unreadable", figures.unreadable, 0},
        {"activity skipped", figures.skipped, 0},
        {"executed after it had completed", figures.executedAfterDone, 0},
        {"attempts counted beyond the limit", figures.overLimit, 0},
        {"wrong outcome", figures.wrongOutcome, 0},
        {"child failures", figures.childFailures, 0},
        {"crash loops", figures.crashLoops, -1},
        {"crash loops off course", figures.crashLoopsOffCourse, 0},
    };
    bool missed = false;
    std::printf("crash trials (seed %u, %.1f s)\n", options.seed, seconds);
    for (const Line& line : lines) {
        const bool ok = line.target < 0 || line.value == line.target;
        missed |= !ok;
        if (line.target < 0)
            std::printf("  %-36s %6d\n", line.name, line.value);
        else
            std::printf("  %-36s %6d   target %d%s\n", line.name, line.value, line.target,
                        ok ? "" : "   MISSED");
    }
    std::printf("  %-36s %6d\n", "child runs", figures.runs);
    std::printf("  %-36s %6d", "kills", figures.kills);
    for (const auto& [kind, count] : figures.killsByKind) std::printf("  %s %d", kind.c_str(), count);
    std::printf("\n  %-36s %6d\n", "continued in flight (documented)", figures.continuedInFlight);
    std::printf("  %-36s %6d\n", "continued before the move (documented)", figures.continuedBeforeMove);
    std::printf("  %-36s %6d\n", "processes begun again", figures.processesBegunAgain);
    std::printf("  %-36s %6d\n", "completions repeated", figures.completionsRepeated);
    std::printf("  %-36s %6d\n", "processes rolled back", figures.rollbacks);
    std::printf("  %-36s %6d\n", "rollbacks given up after two cut-offs", figures.rollbacksGivenUp);
    return missed ? 1 : 0;
}
