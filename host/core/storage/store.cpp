/*
 * Keeps the store's tree in memory and hands out storages that share one StoreCore with it. Edits
 * queue changed nodes and collect the ids of removed ones; Flush passes both lists to the backend
 * and clears them once the commit succeeds, or just clears them when there is no backend. The
 * StoreCore methods here take no lock themselves: PersistentDataStore holds the core's lock around
 * its own use of the tree.
 */
#include "host/core/storage/store.h"

#include <cstdio>
#include <cstring>

#include "host/core/storage/store_tree.h"

namespace vq::host {

namespace store {

std::shared_ptr<Node> StoreCore::NewNode(std::uint32_t serviceKey, std::int64_t parentId, std::string name) {
    auto node = std::make_shared<Node>();
    // Counting up gives a child a higher id than its parent, which Load relies on when it reads
    // rows in id order.
    node->id = nextId++;
    node->parentId = parentId;
    node->serviceKey = serviceKey;
    node->name = std::move(name);
    MarkChanged(node);
    return node;
}

void StoreCore::MarkChanged(const std::shared_ptr<Node>& node) {
    // The flag keeps a node in the list once, however many edits it gets between two flushes.
    if (node->queued) return;
    node->queued = true;
    changed.push_back(node);
}

// Releases the sub-tree in a loop, because letting each shared_ptr destroy the next would recurse
// once per level and a deep tree could exhaust the stack. A node's children move to pending first,
// so its own destructor finds none.
Node::~Node() {
    std::vector<std::shared_ptr<Node>> pending = std::move(children);
    while (!pending.empty()) {
        std::shared_ptr<Node> node = std::move(pending.back());
        pending.pop_back();
        // A node that a storage still holds keeps its children; the last holder releases them.
        if (node.use_count() != 1) continue;
        for (auto& child : node->children) pending.push_back(std::move(child));
        node->children.clear();
    }
}

// Only nodes already in the file add their id; one created and removed between two flushes never
// reaches it. The parent's child list is not touched here.
void StoreCore::Detach(Node& node) {
    std::vector<Node*> pending{&node};
    while (!pending.empty()) {
        Node* const current = pending.back();
        pending.pop_back();
        current->removed = true;
        if (current->persisted) removedIds.push_back(current->id);
        for (auto& child : current->children) pending.push_back(child.get());
    }
    // Only now: clearing a child list may release the nodes below it.
    std::vector<std::shared_ptr<Node>> released = std::move(node.children);
    node.children.clear();
}

zel::result_t StoreCore::Flush() {
    if (!backend) {
        for (auto& node : changed) node->queued = false;
        changed.clear();
        removedIds.clear();
        return zel::sOk;
    }
    std::vector<std::shared_ptr<Node>> live;
    live.reserve(changed.size());
    for (auto& node : changed)
        if (!node->removed) live.push_back(node);
    if (live.empty() && removedIds.empty()) return zel::sOk;
    // Nothing is marked written until the transaction has committed: a failed Flush is retried
    // whole by the next one.
    const zel::result_t result = backend->Commit(live, removedIds);
    if (ZEL_FAILED(result)) return result;
    for (auto& node : changed) {
        node->queued = false;
        // The next commit chooses between inserting and rewriting by this flag, so setting it
        // before a commit that fails would lose the storages row.
        if (!node->removed) node->persisted = true;
    }
    changed.clear();
    removedIds.clear();
    return zel::sOk;
}

void Trace(zel::ITracer* tracer, std::int32_t level, std::string_view text) {
    if (!tracer) return;
    char* buffer = nullptr;
    const auto size = static_cast<std::uint32_t>(text.size() + 1);
    if (tracer->GetRecordBuffer(level, &buffer, size) != zel::sOk || !buffer) return;
    std::memcpy(buffer, text.data(), text.size());
    tracer->SubmitRecord(buffer, static_cast<std::uint32_t>(text.size()));
}

std::string HexCode(zel::result_t code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
    return text;
}

} // namespace store

PersistentDataStore::PersistentDataStore(std::shared_ptr<store::StoreCore> core) : m_core(std::move(core)) {}

PersistentDataStore::~PersistentDataStore() = default;

zel::result_t PersistentDataStore::GetStorage(std::uint32_t serviceKey, zel::IPersistentStorage** storage) {
    if (!storage) return zel::eInvalidArgument;
    *storage = nullptr;
    std::shared_ptr<store::Node> root;
    {
        std::lock_guard lock(m_core->lock);
        auto found = m_core->services.find(serviceKey);
        if (found != m_core->services.end()) {
            root = found->second;
        } else {
            if (!m_core->createServices) return zel::eNotFound;
            // Parent 0 and an empty name mark a root, as Load expects. NewNode also queues it, so
            // a service that was merely asked for is written by the next Flush.
            root = m_core->NewNode(serviceKey, 0, {});
            m_core->services.emplace(serviceKey, root);
        }
    }
    *storage = store::MakeStorage(m_core, std::move(root)).Detach();
    return zel::sOk;
}

bool PersistentDataStore::HasService(std::uint32_t serviceKey) const {
    std::lock_guard lock(m_core->lock);
    return m_core->services.count(serviceKey) != 0;
}

std::vector<std::uint32_t> PersistentDataStore::Services() const {
    std::lock_guard lock(m_core->lock);
    std::vector<std::uint32_t> keys;
    for (const auto& entry : m_core->services) keys.push_back(entry.first);
    return keys;
}

zel::result_t PersistentDataStore::Flush() {
    std::lock_guard lock(m_core->lock);
    return m_core->Flush();
}

// Reads backend without the lock; OpenSqliteStore sets it before the store object exists.
bool PersistentDataStore::IsDurable() const { return m_core->backend != nullptr; }

zel::ComPtr<PersistentDataStore> MakeMemoryStore(const StoreOptions& options) {
    // Leaving backend null is what makes this a memory store.
    auto core = std::make_shared<store::StoreCore>();
    core->createServices = options.createServices;
    core->tracer = zel::ComPtr<zel::ITracer>(options.tracer);
    return MakeObject<PersistentDataStore>(std::move(core));
}

} // namespace vq::host
