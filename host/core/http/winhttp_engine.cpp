// The transfer engine over the Windows HTTP stack (WinHTTP), for the Windows build of the host.
//
// Each transfer runs the synchronous WinHTTP calls on a thread of its own; the engine's worker
// starts them, watches their deadlines and speeds, and runs every completion. A cancelled or
// timed-out transfer completes at once: its thread is cut off from the transfer (streams,
// counters) under a lock and leaves at its next step, so a call blocked in WinHTTP never holds up
// a completion. Handles are only ever closed by the thread that made them.
//
// Redirects are followed here, not by WinHTTP, so that only http and https are followed and the
// request's limit and count hold. https uses WinHTTP's TLS with the machine's trust turned off
// (SECURITY_FLAG_IGNORE_UNKNOWN_CA) and the server's chain checked against the client's own
// anchors before anything is read.
#include <winsock2.h>
#include <ws2tcpip.h>
// after winsock2.h, which brings windows.h
#include <wincrypt.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>

#include "host/core/http/engine.h"
#include "zel/rtl/result.h"

namespace vq::host::http {

using network_services::request_type;
using Clock = std::chrono::steady_clock;

namespace {

zel::result_t Win32(std::uint32_t error) { return zel::ResultFromWin32Error(error); }

std::wstring Wide(std::string_view text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string Trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return std::string(text);
}

struct Url {
    std::string scheme; // lower case
    std::string host;   // without brackets
    std::uint16_t port = 0;
    bool portGiven = false;
    std::string target; // path and query, at least "/"

    std::string Authority() const {
        std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (portGiven) out += ":" + std::to_string(port);
        return out;
    }
    std::string Text() const { return scheme + "://" + Authority() + target; }
};

// [scheme://][user@]host[:port][/target]; false for anything else and for schemes other than
// http and https.
bool ParseUrl(std::string_view text, std::string_view defaultScheme, Url& out) {
    std::string_view rest = text;
    const std::size_t schemeEnd = rest.find("://");
    out.scheme =
        schemeEnd == std::string_view::npos ? std::string(defaultScheme) : Lower(rest.substr(0, schemeEnd));
    if (schemeEnd != std::string_view::npos) rest.remove_prefix(schemeEnd + 3);
    if (out.scheme != "http" && out.scheme != "https") return false;
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    out.host = Lower(host);
    out.portGiven = !port.empty();
    if (out.portGiven) {
        std::uint32_t value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint32_t>(c - '0');
            if (value > 0xFFFF) return false;
        }
        out.port = static_cast<std::uint16_t>(value);
    } else {
        out.port = out.scheme == "https" ? 443 : 80;
    }
    if (const std::size_t hash = target.find('#'); hash != std::string_view::npos)
        target = target.substr(0, hash);
    out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return true;
}

// A Location value against the URL it came from; false for a scheme other than http and https.
bool Resolve(const Url& base, std::string_view location, Url& out) {
    const std::size_t colon = location.find(':');
    const std::size_t slash = location.find_first_of("/?#");
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        // An absolute URL: only "http://" and "https://" lead anywhere.
        if (location.substr(colon, 3) != "://") return false;
        return ParseUrl(location, "http", out);
    }
    if (location.rfind("//", 0) == 0) return ParseUrl(base.scheme + ":" + std::string(location), "http", out);
    out = base;
    if (!location.empty() && location.front() == '/') {
        out.target = std::string(location);
    } else if (!location.empty() && location.front() == '?') {
        out.target = base.target.substr(0, base.target.find('?')) + std::string(location);
    } else {
        std::string directory = base.target.substr(0, base.target.find('?'));
        directory.erase(directory.rfind('/') + 1);
        out.target = directory + std::string(location);
    }
    if (const std::size_t hash = out.target.find('#'); hash != std::string::npos) out.target.erase(hash);
    return true;
}

