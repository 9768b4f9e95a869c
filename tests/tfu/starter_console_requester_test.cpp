// The console product requester the CLI asks the user with: answers read from its input, and a
// cancel that ends a waiting question.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "host/core/tfu/product_requester.h"

namespace {

using vq::host::ConsoleProductRequester;
using zel::result_t;

// A pipe for the requester's input; the write end stays open until Close.
class Input {
public:
    Input() { EXPECT_EQ(::pipe(m_fds), 0); }
    ~Input() {
        Close();
        ::close(m_fds[0]);
    }
    void Write(const std::string& text) {
        EXPECT_EQ(::write(m_fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void Close() {
        if (m_fds[1] >= 0) ::close(m_fds[1]);
        m_fds[1] = -1;
    }
    int Fd() const { return m_fds[0]; }

private:
    int m_fds[2] = {-1, -1};
};

TEST(ConsoleRequester, AnswersComeFromTheInput) {
    struct Case {
        const char* input;
        std::uint32_t kind;
        bool continued;
        result_t expected;
        bool accepted;
        int questions;
    };
    const Case cases[] = {
        {"y\n", 2, false, zel::sOk, true, 1},  {" YES \r\n", 2, true, zel::sOk, true, 1},
        {"n\n", 2, false, zel::sOk, false, 1}, {"maybe\n\nNo\n", 2, false, zel::sOk, false, 3},
        {"", 2, true, zel::sFalse, false, 1},  {"y\n", 3, false, zel::sFalse, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        Input input;
        input.Write(c.input);
        input.Close();
        char* text = nullptr;
        std::size_t size = 0;
        std::FILE* output = ::open_memstream(&text, &size);
        ASSERT_NE(output, nullptr);
        {
            const auto requester = vq::host::MakeObject<ConsoleProductRequester>(input.Fd(), output);
            bool accepted = !c.accepted;
            EXPECT_EQ(c.continued ? requester->ContinuePreviousQueryAcceptance(&c.kind, &accepted)
                                  : requester->QueryAcceptance(&c.kind, &accepted),
                      c.expected);
            if (c.expected == zel::sOk) {
                EXPECT_EQ(accepted, c.accepted);
            }
        }
        std::fclose(output);
        const std::string written(text, size);
        std::free(text);
        int questions = 0;
        for (std::size_t at = written.find("[y/n]"); at != std::string::npos;
             at = written.find("[y/n]", at + 1))
            ++questions;
        EXPECT_EQ(questions, c.questions) << written;
    }
}

TEST(ConsoleRequester, CancelEndsAWaitingQuestionOnly) {
    Input input;
    std::FILE* output = std::tmpfile();
    ASSERT_NE(output, nullptr);
    const auto requester = vq::host::MakeObject<ConsoleProductRequester>(input.Fd(), output);
    const std::uint32_t kind = 2;

    // A cancel with no question waiting is not kept for the next one.
    EXPECT_EQ(requester->CancelQuery(), zel::sOk);
    input.Write("y\n");
    bool accepted = false;
    EXPECT_EQ(requester->QueryAcceptance(&kind, &accepted), zel::sOk);
    EXPECT_TRUE(accepted);

    auto asked = std::async(std::launch::async, [&] {
        bool answer = false;
        return requester->QueryAcceptance(&kind, &answer);
    });
    // The cancel may come before the question begins to wait; it is repeated as a stop does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (asked.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        requester->CancelQuery();
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(asked.get(), zel::eCancelled);
    std::fclose(output);
}

} // namespace
