// One legacy host HTTP client for one file downloader: created once on a host pool thread, given
// the machine's trusted root certificates, then handed to every download that asks for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "network_services/http.h"
#include "zel/rtl/object.h"
#include "zel/services/async.h"
#include "zel/services/tracer.h"
#include "zel/system/sync.h"

namespace vq::services {

struct IHttpClientAvailableCallback : zel::IObject {
    static constexpr zel::iid_t IID = 0xcd8dc332;
    // `client` carries a reference that the callee owns.
    virtual zel::result_t ZEL_CALL OnHttpClientAvailable(network_services::IHttpClient* client) = 0;
};

// Answered by callbacks that want to hear when their client will never come.
struct IHttpClientUnavailableCallback : zel::IObject {
    static constexpr zel::iid_t IID = 0x3b6f0d52;
    virtual zel::result_t ZEL_CALL OnHttpClientUnavailable(zel::result_t code) = 0;
};

struct IAsyncHttpClientRequestController : zel::IObject {
    static constexpr zel::iid_t IID = 0xa7174c69;
    // sOk once the client exists; every waiter passes from then on.
    virtual zel::result_t ZEL_CALL Wait() = 0;
    // sFalse when the time runs out first.
    virtual zel::result_t ZEL_CALL Wait(std::uint32_t timeoutMs) = 0;
    // Forgets a waiting callback; sOk whether or not it was waiting.
    virtual zel::result_t ZEL_CALL CancelRequest(IHttpClientAvailableCallback* callback) = 0;
};

class HttpClientProvider : public IAsyncHttpClientRequestController,
                           public zel::ServiceProvider<zel::IAllocator, zel::ITracer>,
                           public zel::ServiceLocatorProvider {
public:
    using Interfaces = zel::object::Ifaces<IAsyncHttpClientRequestController>;

    // Throws when the availability event cannot be made.
    explicit HttpClientProvider(zel::IServiceLocator* locator);
    ~HttpClientProvider();
    HttpClientProvider(const HttpClientProvider&) = delete;
    HttpClientProvider& operator=(const HttpClientProvider&) = delete;

    zel::result_t ZEL_CALL Wait() override;
    zel::result_t ZEL_CALL Wait(std::uint32_t timeoutMs) override;
    zel::result_t ZEL_CALL CancelRequest(IHttpClientAvailableCallback* callback) override;

    // Registers `callback` for the client and submits a pool task that serves the waiting
    // callbacks. `controller` (optional) cancels this registration. A failure after the
    // registration leaves the callback registered.
    zel::result_t RequestHttpClient(IHttpClientAvailableCallback* callback,
                                    zel::IAsyncOperationController** controller) noexcept;

    // No registration comes any more (its downloader is gone). Once no submitted serve step is
    // left to run and the client is still missing, the callbacks still waiting would wait forever,
    // each holding this provider: they are dropped, and those that answer
    // IHttpClientUnavailableCallback hear 0x80000051 ("Operation cancelled"), once.
    void Close() noexcept;

private:
    class ServeTask;

    using Callbacks = std::vector<zel::ComPtr<IHttpClientAvailableCallback>>;

    // The task's body: the client, then every waiting callback in registration order.
    void Serve(ServeTask* task);
    // Under m_callbacksLock: the waiting callbacks once none can be served any more.
    Callbacks TakeUnservable();
    void EndUnservable(Callbacks callbacks) noexcept;
    zel::result_t InitializeClient() noexcept;
    void LoadRootCertificates() noexcept;
    zel::result_t CheckedWait(std::uint32_t timeoutMs, const char* expression, std::int32_t line) noexcept;

    zel::ComPtr<network_services::IHttpClient> m_httpClient;
    // Manual reset, set once: whoever waits after the client exists passes.
    zel::system::Event m_httpClientAvailable;
    Callbacks m_callbacks;
    std::vector<zel::ComPtr<ServeTask>> m_tasks; // guarded by m_callbacksLock
    bool m_closed = false;                       // guarded by m_callbacksLock
    zel::system::CriticalSection m_clientLock;
    zel::system::CriticalSection m_callbacksLock;
    std::atomic<bool> m_stop{false};
};

} // namespace vq::services
