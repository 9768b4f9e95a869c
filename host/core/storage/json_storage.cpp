/*
 * Keeps a whole JSON document in memory as a tree and gives callers handles into it.
 * OpenJsonStorage reads the stream once, feeds the text to Builder through the nlohmann SAX parser
 * and returns a JsonNode for the top-level object. Node calls look up or change members of an
 * Object, while ToValue and FromValue convert between JSON values and the caller's typed holders.
 * Changes stay in memory until Flush on any node, which renders the whole tree with TextWriter and
 * writes it to the stream. All handles share one Document, whose lock guards the tree and the
 * stream.
 */
#include "host/core/storage/json_storage.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "host/core/storage/node_text.h"
#include "zel/rtl/types.h"
#include "zel/system/utf.h"

namespace vq::host {

namespace {

namespace st = zel::storage;
using Json = nlohmann::ordered_json;

// Declared ahead because the types are recursive: Value holds shared pointers to Object and Array,
// and both of these contain Values.
class Object;
struct Array;
using ObjectPtr = std::shared_ptr<Object>;
using ArrayPtr = std::shared_ptr<Array>;

// A number the parser read as floating point, kept exactly as it was written.
struct RawNumber {
    // Copied to the output verbatim, so 1.10 or 1e3 survives a load and a flush without being
    // reformatted or rounded.
    std::string text;
};

// A member or array item: an object (a child node), an array, a scalar (null, boolean, integer,
// string) or a floating-point number.
using Value = std::variant<ObjectPtr, ArrayPtr, Json, RawNumber>;

// Arrays are values, not nodes. Their items can be read only when all of them are byte numbers
// (see GetBytes); other arrays, including arrays of objects, are still kept and written back
// unchanged.
struct Array {
    std::vector<Value> items;
};

// The one test that splits members into child nodes and values; counting, enumeration and removal
// all rely on it.
bool IsObject(const Value& value) { return std::holds_alternative<ObjectPtr>(value); }

// The members of a JSON object in document order, with an index by name so large objects stay
// linear to read and write. Handles hold objects by shared pointer: a node stays valid however
// its parent's member list moves.
class Object {
public:
    struct Member {
        std::string name;
        Value value;
    };

    // The pointer goes into m_members, so it is valid only until the next member is added or
    // erased.
    Member* Find(const std::string& name) {
        const auto it = m_index.find(name);
        return it == m_index.end() ? nullptr : &m_members[it->second];
    }

    // A member of that name keeps its place and takes the new value; otherwise one is appended.
    // A repeated key in parsed text therefore keeps its first place and its last value.
    void Set(std::string name, Value value) {
        if (Member* member = Find(name)) {
            // The indexes do not change here, so the cached position lists go stale only when a
            // node turns into a value or the reverse.
            if (IsObject(member->value) != IsObject(value)) m_positionsValid = false;
            member->value = std::move(value);
            return;
        }
        Add(std::move(name), std::move(value));
    }

    // Drops a member of that name and appends the new one at the end.
    void Append(std::string name, Value value) {
        Erase(name);
        Add(std::move(name), std::move(value));
    }

    // Returns false when there is no such member. The cost is linear in the members behind the
    // erased one.
    bool Erase(const std::string& name) {
        const auto it = m_index.find(name);
        if (it == m_index.end()) return false;
        const std::size_t at = it->second;
        m_index.erase(it);
        m_members.erase(m_members.begin() + static_cast<std::ptrdiff_t>(at));
        // The members behind the gap moved down by one and their index entries must follow:
        // erasing b from a, b, c changes the entry of c from 2 to 1.
        for (std::size_t i = at; i < m_members.size(); ++i) m_index.find(m_members[i].name)->second = i;
        m_positionsValid = false;
        return true;
    }

    const std::vector<Member>& Members() const { return m_members; }
    Member& At(std::size_t index) { return m_members[index]; }

