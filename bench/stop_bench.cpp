// Stop latency: a run waits out the one-hour retry period after a failed attempt; another thread
// calls Stop, and the time until Start returns on the run's thread is taken, over many runs.
//
// The wait is recognised by its trace record (the host tracer grants level 800 until then and
// 700 afterwards, so Stop itself runs at the product's level). Each run gets a new state machine
// over the same SQLite store, as at a service restart.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_programs.h"
#include "bench/bench_support.h"
#include "bench/tfu_bench_host.h"
#include "host/core/tracer.h"

namespace vq::bench {

namespace {

// Signals when the run starts a wait that is not the zero-length stop check.
class WaitWatcher final : public vq::host::TraceSink {
public:
    explicit WaitWatcher(vq::host::Tracer* tracer) : m_tracer(tracer) {}

    void Write(std::int32_t, std::string_view text) override {
        static constexpr std::string_view kWait = "vq::service::tfu::StateMachine::CheckNotStopping ";
        if (!text.starts_with(kWait) || text == std::string(kWait) + "0 ms") return;
        m_tracer->SetLevel(700);
        std::lock_guard lock(m_lock);
        m_waiting = true;
        m_changed.notify_all();
    }

    void Arm() {
        std::lock_guard lock(m_lock);
        m_waiting = false;
        m_tracer->SetLevel(800);
    }

    bool WaitUntilWaiting(std::chrono::milliseconds timeout) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, timeout, [&] { return m_waiting; });
    }

private:
    vq::host::Tracer* m_tracer;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_waiting = false;
};

} // namespace

int RunStop(int, char**) {
    const auto runs = static_cast<int>(EnvSize("VQ_BENCH_STOP_RUNS", 200));
    ScratchDir dir("vq-bench-stop");
    TfuBenchHost bench(dir.File("state.db"), dir.File("statistics.jsonl"), 700);
    vq::host::TfuHost& host = bench.Host();
    auto watcher = std::make_shared<WaitWatcher>(host.standard.tracer.Get());
    host.standard.tracer->AddSink(watcher);

    std::vector<double> untilStartReturns;
    std::vector<double> untilStopReturns;
    for (int run = -1; run < runs; ++run) { // run -1 makes the failed attempt that the others wait after
        auto machine = bench.CreateStateMachine();
        bench.AddActivity(machine.Get(), 10, zel::eUnspecified);
        watcher->Arm();
        zel::result_t started = zel::sOk;
        Clock::time_point returned;
        std::thread runner([&] {
            started = machine->Start();
            returned = Clock::now();
        });
        if (!watcher->WaitUntilWaiting(std::chrono::seconds(30))) {
            machine->Stop();
            runner.join();
            throw std::runtime_error("the run did not reach its retry wait");
        }
        // Let the run block in its wait before the stop arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto stop = Clock::now();
        const zel::result_t stopped = machine->Stop();
        const auto stopReturned = Clock::now();
        runner.join();
        if (stopped != zel::sOk || started != zel::eCancelled)
            throw std::runtime_error("unexpected results: Stop " + std::to_string(stopped) + ", Start " +
                                     std::to_string(started));
        if (run < 0) continue;
        untilStartReturns.push_back(std::chrono::duration<double>(returned - stop).count() * 1e3);
        untilStopReturns.push_back(std::chrono::duration<double>(stopReturned - stop).count() * 1e3);
    }

    std::printf("stop: %d runs, SQLite store in %s\n", runs, dir.Path().c_str());
    Figure median;
    median.name = "Stop during a one-hour retry wait until Start returns, median";
    median.measured = Median(untilStartReturns);
    median.unit = "ms";
    median.target = 5;
    Print(median);
    Figure p99 = median;
    p99.name = "Stop during a one-hour retry wait until Start returns, p99";
    p99.measured = Percentile(untilStartReturns, 99);
    p99.note = "until Stop itself returns: median " + FormatDuration(Median(untilStopReturns) / 1e3) +
               ", p99 " + FormatDuration(Percentile(untilStopReturns, 99) / 1e3);
    Print(p99);
    return 0;
}

} // namespace vq::bench
