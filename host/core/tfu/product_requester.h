// The reference host's product requesters: one whose answers a test scripts, and one that asks on
// a console. Both let CancelQuery end a question that is waiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "host/core/host_object.h"
#include "updater/product_requester.h"
#include "zel/system/sync.h"

namespace vq::host {

struct RequesterAnswer {
    zel::result_t result = zel::sFalse; // sFalse: nothing to ask
    bool accepted = false;
    bool blockUntilCancelled = false; // waits for CancelQuery, then answers eCancelled
};

struct RequesterCall {
    bool continued = false; // ContinuePreviousQueryAcceptance rather than QueryAcceptance
    std::uint32_t kind = 0;
    zel::system::ThreadId thread = 0;
};

class ScriptedProductRequester final : public HostObject<updater::IProductRequester> {
public:
    zel::result_t ZEL_CALL QueryAcceptance(const std::uint32_t* kind, bool* accepted) override;
    zel::result_t ZEL_CALL ContinuePreviousQueryAcceptance(const std::uint32_t* kind,
                                                           bool* accepted) override;
    zel::result_t ZEL_CALL CancelQuery() override;

    // Queued answers are used first, then the standing one.
    void PushQuery(const RequesterAnswer& answer);
    void PushContinue(const RequesterAnswer& answer);
    void SetQuery(const RequesterAnswer& answer);
    void SetContinue(const RequesterAnswer& answer);

    std::vector<RequesterCall> Calls() const;
    std::uint32_t CancelCalls() const;
    // Real-time waits for tests; false after `timeout`.
    bool WaitForCalls(std::size_t count, std::chrono::milliseconds timeout) const;
    bool WaitUntilBlocked(std::chrono::milliseconds timeout) const;

private:
    zel::result_t Answer(bool continued, const std::uint32_t* kind, bool* accepted);

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::deque<RequesterAnswer> m_queries;
    std::deque<RequesterAnswer> m_continues;
    RequesterAnswer m_query;
    RequesterAnswer m_continue;
    std::vector<RequesterCall> m_calls;
    std::uint32_t m_cancelCalls = 0;
    std::uint64_t m_cancelGeneration = 0;
    bool m_blocked = false;
};

#ifndef _WIN32
// Asks on a console: writes the question to `output` and reads a line from `inputFd`. "y" or "yes"
// accepts, "n" or "no" declines (any case), anything else asks again; the end of the input means
// there is nothing to ask (sFalse). A cancel ends a waiting question with eCancelled; a cancel that
// comes while no question waits does not affect the next one. Only request kind 2 is asked.
class ConsoleProductRequester final : public HostObject<updater::IProductRequester> {
public:
    // Throws std::system_error when the cancel pipe cannot be made.
    explicit ConsoleProductRequester(int inputFd = 0, std::FILE* output = stdout);
    ~ConsoleProductRequester() override;

    zel::result_t ZEL_CALL QueryAcceptance(const std::uint32_t* kind, bool* accepted) override;
    zel::result_t ZEL_CALL ContinuePreviousQueryAcceptance(const std::uint32_t* kind,
                                                           bool* accepted) override;
    zel::result_t ZEL_CALL CancelQuery() override;

private:
    zel::result_t Ask(const char* question, const std::uint32_t* kind, bool* accepted);

    const int m_input;
    std::FILE* const m_output;
    int m_cancelPipe[2] = {-1, -1};
    std::mutex m_askLock; // one question at a time
};
#endif // zelhost asks on a POSIX console only

} // namespace vq::host
