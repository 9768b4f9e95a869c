// A writer process is killed (SIGKILL, TerminateProcess) at random moments; the file it leaves
// must hold the records of its last reported Flush, or of the Flush in flight when it died, never
// a mix.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/core/storage/store.h"
#include "host/store_crash_child/store_crash_rounds.h"
#include "host/store_test_support.h"

#if !defined(_WIN32)
// Starts the writer program on one file, kills it at a random moment and reopens the file, eight
// times over, checking after every kill that one complete round is stored. A Writer owns the child
// process and the reading end of a pipe on the child's stdout, through which round numbers arrive.
// The test takes some reports with NextReport, kills, drains what is left in the pipe, and only
// then opens the store. The stored round carries over to the next pass, where the new writer has
// to continue from it.
extern char** environ;
#endif

namespace {

using namespace store_test;

#if defined(_WIN32)
// The writer with its stdout on a pipe.
class Writer {
public:
    // Any failure leaves m_process null, which is what Started tests. When CreatePipe fails there
    // is no reader thread either, so the destructor has nothing to join.
    Writer(const std::string& file, bool document) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&m_reports, &write, &inherit, 0)) return;
        // CreatePipe made both ends inheritable; the child should get just the writing one.
        SetHandleInformation(m_reports, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        const std::u16string line =
            zel::system::Utf8ToUtf16(std::string("\"") + STORE_CRASH_CHILD_PATH + "\" " +
                                     (document ? "--document " : "") + "\"" + file + "\"");
        // CreateProcessW may write into its command line, so it gets a mutable buffer of its own.
        std::wstring command(line.begin(), line.end());
        PROCESS_INFORMATION process{};
        if (CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                           &process)) {
            CloseHandle(process.hThread);
            m_process = process.hProcess;
        }
        // As long as this process holds a writing end, ReadFile would not see the pipe close and
        // the reader thread would not end.
        CloseHandle(write);
        // A blocking reader of its own: an anonymous pipe cannot be waited on with a time limit.
        m_reader = std::thread([this] {
            std::uint32_t round = 0;
            DWORD got = 0;
            while (ReadFile(m_reports, &round, sizeof(round), &got, nullptr) && got == sizeof(round)) {
                std::lock_guard lock(m_lock);
                m_rounds.push_back(round);
                m_changed.notify_all();
            }
            std::lock_guard lock(m_lock);
            // Set under the lock and followed by a notify, so a waiter with an empty queue returns
            // at once instead of waiting out its time limit.
            m_closed = true;
            m_changed.notify_all();
        });
    }
    // The order matters: killing the writer closes the pipe, which ends the reader thread, and
    // m_reports may be closed only after that thread has stopped using it.
    ~Writer() {
        if (m_process) Kill();
        if (m_reader.joinable()) m_reader.join();
        if (m_reports) CloseHandle(m_reports);
    }
    bool Started() const { return m_process != nullptr; }

    std::uint32_t NextReport(int timeoutMs) {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return !m_rounds.empty() || m_closed; });
        // Tests the queue and not m_closed, so reports read before the pipe closed are still
        // handed out. 0 is free as the "nothing" answer because the writer counts from 1.
        if (m_rounds.empty()) return 0;
        const std::uint32_t round = m_rounds.front();
        m_rounds.erase(m_rounds.begin());
        return round;
    }

    bool Kill() {
        // Differs from the exit codes the writer returns by itself (2 to 6), so a writer that
        // stopped on its own error is told apart from a killed one.
        constexpr UINT kKilled = 0xdead;
        const bool terminated = TerminateProcess(m_process, kKilled);
        WaitForSingleObject(m_process, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(m_process, &code);
        CloseHandle(m_process);
        m_process = nullptr;
        // The pipe's writing end went with the process: the reader sees it close.
        if (m_reader.joinable()) m_reader.join();
        return terminated && code == kKilled;
    }

    // Call it after Kill, which joined the reader: the queue is then final and a zero time limit
    // misses nothing. With last 5 and 6, 7 queued it returns 7.
    std::uint32_t DrainReports(std::uint32_t last) {
        while (const std::uint32_t round = NextReport(0)) last = round;
        return last;
    }

private:
    HANDLE m_process = nullptr;
    HANDLE m_reports = nullptr;
    std::thread m_reader;
    // Guards m_rounds and m_closed, which the reader thread and the test thread share.
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::uint32_t> m_rounds;
    bool m_closed = false;
};
#else
// The writer with its stdout on a pipe.
class Writer {
public:
    Writer(const std::string& file, bool document) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child runs these actions in the order added: stdout must become the pipe before the
        // original descriptor is closed.
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string program = STORE_CRASH_CHILD_PATH;
        std::string argument = file;
        std::string flag = "--document";
        char* argv[] = {program.data(), document ? flag.data() : argument.data(), argument.data(), nullptr};
        // For SQLite the array starts as program, file, file; cutting it here leaves program,
        // file. With the flag it stays program, --document, file.
        if (!document) argv[2] = nullptr;
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv, environ) != 0) m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        m_reports = fds[0];
    }
    ~Writer() {
        if (m_pid > 0) Kill();
        if (m_reports >= 0) ::close(m_reports);
    }
    bool Started() const { return m_pid > 0 && m_reports >= 0; }

    // The next reported round; 0 when the pipe closed or nothing came within the time limit.
    std::uint32_t NextReport(int timeoutMs) {
        std::uint32_t round = 0;
        std::size_t got = 0;
        // A read may return part of the four bytes, so the number is put together piece by piece.
        // The time limit applies to each poll, not to the whole report.
        while (got < sizeof(round)) {
            pollfd fd{m_reports, POLLIN, 0};
            if (::poll(&fd, 1, timeoutMs) != 1) return 0;
            const ssize_t n = ::read(m_reports, reinterpret_cast<char*>(&round) + got, sizeof(round) - got);
            // poll also wakes when the writer is gone; read then returns 0 for end of file.
            if (n <= 0) return 0;
            got += static_cast<std::size_t>(n);
        }
        return round;
    }

    // Kills the writer; true when SIGKILL is what ended it.
    bool Kill() {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        const pid_t waited = ::waitpid(m_pid, &status, 0);
        // After waitpid the system may reuse the pid, so the destructor must not signal it again.
        m_pid = -1;
        return waited > 0 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // Reports written before the writer died; the last one, or `last` when there were none.
    std::uint32_t DrainReports(std::uint32_t last) {
        while (const std::uint32_t round = NextReport(0)) last = round;
        return last;
    }

private:
    pid_t m_pid = -1;
    int m_reports = -1;
};
#endif

