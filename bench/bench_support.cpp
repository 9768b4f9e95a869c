/*
 * Formats benchmark results, computes order statistics, reads size settings from the environment,
 * creates scratch folders and chooses processors. Print asks a filled-in figure for its value and
 * verdict, then writes a readable block and one line with bars between the fields. The same
 * rounding helper serves Print and FormatDuration. Choosing processors and pinning are separate
 * steps: a caller picks a pair, then pins each end of the transfer to its own half.
 */
#include "bench/bench_support.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

namespace vq::bench {

namespace {

// Keeps about three significant digits below 1000: 45.67 prints as 45.7 and 1.2345 as 1.23, while
// 1234.6 becomes 1235. The magnitude picks the format, so a negative value is rounded like its
// positive twin.
std::string Number(double value) {
    char text[64];
    const double magnitude = std::fabs(value);
    std::snprintf(text, sizeof text, magnitude >= 100 ? "%.0f" : magnitude >= 10 ? "%.1f" : "%.3g", value);
    return text;
}

} // namespace

void Print(const Figure& f) {
    const char* relation = f.goal == Goal::kAtMost ? "<=" : ">=";
    const char* verdict = f.Passed() ? "PASS" : "MISS";
    char value[32];
    char target[32];
    // With a baseline the value is a bare ratio; without one, value and target both carry the
    // unit.
    if (f.baseline > 0) {
        std::snprintf(value, sizeof value, "%.3f", f.Value());
        std::snprintf(target, sizeof target, "%s %.2f", relation, f.target);
        std::printf("%-58s %12s %-6s vs %12s %-6s ratio %7s  target %-8s %s\n", f.name.c_str(),
                    Number(f.measured).c_str(), f.unit.c_str(), Number(f.baseline).c_str(), f.unit.c_str(),
                    value, target, verdict);
        if (!f.baselineName.empty()) std::printf("    baseline: %s\n", f.baselineName.c_str());
    } else {
        std::snprintf(value, sizeof value, "%s %s", Number(f.measured).c_str(), f.unit.c_str());
        std::snprintf(target, sizeof target, "%s %s %s",
                      f.goal == Goal::kAtMost ? "<" : ">=", Number(f.target).c_str(), f.unit.c_str());
        std::printf("%-58s %12s %-6s %31s  target %-8s %s\n", f.name.c_str(), Number(f.measured).c_str(),
                    f.unit.c_str(), "", target, verdict);
    }
    if (!f.note.empty()) std::printf("    %s\n", f.note.c_str());
    std::printf("FIGURE|%s|%s|%s|%s\n", f.name.c_str(), value, target, verdict);
    // Flushed at once, because stdout is fully buffered when it goes to a pipe or a file.
    std::fflush(stdout);
}

double Median(std::vector<double> samples) { return Percentile(std::move(samples), 50); }

double Percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    // The median averages the two middle samples of an even count: 1, 2, 3, 10 gives 2.5, where
    // nearest rank would give 2.
    if (p == 50) {
        const std::size_t n = samples.size();
        return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
    }
    // Ranks count from 1: with 10 samples and p = 95, the rank is ceil(9.5) = 10, the largest
    // sample.
    const double rank = std::ceil(p / 100.0 * static_cast<double>(samples.size()));
    const auto index = static_cast<std::size_t>(std::clamp(rank, 1.0, static_cast<double>(samples.size())));
    return samples[index - 1];
}

std::uint64_t EnvSize(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (end == text) return fallback;
    std::uint64_t scale = 1;
    // Just the character after the digits sets the scale: 2M and 2MB both give 2097152, while 5x
    // gives the fallback.
    switch (*end) {
        case 'k':
        case 'K':
            scale = 1ull << 10;
            break;
        case 'm':
        case 'M':
            scale = 1ull << 20;
            break;
        case 'g':
        case 'G':
            scale = 1ull << 30;
            break;
        case '\0':
            break;
        default:
            return fallback;
    }
    return value * scale;
}

ScratchDir::ScratchDir(const std::string& prefix) {
    const char* base = std::getenv("VQ_BENCH_DIR");
    const std::filesystem::path root =
        base && *base ? std::filesystem::path(base) : std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto candidate =
            root / (prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000));
        std::error_code error;
        // True means the folder was newly created. An existing one leads to another random name,
        // so the destructor does not delete a folder that was there before.
        if (std::filesystem::create_directories(candidate, error)) {
            m_path = candidate;
            return;
        }
    }
    throw std::runtime_error("cannot create a scratch folder under " + root.string());
}

ScratchDir::~ScratchDir() {
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
}

CpuPair PickCpus() {
    const char* pin = std::getenv("VQ_BENCH_PIN");
    if (pin && std::string(pin) == "0") return {};
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
    // The last two the process may use.
    CpuPair cpus;
    // Scans from the highest number down: with processors 0 to 3 allowed, the client gets 3 and
    // the server 2.
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.server < 0; --cpu) {
        if (!CPU_ISSET(cpu, &allowed)) continue;
        if (cpus.client < 0)
            cpus.client = cpu;
        else
            cpus.server = cpu;
    }
    return cpus.server < 0 ? CpuPair{} : cpus;
}

void PinCurrentThread(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    ::sched_setaffinity(0, sizeof set, &set);
}

std::string Describe(const CpuPair& cpus) {
    if (cpus.server < 0) return "not pinned";
    return "server on processor " + std::to_string(cpus.server) + ", client on " +
           std::to_string(cpus.client);
}

std::string FormatDuration(double seconds) {
    if (seconds < 1e-6) return Number(seconds * 1e9) + " ns";
    if (seconds < 1e-3) return Number(seconds * 1e6) + " us";
    if (seconds < 1) return Number(seconds * 1e3) + " ms";
    return Number(seconds) + " s";
}

} // namespace vq::bench
