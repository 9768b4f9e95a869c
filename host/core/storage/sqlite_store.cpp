// The file backend of the persistent data store: the tree is read whole when the store opens and
// each Flush writes the changed nodes in one transaction (WAL journal, synchronous=FULL), so a
// crash leaves the file at the previous Flush or at the new one, never between.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "host/core/storage/store.h"
#include "host/core/storage/store_tree.h"

namespace vq::host {

namespace store {

namespace {

// Written to store_info when the tables are created and compared by Check on each later open. It
// is pasted into the SQL between single quotes, so it must not hold a quote itself.
constexpr const char* kFormatName = "vq-host-store";
// Check accepts exactly this number and answers eNotSupported for others. There is no conversion
// step here, so a schema change needs both a new number and code that reads the old one.
constexpr std::int64_t kFormatVersion = 1;
// Real positions start at 0, so the default value's row sorts ahead of them, and a "position >= n"
// delete with n of 0 or more cannot touch it.
constexpr std::int64_t kDefaultValuePosition = -1;

// The tables declare no foreign keys: SQLite does not drop the values or children of a deleted
// storage, the commit has to. The value columns have no declared type, so a value stays an integer
// or blob as it was bound.
constexpr const char* kSchema =
    "CREATE TABLE store_info(key TEXT PRIMARY KEY, value);"
    "CREATE TABLE storages(id INTEGER PRIMARY KEY, parent INTEGER NOT NULL, service INTEGER NOT NULL,"
    " name BLOB NOT NULL);"
    "CREATE TABLE storage_values(storage INTEGER NOT NULL, position INTEGER NOT NULL, name BLOB NOT NULL,"
    " type INTEGER NOT NULL, value, PRIMARY KEY(storage, position)) WITHOUT ROWID;";

// The connection reports extended codes, which keep the primary code in the low byte. A failed
// write, SQLITE_IOERR_WRITE, is 778 or 0x30A; masked it is 10, SQLITE_IOERR, and lands in that
// case.
zel::result_t ResultFromSqlite(int code, int systemError) {
    switch (code & 0xff) {
        case SQLITE_OK:
        case SQLITE_ROW:
        case SQLITE_DONE:
            return zel::sOk;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
        case SQLITE_FORMAT:
            return zel::eBasesCorrupted;
        case SQLITE_FULL:
            return zel::eOutOfSpace;
        case SQLITE_NOMEM:
            return zel::eOutOfMemory;
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
            return zel::eLocked;
        case SQLITE_PERM:
        case SQLITE_READONLY:
        case SQLITE_AUTH:
            return zel::eAccessDenied;
        case SQLITE_CANTOPEN:
            // SQLite gives one code for every file it cannot open, so errno decides: a missing
            // file or directory is a path error, and anything else, an errno of 0 included, counts
            // as denied access.
            return systemError == ENOENT || systemError == ENOTDIR ? zel::ePathNotFound : zel::eAccessDenied;
        case SQLITE_IOERR:
            return systemError == ENOSPC ? zel::eOutOfSpace : zel::ePlatformUnspecified;
        default:
            return zel::eUnexpected;
    }
}

// A failure with the text that explains it, turned into a result and a trace record at the edge.
struct Failure {
    zel::result_t result;
    std::string text;
};

// Call this before anything else runs on the connection: the message and errno belong to the
// latest failing call and a later call may replace them. Without a connection the text comes from
// the code alone.
Failure SqliteFailure(sqlite3* db, int rc, std::string_view what) {
    const int systemError = db ? sqlite3_system_errno(db) : 0;
    std::string text(what);
    text += ": ";
    text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    text += " (sqlite " + std::to_string(rc);
    if (systemError) text += ", errno " + std::to_string(systemError);
    text += ")";
    return {ResultFromSqlite(rc, systemError), std::move(text)};
}

// Owns one prepared statement. Copying is off because two owners would finalize the same handle;
// finalizing a null handle does nothing, so an empty Statement can be destroyed, prepared or
// finalized freely.
class Statement {
public:
    Statement() = default;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement() { sqlite3_finalize(m_statement); }

