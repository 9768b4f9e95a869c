// A download killed at 90% and continued by a new process, as zelhost's download activity does it
// (the part file, its identity beside it, Range and If-Range through the library's HTTP client):
// - the body bytes the server sends again, as a share of the file: what was in flight when the
//   process died (the server's count of bytes sent over both processes, less the file's size);
// - the resumed process's transfer against a full one of the same body, timed inside each.
// The server sends at VQ_BENCH_RESUME_RATE (default 200M a second), as a network slower than the
// client does: at loopback speed the client falls behind and the kernel's socket buffers (several
// MiB) are in flight whatever the client does; one more round at that speed is shown beside it.
// The size is VQ_BENCH_RESUME_SIZE (default 256M); VQ_BENCH_RESUME_ROUNDS rounds (default 3).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_programs.h"
#include "bench/bench_support.h"
#include "bench/loopback_server.h"
#include "host/core/host_object.h"
#include "host/core/http/http_services.h"
#include "host/core/standard_host.h"
#include "host/core/thread_pool.h"
#include "host/demo/resumable_download.h"
#include "vq/services/http_client.h"
#include "zel/module.h"

// Starts copies of its own executable as download clients against a server object the parent owns.
// A round runs one full download, then kills a second one at nine tenths and lets a third finish
// from what is left on disk. The part file carries the state from one process to the next, a line
// on the child's stdout brings back its offset and time, and the server's running count gives the
// bytes sent. The part file has to be discarded before a download that should begin at 0 and left
// alone between kill and resume.
extern char** environ;

