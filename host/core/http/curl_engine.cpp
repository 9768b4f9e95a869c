#include "host/core/http/engine.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "zel/rtl/result.h"

namespace vq::host::http {

using network_services::request_type;

namespace {

// Groups libcurl's codes into the few results that callers tell apart. Finish asks this last,
// after a cancel and a failure of the body streams, because those say more than the code does.
zel::result_t ResultFromCurl(CURLcode code) {
    switch (code) {
        case CURLE_OK:
            return zel::sOk;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return zel::ResultFromWin32Error(kErrorNameNotResolved);
        case CURLE_COULDNT_CONNECT:
            return zel::ResultFromWin32Error(kErrorCannotConnect);
        case CURLE_OPERATION_TIMEDOUT:
            return zel::ResultFromWin32Error(kErrorTimeout);
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return zel::ResultFromWin32Error(kErrorConnectionError);
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
            return zel::ResultFromWin32Error(kErrorInvalidServerResponse);
        case CURLE_TOO_MANY_REDIRECTS:
        case CURLE_UNSUPPORTED_PROTOCOL: // only a redirect can lead there: Submit checks the URL
            return zel::ResultFromWin32Error(kErrorRedirectFailed);
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return zel::ResultFromWin32Error(kErrorSecureFailure);
        case CURLE_OUT_OF_MEMORY:
            return zel::eOutOfMemory;
        case CURLE_ABORTED_BY_CALLBACK:
            return zel::eCancelled;
        // Also takes CURLE_WRITE_ERROR and CURLE_READ_ERROR when no stream failure was recorded
        // for them.
        default:
            return zel::eUnspecified;
    }
}

// Header lines arrive with their line end, so the back also loses CR and LF: " text/html\r\n"
// becomes "text/html".
std::string Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

void InitializeCurlOnce() {
    // A function-local static runs the global initialization once, even when several engines start
    // at the same time. A failure is remembered too: each later call throws again without another
    // try.
    static const CURLcode initialized = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (initialized != CURLE_OK) throw std::runtime_error("curl_global_init failed");
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TrustAnchors

struct TrustAnchors::Cache {
    X509_STORE* store = nullptr;
    // Drops only the cache's own reference. A TLS context that was given the store holds another,
    // so the store can outlive this object.
    ~Cache() { X509_STORE_free(store); }
};

void TrustAnchors::Add(const network_services::ByteRange* certificates, std::uint32_t count,
                       std::uint32_t* rejected) {
    std::uint32_t bad = 0;
    DerList accepted;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto& range = certificates[i];
        // Refuses null and empty ranges before the subtraction below, which then gives a positive
        // length.
        if (range.begin == nullptr || range.end <= range.begin) {
            ++bad;
            continue;
        }
        // d2i_X509 advances the pointer it is given, so it gets a copy. The parsed certificate
        // serves only as a check; what is kept is the DER bytes.
        const unsigned char* p = range.begin;
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(range.end - range.begin));
        if (cert == nullptr) {
            ++bad;
            continue;
        }
        X509_free(cert);
        accepted.emplace_back(range.begin, range.end);
    }
    // Failed parses leave entries in OpenSSL's error queue for this thread, where a later TLS call
    // could take them for its own.
    ERR_clear_error();
    Add(accepted);
    if (rejected != nullptr) *rejected = bad;
}

// Builds the store on first use, under the lock, and hands out shared ownership, so a caller can
// go on using it after the lock is released. If the store cannot be allocated nothing is cached,
// and the next call tries again.
std::shared_ptr<TrustAnchors::Cache> TrustAnchors::AcquireCache() {
    std::lock_guard lock(m_lock);
    if (!m_cache) {
        auto cache = std::make_shared<Cache>();
        cache->store = X509_STORE_new();
        if (cache->store == nullptr) return nullptr;
        for (const auto& der : m_der) {
            const unsigned char* p = der.data();
            // Bytes that do not parse are skipped, so one bad root does not cost the others.
            if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
                X509_STORE_add_cert(cache->store, cert); // takes its own reference
                X509_free(cert);
            }
        }
        ERR_clear_error();
        m_cache = std::move(cache);
    }
    return m_cache;
}

