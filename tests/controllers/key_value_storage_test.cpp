// The key-value storage, made through the module's factory, over the reference host's key-value
// storage (a memory store underneath).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "controllers/controller_test_support.h"
#include "host/core/controllers/key_value_storage.h"
#include "host/core/storage/store.h"
#include "vq/common/key_value_storage.h"
#include "zel/system/utf.h"

namespace {

using vq::common::IKeyValueStorage;
using vq::common::kKeyValueStorageClassId;
using zel::types::string_t;
using zel::types::wstring_t;

class KeyValueStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(vq::host::MakeMemoryStore()->GetStorage(0x51a9fff2, storage.Ref()), zel::sOk);
        hostStorage = vq::host::MakeObject<vq::host::KeyValueStorage>(storage);
        host.locator->Add(app_core::component::IKeyValueStorage::IID, hostStorage.Get());
    }

    zel::ComPtr<IKeyValueStorage> Create() {
        zel::ComPtr<IKeyValueStorage> object;
        EXPECT_EQ(controller_test::CreateThroughFactory(host.Locator(), kKeyValueStorageClassId, object),
                  zel::sOk);
        return object;
    }

    // The bytes the host keeps for the key.
    std::string StoredBytes(const char* key) {
        zel::types::vector_t<std::uint8_t> bytes;
        const std::string k(key);
        EXPECT_EQ(hostStorage->GetValue(k.data(), k.data() + k.size(), &bytes), zel::sOk);
        return std::string(bytes.begin(), bytes.end());
    }

    controller_test::ModuleLockGuard lock;
    vq::host::StandardHost host = vq::host::MakeStandardHost();
    zel::ComPtr<zel::IPersistentStorage> storage;
    zel::ComPtr<vq::host::KeyValueStorage> hostStorage;
};

TEST_F(KeyValueStorageTest, TextRoundTripsAsUtf8AndDeletedKeysReadAsAbsent) {
    auto kv = Create();
    const std::u16string text = u"Gr\u00fc\u00dfe \u2713 \U0001D11E";
    ASSERT_EQ(kv->SetValue(string_t("greeting"), wstring_t(text)), zel::sOk);
    EXPECT_EQ(StoredBytes("greeting"), zel::system::Utf16ToUtf8(text));

    wstring_t value;
    ASSERT_EQ(kv->GetValue(string_t("greeting"), &value), zel::sOk);
    EXPECT_EQ(value.view(), text);
    EXPECT_EQ(kv->Flush(), zel::sOk);
    EXPECT_EQ(hostStorage->FlushCalls(), 1u);

    ASSERT_EQ(kv->DeleteValue(string_t("greeting")), zel::sOk);
    // Absent is no error: the caller's value stays as it was.
    wstring_t prefilled(u"keep me");
    EXPECT_EQ(kv->GetValue(string_t("greeting"), &prefilled), zel::sOk);
    EXPECT_EQ(prefilled.view(), u"keep me");
    EXPECT_EQ(kv->DeleteValue(string_t("greeting")), zel::eNotFound);

    EXPECT_EQ(controller_test::Texts(*host.records, 700),
              (std::vector<std::string>{"vq::common::KeyValueStorageImpl::SetValue key = greeting value = " +
                                            zel::system::Utf16ToUtf8(text),
                                        "vq::common::KeyValueStorageImpl::GetValue key = greeting",
                                        "vq::common::KeyValueStorageImpl::Flush",
                                        "vq::common::KeyValueStorageImpl::DeleteValue key = greeting",
                                        "vq::common::KeyValueStorageImpl::GetValue key = greeting",
                                        "vq::common::KeyValueStorageImpl::DeleteValue key = greeting"}));
    kv.Reset();
    lock.ExpectBalanced();
}

TEST_F(KeyValueStorageTest, FailuresLeaveTheValueAsItWas) {
    auto kv = Create();
    ASSERT_EQ(kv->SetValue(string_t("k"), wstring_t(u"a value longer than the inline buffer")), zel::sOk);

    // Any other failure of the host is returned.
    hostStorage->FailGetValue(zel::eAccessDenied);
    wstring_t value(u"before");
    EXPECT_EQ(kv->GetValue(string_t("k"), &value), zel::eAccessDenied);
    EXPECT_EQ(value.view(), u"before");
    hostStorage->FailGetValue(zel::sOk);

    // A value that cannot take the text: the caller's string allocates from an exhausted allocator.
    auto exhausted = vq::host::MakeObject<vq::host::Allocator>();
    wstring_t starved(exhausted.Get());
    starved.assign(u"before");
    exhausted->FailAll(true);
    EXPECT_EQ(kv->GetValue(string_t("k"), &starved), zel::eUnspecified);
    EXPECT_EQ(starved.view(), u"before");
    EXPECT_EQ(controller_test::Texts(*host.records, 700).back(),
              "vq::common::KeyValueStorageImpl::GetValue failed to get value");
}