    int Prepare(sqlite3* db, const char* sql) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        // On failure SQLite sets the handle to null, so get() tells whether the statement is
        // usable, which Batched::For relies on.
        return sqlite3_prepare_v2(db, sql, -1, &m_statement, nullptr);
    }
    void Finalize() {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
    sqlite3_stmt* get() const { return m_statement; }
    // Ready for the next use: bindings cleared.
    void Reset() {
        // sqlite3_reset repeats the error of the last step, so its result is ignored: the callers
        // have already kept the code from the step itself. Until the reset, the statement cannot
        // be bound again.
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }

private:
    sqlite3_stmt* m_statement = nullptr;
};

int BindBytes(sqlite3_stmt* statement, int index, const void* data, std::size_t size) {
    // A zero-length blob, not NULL, so every stored value reads back with its own type.
    static const char kEmpty = 0;
    // A null pointer would bind NULL, and an empty vector may have a null data(); it would also
    // break the NOT NULL name column for the default value, whose name is empty. SQLITE_TRANSIENT
    // makes SQLite copy the bytes, so the caller's buffer may go at once.
    return sqlite3_bind_blob64(statement, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
}

// Writes the low byte first whatever the machine's byte order, so the file can move between
// machines: 0x0416 becomes the bytes 16 04. DecodePayload joins them in the same order.
std::string EncodeWide(const std::u16string& text) {
    std::string bytes;
    bytes.reserve(text.size() * 2);
    for (char16_t ch : text) {
        bytes.push_back(static_cast<char>(ch & 0xff));
        bytes.push_back(static_cast<char>(ch >> 8));
    }
    return bytes;
}

int BindPayload(sqlite3_stmt* statement, int index, const Payload& payload) {
    return std::visit(
        [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return BindBytes(statement, index, v.data(), v.size());
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                const std::string bytes = EncodeWide(v);
                return BindBytes(statement, index, bytes.data(), bytes.size());
            } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
                return BindBytes(statement, index, v.data(), v.size());
            } else {
                // Bool and the integer types share this branch. An unsigned 64-bit value above
                // INT64_MAX wraps to a negative number: 18446744073709551615 is stored as -1, and
                // the cast in DecodePayload turns it back.
                return sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(v));
            }
        },
        payload);
}

// The payload stored in a row; false when the row does not hold a valid value of its type.
bool DecodePayload(std::int64_t type, sqlite3_stmt* row, int column, Payload* out) {
    // The type is asked for before the value is read, because a read that converts the column
    // leaves its reported type undefined.
    const int columnType = sqlite3_column_type(row, column);
    const bool isBytes = type == zel::storage::kTypeString || type == zel::storage::kTypeWString ||
                         type == zel::storage::kTypeBinary;
    if (isBytes) {
        // NULL is accepted as an empty value; text or a number in a bytes column means the row
        // does not match its type.
        if (columnType != SQLITE_BLOB && columnType != SQLITE_NULL) return false;
        static const std::uint8_t kNone = 0;
        // SQLite returns a null pointer for a zero-length blob as well as for NULL. Both become
        // size 0 over kNone, so the constructors below get a valid pointer.
        const auto* blob = static_cast<const std::uint8_t*>(sqlite3_column_blob(row, column));
        const auto size = blob ? static_cast<std::size_t>(sqlite3_column_bytes(row, column)) : 0;
        const std::uint8_t* data = blob ? blob : &kNone;
        if (type == zel::storage::kTypeString) {
            *out = std::string(reinterpret_cast<const char*>(data), size);
        } else if (type == zel::storage::kTypeBinary) {
            *out = std::vector<std::uint8_t>(data, data + size);
        } else {
            // Each UTF-16 unit takes two bytes: 6 bytes give 3 units, while 5 bytes cannot have
            // come from EncodeWide and are refused.
            if (size % 2) return false;
            std::u16string text(size / 2, u'\0');
            for (std::size_t i = 0; i < text.size(); ++i)
                text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
            *out = std::move(text);
        }
        return true;
    }
    if (columnType != SQLITE_INTEGER) return false;
    const std::int64_t n = sqlite3_column_int64(row, column);
    switch (type) {
        case zel::storage::kTypeBool:
            if (n != 0 && n != 1) return false;
            *out = n != 0;
            return true;
        case zel::storage::kTypeInt32:
            // Checked before the cast, which would otherwise turn 2147483648 into a different
            // number without a sign of damage.
            if (n < INT32_MIN || n > INT32_MAX) return false;
            *out = static_cast<std::int32_t>(n);
            return true;
        case zel::storage::kTypeInt64:
            *out = n;
            return true;
        case zel::storage::kTypeUInt32:
            if (n < 0 || n > static_cast<std::int64_t>(UINT32_MAX)) return false;
            *out = static_cast<std::uint32_t>(n);
            return true;
        // No range to check: every 64-bit pattern is a valid unsigned value, and negative numbers
        // are the upper half of the range.
        case zel::storage::kTypeUInt64:
            *out = static_cast<std::uint64_t>(n);
            return true;
        default:
            // An unknown type number fails the row, and with it the whole load, so a value that
            // cannot be represented is not dropped quietly.
            return false;
    }
}

// NULL and a zero-length blob both read as an empty string. Text columns work too, as SQLite hands
// out their bytes.
std::string ColumnBytes(sqlite3_stmt* row, int column) {
    const auto* data = static_cast<const char*>(sqlite3_column_blob(row, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(row, column)))
                : std::string();
}

// One statement for each number of rows up to kMaxRows, prepared when first needed: the head,
// the row repeated with commas between, the tail. The rows of one kind that a flush writes go in
// one step.
class Batched {
public:
    // The widest row binds five parameters, so a full batch has 80, well under SQLite's default
    // limit. A larger batch must keep rows times columns within that limit.
    static constexpr std::size_t kMaxRows = 16;

    Batched(const char* head, const char* row, const char* tail) : m_head(head), m_row(row), m_tail(tail) {}