    // Member indexes of the child nodes (objects) or of the values, in document order.
    const std::vector<std::size_t>& Positions(bool nodes) {
        if (!m_positionsValid) {
            m_nodes.clear();
            m_values.clear();
            for (std::size_t i = 0; i < m_members.size(); ++i)
                (IsObject(m_members[i].value) ? m_nodes : m_values).push_back(i);
            // Set last: if a push_back throws, the lists stay marked stale and the next call
            // builds them again.
            m_positionsValid = true;
        }
        return nodes ? m_nodes : m_values;
    }

private:
    void Add(std::string name, Value value) {
        // Room is made before the index is touched, so a failed allocation cannot leave an index
        // entry without its member. Doubling (8, 16, 32 and so on) keeps repeated appends from
        // moving the whole list each time.
        if (m_members.size() == m_members.capacity())
            m_members.reserve(std::max<std::size_t>(8, 2 * m_members.size()));
        // The caller must have made sure that the name is absent: emplace would keep an existing
        // entry, and the new member could then not be found by name. The name is copied here
        // before the next step moves it.
        const auto [it, added] = m_index.emplace(name, m_members.size());
        static_cast<void>(added);
        m_members.push_back(Member{std::move(name), std::move(value)}); // reserved: cannot throw
        m_positionsValid = false;
    }

    std::vector<Member> m_members;
    std::unordered_map<std::string, std::size_t> m_index;
    std::vector<std::size_t> m_nodes;
    std::vector<std::size_t> m_values;
    bool m_positionsValid = false;
};

// ---- text -> tree ----

// Builds the tree from parser events. The parser itself does not recurse; refusing a container
// beyond the nesting limit stops it before anything deep is built.
class Builder {
public:
    // The nesting limit counts levels below the top-level object, arrays included; 0 allows
    // scalars only.
    explicit Builder(std::uint32_t maxNesting) : m_maxNesting(maxNesting) {}

    // Null until the top-level object has started. After a failed parse it may hold a partial
    // tree, so the result of the parse has to be checked first.
    ObjectPtr Root() const { return m_root; }

    bool null() { return Put(Json(nullptr)); }
    bool boolean(bool value) { return Put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return Put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return Put(Json(value)); }
    // The converted double is ignored and the source text kept. The parser also reports integers
    // too large for 64 bits this way, so 18446744073709551616 is stored as text and does not lose
    // digits.
    bool number_float(Json::number_float_t, const Json::string_t& text) { return Put(RawNumber{text}); }
    bool string(Json::string_t& value) { return Put(Json(std::move(value))); }
    // The SAX interface requires this handler, but JSON text has no binary values.
    bool binary(Json::binary_t&) { return false; }
    // The name waits in the frame until its value arrives; a nested container opened in between
    // has a frame and a key of its own.
    bool key(Json::string_t& name) {
        m_frames.back().key = std::move(name);
        return true;
    }

    bool start_object(std::size_t) {
        if (!MayNest()) return false;
        auto object = std::make_shared<Object>();
        if (m_frames.empty()) {
            // The frames are empty again once the top-level object has closed, so a root that is
            // already set means a second top-level object.
            if (m_root) return false;
            m_root = object;
        } else if (!Put(object)) {
            return false;
        }
        // The raw pointer stays valid because the parent, or m_root, already shares ownership. A
        // repeated key cannot free an open container either: the earlier one was closed before its
        // name could come up again.
        m_frames.push_back(Frame{object.get(), nullptr, {}});
        return true;
    }
    bool end_object() {
        m_frames.pop_back();
        return true;
    }

    bool start_array(std::size_t) {
        if (m_frames.empty() || !MayNest()) return false; // the top level must be an object
        auto array = std::make_shared<Array>();
        // The result can be ignored: Put fails only without an open frame, and that was ruled out
        // above.
        Put(array);
        m_frames.push_back(Frame{nullptr, array.get(), {}});
        return true;
    }
    bool end_array() {
        m_frames.pop_back();
        return true;
    }

    // Returning false makes sax_parse report failure instead of throwing, which OpenJsonStorage
    // turns into eSyntaxError.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // One open container. Exactly one of the two pointers is set, and `key` is used only for an
    // object.
    struct Frame {
        Object* object;
        Array* array;
        std::string key;
    };

    // A new container sits m_frames.size() levels below the top-level object.
    bool MayNest() const { return m_frames.size() <= m_maxNesting; }

