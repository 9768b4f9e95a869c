// The records the crash writer stores in each round. Every round rewrites all of them from the
// round number alone, so the tree after round r does not depend on the rounds before it.
#pragma once

#include <cstdint>
#include <string>

#include "host/core/storage/store.h"

namespace store_crash {

namespace st = zel::storage;

// The crash writer and its test read the stored round back from the first key, so that service
// must keep receiving kRoundName.
inline constexpr std::uint32_t kServices[] = {0xE493D666, 0x11, 0x22};
inline constexpr char kRoundName[] = "round";

// Use one object per round: the first failure stays in m_result and also ends any later Write on
// the same object early.
class RoundWriter {
public:
    explicit RoundWriter(std::uint32_t round) : m_round(round) {}

    // Writes round r into the store without flushing; sOk or the first failure.
    zel::result_t Write(vq::host::PersistentDataStore* store) {
        for (std::uint32_t key : kServices) {
            zel::ComPtr<zel::IPersistentStorage> root;
            if (Fails(store->GetStorage(key, root.Ref()))) break;
            WriteService(root.Get(), key);
        }
        return m_result;
    }

private:
    // Keeps only the first failure but answers for the call just made, so a success after an
    // earlier failure still returns false.
    bool Fails(zel::result_t r) {
        if (ZEL_FAILED(r) && ZEL_SUCCEEDED(m_result)) m_result = r;
        return ZEL_FAILED(r);
    }

    // The holder points at the by-value parameter, which lives until Set returns. Nothing here
    // checks that type matches T, so each caller has to pair them correctly.
    template <class T>
    void Set(zel::IPersistentStorage* s, const char* name, std::uint32_t type, T value) {
        const st::TypedValue holder = st::ByRef(type, &value);
        Fails(s->SetValue(name, &holder, 0));
    }

    // Rounds after the first meet the same names again, so this relies on CreateStorage also
    // succeeding for a storage that exists.
    zel::ComPtr<zel::IPersistentStorage> Create(zel::IPersistentStorage* parent, const char* name) {
        zel::ComPtr<zel::IPersistentStorage> child;
        Fails(parent->CreateStorage(name, child.Ref()));
        return child;
    }

    void WriteService(zel::IPersistentStorage* root, std::uint32_t key) {
        const std::uint32_t r = m_round;
        Set(root, kRoundName, st::kTypeUInt32, r);
        Set(root, "", st::kTypeString,
            zel::types::string_t(("default of round " + std::to_string(r)).c_str()));
        for (std::uint32_t j = 0; j < 4 && ZEL_SUCCEEDED(m_result); ++j) {
            auto item = Create(root, ("item" + std::to_string(j)).c_str());
            if (!item) return;
            auto detail = Create(item.Get(), "detail");
            if (!detail) return;
            // The XOR gives every item of every service a different number: 0x11 yields 0x11,
            // 0x10, 0x13, 0x12. Data that landed under the wrong service would show.
            Set(item.Get(), "key", st::kTypeUInt32, key ^ j);
            Set(detail.Get(), "i32", st::kTypeInt32, -static_cast<std::int32_t>(r * (j + 1)));
            Set(detail.Get(), "i64", st::kTypeInt64, static_cast<std::int64_t>(r) * 1000000000000LL + j);
            Set(detail.Get(), "u64", st::kTypeUInt64, ~static_cast<std::uint64_t>(r + j));
            Set(detail.Get(), "bool", st::kTypeBool, (r + j) % 2 == 1);
            // The length runs from 1 to 3000, so it is never empty and changes between rounds.
            // Round 5, item 2 gives (185 + 202) % 3000 + 1 = 388 copies of 'h'.
            const std::string text((r * 37 + j * 101) % 3000 + 1, static_cast<char>('a' + (r + j) % 26));
            Set(detail.Get(), "text", st::kTypeString, zel::types::string_t(text.c_str()));
            const std::u16string digits(std::u16string(u"round ") + static_cast<char16_t>(u'0' + r % 10));
            Set(detail.Get(), "wide", st::kTypeWString, zel::types::wstring_t(digits.c_str()));
            zel::types::vector_t<std::uint8_t> bytes;
            // Gives 0 to 63 bytes, none when r + j is a multiple of 64. Round 5, item 2 stores
            // seven bytes, 5 to 11.
            for (std::uint32_t b = 0; b < (r + j) % 64; ++b)
                bytes.push_back(static_cast<std::uint8_t>(r + b));
            Set(detail.Get(), "bytes", st::kTypeBinary, bytes);
            // A value that comes and goes.
            if ((r + j) % 3 == 0)
                Set(detail.Get(), "sometimes", st::kTypeUInt32, r);
            else if (const zel::result_t removed = detail->RemoveValue("sometimes");
                     removed != zel::eNotFound)
                Fails(removed);
        }
        // A sub-tree that comes and goes.
        if (r % 2) {
            auto temp = Create(root, "temp");
            if (temp) Set(Create(temp.Get(), "inner").Get(), "born", st::kTypeUInt32, r);
        } else if (const zel::result_t removed = root->RemoveStorage("temp"); removed != zel::eNotFound) {
            // Not finding it is no failure: an even round may be written into an empty store, as
            // the crash test does to build its expected tree.
            Fails(removed);
        }
    }

    std::uint32_t m_round;
    zel::result_t m_result = zel::sOk;
};

} // namespace store_crash
