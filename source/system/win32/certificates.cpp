// The machine's "ROOT" store through crypt32. Opening takes a snapshot: every certificate of the
// system store is duplicated into the handle, so that enumeration and the contexts it hands out
// follow this layer's rules (contexts live until the store is closed) rather than crypt32's.
#include "zel/system/certificates.h"

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "win32_api.h"
#include "zel/system/error.h"

namespace zel::system {

namespace w = win32;

// Owns the snapshot. Entries are allocated one by one because callers hold pointers to their
// contexts, which must not move when the vector grows.
struct CertificateStore {
    struct Entry {
        CertificateContext context;
        // This store's own reference, released by the destructor; the encoded bytes in the context
        // belong to it.
        const void* native;
    };
    std::vector<std::unique_ptr<Entry>> entries;

    CertificateStore() = default;
    CertificateStore(const CertificateStore&) = delete;
    CertificateStore& operator=(const CertificateStore&) = delete;
    ~CertificateStore() {
        for (auto& e : entries) w::CertFreeCertificateContext(e->native);
    }
};

namespace {

std::mutex g_sourceLock;
std::string g_source;

bool SourceSet() {
    std::lock_guard lock(g_sourceLock);
    // A path set by the program counts first; the environment is asked only when there is none.
    if (!g_source.empty()) return true;
    char16_t value[2];
    // Two characters are enough, since only presence matters: a value that does not fit returns
    // the size needed, which is not zero either. An unset or empty variable gives 0.
    return w::GetEnvironmentVariableW(u"VQ_ROOT_CERTIFICATES", value, 2) != 0;
}

// Valid only for contexts that lie inside an Entry, so check with Contains first.
const CertificateStore::Entry* EntryOf(const CertificateContext* context) {
    // The context is the entry's first member.
    return reinterpret_cast<const CertificateStore::Entry*>(context);
}

bool Contains(const CertificateStore& store, const CertificateContext* context) {
    for (const auto& e : store.entries)
        if (&e->context == context) return true;
    return false;
}

} // namespace

// Null or an empty path clears the setting, after which the environment variable decides again.
void SetRootCertificateSource(const char* path) {
    std::lock_guard lock(g_sourceLock);
    g_source = path != nullptr ? path : "";
}

CertificateStoreHandle CertOpenSystemStoreW(const char16_t* storeName) {
    if (storeName == nullptr || std::u16string_view(storeName) != u"ROOT") {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    // Other sources are read by the POSIX store only; here the machine's store is the truth.
    if (SourceSet()) {
        SetLastError(kErrorNotSupported);
        return nullptr;
    }
    const w::HANDLE native = w::CertOpenSystemStoreW(0, storeName);
    if (native == nullptr) return nullptr;
    try {
        auto store = std::make_unique<CertificateStore>();
        // Each step frees the context passed in as previous, so the entry needs a duplicate of its
        // own.
        for (const void* c = w::CertEnumCertificatesInStore(native, nullptr); c != nullptr;
             c = w::CertEnumCertificatesInStore(native, c)) {
            auto entry = std::make_unique<CertificateStore::Entry>();
            entry->native = w::CertDuplicateCertificateContext(c);
            const auto* fields = static_cast<const w::CertContext*>(entry->native);
            entry->context = CertificateContext{fields->encoded, fields->encodedSize, store.get()};
            store->entries.push_back(std::move(entry));
        }
        // The duplicates stay valid after the system store is closed.
        w::CertCloseStore(native, 0);
        SetLastError(kErrorSuccess);
        return store.release();
    } catch (const std::bad_alloc&) {
        w::CertCloseStore(native, 0);
        SetLastError(kErrorNotEnoughMemory);
        return nullptr;
    }
}

// Ends the life of every context handed out from this store. Null is accepted.
bool CertCloseStore(CertificateStoreHandle store) {
    delete store;
    return true;
}

const CertificateContext* CertEnumCertificatesInStore(CertificateStoreHandle store,
                                                      const CertificateContext* previous) {
    if (store == nullptr || (previous != nullptr && previous->store != store)) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    // Finds the position by address from the start on each call, so no cursor is kept in the store
    // and several enumerations can run side by side.
    std::size_t next = 0;
    if (previous != nullptr) {
        while (next < store->entries.size() && &store->entries[next]->context != previous) ++next;
        if (next == store->entries.size()) {
            SetLastError(kErrorInvalidParameter);
            return nullptr;
        }
        ++next;
    }
    if (next >= store->entries.size()) {
        // The normal end of an enumeration, and the first answer for an empty store.
        SetLastError(kCryptErrorNotFound);
        return nullptr;
    }
    return &store->entries[next]->context;
}

// Contexts belong to their store, so there is nothing to release.
bool CertFreeCertificateContext(const CertificateContext*) { return true; }

bool CertGetCertificateChain(const CertificateContext* certificate, std::uint64_t fileTime,
                             std::uint32_t flags, std::uint32_t* errorStatus) {
    // The certificate must still belong to an open store, and revocation checking is the only flag
    // accepted.
    if (certificate == nullptr || certificate->store == nullptr || errorStatus == nullptr ||
        (flags & ~kCertChainRevocationCheckChain) != 0 || !Contains(*certificate->store, certificate)) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    const w::FileTime at{static_cast<w::DWORD>(fileTime), static_cast<w::DWORD>(fileTime >> 32)};
    const w::CertChainPara parameters{sizeof(w::CertChainPara), 0, 0, nullptr};
    const void* chain = nullptr;
    // Success means that a chain was built, not that it is valid: the verdict is in errorStatus,
    // where 0 means no error was found.
    if (!w::CertGetCertificateChain(nullptr, EntryOf(certificate)->native, &at, nullptr, &parameters, flags,
                                    nullptr, &chain))
        return false;
    *errorStatus = static_cast<const w::CertChainContext*>(chain)->errorStatus;
    // The status was copied out above, as the chain's memory ends here.
    w::CertFreeCertificateChain(chain);
    return true;
}

} // namespace zel::system
