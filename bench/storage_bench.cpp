// One complete attempt of a no-op activity on the SQLite store (a run of a one-activity process:
// every state write and flush it makes) against the same number of bare SQLite commits of the
// same state texts, with the store's durability settings, in the same folder.
//
// A first run with a counting storage in front of the store records what each flush makes
// durable; the timed runs then go without it. Attempt runs and bare commits alternate, and each
// side's figure is the median over the rounds.
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_programs.h"
#include "bench/bench_support.h"
#include "bench/tfu_bench_host.h"
#include "host/core/storage/forwarding_storage.h"
#include "vq/services/tfu/state.h"
#include "zel/services/storage.h"

namespace vq::bench {

namespace {

// The state machine's storage with a hook before every Flush; everything else goes straight on.
class FlushWatcher final : public vq::host::ForwardingStorage {
public:
    FlushWatcher(zel::IPersistentStorage* inner, std::function<void()> onFlush)
        : ForwardingStorage(zel::ComPtr<zel::IPersistentStorage>(inner)), m_onFlush(std::move(onFlush)) {}

    zel::result_t ZEL_CALL Flush() override {
        m_onFlush();
        return m_inner->Flush();
    }

private:
    std::function<void()> m_onFlush;
};

// What one flush of a run makes durable.
struct StoredState {
    std::uint32_t index = 0;
    bool rollingBack = false;
    std::string json;
};

void Check(int rc, sqlite3* db, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
        throw std::runtime_error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
}

// A plain SQLite file with the durability the store uses: WAL journal, synchronous=FULL, one
// transaction per commit.
class BareStore {
public:
    explicit BareStore(const std::string& path) {
        Check(sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), m_db,
              "open");
        Exec(
            "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
            "CREATE TABLE state(name TEXT PRIMARY KEY, idx INTEGER, rollingBack INTEGER, json BLOB);");
        Check(sqlite3_prepare_v2(m_db, "INSERT OR REPLACE INTO state VALUES('TfuDataNode', ?, ?, ?)", -1,
                                 &m_insert, nullptr),
              m_db, "prepare");
        Check(sqlite3_prepare_v2(m_db, "BEGIN IMMEDIATE", -1, &m_begin, nullptr), m_db, "prepare");
        Check(sqlite3_prepare_v2(m_db, "COMMIT", -1, &m_commit, nullptr), m_db, "prepare");
    }
    ~BareStore() {
        sqlite3_finalize(m_insert);
        sqlite3_finalize(m_begin);
        sqlite3_finalize(m_commit);
        sqlite3_close_v2(m_db);
    }

    void Commit(const StoredState& state) {
        Step(m_begin);
        sqlite3_bind_int64(m_insert, 1, state.index);
        sqlite3_bind_int(m_insert, 2, state.rollingBack ? 1 : 0);
        sqlite3_bind_blob64(m_insert, 3, state.json.data(), state.json.size(), SQLITE_STATIC);
        Step(m_insert);
        Step(m_commit);
    }

private:
    void Exec(const char* sql) { Check(sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr), m_db, sql); }
    void Step(sqlite3_stmt* statement) {
        const int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        Check(rc, m_db, "step");
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_insert = nullptr;
    sqlite3_stmt* m_begin = nullptr;
    sqlite3_stmt* m_commit = nullptr;
};

// User and system time of the calling thread, which makes the runs and the bare commits alike.
double ThreadCpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void RunOnce(vq::service::tfu::IStateMachine* machine) {
    const zel::result_t result = machine->Start();
    if (result != zel::sOk)
        throw std::runtime_error("a run of the no-op activity failed: " + std::to_string(result));
}

} // namespace