    bool Put(Value value) {
        if (m_frames.empty()) return false; // a scalar at the top level
        Frame& top = m_frames.back();
        if (top.object != nullptr)
            top.object->Set(std::move(top.key), std::move(value));
        else
            top.array->items.push_back(std::move(value));
        return true;
    }

    std::uint32_t m_maxNesting;
    ObjectPtr m_root;
    std::vector<Frame> m_frames;
};

// ---- tree -> text ----

// Writes a tree as compact text through one nlohmann serializer, so that a document costs one
// pass and no text or serializer per member. Names go through one reused JSON string.
class TextWriter {
public:
    // The serializer appends to the same string that the methods write punctuation to, so `out`
    // must outlive the writer and the calls must run in document order.
    explicit TextWriter(std::string& out)
        : m_out(out), m_serializer(nlohmann::detail::output_adapter<char>(out), ' ') {}

    void WriteObject(const Object& object) {
        m_out += '{';
        bool first = true;
        for (const auto& member : object.Members()) {
            if (!first) m_out += ',';
            first = false;
            // Assigning into the existing JSON string reuses its buffer. The serializer then adds
            // the quotes and escapes; non-ASCII characters stay as UTF-8.
            m_name.get_ref<std::string&>() = member.name;
            m_serializer.dump(m_name, false, false, 0);
            m_out += ':';
            WriteValue(member.value);
        }
        m_out += '}';
    }

