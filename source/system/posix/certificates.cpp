// The root certificate store over OpenSSL: a snapshot of the certificates found in the source
// (the system CA bundle by default) and chain checks at a caller's time.
#include "zel/system/certificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zel/system/error.h"

namespace zel::system {

// Owns its certificates. Entries sit behind unique_ptr so that the address of a context handed to
// a caller stays the same when the vector grows; those contexts are valid until the store is
// closed.
struct CertificateStore {
    struct Entry {
        // The view given to callers; its encoded pointer refers to der in the same entry.
        CertificateContext context{};
        std::vector<std::uint8_t> der;
        // Owned, but released by the store's destructor and not by Entry itself.
        X509* x509 = nullptr;
    };
    std::vector<std::unique_ptr<Entry>> entries;

    ~CertificateStore() {
        for (auto& e : entries) X509_free(e->x509);
    }
};

namespace {

constexpr const char* kDefaultBundle = "/etc/ssl/certs/ca-certificates.crt";
// File time of 1970-01-01, in 100 ns units.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

std::mutex g_sourceLock;
std::string g_source; // empty: environment, then the default bundle

// Returns a copy, so the lock is not held while files are read. An empty environment variable
// counts as unset.
std::string CurrentSource() {
    {
        std::lock_guard lock(g_sourceLock);
        if (!g_source.empty()) return g_source;
    }
    const char* env = std::getenv("VQ_ROOT_CERTIFICATES");
    if (env != nullptr && *env != '\0') return env;
    return kDefaultBundle;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// Every certificate in the bytes: PEM blocks, or one DER certificate. Unparsable input gives none.
std::vector<X509Ptr> ParseCertificates(const std::string& bytes) {
    std::vector<X509Ptr> out;
    // The marker decides the format: text before or between PEM blocks is allowed, while DER input
    // must start with the certificate.
    if (bytes.find("-----BEGIN") != std::string::npos) {
        // The BIO reads straight from bytes without copying, so bytes must outlive it.
        BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        if (bio == nullptr) throw std::bad_alloc();
        // Null ends the loop both at the end of the input and at a block that cannot be decoded;
        // certificates read before that are kept.
        while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            out.emplace_back(cert, &X509_free);
        BIO_free(bio);
    } else {
        // d2i_X509 advances the pointer it is given, hence a separate variable.
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(bytes.size())))
            out.emplace_back(cert, &X509_free);
    }
    ERR_clear_error(); // the read that ends a PEM sequence leaves an error behind
    return out;
}

// false + last error when the file cannot be read.
bool ReadWholeFile(const std::string& path, std::string& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // A stream need not set errno when it fails to open, so zero is replaced by EACCES to
        // avoid reporting success.
        SetLastError(Win32ErrorFromErrno(errno != 0 ? errno : EACCES, path.c_str()));
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    return true;
}

// Adds the certificates of one file, skipping those already in seen, which Load shares across all
// files of a folder. Returns false only when the file cannot be read; a file without certificates
// still gives true.
bool AddFile(CertificateStore& store, std::set<std::vector<std::uint8_t>>& seen, const std::string& path) {
    std::string bytes;
    if (!ReadWholeFile(path, bytes)) return false;
    for (X509Ptr& cert : ParseCertificates(bytes)) {
        // The first call only measures. The second writes into the buffer and moves p past the
        // end, so der.data() is not passed directly.
        const int length = i2d_X509(cert.get(), nullptr);
        if (length <= 0) continue;
        std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
        unsigned char* p = der.data();
        i2d_X509(cert.get(), &p);
        // Compared by the whole encoding. A folder may hold the same certificate under several
        // names, as links or within a bundle, and it should be enumerated once.
        if (!seen.insert(der).second) continue;
        auto entry = std::make_unique<CertificateStore::Entry>();
        entry->der = std::move(der);
        entry->x509 = cert.release();
        store.entries.push_back(std::move(entry));
    }
    return true;
}

// Fills the store from a file or a folder; stat follows links, so a link to either works too. On
// false the last error is set and the caller discards the store.
bool Load(CertificateStore& store, const std::string& source) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0) {
        SetLastError(Win32ErrorFromErrno(errno, source.c_str()));
        return false;
    }
    std::set<std::vector<std::uint8_t>> seen;
    if (S_ISDIR(st.st_mode)) {
        std::error_code ec;
        std::vector<std::string> files;
        for (const auto& item : std::filesystem::directory_iterator(source, ec)) {
            // A separate error code keeps a failed type query on one item from overwriting ec,
            // which would reject the whole folder.
            std::error_code typeError;
            if (item.is_regular_file(typeError)) files.push_back(item.path().string());
        }
        if (ec) {
            SetLastError(Win32ErrorFromErrno(ec.value(), source.c_str()));
            return false;
        }
        // Directory order is unspecified; sorting makes the enumeration order repeatable and
        // settles which of several duplicates is kept.
        std::sort(files.begin(), files.end());
        // An unreadable file inside the folder is skipped like one without certificates.
        for (const std::string& file : files) AddFile(store, seen, file);
    } else if (!AddFile(store, seen, source)) {
        return false;
    }
    // Done once the entries are complete. The contexts keep raw pointers to the DER bytes and to
    // the store, so neither the bytes nor the store object may move afterwards.
    for (auto& entry : store.entries) {
        entry->context.encoded = entry->der.data();
        entry->context.encodedSize = static_cast<std::uint32_t>(entry->der.size());
        entry->context.store = &store;
    }
    return true;
}

