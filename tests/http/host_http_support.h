// Streams and callbacks shared by the host HTTP client tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_object.h"
#include "network_services/http.h"
#include "network_services/http_client/client.h"
#include "zel/rtl/iobject.h"

namespace vq::host::http::testing {

// zel::IIO over a string, with knobs that make reads or writes fail past a byte count.
class StringStream final : public HostObject<zel::IIO> {
public:
    explicit StringStream(std::string content = {}) : m_data(std::move(content)) {}

    zel::result_t ZEL_CALL Read(void* buffer, std::uint32_t count, std::uint32_t* read) override {
        std::lock_guard lock(m_lock);
        if (m_position >= m_failReadsAt) return zel::eAccessDenied;
        const std::size_t n =
            m_position >= m_data.size() ? 0 : std::min<std::size_t>(count, m_data.size() - m_position);
        std::memcpy(buffer, m_data.data() + m_position, n);
        m_position += n;
        if (read) *read = static_cast<std::uint32_t>(n);
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Write(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
        std::lock_guard lock(m_lock);
        if (m_position + count > m_failWritesAt) return zel::eOutOfSpace;
        if (m_data.size() < m_position + count) m_data.resize(m_position + count);
        std::memcpy(m_data.data() + m_position, buffer, count);
        m_position += count;
        if (written) *written = count;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL Seek(std::uint32_t, std::int64_t, std::uint64_t*) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL GetPosition(std::uint64_t* position) override {
        std::lock_guard lock(m_lock);
        *position = m_position;
        return zel::sOk;
    }
    zel::result_t ZEL_CALL GetSize(std::uint64_t* size) override {
        std::lock_guard lock(m_lock);
        *size = m_data.size();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL SetSize(std::uint64_t) override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL Flush() override { return zel::sOk; }

    std::string Data() const {
        std::lock_guard lock(m_lock);
        return m_data;
    }
    void FailReadsAt(std::size_t offset) { m_failReadsAt = offset; }
    void FailWritesAt(std::size_t offset) { m_failWritesAt = offset; }

private:
    mutable std::mutex m_lock;
    std::string m_data;
    std::size_t m_position = 0;
    std::size_t m_failReadsAt = SIZE_MAX;
    std::size_t m_failWritesAt = SIZE_MAX;
};

// Counts calls so that a test can wait for them and check there was exactly one.
class CallCounter {
public:
    void Count() {
        {
            std::lock_guard lock(m_lock);
            ++m_calls;
        }
        m_changed.notify_all();
    }
    std::uint32_t Calls() const {
        std::lock_guard lock(m_lock);
        return m_calls;
    }
    bool WaitCalls(std::uint32_t count, std::uint32_t timeoutMs = 10000) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return m_calls >= count; });
    }

protected:
    mutable std::mutex m_lock;

private:
    std::condition_variable m_changed;
    std::uint32_t m_calls = 0;
};

// Records the completion of a legacy request.
class LegacyCallback final : public HostObject<network_services::IAsyncHttpRequestCallback>,
                             public CallCounter {
public:
    zel::result_t ZEL_CALL OnRequestCompleted(zel::IObject* context,
                                              const network_services::HttpResponse* response) override {
        {
            std::lock_guard lock(m_lock);
            m_context = context;
            m_status = response->statusCode;
            for (const auto& h : response->headers)
                m_headers.emplace_back(std::string(h.name.view()), std::string(h.value.view()));
        }
        Count();
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnRequestFailed(zel::result_t code) override {
        {
            std::lock_guard lock(m_lock);
            m_failure = code;
        }
        Count();
        return zel::sOk;
    }

    zel::IObject* Context() const {
        std::lock_guard lock(m_lock);
        return m_context;
    }
    std::uint16_t Status() const {
        std::lock_guard lock(m_lock);
        return m_status;
    }
    zel::result_t Failure() const {
        std::lock_guard lock(m_lock);
        return m_failure;
    }
    std::string HeaderValue(const std::string& name) const {
        std::lock_guard lock(m_lock);
        for (const auto& [k, v] : m_headers)
            if (k == name) return v;
        return {};
    }

private:
    zel::IObject* m_context = nullptr;
    std::uint16_t m_status = 0;
    zel::result_t m_failure = zel::sOk;
    std::vector<std::pair<std::string, std::string>> m_headers;
};

// Records OnRequestFinished of the newer family, copying the response out of its ranges.
class FinishCallback final : public HostObject<network_services::http_client::IRequestCallback>,
                             public CallCounter {
public:
    struct Response {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string effectiveUrl;
        std::uint16_t statusCode = 0;
        std::string contentType;
        std::string statusText;
        std::string Header(const std::string& name) const {
            for (const auto& [k, v] : headers)
                if (k == name) return v;
            return {};
        }
    };

    zel::result_t ZEL_CALL OnRequestFinished(
        zel::result_t result, const network_services::http_client::ResponseNative* response) override {
        {
            std::lock_guard lock(m_lock);
            m_result = result;
            m_hasResponse = response != nullptr;
            if (response) {
                auto text = [](network_services::CharRange r) { return std::string(r.begin, r.end); };
                for (auto* h = response->headersBegin; h != response->headersEnd; ++h)
                    m_response.headers.emplace_back(std::string(h->nameBegin, h->nameEnd),
                                                    std::string(h->valueBegin, h->valueEnd));
                m_response.effectiveUrl = text(response->effectiveUrl);
                m_response.statusCode = response->statusCode;
                m_response.contentType = text(response->contentType);
                m_response.statusText = text(response->statusText);
            }
        }
        Count();
        return zel::sOk;
    }

    zel::result_t Result() const {
        std::lock_guard lock(m_lock);
        return m_result;
    }
    bool HasResponse() const {
        std::lock_guard lock(m_lock);
        return m_hasResponse;
    }
    Response Got() const {
        std::lock_guard lock(m_lock);
        return m_response;
    }

private:
    zel::result_t m_result = zel::eUnexpected;
    bool m_hasResponse = false;
    Response m_response;
};

} // namespace vq::host::http::testing