// The libcurl side of one transfer; lives on the worker thread only.
struct Transfer::Session {
    // Keeps the request, and with it the streams the callbacks use, alive as long as the handle.
    // libcurl is given the address of this Session, so it must not move while the handle exists.
    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<TrustAnchors> anchors;
    CURL* handle = nullptr;
    curl_slist* headerList = nullptr;
    zel::result_t streamFailure = zel::sOk; // first failure of the body streams
    TransferResult result;
    char error[CURL_ERROR_SIZE] = {};

    ~Session() {
        // The handle goes first because it still points at the header list, which libcurl does not
        // copy. Whoever destroys a Session must already have taken its handle out of the multi
        // handle.
        if (handle != nullptr) curl_easy_cleanup(handle);
        curl_slist_free_all(headerList);
    }

    static size_t OnWrite(char* data, size_t size, size_t count, void* self) {
        auto* easy = static_cast<Session*>(self);
        const size_t total = size * count;
        zel::IIO* stream = easy->transfer->m_request.download.Get();
        // Claiming all bytes as consumed lets a transfer without a download stream run to its end
        // with the body dropped.
        if (stream == nullptr || total == 0) return total;
        size_t done = 0;
        while (done < total) {
            // The stream counts in 32 bits; the cap of 1 GiB keeps the cast from cutting off a
            // larger size.
            const auto chunk = static_cast<std::uint32_t>(std::min<size_t>(total - done, 1u << 30));
            std::uint32_t written = 0;
            const zel::result_t r = stream->Write(data + done, chunk, &written);
            // A write that succeeds with 0 bytes would repeat forever, so it counts as a full
            // target. A short write is fine: after 60 of 100 bytes the loop offers the remaining
            // 40.
            if (ZEL_FAILED(r) || written == 0) {
                easy->streamFailure = ZEL_FAILED(r) ? r : zel::eOutOfSpace;
                return 0; // libcurl ends the transfer with a write error
            }
            done += written;
        }
        return total;
    }

    static size_t OnRead(char* buffer, size_t size, size_t count, void* self) {
        auto* easy = static_cast<Session*>(self);
        zel::IIO* stream = easy->transfer->m_request.upload.Get();
        // 0 tells libcurl that the body has ended.
        if (stream == nullptr) return 0;
        std::uint32_t read = 0;
        const zel::result_t r =
            stream->Read(buffer, static_cast<std::uint32_t>(std::min<size_t>(size * count, 1u << 30)), &read);
        if (ZEL_FAILED(r)) {
            easy->streamFailure = r;
            // libcurl reports this as CURLE_ABORTED_BY_CALLBACK, the same code as for a cancel
            // from OnProgress. Finish tells them apart by m_cancel and streamFailure.
            return CURL_READFUNC_ABORT;
        }
        return read;
    }