    // Recursion is bounded by the nesting limit: deeper trees are never built.
    void WriteValue(const Value& value) {
        if (const auto* object = std::get_if<ObjectPtr>(&value)) {
            WriteObject(**object);
        } else if (const auto* array = std::get_if<ArrayPtr>(&value)) {
            m_out += '[';
            bool first = true;
            for (const auto& item : (*array)->items) {
                if (!first) m_out += ',';
                first = false;
                WriteValue(item);
            }
            m_out += ']';
        } else if (const auto* scalar = std::get_if<Json>(&value)) {
            m_serializer.dump(*scalar, false, false, 0);
        } else {
            m_out += std::get<RawNumber>(value).text;
        }
    }

private:
    std::string& m_out;
    nlohmann::detail::serializer<Json> m_serializer;
    // Must start as a string: get_ref<std::string&> throws for a JSON value of another type.
    Json m_name = std::string();
};

// ---- typed values ----

bool GetUnsigned(const Json& json, std::uint64_t& out) {
    if (json.is_number_unsigned()) {
        out = json.get<std::uint64_t>();
        return true;
    }
    if (json.is_number_integer()) {
        const auto value = json.get<std::int64_t>();
        if (value < 0) return false;
        out = static_cast<std::uint64_t>(value);
        return true;
    }
    return false;
}

bool GetSigned(const Json& json, std::int64_t& out) {
    // The unsigned test has to come first, because is_number_integer is true for unsigned numbers
    // too. Without the range check, 18446744073709551615 would come out as -1.
    if (json.is_number_unsigned()) {
        const auto value = json.get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
        out = static_cast<std::int64_t>(value);
        return true;
    }
    if (json.is_number_integer()) {
        out = json.get<std::int64_t>();
        return true;
    }
    return false;
}

// The bytes of an array of numbers 0..255; false for any other array.
bool GetBytes(const Array& array, std::vector<std::uint8_t>& out) {
    out.clear();
    out.reserve(array.items.size());
    for (const auto& item : array.items) {
        const auto* json = std::get_if<Json>(&item);
        std::uint64_t byte = 0;
        // Refuses nested containers, floating-point text such as 1.0, strings, negative numbers
        // and anything above 255. An empty array passes and gives no bytes. On failure `out` may
        // be partly filled, so callers pass a temporary.
        if (json == nullptr || !GetUnsigned(*json, byte) || byte > 0xff) return false;
        out.push_back(static_cast<std::uint8_t>(byte));
    }
    return true;
}

// An unchecked cast: the caller must have tested holder.value for null and matched T to the type
// tag.
template <class T>
T& Target(const st::TypedValue& holder) {
    return *static_cast<T*>(holder.value);
}

// A value for SetValue from the caller's holder.
zel::result_t ToValue(const st::TypedValue& holder, Value& out) {
    const std::uint32_t type = holder.type & st::kTypeMask;
    // Checked before the pointer test, since an empty value needs no storage behind it.
    if (type == st::kTypeEmpty) {
        out = Json(nullptr);
        return zel::sOk;
    }
    if (holder.value == nullptr) return zel::eInvalidArgument;
    switch (type) {
        case st::kTypeBool:
            // Read as a byte rather than a bool, so that any nonzero value, such as 2, counts as
            // true.
            out = Json(Target<std::uint8_t>(holder) != 0);
            return zel::sOk;
        case st::kTypeInt32:
            out = Json(Target<std::int32_t>(holder));
            return zel::sOk;
        case st::kTypeInt64:
            out = Json(Target<std::int64_t>(holder));
            return zel::sOk;
        case st::kTypeUInt32:
            out = Json(Target<std::uint32_t>(holder));
            return zel::sOk;
        case st::kTypeUInt64:
            out = Json(Target<std::uint64_t>(holder));
            return zel::sOk;
        case st::kTypeString: {
            const auto text = Target<zel::types::string_t>(holder).view();
            // JSON text is UTF-8; other bytes could not be written back.
            if (!node_text::IsValidUtf8(text)) return zel::eInvalidArgument;
            out = Json(std::string(text));
            return zel::sOk;
        }
        case st::kTypeWString: {
            const auto text = Target<zel::types::wstring_t>(holder).view();
            // A lone surrogate has no UTF-8 form: refuse it rather than store something else.
            if (!node_text::IsValidUtf16(text)) return zel::eInvalidArgument;
            out = Json(zel::system::Utf16ToUtf8(text));
            return zel::sOk;
        }
        // JSON has no binary type, so the bytes become an array of numbers: 01 FF is stored as
        // [1,255]. GetBytes is the way back.
        case st::kTypeBinary: {
            auto array = std::make_shared<Array>();
            const auto& bytes = Target<zel::types::vector_t<std::uint8_t>>(holder);
            array->items.reserve(bytes.size());
            for (std::uint8_t byte : bytes) array->items.emplace_back(Json(byte));
            out = std::move(array);
            return zel::sOk;
        }
        case st::kTypeVariant: {
            // The variant is unwrapped by pointing a plain holder at the field its type selects
            // and converting that. A variant type inside a variant falls to the default case, so
            // the recursion goes one level deep at most.
            auto& variant = Target<st::Variant>(holder);
            st::TypedValue inner{variant.type & st::kTypeMask, nullptr};
            switch (inner.type) {
                case st::kTypeEmpty:
                    break;
                case st::kTypeBool:
                    inner.value = &variant.number.boolean;
                    break;
                case st::kTypeInt32:
                    inner.value = &variant.number.int32;
                    break;
                case st::kTypeInt64:
                    inner.value = &variant.number.int64;
                    break;
                case st::kTypeUInt32:
                    inner.value = &variant.number.uint32;
                    break;
                case st::kTypeUInt64:
                    inner.value = &variant.number.uint64;
                    break;
                case st::kTypeString:
                    inner.value = &variant.text;
                    break;
                case st::kTypeWString:
                    inner.value = &variant.wideText;
                    break;
                case st::kTypeBinary:
                    inner.value = &variant.binary;
                    break;
                default:
                    return zel::eInvalidType;
            }
            return ToValue(inner, out);
        }
        default:
            return zel::eInvalidType;
    }
}

// Picks the variant's type from the JSON value, which may differ from the type it was stored with.
// Non-negative integers become unsigned and the 32-bit type is preferred: 5 gives UInt32,
// 5000000000 UInt64, -5 Int32 and -3000000000 Int64. Text comes back as a narrow string even if it
// was set as a wide one. Floating-point numbers give eInvalidType.
zel::result_t ToVariant(const Value& value, st::Variant& variant) {
    if (const auto* array = std::get_if<ArrayPtr>(&value)) {
        std::vector<std::uint8_t> bytes;
        // Tested before the variant is touched, so an array that is not all bytes leaves it
        // unchanged.
        if (!GetBytes(**array, bytes)) return zel::eInvalidType;
        variant.binary.clear();
        variant.binary.reserve(bytes.size());
        for (std::uint8_t byte : bytes) variant.binary.push_back(byte);
        variant.type = st::kTypeBinary;
        return zel::sOk;
    }
    const auto* json = std::get_if<Json>(&value);
    if (json == nullptr) return zel::eInvalidType;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    if (json->is_null()) {
        variant.type = st::kTypeEmpty;
    } else if (json->is_boolean()) {
        variant.number.boolean = json->get<bool>();
        variant.type = st::kTypeBool;
    } else if (GetUnsigned(*json, u)) {
        if (u <= UINT32_MAX) {
            variant.number.uint32 = static_cast<std::uint32_t>(u);
            variant.type = st::kTypeUInt32;
        } else {
            variant.number.uint64 = u;
            variant.type = st::kTypeUInt64;
        }
    } else if (GetSigned(*json, i)) {
        // Only negative numbers get here, as GetUnsigned took the rest, so the lower bound is the
        // only one to check.
        if (i >= INT32_MIN) {
            variant.number.int32 = static_cast<std::int32_t>(i);
            variant.type = st::kTypeInt32;
        } else {
            variant.number.int64 = i;
            variant.type = st::kTypeInt64;
        }
    } else if (json->is_string()) {
        variant.text.assign(json->get_ref<const std::string&>());
        variant.type = st::kTypeString;
    } else {
        return zel::eInvalidType;
    }
    return zel::sOk;
}

// Fills the caller's holder from a value; eInvalidType when the value does not fit its type.
// The holder is left as it was on failure.
zel::result_t FromValue(const Value& value, const st::TypedValue& holder) {
    const std::uint32_t type = holder.type & st::kTypeMask;
    if (IsObject(value)) return zel::eInvalidType;
    // Asking for the empty type works as a test for null: it succeeds for a JSON null and writes
    // nothing.
    if (type == st::kTypeEmpty) {
        const auto* json = std::get_if<Json>(&value);
        return json != nullptr && json->is_null() ? zel::sOk : zel::eInvalidType;
    }
    if (holder.value == nullptr) return zel::eInvalidArgument;
    if (type == st::kTypeVariant) return ToVariant(value, Target<st::Variant>(holder));
    if (type == st::kTypeBinary) {
        const auto* array = std::get_if<ArrayPtr>(&value);
        std::vector<std::uint8_t> bytes;
        if (array == nullptr || !GetBytes(**array, bytes)) return zel::eInvalidType;
        auto& target = Target<zel::types::vector_t<std::uint8_t>>(holder);
        // Filled apart from the target, so that running out of memory half way leaves the caller's
        // bytes as they were.
        zel::types::vector_t<std::uint8_t> copy(target.allocator());
        copy.reserve(bytes.size());
        for (std::uint8_t byte : bytes) copy.push_back(byte);
        target = std::move(copy);
        return zel::sOk;
    }
    const auto* json = std::get_if<Json>(&value);
    if (json == nullptr) return zel::eInvalidType;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    switch (type) {
        case st::kTypeBool:
            if (!json->is_boolean()) return zel::eInvalidType;
            Target<bool>(holder) = json->get<bool>();
            return zel::sOk;
        case st::kTypeInt32:
            // Out-of-range numbers are refused, never cut: 2147483648 read as Int32 gives
            // eInvalidType. The other integer cases follow the same rule, so -1 cannot be read as
            // an unsigned type.
            if (!GetSigned(*json, i) || i < INT32_MIN || i > INT32_MAX) return zel::eInvalidType;
            Target<std::int32_t>(holder) = static_cast<std::int32_t>(i);
            return zel::sOk;
        case st::kTypeInt64:
            if (!GetSigned(*json, i)) return zel::eInvalidType;
            Target<std::int64_t>(holder) = i;
            return zel::sOk;
        case st::kTypeUInt32:
            if (!GetUnsigned(*json, u) || u > UINT32_MAX) return zel::eInvalidType;
            Target<std::uint32_t>(holder) = static_cast<std::uint32_t>(u);
            return zel::sOk;
        case st::kTypeUInt64:
            if (!GetUnsigned(*json, u)) return zel::eInvalidType;
            Target<std::uint64_t>(holder) = u;
            return zel::sOk;
        case st::kTypeString:
            if (!json->is_string()) return zel::eInvalidType;
            Target<zel::types::string_t>(holder).assign(json->get_ref<const std::string&>());
            return zel::sOk;
        case st::kTypeWString:
            if (!json->is_string()) return zel::eInvalidType;
            Target<zel::types::wstring_t>(holder).assign(
                zel::system::Utf8ToUtf16(json->get_ref<const std::string&>()));
            return zel::sOk;
        default:
            return zel::eInvalidType;
    }
}

// ---- document and nodes ----

struct Document {
    // Guards the tree, the cached positions inside its objects and the use of the stream.
    std::mutex lock;
    zel::ComPtr<zel::IIO> io;
    bool readOnly = false;
    std::uint32_t maxNesting = kJsonMaxNesting;
    // In bytes of JSON text, checked both on opening and on writing.
    std::uint32_t maxLength = kJsonNoLimit;
    ObjectPtr root;
};

// Keeps C++ exceptions from leaving interface methods: failed allocations become eOutOfMemory,
// everything else eUnexpected. Locks taken inside `body` are released while the exception unwinds.
template <class F>
zel::result_t Guarded(F&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return zel::eOutOfMemory;
    } catch (...) {
        return zel::eUnexpected;
    }
}

// The caller must hold the document lock. A read-only document reports success without writing, as
// its tree cannot have changed.
zel::result_t WriteDocument(Document& document) {
    if (document.readOnly) return zel::sOk;
    std::string text;
    // The text is complete and its size checked before the stream is touched, so a failure up to
    // that point leaves the stored document as it was.
    TextWriter(text).WriteObject(*document.root);
    if (text.size() >= (std::uint64_t{1} << 32) ||
        (document.maxLength != kJsonNoLimit && text.size() > document.maxLength))
        return zel::eInvalidSize;
    zel::IIO* io = document.io.Get();
    // Cuts the stream to the new length, so that no tail of a longer earlier document stays
    // behind: after a change from 100 to 60 bytes, 40 old bytes would otherwise follow the closing
    // brace.
    zel::result_t result = io->SetSize(text.size());
    if (ZEL_FAILED(result)) return result;
    result = io->Seek(0, 0, nullptr);
    if (ZEL_FAILED(result)) return result;
    std::size_t done = 0;
    // A write may take fewer bytes than asked, so the loop continues from where it stopped. Zero
    // bytes without an error would repeat forever and is reported as eOutOfSpace.
    while (done < text.size()) {
        std::uint32_t written = 0;
        result = io->Write(text.data() + done, static_cast<std::uint32_t>(text.size() - done), &written);
        if (ZEL_FAILED(result)) return result;
        if (written == 0) return zel::eOutOfSpace;
        done += written;
    }
    return io->Flush();
}

// A handle to one object of the tree. Opening the same node twice gives two handles over the same
// Object, so a change through one is seen by the other.
class JsonNode final : public HostObject<zel::IStorageNode> {
public:
    JsonNode(std::shared_ptr<Document> document, ObjectPtr object, std::string name, std::uint32_t nesting)
        : m_document(std::move(document)),
          m_object(std::move(object)),
          m_name(std::move(name)),
          m_nesting(nesting) {}

