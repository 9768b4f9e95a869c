// vq_bench <group> [options]: runs one group of figures. bench/run.sh runs them all.
#include <cstdio>
#include <cstring>
#include <exception>

#include "bench/bench_programs.h"

namespace {

// Matches the first argument by exact name against a fixed table and hands that group the rest of
// the command line. The group's return value becomes the exit status.
struct Group {
    const char* name;
    int (*run)(int, char**);
    const char* help;
};

constexpr Group kGroups[] = {
    {"micro", vq::bench::RunMicro,
     "trace records, reference counting, node read and write (Google Benchmark flags)"},
    {"storage", vq::bench::RunStorage, "one attempt on the SQLite store against bare SQLite commits"},
    {"stop", vq::bench::RunStop, "Stop during a one-hour retry wait until Start returns"},
    {"download", vq::bench::RunDownload, "HttpFileDownloader against the curl command line, peak memory"},
    {"progress", vq::bench::RunProgress, "HTTP client download with a progress callback against one without"},
    {"winhttp", vq::bench::RunWinHttp, "the host's WinHTTP engine under Wine against the curl command line"},
    {"download-child", vq::bench::RunDownloadChild, nullptr},
    {"serve", vq::bench::RunServe, nullptr},
};

// A row with null help can still be run but is left out of this list. The status 2 differs from
// the 1 that main returns for an exception.
int Usage() {
    std::fprintf(stderr, "usage: vq_bench <group> [options]\n");
    for (const Group& g : kGroups)
        if (g.help) std::fprintf(stderr, "  %-10s %s\n", g.name, g.help);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    for (const Group& g : kGroups) {
        if (std::strcmp(argv[1], g.name) != 0) continue;
        // Catching here also guarantees that the group's local objects are destroyed, which C++
        // does not promise for an uncaught exception. The program then ends with one line on
        // stderr.
        try {
            // The group sees its own name as argv[0].
            return g.run(argc - 1, argv + 1);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "vq_bench %s: %s\n", g.name, e.what());
            return 1;
        }
    }
    return Usage();
}