    // Null with `rc` set when it cannot be prepared; 0 < rows <= kMaxRows.
    sqlite3_stmt* For(sqlite3* db, std::size_t rows, int* rc) {
        // Slots are indexed by the row count itself, hence kMaxRows + 1 of them with slot 0
        // unused. For m_insertStorages, two rows give "... VALUES (?, ?, ?, ?), (?, ?, ?, ?)".
        Statement& statement = m_byRows[rows];
        if (!statement.get()) {
            std::string sql = m_head;
            for (std::size_t i = 0; i < rows; ++i) {
                if (i) sql += ", ";
                sql += m_row;
            }
            sql += m_tail;
            // A slot whose prepare failed stays empty, so the next call for the same number of
            // rows tries again.
            if ((*rc = statement.Prepare(db, sql.c_str())) != SQLITE_OK) return nullptr;
        }
        return statement.get();
    }
    void Reset(std::size_t rows) { m_byRows[rows].Reset(); }
    void Finalize() {
        for (Statement& statement : m_byRows) statement.Finalize();
    }

private:
    // The three parts are kept as pointers, not copied, so they must outlive the object; string
    // literals do.
    const char* m_head;
    const char* m_row;
    const char* m_tail;
    std::array<Statement, kMaxRows + 1> m_byRows;
};

// Writes the differences between the in-memory tree and a copy of what the file holds. That copy
// is filled by RememberLoaded and moves forward after a successful commit, so Prepare and
// RememberLoaded must run before the first Commit.
class SqliteBackend final : public Backend {
public:
    SqliteBackend(sqlite3* db, std::string path, zel::ComPtr<zel::ITracer> tracer)
        : m_db(db), m_path(std::move(path)), m_tracer(std::move(tracer)) {}

    ~SqliteBackend() override {
        // The statements go before the connection. Member destructors run after this body, and
        // sqlite3_close_v2 would keep the connection open behind the scenes while any statement
        // was left.
        for (Statement* statement :
             {&m_begin, &m_commit, &m_deleteValues, &m_deleteValue, &m_deleteValuesFrom})
            statement->Finalize();
        for (Batched* batched : {&m_deleteValuesOf, &m_deleteStorages, &m_insertStorages, &m_writeValues})
            batched->Finalize();
        sqlite3_close_v2(m_db);
    }

    // Statements used by Commit; needs the schema.
    int Prepare() {
        // BEGIN IMMEDIATE takes the write lock at the start, so another writer shows up as a busy
        // error before any row is changed. The batched statements are absent here because they are
        // prepared when first used.
        const std::pair<Statement*, const char*> statements[] = {
            {&m_begin, "BEGIN IMMEDIATE"},
            {&m_commit, "COMMIT"},
            {&m_deleteValues, "DELETE FROM storage_values WHERE storage = ?"},
            {&m_deleteValue, "DELETE FROM storage_values WHERE storage = ? AND position = ?"},
            {&m_deleteValuesFrom, "DELETE FROM storage_values WHERE storage = ? AND position >= ?"},
        };
        for (const auto& [statement, sql] : statements)
            if (const int rc = statement->Prepare(m_db, sql); rc != SQLITE_OK) return rc;
        return SQLITE_OK;
    }

    zel::result_t Commit(const std::vector<std::shared_ptr<Node>>& changed,
                         const std::vector<std::int64_t>& removed) override {
        Changes changes;
        // The transaction begins with the first row to write: a flush whose changes leave every
        // row as the file holds it writes nothing.
        m_begun = false;
        int rc = WriteChanges(changed, removed, &changes);
        // Throughout the write path SQLITE_DONE, not SQLITE_OK, means success. With m_begun still
        // false no transaction is open, and a COMMIT would be an error.
        if (rc == SQLITE_DONE && m_begun) rc = Step(m_commit);
        if (rc == SQLITE_DONE) {
            // Only now does the file hold what was written.
            for (std::int64_t row : changes.deletedRows) {
                m_rows.erase(row);
                m_storages.erase(row);
            }
            // Old mappings are dropped before the new ones are added. A storage that had taken
            // over a row and is now removed loses its entry, while its successor gets one for the
            // same row.
            for (std::int64_t id : removed) m_rowOf.erase(id);
            for (const auto& [id, row] : changes.rowOf) m_rowOf[id] = row;
            for (auto& [row, storage] : changes.inserted) m_storages[row] = std::move(storage);
            for (auto& [row, rows] : changes.written) m_rows[row] = std::move(rows);
            return zel::sOk;
        }

        // The maps are untouched on this path, so a repeated flush compares against the same state
        // and produces the same writes. The message is taken first because ROLLBACK would replace
        // it.
        const Failure failure =
            SqliteFailure(m_db, rc, "vq::host::store::SqliteBackend::Commit: \"" + m_path + "\"");
        // Autocommit is on when no transaction is open: BEGIN may have failed, or SQLite may have
        // rolled back by itself, as it can on a full disk. ROLLBACK would then fail too.
        if (!sqlite3_get_autocommit(m_db)) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        Trace(m_tracer.Get(), 300, failure.text + ", result " + HexCode(failure.result));
        return failure.result;
    }