    // Always creates an empty node: an existing member of that name, node or value, is dropped and
    // the new one goes to the end. Handles to the replaced node keep their old object, which is no
    // longer part of the document.
    zel::result_t ZEL_CALL AppendNode(const char* name, zel::IStorageNode** node) override {
        if (name == nullptr || node == nullptr) return zel::eInvalidArgument;
        *node = nullptr;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            if (m_document->readOnly) return zel::eAccessDenied;
            // The serializer throws on invalid UTF-8, so a bad name let in here would make every
            // later Flush of the document fail.
            if (!node_text::IsValidUtf8(name)) return zel::eInvalidArgument;
            if (m_nesting >= m_document->maxNesting) return zel::eOutOfRange;
            auto child = std::make_shared<Object>();
            // The handle is created before the tree is changed, so a failed allocation here does
            // not drop the existing member.
            auto handle = MakeObject<JsonNode>(m_document, child, name, m_nesting + 1);
            m_object->Append(name, child);
            *node = handle.Detach();
            return zel::sOk;
        });
    }

    zel::result_t ZEL_CALL OpenNode(const char* name, zel::IStorageNode** node) override {
        if (name == nullptr || node == nullptr) return zel::eInvalidArgument;
        *node = nullptr;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            Object::Member* member = m_object->Find(name);
            if (member == nullptr) return zel::eNotFound;
            return Open(*member, node);
        });
    }

    zel::result_t ZEL_CALL RemoveNode(const char* name) override { return Remove(name, true); }

    zel::result_t ZEL_CALL GetNodeCount(std::uint32_t* count) override { return Count(true, count); }

    // Positions count child nodes only, in document order, and shift when members are added or
    // removed. Removing node 0 makes the former node 1 the new node 0, so a loop that removes
    // should run from the end. A position past the end gives eInvalidArgument, not eNotFound.
    zel::result_t ZEL_CALL OpenNodeAt(std::uint32_t position, zel::IStorageNode** node) override {
        if (node == nullptr) return zel::eInvalidArgument;
        *node = nullptr;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            const auto& positions = m_object->Positions(true);
            if (position >= positions.size()) return zel::eInvalidArgument;
            return Open(m_object->At(positions[position]), node);
        });
    }

    zel::result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) override {
        // Needs no lock, because m_name is set in the constructor and not changed afterwards.
        return node_text::CopyName(m_name, buffer, size);
    }

    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override { return Count(false, count); }

    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer,
                                          std::uint32_t* size) override {
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            const auto& positions = m_object->Positions(false);
            if (position >= positions.size()) return zel::eInvalidArgument;
            return node_text::CopyName(m_object->At(positions[position]).name, buffer, size);
        });
    }

    zel::result_t ZEL_CALL GetValueAt(std::uint32_t position, st::TypedValue* value, std::uint32_t) override {
        if (value == nullptr) return zel::eInvalidArgument;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            const auto& positions = m_object->Positions(false);
            if (position >= positions.size()) return zel::eInvalidArgument;
            return FromValue(m_object->At(positions[position]).value, *value);
        });
    }

    // Replaces a member of that name in its place, even if it is a child node, whose whole subtree
    // then leaves the document.
    zel::result_t ZEL_CALL SetValue(const char* name, const st::TypedValue* value, std::uint32_t) override {
        if (name == nullptr || value == nullptr) return zel::eInvalidArgument;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            if (m_document->readOnly) return zel::eAccessDenied;
            if (!node_text::IsValidUtf8(name)) return zel::eInvalidArgument;
            Value converted;
            // Converted before the tree is changed, so an unsupported type or invalid text leaves
            // the old value in place.
            const zel::result_t result = ToValue(*value, converted);
            if (ZEL_FAILED(result)) return result;
            m_object->Set(name, std::move(converted));
            return zel::sOk;
        });
    }

    zel::result_t ZEL_CALL RemoveValue(const char* name) override { return Remove(name, false); }

    zel::result_t ZEL_CALL GetValue(const char* name, st::TypedValue* value, std::uint32_t) override {
        if (name == nullptr || value == nullptr) return zel::eInvalidArgument;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            const Object::Member* member = m_object->Find(name);
            if (member == nullptr) return zel::eNotFound;
            return FromValue(member->value, *value);
        });
    }

    // Writes the whole document, not just this node's part. The lock is held during the write, so
    // calls on other nodes that need it wait until it ends.
    zel::result_t ZEL_CALL Flush() override {
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            return WriteDocument(*m_document);
        });
    }

