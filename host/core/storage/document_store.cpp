// The document backend of the persistent data store, the durable store of the Windows host (no
// SQLite there). Each Flush writes the whole tree as one document to "<file>.new", makes it
// durable (FlushFileBuffers / fsync) and renames it over the store file (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH / rename). The rename is the commit: a
// process killed at any moment leaves the previous document or the new one, and a ".new" left by
// a killed writer is dropped at the next open. A whole-tree rewrite is cheap at the host's sizes
// (a few kilobytes of state), and nothing but a rename has to be atomic; the registry would need
// a scheme of its own to switch many values at once.
//
// The document is nlohmann's CBOR form of a JSON tree: names and string values are bytes and wide
// strings may hold lone surrogates, and CBOR keeps both as byte strings, unescaped. A lock file
// beside the store keeps a second store off the same file while this one is open.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "host/core/storage/store.h"
#include "host/core/storage/store_tree.h"

#if defined(_WIN32)
#include <windows.h>

#include "zel/system/utf.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vq::host {

namespace store {

namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Written into each document and compared on load, so that a CBOR file of other origin is refused
// before its rows are looked at.
constexpr const char* kFormatName = "vq-host-store-document";
// LoadDocument accepts exactly this number and answers eNotSupported for others.
constexpr std::int64_t kFormatVersion = 1;

// The outcome of a step with a text for the trace. It converts to true when something went wrong,
// so `if (failure)` reads as "failed" and `return {}` means success.
struct Failure {
    zel::result_t result = zel::sOk;
    std::string text;
    explicit operator bool() const { return result != zel::sOk; }
};

// ---- The platform's file calls -------------------------------------------------------------

#if defined(_WIN32)

using Handle = HANDLE;
const Handle kNoHandle = INVALID_HANDLE_VALUE;

// wchar_t has 16 bits on Windows, so each UTF-16 unit is copied over unchanged, surrogate pairs
// included.
std::wstring Wide(const std::string& path) {
    const std::u16string text = zel::system::Utf8ToUtf16(path);
    return std::wstring(text.begin(), text.end());
}

// The grouping matters to OpenDocument: eLocked is the one result it waits on and tries again,
// while the others end the open at once.
zel::result_t ResultOf(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return zel::ePathNotFound;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT:
            return zel::eAccessDenied;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return zel::eLocked;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return zel::eOutOfSpace;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return zel::eOutOfMemory;
        default:
            return zel::ePlatformUnspecified;
    }
}

Failure SystemFailure(std::string_view what) {
    // The error code is fetched before the text is built, and callers build the Failure before
    // they close or delete anything, because those calls can replace the thread's last error.
    const DWORD error = GetLastError();
    return {ResultOf(error), std::string(what) + " (error " + std::to_string(error) + ")"};
}

void CloseFile(Handle handle) {
    if (handle != kNoHandle) CloseHandle(handle);
}

bool IsFolder(const std::string& path) {
    const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
    // A path that does not exist gives INVALID_FILE_ATTRIBUTES, which has all bits set. Without
    // the first test it would pass for a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The lock file opened without sharing: a second opener gets a sharing violation until the
// handle is closed, which the system does for a killed process too.
Failure TryLock(const std::string& path, Handle* lock) {
    *lock = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (*lock == kNoHandle) return SystemFailure("cannot lock " + path);
    return {};
}

// Reads the whole file; sets `missing` instead of failing when there is none.
Failure ReadWhole(const std::string& path, Bytes* bytes, bool* missing) {
    *missing = false;
    const Handle file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == kNoHandle) {
        // Just a missing file counts as a new store. A missing folder is reported as
        // ERROR_PATH_NOT_FOUND and stays a failure.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            *missing = true;
            return {};
        }
        return SystemFailure("cannot open the file");
    }
    Failure failure;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof(buffer), &got, nullptr)) {
            failure = SystemFailure("cannot read the file");
            break;
        }
        // A successful read of 0 bytes marks the end of the file.
        if (got == 0) break;
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    CloseFile(file);
    return failure;
}

