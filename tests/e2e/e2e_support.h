// Runs the real zelhost program as a user does: arguments, standard input, the combined output
// read while it runs, signals, the exit status. Every test works in a folder of its own.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace vq::e2e {

struct Exit {
    bool exited = false;
    int code = -1;   // when exited
    int signal = 0;  // when killed by a signal
    std::string out; // standard output and standard error, interleaved
};

struct SpawnOptions {
    bool keepInputOpen = false;      // standard input stays open (a question waits for it)
    std::string input;               // written to standard input first
    std::uint64_t fileSizeLimit = 0; // RLIMIT_FSIZE of the child; 0: none
    std::string outputFile;          // standard output and error go there (as "> file 2>&1")
};

class Zelhost {
public:
    explicit Zelhost(const std::vector<std::string>& args, const SpawnOptions& options = {}) {
        int out[2], in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argStore{ZELHOST_PATH};
        argStore.insert(argStore.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& arg : argStore) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int file = options.outputFile.empty() ? -1
                                                    : ::open(options.outputFile.c_str(),
                                                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (!options.outputFile.empty() && file < 0) throw std::runtime_error("open " + options.outputFile);
        m_pid = ::fork();
        if (m_pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::dup2(in[0], 0);
            ::dup2(file >= 0 ? file : out[1], 1);
            ::dup2(file >= 0 ? file : out[1], 2);
            ::close(out[0]);
            ::close(in[1]);
            if (options.fileSizeLimit) {
                const rlimit limit{options.fileSizeLimit, options.fileSizeLimit};
                ::setrlimit(RLIMIT_FSIZE, &limit);
                ::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of killing
            }
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            ::execve(argv[0], argv.data(), environ);
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        if (file >= 0) ::close(file);
        m_out = out[0];
        m_in = in[1];
        if (!options.input.empty()) {
            const ssize_t written = ::write(m_in, options.input.data(), options.input.size());
            static_cast<void>(written);
        }
        if (!options.keepInputOpen) CloseInput();
    }

    ~Zelhost() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        CloseInput();
        if (m_out >= 0) ::close(m_out);
    }

    void CloseInput() {
        if (m_in >= 0) ::close(m_in);
        m_in = -1;
    }

    // Reads output until it contains `text`; false after `timeout` or when the output ends.
    bool WaitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (m_output.find(text) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
        }
        return true;
    }

    void Signal(int signal) const { ::kill(m_pid, signal); }

    // Waits for the end (killing the program after `timeout`) and collects the rest of the output.
    Exit Wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (true) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "zelhost did not end in time; output so far:\n" << m_output;
                ::kill(m_pid, SIGKILL);
                break;
            }
            if (!ReadSome(static_cast<int>(left.count()))) break;
        }
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        Exit exit;
        exit.exited = WIFEXITED(status);
        exit.code = exit.exited ? WEXITSTATUS(status) : -1;
        exit.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        exit.out = m_output;
        return exit;
    }

private:
    // false at the end of the output or on timeout.
    bool ReadSome(int timeoutMs) {
        pollfd fd{m_out, POLLIN, 0};
        const int ready = ::poll(&fd, 1, timeoutMs);
        if (ready <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(m_out, buffer, sizeof buffer);
        if (n <= 0) return false;
        m_output.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_in = -1;
    std::string m_output;
};

inline Exit RunZelhost(const std::vector<std::string>& args, const SpawnOptions& options = {}) {
    Zelhost zelhost(args, options);
    return zelhost.Wait();
}

inline std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Lines of `text` in which `pattern` (a regular expression) matches.
inline std::size_t CountLines(const std::string& text, const std::string& pattern) {
    const std::regex expression(pattern);
    std::size_t count = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, expression)) ++count;
    return count;
}

// A timeline line of `activity` about `what`.
inline std::string ActivityLine(const std::string& activity, const std::string& what) {
    return activity + " +" + what;
}

// A fresh folder per test, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& ch : name)
            if (ch == '/') ch = '_';
        m_path =
            std::filesystem::temp_directory_path() / ("vq_e2e_" + std::to_string(::getpid()) + "_" + name);
        std::filesystem::remove_all(m_path);
        std::filesystem::create_directories(m_path);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

} // namespace vq::e2e