private:
    // A member that is not an object is no node: eInvalidType, so a caller can tell a wrong
    // shape from an absent member.
    zel::result_t Open(Object::Member& member, zel::IStorageNode** node) {
        const auto* object = std::get_if<ObjectPtr>(&member.value);
        if (object == nullptr) return zel::eInvalidType;
        *node = MakeObject<JsonNode>(m_document, *object, member.name, m_nesting + 1).Detach();
        return zel::sOk;
    }

    // Shared by RemoveNode and RemoveValue. The member must be of the kind asked for, so
    // RemoveValue on a child node gives eInvalidType instead of deleting its subtree.
    zel::result_t Remove(const char* name, bool node) {
        if (name == nullptr) return zel::eInvalidArgument;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            if (m_document->readOnly) return zel::eAccessDenied;
            const Object::Member* member = m_object->Find(name);
            if (member == nullptr) return zel::eNotFound;
            if (IsObject(member->value) != node) return zel::eInvalidType;
            m_object->Erase(name);
            return zel::sOk;
        });
    }

    zel::result_t Count(bool nodes, std::uint32_t* count) {
        if (count == nullptr) return zel::eInvalidArgument;
        return Guarded([&] {
            std::lock_guard lock(m_document->lock);
            *count = static_cast<std::uint32_t>(m_object->Positions(nodes).size());
            return zel::sOk;
        });
    }

    std::shared_ptr<Document> m_document;
    // Shared with the parent's member. If the node is removed or replaced, this handle can still
    // be used, but its changes no longer reach the text that Flush writes.
    ObjectPtr m_object;
    std::string m_name;
    std::uint32_t m_nesting; // levels below the top-level object
};