bool IsFollowedRedirect(DWORD status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string Base64(std::string_view data) {
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < data.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(data[i]) << 16) |
                           (static_cast<unsigned char>(data[i + 1]) << 8) |
                           static_cast<unsigned char>(data[i + 2]);
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    if (i < data.size()) {
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < data.size() ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A WinHTTP failure as the engine reports it.
zel::result_t FromLastError(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return Win32(kErrorSecureFailure);
        case ERROR_WINHTTP_REDIRECT_FAILED:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return Win32(kErrorRedirectFailed);
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return zel::eOutOfMemory;
        case ERROR_SUCCESS:
            return Win32(kErrorConnectionError);
        default:
            if (error >= 12000 && error < 13000) return Win32(error);
            return Win32(kErrorConnectionError);
    }
}

// Wakes the worker; transfers, Submit, Cancel and Shutdown set it.
struct Signal {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;

    void Notify() {
        {
            std::lock_guard guard(lock);
            set = true;
        }
        changed.notify_one();
    }
    void WaitUntil(Clock::time_point deadline) {
        std::unique_lock guard(lock);
        changed.wait_until(guard, deadline, [&] { return set; });
        set = false;
    }
};

struct Handle {
    HINTERNET value = nullptr;
    Handle() = default;
    explicit Handle(HINTERNET h) : value(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Reset(); }
    void Reset(HINTERNET h = nullptr) {
        if (value != nullptr) ::WinHttpCloseHandle(value);
        value = h;
    }
    explicit operator bool() const { return value != nullptr; }
};

} // namespace

// ---------------------------------------------------------------------------------------------
// TrustAnchors: a memory store of the certificates for the chain checks.

struct TrustAnchors::Cache {
    HCERTSTORE store = nullptr;
    DerList der;
    ~Cache() {
        if (store != nullptr) ::CertCloseStore(store, 0);
    }
};

void TrustAnchors::Add(const network_services::ByteRange* certificates, std::uint32_t count,
                       std::uint32_t* rejected) {
    std::uint32_t bad = 0;
    DerList accepted;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto& range = certificates[i];
        if (range.begin == nullptr || range.end <= range.begin) {
            ++bad;
            continue;
        }
        PCCERT_CONTEXT cert =
            ::CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, range.begin,
                                           static_cast<DWORD>(range.end - range.begin));
        if (cert == nullptr) {
            ++bad;
            continue;
        }
        ::CertFreeCertificateContext(cert);
        accepted.emplace_back(range.begin, range.end);
    }
    Add(accepted);
    if (rejected != nullptr) *rejected = bad;
}

std::shared_ptr<TrustAnchors::Cache> TrustAnchors::AcquireCache() {
    std::lock_guard lock(m_lock);
    if (!m_cache) {
        auto cache = std::make_shared<Cache>();
        cache->store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
        if (cache->store == nullptr) return nullptr;
        for (const auto& der : m_der)
            ::CertAddEncodedCertificateToStore(cache->store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                               der.data(), static_cast<DWORD>(der.size()),
                                               CERT_STORE_ADD_USE_EXISTING, nullptr);
        cache->der = m_der;
        m_cache = std::move(cache);
    }
    return m_cache;
}

namespace {

bool SameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// A certificate name against the host: exact, or "*." for one leftmost label.
bool NameMatches(std::string_view pattern, std::string_view host) {
    if (pattern.rfind("*.", 0) == 0) {
        const std::size_t dot = host.find('.');
        return dot != std::string_view::npos && dot > 0 && SameText(pattern.substr(1), host.substr(dot));
    }
    return SameText(pattern, host);
}

// Whether the certificate names the host: its subject alternative names (DNS names, IP addresses)
// or, without them, its common name. Checked here because WinHTTP under Wine matches DNS names
// only, which leaves a loopback server at 127.0.0.1 unusable.
bool CertificateNamesHost(PCCERT_CONTEXT cert, const std::string& host) {
    unsigned char address[16];
    std::size_t addressSize = 0;
    if (::InetPtonA(AF_INET, host.c_str(), address) == 1)
        addressSize = 4;
    else if (::InetPtonA(AF_INET6, host.c_str(), address) == 1)
        addressSize = 16;
    const CERT_INFO* info = cert->pCertInfo;
    if (const CERT_EXTENSION* extension =
            ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension)) {
        CERT_ALT_NAME_INFO* names = nullptr;
        DWORD size = 0;
        if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData,
                                   extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
            return false;
        bool named = false;
        for (DWORD i = 0; i < names->cAltEntry && !named; ++i) {
            const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
            if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && addressSize == 0)
                named = NameMatches(Narrow(entry.pwszDNSName), host);
            else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && addressSize != 0)
                named = entry.IPAddress.cbData == addressSize &&
                        std::equal(address, address + addressSize, entry.IPAddress.pbData);
        }
        ::LocalFree(names);
        return named;
    }
    wchar_t common[256];
    const DWORD n =
        ::CertGetNameStringW(cert, CERT_NAME_ATTR_TYPE, 0, const_cast<char*>(szOID_COMMON_NAME), common, 256);
    return n > 1 && NameMatches(Narrow(std::wstring_view(common, n - 1)), host);
}