TEST_F(KeyValueStorageTest, TextThatIsNotUnicodeIsRefusedBothWays) {
    auto kv = Create();
    // The edges of what is text: they round-trip.
    const std::u16string edges = u"\u007f\u0080\u07ff\u0800\ud7ff\ue000\uffff\U00010000\U0010FFFF";
    ASSERT_EQ(kv->SetValue(string_t("edges"), wstring_t(edges)), zel::sOk);
    wstring_t read;
    ASSERT_EQ(kv->GetValue(string_t("edges"), &read), zel::sOk);
    EXPECT_EQ(read.view(), edges);

    // An unpaired surrogate has no UTF-8 form: nothing is written, an earlier value stays.
    ASSERT_EQ(kv->SetValue(string_t("kept"), wstring_t(u"earlier")), zel::sOk);
    const std::u16string unpaired[] = {
        std::u16string(1, u'\xd800'),                 // a high one alone
        u"a" + std::u16string(1, u'\xdfff') + u"b",   // a low one alone
        std::u16string{u'\xdbff', u'x'},              // a high one before an ordinary unit
        std::u16string{u'\xdc00', u'\xd800'},         // the pair the wrong way round
        u"ok" + std::u16string{u'\xd83d', u'\xd83d'}, // two high ones
    };
    for (const std::u16string& text : unpaired) {
        SCOPED_TRACE(testing::PrintToString(std::vector<int>(text.begin(), text.end())));
        host.records->Clear();
        EXPECT_EQ(kv->SetValue(string_t("new"), wstring_t(text)), zel::eUnspecified);
        EXPECT_EQ(kv->SetValue(string_t("kept"), wstring_t(text)), zel::eUnspecified);
        zel::types::vector_t<std::uint8_t> bytes;
        EXPECT_EQ(hostStorage->GetValue("new", "new" + 3, &bytes), zel::eNotFound);
        EXPECT_EQ(StoredBytes("kept"), "earlier");
        EXPECT_EQ(
            controller_test::Texts(*host.records, 300),
            (std::vector<std::string>(2, "vq::common::KeyValueStorageImpl::SetValue failed to set value")));
    }

    // Stored bytes that are not UTF-8 are not turned into some other text: the caller's value stays.
    const std::string notUtf8[] = {
        "\xff",             // no lead byte
        "a\x80",            // a continuation without a lead
        "\xc3",             // cut short
        "\xe2\x82",         // cut short
        "\xc0\x80",         // overlong
        "\xe0\x9f\xbf",     // overlong
        "\xf0\x8f\xbf\xbf", // overlong
        "\xed\xa0\x80",     // an encoded surrogate
        "\xf4\x90\x80\x80", // above U+10FFFF
        "\xc3\x28",         // a lead followed by no continuation
    };
    for (const std::string& bytes : notUtf8) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
        ASSERT_EQ(hostStorage->SetValue("raw", "raw" + 3, first, first + bytes.size()), zel::sOk);
        host.records->Clear();
        wstring_t value(u"before");
        EXPECT_EQ(kv->GetValue(string_t("raw"), &value), zel::eUnspecified);
        EXPECT_EQ(value.view(), u"before");
        EXPECT_EQ(controller_test::Texts(*host.records, 700).back(),
                  "vq::common::KeyValueStorageImpl::GetValue failed to get value");
    }
}

TEST_F(KeyValueStorageTest, NoObjectWithoutTheHostStorage) {
    host.locator->Remove(app_core::component::IKeyValueStorage::IID);
    zel::ComPtr<IKeyValueStorage> kv;
    EXPECT_EQ(controller_test::CreateThroughFactory(host.Locator(), kKeyValueStorageClassId, kv),
              zel::eNoInterface);
    EXPECT_FALSE(kv);
    const auto failures = controller_test::CheckFailures(
        *host.records, "zel::GetInterface(GetServiceLocator(), m_storage.Ref())");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].rfind("source/common/key_value_storage_impl.cpp:", 0), 0u) << failures[0];
    EXPECT_NE(failures[0].find("failed: result = 0x80000001 (Interface not supported)"), std::string::npos)
        << failures[0];
    // Only the check is reported: the creation fails with its result, without an exception.
    EXPECT_EQ(controller_test::Texts(*host.records, 300).size(), 1u);
    lock.ExpectBalanced();
}

} // namespace