Failure RemoveFile(const std::string& path) {
    // A file that is not there is the state the caller wants, so it counts as success.
    if (DeleteFileW(Wide(path).c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return SystemFailure("cannot remove " + path);
}

// Writes `bytes` to `temp`, makes them durable and renames the file over `path`.
Failure ReplaceWhole(const std::string& temp, const std::string& path, const Bytes& bytes) {
    const Handle file = CreateFileW(Wide(temp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == kNoHandle) return SystemFailure("cannot create " + temp);
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD wrote = 0;
        // WriteFile takes a 32-bit length, so each call gets at most 1 MiB and the cast cannot cut
        // the size. A document of 2.5 MiB takes three calls if each writes all it is given.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
        if (!WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr)) {
            Failure failure = SystemFailure("cannot write " + temp);
            CloseFile(file);
            DeleteFileW(Wide(temp).c_str());
            return failure;
        }
        done += wrote;
    }
    // The data has to be on the disk before the rename, or a power cut could leave the store's
    // name on a file without its contents.
    if (!FlushFileBuffers(file)) {
        Failure failure = SystemFailure("cannot flush " + temp);
        CloseFile(file);
        DeleteFileW(Wide(temp).c_str());
        return failure;
    }
    // The handle was opened without sharing, so the file cannot be renamed until it is closed.
    CloseFile(file);
    if (!MoveFileExW(Wide(temp).c_str(), Wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        Failure failure = SystemFailure("cannot replace the file");
        DeleteFileW(Wide(temp).c_str());
        return failure;
    }
    return {};
}

#else

using Handle = int;
const Handle kNoHandle = -1;

// EWOULDBLOCK is what flock answers under LOCK_NB when another handle holds the lock. Mapping it
// to eLocked is what makes OpenDocument wait and try again.
zel::result_t ResultOf(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
            return zel::ePathNotFound;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return zel::eAccessDenied;
        case EWOULDBLOCK:
            return zel::eLocked;
        case ENOSPC:
        case EDQUOT:
            return zel::eOutOfSpace;
        case ENOMEM:
            return zel::eOutOfMemory;
        default:
            return zel::ePlatformUnspecified;
    }
}

Failure SystemFailure(std::string_view what) {
    // Saved first, since building the text may change errno. Callers likewise create the Failure
    // before they close or unlink.
    const int error = errno;
    return {ResultOf(error), std::string(what) + " (errno " + std::to_string(error) + ")"};
}

void CloseFile(Handle handle) {
    if (handle != kNoHandle) ::close(handle);
}

bool IsFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The lock belongs to this opening of the file, so a second store in the same process is kept out
// as well. It ends when the descriptor is closed, which the system also does for a killed process;
// the lock file itself stays behind and does no harm by existing.
Failure TryLock(const std::string& path, Handle* lock) {
    *lock = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (*lock == kNoHandle) return SystemFailure("cannot lock " + path);
    if (::flock(*lock, LOCK_EX | LOCK_NB) != 0) {
        Failure failure = SystemFailure("cannot lock " + path);
        // The caller's handle is reset along with the close, because OpenDocumentStore closes
        // whatever handle it gets back after a failure and must not close this number twice.
        CloseFile(std::exchange(*lock, kNoHandle));
        return failure;
    }
    return {};
}

Failure ReadWhole(const std::string& path, Bytes* bytes, bool* missing) {
    *missing = false;
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        // ENOENT means a store that has not been written yet; the other errors are failures.
        if (errno == ENOENT) {
            *missing = true;
            return {};
        }
        return SystemFailure("cannot open the file");
    }
    Failure failure;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file, buffer, sizeof(buffer));
        // A signal interrupted the call before any byte was read, so it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            failure = SystemFailure("cannot read the file");
            break;
        }
        if (got == 0) break;
        bytes->insert(bytes->end(), buffer, buffer + got);
    }
    ::close(file);
    return failure;
}

Failure RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return SystemFailure("cannot remove " + path);
}

