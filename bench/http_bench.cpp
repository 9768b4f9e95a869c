// Download figures over a loopback server that generates its bodies:
// - HttpFileDownloader over the reference host's libcurl client, in a child process of its own,
//   against the curl command line fetching the same URL into a file of the same folder;
// - the peak resident memory of the downloading child for a 1 MiB and for the large body (the
//   body streams to the file, so both should be the same);
// - the HTTP client's download with a progress callback against the same download without one.
// The large size is VQ_BENCH_DOWNLOAD_SIZE (default 1G; k, M and G suffixes).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/bench_programs.h"
#include "bench/bench_support.h"
#include "bench/loopback_server.h"
#include "host/core/host_object.h"
#include "host/core/http/http_services.h"
#include "host/core/standard_host.h"
#include "host/core/thread_pool.h"
#include "vq/services/http_client.h"
#include "vq/services/http_file_downloader.h"
#include "vq/services/trusted_time_provider.h"
#include "zel/module.h"
#include "zel/services/thread_pool.h"
#include "zel/system/utf.h"

// Both spawn calls below pass this on, so a child sees what was set with setenv before it, such as
// the WINEPREFIX that RunWinHttp fills in.
extern char** environ;

namespace vq::bench {

namespace {

// The small body of the memory figure: its peak is the baseline that the large body's peak is
// divided by.
constexpr std::uint64_t kSmallSize = 1 << 20;
constexpr std::uint64_t kWarmUpSize = 1024;

double MiB(std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// The host services a download takes: tracer at the product's level, a thread pool, both HTTP
// client families, the trusted time source, and the library's trusted time provider.
struct HttpHost {
    // The order matters: the locator has to hold the pool and the HTTP services before the
    // library's time provider is created from it. The provider is then added to the same locator,
    // where the library's other objects can find it. A step that fails throws, so a constructed
    // host is complete.
    HttpHost() {
        vq::host::StandardHostOptions options;
        options.traceLevel = 700;
        options.recordInMemory = false;
        standard = vq::host::MakeStandardHost(options);
        zel::result_t result = zel::sOk;
        pool = vq::host::ThreadPool::Create(2, &result);
        if (!pool) throw std::runtime_error("cannot start the thread pool");
        standard.locator->Add(zel::IThreadPool::IID, pool.Get());
        http = vq::host::http::AddHttpServices(*standard.locator, standard.tracer.Get());
        zel::ComPtr<zel::IObjectFactory> factory;
        zel::ComPtr<zel::IObject> timeProvider;
        using vq::services::trusted_time_provider::ITrustedTimeProvider;
        if (zelGetObjectFactory(standard.Locator(),
                                vq::services::trusted_time_provider::kTrustedTimeProviderClassId,
                                factory.Ref()) != zel::sOk ||
            factory->CreateInstance(standard.Locator(), ITrustedTimeProvider::IID, timeProvider.RefVoid()) !=
                zel::sOk)
            throw std::runtime_error("cannot create the trusted time provider");
        standard.locator->Add(ITrustedTimeProvider::IID, timeProvider.Get());
    }
    ~HttpHost() {
        // The library's object goes before the services it uses.
        standard.locator->Remove(vq::services::trusted_time_provider::ITrustedTimeProvider::IID);
    }

    // Members go in reverse order after the destructor's body: the HTTP services first, then the
    // pool, then the standard host with its locator and tracer. Keep `standard` first, as the
    // other two are set up with its locator in place.
    vq::host::StandardHost standard;
    zel::ComPtr<vq::host::ThreadPool> pool;
    vq::host::http::HttpServices http;
};

// Waits for one completion and keeps its result.
class Completion {
public:
    // The result is stored with a flag, so a completion that arrives before Wait is called is not
    // lost. Notifying under the lock keeps the waiter from returning, and perhaps dropping this
    // object, while notify_all is still running.
    void Done(zel::result_t result) {
        std::lock_guard lock(m_lock);
        m_result = result;
        m_done = true;
        m_changed.notify_all();
    }
    zel::result_t Wait() {
        // The predicate covers both a spurious wake-up and a Done that came first. Clearing the
        // flag afterwards lets the same object wait for a further completion.
        std::unique_lock lock(m_lock);
        m_changed.wait(lock, [&] { return m_done; });
        m_done = false;
        return m_result;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    zel::result_t m_result = zel::eUnexpected;
};

class FileCallback final : public vq::host::HostObject<vq::services::IHttpFileDownloaderCallback> {
public:
    zel::result_t ZEL_CALL OnDownloadCompleted(const zel::types::wstring_t&, zel::result_t result) override {
        completion.Done(result);
        return zel::sOk;
    }
    Completion completion;
};

// Downloads `url` into the new file `path` through the library's HttpFileDownloader; the time
// from the call to the completion, or a negative value on failure.
double DownloadFile(vq::services::IHttpFileDownloader* downloader, const std::string& url,
                    const std::string& path) {
    // The callback is held here until Wait has returned, and the strings are converted before the
    // clock starts. A call that is refused at once and a download that completes with an error
    // both give -1, so callers test for a negative time only.
    auto callback = vq::host::MakeObject<FileCallback>();
    const zel::types::wstring_t wideUrl(zel::system::Utf8ToUtf16(url));
    const zel::types::wstring_t widePath(zel::system::Utf8ToUtf16(path));
    const auto start = Clock::now();
    if (downloader->DownloadFile(wideUrl, widePath, callback.Get(), nullptr, nullptr) != zel::sOk) return -1;
    const zel::result_t result = callback->completion.Wait();
    const double seconds = SecondsSince(start);
    return result == zel::sOk ? seconds : -1;
}

struct ChildRun {
    // From just before the spawn until the child has been reaped, so it includes process start,
    // any warm-up and tear-down. The throughput figures use transferSeconds instead.
    double wallSeconds = 0;
    // RunChild leaves this at 0; LibraryDownload and CurlDownload fill it from the number the
    // child prints on its standard output.
    double transferSeconds = 0; // as the child measured it
    double peakMiB = 0;         // ru_maxrss
    double cpuSeconds = 0;      // user and system time
};

// Runs the program with its arguments, its stdout into `output`; throws unless it exits with 0.
ChildRun RunChild(const std::vector<std::string>& arguments, std::string* output) {
    // Only standard output is redirected; the child's error messages go where this process's own
    // do. Both ends are close-on-exec, and the dup2 in the child yields a descriptor without that
    // flag, so just the standard output copy survives the exec.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    // The pointers refer to the strings in `arguments`, which outlive the spawn; the cast is there
    // because the spawn interface takes non-const pointers.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = Clock::now();
    // The "p" variant searches PATH, which finds "curl" and "wine"; a path with a slash, such as
    // the one from SelfPath, is used as it stands. The error comes back as the return value, not
    // through errno.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    output->clear();
    char buffer[4096];
    // Reads to the end of the output before waiting: a child that filled the pipe would otherwise
    // block while this process waited for its exit. The end is only seen because this process
    // closed its own copy of the write end above.
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output->append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child. RUSAGE_CHILDREN would give the largest peak among
    // all children reaped so far, so a 1 MiB run after a large one could not be told apart.
    while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    ChildRun run;
    run.wallSeconds = SecondsSince(start);
    // Linux gives ru_maxrss in KiB: 20480 becomes 20 MiB.
    run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    run.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A child ended by a signal counts as failed too. The usage figures of a failed run are
    // dropped with the exception.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(arguments[0] + " failed: " + *output);
    return run;
}

// Reads the link rather than argv[0], so the children run this same executable whatever the
// current folder or PATH is.
std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

// The loopback server in a process of its own (vq_bench serve), so that the CPU time of this
// process is the client's alone. It serves until its standard input closes.
class ServerProcess {
public:
    // cpu: the processor the server runs on, or -1 for any.
    explicit ServerProcess(int cpu) {
        // Close-on-exec: no other child keeps the server's input open (dup2 clears the flag).
        int input[2], output[2];
        // `input` carries nothing; its closing is the signal to stop. `output` carries one line,
        // the server's port.
        if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        if (::pipe2(output, O_CLOEXEC) != 0) {
            ::close(input[0]);
            ::close(input[1]);
            throw std::runtime_error("pipe failed");
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        const std::string self = SelfPath();
        const std::string cpuText = std::to_string(cpu);
        char* argv[] = {const_cast<char*>(self.c_str()), const_cast<char*>("serve"),
                        const_cast<char*>(cpuText.c_str()), nullptr};
        // The processor number travels as text, and RunServe turns it back into a number; "-1"
        // leaves the server unpinned.
        const int spawned = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        char line[32] = {};
        // Blocks until the server has printed its port, by which time it is listening, so no retry
        // is needed before the first request. If the server exits early the read returns 0,
        // because this process no longer holds the write end. One byte of the buffer is kept for
        // the terminator.
        const ssize_t got = spawned == 0 ? ::read(output[0], line, sizeof line - 1) : -1;
        ::close(output[0]);
        m_port = got > 0 ? std::strtoul(line, nullptr, 10) : 0;
        if (m_port == 0) {
            // The destructor does not run for an object whose constructor throws, so the pipe and
            // the child have to be released here.
            Stop();
            throw std::runtime_error("the server process did not start");
        }
    }
    ~ServerProcess() { Stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The size in the path is all the server needs to make the body: 1024 gives "/bytes/1024".
    std::string Url(std::uint64_t size) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + "/bytes/" + std::to_string(size);
    }

private:
    // Closing the pipe must come before the wait: the server only leaves its read loop at the end
    // of its input, and waiting first would never return. Both members are reset, so a second call
    // does nothing.
    void Stop() {
        if (m_input >= 0) ::close(m_input);
        m_input = -1;
        if (m_pid > 0) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
        m_pid = 0;
    }

    pid_t m_pid = 0;
    int m_input = -1;
    unsigned long m_port = 0;
};

// One library download in a fresh process, so that its peak memory and CPU time belong to this
// transfer and its warm-up alone. The warm-up URL points to the same server with a 1 KiB body.
ChildRun LibraryDownload(const ServerProcess& server, std::uint64_t size, const std::string& path) {
    std::string output;
    ChildRun run =
        RunChild({SelfPath(), "download-child", server.Url(size), path, server.Url(kWarmUpSize)}, &output);
    // The child prints the seconds and a newline; strtod stops at the newline.
    run.transferSeconds = std::strtod(output.c_str(), nullptr);
    // Checked and removed here, as curl's file is: neither child pays for it.
    const bool complete = FileHoldsBody(path, size);
    // Removed before the result is tested, so a failed check leaves no large file behind and the
    // next round starts by creating the file again.
    std::filesystem::remove(path);
    if (!complete) throw std::runtime_error("the library's file does not hold the body");
    return run;
}

ChildRun CurlDownload(const ServerProcess& server, std::uint64_t size, const std::string& path) {
    std::string output;
    // --noproxy "*" keeps proxy settings in the environment from diverting the loopback request.
    // The body goes to the file, so standard output holds just the time written by -w. Without -f
    // curl exits with 0 on an HTTP error as well; the check of the file is what catches that.
    ChildRun run = RunChild(
        {"curl", "-sS", "--noproxy", "*", "-o", path, "-w", "%{time_total}", server.Url(size)}, &output);
    run.transferSeconds = std::strtod(output.c_str(), nullptr);
    const bool complete = FileHoldsBody(path, size);
    std::filesystem::remove(path);
    if (!complete) throw std::runtime_error("curl's file does not hold the body");
    return run;
}

// A stream that keeps nothing: the progress figure measures the client, not a disk.
class DiscardStream final : public vq::host::HostObject<zel::IIO> {
public:
    // Reports the end of the stream at once: nothing is stored that could be read back.
    zel::result_t ZEL_CALL Read(void*, std::uint32_t, std::uint32_t* read) override {
        if (read) *read = 0;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Write(const void*, std::uint32_t count, std::uint32_t* written) override {
        // Relaxed is enough for a plain count, as no other data is published through it.
        bytes.fetch_add(count, std::memory_order_relaxed);
        if (written) *written = count;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Seek(std::uint32_t, std::int64_t, std::uint64_t* position) override {
        // The requested move is ignored and the position stays at the number of bytes written,
        // since the stream only grows at its end.
        if (position) *position = bytes.load();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL GetPosition(std::uint64_t* position) override {
        *position = bytes.load();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL GetSize(std::uint64_t* size) override {
        *size = bytes.load();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL SetSize(std::uint64_t) override { return zel::sOk; }
    zel::result_t ZEL_CALL Flush() override { return zel::sOk; }

    // The total written so far, which also serves as position and size. RunProgress compares it
    // with the expected body size to tell whether the transfer was complete.
    std::atomic<std::uint64_t> bytes{0};
};

class ProgressCallback final : public vq::host::HostObject<vq::service::http::ICallback> {
public:
    zel::result_t ZEL_CALL OnComplete(zel::result_t result,
                                      const vq::service::http::ResponseInfo* response) override {
        // A finished exchange is not enough: a 404 that arrives intact would come with a success
        // code, and is turned into eUnexpected here. A failure code is passed on unchanged,
        // whatever the response says.
        completion.Done(ZEL_SUCCEEDED(result) && response && response->statusCode != 200 ? zel::eUnexpected
                                                                                         : result);
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnProgress(std::uint64_t, std::uint64_t, std::uint32_t) override {
        reports.fetch_add(1, std::memory_order_relaxed);
        return zel::sOk;
    }
    Completion completion;
    std::atomic<std::uint32_t> reports{0};
};

// User and system time of all threads of this process, so the difference of two calls includes
// work done on the client's own threads. The server runs in another process and is not counted.
double CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

} // namespace

// Standard output is reserved for the time, which the parent parses; messages go to standard
// error. Exit code 2 means wrong arguments and 1 a failed step, and RunChild throws on either.
int RunDownloadChild(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: download-child <url> <path> <warm-up url>\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::string path = argv[2];
    double seconds = -1;
    {
        // The host is declared before the factory and the downloader, so these are released first,
        // while the services they were given still exist. The scope ends before the time is
        // printed, which puts tear-down outside the transfer time but inside the process's wall
        // and CPU time.
        HttpHost host;
        zel::ComPtr<zel::IObjectFactory> factory;
        zel::ComPtr<vq::services::IHttpFileDownloader> downloader;
        if (zelGetObjectFactory(host.standard.Locator(), vq::services::kHttpFileDownloaderClassId,
                                factory.Ref()) != zel::sOk ||
            factory->CreateInstance(host.standard.Locator(), vq::services::IHttpFileDownloader::IID,
                                    downloader.RefVoid()) != zel::sOk) {
            std::fprintf(stderr, "cannot create the downloader\n");
            return 1;
        }
        // The first download loads the machine's root certificates into the client: not part of
        // the transfer being measured.
        const std::string warmUp = path + ".warm-up";
        // Written beside the real target, under another name, so that the measured download still
        // creates a new file.
        if (DownloadFile(downloader.Get(), argv[3], warmUp) < 0) {
            std::fprintf(stderr, "the warm-up download failed\n");
            return 1;
        }
        std::filesystem::remove(warmUp);
        // Must use the same downloader as the warm-up, or the one-time work would fall into the
        // measured time again.
        seconds = DownloadFile(downloader.Get(), url, path);
    }
    if (seconds < 0) {
        std::fprintf(stderr, "the download failed\n");
        return 1;
    }
    std::printf("%.6f\n", seconds);
    return 0;
}

int RunServe(int argc, char** argv) {
    if (argc > 1) PinCurrentThread(std::atoi(argv[1])); // before the server's threads start
    LoopbackServer server;
    std::printf("%u\n", static_cast<unsigned>(server.Port()));
    // Standard output is a pipe here and therefore fully buffered. Without the flush the port
    // would stay in the buffer, with the parent blocked reading it and this process blocked
    // reading its input.
    std::fflush(stdout);
    char byte;
    // Bytes that arrive are ignored; only the end of the input ends the loop. Returning then
    // destroys the server, which stops its threads.
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}

int RunDownload(int, char**) {
    const std::uint64_t size = EnvSize("VQ_BENCH_DOWNLOAD_SIZE", 1ull << 30);
    const auto rounds = static_cast<int>(EnvSize("VQ_BENCH_DOWNLOAD_ROUNDS", 5));
    ScratchDir dir("vq-bench-download");
    const CpuPair cpus = PickCpus();
    ServerProcess server(cpus.server);
    PinCurrentThread(cpus.client); // the downloading children start with this thread's processors

    std::vector<double> ours, curl, oursPeak, curlPeak, oursWall, curlWall, oursCpu, curlCpu;
    for (int round = 0; round < rounds; ++round) {
        ChildRun a, b;
        // Alternating the order cancels a drift of the machine between the two.
        if (round % 2) {
            b = CurlDownload(server, size, dir.File("curl.bin"));
            a = LibraryDownload(server, size, dir.File("library.bin"));
        } else {
            a = LibraryDownload(server, size, dir.File("library.bin"));
            b = CurlDownload(server, size, dir.File("curl.bin"));
        }
        // Uses the time each side measured itself, which leaves out process start: 1024 MiB in 0.5
        // s is 2048 MiB/s.
        ours.push_back(MiB(size) / a.transferSeconds);
        curl.push_back(MiB(size) / b.transferSeconds);
        oursPeak.push_back(a.peakMiB);
        curlPeak.push_back(b.peakMiB);
        oursWall.push_back(a.wallSeconds);
        curlWall.push_back(b.wallSeconds);
        oursCpu.push_back(a.cpuSeconds);
        curlCpu.push_back(b.cpuSeconds);
    }
    // The same two children with a 1 MiB body. Just the peaks are kept, so the order of the two
    // within a round is not alternated here.
    std::vector<double> smallPeak, curlSmallPeak;
    for (int round = 0; round < rounds; ++round) {
        smallPeak.push_back(LibraryDownload(server, kSmallSize, dir.File("library-small.bin")).peakMiB);
        curlSmallPeak.push_back(CurlDownload(server, kSmallSize, dir.File("curl-small.bin")).peakMiB);
    }

    std::printf("download: %.0f MiB body, %d rounds, files in %s; %s\n", MiB(size), rounds,
                dir.Path().c_str(), Describe(cpus).c_str());
    // Other work on a shared machine only slows a transfer down: the fastest of each side is the
    // steadiest comparison.
    Figure throughput;
    throughput.name = "download throughput, HttpFileDownloader over libcurl host";
    // The largest throughput is the fastest transfer. The two maxima may come from different
    // rounds, unlike the paired ratios of RunProgress.
    throughput.measured = *std::max_element(ours.begin(), ours.end());
    throughput.baseline = *std::max_element(curl.begin(), curl.end());
    throughput.unit = "MiB/s";
    throughput.baselineName = "curl command line, same URL, same folder";
    throughput.goal = Goal::kAtLeast;
    // With 950 against curl's 1000 MiB/s the value is 0.95 and the figure passes; with 850 it is
    // 0.85 and it does not.
    throughput.target = 0.9;
    char medians[96];
    std::snprintf(medians, sizeof medians, "%.0f and %.0f MiB/s", Median(ours), Median(curl));
    throughput.note = "fastest of " + std::to_string(rounds) +
                      " transfers each, from the request to the completion (after one small warm-up "
                      "download); medians " +
                      medians + "; whole child processes " + FormatDuration(Median(oursWall)) + " (CPU " +
                      FormatDuration(Median(oursCpu)) + ") and " + FormatDuration(Median(curlWall)) +
                      " (CPU " + FormatDuration(Median(curlCpu)) + ") for curl";
    Print(throughput);

    // The goal stays at its default, kAtMost. Peaks of 21 and 20 MiB give 1.05 and pass; a client
    // that held the whole body in memory would land far above 1.1.
    Figure memory;
    memory.name = "peak RSS of the downloading process, large / 1 MiB body";
    memory.measured = Median(oursPeak);
    memory.baseline = Median(smallPeak);
    memory.unit = "MiB";
    memory.baselineName = "the same process downloading 1 MiB";
    memory.target = 1.1;
    // curl's peaks are printed for orientation and do not enter the ratio.
    char curlNote[128];
    std::snprintf(curlNote, sizeof curlNote, "curl for comparison: %.1f MiB (large) and %.1f MiB (1 MiB)",
                  Median(curlPeak), Median(curlSmallPeak));
    memory.note = curlNote;
    Print(memory);
    // A missed target shows in the printed figure, not in the exit code; failed transfers leave by
    // exception instead.
    return 0;
}

// The host's WinHTTP engine (bench/windows/winhttp_download.exe under Wine) against the curl
// command line on the same loopback URL, each timed from the request to the end of the transfer.
int RunWinHttp(int, char**) {
    const std::uint64_t size = EnvSize("VQ_BENCH_DOWNLOAD_SIZE", 1ull << 30);
    const auto rounds = static_cast<int>(EnvSize("VQ_BENCH_WINHTTP_ROUNDS", 3));
    // Drops the program's name and two folders: /w/build/x/bench/vq_bench leads to /w/build, and
    // so to /w/build/windows.
    const std::filesystem::path windowsBuild =
        std::filesystem::path(SelfPath()).parent_path().parent_path().parent_path() / "windows";
    // Replaces the path of the program alone; the Wine prefix is still looked for under the build
    // folder unless WINEPREFIX is already set.
    const char* program = std::getenv("VQ_WINHTTP_DOWNLOAD");
    const std::string exe =
        program != nullptr ? program : (windowsBuild / "bench/windows/winhttp_download.exe").string();
    if (!std::filesystem::exists(exe))
        throw std::runtime_error(
            exe + " is missing: build it with cmake --build --preset windows --target winhttp_download");
    // The test runs' prefix when there is one; Wine makes the folder on first use otherwise.
    const std::string prefix = (windowsBuild / "wineprefix").string();
    ::setenv("WINEPREFIX", prefix.c_str(), 0);
    ::setenv("WINEDEBUG", "-all", 0);
    ScratchDir dir("vq-bench-winhttp");
    const CpuPair cpus = PickCpus();
    ServerProcess server(cpus.server);
    PinCurrentThread(cpus.client);

    std::vector<double> ours, curl;
    for (int round = 0; round < rounds; ++round) {
        const std::string path = dir.File("winhttp.bin");
        auto winhttp = [&] {
            std::string output;
            // Wine maps drive Z: to the root of the file system, so "Z:" before an absolute path
            // names the same file on both sides. The returned ChildRun is not used, because its
            // times include starting Wine.
            RunChild({"wine", exe, server.Url(size), "Z:" + path, server.Url(kWarmUpSize)}, &output);
            const double seconds = std::strtod(output.c_str(), nullptr);
            const bool complete = FileHoldsBody(path, size);
            std::filesystem::remove(path);
            // strtod gives 0 for output that holds no number, so this test also guards the
            // division below.
            if (!complete || seconds <= 0)
                throw std::runtime_error("the WinHTTP download does not hold the body");
            ours.push_back(MiB(size) / seconds);
        };
        auto byCurl = [&] {
            curl.push_back(MiB(size) / CurlDownload(server, size, dir.File("curl.bin")).transferSeconds);
        };
        if (round % 2) {
            byCurl();
            winhttp();
        } else {
            winhttp();
            byCurl();
        }
    }
    // The prefix is read back from the environment, since a value set by the caller takes
    // precedence over the default.
    std::printf("winhttp: %.0f MiB body, %d rounds, files in %s; %s; WINEPREFIX %s\n", MiB(size), rounds,
                dir.Path().c_str(), Describe(cpus).c_str(), std::getenv("WINEPREFIX"));
    Figure throughput;
    throughput.name = "download throughput, host WinHTTP engine under Wine";
    throughput.measured = *std::max_element(ours.begin(), ours.end());
    throughput.baseline = *std::max_element(curl.begin(), curl.end());
    throughput.unit = "MiB/s";
    throughput.baselineName = "curl command line, same loopback URL";
    throughput.goal = Goal::kAtLeast;
    throughput.target = 0.8;
    char medians[96];
    std::snprintf(medians, sizeof medians, "%.0f and %.0f MiB/s", Median(ours), Median(curl));
    throughput.note = "fastest of " + std::to_string(rounds) +
                      " transfers each into a file, from the request to the completion (WinHTTP after one "
                      "small warm-up download in the same process); medians " +
                      medians + "; Wine's WinHTTP hands the body over in pieces of about 8 KiB";
    Print(throughput);
    return 0;
}

int RunProgress(int, char**) {
    const std::uint64_t size = EnvSize("VQ_BENCH_DOWNLOAD_SIZE", 1ull << 30);
    const auto rounds = static_cast<int>(EnvSize("VQ_BENCH_PROGRESS_ROUNDS", 9));
    const CpuPair cpus = PickCpus();
    ServerProcess server(cpus.server);
    PinCurrentThread(cpus.client); // before the host's and the client's threads start
    HttpHost host;
    // The parameters refer to the host's locator, so `host` has to outlive the objects created
    // from it; being declared earlier, it is destroyed after them.
    zel::ObjectCreationParameters parameters{host.standard.Locator(), nullptr};
    zel::ComPtr<zel::IObject> object;
    zel::ComPtr<vq::service::http::IClientFactory> factory;
    zel::ComPtr<vq::service::http::IClient> client;
    // Evaluated from left to right, stopping at the first failure, so each step only uses an
    // object the step before has produced.
    if (zelCreateObject(vq::service::http::kClientFactoryClassId, &parameters, object.Ref()) != zel::sOk ||
        object.QueryInterface(factory.Ref()) != zel::sOk ||
        factory->CreateClient(nullptr, client.Ref()) != zel::sOk)
        throw std::runtime_error("cannot create the HTTP client");
    const zel::types::string_t url(server.Url(size));
    const vq::service::http::RequestParams request;

    struct Sample {
        double seconds;
        double cpuSeconds;
    };
    std::uint32_t reports = 0;
    // One download into a discarding stream, with or without a progress callback.
    auto download = [&](bool withCallback) {
        auto stream = vq::host::MakeObject<DiscardStream>();
        // Without a callback the pointer stays null and is passed on as such, which is the case
        // the figure compares against.
        auto callback =
            withCallback ? vq::host::MakeObject<ProgressCallback>() : zel::ComPtr<ProgressCallback>();
        zel::ComPtr<zel::IAsyncOperationController> controller;
        const double cpu = CpuSeconds();
        const auto start = Clock::now();
        if (client->DownloadAsync(url, stream.Get(), request, callback.Get(), controller.Ref()) != zel::sOk)
            throw std::runtime_error("the download did not start");
        // Waits for the operation first and then for OnComplete, so a run with a callback is timed
        // until its completion has been delivered. A run without one has no result to ask for; the
        // byte count below decides whether it succeeded.
        controller->Wait();
        const zel::result_t result = callback ? callback->completion.Wait() : zel::sOk;
        // Taken before the checks and the release of the stream, so neither is part of the sample.
        const Sample sample{SecondsSince(start), CpuSeconds() - cpu};
        if (result != zel::sOk || stream->bytes.load() != size)
            throw std::runtime_error("the download failed");
        if (callback) reports += callback->reports.load();
        return sample;
    };

    // The result is thrown away; otherwise the first measured round would carry the cost of
    // connecting.
    download(false); // the connection and the client's first request
    std::vector<double> with, without, withCpu, withoutCpu, ratios;
    for (int round = 0; round < rounds; ++round) {
        Sample a, b;
        if (round % 2) {
            a = download(true);
            b = download(false);
        } else {
            b = download(false);
            a = download(true);
        }
        with.push_back(a.seconds);
        without.push_back(b.seconds);
        withCpu.push_back(a.cpuSeconds);
        withoutCpu.push_back(b.cpuSeconds);
        // Both halves of a ratio come from neighbouring runs, so a slow spell that covers a whole
        // round largely cancels out.
        ratios.push_back(a.seconds / b.seconds);
    }

    std::printf(
        "progress: %.0f MiB body, %d rounds, %u progress reports in all (one a second and one at the "
        "end); %s\n",
        MiB(size), rounds, reports, Describe(cpus).c_str());
    Figure figure;
    figure.name = "HTTP client download with a progress callback";
    figure.measured = Median(with) * 1e3;
    figure.baseline = Median(without) * 1e3;
    figure.unit = "ms";
    figure.baselineName = "the same download without a callback (into a discarding stream)";
    figure.target = 1.05;
    // Takes precedence over measured / baseline in Figure::Value. With pairs of 100/100, 220/200
    // and 309/300 ms the ratios are 1.0, 1.1 and 1.03, so the value is 1.03 and passes, though the
    // medians shown, 220 and 200, would give 1.1.
    figure.ratio = Median(ratios);
    figure.note = "medians over " + std::to_string(rounds) +
                  " rounds, ratio of each round's pair; CPU time of the client process " +
                  FormatDuration(Median(withCpu)) + " and " + FormatDuration(Median(withoutCpu));
    Print(figure);
    return 0;
}

} // namespace vq::bench
