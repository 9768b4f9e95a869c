// zel::storage::Copy over any storage tree the host store can hold: a copy that succeeds gives
// the same sub-storages, values and text default values in the same order; a copy refuses
// (0x8000005E) exactly the trees with a name of digits at or beyond its storage's entry count, or
// deeper than the limit, and (0x8000005D) those with a default value that is not text, whichever
// it meets first.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/core/storage/store.h"
#include "zel/storage/copy.h"

namespace {

namespace st = zel::storage;
using zel::ComPtr;
using zel::IPersistentStorage;

constexpr std::uint32_t kService = 7;

// Gives names of 0 to 3 characters, mostly digits, because a copy judges names of digits by their
// value. Bytes below 0xc0 pick from the alphabet by remainder: 0 and 12 both give "0", 11 gives
// "b".
std::string Name(fuzz::Input& in) {
    static const char kAlphabet[] = "0123456789ab";
    const std::uint8_t length = in.Byte() % 4;
    std::string name;
    for (std::uint8_t i = 0; i < length; ++i) {
        const std::uint8_t b = in.Byte();
        name.push_back(b < 0xc0 ? kAlphabet[b % 12] : static_cast<char>(b)); // now and then any byte
    }
    return name;
}

// A negative valueAt asks for the storage's own name, otherwise for the name of the value at that
// position. The 64-bit type leaves room for -1 beside every 32-bit position.
std::string ReadName(IPersistentStorage* s, std::int64_t valueAt) {
    std::string name;
    const zel::result_t r = st::detail::ReadName(
        [&](char* buffer, std::uint32_t* size) {
            return valueAt < 0 ? s->GetName(buffer, size)
                               : s->GetValueNameAt(static_cast<std::uint32_t>(valueAt), buffer, size);
        },
        name);
    FUZZ_CHECK(r == zel::sOk);
    return name;
}

// The leading letter keeps the type in the dump: 5 as int32 gives "i5" and as uint32 "u5", so a
// copy that changed the type would not compare equal.
std::string Text(const st::Variant& v) {
    switch (v.type) {
        case st::kTypeBool:
            return "b" + std::to_string(v.number.boolean);
        case st::kTypeInt32:
            return "i" + std::to_string(v.number.int32);
        case st::kTypeInt64:
            return "l" + std::to_string(v.number.int64);
        case st::kTypeUInt32:
            return "u" + std::to_string(v.number.uint32);
        case st::kTypeUInt64:
            return "q" + std::to_string(v.number.uint64);
        case st::kTypeString:
            return "s" + std::string(v.text.view());
        case st::kTypeWString:
            // Taken as raw bytes, two for each unit, so unpaired surrogates and zero units are
            // compared as well.
            return "w" + std::string(reinterpret_cast<const char*>(v.wideText.data()), v.wideText.size() * 2);
        case st::kTypeBinary:
            return "x" + std::string(v.binary.begin(), v.binary.end());
        default:
            return "?" + std::to_string(v.type);
    }
}

// The whole tree in position order. `copyable`: only the default values a copy carries over
// (non-empty texts).
std::string Dump(IPersistentStorage* s, bool copyable) {
    // A storage "b" holding the int32 value "a" = 5 gives "{[b]{a=i5;}}" for its parent. Entries
    // appear by position, so a changed order changes the text.
    std::uint32_t storages = 0, values = 0;
    FUZZ_CHECK(s->GetStorageCount(&storages) == zel::sOk && s->GetValueCount(&values) == zel::sOk);
    std::string text = "{";
    st::Variant v;
    st::TypedValue holder = st::ByRef(st::kTypeVariant, &v);
    // With copyable unset, every default value that can be read is written out, even an empty
    // text. A default value the copy should not have made therefore shows up as a difference.
    if (s->GetValue("", &holder, 0) == zel::sOk &&
        (!copyable || (v.type == st::kTypeString && !v.text.empty())))
        text += "default=" + Text(v) + ";";
    for (std::uint32_t i = 0; i < values; ++i) {
        st::Variant value;
        st::TypedValue h = st::ByRef(st::kTypeVariant, &value);
        FUZZ_CHECK(s->GetValueAt(i, &h, 0) == zel::sOk);
        text += ReadName(s, i) + "=" + Text(value) + ";";
    }
    for (std::uint32_t i = 0; i < storages; ++i) {
        ComPtr<IPersistentStorage> child;
        FUZZ_CHECK(s->OpenStorageAt(i, child.Ref()) == zel::sOk);
        text += "[" + ReadName(child.Get(), -1) + "]" + Dump(child.Get(), copyable);
    }
    return text + "}";
}

// True for a name made of digits alone whose value is not below the entry count. With 3 entries
// "2" passes, "3" and "007" are refused, and "a3" or an empty name passes.
bool Refused(const std::string& name, std::uint32_t entries) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return false;
    std::uint32_t value = 0;
    // Names made by Name have at most three characters, so the value stays at or below 999 and
    // cannot overflow.
    for (const char c : name) value = value * 10u + static_cast<std::uint32_t>(c - '0');
    return value >= entries;
}