    // The rows the file holds when the store opens: the loaded tree, walked without recursion.
    void RememberLoaded(const StoreCore& core) {
        std::vector<const Node*> pending;
        for (const auto& [key, root] : core.services) pending.push_back(root.get());
        while (!pending.empty()) {
            const Node* node = pending.back();
            pending.pop_back();
            // A loaded node's id is its row number, so m_rowOf needs no entries for the loaded
            // tree.
            m_rows[node->id] = Rows{node->defaultValue, node->values};
            m_storages[node->id] = StorageRow{node->parentId, node->serviceKey, node->name};
            for (const auto& child : node->children) pending.push_back(child.get());
        }
    }

private:
    // The value rows of one storage as the file holds them after a commit of this connection.
    struct Rows {
        // Empty when the storage has no default value row, which differs from a default value
        // holding an empty string.
        std::optional<Payload> defaultValue;
        std::vector<Value> values;
    };
    // A row of the storages table.
    struct StorageRow {
        // The parent's row number, which may differ from the parent node's id after a take-over; 0
        // marks a service root.
        std::int64_t parent;
        std::uint32_t service;
        std::string name;
        // The tuple refers to this row's fields, so it must not outlive the row. WriteChanges puts
        // it in a map whose key type holds copies.
        auto Key() const { return std::tie(parent, service, name); }
    };
    // What a commit changes besides the file, kept once it has committed.
    struct Changes {
        std::vector<std::int64_t> deletedRows;
        std::map<std::int64_t, std::int64_t> rowOf; // storages that took over a deleted one's row
        std::vector<std::pair<std::int64_t, StorageRow>> inserted;
        // Holds an entry for each changed storage, even one whose rows turned out equal to the
        // file's.
        std::vector<std::pair<std::int64_t, Rows>> written;
    };
    // A value row to write; the node it belongs to outlives the commit.
    struct PendingValue {
        // A row number as given by RowOf, not necessarily the node's id.
        std::int64_t storage;
        std::int64_t position;
        // Name and payload point into the node, or at kNoName for the default value. The node's
        // values must therefore not be changed or moved until the batch has run.
        const std::string* name;
        const Payload* payload;
    };

    static int Step(Statement& statement) {
        const int rc = sqlite3_step(statement.get());
        // Clears the bindings as well, so each use has to bind all its parameters again.
        statement.Reset();
        return rc;
    }
    // A write, inside the flush's transaction.
    int Run(Statement& statement) {
        const int rc = Begin();
        return rc == SQLITE_DONE ? Step(statement) : rc;
    }
    int Begin() {
        // Each write passes through here and the first one opens the transaction. If BEGIN fails
        // the flag stays false, so Commit knows there is nothing to commit.
        if (m_begun) return SQLITE_DONE;
        const int rc = Step(m_begin);
        m_begun = rc == SQLITE_DONE;
        return rc;
    }

    // Binds each item with `bind(statement, row, item)`, kMaxRows rows to a step.
    template <class Item, class Bind>
    int RunBatched(Batched& batched, const std::vector<Item>& items, Bind bind) {
        // 35 items run as 16, 16 and 3 rows, using two prepared statements. An empty list returns
        // success without opening a transaction.
        for (std::size_t first = 0; first < items.size(); first += Batched::kMaxRows) {
            const std::size_t rows = std::min(Batched::kMaxRows, items.size() - first);
            int rc = SQLITE_OK;
            sqlite3_stmt* statement = batched.For(m_db, rows, &rc);
            if (!statement) return rc;
            for (std::size_t row = 0; row < rows; ++row)
                if ((rc = bind(statement, static_cast<int>(row), items[first + row])) != SQLITE_OK) break;
            if (rc == SQLITE_OK) {
                // The transaction starts after the batch has been prepared and bound, so a failure
                // there does not take the write lock.
                const int begun = Begin();
                rc = begun == SQLITE_DONE ? sqlite3_step(statement) : begun;
            }
            // Done on failure as well: the statement is kept for later flushes and must not carry
            // old bindings into them.
            batched.Reset(rows);
            if (rc != SQLITE_DONE) return rc;
        }
        return SQLITE_DONE;
    }

