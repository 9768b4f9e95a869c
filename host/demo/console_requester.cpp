#include "host/demo/console_requester.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>

#include <condition_variable>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <system_error>

namespace vq::host::demo {

#if defined(_WIN32)

struct ConsoleProductRequester::Input {
    std::mutex lock;
    std::condition_variable changed;
    std::string pending; // read and not taken yet
    bool ended = false;
    bool cancelled = false;
    bool started = false;
};

ConsoleProductRequester::ConsoleProductRequester(bool assumeYes, Timeline& timeline, int input)
    : m_assumeYes(assumeYes), m_timeline(timeline), m_input(input), m_reader(std::make_shared<Input>()) {}

ConsoleProductRequester::~ConsoleProductRequester() = default;

void ConsoleProductRequester::PrepareQuestion(std::string question) {
    std::lock_guard lock(m_lock);
    m_question = std::move(question);
    std::lock_guard inputLock(m_reader->lock);
    m_reader->cancelled = false;
}

bool ConsoleProductRequester::ReadAnswer(std::string* line, bool* endOfInput) {
    *endOfInput = false;
    Input& input = *m_reader;
    std::unique_lock lock(input.lock);
    if (!input.started) {
        input.started = true;
        // Stays blocked in the read when nobody answers; the process ends it.
        const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(m_input));
        std::thread([shared = m_reader, handle] {
            char buffer[256];
            DWORD got = 0;
            while (ReadFile(handle, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                std::lock_guard lock(shared->lock);
                shared->pending.append(buffer, got);
                shared->changed.notify_all();
            }
            std::lock_guard lock(shared->lock);
            shared->ended = true;
            shared->changed.notify_all();
        }).detach();
    }
    input.changed.wait(lock, [&] {
        return input.cancelled || input.ended || input.pending.find('\n') != std::string::npos;
    });
    if (input.cancelled) return false;
    const std::size_t end = input.pending.find('\n');
    if (end == std::string::npos) {
        *line = std::move(input.pending);
        input.pending.clear();
        *endOfInput = true;
        return true;
    }
    *line = input.pending.substr(0, end);
    input.pending.erase(0, end + 1);
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
}

zel::result_t ConsoleProductRequester::CancelQuery() {
    std::lock_guard lock(m_reader->lock);
    m_reader->cancelled = true;
    m_reader->changed.notify_all();
    return zel::sOk;
}

#else

ConsoleProductRequester::ConsoleProductRequester(bool assumeYes, Timeline& timeline, int input)
    : m_assumeYes(assumeYes), m_timeline(timeline), m_input(input) {
    // PrepareQuestion's drain loop ends only because reading an empty non-blocking pipe fails, and
    // for the same reason CancelQuery cannot hang on a full one.
    if (::pipe2(m_cancel, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
}

ConsoleProductRequester::~ConsoleProductRequester() {
    ::close(m_cancel[0]);
    ::close(m_cancel[1]);
}

void ConsoleProductRequester::PrepareQuestion(std::string question) {
    {
        std::lock_guard lock(m_lock);
        m_question = std::move(question);
    }
    char drain[64];
    while (::read(m_cancel[0], drain, sizeof drain) > 0) {
    }
}

zel::result_t ConsoleProductRequester::CancelQuery() {
    const char byte = 1;
    // A full pipe already holds a cancellation.
    static_cast<void>(::write(m_cancel[1], &byte, 1));
    return zel::sOk;
}

#endif

std::uint32_t ConsoleProductRequester::Questions() const {
    std::lock_guard lock(m_lock);
    return m_questions;
}

#if !defined(_WIN32)
bool ConsoleProductRequester::ReadAnswer(std::string* line, bool* endOfInput) {
    *endOfInput = false;
    while (true) {
        pollfd fds[2] = {{m_input, POLLIN, 0}, {m_cancel[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (fds[1].revents & POLLIN)) return false;
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char ch = 0;
            const ssize_t n = ::read(m_input, &ch, 1);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                *endOfInput = true;
                return true;
            }
            if (ch == '\n') return true;
            *line += ch;
        }
    }
}
#endif

zel::result_t ConsoleProductRequester::QueryAcceptance(const std::uint32_t*, bool* accepted) {
    if (!accepted) return zel::eInvalidArgument;
    std::string question;
    {
        std::lock_guard lock(m_lock);
        question = m_question;
        ++m_questions;
    }
    if (m_assumeYes) {
        m_timeline.Event(question + " yes (--yes)");
        *accepted = true;
        return zel::sOk;
    }
    m_timeline.Prompt(question + " [y/N]");
    std::string line;
    bool endOfInput = false;
    // A cancelled question leaves *accepted untouched.
    if (!ReadAnswer(&line, &endOfInput)) {
        m_timeline.Event("question cancelled");
        return zel::eCancelled;
    }
    std::string answer;
    // Drops white space anywhere and folds case, so " Yes\r" becomes "yes".
    for (const char ch : line)
        if (!std::isspace(static_cast<unsigned char>(ch)))
            answer += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    *accepted = answer == "y" || answer == "yes";
    m_timeline.Event(std::string("answer: ") + (*accepted    ? "yes"
                                                : endOfInput ? "none (end of input), so no"
                                                             : "no"));
    return zel::sOk;
}

zel::result_t ConsoleProductRequester::ContinuePreviousQueryAcceptance(const std::uint32_t*, bool*) {
    return zel::sFalse;
}

} // namespace vq::host::demo