// X509_check_issued compares names, key identifiers and key usage but does not verify the
// signature; the chain check does that.
bool IsSelfSigned(X509* cert) { return X509_check_issued(cert, cert) == X509_V_OK; }

// Folds OpenSSL's many codes into a few trust bits. A code that is not listed becomes
// kCertTrustIsUntrustedRoot, so an unfamiliar problem never reads as no error.
std::uint32_t TrustBitsFor(int error) {
    switch (error) {
        case X509_V_OK:
            return kCertTrustNoError;
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
            return kCertTrustIsNotTimeValid;
        case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
        case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
            return kCertTrustIsNotSignatureValid;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return kCertTrustIsPartialChain;
        default:
            return kCertTrustIsUntrustedRoot;
    }
}

// Collects every problem of the chain instead of stopping at the first.
int CollectErrors(int ok, X509_STORE_CTX* ctx) {
    if (ok == 0) {
        // The pointer was stored by CertGetCertificateChain and leads to its local bits; OR-ing
        // lets an expired certificate in a partial chain report both problems.
        auto* bits = static_cast<std::uint32_t*>(X509_STORE_CTX_get_app_data(ctx));
        *bits |= TrustBitsFor(X509_STORE_CTX_get_error(ctx));
    }
    // Returning 1 tells OpenSSL to carry on, so the verdict lies in the bits and not in the result
    // of X509_verify_cert.
    return 1;
}

} // namespace

// Affects stores opened later; open ones keep their snapshot. Null or an empty path restores the
// environment and default lookup.
void SetRootCertificateSource(const char* path) {
    std::lock_guard lock(g_sourceLock);
    g_source = path != nullptr ? path : "";
}

