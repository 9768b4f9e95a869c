// Shared pieces of the benchmark programs: figures printed with their ratio and target, order
// statistics over samples, scratch folders and settings read from the environment.
//
// Every figure is a ratio taken side by side in one run (or, where the target is a time, the time
// itself). A figure line starts with "FIGURE" so that run.sh can gather them into one table.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vq::bench {

using Clock = std::chrono::steady_clock;

inline double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

enum class Goal {
    kAtMost,  // the ratio must not exceed the target
    kAtLeast, // the ratio must reach the target
};

struct Figure {
    std::string name;
    double measured = 0; // in `unit`
    double baseline = 0; // in `unit`; 0 when the target applies to `measured` itself
    std::string unit;    // "ns", "ms", "MiB/s", "MiB"...
    std::string baselineName;
    double target = 0;
    Goal goal = Goal::kAtMost;
    std::string note; // how it was taken, printed under the figure
    double ratio = 0; // when set (median of paired rounds), used instead of measured / baseline

    // The ratio, or measured alone when there is no baseline.
    double Value() const {
        if (ratio > 0) return ratio;
        return baseline > 0 ? measured / baseline : measured;
    }
    bool Passed() const { return goal == Goal::kAtMost ? Value() <= target : Value() >= target; }
};

// Prints the figure in a human form and as one "FIGURE|name|value|target|PASS" line.
void Print(const Figure& figure);

// The median and other order statistics of a sample (empty sample: 0).
double Median(std::vector<double> samples);
// Nearest-rank percentile, p in (0, 100].
double Percentile(std::vector<double> samples, double p);

// Unsigned number from the environment, with k/M/G suffixes (powers of 1024); `fallback` when
// the variable is unset or not a number.
std::uint64_t EnvSize(const char* name, std::uint64_t fallback);

// A fresh folder under VQ_BENCH_DIR (or the system's temporary folder), removed with its contents
// when the object goes.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix);
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Two processors for the two ends of a loopback transfer. Left to the scheduler, the sending and
// the receiving thread meet on one processor in some runs and not in others, and a transfer's
// time then varies by half; pinned, it varies by a few percent. Both -1 when VQ_BENCH_PIN=0 or
// when this process may use fewer than two processors.
struct CpuPair {
    int server = -1;
    int client = -1;
};
CpuPair PickCpus();
// Pins the calling thread (and the threads and processes it starts later); -1 does nothing.
void PinCurrentThread(int cpu);
std::string Describe(const CpuPair& cpus);

// "1.23 ms", "456 ns", "2.1 s" for a duration in seconds.
std::string FormatDuration(double seconds);

} // namespace vq::bench