// Whether the server's certificate names the host and its chain, built from what the server sent
// and the anchors, reaches one of the anchors with every certificate up to it valid. The machine's
// roots count for nothing: the anchor is looked for in the chain itself, so a chain engine that
// still consults the machine's store cannot make a foreign root acceptable.
bool ServerChainTrusted(HINTERNET request, const std::string& host, const TrustAnchors::Cache& anchors) {
    PCCERT_CONTEXT server = nullptr;
    DWORD size = sizeof server;
    if (!::WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &server, &size) ||
        server == nullptr)
        return false;
    if (!CertificateNamesHost(server, host)) {
        ::CertFreeCertificateContext(server);
        return false;
    }
    bool trusted = false;
    // The anchors as the engine's only roots where the platform takes an exclusive root store;
    // the anchors are also among the stores searched for issuers, so the chain reaches them either way.
    CERT_CHAIN_ENGINE_CONFIG config{};
    config.cbSize = sizeof config;
    config.hExclusiveRoot = anchors.store;
    HCERTCHAINENGINE engine = nullptr;
    if (!::CertCreateCertificateChainEngine(&config, &engine)) {
        config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveRoot);
        config.hExclusiveRoot = nullptr;
        if (!::CertCreateCertificateChainEngine(&config, &engine)) engine = nullptr;
    }
    HCERTSTORE issuers = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (issuers != nullptr) {
        ::CertAddStoreToCollection(issuers, server->hCertStore, 0, 0);
        ::CertAddStoreToCollection(issuers, anchors.store, 0, 0);
    }
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (engine != nullptr && issuers != nullptr &&
        ::CertGetCertificateChain(engine, server, nullptr, issuers, &para, 0, nullptr, &chain) &&
        chain != nullptr && chain->cChain > 0) {
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        // Trust in the root is what the anchors decide; a bad signature, a date or a usage is not.
        constexpr DWORD kTolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                     CERT_TRUST_IS_OFFLINE_REVOCATION | CERT_TRUST_IS_PARTIAL_CHAIN |
                                     CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY;
        for (DWORD i = 0; i < simple->cElement && !trusted; ++i) {
            const CERT_CHAIN_ELEMENT* element = simple->rgpElement[i];
            if ((element->TrustStatus.dwErrorStatus & ~kTolerated) != 0) break;
            const CERT_CONTEXT* cert = element->pCertContext;
            for (const auto& der : anchors.der)
                if (der.size() == cert->cbCertEncoded &&
                    std::equal(der.begin(), der.end(), cert->pbCertEncoded)) {
                    trusted = true;
                    break;
                }
        }
    }
    if (issuers != nullptr) ::CertCloseStore(issuers, 0);
    if (chain != nullptr) ::CertFreeCertificateChain(chain);
    if (engine != nullptr) ::CertFreeCertificateChainEngine(engine);
    ::CertFreeCertificateContext(server);
    return trusted;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// One transfer: its own thread runs the WinHTTP calls

struct Transfer::Session {
    // What the worker and the transfer's thread share.
    struct Shared {
        std::mutex lock;
        bool abandoned = false; // the worker has completed the transfer without the thread
        bool finished = false;  // the thread's result is in `result`
        TransferResult result;
        zel::ComPtr<zel::IIO> download;
        std::shared_ptr<Transfer> transfer; // for the counters; dropped when abandoned
    };

    std::shared_ptr<Transfer> transfer;
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    Clock::time_point started = Clock::now();
    std::optional<Clock::time_point> deadline;
    // The low-speed window: bytes moved when it began.
    Clock::time_point windowStart = started;
    std::uint64_t windowBytes = 0;

    // Cuts the thread off; it leaves at its next step.
    void Abandon() {
        std::lock_guard lock(shared->lock);
        shared->abandoned = true;
        shared->download = nullptr;
        shared->transfer.reset();
    }

    std::uint64_t Moved() const { return transfer->m_downloaded.load() + transfer->m_uploaded.load(); }

    // The transfer's thread: what it needs of the request, and its run.
    struct Job;
};