    static size_t OnHeader(char* data, size_t size, size_t count, void* self) {
        auto* easy = static_cast<Session*>(self);
        const std::string_view line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) {
            // A new response (after a redirect or an interim 100): its headers replace the old ones.
            easy->result.headers.clear();
            // The reason text follows the second space: "HTTP/1.1 404 Not Found" gives "Not
            // Found". A status line without a second space gives an empty text.
            const std::size_t code = line.find(' ');
            const std::size_t text = code == std::string_view::npos ? code : line.find(' ', code + 1);
            easy->result.statusText =
                text == std::string_view::npos ? std::string() : Trim(line.substr(text + 1));
        } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            easy->result.headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
        }
        // Any other count would make libcurl fail the transfer.
        return size * count;
    }

    static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow) {
        // Passes libcurl's numbers on to the transfer, where other threads can read them; a total
        // is 0 while libcurl does not know it. A nonzero return aborts the transfer, which lets a
        // cancel take effect in the middle of curl_multi_perform.
        auto* transfer = static_cast<Session*>(self)->transfer.get();
        transfer->m_downloadTotal.store(static_cast<std::uint64_t>(dltotal));
        transfer->m_downloaded.store(static_cast<std::uint64_t>(dlnow));
        transfer->m_uploadTotal.store(static_cast<std::uint64_t>(ultotal));
        transfer->m_uploaded.store(static_cast<std::uint64_t>(ulnow));
        return transfer->m_cancel.load() ? 1 : 0;
    }

    // Only the anchors the client was given: the store libcurl may have loaded is replaced.
    static CURLcode OnSslContext(CURL*, void* sslContext, void* self) {
        auto* easy = static_cast<Session*>(self);
        const auto cache = easy->anchors->AcquireCache();
        // Fails the connection instead of going on with whatever store the context already has.
        if (!cache) return CURLE_OUT_OF_MEMORY;
        // Without the extra reference, freeing the context would release the one that belongs to
        // the cache.
        X509_STORE_up_ref(cache->store); // the context takes this reference
        SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), cache->store);
        return CURLE_OK;
    }

    // false when libcurl refuses an option.
    bool Configure() {
        const TransferRequest& r = transfer->m_request;
        // On a false return the handle may already exist; the Session's destructor frees it.
        handle = curl_easy_init();
        if (handle == nullptr) return false;
        bool ok = true;
        // After the first refusal the remaining options are skipped and Configure ends with false.
        // The value goes through a variadic call with the type it has here, so numbers must be
        // long, or curl_off_t for the _LARGE options: a plain int would be read wrongly.
        auto set = [&](CURLoption option, auto value) {
            ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
        };
        set(CURLOPT_URL, r.url.c_str());
        set(CURLOPT_PRIVATE, static_cast<void*>(this));
        set(CURLOPT_ERRORBUFFER, error);
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        set(CURLOPT_FOLLOWLOCATION, r.maxRedirects > 0 ? 1L : 0L);
        set(CURLOPT_MAXREDIRS, static_cast<long>(r.maxRedirects));
        // An empty proxy turns off the proxy variables of the environment too.
        set(CURLOPT_PROXY, r.proxy.c_str());
        if (!r.proxyCredentials.empty()) set(CURLOPT_PROXYUSERPWD, r.proxyCredentials.c_str());
        set(CURLOPT_USERAGENT, r.userAgent.empty() ? "vq-host" : r.userAgent.c_str());
        // A zero timeout is left unset: libcurl then uses its own connect timeout and puts no
        // limit on the whole transfer.
        if (r.connectTimeoutMs != 0) set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connectTimeoutMs));
        if (r.timeoutMs != 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeoutMs));
        // Needs both values. With 100 and 30, a transfer that stays below 100 bytes per second for
        // 30 seconds ends as a timeout.
        if (r.lowSpeedBytesPerSecond != 0 && r.lowSpeedSeconds != 0) {
            set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(r.lowSpeedBytesPerSecond));
            set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.lowSpeedSeconds));
        }
        // The curl command line's receive buffer: with libcurl's 16 KiB default a large body costs
        // six times the reads and stream writes, which shows in its throughput.
        set(CURLOPT_BUFFERSIZE, 100L * 1024);
        set(CURLOPT_WRITEFUNCTION, &Session::OnWrite);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));
        set(CURLOPT_HEADERFUNCTION, &Session::OnHeader);
        set(CURLOPT_HEADERDATA, static_cast<void*>(this));
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Session::OnProgress);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
        set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        set(CURLOPT_CA_CACHE_TIMEOUT, 0L);
        set(CURLOPT_SSL_CTX_FUNCTION, &Session::OnSslContext);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
        switch (r.method) {
            case request_type::Get:
                set(CURLOPT_HTTPGET, 1L);
                break;
            case request_type::Head:
                set(CURLOPT_NOBODY, 1L);
                break;
            case request_type::Put: {
                set(CURLOPT_UPLOAD, 1L);
                set(CURLOPT_READFUNCTION, &Session::OnRead);
                set(CURLOPT_READDATA, static_cast<void*>(this));
                // Only what lies after the stream's position is sent: size 1000 at position 200
                // announces 800 bytes, and a position past the end announces 0. A PUT without a
                // stream sends an empty body.
                std::uint64_t size = 0, position = 0;
                zel::IIO* body = r.upload.Get();
                if (body == nullptr) {
                    set(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
                } else if (ZEL_SUCCEEDED(body->GetSize(&size)) &&
                           ZEL_SUCCEEDED(body->GetPosition(&position))) {
                    set(CURLOPT_INFILESIZE_LARGE,
                        static_cast<curl_off_t>(size > position ? size - position : 0));
                } // else: chunked
                break;
            }
        }
        for (const Header& h : r.headers) {
            // "Name;" is libcurl's form for a header with an empty value.
            const std::string line = h.second.empty() ? h.first + ";" : h.first + ": " + h.second;
            // Appending returns null on failure and leaves the old list intact, so headerList is
            // replaced only on success and the destructor can still free it.
            curl_slist* next = curl_slist_append(headerList, line.c_str());
            if (next == nullptr) return false;
            headerList = next;
        }
        // Given to libcurl once complete. It stores the pointer only, so the list has to stay
        // until the handle is gone.
        if (headerList != nullptr) set(CURLOPT_HTTPHEADER, headerList);
        return ok;
    }

    // The counters as libcurl has them now; progress reports lag behind the last bytes.
    void UpdateCounters() {
        // The totals keep their last reported values. Each path that ends a started transfer calls
        // this before Complete, so the counters are final when the completion runs.
        curl_off_t value = 0;
        if (curl_easy_getinfo(handle, CURLINFO_SIZE_DOWNLOAD_T, &value) == CURLE_OK)
            transfer->m_downloaded.store(static_cast<std::uint64_t>(value));
        if (curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &value) == CURLE_OK)
            transfer->m_uploaded.store(static_cast<std::uint64_t>(value));
    }

    void Finish(CURLcode code) {
        // The order decides what the caller hears. A cancel outranks any failure but not success:
        // a transfer that finished before the cancel was noticed stays sOk. Next comes the
        // stream's own error, so a full disk is reported as such and not as a libcurl write error.
        if (transfer->m_cancel.load() && code != CURLE_OK) {
            result.result = zel::eCancelled;
        } else if (code == CURLE_OK) {
            result.result = zel::sOk;
        } else if ((code == CURLE_WRITE_ERROR || code == CURLE_READ_ERROR ||
                    code == CURLE_ABORTED_BY_CALLBACK) &&
                   ZEL_FAILED(streamFailure)) {
            result.result = streamFailure;
        } else {
            result.result = ResultFromCurl(code);
        }
        // The strings returned for the URL and content type belong to the handle, so they are
        // copied into `result` before the Session is destroyed. Either may be null.
        long status = 0;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        long redirects = 0;
        curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects);
        char* effective = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &effective);
        char* contentType = nullptr;
        curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &contentType);
        UpdateCounters();
        result.status = static_cast<std::uint16_t>(status);
        result.redirects = static_cast<std::uint32_t>(redirects);
        if (effective != nullptr) result.effectiveUrl = effective;
        if (contentType != nullptr) result.contentType = contentType;
        // A failed transfer shows no status or headers, even if some had arrived. An HTTP error
        // such as 404 is no failure here: libcurl reports CURLE_OK and the status stays.
        if (ZEL_FAILED(result.result)) {
            result.status = 0;
            result.headers.clear();
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Engine

struct Engine::Backend {
    CURLM* handle = nullptr;
    // Holds pointers so that a Session keeps its address when the vector grows or shifts;
    // libcurl's callbacks and the lookup in Run depend on it.
    std::vector<std::unique_ptr<Transfer::Session>> running;
    ~Backend() {
        if (handle != nullptr) curl_multi_cleanup(handle);
    }
};

Engine::Engine(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer)
    : m_anchors(std::move(anchors)), m_tracer(tracer), m_backend(std::make_unique<Backend>()) {}

Engine::~Engine() {
    if (m_worker.joinable()) m_worker.detach(); // only when Start failed half-way
    // libcurl wants easy handles removed from the multi handle before either is cleaned up. The
    // Sessions are therefore destroyed here, ahead of Backend's destructor.
    for (auto& easy : m_backend->running) curl_multi_remove_handle(m_backend->handle, easy->handle);
    m_backend->running.clear();
}

std::shared_ptr<Engine> Engine::Start(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer,
                                      TransferLimits limits) {
    InitializeCurlOnce();
    if (!anchors) anchors = std::make_shared<TrustAnchors>();
    std::shared_ptr<Engine> engine(new Engine(std::move(anchors), tracer));
    engine->m_limits = limits;
    engine->m_backend->handle = curl_multi_init();
    if (engine->m_backend->handle == nullptr) throw std::runtime_error("curl_multi_init failed");
    return StartWorker(std::move(engine));
}

// One of the few multi functions that other threads may call. A wake-up sent while the worker is
// not polling is kept and makes the next poll return at once.
void Engine::Wake() { curl_multi_wakeup(m_backend->handle); }

void Engine::Run() {
    Backend& multi = *m_backend;
    TransferResult cancelled;
    cancelled.result = zel::eCancelled;
    // Each pass starts new transfers, drops cancelled ones, lets libcurl work, completes what has
    // finished and then sleeps until there is activity.
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> added;
        if (TakeQueued(added)) {
            // Stopping still completes each transfer: first those queued but not started, then
            // those running, all with eCancelled.
            for (auto& t : added) Complete(t, cancelled);
            while (!multi.running.empty()) {
                std::unique_ptr<Transfer::Session> easy = std::move(multi.running.back());
                multi.running.pop_back();
                curl_multi_remove_handle(multi.handle, easy->handle);
                easy->UpdateCounters();
                Complete(easy->transfer, cancelled);
            }
            // A submission racing with the stop was refused, so the queue stays empty.
            break;
        }
        for (auto& t : added) {
            // Cancelled while still queued: it is completed without ever getting a handle.
            if (t->m_cancel.load()) {
                Complete(t, cancelled);
                continue;
            }
            auto easy = std::make_unique<Transfer::Session>();
            easy->transfer = t;
            easy->anchors = m_anchors;
            // Both failures are reported as eOutOfMemory. The Session is still local at this
            // point, so it is destroyed with its handle, which the multi handle did not take.
            if (!easy->Configure() || curl_multi_add_handle(multi.handle, easy->handle) != CURLM_OK) {
                TransferResult failed;
                failed.result = zel::eOutOfMemory;
                Complete(t, failed);
                continue;
            }
            multi.running.push_back(std::move(easy));
        }
        // Cancelled requests leave at once, also those waiting for a connection.
        for (std::size_t i = 0; i < multi.running.size();) {
            // The index moves on only when nothing is erased, because erasing shifts the next
            // Session into the same place.
            if (!multi.running[i]->transfer->m_cancel.load()) {
                ++i;
                continue;
            }
            std::unique_ptr<Transfer::Session> easy = std::move(multi.running[i]);
            multi.running.erase(multi.running.begin() + static_cast<std::ptrdiff_t>(i));
            // Detached before Complete, so libcurl no longer touches the caller's streams when the
            // completion runs.
            curl_multi_remove_handle(multi.handle, easy->handle);
            easy->UpdateCounters();
            Complete(easy->transfer, cancelled);
        }

        int stillRunning = 0;
        curl_multi_perform(multi.handle, &stillRunning);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.handle, &left)) {
            if (message->msg != CURLMSG_DONE) continue;
            // Configure stored the Session's address in the handle; it is only compared with the
            // running ones to find the owner.
            void* privateData = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &privateData);
            // Copied now because the message is no longer valid once its handle is removed below.
            const CURLcode code = message->data.result;
            auto it = std::find_if(multi.running.begin(), multi.running.end(),
                                   [&](const auto& e) { return e.get() == privateData; });
            if (it == multi.running.end()) continue;
            std::unique_ptr<Transfer::Session> easy = std::move(*it);
            multi.running.erase(it);
            curl_multi_remove_handle(multi.handle, easy->handle);
            // Finish fills easy->result from the handle, so it must run before Complete and while
            // `easy` still owns the handle.
            easy->Finish(code);
            Complete(easy->transfer, easy->result);
        }
        // Woken by Submit, Cancel and Shutdown; the timeout bounds how late a cancel is seen
        // when it came without a wake-up.
        curl_multi_poll(multi.handle, nullptr, 0, 100, nullptr);
    }
}

} // namespace vq::host::http