// On POSIX systems a rename is durable once the folder holding the name is synced, not just the
// file.
Failure SyncFolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    // "store" gives ".", "/store" gives "/", and "/var/host/store" gives "/var/host".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) return SystemFailure("cannot open the folder of the file");
    Failure failure;
    if (::fsync(handle) != 0) failure = SystemFailure("cannot flush the folder of the file");
    ::close(handle);
    return failure;
}

Failure ReplaceWhole(const std::string& temp, const std::string& path, const Bytes& bytes) {
    const int file = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (file < 0) return SystemFailure("cannot create " + temp);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than offered. `done` advances by what was accepted, and the
        // loop offers the rest.
        const ssize_t wrote = ::write(file, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote < 0) {
            Failure failure = SystemFailure("cannot write " + temp);
            ::close(file);
            ::unlink(temp.c_str());
            return failure;
        }
        done += static_cast<std::size_t>(wrote);
    }
    // Must come before the rename: the new name may otherwise reach the disk ahead of the data it
    // stands for.
    if (::fsync(file) != 0) {
        Failure failure = SystemFailure("cannot flush " + temp);
        ::close(file);
        ::unlink(temp.c_str());
        return failure;
    }
    ::close(file);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        Failure failure = SystemFailure("cannot replace the file");
        ::unlink(temp.c_str());
        return failure;
    }
    // A failure from here comes after the rename, so the file already holds the new document
    // although the call reports an error.
    return SyncFolderOf(path);
}

#endif

// ---- The tree as a document --------------------------------------------------------------

Json BytesOf(const std::string& text) { return Json::binary(Bytes(text.begin(), text.end())); }

// Gives the value half of a [type, value] pair; ReadPayload is its inverse and must change with
// it. Text and binary both become byte strings, so the type number beside them is what tells them
// apart on reading.
Json PayloadJson(const Payload& payload) {
    return std::visit(
        [](const auto& v) -> Json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                return BytesOf(v);
            } else if constexpr (std::is_same_v<T, std::u16string>) {
                Bytes bytes;
                bytes.reserve(v.size() * 2);
                // Low byte first whatever the machine's own byte order, so U+20AC is stored as AC
                // 20.
                for (char16_t ch : v) {
                    bytes.push_back(static_cast<std::uint8_t>(ch & 0xff));
                    bytes.push_back(static_cast<std::uint8_t>(ch >> 8));
                }
                return Json::binary(std::move(bytes));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return Json::binary(v);
            } else {
                return Json(v);
            }
        },
        payload);
}

// [type, value]
Json TypedJson(const Payload& payload) { return Json::array({TypeOf(payload), PayloadJson(payload)}); }

// Flat, as rows: [parent, service key, name, default or null, [[name, type, value]...]], parents
// before their children, parent being the row number + 1 (0 for a service root). A tree as deep as
// a caller builds costs neither the writer nor the reader a stack frame per level.
Json TreeJson(const StoreCore& core) {
    Json rows = Json::array();
    for (const auto& [key, root] : core.services) {
        std::vector<std::pair<const Node*, std::size_t>> pending{{root.get(), 0}};
        while (!pending.empty()) {
            // Copied out of the vector, since pop_back destroys the entry.
            auto [node, parent] = pending.back();
            pending.pop_back();
            Json values = Json::array();
            for (const Value& value : node->values) {
                Json entry = TypedJson(value.payload);
                // Puts the name in front and makes [name, type, value], the form LoadDocument
                // reads with ReadPayload from position 1. A default value has no name and is read
                // from position 0.
                entry.insert(entry.begin(), BytesOf(value.name));
                values.push_back(std::move(entry));
            }
            rows.push_back(Json::array({parent, key, BytesOf(node->name),
                                        node->defaultValue ? TypedJson(*node->defaultValue) : Json(),
                                        std::move(values)}));
            // Taken after the push, so it is this row's number + 1, as the children need it. The
            // first root is row 0 and its children carry parent 1, which leaves 0 free to mark
            // roots.
            const std::size_t row = rows.size();
            // Reversed, so that children come out in their order.
            for (auto child = node->children.rbegin(); child != node->children.rend(); ++child)
                pending.emplace_back(child->get(), row);
        }
    }
    Json document = Json::object();
    document["format"] = kFormatName;
    document["version"] = kFormatVersion;
    document["storages"] = std::move(rows);
    return document;
}

