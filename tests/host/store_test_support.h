// Helpers for the persistent data store tests: scratch folders, typed holders and a text dump of
// a storage tree read back through zel::IPersistentStorage only.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "portable.h"

#include "zel/rtl/comptr.h"
#include "zel/services/storage.h"

namespace store_test {

namespace fs = std::filesystem;
namespace st = zel::storage;

// A folder of its own under the temporary directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir() {
        m_path = vq_test::MakeTempFolder("vq-store-");
    }
    ~ScratchDir() {
        // The overload with an error code does not throw on a failed delete, which matters in a
        // destructor; the failure is dropped.
        std::error_code ignored;
        if (!m_path.empty()) fs::remove_all(m_path, ignored);
    }
    // Empty when no folder could be made; tests check this before they use File.
    const fs::path& path() const { return m_path; }
    std::string File(const std::string& name) const { return (m_path / name).string(); }

private:
    fs::path m_path;
};

// A file that cannot be opened gives an empty string, just as an empty file does. Binary mode
// keeps line endings unchanged on platforms that translate them.
inline std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the whole content, so a shorter text leaves no tail of the old file behind.
inline void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a two-call name operation: size first, then the text.
template <class Call>
std::string TwoCallName(Call call) {
    // Starts at 0 with a null buffer, so the first call can only report the size. That size counts
    // the terminating zero: for "v" it is 2, the string gets two bytes and is then cut to 1.
    // Failures become marker texts, which keeps callers free of error handling.
    std::uint32_t size = 0;
    if (call(nullptr, &size) != zel::eBufferTooSmall) return "<no size>";
    std::string name(size, '\0');
    if (call(name.data(), &size) != zel::sOk || size == 0) return "<no name>";
    name.resize(size - 1);
    return name;
}

inline std::string StorageName(zel::IPersistentStorage* storage) {
    return TwoCallName([&](char* b, std::uint32_t* s) { return storage->GetName(b, s); });
}

// Puts the type in front of the value, so that int32 1 and uint32 1 give different texts and a
// changed type fails a comparison.
inline std::string VariantText(const st::Variant& v) {
    char number[32];
    switch (v.type) {
        case st::kTypeBool:
            return v.number.boolean ? "bool:1" : "bool:0";
        case st::kTypeInt32:
            return "i32:" + std::to_string(v.number.int32);
        case st::kTypeInt64:
            return "i64:" + std::to_string(v.number.int64);
        case st::kTypeUInt32:
            return "u32:" + std::to_string(v.number.uint32);
        case st::kTypeUInt64:
            return "u64:" + std::to_string(v.number.uint64);
        case st::kTypeString:
            return "str:\"" + std::string(v.text.view()) + "\"";
        case st::kTypeWString: {
            std::string text = "wstr:";
            // Printed by UTF-16 unit, not by character, so a surrogate pair appears as two groups,
            // such as "d83d.de00.".
            for (char16_t ch : v.wideText.view()) {
                std::snprintf(number, sizeof(number), "%04x.", static_cast<unsigned>(ch));
                text += number;
            }
            return text;
        }
        case st::kTypeBinary: {
            std::string text = "bin:";
            for (std::uint8_t byte : v.binary) {
                std::snprintf(number, sizeof(number), "%02x", byte);
                text += number;
            }
            return text;
        }
        default:
            // Covers the empty type and unknown codes, so a dump still shows what was there.
            return "type:" + std::to_string(v.type);
    }
}

// Every sub-storage, value and default value, in position order.
inline std::string Dump(zel::IPersistentStorage* storage, const std::string& indent = "") {
    // Errors become text in place instead of stopping the dump. The two counts are read first, and
    // the loops assume that nobody changes the storage meanwhile.
    std::string text;
    std::uint32_t storages = 0, values = 0;
    if (storage->GetStorageCount(&storages) != zel::sOk || storage->GetValueCount(&values) != zel::sOk)
        return indent + "<unreadable>\n";
    st::Variant v;
    st::TypedValue holder = st::ByRef(st::kTypeVariant, &v);
    // The default value is not part of the count, so it has to be asked for by its empty name; if
    // there is none, no line is written.
    if (storage->GetValue("", &holder, 0) == zel::sOk) text += indent + "default = " + VariantText(v) + "\n";
    for (std::uint32_t i = 0; i < values; ++i) {
        const std::string name =
            TwoCallName([&](char* b, std::uint32_t* s) { return storage->GetValueNameAt(i, b, s); });
        holder = st::ByRef(st::kTypeVariant, &v);
        const zel::result_t r = storage->GetValueAt(i, &holder, 0);
        text += indent + name + " = " + (r == zel::sOk ? VariantText(v) : "<unreadable>") + "\n";
    }
    for (std::uint32_t i = 0; i < storages; ++i) {
        zel::ComPtr<zel::IPersistentStorage> child;
        if (storage->OpenStorageAt(i, child.Ref()) != zel::sOk) return text + indent + "<child unreadable>\n";
        // Recurses once per level with two more spaces of indent, so it suits shallow trees, not
        // one many thousands of levels deep.
        text += indent + "[" + StorageName(child.Get()) + "]\n" + Dump(child.Get(), indent + "  ");
    }
    return text;
}

// Keys are printed in decimal, so service 0x10 appears as "service 16". Their order is the one
// Services gives.
template <class Store>
std::string DumpStore(Store& store) {
    std::string text;
    for (std::uint32_t key : store.Services()) {
        zel::ComPtr<zel::IPersistentStorage> root;
        if (store.GetStorage(key, root.Ref()) != zel::sOk) return text + "<service unreadable>\n";
        text += "service " + std::to_string(key) + "\n" + Dump(root.Get(), "  ");
    }
    return text;
}

// Creates the sub-storage or opens an existing one. A failure is recorded without stopping the
// test, so the caller may get back an empty pointer.
inline zel::ComPtr<zel::IPersistentStorage> Child(zel::IPersistentStorage* parent, const char* name) {
    zel::ComPtr<zel::IPersistentStorage> child;
    EXPECT_EQ(parent->CreateStorage(name, child.Ref()), zel::sOk) << name;
    return child;
}

inline zel::result_t SetString(zel::IPersistentStorage* s, const char* name, const char* text) {
    zel::types::string_t value(text);
    // The holder points at the local string, so it is valid only until this function returns.
    const st::TypedValue holder = st::ByRef(st::kTypeString, &value);
    return s->SetValue(name, &holder, 0);
}

inline zel::result_t SetUInt32(zel::IPersistentStorage* s, const char* name, std::uint32_t n) {
    // n is a by-value parameter, so its address is that of a local copy and callers can pass
    // constants.
    const st::TypedValue holder = st::ByRef(st::kTypeUInt32, &n);
    return s->SetValue(name, &holder, 0);
}

} // namespace store_test
