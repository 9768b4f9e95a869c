// The reference host's persistent data store: per service key, a tree of named sub-storages and
// typed values. The tree lives in memory; a file-backed store loads it when opened and makes every
// change since the previous Flush durable at once: in one SQLite transaction, or (the document
// store, the one the Windows host has) by replacing one document file whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/core/host_object.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"

namespace vq::host {

namespace store {
struct StoreCore;
}

struct StoreOptions {
    // False: GetStorage answers eNotFound for a service the store does not hold yet (the old
    // store that a product upgrade copies from).
    bool createServices = true;
    // Receives a record for every failure of the file backend (open, Flush); may be null.
    zel::ITracer* tracer = nullptr;
    // How long the file backend waits for another connection's lock before failing with eLocked.
    std::uint32_t lockTimeoutMs = 2000;
};

// Storages handed out by the store follow these rules:
// - sub-storages and values are addressed by position in insertion order; replacing a value
//   keeps its position, removing one shifts the later ones down;
// - the empty value name is the storage's default value: it is not counted by GetValueCount
//   nor addressed by position;
// - a holder of kTypeVariant reads whatever is stored and writes the Variant's type; any other
//   holder type must equal the stored type (eInvalidType otherwise);
// - a storage whose sub-tree was removed answers eNotFound;
// - Flush on any storage writes every change of the whole store.
// All operations are serialised by one lock per store.
class PersistentDataStore final : public HostObject<zel::IPersistentDataStore> {
public:
    explicit PersistentDataStore(std::shared_ptr<store::StoreCore> core);
    ~PersistentDataStore() override;

    // The root storage of the service, created when absent unless the store was opened
    // without createServices (then eNotFound).
    zel::result_t ZEL_CALL GetStorage(std::uint32_t serviceKey, zel::IPersistentStorage** storage) override;

    bool HasService(std::uint32_t serviceKey) const;
    std::vector<std::uint32_t> Services() const;
    // Same as Flush on any of the store's storages.
    zel::result_t Flush();
    // True when Flush writes to a file.
    bool IsDurable() const;

private:
    std::shared_ptr<store::StoreCore> m_core;
};

zel::ComPtr<PersistentDataStore> MakeMemoryStore(const StoreOptions& options = {});

// SQLite is not built for the Windows host (no MinGW package): there the document store is used.
#if !defined(_WIN32)
#define VQ_HOST_HAS_SQLITE 1

// Opens the store file, creating it when missing. A file that is not a readable store (not
// SQLite, damaged, or another program's database) fails with zel::eBasesCorrupted, is traced at
// level 300 and is left as it was. Other failures give the mapped code (ePathNotFound,
// eAccessDenied, eLocked, eOutOfSpace, ...).
zel::result_t OpenSqliteStore(const std::string& path, const StoreOptions& options,
                              zel::ComPtr<PersistentDataStore>* store);
#endif

// The whole tree as one document file, rewritten by each Flush into "<path>.new" and renamed
// over `path`; a ".new" left by a killed writer is removed when the store opens. "<path>.lock"
// is held while the store is open: another store on the same path waits lockTimeoutMs for it and
// fails with eLocked. A file that is not a store document fails with zel::eBasesCorrupted, traced
// at level 300, and is left as it was; other failures give the mapped code.
zel::result_t OpenDocumentStore(const std::string& path, const StoreOptions& options,
                                zel::ComPtr<PersistentDataStore>* store);

// The durable store of this platform: SQLite where it is built, the document store elsewhere.
zel::result_t OpenFileStore(const std::string& path, const StoreOptions& options,
                            zel::ComPtr<PersistentDataStore>* store);

} // namespace vq::host