// The caller has limited `size` to below 4 GiB, so the casts to 32 bits lose nothing.
zel::result_t ReadStream(zel::IIO& io, std::uint64_t size, std::string& text) {
    zel::result_t result = io.Seek(0, 0, nullptr);
    if (ZEL_FAILED(result)) return result;
    text.assign(static_cast<std::size_t>(size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        std::uint32_t read = 0;
        result = io.Read(text.data() + done, static_cast<std::uint32_t>(text.size() - done), &read);
        if (ZEL_FAILED(result)) return result;
        // The stream ended before the size it reported. The text is cut to what was read and the
        // parser decides whether it is a complete document.
        if (read == 0) break;
        done += read;
    }
    text.resize(done);
    return zel::sOk;
}

} // namespace

zel::result_t OpenJsonStorage(zel::IIO* io, bool readOnly, const zel::JsonStorageSettings* settings,
                              zel::IStorageNode** storage) {
    if (storage == nullptr) return zel::eInvalidArgument;
    *storage = nullptr;
    if (io == nullptr) return zel::eInvalidArgument;
    return Guarded([&] {
        auto document = std::make_shared<Document>();
        document->io = zel::ComPtr<zel::IIO>(io);
        document->readOnly = readOnly;
        if (settings != nullptr) {
            // Settings can lower the nesting limit but not raise it above kJsonMaxNesting, which
            // bounds the recursion in TextWriter.
            document->maxNesting = std::min(settings->maxDepth, kJsonMaxNesting);
            document->maxLength = settings->maxLength;
        }

        std::uint64_t size = 0;
        zel::result_t result = io->GetSize(&size);
        if (ZEL_FAILED(result)) return result;
        // Checked before the buffer is allocated, so an oversized stream costs no memory.
        if (size >= (std::uint64_t{1} << 32) ||
            (document->maxLength != kJsonNoLimit && size > document->maxLength))
            return zel::eInvalidSize;
        // An empty stream opens as an empty document, so a new file needs no preparation; nothing
        // is written until Flush. A stream holding only whitespace is a syntax error.
        if (size == 0) {
            document->root = std::make_shared<Object>();
        } else {
            std::string text;
            result = ReadStream(*io, size, text);
            if (ZEL_FAILED(result)) return result;
            Builder builder(document->maxNesting);
            // Fails on malformed text, a top level that is not an object, text after the closing
            // brace and containers beyond the nesting limit.
            if (!Json::sax_parse(text, &builder) || !builder.Root()) return zel::eSyntaxError;
            document->root = builder.Root();
        }
        *storage = MakeObject<JsonNode>(document, document->root, std::string(), 0u).Detach();
        return zel::sOk;
    });
}

} // namespace vq::host