    // Only the rows that differ from what the file holds are written: a flush that changes one
    // value of a storage costs one row, not one per value.
    int WriteValues(const Node& node, std::int64_t row, const Rows& before) {
        // Deletions run at once, while rows to write are queued in m_pendingValues for
        // WriteChanges to send in batches. The caller must have made `before` match the file, or
        // rows that differ would be skipped.
        int rc = SQLITE_DONE;
        if (before.defaultValue != node.defaultValue) {
            if (node.defaultValue) {
                m_pendingValues.push_back({row, kDefaultValuePosition, &kNoName, &*node.defaultValue});
            } else {
                sqlite3_bind_int64(m_deleteValue.get(), 1, row);
                sqlite3_bind_int64(m_deleteValue.get(), 2, kDefaultValuePosition);
                if ((rc = Run(m_deleteValue)) != SQLITE_DONE) return rc;
            }
        }
        const std::size_t kept = before.values.size();
        // Rows are compared by index, name included, because removing a value shifts the later
        // ones. From a, b, c to a, c: index 0 is equal and skipped, c is queued for position 1,
        // and the delete below removes positions from 2 up.
        for (std::size_t i = 0; i < node.values.size(); ++i) {
            const Value& value = node.values[i];
            if (i < kept && before.values[i].name == value.name && before.values[i].payload == value.payload)
                continue;
            // The write is INSERT OR REPLACE on (storage, position), so the same statement serves
            // a changed value and an added one.
            m_pendingValues.push_back({row, static_cast<std::int64_t>(i), &value.name, &value.payload});
        }
        if (kept > node.values.size()) {
            sqlite3_bind_int64(m_deleteValuesFrom.get(), 1, row);
            sqlite3_bind_int64(m_deleteValuesFrom.get(), 2, static_cast<std::int64_t>(node.values.size()));
            rc = Run(m_deleteValuesFrom);
        }
        return rc;
    }

    // The row of a storage: its own id, unless it took over the row of one deleted before it.
    std::int64_t RowOf(std::int64_t id, const Changes& changes) const {
        // This flush's take-overs are looked up first, since m_rowOf learns of them after the
        // commit.
        if (const auto fresh = changes.rowOf.find(id); fresh != changes.rowOf.end()) return fresh->second;
        const auto known = m_rowOf.find(id);
        return known == m_rowOf.end() ? id : known->second;
    }

    // A storage removed and made again under the same name in one flush (the state machine
    // rewrites its state that way) keeps its row: only the values that differ are written. Then
    // the deletions, the new storages and every value row, each in as few steps as can be.
    int WriteChanges(const std::vector<std::shared_ptr<Node>>& changed,
                     const std::vector<std::int64_t>& removed, Changes* changes) {
        std::map<std::tuple<std::int64_t, std::uint32_t, std::string>, std::int64_t> reusable;
        std::set<std::int64_t> deleted;
        // The deletes go by row and do not reach children, so `removed` has to name every storage
        // of a removed sub-tree. A child left behind would make the next Load fail for want of its
        // parent.
        for (std::int64_t id : removed) {
            const std::int64_t row = RowOf(id, *changes);
            deleted.insert(row);
            // A row can be reused only if its place in the tree is known. Other removed rows are
            // still deleted, and deleting a row the file does not have does no harm.
            if (const auto found = m_storages.find(row); found != m_storages.end())
                reusable.emplace(found->second.Key(), row);
        }
        int rc = SQLITE_DONE;
        std::vector<std::pair<std::int64_t, const Node*>> fresh;
        // A flush that failed part way may have left entries that point into nodes which no longer
        // exist.
        m_pendingValues.clear();
        changes->written.reserve(changed.size());
        for (const auto& node : changed) {
            const Rows* before = &kNoRows; // a storage written for the first time has no value rows yet
            std::int64_t row = node->id;
            if (!node->persisted) {
                // A new child finds a row taken over by its new parent only if that parent came
                // earlier in `changed`. With "state" in row 5 and its child "a" in row 6, remade
                // as ids 9 and 10, node 9 takes row 5; node 10 then looks under parent 5 and takes
                // row 6.
                const std::int64_t parent = node->parentId == 0 ? 0 : RowOf(node->parentId, *changes);
                const auto reuse = reusable.find(std::make_tuple(parent, node->serviceKey, node->name));
                if (reuse != reusable.end()) {
                    row = reuse->second;
                    // Leaves both sets, so no second storage can claim the row and the deletions
                    // below spare it.
                    reusable.erase(reuse);
                    deleted.erase(row);
                    changes->rowOf[node->id] = row;
                    if (const auto found = m_rows.find(row); found != m_rows.end())
                        before = &found->second;
                    else
                        rc = DeleteValuesOf(row);
                } else {
                    // A storage without a predecessor uses its own id as its row number. The
                    // insert waits until the deletions have run.
                    fresh.emplace_back(parent, node.get());
                    changes->inserted.emplace_back(row, StorageRow{parent, node->serviceKey, node->name});
                }
            } else {
                // A persisted node may live in a row taken over in an earlier commit, so its id
                // alone is not enough.
                row = RowOf(node->id, *changes);
                if (const auto found = m_rows.find(row); found != m_rows.end())
                    before = &found->second;
                else
                    rc = DeleteValuesOf(row); // not known to hold rows: replaced whole
            }
            if (rc != SQLITE_DONE || (rc = WriteValues(*node, row, *before)) != SQLITE_DONE) return rc;
            // A copy of the values as written, not a reference: the node goes on changing after
            // the flush, and the next one must compare with what the file got.
            changes->written.emplace_back(row, Rows{node->defaultValue, node->values});
        }

        // Rows taken over have left the set by now, so these belong to storages that are really
        // gone. Values and storages are both cleared here before the inserts begin.
        changes->deletedRows.assign(deleted.begin(), deleted.end());
        const auto bindId = [](sqlite3_stmt* statement, int row, std::int64_t id) {
            return sqlite3_bind_int64(statement, row + 1, id);
        };
        rc = RunBatched(m_deleteValuesOf, changes->deletedRows, bindId);
        if (rc == SQLITE_DONE) rc = RunBatched(m_deleteStorages, changes->deletedRows, bindId);
        if (rc != SQLITE_DONE) return rc;
        rc = RunBatched(
            m_insertStorages, fresh,
            [](sqlite3_stmt* statement, int row, const std::pair<std::int64_t, const Node*>& item) {
                const auto& [parent, node] = item;
                // SQLite numbers parameters from 1, and each row uses four: row 0 binds 1 to 4,
                // row 2 binds 9 to 12. The factor must match the placeholders in m_insertStorages.
                const int at = row * 4;
                sqlite3_bind_int64(statement, at + 1, node->id);
                sqlite3_bind_int64(statement, at + 2, parent);
                sqlite3_bind_int64(statement, at + 3, node->serviceKey);
                return BindBytes(statement, at + 4, node->name.data(), node->name.size());
            });
        if (rc != SQLITE_DONE) return rc;
        return RunBatched(m_writeValues, m_pendingValues,
                          [](sqlite3_stmt* statement, int row, const PendingValue& value) {
                              // Five parameters to a row, so row 1 binds 6 to 10. The type number
                              // is stored beside the value because the integer types look alike in
                              // the file, and DecodePayload needs it to pick the right one.
                              const int at = row * 5;
                              sqlite3_bind_int64(statement, at + 1, value.storage);
                              sqlite3_bind_int64(statement, at + 2, value.position);
                              BindBytes(statement, at + 3, value.name->data(), value.name->size());
                              sqlite3_bind_int64(statement, at + 4, TypeOf(*value.payload));
                              return BindPayload(statement, at + 5, *value.payload);
                          });
    }

