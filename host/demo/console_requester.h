// The product requester of zelhost: asks on the console whether to accept an upgrade, or accepts
// at once when told to (--yes). A question in progress returns eCancelled on CancelQuery.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/core/host_object.h"
#include "host/demo/timeline.h"
#include "updater/product_requester.h"

namespace vq::host::demo {

class ConsoleProductRequester final : public HostObject<::updater::IProductRequester> {
public:
    // `input` is read for the answer (standard input in zelhost). Throws std::system_error when
    // the cancellation pipe cannot be made.
    ConsoleProductRequester(bool assumeYes, Timeline& timeline, int input = 0);
    ~ConsoleProductRequester() override;

    // The next question's text ("Accept the upgrade?" until set). Forgets earlier cancellations:
    // a caller that can be cancelled checks its own flag after this and before asking.
    void PrepareQuestion(std::string question);

    // "y" or "yes" accepts; anything else, or the end of the input, declines.
    zel::result_t ZEL_CALL QueryAcceptance(const std::uint32_t* kind, bool* accepted) override;
    // Nothing is asked across restarts: sFalse.
    zel::result_t ZEL_CALL ContinuePreviousQueryAcceptance(const std::uint32_t* kind,
                                                           bool* accepted) override;
    zel::result_t ZEL_CALL CancelQuery() override;

    std::uint32_t Questions() const;

private:
    // The answer line; false when cancelled.
    bool ReadAnswer(std::string* line, bool* endOfInput);

    const bool m_assumeYes;
    Timeline& m_timeline;
    const int m_input;
#if defined(_WIN32)
    // Windows cannot wait on a console or pipe handle and a cancellation together: a reader
    // thread of its own reads the input into this, shared with it.
    struct Input;
    std::shared_ptr<Input> m_reader;
#else
    int m_cancel[2] = {-1, -1};
#endif
    mutable std::mutex m_lock;
    std::string m_question = "Accept the upgrade?";
    std::uint32_t m_questions = 0;
};

} // namespace vq::host::demo
