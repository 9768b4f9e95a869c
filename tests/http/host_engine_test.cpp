#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "host/core/http/engine.h"
#include "host/core/http/test_server.h"
#include "zel/rtl/result.h"

namespace vq::host::http {
namespace {

// The transfer engine against the test server, below both client families.
class HostEngineTest : public ::testing::Test {
protected:
    struct Outcome {
        std::shared_ptr<Transfer> transfer;
        std::shared_ptr<TransferResult> result = std::make_shared<TransferResult>();
        std::shared_ptr<bool> onWorker = std::make_shared<bool>(false);
    };

    Outcome Submit(TransferRequest request) {
        Outcome o;
        EXPECT_EQ(
            m_engine->Submit(
                std::move(request),
                [result = o.result, onWorker = o.onWorker, engine = m_engine.get()](const TransferResult& r) {
                    *result = r;
                    *onWorker = engine->IsWorkerThread();
                },
                &o.transfer),
            zel::sOk);
        return o;
    }
    Outcome Get(const std::string& url, std::uint32_t timeoutMs = 0) {
        TransferRequest request;
        request.url = url;
        request.timeoutMs = timeoutMs;
        request.maxRedirects = 5;
        return Submit(std::move(request));
    }

    void TearDown() override { m_engine->Shutdown(); }

    TestServer m_server;
    std::shared_ptr<Engine> m_engine = Engine::Start(nullptr, nullptr);
};

TEST_F(HostEngineTest, TimeoutsRedirectLoopsAndHttpsWithoutTlsFail) {
    auto gate = m_server.MakeGate();
    m_server.Get("/held", Route{.body = "late", .gate = gate});
    Route loop;
    loop.status = 302;
    loop.headers = {{"Location", "/loop"}};
    m_server.Get("/loop", loop);
    std::string https = m_server.Url("/x");
    https.insert(4, "s");
    struct Case {
        const char* name;
        std::string url;
        std::uint32_t timeoutMs;
        zel::result_t expected;
    } cases[] = {
        {"an answer later than the timeout", m_server.Url("/held"), 100,
         zel::ResultFromWin32Error(kErrorTimeout)},
        {"more redirects than allowed", m_server.Url("/loop"), 0,
         zel::ResultFromWin32Error(kErrorRedirectFailed)},
        {"https to a server without TLS", https, 0, zel::ResultFromWin32Error(kErrorSecureFailure)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = Get(c.url, c.timeoutMs);
        ASSERT_TRUE(o.transfer->Wait(10000));
        EXPECT_EQ(o.result->result, c.expected);
        EXPECT_EQ(o.result->status, 0);
        EXPECT_TRUE(*o.onWorker);
    }
    EXPECT_EQ(m_engine->ActiveTransfers(), 0u);
    gate->Open();
}

// A request waiting at a gate holds up no other request of the same engine, and a cancel ends it
// while it waits.
TEST_F(HostEngineTest, AnAnswerWaitingAtAGateCanBeCancelledAndHoldsNothingUp) {
    auto gate = m_server.MakeGate();
    m_server.Get("/held", Route{.body = "late", .gate = gate});
    m_server.Get("/quick", Route{.body = "now"});

    Outcome held = Get(m_server.Url("/held"));
    ASSERT_TRUE(gate->WaitArrivals(1, 10000));
    Outcome quick = Get(m_server.Url("/quick"));
    ASSERT_TRUE(quick.transfer->Wait(10000));
    EXPECT_EQ(quick.result->result, zel::sOk);
    EXPECT_EQ(quick.result->status, 200);
    EXPECT_FALSE(held.transfer->Done());

    held.transfer->Cancel();
    ASSERT_TRUE(held.transfer->Wait(10000));
    EXPECT_EQ(held.result->result, zel::eCancelled);
    EXPECT_TRUE(*held.onWorker);
    gate->Open();
}

// The engine's limits hold every transfer, whatever the request asks for: an answer that never
// comes ends at the deadline, a body that stops ends at the low-speed limit. The server holds at
// its gate until the case is over, so only the limits can end these transfers.
TEST(HostEngineLimits, EndATransferThatGetsNoAnswerOrStallsWhateverTheRequestAsks) {
    TransferLimits deadline;
    deadline.deadlineSeconds = 1;
    deadline.lowSpeedSeconds = 3600;
    struct Case {
        const char* name;
        TransferLimits limits;
        std::uint64_t bytesBeforeTheGate; // 0: not even the headers
        std::uint32_t requestTimeoutMs;
    } cases[] = {
        {"no answer, the request asks for no timeout", deadline, 0, 0},
        {"no answer, the request asks for an hour", deadline, 0, 3'600'000},
#ifndef _WIN32 // the in-process engine of the Windows build has no notion of speed
        {"a body that stops half-way",
         TransferLimits{.lowSpeedBytesPerSecond = 1'000'000, .lowSpeedSeconds = 1}, 1000, 0},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        Route held;
        held.generatedSize = 1024 * 1024;
        held.gate = server.MakeGate();
        held.gateAfter = c.bytesBeforeTheGate;
        server.Get("/held", held);
        const auto engine = Engine::Start(nullptr, nullptr, c.limits);
        TransferRequest request;
        request.url = server.Url("/held");
        request.timeoutMs = c.requestTimeoutMs;
        auto result = std::make_shared<TransferResult>();
        std::shared_ptr<Transfer> transfer;
        ASSERT_EQ(engine->Submit(
                      std::move(request), [result](const TransferResult& r) { *result = r; }, &transfer),
                  zel::sOk);
        ASSERT_TRUE(transfer->Wait(60000));
        EXPECT_EQ(result->result, zel::ResultFromWin32Error(kErrorTimeout));
        engine->Shutdown();
    }
}

} // namespace
} // namespace vq::host::http