    // Used when a row's values are not known in m_rows. With every value gone, comparing against
    // kNoRows queues the whole storage again.
    int DeleteValuesOf(std::int64_t row) {
        sqlite3_bind_int64(m_deleteValues.get(), 1, row);
        return Run(m_deleteValues);
    }

    static inline const Rows kNoRows{};
    // A named object because PendingValue stores its address; a temporary would be gone before the
    // batch is bound. Load expects this empty name on a default value row.
    static inline const std::string kNoName{};

    // Owned: it comes from Opener::Release and the destructor closes it.
    sqlite3* m_db;
    std::string m_path;
    zel::ComPtr<zel::ITracer> m_tracer;
    Statement m_begin, m_commit, m_deleteValues, m_deleteValue, m_deleteValuesFrom;
    Batched m_deleteValuesOf{"DELETE FROM storage_values WHERE storage IN (", "?", ")"};
    Batched m_deleteStorages{"DELETE FROM storages WHERE id IN (", "?", ")"};
    Batched m_insertStorages{"INSERT INTO storages(id, parent, service, name) VALUES ", "(?, ?, ?, ?)", ""};
    Batched m_writeValues{
        "INSERT OR REPLACE INTO storage_values(storage, position, name, type, value) VALUES ",
        "(?, ?, ?, ?, ?)", ""};
    std::vector<PendingValue> m_pendingValues;
    bool m_begun = false;
    // What the file holds after the last commit: each row's values and storage, and the rows of
    // storages that took over the row of another.
    std::map<std::int64_t, Rows> m_rows;
    std::map<std::int64_t, StorageRow> m_storages;
    // Lives as long as the connection and is not saved. On the next open the row numbers become
    // the node ids, so the mapping starts empty again.
    std::map<std::int64_t, std::int64_t> m_rowOf;
};

// Opening in steps; each returns the failure that ends the open, or a result of sOk.
class Opener {
public:
    Opener(std::string path, std::uint32_t lockTimeoutMs)
        : m_path(std::move(path)), m_lockTimeoutMs(lockTimeoutMs) {}
    ~Opener() {
        // sqlite3_open_v2 usually returns a handle even when it fails, and that one has to be
        // closed too. After Release the pointer is null and the backend does the closing.
        if (m_db) sqlite3_close_v2(m_db);
    }