namespace vq::bench {

namespace {

namespace http = vq::service::http;

// Appends to the part file the download began.
class FileSink final : public vq::host::HostObject<zel::IIO> {
public:
    // Takes over the descriptor: the destructor closes it, so the caller must not.
    explicit FileSink(int fd) : m_fd(fd) {}
    ~FileSink() override { ::close(m_fd); }
    zel::result_t ZEL_CALL Read(void*, std::uint32_t, std::uint32_t* read) override {
        if (read) *read = 0;
        return zel::eNotSupported;
    }
    // Loops because write() may accept only part of the buffer. An interrupted call is repeated;
    // any other error, or a write of nothing, is reported as eOutOfSpace and leaves the written
    // count unset, although earlier pieces may already be in the file.
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        const char* data = static_cast<const char*>(buffer);
        std::uint32_t done = 0;
        while (done < count) {
            const ssize_t n = ::write(m_fd, data + done, count - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return zel::eOutOfSpace;
            done += static_cast<std::uint32_t>(n);
        }
        if (written) *written = done;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Seek(std::uint32_t, std::int64_t, std::uint64_t*) override {
        return zel::eNotSupported;
    }
    // The sink only moves forward and can neither seek nor truncate, so one descriptor offset
    // serves as both position and size.
    zel::result_t ZEL_CALL GetPosition(std::uint64_t* position) override { return GetSize(position); }
    zel::result_t ZEL_CALL GetSize(std::uint64_t* size) override {
        const off_t end = ::lseek(m_fd, 0, SEEK_CUR);
        if (size) *size = end < 0 ? 0 : static_cast<std::uint64_t>(end);
        return zel::sOk;
    }
    zel::result_t ZEL_CALL SetSize(std::uint64_t) override { return zel::eNotSupported; }
    // Nothing is buffered here: write() has already handed the bytes to the kernel, so they
    // outlive a SIGKILL of this process. The kill measurement depends on that.
    zel::result_t ZEL_CALL Flush() override { return zel::sOk; }

private:
    const int m_fd;
};

// Turns the asynchronous completion into something the child's main function can block on. The
// lock covers result, status and headers together, so the waiting side sees them as one answer.
class Callback final : public vq::host::HostObject<http::ICallback> {
public:
    zel::result_t ZEL_CALL OnComplete(zel::result_t result, const http::ResponseInfo* response) override {
        std::lock_guard lock(m_lock);
        m_result = result;
        if (response) {
            m_status = response->statusCode;
            m_headers = response->headers;
        }
        m_done = true;
        m_changed.notify_all();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnProgress(std::uint64_t, std::uint64_t, std::uint32_t) override {
        return zel::sOk;
    }

    // True when the answer is the rest of the body from `offset` (or all of it from 0).
    bool Wait(std::uint64_t offset, std::uint64_t size) {
        std::unique_lock lock(m_lock);
        // The flag is tested under the lock, so a completion that arrives before this call is not
        // missed. There is no timeout.
        m_changed.wait(lock, [&] { return m_done; });
        if (ZEL_FAILED(m_result)) return false;
        return offset == 0 ? m_status == 200
                           : vq::host::demo::AnswerContinues(m_status, m_headers, offset, size);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    zel::result_t m_result = zel::eUnexpected;
    std::uint16_t m_status = 0;
    zel::types::vector_t<http::HeaderPair> m_headers;
};

// Starts the program with its stdout on the given descriptor. The copy made by dup2 does not
// inherit close-on-exec, so a descriptor opened with O_CLOEXEC stays open in the child as stdout
// only. The caller keeps its own descriptor and must close it, and must reap the returned process.
pid_t Spawn(const std::vector<std::string>& arguments, int output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error instead of setting errno, and takes argv[0] as a path without
    // searching PATH.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + arguments[0]);
    return pid;
}

int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::vector<std::string> ChildArguments(const LoopbackServer& server, std::uint64_t size,
                                        const std::string& part) {
    return {std::filesystem::read_symlink("/proc/self/exe").string(), "resume-child", server.Url(size), part,
            std::to_string(size)};
}

struct Attempt {
    std::uint64_t offset = 0; // where it began
    double seconds = 0;       // from the start of the download to its completion, inside the child
};

// One process that downloads to the end; throws when it fails.
Attempt RunToTheEnd(const LoopbackServer& server, std::uint64_t size, const std::string& part) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The parent's copy of the write end is closed right after the start; while it stayed open,
    // the read loop below would never see the end of the output.
    const pid_t pid = Spawn(ChildArguments(server, size, part), pipeEnds[1]);
    ::close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    // Reads to the end before waiting for the process: a child blocked on a full pipe could not
    // exit, and both sides would hang.
    for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) continue;
            break;
        }
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    const int status = WaitFor(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the download failed: " + output);
    Attempt attempt;
    if (std::sscanf(output.c_str(), "%lu %lf", &attempt.offset, &attempt.seconds) != 2)
        throw std::runtime_error("the download child said: " + output);
    return attempt;
}

// One process killed with SIGKILL once `at` bytes are in the part file; returns the part's size.
std::uint64_t KillAt(const LoopbackServer& server, std::uint64_t size, const std::string& part,
                     std::uint64_t at) {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = Spawn(ChildArguments(server, size, part), devNull);
    ::close(devNull);
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    std::error_code code;
    // Polls the size every 200 microseconds; at 200 MiB a second about 42,000 bytes arrive in
    // between, so the kill lands a little past the mark. An error, such as a file that does not
    // exist yet, counts as not there. After the deadline the child is killed wherever it is.
    while (Clock::now() < deadline) {
        const std::uintmax_t now = std::filesystem::file_size(part, code);
        if (!code && now >= at) break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ::kill(pid, SIGKILL);
    // Reaping comes before the size is read, so no write can still change it. A child that had
    // already finished shows as exited instead of signalled, and the round is rejected.
    const int status = WaitFor(pid);
    if (!WIFSIGNALED(status)) throw std::runtime_error("the download ended before the kill");
    return std::filesystem::file_size(part);
}

// The part file holds the body: its size, and its bytes around `offset` and at both ends.
bool HoldsBody(const std::string& path, std::uint64_t size, std::uint64_t offset) {
    if (!FileHoldsBody(path, size)) return false;
    std::ifstream in(path, std::ios::binary);
    // Checks up to 4,096 bytes on each side of the joint, where a wrong resume position would
    // show. For offset 241,591,905 that is 241,587,809 up to 241,596,001; for offset 0 only the
    // bytes after it are read.
    const std::uint64_t from = offset > 4096 ? offset - 4096 : 0;
    const std::uint64_t to = std::min(size, offset + 4096);
    std::vector<char> bytes(to - from);
    in.seekg(static_cast<std::streamoff>(from));
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return false;
    for (std::uint64_t i = 0; i < bytes.size(); ++i)
        if (static_cast<std::uint8_t>(bytes[i]) != LoopbackServer::ByteAt(from + i)) return false;
    return true;
}

} // namespace

// The parent parses stdout as offset and seconds, so errors go to stderr and show in the exit
// status: 2 for wrong arguments, 1 for a failure.
int RunResumeChild(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: resume-child <url> <part file> <size>\n");
        return 2;
    }
    const std::string url = argv[1];
    const std::uint64_t size = std::strtoull(argv[3], nullptr, 10);
    vq::host::StandardHostOptions options;
    options.traceLevel = 700;
    options.recordInMemory = false;
    vq::host::StandardHost standard = vq::host::MakeStandardHost(options);
    zel::result_t result = zel::sOk;
    auto pool = vq::host::ThreadPool::Create(2, &result);
    if (!pool) return 1;
    standard.locator->Add(zel::IThreadPool::IID, pool.Get());
    auto services = vq::host::http::AddHttpServices(*standard.locator, standard.tracer.Get());
    zel::ObjectCreationParameters parameters{standard.Locator(), nullptr};
    zel::ComPtr<zel::IObject> object;
    zel::ComPtr<http::IClientFactory> factory;
    zel::ComPtr<http::IClient> client;
    if (zelCreateObject(http::kClientFactoryClassId, &parameters, object.Ref()) != zel::sOk ||
        object.QueryInterface(factory.Ref()) != zel::sOk ||
        factory->CreateClient(nullptr, client.Ref()) != zel::sOk) {
        std::fprintf(stderr, "cannot create the HTTP client\n");
        return 1;
    }
    // The clock starts after the host and client are built, so process start and setup are not in
    // the figure, while the work done in Begin is.
    const auto start = Clock::now();
    vq::host::demo::ResumableDownload download(argv[2], {url, size, std::string(64, '0'), {}, {}});
    std::string note, error;
    const int fd = download.Begin(client.Get(), &note, &error);
    if (fd < 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // The offset decides which answer Wait accepts, and the parent compares it with the size the
    // killed process left.
    const std::uint64_t offset = download.Offset();
    auto sink = vq::host::MakeObject<FileSink>(fd);
    auto callback = vq::host::MakeObject<Callback>();
    zel::ComPtr<zel::IAsyncOperationController> controller;
    if (client->DownloadAsync(zel::types::string_t(url), sink.Get(), download.Request(), callback.Get(),
                              controller.Ref()) != zel::sOk ||
        !callback->Wait(offset, size)) {
        std::fprintf(stderr, "the download failed\n");
        return 1;
    }
    // The callback has already reported completion; this wait for the operation itself is still
    // inside the printed time.
    if (controller) controller->Wait();
    std::printf("%lu %.6f\n", static_cast<unsigned long>(offset), SecondsSince(start));
    return 0;
}

int RunResume(int, char**) {
    const std::uint64_t size = EnvSize("VQ_BENCH_RESUME_SIZE", 256ull << 20);
    const auto rounds = static_cast<int>(EnvSize("VQ_BENCH_RESUME_ROUNDS", 3));
    ScratchDir dir("vq-bench-resume");
    LoopbackServer server;
    const std::string part = dir.File("distribution.pkg.part");

    const std::uint64_t rate = EnvSize("VQ_BENCH_RESUME_RATE", 200ull << 20);
    // One kill and resume as fast as the loopback goes: the socket buffers' share.
    double unlimitedShare = 0;
    {
        vq::host::demo::DiscardPartial(part);
        // The server's count runs on over all downloads, so each measurement takes a difference.
        const std::uint64_t before = server.BodyBytesSent();
        // With the default 256 MiB the mark is 268,435,456 / 10 * 9 = 241,591,905 bytes, the
        // division being rounded down first.
        const std::uint64_t at = KillAt(server, size, part, size / 10 * 9);
        const Attempt rest = RunToTheEnd(server, size, part);
        if (rest.offset != at || !HoldsBody(part, size, rest.offset))
            throw std::runtime_error("the resumed download is not the body");
        unlimitedShare =
            static_cast<double>(server.BodyBytesSent() - before - size) / static_cast<double>(size);
    }
    // Set only now, because the round above has to run without a limit.
    server.SetRate(rate);

    std::vector<double> shares, ratios, full, resumed;
    std::uint64_t killedAt = 0;
    for (int round = 0; round < rounds; ++round) {
        // Without this the full download would continue the finished file of the previous round.
        vq::host::demo::DiscardPartial(part);
        std::uint64_t before = server.BodyBytesSent();
        const Attempt whole = RunToTheEnd(server, size, part);
        // A full run has to begin at 0 and cost exactly one body; extra bytes would mean it is no
        // fair baseline for the resumed one.
        if (whole.offset != 0 || server.BodyBytesSent() - before != size || !HoldsBody(part, size, 0))
            throw std::runtime_error("the full download is not the body");
        vq::host::demo::DiscardPartial(part);

        before = server.BodyBytesSent();
        killedAt = KillAt(server, size, part, size / 10 * 9);
        const Attempt rest = RunToTheEnd(server, size, part);
        const std::uint64_t sent = server.BodyBytesSent() - before;
        if (rest.offset != killedAt || !HoldsBody(part, size, rest.offset))
            throw std::runtime_error("the resumed download is not the body");
        // If the server had sent 242,000,000 bytes when the part file stood at 241,600,000, the
        // second process fetches the remaining 26,835,456. The sum exceeds the file by 400,000
        // bytes, a share of about 0.15%.
        shares.push_back(static_cast<double>(sent - size) / static_cast<double>(size));
        full.push_back(whole.seconds);
        resumed.push_back(rest.seconds);
        // Each resumed run is divided by the full run of its own round, so slow drift of the
        // machine affects both sides alike.
        ratios.push_back(rest.seconds / whole.seconds);
    }
    std::printf(
        "resume: %.0f MiB body at %.0f MiB/s, %d rounds, killed at %.1f%% in the last one, files in %s\n",
        static_cast<double>(size) / (1 << 20), static_cast<double>(rate) / (1 << 20), rounds,
        100.0 * static_cast<double>(killedAt) / static_cast<double>(size), dir.Path().c_str());

    Figure again;
    again.name = "bytes fetched again after a kill at 90%, share of the file";
    again.measured = Median(shares) * 100;
    again.unit = "%";
    // One percent of the default size is about 2.6 MiB.
    again.target = 1;
    char unlimited[160];
    std::snprintf(unlimited, sizeof unlimited,
                  "; with the server as fast as the loopback goes (the client behind it): %.2f %%",
                  unlimitedShare * 100);
    again.note = "median of " + std::to_string(rounds) +
                 " rounds: body bytes the server sent to the killed and the resumed process, less the file" +
                 unlimited;
    Print(again);

    Figure time;
    time.name = "resumed attempt after a kill at 90%, against a full one";
    time.measured = Median(resumed) * 1e3;
    time.baseline = Median(full) * 1e3;
    time.unit = "ms";
    time.baselineName = "the same download from byte 0 in a process of its own";
    // At the default rate 256 MiB take about 1.28 s and the last tenth about 0.13 s, a ratio near
    // 0.1; the rest of the bound leaves room for costs that do not shrink with the body.
    time.target = 0.2;
    // Given explicitly, because the two medians above may come from different rounds and their
    // quotient need not equal the median of the ratios.
    time.ratio = Median(ratios);
    time.note = "inside each process from the HEAD request to the completion; medians over " +
                std::to_string(rounds) + " rounds, ratio of each round's pair";
    Print(time);
    return 0;
}

} // namespace vq::bench