CertificateStoreHandle CertOpenSystemStoreW(const char16_t* storeName) {
    if (storeName == nullptr || std::u16string_view(storeName) != u"ROOT") {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    try {
        auto store = std::make_unique<CertificateStore>();
        // Load has already set the last error, and the unique_ptr frees whatever was loaded.
        if (!Load(*store, CurrentSource())) return nullptr;
        SetLastError(kErrorSuccess);
        // From here the caller owns the store and ends it with CertCloseStore.
        return store.release();
    } catch (const std::bad_alloc&) {
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

// Every context obtained from the store becomes invalid here. A null store is accepted, since
// deleting null does nothing.
bool CertCloseStore(CertificateStoreHandle store) {
    delete store;
    return true;
}

// Null as previous starts the walk, and each returned context is passed back to get the next. The
// end, or an empty store, gives null with kCryptErrorNotFound, which tells it apart from a bad
// argument.
const CertificateContext* CertEnumCertificatesInStore(CertificateStoreHandle store,
                                                      const CertificateContext* previous) {
    if (store == nullptr || (previous != nullptr && previous->store != store)) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    std::size_t next = 0;
    if (previous != nullptr) {
        // Matched by address, so a copy of a context is refused even with the same contents.
        const auto it = std::find_if(store->entries.begin(), store->entries.end(),
                                     [&](const auto& e) { return &e->context == previous; });
        if (it == store->entries.end()) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
        next = static_cast<std::size_t>(it - store->entries.begin()) + 1;
    }
    if (next >= store->entries.size()) {
        SetLastError(kCryptErrorNotFound);
        return nullptr;
    }
    return &store->entries[next]->context;
}

// Contexts live inside their store, so there is nothing to release one by one.
bool CertFreeCertificateContext(const CertificateContext*) { return true; }

// True means that the check ran, not that the chain is good: problems are reported as bits in
// *errorStatus. On false, *errorStatus is left unchanged.
bool CertGetCertificateChain(const CertificateContext* certificate, std::uint64_t fileTime,
                             std::uint32_t flags, std::uint32_t* errorStatus) {
    if (certificate == nullptr || certificate->store == nullptr || errorStatus == nullptr ||
        (flags & ~kCertChainRevocationCheckChain) != 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    CertificateStore& store = *certificate->store;
    X509* leaf = nullptr;
    for (auto& e : store.entries)
        if (&e->context == certificate) leaf = e->x509;
    if (leaf == nullptr) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }

    // All three are created before the test because their free functions accept null, which lets
    // one cleanup path serve every outcome.
    X509_STORE* anchors = X509_STORE_new();
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool built = anchors != nullptr && intermediates != nullptr && ctx != nullptr;
    for (auto& e : store.entries) {
        if (!built) break;
        // Self-signed certificates become trust anchors and the others only help to build the
        // path. The two calls signal success differently: 1 for the store, the new element count
        // for the stack.
        built = IsSelfSigned(e->x509) ? X509_STORE_add_cert(anchors, e->x509) == 1
                                      : sk_X509_push(intermediates, e->x509) > 0;
    }
    std::uint32_t bits = kCertTrustNoError;
    if (built && X509_STORE_CTX_init(ctx, anchors, leaf, intermediates) == 1) {
        // Before 1601 and past the time_t range cannot happen for a 64-bit file time on 64-bit time_t.
        const auto seconds = static_cast<std::int64_t>(fileTime / 10000000u) -
                             static_cast<std::int64_t>(kUnixEpochFileTime / 10000000u);
        // Checks validity at the caller's time instead of now. For example, 116444736010000000
        // gives 11644473601 - 11644473600 = 1, one second after the Unix epoch.
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(seconds));
        // By default OpenSSL does not verify the signature of a self-signed root; this flag makes
        // it do so.
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CHECK_SS_SIGNATURE);
        // Must be set before verification starts, because CollectErrors writes through this
        // pointer.
        X509_STORE_CTX_set_app_data(ctx, &bits);
        X509_STORE_CTX_set_verify_cb(ctx, &CollectErrors);
        // A negative result means that verification could not be carried out, possibly without a
        // callback, so a bit is set here lest it look like success.
        if (X509_verify_cert(ctx) < 0) bits |= kCertTrustIsUntrustedRoot;
    } else {
        built = false;
    }
    // The context goes first because it refers to the other two. The stack took no references of
    // its own, so only the stack is freed, while the anchor store drops those it took.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(intermediates); // the certificates belong to the store
    X509_STORE_free(anchors);
    ERR_clear_error();
    if (!built) {
        SetLastError(kErrorNotEnoughMemory);
        return false;
    }
    *errorStatus = bits;
    return true;
}

} // namespace zel::system
