// Inside of the persistent data store: the in-memory tree shared by every storage of one store,
// and the backend that makes it durable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zel/rtl/comptr.h"
#include "zel/services/storage.h"
#include "zel/services/tracer.h"

namespace vq::host::store {

// Alternatives in the order of kPayloadTypes.
using Payload = std::variant<bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t, std::string,
                             std::u16string, std::vector<std::uint8_t>>;

inline constexpr std::uint32_t kPayloadTypes[] = {
    zel::storage::kTypeBool,    zel::storage::kTypeInt32,  zel::storage::kTypeInt64,
    zel::storage::kTypeUInt32,  zel::storage::kTypeUInt64, zel::storage::kTypeString,
    zel::storage::kTypeWString, zel::storage::kTypeBinary,
};

inline std::uint32_t TypeOf(const Payload& payload) { return kPayloadTypes[payload.index()]; }

struct Value {
    std::string name;
    Payload payload;
};

struct Node {
    std::int64_t id = 0;       // row id in the file; never reused while the store is open
    std::int64_t parentId = 0; // 0 for a service root
    std::uint32_t serviceKey = 0;
    std::string name; // empty for a service root
    std::vector<std::shared_ptr<Node>> children;
    std::vector<Value> values;
    std::optional<Payload> defaultValue;
    bool removed = false;   // detached from its tree; its storages answer eNotFound
    bool persisted = false; // its row exists in the file
    bool queued = false;    // listed in StoreCore::changed

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // Releases the sub-tree level by level: a tree as deep as a caller cares to build must not
    // cost a stack frame per level.
    ~Node();
};

// Makes a set of changes durable, all of them or none.
class Backend {
public:
    virtual ~Backend() = default;
    // `changed`: nodes whose row is new or whose values changed; `removed`: ids of rows to drop.
    virtual zel::result_t Commit(const std::vector<std::shared_ptr<Node>>& changed,
                                 const std::vector<std::int64_t>& removed) = 0;
};

struct StoreCore {
    std::mutex lock;
    std::map<std::uint32_t, std::shared_ptr<Node>> services;
    std::int64_t nextId = 1;
    std::vector<std::shared_ptr<Node>> changed;
    std::vector<std::int64_t> removedIds;
    std::unique_ptr<Backend> backend; // null: in memory only
    bool createServices = true;
    zel::ComPtr<zel::ITracer> tracer;

    // The members below expect `lock` to be held.
    std::shared_ptr<Node> NewNode(std::uint32_t serviceKey, std::int64_t parentId, std::string name);
    void MarkChanged(const std::shared_ptr<Node>& node);
    // Detaches the sub-tree: its nodes become removed and their rows are dropped at the next Flush.
    void Detach(Node& node);
    zel::result_t Flush();
};

zel::ComPtr<zel::IPersistentStorage> MakeStorage(std::shared_ptr<StoreCore> core, std::shared_ptr<Node> node);

// One record for the host tracer; nothing happens when the level is refused or there is no tracer.
void Trace(zel::ITracer* tracer, std::int32_t level, std::string_view text);
std::string HexCode(zel::result_t code);

} // namespace vq::host::store
