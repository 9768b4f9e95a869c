// Shared pieces of the downloader, client, provider and trusted time tests: a host with the
// services the HTTP classes take, a pool that runs tasks only when told, a settable trusted time,
// temporary folders and string conversions.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/http/test_server.h"
#include "host/core/standard_host.h"
#include "host/core/thread_pool.h"
#include "portable.h"
#include "vq/services/trusted_time_provider.h"
#include "zel/services/thread_pool.h"
#include "zel/system/clock.h"
#include "zel/system/utf.h"

namespace vq::hl_testing {

inline std::u16string U16(std::string_view text) { return zel::system::Utf8ToUtf16(text); }
inline std::string U8(std::u16string_view text) { return zel::system::Utf16ToUtf8(text); }

// A pool whose tasks run only when the test says so.
class ManualPool final : public vq::host::HostObject<zel::IThreadPool> {
public:
    zel::result_t ZEL_CALL AddTask(zel::IRunnable* task, void*) override {
        std::lock_guard lock(m_lock);
        m_tasks.emplace_back(task);
        return zel::sOk;
    }
    zel::result_t ZEL_CALL AddPeriodicTask(zel::IRunnable* task, std::uint32_t periodMs) override {
        std::lock_guard lock(m_lock);
        m_periodic.emplace_back(task);
        m_periods.push_back(periodMs);
        return zel::sOk;
    }
    zel::result_t ZEL_CALL RemoveTask(zel::IRunnable* task) override {
        std::lock_guard lock(m_lock);
        ++m_removals;
        const auto before = m_tasks.size() + m_periodic.size();
        std::erase_if(m_tasks, [&](const auto& t) { return t.Get() == task; });
        std::erase_if(m_periodic, [&](const auto& t) { return t.Get() == task; });
        return before == m_tasks.size() + m_periodic.size() ? zel::eNotFound : zel::sOk;
    }

    // Runs the one-shot tasks queued so far, in order; returns how many ran.
    std::size_t RunTasks() {
        std::vector<zel::ComPtr<zel::IRunnable>> tasks;
        {
            std::lock_guard lock(m_lock);
            tasks.swap(m_tasks);
        }
        for (const auto& task : tasks) task->Run();
        return tasks.size();
    }
    // One tick of every periodic task still added.
    void TickPeriodic() {
        std::vector<zel::ComPtr<zel::IRunnable>> tasks;
        {
            std::lock_guard lock(m_lock);
            tasks = m_periodic;
        }
        for (const auto& task : tasks) task->Run();
    }
    std::size_t Queued() const {
        std::lock_guard lock(m_lock);
        return m_tasks.size();
    }
    std::size_t Periodic() const {
        std::lock_guard lock(m_lock);
        return m_periodic.size();
    }
    std::vector<std::uint32_t> Periods() const {
        std::lock_guard lock(m_lock);
        return m_periods;
    }

private:
    mutable std::mutex m_lock;
    std::vector<zel::ComPtr<zel::IRunnable>> m_tasks;
    std::vector<zel::ComPtr<zel::IRunnable>> m_periodic;
    std::vector<std::uint32_t> m_periods;
    std::uint32_t m_removals = 0;
};

// The library's trusted time as the locator hands it out: the system clock, or a fixed time.
class SettableTrustedTime final
    : public vq::host::HostObject<vq::services::trusted_time_provider::ITrustedTimeProvider> {
public:
    zel::result_t ZEL_CALL GetTime(std::uint64_t* time) override {
        std::lock_guard lock(m_lock);
        if (ZEL_FAILED(m_failure)) return m_failure;
        *time = m_fixed ? m_fixed : zel::system::GetSystemTimeAsFileTime();
        return zel::sOk;
    }
    void SetFixed(std::uint64_t fileTime) {
        std::lock_guard lock(m_lock);
        m_fixed = fileTime;
    }
    void SetFailure(zel::result_t code) {
        std::lock_guard lock(m_lock);
        m_failure = code;
    }

private:
    std::mutex m_lock;
    std::uint64_t m_fixed = 0;
    zel::result_t m_failure = zel::sOk;
};

// File time of a Unix time in seconds.
inline std::uint64_t FileTimeOfUnix(std::int64_t seconds) {
    return static_cast<std::uint64_t>(seconds + 11644473600LL) * 10000000ull;
}

class TempDir {
public:
    TempDir() {
        m_path = vq_test::MakeTempFolder("vq-hl-");
        if (m_path.empty()) throw std::runtime_error("temporary folder");
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::string File(std::string_view name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteFile(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Whether any record holds `part`.
inline bool Traced(const vq::host::StandardHost& host, std::string_view part) {
    return !host.records->Find(part).empty();
}

// Stops a test server. A socket listener that has not started accepting yet would miss the stop,
// so one connection is answered (or refused by TLS) first; the in-process server of Windows
// builds has no listener thread.
inline void StopServer(vq::host::http::TestServer& server) {
#ifndef _WIN32
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server.Port());
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        const char request[] = "HEAD /stop HTTP/1.0\r\n\r\n";
        if (::send(s, request, sizeof request - 1, 0) > 0) {
            char buffer[256];
            while (::recv(s, buffer, sizeof buffer, 0) > 0) {
            }
        }
    }
    if (s >= 0) ::close(s);
#endif
    server.Stop();
}

} // namespace vq::hl_testing
