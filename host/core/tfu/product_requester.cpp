/*
 * Answers acceptance questions in two ways, each with a wait that CancelQuery can end from another
 * thread. The scripted requester takes its answer from a queue or a standing value and, when told
 * to block, waits on a condition variable for a generation counter to move. The console requester
 * polls its input together with a pipe, and CancelQuery writes a byte to that pipe.
 */
#include "host/core/tfu/product_requester.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <string>
#include <system_error>

namespace vq::host {

// ---------------------------------------------------------------------------------------------
// ScriptedProductRequester

zel::result_t ScriptedProductRequester::Answer(bool continued, const std::uint32_t* kind, bool* accepted) {
    if (!kind || !accepted) return zel::eInvalidArgument;
    std::unique_lock lock(m_lock);
    // Recorded before the answer is chosen, so a call that goes on to block already shows in Calls
    // and WaitForCalls.
    m_calls.push_back({continued, *kind, zel::system::CurrentThreadId()});
    auto& queue = continued ? m_continues : m_queries;
    RequesterAnswer answer = continued ? m_continue : m_query;
    if (!queue.empty()) {
        answer = queue.front();
        queue.pop_front();
    }
    m_changed.notify_all();
    if (answer.blockUntilCancelled) {
        // Taken under the lock before the wait, so a spurious wake-up or a notify meant for
        // WaitForCalls does not end it. With the counter at 4, the wait goes on until CancelQuery
        // finds m_blocked set and makes it 5.
        const std::uint64_t generation = m_cancelGeneration;
        m_blocked = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_cancelGeneration != generation; });
        m_blocked = false;
        return zel::eCancelled;
    }
    // sFalse has to be excluded by name because it is not a failure code; with it, as with a
    // failure, `accepted` keeps the caller's value.
    if (ZEL_SUCCEEDED(answer.result) && answer.result != zel::sFalse) *accepted = answer.accepted;
    return answer.result;
}

zel::result_t ZEL_CALL ScriptedProductRequester::QueryAcceptance(const std::uint32_t* kind, bool* accepted) {
    return Answer(false, kind, accepted);
}

zel::result_t ZEL_CALL ScriptedProductRequester::ContinuePreviousQueryAcceptance(const std::uint32_t* kind,
                                                                                 bool* accepted) {
    return Answer(true, kind, accepted);
}

zel::result_t ZEL_CALL ScriptedProductRequester::CancelQuery() {
    std::lock_guard guard(m_lock);
    ++m_cancelCalls;
    // Only a question waiting now is ended.
    if (m_blocked) ++m_cancelGeneration;
    m_changed.notify_all();
    return zel::sOk;
}

void ScriptedProductRequester::PushQuery(const RequesterAnswer& answer) {
    std::lock_guard guard(m_lock);
    m_queries.push_back(answer);
}

void ScriptedProductRequester::PushContinue(const RequesterAnswer& answer) {
    std::lock_guard guard(m_lock);
    m_continues.push_back(answer);
}

void ScriptedProductRequester::SetQuery(const RequesterAnswer& answer) {
    std::lock_guard guard(m_lock);
    m_query = answer;
}

void ScriptedProductRequester::SetContinue(const RequesterAnswer& answer) {
    std::lock_guard guard(m_lock);
    m_continue = answer;
}

std::vector<RequesterCall> ScriptedProductRequester::Calls() const {
    std::lock_guard guard(m_lock);
    return m_calls;
}

std::uint32_t ScriptedProductRequester::CancelCalls() const {
    std::lock_guard guard(m_lock);
    return m_cancelCalls;
}

// m_calls is never cleared, so `count` is a total since construction and not the number of new
// calls.
bool ScriptedProductRequester::WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_calls.size() >= count; });
}

// Gives a test the moment from which CancelQuery has something to end; an earlier cancel would be
// counted but would not release the question.
bool ScriptedProductRequester::WaitUntilBlocked(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, timeout, [&] { return m_blocked; });
}