struct Transfer::Session::Job {
    TransferRequest request; // without its streams
    std::string uploadBody;
    std::shared_ptr<TrustAnchors::Cache> anchors;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<Signal> signal;

    bool Abandoned() {
        std::lock_guard lock(shared->lock);
        return shared->abandoned;
    }

    template <typename F>
    void Count(F&& f) {
        std::lock_guard lock(shared->lock);
        if (shared->transfer) f(*shared->transfer);
    }

    void Finish(TransferResult result) {
        {
            std::lock_guard lock(shared->lock);
            if (shared->abandoned) return;
            shared->finished = true;
            shared->result = std::move(result);
        }
        signal->Notify();
    }

    // Writes a piece of the body into the download stream; a failure of the stream ends the transfer.
    zel::result_t Deliver(const char* data, std::size_t size) {
        std::lock_guard lock(shared->lock);
        if (shared->abandoned) return zel::eCancelled;
        zel::IIO* stream = shared->download.Get();
        std::size_t done = 0;
        while (stream != nullptr && done < size) {
            std::uint32_t written = 0;
            const auto chunk = static_cast<std::uint32_t>(std::min<std::size_t>(size - done, 1u << 30));
            const zel::result_t r = stream->Write(data + done, chunk, &written);
            if (ZEL_FAILED(r) || written == 0) return ZEL_FAILED(r) ? r : zel::eOutOfSpace;
            done += written;
            shared->transfer->m_downloaded.fetch_add(written);
        }
        if (stream == nullptr) shared->transfer->m_downloaded.fetch_add(size);
        return zel::sOk;
    }