// Returns 0 when the value is absent as well as when a call fails; a real round is at least 1.
std::uint32_t StoredRound(vq::host::PersistentDataStore& store) {
    zel::ComPtr<zel::IPersistentStorage> root;
    if (store.GetStorage(store_crash::kServices[0], root.Ref()) != zel::sOk) return 0;
    std::uint32_t round = 0;
    st::TypedValue holder = st::ByRef(st::kTypeUInt32, &round);
    return root->GetValue(store_crash::kRoundName, &holder, 0) == zel::sOk ? round : 0;
}

// Builds the round in an empty memory store. This matches the file only if a round's records
// depend on its number alone, not on the rounds written before it.
std::string ExpectedDump(std::uint32_t round) {
    auto expected = vq::host::MakeMemoryStore();
    EXPECT_EQ(store_crash::RoundWriter(round).Write(expected.Get()), zel::sOk);
    return DumpStore(*expected);
}

class StoreCrashTest : public ::testing::TestWithParam<bool> {};

TEST_P(StoreCrashTest, KilledWriterLeavesTheLastFlushedRound) {
    const bool document = GetParam();
    ScratchDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string file = dir.File("crash.db");
    // The fixed seed repeats the targets and delays on every run; where the kill lands still
    // depends on timing.
    std::mt19937 random(0x5eed);
    std::uint32_t stored = 0;
    int aheadOfReports = 0;
    for (int kill = 0; kill < 8; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        Writer writer(file, document);
        ASSERT_TRUE(writer.Started());
        // Let the writer get some rounds done from where the file stands, then kill it at a
        // random point inside a round.
        const std::uint32_t target = stored + 1 + random() % 12;
        // The target is 1 to 12 rounds past the stored one: with 7 stored, 8 to 19.
        std::uint32_t reported = 0;
        while (reported < target) {
            const std::uint32_t next = writer.NextReport(10000);
            ASSERT_NE(next, 0u) << "the writer stopped reporting after round " << reported;
            // With 7 stored the first report must be 8, which shows that the writer read its round
            // from the file.
            ASSERT_EQ(next, reported ? reported + 1 : stored + 1) << "rounds continue from the file";
            reported = next;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ASSERT_TRUE(writer.Kill()) << "the writer ended before it was killed";
        // The writer may have finished more rounds during the sleep. Without draining, the stored
        // round could be well past reported + 1.
        reported = writer.DrainReports(reported);

        zel::ComPtr<vq::host::PersistentDataStore> store;
        ASSERT_EQ(document ? vq::host::OpenDocumentStore(file, {}, &store)
                           : vq::host::OpenFileStore(file, {}, &store),
                  zel::sOk);
        stored = StoredRound(*store);
        // One round ahead is legal: the writer can die after Flush has finished but before its
        // report is written.
        ASSERT_TRUE(stored == reported || stored == reported + 1)
            << "stored round " << stored << ", last reported " << reported;
        aheadOfReports += stored == reported + 1;
        // The round number is a single value and could be right while other records are stale, so
        // the whole tree is compared.
        EXPECT_EQ(DumpStore(*store), ExpectedDump(stored)) << "a mix of rounds";
    }
    RecordProperty("flushes_ahead_of_reports", aheadOfReports);
}

#if defined(_WIN32)
INSTANTIATE_TEST_SUITE_P(Stores, StoreCrashTest, ::testing::Values(true),
                         [](const auto&) { return "Document"; });
#else
INSTANTIATE_TEST_SUITE_P(Stores, StoreCrashTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Document" : "Sqlite"; });
#endif

} // namespace