bool ReadBytes(const Json& json, std::string* text) {
    // An ordinary CBOR text string is refused too, because the writer stores names and strings as
    // byte strings.
    if (!json.is_binary()) return false;
    const auto& bytes = json.get_binary();
    text->assign(bytes.begin(), bytes.end());
    return true;
}

// The payload of a [type, value] pair; false when it is not a valid value of its type.
bool ReadPayload(const Json& pair, std::size_t first, Payload* out) {
    // `first` is where the pair starts in the array: 0 for a default value, 1 for an entry with a
    // name before it. The pair must also end the array, so extra elements are refused.
    if (!pair.is_array() || pair.size() != first + 2 || !pair[first].is_number_unsigned()) return false;
    const std::uint64_t type = pair[first].get<std::uint64_t>();
    const Json& v = pair[first + 1];
    switch (type) {
        case zel::storage::kTypeBool:
            if (!v.is_boolean()) return false;
            *out = v.get<bool>();
            return true;
        case zel::storage::kTypeInt32:
        case zel::storage::kTypeInt64: {
            // Signed and unsigned numbers are both accepted here, because CBOR has one form for
            // non-negative integers: a signed 5 is read back as unsigned.
            if (!v.is_number_integer()) return false;
            // Checked before the conversion, which would turn 2^63 into a negative number instead
            // of failing.
            if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return false;
            const std::int64_t n = v.get<std::int64_t>();
            if (type == zel::storage::kTypeInt64) {
                *out = n;
                return true;
            }
            // A number that does not fit means damage; narrowing it would silently load another
            // value.
            if (n < INT32_MIN || n > INT32_MAX) return false;
            *out = static_cast<std::int32_t>(n);
            return true;
        }
        case zel::storage::kTypeUInt32:
        case zel::storage::kTypeUInt64: {
            if (!v.is_number_unsigned()) return false;
            const std::uint64_t n = v.get<std::uint64_t>();
            if (type == zel::storage::kTypeUInt64) {
                *out = n;
                return true;
            }
            if (n > UINT32_MAX) return false;
            *out = static_cast<std::uint32_t>(n);
            return true;
        }
        case zel::storage::kTypeString: {
            std::string text;
            if (!ReadBytes(v, &text)) return false;
            *out = std::move(text);
            return true;
        }
        case zel::storage::kTypeWString: {
            // Each character takes two bytes, so an odd count cannot come from PayloadJson.
            if (!v.is_binary() || v.get_binary().size() % 2) return false;
            const auto& bytes = v.get_binary();
            std::u16string text(bytes.size() / 2, u'\0');
            // Joins the bytes low one first, the reverse of PayloadJson: AC 20 becomes U+20AC.
            for (std::size_t i = 0; i < text.size(); ++i)
                text[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
            *out = std::move(text);
            return true;
        }
        case zel::storage::kTypeBinary:
            if (!v.is_binary()) return false;
            *out = Bytes(v.get_binary().begin(), v.get_binary().end());
            return true;
        default:
            return false;
    }
}

Failure Damaged(std::string_view what) {
    return {zel::eBasesCorrupted, "damaged store: " + std::string(what)};
}

// Rebuilds the tree of a document; fails on anything a Flush would not have written.
Failure LoadDocument(const Bytes& bytes, StoreCore& core) {
    // The first flag demands that the document use up all the bytes, and the second asks for a
    // discarded value instead of an exception. An empty or truncated file, or one with bytes after
    // the document, is therefore caught by the next test.
    const Json document = Json::from_cbor(bytes, true, false);
    if (document.is_discarded() || !document.is_object())
        return {zel::eBasesCorrupted, "not a store document"};
    const auto format = document.find("format");
    if (format == document.end() || !format->is_string() || format->get<std::string>() != kFormatName)
        return {zel::eBasesCorrupted, "a document of another program"};
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_integer())
        return {zel::eBasesCorrupted, "a document of another program"};
    // Tested before the rows, so that a document of another version is reported as unsupported and
    // not as damaged because its rows look different.
    if (version->get<std::int64_t>() != kFormatVersion)
        return {zel::eNotSupported,
                "store format version " + std::to_string(version->get<std::int64_t>()) + " is not supported"};
    const auto rows = document.find("storages");
    if (rows == document.end() || !rows->is_array()) return Damaged("no storages");

    // Maps row numbers to nodes for the parent lookup. The plain pointers stay valid because each
    // node is first stored in `core.services` or in its parent's children, which keep it alive.
    std::vector<Node*> byRow;
    byRow.reserve(rows->size());
    for (const Json& row : *rows) {
        // The size is tested before any element is read. The service key is limited to 32 bits
        // here so that the cast below loses nothing.
        if (!row.is_array() || row.size() != 5 || !row[0].is_number_unsigned() ||
            !row[1].is_number_unsigned() || row[1].get<std::uint64_t>() > UINT32_MAX || !row[4].is_array())
            return Damaged("a storage row is invalid");
        auto node = std::make_shared<Node>();
        // Ids are not part of the document; a node gets a fresh one at each load, and children
        // take theirs from the parent set up before them.
        node->id = core.nextId++;
        node->serviceKey = static_cast<std::uint32_t>(row[1].get<std::uint64_t>());
        node->persisted = true;
        if (!ReadBytes(row[2], &node->name)) return Damaged("a storage name is invalid");
        const std::uint64_t parentRow = row[0].get<std::uint64_t>();
        if (parentRow == 0) {
            // A root has no name, and each service key may have one root. The emplace both inserts
            // the node and reveals a second root for the same key.
            if (!node->name.empty() || !core.services.emplace(node->serviceKey, node).second)
                return Damaged("a service root is invalid");
        } else {
            // A parent must be an earlier row. With three rows read, 1 to 3 are valid; 4 would be
            // the row itself. This also rules out cycles.
            if (parentRow > byRow.size()) return Damaged("a storage has no parent");
            Node& parent = *byRow[parentRow - 1];
            // A child lives in the same service as its parent, and an empty name is reserved for
            // roots.
            if (parent.serviceKey != node->serviceKey || node->name.empty())
                return Damaged("a storage has no parent");
            for (const auto& sibling : parent.children)
                if (sibling->name == node->name) return Damaged("two storages share a name");
            node->parentId = parent.id;
            parent.children.push_back(node);
        }
        // Null stands for no default value, which differs from a default that is an empty string.
        if (!row[3].is_null()) {
            Payload payload;
            if (!ReadPayload(row[3], 0, &payload)) return Damaged("a default value does not match its type");
            node->defaultValue = std::move(payload);
        }
        for (const Json& entry : row[4]) {
            Value value;
            // The emptiness test protects the access to `entry[0]`. Unlike a default value, a
            // named value may not have an empty name.
            if (!entry.is_array() || entry.empty() || !ReadBytes(entry[0], &value.name) || value.name.empty())
                return Damaged("a value name is invalid");
            if (!ReadPayload(entry, 1, &value.payload)) return Damaged("a value does not match its type");
            // Names are unique within a storage, so a repeated one is refused instead of letting
            // one value hide the other.
            for (const auto& other : node->values)
                if (other.name == value.name) return Damaged("two values share a name");
            node->values.push_back(std::move(value));
        }
        byRow.push_back(node.get());
    }
    return {};
}