    static std::string QueryText(HINTERNET request, DWORD what) {
        DWORD size = 0;
        ::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                              WINHTTP_NO_HEADER_INDEX);
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        if (!::WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                                   WINHTTP_NO_HEADER_INDEX))
            return {};
        text.resize(size / sizeof(wchar_t));
        return Narrow(text);
    }

    static std::vector<Header> ParseHeaders(const std::string& raw) {
        std::vector<Header> headers;
        std::size_t start = raw.find('\n'); // past the status line
        while (start != std::string::npos && start + 1 < raw.size()) {
            std::size_t end = raw.find('\n', start + 1);
            const std::string_view line(raw.data() + start + 1,
                                        (end == std::string::npos ? raw.size() : end) - start - 1);
            if (const std::size_t colon = line.find(':'); colon != std::string_view::npos)
                headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
            start = end;
        }
        return headers;
    }

    // Sends the body of a PUT in pieces, counting them.
    bool SendBody(HINTERNET request) {
        constexpr std::size_t kPiece = 256 * 1024;
        Count([](Transfer& t) { t.m_uploaded.store(0); });
        for (std::size_t done = 0; done < uploadBody.size();) {
            if (Abandoned()) return false;
            const auto piece = static_cast<DWORD>(std::min(kPiece, uploadBody.size() - done));
            DWORD written = 0;
            if (!::WinHttpWriteData(request, uploadBody.data() + done, piece, &written) || written == 0)
                return false;
            done += written;
            Count([&](Transfer& t) { t.m_uploaded.store(done); });
        }
        return true;
    }

    TransferResult Run() {
        TransferResult result;
        Url url;
        const auto Failed = [&](zel::result_t code, const Url& at) {
            TransferResult r;
            r.result = code;
            r.effectiveUrl = at.Text();
            r.redirects = result.redirects;
            return r;
        };
        if (!ParseUrl(request.url, "http", url)) return Failed(Win32(kErrorNameNotResolved), url);
        Url proxy;
        const bool viaProxy = !request.proxy.empty();
        if (viaProxy && !ParseUrl(request.proxy, "http", proxy))
            return Failed(Win32(kErrorNameNotResolved), url);
        if (viaProxy && !proxy.portGiven) proxy.port = 1080; // libcurl's default
        const std::wstring proxyName = Wide(proxy.host.find(':') != std::string::npos
                                                ? "[" + proxy.host + "]:" + std::to_string(proxy.port)
                                                : proxy.host + ":" + std::to_string(proxy.port));
        Handle session(
            ::WinHttpOpen(Wide(request.userAgent.empty() ? "vq-host" : request.userAgent).c_str(),
                          viaProxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                          viaProxy ? proxyName.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
        if (!session) return Failed(FromLastError(::GetLastError()), url);
        // The worker decides on the speed and the deadline; WinHTTP's own waits for data are
        // longer, only so that a thread cut off in a stalled call ends some time.
        const auto connectMs =
            static_cast<int>(std::min<std::uint32_t>(request.connectTimeoutMs, 0x7FFFFFFF));
        const std::uint64_t waitMs = std::uint64_t{request.lowSpeedSeconds} * 2000 + 1000;
        const auto dataMs = static_cast<int>(std::min<std::uint64_t>(waitMs, 0x7FFFFFFF));
        ::WinHttpSetTimeouts(session.value, connectMs, connectMs, dataMs, dataMs);

        std::string user, password;
        if (const std::size_t colon = request.proxyCredentials.find(':'); colon != std::string::npos) {
            user = request.proxyCredentials.substr(0, colon);
            password = request.proxyCredentials.substr(colon + 1);
        } else {
            user = request.proxyCredentials;
        }

        request_type method = request.method;
        for (;;) {
            if (Abandoned()) return result;
            const bool secure = url.scheme == "https";
            Handle connection(::WinHttpConnect(session.value, Wide(url.host).c_str(), url.port, 0));
            if (!connection) return Failed(FromLastError(::GetLastError()), url);
            const wchar_t* verb = method == request_type::Put    ? L"PUT"
                                  : method == request_type::Head ? L"HEAD"
                                                                 : L"GET";
            Handle call(::WinHttpOpenRequest(connection.value, verb, Wide(url.target).c_str(), nullptr,
                                             WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                             secure ? WINHTTP_FLAG_SECURE : 0));
            if (!call) return Failed(FromLastError(::GetLastError()), url);
            DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
            ::WinHttpSetOption(call.value, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
            if (secure) {
                // The machine's roots are not ours: the chain and the name are checked against the
                // anchors below.
                DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
                ::WinHttpSetOption(call.value, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
            }
            std::string headers;
            bool accept = false;
            for (const Header& h : request.headers) {
                headers += h.first + ": " + h.second + "\r\n";
                accept = accept || SameText(h.first, "Accept");
            }
            if (!accept) headers += "Accept: */*\r\n";
            // Sent up front, as libcurl does; a tunnel for https gets them on a 407 instead.
            if (viaProxy && !secure && !request.proxyCredentials.empty())
                headers += "Proxy-Authorization: Basic " + Base64(request.proxyCredentials) + "\r\n";
            const std::wstring wideHeaders = Wide(headers);
            const bool withBody = method == request_type::Put;
            const DWORD bodySize = withBody ? static_cast<DWORD>(uploadBody.size()) : 0;
            if (withBody) Count([&](Transfer& t) { t.m_uploadTotal.store(bodySize); });

            bool proxyAuthTried = false;
            DWORD status = 0;
            for (;;) {
                if (!::WinHttpSendRequest(call.value, wideHeaders.c_str(), static_cast<DWORD>(-1L),
                                          WINHTTP_NO_REQUEST_DATA, 0, bodySize, 0)) {
                    const DWORD error = ::GetLastError();
                    return Failed(error == ERROR_WINHTTP_RESEND_REQUEST ? Win32(kErrorConnectionError)
                                                                        : FromLastError(error),
                                  url);
                }
                if (secure && (!anchors || !ServerChainTrusted(call.value, url.host, *anchors)))
                    return Failed(Win32(kErrorSecureFailure), url);
                if (withBody && !SendBody(call.value))
                    return Failed(Abandoned() ? zel::eCancelled : FromLastError(::GetLastError()), url);
                if (!::WinHttpReceiveResponse(call.value, nullptr))
                    return Failed(FromLastError(::GetLastError()), url);
                DWORD size = sizeof status;
                if (!::WinHttpQueryHeaders(call.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                           WINHTTP_NO_HEADER_INDEX))
                    return Failed(Win32(kErrorInvalidServerResponse), url);
                if (status == 407 && !proxyAuthTried && viaProxy && !request.proxyCredentials.empty()) {
                    proxyAuthTried = true;
                    ::WinHttpSetCredentials(call.value, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                            Wide(user).c_str(), Wide(password).c_str(), nullptr);
                    continue;
                }
                break;
            }

            const std::string location = QueryText(call.value, WINHTTP_QUERY_LOCATION);
            if (request.maxRedirects > 0 && IsFollowedRedirect(status) && !location.empty()) {
                if (result.redirects >= request.maxRedirects) return Failed(Win32(kErrorRedirectFailed), url);
                Url next;
                if (!Resolve(url, location, next)) return Failed(Win32(kErrorRedirectFailed), url);
                ++result.redirects;
                url = next;
                if (status == 303 && method != request_type::Head) method = request_type::Get;
                continue;
            }

            result.status = static_cast<std::uint16_t>(status);
            result.statusText = QueryText(call.value, WINHTTP_QUERY_STATUS_TEXT);
            result.headers = ParseHeaders(QueryText(call.value, WINHTTP_QUERY_RAW_HEADERS_CRLF));
            result.contentType = QueryText(call.value, WINHTTP_QUERY_CONTENT_TYPE);
            result.effectiveUrl = url.Text();
            std::optional<std::uint64_t> length;
            if (const std::string text = QueryText(call.value, WINHTTP_QUERY_CONTENT_LENGTH); !text.empty())
                length = std::strtoull(text.c_str(), nullptr, 10);
            if (length) Count([&](Transfer& t) { t.m_downloadTotal.store(*length); });
            if (method == request_type::Head || status == 204 || status == 304) return result;

            std::vector<char> buffer(1024 * 1024);
            std::uint64_t received = 0;
            for (;;) {
                if (Abandoned()) return result;
                // What has arrived, not a full buffer: the counters and the speed checks follow
                // the bytes as they come.
                DWORD available = 0;
                if (!::WinHttpQueryDataAvailable(call.value, &available))
                    return Failed(FromLastError(::GetLastError()), url);
                if (available == 0) break;
                if (Abandoned()) return result;
                DWORD read = 0;
                const auto wanted = static_cast<DWORD>(std::min<std::size_t>(available, buffer.size()));
                if (!::WinHttpReadData(call.value, buffer.data(), wanted, &read))
                    return Failed(FromLastError(::GetLastError()), url);
                if (read == 0) break;
                received += read;
                const zel::result_t delivered = Deliver(buffer.data(), read);
                if (ZEL_FAILED(delivered)) return Failed(delivered, url);
            }
            // A connection that closes early can look like the end of the body.
            if (length && received < *length) return Failed(Win32(kErrorConnectionError), url);
            return result;
        }
    }

    static DWORD WINAPI Main(void* parameter);
};

DWORD WINAPI Transfer::Session::Job::Main(void* parameter) {
    std::unique_ptr<Job> job(static_cast<Job*>(parameter));
    TransferResult result = job->Run();
    if (ZEL_FAILED(result.result)) {
        result.status = 0;
        result.headers.clear();
    }
    job->Finish(std::move(result));
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Engine

struct Engine::Backend {
    std::shared_ptr<Signal> signal = std::make_shared<Signal>();
    std::vector<std::unique_ptr<Transfer::Session>> running;
};

Engine::Engine(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer)
    : m_anchors(std::move(anchors)), m_tracer(tracer), m_backend(std::make_unique<Backend>()) {}

Engine::~Engine() {
    if (m_worker.joinable()) m_worker.detach(); // only when Start failed half-way
}

std::shared_ptr<Engine> Engine::Start(std::shared_ptr<TrustAnchors> anchors, zel::ITracer* tracer,
                                      TransferLimits limits) {
    if (!anchors) anchors = std::make_shared<TrustAnchors>();
    std::shared_ptr<Engine> engine(new Engine(std::move(anchors), tracer));
    engine->m_limits = limits;
    // The worker keeps the engine alive until it has stopped, also when the last other
    // reference goes away inside a completion.
    std::lock_guard lock(engine->m_lock);
    engine->m_worker = std::thread([self = engine] { self->Run(); });
    engine->m_workerId = engine->m_worker.get_id();
    return engine;
}

void Engine::Wake() { m_backend->signal->Notify(); }

void Engine::Run() {
    Backend& backend = *m_backend;
    TransferResult cancelled;
    cancelled.result = zel::eCancelled;
    for (;;) {
        std::vector<std::shared_ptr<Transfer>> added;
        if (TakeQueued(added)) {
            for (auto& t : added) Complete(t, cancelled);
            while (!backend.running.empty()) {
                std::unique_ptr<Transfer::Session> session = std::move(backend.running.back());
                backend.running.pop_back();
                session->Abandon();
                Complete(session->transfer, cancelled);
            }
            // A submission racing with the stop was refused, so the queue stays empty.
            break;
        }
        // Ended transfers are completed after the pass: a completion may submit or cancel.
        std::vector<std::pair<std::shared_ptr<Transfer>, TransferResult>> ended;
        for (auto& t : added) {
            if (t->m_cancel.load()) {
                ended.emplace_back(t, cancelled);
                continue;
            }
            auto job = std::make_unique<Transfer::Session::Job>();
            job->request = t->m_request;
            job->request.upload = nullptr;
            job->request.download = nullptr;
            job->signal = backend.signal;
            job->anchors = m_anchors->AcquireCache(); // also for http: a redirect may lead to https
            if (zel::IIO* body = t->m_request.upload.Get()) {
                char buffer[64 * 1024];
                zel::result_t read = zel::sOk;
                for (;;) {
                    std::uint32_t n = 0;
                    read = body->Read(buffer, sizeof buffer, &n);
                    if (ZEL_FAILED(read) || n == 0) break;
                    job->uploadBody.append(buffer, n);
                }
                if (ZEL_FAILED(read)) {
                    TransferResult failed;
                    failed.result = read;
                    failed.effectiveUrl = t->m_request.url;
                    ended.emplace_back(t, failed);
                    continue;
                }
            }
            auto session = std::make_unique<Transfer::Session>();
            session->transfer = t;
            if (t->m_request.timeoutMs != 0)
                session->deadline = session->started + std::chrono::milliseconds(t->m_request.timeoutMs);
            session->shared->download = t->m_request.download;
            session->shared->transfer = t;
            job->shared = session->shared;
            Transfer::Session::Job* raw = job.release();
            HANDLE thread =
                ::CreateThread(nullptr, 256 * 1024, &Transfer::Session::Job::Main, raw, 0, nullptr);
            if (thread == nullptr) {
                delete raw;
                session->Abandon();
                TransferResult failed;
                failed.result = zel::eOutOfMemory;
                ended.emplace_back(t, failed);
                continue;
            }
            ::CloseHandle(thread);
            backend.running.push_back(std::move(session));
        }

        const Clock::time_point now = Clock::now();
        std::optional<Clock::time_point> nextCheck;
        for (std::size_t i = 0; i < backend.running.size();) {
            Transfer::Session& session = *backend.running[i];
            std::optional<TransferResult> result;
            {
                std::lock_guard lock(session.shared->lock);
                if (session.shared->finished) result = std::move(session.shared->result);
            }
            if (!result && session.transfer->m_cancel.load()) {
                session.Abandon();
                result = cancelled;
            }
            if (!result && session.deadline && now >= *session.deadline) {
                session.Abandon();
                result = TransferResult{};
                result->result = Win32(kErrorTimeout);
            }
            if (!result) {
                // Below the low speed for a whole window: the transfer has stalled.
                const TransferRequest& r = session.transfer->m_request;
                const auto window = std::chrono::seconds(r.lowSpeedSeconds);
                if (now - session.windowStart >= window) {
                    const std::uint64_t moved = session.Moved();
                    if (moved - session.windowBytes <
                        std::uint64_t{r.lowSpeedBytesPerSecond} * r.lowSpeedSeconds) {
                        session.Abandon();
                        result = TransferResult{};
                        result->result = Win32(kErrorTimeout);
                    } else {
                        session.windowStart = now;
                        session.windowBytes = moved;
                    }
                }
            }
            if (!result) {
                Clock::time_point check =
                    session.windowStart + std::chrono::seconds(session.transfer->m_request.lowSpeedSeconds);
                if (session.deadline) check = std::min(check, *session.deadline);
                if (!nextCheck || check < *nextCheck) nextCheck = check;
                ++i;
                continue;
            }
            session.Abandon(); // the streams go before the completion, whatever the thread still does
            if (result->effectiveUrl.empty()) result->effectiveUrl = session.transfer->EffectiveUrl();
            ended.emplace_back(session.transfer, std::move(*result));
            backend.running.erase(backend.running.begin() + static_cast<std::ptrdiff_t>(i));
        }
        for (auto& [transfer, result] : ended) Complete(transfer, result);
        if (!ended.empty()) continue; // a completion may have queued or stopped something
        // The bound only matters for a cancel that came without a wake-up.
        Clock::time_point wakeAt = Clock::now() + std::chrono::milliseconds(100);
        if (nextCheck && *nextCheck < wakeAt) wakeAt = *nextCheck;
        backend.signal->WaitUntil(wakeAt);
    }
}

} // namespace vq::host::http