// What the copy must answer, in the order it walks the tree: sub-storages (name, then contents),
// then value names, then the default value, which must be text when there is one.
zel::result_t Expected(IPersistentStorage* s, std::uint32_t depth) {
    // The root has depth 0, so a storage at exactly kMaxCopyDepth is still accepted. The test
    // comes before anything is read, which also bounds the recursion on long chains.
    if (depth > st::kMaxCopyDepth) return zel::eOutOfRange;
    std::uint32_t storages = 0, values = 0;
    s->GetStorageCount(&storages);
    s->GetValueCount(&values);
    for (std::uint32_t i = 0; i < storages; ++i) {
        ComPtr<IPersistentStorage> child;
        s->OpenStorageAt(i, child.Ref());
        if (Refused(ReadName(child.Get(), -1), storages + values)) return zel::eOutOfRange;
        // The first failure decides the answer. A binary default value inside the first
        // sub-storage gives eInvalidType even if the second sub-storage has a refused name, which
        // alone would give eOutOfRange.
        if (const zel::result_t r = Expected(child.Get(), depth + 1); r != zel::sOk) return r;
    }
    for (std::uint32_t j = 0; j < values; ++j)
        if (Refused(ReadName(s, j), storages + values)) return zel::eOutOfRange;
    st::Variant v;
    st::TypedValue holder = st::ByRef(st::kTypeVariant, &v);
    // An empty text passes here although Dump leaves it out of the source: the copy succeeds
    // without carrying it over.
    if (s->GetValue("", &holder, 0) == zel::sOk && v.type != st::kTypeString) return zel::eInvalidType;
    return zel::sOk;
}

// Sets a value of a random type under the name; an empty name sets the storage's default value.
void SetSome(IPersistentStorage* s, const std::string& name, fuzz::Input& in) {
    st::Variant v;
    switch (in.Byte() % 8) {
        case 0:
            v.type = st::kTypeBool, v.number.boolean = in.Byte() & 1;
            break;
        case 1:
            v.type = st::kTypeInt32, v.number.int32 = in.Number<std::int32_t>();
            break;
        case 2:
            v.type = st::kTypeInt64, v.number.int64 = in.Number<std::int64_t>();
            break;
        case 3:
            v.type = st::kTypeUInt32, v.number.uint32 = in.Number<std::uint32_t>();
            break;
        case 4:
            v.type = st::kTypeUInt64, v.number.uint64 = in.Number<std::uint64_t>();
            break;
        case 5: {
            v.type = st::kTypeString;
            const std::string bytes = in.Bytes(in.Byte() % 8);
            // Assigned with its length, so the text may contain zero bytes.
            v.text.assign(bytes.data(), bytes.size());
            break;
        }
        case 6:
            v.type = st::kTypeWString;
            for (std::uint8_t n = in.Byte() % 4; n > 0; --n) v.wideText.push_back(in.Number<char16_t>());
            break;
        default:
            v.type = st::kTypeBinary;
            for (std::uint8_t n = in.Byte() % 8; n > 0; --n) v.binary.push_back(in.Byte());
            break;
    }
    const st::TypedValue holder = st::ByRef(st::kTypeVariant, &v);
    // The store may refuse the name or value. The result does not matter, because the checks read
    // what the source store really holds.
    static_cast<void>(s->SetValue(name.c_str(), &holder, 0));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    auto sourceStore = vq::host::MakeMemoryStore();
    // The open storages from the root to the current one. The root is never popped, so back() is
    // valid at every step.
    std::vector<ComPtr<IPersistentStorage>> path(1);
    FUZZ_CHECK(sourceStore->GetStorage(kService, path[0].Ref()) == zel::sOk);
    for (int step = 0; step < 256 && !in.Empty(); ++step) {
        IPersistentStorage* current = path.back().Get();
        switch (in.Byte() % 7) {
            case 0: {
                ComPtr<IPersistentStorage> child;
                // On success the new storage becomes the current one; on any other answer the walk
                // stays where it is.
                if (current->CreateStorage(Name(in).c_str(), child.Ref()) == zel::sOk) path.push_back(child);
                break;
            }
            case 1:
                if (path.size() > 1) path.pop_back();
                break;
            case 2:
                SetSome(current, Name(in), in);
                break;
            case 3:
                SetSome(current, "", in);
                break;
            case 4: {
                // Starts at zero because the result of the call is not checked, and the remainder
                // below needs a count above zero.
                std::uint32_t values = 0;
                current->GetValueCount(&values);
                if (values)
                    static_cast<void>(current->RemoveValue(ReadName(current, in.Byte() % values).c_str()));
                break;
            }
            case 5: {
                std::uint32_t storages = 0;
                current->GetStorageCount(&storages);
                ComPtr<IPersistentStorage> child;
                // Only a child of the current storage is removed, and path ends at the current
                // one, so no storage in path loses its place in the tree. Removals also lower the
                // entry count: a name "5" that passes among 6 entries is refused among 5.
                if (storages && current->OpenStorageAt(in.Byte() % storages, child.Ref()) == zel::sOk)
                    static_cast<void>(current->RemoveStorage(ReadName(child.Get(), -1).c_str()));
                break;
            }
            default: {
                // A long chain, to reach the depth limit now and then.
                const std::uint32_t links = in.Byte() * 3u;
                // Up to 765 links in one step, each inside the one before. The walk stays at the
                // deepest link, so later steps build from there.
                for (std::uint32_t i = 0; i < links; ++i) {
                    ComPtr<IPersistentStorage> child;
                    if (path.back()->CreateStorage("d", child.Ref()) != zel::sOk) break;
                    path.push_back(child);
                }
                break;
            }
        }
    }
    // Releases every open storage but the root before the copy starts.
    path.resize(1);

    auto destinationStore = vq::host::MakeMemoryStore();
    ComPtr<IPersistentStorage> destination;
    FUZZ_CHECK(destinationStore->GetStorage(kService, destination.Ref()) == zel::sOk);
    const zel::result_t result = st::Copy(path[0], destination);
    // Worked out from the source tree alone, without looking at the destination.
    const zel::result_t expected = Expected(path[0].Get(), 0);
    FUZZ_CHECK(result == expected);
    if (expected == zel::sOk) {
        // Compared only after a success; what a refused copy leaves in the destination is not
        // checked.
        FUZZ_CHECK(Dump(destination.Get(), false) == Dump(path[0].Get(), true));
    }
    return 0;
}