    Failure Open(StoreCore& core) {
        int rc = sqlite3_open_v2(m_path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
        if (rc != SQLITE_OK) return SqliteFailure(m_db, rc, "cannot open the file");
        sqlite3_extended_result_codes(m_db, 1);
        // SQLite takes an int and treats zero or less as no waiting. Without the limit a timeout
        // of 3000000000 would turn negative and switch the wait off.
        sqlite3_busy_timeout(m_db, static_cast<int>(std::min<std::uint32_t>(m_lockTimeoutMs, INT32_MAX)));

        // Only reads until the file is known to be ours: a damaged or foreign file stays as it was.
        bool fresh = false;
        if (Failure f = Check(&fresh); f.result != zel::sOk) return f;
        if (!fresh) {
            if (Failure f = Load(core); f.result != zel::sOk) return f;
        }
        // Comes after the load because switching to WAL writes to the file, and outside a
        // transaction because SQLite cannot change to WAL within one. The synchronous setting
        // belongs to the connection, so it is set on every open.
        if (Failure f = Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;", "cannot set the journal");
            f.result != zel::sOk)
            return f;
        if (fresh) {
            // Tables and format rows are created in one transaction, so a crash cannot leave
            // tables without the format that Check looks for. If a statement fails, sqlite3_exec
            // stops there with the transaction open, hence the ROLLBACK.
            const std::string create = std::string("BEGIN IMMEDIATE;") + kSchema +
                                       "INSERT INTO store_info(key, value) VALUES('format', '" + kFormatName +
                                       "'), ('version', " + std::to_string(kFormatVersion) + ");COMMIT;";
            if (Failure f = Exec(create.c_str(), "cannot create the tables"); f.result != zel::sOk) {
                sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
                return f;
            }
        }
        return {zel::sOk, {}};
    }

    // Hands the connection to the caller, who must close it.
    sqlite3* Release() { return std::exchange(m_db, nullptr); }

private:
    Failure Exec(const char* sql, std::string_view what) {
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) return SqliteFailure(m_db, rc, what);
        return {zel::sOk, {}};
    }

    Failure Check(bool* fresh) {
        Statement check;
        // Opening does not read the file's content, so a file that is not SQLite is noticed here,
        // at the prepare or at the first step.
        int rc = check.Prepare(m_db, "PRAGMA quick_check");
        if (rc != SQLITE_OK) return SqliteFailure(m_db, rc, "not a readable store file");
        rc = sqlite3_step(check.get());
        if (rc != SQLITE_ROW) return SqliteFailure(m_db, rc, "not a readable store file");
        std::string verdict = ColumnBytes(check.get(), 0);
        if (verdict != "ok") {
            // The first row is either "ok" or a report of damage that may span lines; joined, it
            // stays on one line in the trace.
            std::replace(verdict.begin(), verdict.end(), '\n', ' ');
            return {zel::eBasesCorrupted, "damaged file: " + verdict};
        }

        Statement tables;
        if ((rc = tables.Prepare(m_db, "SELECT count(*) FROM sqlite_master")) != SQLITE_OK ||
            (rc = sqlite3_step(tables.get())) != SQLITE_ROW)
            return SqliteFailure(m_db, rc, "cannot read the schema");
        // A schema with no entries means a new file or an empty database; both get the tables, and
        // there is nothing to load.
        if (sqlite3_column_int64(tables.get(), 0) == 0) {
            *fresh = true;
            return {zel::sOk, {}};
        }

        Statement info;
        if (info.Prepare(m_db, "SELECT key, value FROM store_info") != SQLITE_OK)
            return {zel::eBasesCorrupted, "a database of another program"};
        // Starting values that cannot match, so a store_info table without these rows is refused.
        std::string format;
        std::int64_t version = 0;
        while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
            const std::string key = ColumnBytes(info.get(), 0);
            if (key == "format") format = ColumnBytes(info.get(), 1);
            if (key == "version") version = sqlite3_column_int64(info.get(), 1);
        }
        if (rc != SQLITE_DONE) return SqliteFailure(m_db, rc, "cannot read the store format");
        // The name is compared before the version, so another program's table of the same shape is
        // reported as foreign and not as an unsupported version.
        if (format != kFormatName) return {zel::eBasesCorrupted, "a database of another program"};
        if (version != kFormatVersion)
            return {zel::eNotSupported,
                    "store format version " + std::to_string(version) + " is not supported"};
        return {zel::sOk, {}};
    }

