/*
 * Drives HttpClientProvider with fakes registered in a service locator: a factory that hands out
 * clients, a thread pool run by hand and a settable trusted time. A request registers a callback
 * and queues a task; when RunTasks runs it, the provider gets a client from the factory, gives it
 * the root certificates valid at the trusted time and calls the registered callbacks. The tests
 * then read the shared call list, the certificates recorded by the client and the host's trace
 * records. One test swaps in a real one-thread pool to destroy the provider in mid-load, and
 * another replaces the system wait function.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hl_test_support.h"
#ifndef _WIN32
#include "host/core/http/test_certificates.h"
#endif
#include "network_services/http.h"
#include "source/services/http_file_downloader/http_client_provider.h"
#include "zel/rtl/object.h"
#include "zel/system/certificates.h"
#include "zel/system/error.h"
#include "zel/system/seam.h"

namespace {

using namespace vq::hl_testing;
using vq::host::HostObject;
using vq::host::MakeObject;
using vq::services::HttpClientProvider;
using vq::services::IHttpClientAvailableCallback;
using vq::services::trusted_time_provider::ITrustedTimeProvider;
using DerList = std::vector<std::vector<std::uint8_t>>;

// Refuses requests and records the certificates it is given. The second interface is the one
// through which the provider hands over roots.
class FakeClient
    : public HostObject<network_services::IHttpClient, network_services::IHttpClientCertificates> {
public:
    zel::result_t ZEL_CALL MakeRequestAsync(const zel::types::wstring_t&,
                                            const network_services::HttpRequestParams&,
                                            const network_services::request_type&, zel::IIO*, zel::IIO*,
                                            network_services::IAsyncHttpRequestCallback*,
                                            zel::IAsyncOperationController**) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL AddRootCertificates(const network_services::ByteRange* certificates,
                                               std::uint32_t count) override {
        std::lock_guard lock(m_lock);
        ++m_calls;
        // Copies the bytes, so the record stays valid after the caller frees its buffers. A count
        // of 0 adds no roots but still counts as a call, and the roots are recorded even when
        // m_result is a failure.
        for (std::uint32_t i = 0; i < count; ++i)
            m_roots.emplace_back(certificates[i].begin, certificates[i].end);
        return m_result;
    }
    DerList Roots() const {
        std::lock_guard lock(m_lock);
        return m_roots;
    }
    std::uint32_t Calls() const {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    // Written without the lock, so call it before a task on another thread can reach
    // AddRootCertificates.
    void FailAdding(zel::result_t result) { m_result = result; }

private:
    mutable std::mutex m_lock;
    DerList m_roots;
    std::uint32_t m_calls = 0;
    zel::result_t m_result = zel::sOk;
};

// Leaves out IHttpClientCertificates, for the case in which the provider has a usable client but
// no way to give it roots.
class ClientWithoutCertificates : public HostObject<network_services::IHttpClient> {
public:
    zel::result_t ZEL_CALL MakeRequestAsync(const zel::types::wstring_t&,
                                            const network_services::HttpRequestParams&,
                                            const network_services::request_type&, zel::IIO*, zel::IIO*,
                                            network_services::IAsyncHttpRequestCallback*,
                                            zel::IAsyncOperationController**) override {
        return zel::eNotImplemented;
    }
};

class FakeFactory : public HostObject<network_services::IHttpClientFactory> {
public:
    zel::result_t ZEL_CALL CreateHttpClient(network_services::IHttpClient** client) override {
        // Counted before the failure check, so failed attempts are included.
        ++created;
        // On failure the out pointer is not written. Otherwise the caller receives a reference of
        // its own: wrapping product in a ComPtr adds one and Detach passes it on, which leaves the
        // test's reference intact.
        if (ZEL_FAILED(failure)) return failure;
        *client = product ? zel::ComPtr<network_services::IHttpClient>(product).Detach()
                          : MakeObject<FakeClient>().Detach();
        return zel::sOk;
    }
    std::atomic<int> created{0};
    zel::result_t failure = zel::sOk;
    // Borrowed: the factory does not release it, so the test keeps the object alive while this is
    // set and resets it to null afterwards.
    network_services::IHttpClient* product = nullptr; // the client handed out (null: a new FakeClient)
};

// Records in one shared list which callback got a client, in call order.
class RecordingCallback : public HostObject<IHttpClientAvailableCallback> {
public:
    RecordingCallback(std::vector<int>* calls, std::mutex* lock, int id)
        : m_calls(calls), m_lock(lock), m_id(id) {}
    zel::result_t ZEL_CALL OnHttpClientAvailable(network_services::IHttpClient* client) override {
        // Attach takes over the reference passed in, so it is released on return. A null client is
        // recorded as the negative id, for example -2 for callback 2, which makes a call without a
        // client visible in the list.
        const auto owned = zel::ComPtr<network_services::IHttpClient>::Attach(client);
        std::lock_guard lock(*m_lock);
        m_calls->push_back(owned ? m_id : -m_id);
        return zel::sOk;
    }

private:
    // The list and its mutex belong to the fixture and must outlive the callback.
    std::vector<int>* m_calls;
    std::mutex* m_lock;
    int m_id;
};

// The root certificate store of the system layer reads `path` while the guard lives.
class RootSource {
public:
    explicit RootSource(const std::string& path) { zel::system::SetRootCertificateSource(path.c_str()); }
    // Clears whatever path is set at that moment, including one a test set directly, so that no
    // later test reads this test's directory.
    ~RootSource() { zel::system::SetRootCertificateSource(nullptr); }
};

// The members are public because the lambdas in CertificateProblemsDoNotHoldTheClientBack reach
// them through a ProviderTest reference, which protected access would not allow.
class ProviderTest : public ::testing::Test {
public:
    void SetUp() override {
        m_host.locator->Add(network_services::IHttpClientFactory::IID, m_factory.Get());
        m_host.locator->Add(zel::IThreadPool::IID, m_pool.Get());
        m_host.locator->Add(ITrustedTimeProvider::IID, m_time.Get());
        m_provider = zel::CreateLocatorObject<HttpClientProvider, HttpClientProvider>(m_host.Locator());
    }

    zel::ComPtr<IHttpClientAvailableCallback> Callback(int id) {
        return MakeObject<RecordingCallback>(&m_calls, &m_callsLock, id);
    }
    std::vector<int> Calls() {
        // Returns a copy made under the lock, so a test can compare it while callbacks may still
        // be adding ids.
        std::lock_guard lock(m_callsLock);
        return m_calls;
    }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    zel::ComPtr<FakeFactory> m_factory = MakeObject<FakeFactory>();
    zel::ComPtr<ManualPool> m_pool = MakeObject<ManualPool>();
    zel::ComPtr<SettableTrustedTime> m_time = MakeObject<SettableTrustedTime>();
    TempDir m_roots; // an empty store unless a test puts certificates in
    // Must stay below m_roots: members are initialised in declaration order, and this one needs
    // the directory's path. On destruction the path is cleared first and the directory goes after
    // it.
    RootSource m_source{m_roots.Path().string()};
    zel::ComPtr<HttpClientProvider> m_provider;
    std::mutex m_callsLock;
    std::vector<int> m_calls;
};

TEST_F(ProviderTest, ServesEveryRegistrationOnceWithOneClient) {
    const auto a = Callback(1), b = Callback(2), c = Callback(3);
    zel::ComPtr<zel::IAsyncOperationController> ca, cb, cc;
    ASSERT_EQ(m_provider->RequestHttpClient(a.Get(), ca.Ref()), zel::sOk);
    ASSERT_EQ(m_provider->RequestHttpClient(b.Get(), cb.Ref()), zel::sOk);
    // No task has run yet, so the provider's wait and the registration's own wait both time out
    // with sFalse.
    EXPECT_EQ(m_provider->Wait(0), zel::sFalse);
    EXPECT_EQ(ca->Wait(0), zel::sFalse);
    // Each request queued its own task, although one task can serve several registrations, as the
    // next test shows.
    EXPECT_EQ(m_pool->RunTasks(), 2u);
    EXPECT_EQ(Calls(), (std::vector<int>{1, 2}));

    // A later registration gets the same client.
    ASSERT_EQ(m_provider->RequestHttpClient(c.Get(), cc.Ref()), zel::sOk);
    EXPECT_EQ(m_pool->RunTasks(), 1u);
    EXPECT_EQ(Calls(), (std::vector<int>{1, 2, 3}));
    // Three registrations led to one creation, because the provider keeps its client.
    EXPECT_EQ(m_factory->created.load(), 1);
    EXPECT_EQ(m_host.records->Find("Initializing HTTP client").size(), 1u);
    // Every waiter passes once the client exists.
    EXPECT_EQ(m_provider->Wait(0), zel::sOk);
    // A second wait passes as well, so waiting does not use up the signal.
    EXPECT_EQ(m_provider->Wait(0), zel::sOk);
    EXPECT_EQ(cb->Wait(0), zel::sOk);
}

TEST_F(ProviderTest, FailedClientCreationLeavesRegistrationsForTheNextTask) {
    m_factory->failure = zel::eOutOfMemory;
    const auto a = Callback(1), b = Callback(2);
    // The controller is optional: a null out pointer is accepted.
    ASSERT_EQ(m_provider->RequestHttpClient(a.Get(), nullptr), zel::sOk);
    m_pool->RunTasks();
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(m_provider->Wait(0), zel::sFalse);
    // The trace holds the failing source expression word for word, so rewording that expression in
    // the provider breaks this check.
    EXPECT_TRUE(Traced(m_host, "factory->CreateHttpClient(client.Ref())"));

    m_factory->failure = zel::sOk;
    // The failure is not remembered. The task of this request asks the factory again and then
    // serves callback 1, left over from the failed task, before callback 2.
    ASSERT_EQ(m_provider->RequestHttpClient(b.Get(), nullptr), zel::sOk);
    m_pool->RunTasks();
    EXPECT_EQ(Calls(), (std::vector<int>{1, 2}));
    EXPECT_EQ(m_provider->Wait(0), zel::sOk);
}

TEST_F(ProviderTest, CancelledRegistrationIsNeverServed) {
    const auto a = Callback(1), b = Callback(2);
    zel::ComPtr<zel::IAsyncOperationController> ca;
    ASSERT_EQ(m_provider->RequestHttpClient(a.Get(), ca.Ref()), zel::sOk);
    ASSERT_EQ(m_provider->RequestHttpClient(b.Get(), nullptr), zel::sOk);
    // Cancelling is idempotent: the second call finds nothing to remove and still reports success.
    EXPECT_EQ(ca->Cancel(), zel::sOk);
    EXPECT_EQ(ca->Cancel(), zel::sOk);
    EXPECT_EQ(m_provider->CancelRequest(a.Get()), zel::sOk); // no longer registered: still sOk
    // Callback 1 was taken off before any task ran, so only callback 2 remains to be called.
    m_pool->RunTasks();
    EXPECT_EQ(Calls(), (std::vector<int>{2}));
}

TEST_F(ProviderTest, WithoutPoolTheRequestFailsAndStaysRegistered) {
    // Removed after the provider was built, and the request still fails: the pool is looked up
    // when a request is made, not kept from construction.
    m_host.locator->Remove(zel::IThreadPool::IID);
    const auto a = Callback(1), b = Callback(2);
    // The error does not undo the registration. A caller that sees eNoInterface can still be
    // called back later, here by the task that callback 2's request queues.
    EXPECT_EQ(m_provider->RequestHttpClient(a.Get(), nullptr), zel::eNoInterface);
    EXPECT_TRUE(Traced(m_host, "zel::GetInterface(GetServiceLocator(), pool.Ref())"));

    m_host.locator->Add(zel::IThreadPool::IID, m_pool.Get());
    ASSERT_EQ(m_provider->RequestHttpClient(b.Get(), nullptr), zel::sOk);
    m_pool->RunTasks();
    EXPECT_EQ(Calls(), (std::vector<int>{1, 2}));
}

#ifndef _WIN32 // certificate files made with OpenSSL for the POSIX root store
// The chain of each root is checked at the trusted time, not at the local clock: a time ten days
// back finds only the CA that has expired since.
TEST_F(ProviderTest, HandsOverTheRootsValidAtTheTrustedTime) {
    // Read once and used for both the certificates and the trusted times, so the distances between
    // them do not depend on how long the test takes.
    const std::int64_t now = vq::host::http::UnixNow();
    const auto pki = vq::host::http::TestPki::Generate(now);
    WriteFile(m_roots.File("ca.pem"), pki.ca.certificatePem);
    WriteFile(m_roots.File("expired.pem"), pki.expiredCa.certificatePem);
    WriteFile(m_roots.File("future.pem"), pki.futureCa.certificatePem);
    struct Case {
        const char* name;
        std::int64_t trustedTime;
        DerList expected;
    };
    const std::int64_t kDay = 86400;
    // The rows follow from the validity periods: ca is valid now and in ten days but not ten days
    // ago, expiredCa was valid ten days ago but is not now, futureCa becomes valid within the next
    // ten days, and none of them lasts 730 days.
    const Case cases[] = {
        {"now", now, {pki.ca.der}},
        {"ten days ago", now - 10 * kDay, {pki.expiredCa.der}},
        {"in ten days", now + 10 * kDay, {pki.ca.der, pki.futureCa.der}},
        {"in two years", now + 730 * kDay, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = MakeObject<FakeClient>();
        m_factory->product = client.Get();
        // The provider works with file times while the table holds Unix seconds, hence the
        // conversion.
        m_time->SetFixed(FileTimeOfUnix(c.trustedTime));
        m_host.records->Clear();
        // A provider keeps its first client, so each row needs a new one to create a client and
        // load the roots again.
        const auto provider =
            zel::CreateLocatorObject<HttpClientProvider, HttpClientProvider>(m_host.Locator());
        const auto callback = Callback(1);
        ASSERT_EQ(provider->RequestHttpClient(callback.Get(), nullptr), zel::sOk);
        m_pool->RunTasks();

        DerList roots = client->Roots();
        // The order in which the store yields its roots is not under test, so both lists are
        // sorted before they are compared.
        std::sort(roots.begin(), roots.end());
        DerList expected = c.expected;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(roots, expected);
        EXPECT_EQ(client->Calls(), 1u); // an empty list is handed over too
        EXPECT_TRUE(Traced(
            m_host, "Adding " + std::to_string(c.expected.size()) + " ROOT certificate(s) to IHttpClient"));
        m_factory->product = nullptr;
    }
}

// Without certificates the client is still published, and the problem is traced.
TEST_F(ProviderTest, CertificateProblemsDoNotHoldTheClientBack) {
    const auto pki = vq::host::http::TestPki::Generate();
    WriteFile(m_roots.File("ca.pem"), pki.ca.certificatePem);
    struct Case {
        const char* name;
        // Runs after the loop has set up a working client, time and store, and spoils one of them.
        // It must therefore come after those defaults and before the request.
        void (*arrange)(ProviderTest&, FakeClient&);
        const char* traced;
        std::uint32_t addCalls;
    };
    const Case cases[] = {
        {"client without certificate interface",
         [](ProviderTest& t, FakeClient&) {
             // Detach leaves the object's reference with the raw pointer, and the loop body
             // releases it at the end of the row.
             t.m_factory->product = vq::host::MakeObject<ClientWithoutCertificates>().Detach();
         },
         "LoadRootCertificates: ", 0},
        {"no trusted time", [](ProviderTest& t, FakeClient&) { t.m_time->SetFailure(zel::eUnspecified); },
         "LoadRootCertificates: ", 0},
        {"no store",
         [](ProviderTest&, FakeClient&) { zel::system::SetRootCertificateSource("/nonexistent/vq"); },
         "LoadRootCertificates: ", 0},
        {"adding fails", [](ProviderTest&, FakeClient& c) { c.FailAdding(zel::eInvalidArgument); },
         "LoadRootCertificates: ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto client = MakeObject<FakeClient>();
        m_factory->product = client.Get();
        // The time source and the store path are shared by the rows, so a failure set by an
        // earlier row is undone here. The client needs no reset because each row makes a new one.
        m_time->SetFailure(zel::sOk);
        zel::system::SetRootCertificateSource(m_roots.Path().string().c_str());
        c.arrange(*this, *client);
        m_host.records->Clear();
        {
            std::lock_guard lock(m_callsLock);
            m_calls.clear();
        }
        network_services::IHttpClient* const product = m_factory->product;
        const auto provider =
            zel::CreateLocatorObject<HttpClientProvider, HttpClientProvider>(m_host.Locator());
        const auto callback = Callback(1);
        ASSERT_EQ(provider->RequestHttpClient(callback.Get(), nullptr), zel::sOk);
        m_pool->RunTasks();
        EXPECT_EQ(Calls(), (std::vector<int>{1}));
        EXPECT_EQ(provider->Wait(0), zel::sOk);
        EXPECT_TRUE(Traced(m_host, c.traced));
        // Only the last row gets as far as handing over certificates; the others stop before the
        // call.
        EXPECT_EQ(client->Calls(), c.addCalls);
        // The pointers differ only when arrange installed a detached object. In the other rows
        // client owns the product, and a release here would drop one reference too many.
        if (product != client.Get()) product->Release();
        m_factory->product = nullptr;
    }
}

// Holds GetTime until released, so that a test can destroy the provider in the middle of loading.
class BlockingTrustedTime final : public HostObject<ITrustedTimeProvider> {
public:
    zel::result_t ZEL_CALL GetTime(std::uint64_t* time) override {
        // Works once per object: a promise throws if its value is set or its future is taken a
        // second time.
        entered.set_value();
        release.get_future().wait();
        *time = zel::system::GetSystemTimeAsFileTime();
        return zel::sOk;
    }
    std::promise<void> entered;
    std::promise<void> release;
};

TEST_F(ProviderTest, DestructionStopsLoadingCertificates) {
    const auto pki = vq::host::http::TestPki::Generate();
    WriteFile(m_roots.File("ca.pem"), pki.ca.certificatePem);
    zel::result_t created = zel::sOk;
    // A real pool is needed because GetTime blocks, and with the hand-run pool it would block the
    // test's own thread.
    const auto pool = vq::host::ThreadPool::Create(1, &created);
    ASSERT_TRUE(pool);
    const auto time = MakeObject<BlockingTrustedTime>();
    m_host.locator->Replace(zel::IThreadPool::IID, pool.Get());
    m_host.locator->Replace(ITrustedTimeProvider::IID, time.Get());
    const auto client = MakeObject<FakeClient>();
    m_factory->product = client.Get();
    auto provider = zel::CreateLocatorObject<HttpClientProvider, HttpClientProvider>(m_host.Locator());
    const auto callback = Callback(1);
    ASSERT_EQ(provider->RequestHttpClient(callback.Get(), nullptr), zel::sOk);
    // From here on the task is known to be inside GetTime, after loading has begun and before any
    // root is handed over.
    time->entered.get_future().wait();

    // Reset blocks until the task ends, and the task ends only once this thread releases GetTime,
    // so the destruction needs a thread of its own.
    std::thread destroyer([&] { provider.Reset(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // GetTime may be released only once the destructor is waiting, otherwise loading could finish
    // before the destruction starts. The deadline turns a destructor that does not wait into a
    // failed check instead of an endless loop.
    while (pool->RemovalsWaiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool->RemovalsWaiting(), 1u); // the destructor waits for the serve step
    // Has to be reached even if the check above fails, which is why that check is an EXPECT:
    // returning early would destroy a joinable thread and end the process.
    time->release.set_value();
    destroyer.join();

    EXPECT_TRUE(Traced(m_host, "Stop loading certificates"));
    // GetTime did deliver a time, but the provider notices the stop before it hands over any
    // roots.
    EXPECT_EQ(client->Calls(), 0u);
    m_factory->product = nullptr;
}
#endif

TEST_F(ProviderTest, FailedWaitsAreReportedWithTheirExpression) {
    // Static, so that the replacement function below can use them without capturing anything.
    static std::uint32_t status;
    static std::uint32_t lastError;
    struct Case {
        std::uint32_t status;
        std::uint32_t lastError;
        zel::result_t expected;
    };
    const Case cases[] = {
        {zel::system::kWaitAbandoned0, 0, zel::eWaitAbandoned},
        {zel::system::kWaitFailed, zel::system::kErrorInvalidHandle, zel::eInvalidHandle},
    };
    zel::system::ScopedApiOverride api;
    api.Table().waitForMultipleObjects = [](std::uint32_t, zel::system::Event* const*, bool, std::uint32_t,
                                            bool) {
        // Sets the error at the moment of the call, as a failing system wait would. For
        // kWaitFailed the expected result comes from this error; an abandoned wait is recognised
        // by its status, so that row leaves it 0.
        zel::system::SetLastError(lastError);
        return status;
    };
    for (const Case& c : cases) {
        status = c.status;
        lastError = c.lastError;
        // Cleared for each row so that the counts below are exact: Wait() and Wait(5) trace
        // different expressions, and each must appear once.
        m_host.records->Clear();
        EXPECT_EQ(m_provider->Wait(), c.expected);
        EXPECT_EQ(m_provider->Wait(5), c.expected);
        EXPECT_EQ(
            m_host.records->Find("(m_httpClientAvailable.Wait()),(ZEL_SUCCEEDED(_result)) failed").size(),
            1u);
        EXPECT_EQ(
            m_host.records->Find("(m_httpClientAvailable.Wait(timeout)),(ZEL_SUCCEEDED(_result)) failed")
                .size(),
            1u);
    }
}

} // namespace