int RunStorage(int, char**) {
    const auto rounds = static_cast<int>(EnvSize("VQ_BENCH_STORAGE_ROUNDS", 100));
    ScratchDir dir("vq-bench-storage");
    TfuBenchHost bench(dir.File("state.db"), dir.File("statistics.jsonl"), 700);
    vq::host::TfuHost& host = bench.Host();

    // What the flushes of one run store, with a watcher in front of the real storage.
    std::vector<StoredState> flushes;
    bool recording = false;
    {
        auto watcher = vq::host::MakeObject<FlushWatcher>(host.storage.Get(), [&] {
            if (!recording) return;
            vq::service::tfu::State state;
            StoredState stored;
            if (host.ReadState(state) == zel::sOk)
                stored = {state.index, state.rollingBack, std::string(state.configuration.jsonData.view())};
            flushes.push_back(std::move(stored));
        });
        host.standard.locator->Replace(zel::IPersistentStorage::IID, watcher.Get());
        auto machine = bench.CreateStateMachine();
        bench.AddActivity(machine.Get(), 10, zel::sOk);
        RunOnce(machine.Get()); // the first run of a store has nothing stored yet
        recording = true;
        RunOnce(machine.Get());
        recording = false;
        host.standard.locator->Replace(zel::IPersistentStorage::IID, host.storage.Get());
    }
    if (flushes.empty()) throw std::runtime_error("a run flushed nothing");
    std::size_t bytes = 0;
    for (const auto& f : flushes) bytes += f.json.size();

    auto machine = bench.CreateStateMachine();
    bench.AddActivity(machine.Get(), 10, zel::sOk);
    RunOnce(machine.Get());
    BareStore bare(dir.File("bare.db"));
    for (const auto& f : flushes) bare.Commit(f); // warm: the file and its WAL exist

    std::vector<double> attempts;
    std::vector<double> commits;
    std::vector<double> ratios; // of the two sides of one round, which saw the same disk
    std::vector<double> attemptCpu;
    std::vector<double> commitCpu;
    for (int round = 0; round < rounds; ++round) {
        auto attempt = [&] {
            const double cpu = ThreadCpuSeconds();
            const auto start = Clock::now();
            RunOnce(machine.Get());
            attempts.push_back(SecondsSince(start));
            attemptCpu.push_back(ThreadCpuSeconds() - cpu);
        };
        auto bareCommits = [&] {
            const double cpu = ThreadCpuSeconds();
            const auto start = Clock::now();
            for (const auto& f : flushes) bare.Commit(f);
            commits.push_back(SecondsSince(start));
            commitCpu.push_back(ThreadCpuSeconds() - cpu);
        };
        // Alternating the order cancels a drift of the machine between the two.
        if (round % 2) {
            attempt();
            bareCommits();
        } else {
            bareCommits();
            attempt();
        }
        ratios.push_back(attempts.back() / commits.back());
    }

    // The same run without durability: what the run costs besides its commits.
    std::vector<double> memoryRuns;
    {
        TfuBenchHost memory(std::string(), dir.File("statistics-memory.jsonl"), 700);
        auto inMemory = memory.CreateStateMachine();
        memory.AddActivity(inMemory.Get(), 10, zel::sOk);
        RunOnce(inMemory.Get());
        for (int round = 0; round < rounds; ++round) {
            const auto start = Clock::now();
            RunOnce(inMemory.Get());
            memoryRuns.push_back(SecondsSince(start));
        }
    }

    std::printf("storage: %zu flushes per run (%zu bytes of state text in all), %d rounds, folder %s\n",
                flushes.size(), bytes, rounds, dir.Path().c_str());
    Figure figure;
    figure.name = "attempt of a no-op activity, SQLite store";
    figure.measured = Median(attempts) * 1e3;
    figure.baseline = Median(commits) * 1e3;
    figure.unit = "ms";
    figure.baselineName = std::to_string(flushes.size()) +
                          " bare SQLite commits of the same state texts (WAL, synchronous=FULL), same folder";
    figure.target = 1.2;
    figure.ratio = Median(ratios);
    figure.note =
        "medians over " + std::to_string(rounds) + " rounds, ratio of each round's pair; fastest attempt " +
        FormatDuration(*std::min_element(attempts.begin(), attempts.end())) + ", fastest bare " +
        FormatDuration(*std::min_element(commits.begin(), commits.end())) + "; CPU time of this thread " +
        FormatDuration(Median(attemptCpu)) + " and " + FormatDuration(Median(commitCpu)) +
        "; the same run on the in-memory store takes " + FormatDuration(Median(memoryRuns));
    Print(figure);
    return 0;
}

} // namespace vq::bench