    Failure Load(StoreCore& core) {
        // Serves to find parents and owners by id while loading; the nodes themselves are shared
        // with the tree. A failure can leave the core part filled, and OpenSqliteStore then drops
        // it.
        std::map<std::int64_t, std::shared_ptr<Node>> byId;
        Statement storages;
        int rc = storages.Prepare(m_db, "SELECT id, parent, service, name FROM storages ORDER BY id");
        if (rc != SQLITE_OK) return SqliteFailure(m_db, rc, "cannot read the storages");
        std::int64_t lastId = 0;
        while ((rc = sqlite3_step(storages.get())) == SQLITE_ROW) {
            auto node = std::make_shared<Node>();
            node->id = sqlite3_column_int64(storages.get(), 0);
            node->parentId = sqlite3_column_int64(storages.get(), 1);
            const std::int64_t service = sqlite3_column_int64(storages.get(), 2);
            node->name = ColumnBytes(storages.get(), 3);
            node->persisted = true;
            // 0 stands for "no parent", so it cannot be an id. The service is checked while still
            // 64 bits wide, before the cast could fold 4294967296 into 0.
            if (node->id <= 0 || service < 0 || service > static_cast<std::int64_t>(UINT32_MAX))
                return Damaged("a storage row is invalid");
            node->serviceKey = static_cast<std::uint32_t>(service);
            lastId = node->id;
            if (node->parentId == 0) {
                // A root has no name, and emplace fails on a second root for the same service.
                if (!node->name.empty() || !core.services.emplace(node->serviceKey, node).second)
                    return Damaged("a service root is invalid");
            } else {
                // Rows come in id order and a child is always younger than its parent.
                auto parent = byId.find(node->parentId);
                // A row taken over by another storage keeps this order, because its parent row is
                // part of the key it was matched by.
                if (parent == byId.end() || parent->second->serviceKey != node->serviceKey ||
                    node->name.empty())
                    return Damaged("a storage has no parent");
                for (const auto& sibling : parent->second->children)
                    if (sibling->name == node->name) return Damaged("two storages share a name");
                parent->second->children.push_back(node);
            }
            // The id is passed by reference into the node, which stays alive when the pointer
            // moves into the map.
            byId.emplace(node->id, std::move(node));
        }
        // The loop also ends on an error. Without this check a read that broke off would pass for
        // a smaller store.
        if (rc != SQLITE_DONE) return SqliteFailure(m_db, rc, "cannot read the storages");
        // Rows come in id order, so the last one holds the highest id. If it is 7, the next
        // storage gets 8; with no rows the count starts at 1.
        core.nextId = lastId + 1;

        Statement values;
        rc = values.Prepare(m_db,
                            "SELECT storage, position, name, type, value FROM storage_values"
                            " ORDER BY storage, position");
        if (rc != SQLITE_OK) return SqliteFailure(m_db, rc, "cannot read the values");
        while ((rc = sqlite3_step(values.get())) == SQLITE_ROW) {
            auto owner = byId.find(sqlite3_column_int64(values.get(), 0));
            if (owner == byId.end()) return Damaged("a value has no storage");
            Node& node = *owner->second;
            const std::int64_t position = sqlite3_column_int64(values.get(), 1);
            std::string name = ColumnBytes(values.get(), 2);
            Payload payload;
            if (!DecodePayload(sqlite3_column_int64(values.get(), 3), values.get(), 4, &payload))
                return Damaged("a value does not match its type");
            // The default value needs both marks. Position -1 with a name, or an empty name at
            // position 0, falls through and is refused as damage.
            if (position == kDefaultValuePosition && name.empty()) {
                node.defaultValue = std::move(payload);
            } else {
                if (position < 0 || name.empty()) return Damaged("a value row is invalid");
                for (const auto& other : node.values)
                    if (other.name == name) return Damaged("two values share a name");
                // Rows arrive ordered by position, so appending restores the order in which the
                // values are addressed.
                node.values.push_back(Value{std::move(name), std::move(payload)});
            }
        }
        if (rc != SQLITE_DONE) return SqliteFailure(m_db, rc, "cannot read the values");
        return {zel::sOk, {}};
    }

    static Failure Damaged(std::string_view what) {
        return {zel::eBasesCorrupted, "damaged store: " + std::string(what)};
    }

    std::string m_path;
    std::uint32_t m_lockTimeoutMs;
    sqlite3* m_db = nullptr;
};

} // namespace

} // namespace store

zel::result_t OpenSqliteStore(const std::string& path, const StoreOptions& options,
                              zel::ComPtr<PersistentDataStore>* result) {
    // The output is cleared right after this check, so every later failure leaves the caller with
    // null.
    if (!result) return zel::eInvalidArgument;
    *result = nullptr;
    try {
        auto core = std::make_shared<store::StoreCore>();
        core->createServices = options.createServices;
        core->tracer = zel::ComPtr<zel::ITracer>(options.tracer);

        store::Opener opener(path, options.lockTimeoutMs);
        store::Failure failure = opener.Open(*core);
        if (failure.result == zel::sOk) {
            auto backend = std::make_unique<store::SqliteBackend>(opener.Release(), path, core->tracer);
            // Runs after Open has made or checked the tables, since SQLite cannot prepare a
            // statement for a table that does not exist.
            const int rc = backend->Prepare();
            // The backend owns the connection now and closes it when it goes.
            if (rc != SQLITE_OK)
                failure = {store::ResultFromSqlite(rc, 0), "cannot prepare statements"};
            else {
                // Must happen before the core can be flushed. Without it each loaded storage would
                // count as unknown, and its first change would delete and rewrite all its values.
                backend->RememberLoaded(*core);
                core->backend = std::move(backend);
            }
        }
        if (failure.result != zel::sOk) {
            store::Trace(options.tracer, 300,
                         "vq::host::OpenSqliteStore: \"" + path + "\": " + failure.text + ", result " +
                             store::HexCode(failure.result));
            return failure.result;
        }
        *result = MakeObject<PersistentDataStore>(std::move(core));
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        // Running out of memory while opening or loading becomes a result code, as callers of this
        // function expect codes; other exceptions pass through.
        return zel::eOutOfMemory;
    }
}

} // namespace vq::host