// Stores the tree by rewriting the whole document at each commit. It owns the lock handle for its
// lifetime, so the file becomes available to another store when this object is destroyed.
class DocumentBackend final : public Backend {
public:
    DocumentBackend(StoreCore& core, std::string path, Handle lock)
        : m_core(core), m_path(std::move(path)), m_lock(lock) {}
    ~DocumentBackend() override { CloseFile(m_lock); }

    // The two lists of changes are left unnamed because the whole tree is written anyway. Commit
    // builds the complete document in memory first, so running out of memory there leaves the file
    // as it was.
    zel::result_t Commit(const std::vector<std::shared_ptr<Node>>&,
                         const std::vector<std::int64_t>&) override {
        Failure failure;
        try {
            // Called with the store's lock held: the tree is the one every Flush so far left.
            const Bytes bytes = Json::to_cbor(TreeJson(m_core));
            failure = ReplaceWhole(m_path + ".new", m_path, bytes);
        } catch (const std::bad_alloc&) {
            failure = {zel::eOutOfMemory, "out of memory"};
        }
        if (!failure) return zel::sOk;
        Trace(m_core.tracer.Get(), 300,
              "vq::host::store::DocumentBackend::Commit: \"" + m_path + "\": " + failure.text + ", result " +
                  HexCode(failure.result));
        return failure.result;
    }

private:
    StoreCore& m_core; // owns this backend
    std::string m_path;
    Handle m_lock;
};