#ifndef _WIN32
// ---------------------------------------------------------------------------------------------
// ConsoleProductRequester

namespace {

// Strips the carriage return too, so lines that end in CR LF match: " Yes\r" gives "yes". A blank
// line gives an empty string.
std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const std::size_t last = text.find_last_not_of(" \t\r");
    std::string lower = text.substr(first, last - first + 1);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower;
}

// Ends when the read fails on the empty pipe, which needs the descriptor to be non-blocking;
// otherwise the loop would hang there.
void Drain(int fd) {
    char buffer[64];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
}

} // namespace

ConsoleProductRequester::ConsoleProductRequester(int inputFd, std::FILE* output)
    : m_input(inputFd), m_output(output) {
    if (::pipe(m_cancelPipe) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    // The read end must not block for Drain to finish, nor the write end for CancelQuery to return
    // when the pipe is full.
    for (int fd : m_cancelPipe) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

ConsoleProductRequester::~ConsoleProductRequester() {
    for (int fd : m_cancelPipe)
        if (fd >= 0) ::close(fd);
}

zel::result_t ZEL_CALL ConsoleProductRequester::QueryAcceptance(const std::uint32_t* kind, bool* accepted) {
    return Ask("An upgrade of the product is ready. Accept it? [y/n] ", kind, accepted);
}

zel::result_t ZEL_CALL ConsoleProductRequester::ContinuePreviousQueryAcceptance(const std::uint32_t* kind,
                                                                                bool* accepted) {
    return Ask("An upgrade of the product is still waiting for your answer. Accept it? [y/n] ", kind,
               accepted);
}

zel::result_t ZEL_CALL ConsoleProductRequester::CancelQuery() {
    // Does not take m_askLock: the waiting question holds it for its whole duration, so a cancel
    // that needed it could never get through.
    const char byte = 1;
    // A full pipe already holds a cancel.
    static_cast<void>(::write(m_cancelPipe[1], &byte, 1));
    return zel::sOk;
}

zel::result_t ConsoleProductRequester::Ask(const char* question, const std::uint32_t* kind, bool* accepted) {
    if (!kind || !accepted) return zel::eInvalidArgument;
    // Any other kind is answered at once, without printing and without touching `accepted`.
    if (*kind != updater::IProductRequester::kUpgradeAcceptance) return zel::sFalse;
    std::lock_guard guard(m_askLock);
    Drain(m_cancelPipe[0]); // earlier cancels were for earlier questions
    std::string line;
    for (;;) {
        // The question is printed while no character of an answer is held, so a blank or unknown
        // line brings it up again, but a half-read line does not.
        if (line.empty()) {
            std::fputs(question, m_output);
            std::fflush(m_output);
        }
        pollfd fds[2] = {{m_input, POLLIN, 0}, {m_cancelPipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return zel::eUnexpected;
        }
        // Looked at before the input, so a cancel wins when both are ready. Characters already
        // read are dropped with `line`; the rest stays in the input.
        if (fds[1].revents & POLLIN) {
            Drain(m_cancelPipe[0]);
            return zel::eCancelled;
        }
        // A hangup or error must go on to the read, which reports the end; skipping it would make
        // poll return at once again and spin.
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char c = 0;
        // One byte at a time, so nothing past the newline is consumed: with "y\nno\n" waiting,
        // this question takes "y" and the next one finds "no".
        const ssize_t got = ::read(m_input, &c, 1);
        if (got < 0 && errno == EINTR) continue;
        // Also reached for a last line without a newline: "y" followed by the end of the input is
        // no acceptance.
        if (got <= 0) return zel::sFalse;
        if (c != '\n') {
            line.push_back(c);
            continue;
        }
        const std::string answer = Trimmed(line);
        line.clear();
        if (answer == "y" || answer == "yes") {
            *accepted = true;
            return zel::sOk;
        }
        if (answer == "n" || answer == "no") {
            *accepted = false;
            return zel::sOk;
        }
    }
}

#endif

} // namespace vq::host