// The order matters: the lock comes first, because until it is held a ".new" file may belong to a
// store that is still writing. After a failure past that point `*lock` is still open, and the
// caller closes it.
Failure OpenDocument(const std::string& path, const StoreOptions& options, StoreCore& core, Handle* lock) {
    // Tested before the lock file is created, so a wrong path leaves no ".lock" beside the folder.
    if (IsFolder(path)) return {zel::eAccessDenied, "a folder, not a file"};
    // Waits for another store on the file to close, as long as the options allow.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.lockTimeoutMs);
    for (;;) {
        Failure failure = TryLock(path + ".lock", lock);
        if (!failure) break;
        // Other errors would not go away by waiting. The deadline is checked after an attempt, so
        // a timeout of 0 still tries once.
        if (failure.result != zel::eLocked || std::chrono::steady_clock::now() >= deadline) return failure;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A ".new" left behind is a Flush that never reached its rename: the file holds the one before.
    if (Failure failure = RemoveFile(path + ".new")) return failure;
    Bytes bytes;
    bool missing = false;
    if (Failure failure = ReadWhole(path, &bytes, &missing)) return failure;
    // No file is a new, empty store; the file first appears with the first Commit.
    if (missing) return {};
    return LoadDocument(bytes, core);
}

} // namespace

} // namespace store

// `*result` is set to null before any work and filled at the end, so a caller that gets a failure
// holds no half-loaded store. The partly built core is dropped on return.
zel::result_t OpenDocumentStore(const std::string& path, const StoreOptions& options,
                                zel::ComPtr<PersistentDataStore>* result) {
    if (!result) return zel::eInvalidArgument;
    *result = nullptr;
    try {
        // The core lives on the heap because the backend keeps a plain reference to it, which must
        // stay valid when the shared pointer is moved into the store object.
        auto core = std::make_shared<store::StoreCore>();
        core->createServices = options.createServices;
        core->tracer = zel::ComPtr<zel::ITracer>(options.tracer);
        store::Handle lock = store::kNoHandle;
        const store::Failure failure = store::OpenDocument(path, options, *core, &lock);
        if (failure) {
            // Also right when the lock was not obtained, since CloseFile ignores kNoHandle.
            store::CloseFile(lock);
            store::Trace(options.tracer, 300,
                         "vq::host::OpenDocumentStore: \"" + path + "\": " + failure.text + ", result " +
                             store::HexCode(failure.result));
            return failure.result;
        }
        // From here the backend owns the lock handle and closes it in its destructor.
        core->backend = std::make_unique<store::DocumentBackend>(*core, path, lock);
        *result = MakeObject<PersistentDataStore>(std::move(core));
        return zel::sOk;
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    }
}

// The backend is chosen when the program is built, not by looking at the file. The document
// backend refuses a file that is not in its own format.
zel::result_t OpenFileStore(const std::string& path, const StoreOptions& options,
                            zel::ComPtr<PersistentDataStore>* store) {
#if VQ_HOST_HAS_SQLITE
    return OpenSqliteStore(path, options, store);
#else
    return OpenDocumentStore(path, options, store);
#endif
}

} // namespace vq::host
