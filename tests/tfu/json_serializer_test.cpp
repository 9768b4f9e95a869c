/*
 * Checks how JsonSerializer reads and writes named nodes in the JSON text of a StateConfiguration,
 * and what it returns and traces when a step fails. The fixture creates it from the services in
 * the host's locator; Write and Read reach it through helper functions or directly. To make a step
 * fail, a test puts a double into the locator and calls Recreate(), as services are taken at
 * creation. A read that fails or finds nothing leaves the caller's record alone, and a write that
 * fails leaves the text alone.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/host_object.h"
#include "host/core/standard_host.h"
#include "host/core/storage/serializer_services.h"
#include "host/core/storage/store.h"
#include "vq/helpers/json_serializer.h"
#include "vq/services/tfu/state.h"
#include "vq/services/tfu/state_configuration_serialization.h"
#include "zel/rtl/exception.h"

namespace {

using namespace vq::service::tfu;
using vq::helpers::JsonSerializer;
using StoragePtr = JsonSerializer::StoragePtr;

// Source path as the check records and the exception of the serializer give it; CheckFailures()
// uses it to leave out records of other sources.
constexpr std::string_view kSerializerFile = "include/vq/helpers/json_serializer.h";
constexpr std::uint64_t kMarch5th = 133541212291230000ull + 0x146BF33E42C000ull;

template <class T>
const char* KeyOf() {
    return zel::SerObjDescriptorImpl<T>::GetDescriptor()->name;
}

// A node of the real JSON document whose writes can be made to fail.
struct NodeFaults {
    zel::result_t openNode = zel::sOk;   // OpenNode answers this instead of asking the document
    zel::result_t appendNode = zel::sOk; // AppendNode fails with this
    zel::result_t childWrite = zel::sOk; // SetValue of appended children fails with this
    zel::result_t flush = zel::sOk;      // Flush fails with this
};

// Passes calls on to the inner node and wraps the nodes it hands out, so the faults follow down
// the tree.
class FaultyNode final : public vq::host::HostObject<zel::IStorageNode> {
public:
    FaultyNode(zel::IStorageNode* inner, const NodeFaults& faults, bool child)
        : m_inner(inner), m_faults(faults), m_child(child) {}

    zel::result_t ZEL_CALL AppendNode(const char* name, zel::IStorageNode** node) override {
        // Answered before the document is touched, so a refused append leaves no empty node
        // behind.
        if (ZEL_FAILED(m_faults.appendNode)) return m_faults.appendNode;
        return Wrap(m_inner->AppendNode(name, node), node);
    }
    zel::result_t ZEL_CALL OpenNode(const char* name, zel::IStorageNode** node) override {
        if (m_faults.openNode != zel::sOk) return m_faults.openNode;
        return Wrap(m_inner->OpenNode(name, node), node);
    }
    zel::result_t ZEL_CALL RemoveNode(const char* name) override { return m_inner->RemoveNode(name); }
    zel::result_t ZEL_CALL GetNodeCount(std::uint32_t* count) override {
        return m_inner->GetNodeCount(count);
    }
    zel::result_t ZEL_CALL OpenNodeAt(std::uint32_t position, zel::IStorageNode** node) override {
        return Wrap(m_inner->OpenNodeAt(position, node), node);
    }
    zel::result_t ZEL_CALL GetName(char* buffer, std::uint32_t* size) override {
        return m_inner->GetName(buffer, size);
    }
    zel::result_t ZEL_CALL GetValueCount(std::uint32_t* count) override {
        return m_inner->GetValueCount(count);
    }
    zel::result_t ZEL_CALL GetValueNameAt(std::uint32_t position, char* buffer,
                                          std::uint32_t* size) override {
        return m_inner->GetValueNameAt(position, buffer, size);
    }
    zel::result_t ZEL_CALL GetValueAt(std::uint32_t position, zel::storage::TypedValue* value,
                                      std::uint32_t reserved) override {
        return m_inner->GetValueAt(position, value, reserved);
    }
    zel::result_t ZEL_CALL SetValue(const char* name, const zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        // The root is built with m_child false, so a value written directly to the root is spared;
        // wrapped nodes below it fail.
        if (m_child && ZEL_FAILED(m_faults.childWrite)) return m_faults.childWrite;
        return m_inner->SetValue(name, value, reserved);
    }
    zel::result_t ZEL_CALL RemoveValue(const char* name) override { return m_inner->RemoveValue(name); }
    zel::result_t ZEL_CALL GetValue(const char* name, zel::storage::TypedValue* value,
                                    std::uint32_t reserved) override {
        return m_inner->GetValue(name, value, reserved);
    }
    zel::result_t ZEL_CALL Flush() override {
        if (ZEL_FAILED(m_faults.flush)) return m_faults.flush;
        return m_inner->Flush();
    }

private:
    // Swaps the node that an inner call returned for a wrapper around it. A failed result, a null
    // out pointer and a null node go through untouched.
    zel::result_t Wrap(zel::result_t result, zel::IStorageNode** node) {
        if (ZEL_SUCCEEDED(result) && node && *node) {
            // Attach takes over the reference that came with *node, the wrapper takes its own, and
            // the first is dropped at the end of the block. Detach hands the wrapper's reference
            // to the caller, so the counts balance.
            zel::ComPtr<zel::IStorageNode> inner = zel::ComPtr<zel::IStorageNode>::Attach(*node);
            *node = vq::host::MakeObject<FaultyNode>(inner.Get(), m_faults, true).Detach();
        }
        return result;
    }

    zel::ComPtr<zel::IStorageNode> m_inner;
    NodeFaults m_faults;
    bool m_child;
};

// The real JSON storage factory behind a double that records its arguments and injects faults.
class FaultyJsonFactory final : public vq::host::HostObject<zel::IJsonStorageFactory> {
public:
    explicit FaultyJsonFactory(zel::IJsonStorageFactory* real) : m_real(real) {}

    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL OpenJsonStorage(zel::IIO* io, bool readOnly,
                                           const zel::JsonStorageSettings* settings,
                                           zel::IStorageNode** storage) override {
        ++opened;
        lastReadOnly = readOnly;
        if (settings) lastSettings = *settings;
        if (ZEL_FAILED(openResult)) return openResult;
        zel::ComPtr<zel::IStorageNode> real;
        const zel::result_t result = m_real->OpenJsonStorage(io, readOnly, settings, real.Ref());
        if (ZEL_FAILED(result)) return result;
        *storage = vq::host::MakeObject<FaultyNode>(real.Get(), faults, false).Detach();
        return zel::sOk;
    }

    int opened = 0;
    // Starts as true so that the false expected later can come from a real call alone.
    bool lastReadOnly = true;
    zel::JsonStorageSettings lastSettings{};
    zel::result_t openResult = zel::sOk;
    // Handed by value to the root at the next open. Set it before the call under test; the
    // serializer need not be made anew.
    NodeFaults faults;

private:
    zel::ComPtr<zel::IJsonStorageFactory> m_real;
};

// A serializer that writes into the record it reads and then reports failure.
class HalfWaySerializer final : public vq::host::HostObject<zel::ISerializer> {
public:
    zel::result_t ZEL_CALL Reserved3() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL Serialize(zel::IStorageNode*, const void*, const zel::SerObjDescriptor*) override {
        return zel::eNotImplemented;
    }
    zel::result_t ZEL_CALL Reserved5() override { return zel::eNotImplemented; }
    zel::result_t ZEL_CALL Deserialize(zel::IStorageNode*, void** record,
                                       const zel::SerObjDescriptor*) override {
        // The double pointer leads to a record that the caller has already made. The cast fits
        // RetryInfo alone, so this serializer serves reads of that type. The 99 it leaves behind
        // would show up in the caller's record if that were read into directly.
        static_cast<RetryInfo*>(*record)->maxAttempts = 99;
        return zel::eInvalidType;
    }
};

class TfuNodeSerialization : public ::testing::Test {
protected:
    void SetUp() override {
        // Registered before the serializer is created, as its creation looks the services up in
        // the locator and throws if one is missing.
        m_services = vq::host::RegisterStorageServices(*m_host.locator);
        Recreate();
    }

    void Recreate() {
        m_serializer = JsonSerializer::Create(m_host.Locator(), m_host.tracer.Get());
        // Clears what creation may have traced, so the tests can count records from zero.
        m_host.records->Clear();
    }

    // Puts the fault double in front of the real factory.
    FaultyJsonFactory& InstallFaultyFactory() {
        zel::ComPtr<zel::IJsonStorageFactory> real;
        // Fetched while the locator still gives out the real factory: the double needs it to pass
        // calls on.
        EXPECT_EQ(zel::GetInterface(m_host.Locator(), real.Ref()), zel::sOk);
        m_faulty = vq::host::MakeObject<FaultyJsonFactory>(real.Get());
        m_host.locator->Replace(zel::IJsonStorageFactory::IID, m_faulty.Get());
        // The serializer made in SetUp() still holds the real factory; without a new one the
        // faults would have no effect.
        Recreate();
        return *m_faulty;
    }

    std::vector<vq::host::TraceRecord> Traces(std::string_view part) const {
        return m_host.records->Find(part);
    }

    // Check-failure records of this serializer's source with that expression, at level 300.
    std::size_t CheckFailures(std::string_view expression) const {
        std::size_t n = 0;
        // The parentheses and the comma are part of the search: "result" is looked up as
        // "(result),(", so a record that just contains "result = false" is not counted.
        for (const auto& r : Traces("(" + std::string(expression) + "),("))
            if (r.level == 300 && r.text.starts_with(kSerializerFile)) ++n;
        return n;
    }

    // Uses SetNodeInfo for the record types that have it and opens and writes by hand for the
    // rest; the choice is made by the compiler for each T.
    template <class T>
    void Write(StateConfiguration& configuration, const T& info) {
        if constexpr (requires { SetNodeInfo(m_serializer, configuration, info); }) {
            ASSERT_EQ(SetNodeInfo(m_serializer, configuration, info), zel::sOk);
        } else {
            StoragePtr storage;
            // The storage is bound to jsonData, and SerializeNode flushes it, so the change lands
            // in the text with no further step.
            ASSERT_EQ(m_serializer->OpenStorage(configuration.jsonData, storage), zel::sOk);
            ASSERT_EQ(m_serializer->SerializeNode(&info, storage, KeyOf<T>()), zel::sOk);
        }
    }

    template <class T>
    zel::result_t Read(StateConfiguration& configuration, T& info) {
        if constexpr (requires { GetNodeInfo(m_serializer, configuration, info); })
            return GetNodeInfo(m_serializer, configuration, info);
        else
            return m_serializer->DeserializeNode(configuration.jsonData, KeyOf<T>(), &info);
    }

    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    vq::host::StorageServices m_services;
    JsonSerializerPtr m_serializer;
    zel::ComPtr<FaultyJsonFactory> m_faulty;
};

TEST_F(TfuNodeSerialization, EveryNodeKindRoundTripsInOneText) {
    StateConfiguration configuration;
    const UpdaterInfo updater{u"C:\\ProgramData\\Продукт\\config.xml"};
    const NewVersionInfo newVersion{true, u"21.3.10.391"};
    // Quotes that JSON has to escape, backslashes, and a character that takes two UTF-16 units:
    // text that a careless conversion would change.
    const DistribInfo distrib{u"https://u.example/d?x=1&y=\"q\"", u"C:\\d\\setup 𝄞.exe"};
    const DistribDownloadInfo download{true, 600};
    const InstallationInfo installation{0xFFFFFFFFu};
    const MigrationInfo migration{u"m.dat"};
    const RetryInfo retry{5, 60};
    const RetryProcessingInfo processing{2, kMarch5th, true};
    const RestartInfo restart{true};
    const TryAgainInfo tryAgain{true, true, 7200};
    const CompletionInfo completion{true, false};
    const UserSessionInfo session{42};

    // The fold with the comma operator writes in the order of the arguments, and the list of keys
    // further down relies on that order.
    auto write = [&](const auto&... infos) { (Write(configuration, infos), ...); };
    write(updater, newVersion, distrib, download, installation, migration, retry, processing, restart,
          tryAgain, completion, session);
    // An ASSERT inside Write() leaves just that helper, so the test has to look for failures
    // itself before it goes on.
    ASSERT_FALSE(HasFailure()) << configuration.jsonData.c_str();

    auto expectRead = [&]<class T>(const T& expected) {
        SCOPED_TRACE(KeyOf<T>());
        T read{};
        EXPECT_EQ(Read(configuration, read), zel::sOk);
        EXPECT_TRUE(read == expected);
    };
    expectRead(updater);
    expectRead(newVersion);
    expectRead(distrib);
    expectRead(download);
    expectRead(installation);
    expectRead(migration);
    expectRead(retry);
    expectRead(processing);
    expectRead(restart);
    expectRead(tryAgain);
    expectRead(completion);
    expectRead(session);

    // The text names its members by node key and their fields by field name.
    const auto json = nlohmann::ordered_json::parse(configuration.jsonData.view());
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"updaterInfo", "newVersionInfo", "distribInfo",
                                              "distribDownloadInfo", "installationInfo", "migrationInfo",
                                              "retryInfo", "retryProcessingInfo", "restartInfo",
                                              "tryAgainInfo", "completionInfo", "userSessionInfo"}));
    EXPECT_TRUE(json["tryAgainInfo"].contains("afterRestart"));
    EXPECT_TRUE(json["retryProcessingInfo"].contains("lastAttempt"));
}

TEST_F(TfuNodeSerialization, MissingNodeLeavesTheRecordAndTracesTheKey) {
    StateConfiguration configuration{R"({"other":{"a":1}})"};
    // The sentinels are filled with values of their own, so clearing the record on a missing node
    // would be noticed.
    auto expectMissing = [&]<class T>(T sentinel) {
        SCOPED_TRACE(KeyOf<T>());
        m_host.records->Clear();
        T info = sentinel;
        // sFalse is a success code: a missing node is an answer, and callers that need the node
        // have to compare with sOk.
        EXPECT_EQ(GetNodeInfo(m_serializer, configuration, info), zel::sFalse);
        EXPECT_TRUE(info == sentinel);
        const auto traces =
            Traces(std::string("vq::helpers::JsonSerializer::DeserializeNode not found node:") + KeyOf<T>());
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].level, 800);
        EXPECT_EQ(m_host.records->Records().size(), 1u) << "a missing node is not an error";
    };
    expectMissing(RetryInfo{7, 8});
    expectMissing(RetryProcessingInfo{1, kMarch5th, true});
    expectMissing(RestartInfo{true});
    expectMissing(TryAgainInfo{true, true, 1});
    expectMissing(CompletionInfo{true, true});
    EXPECT_EQ(configuration.jsonData, R"({"other":{"a":1}})");
}

TEST_F(TfuNodeSerialization, EmptyTextsReadNothing) {
    for (const char* text : {"", "{}"}) {
        SCOPED_TRACE(text);
        StateConfiguration configuration{text};
        m_host.records->Clear();
        TryAgainInfo info{true, false, 5};
        EXPECT_EQ(GetNodeInfo(m_serializer, configuration, info), zel::sFalse);
        EXPECT_TRUE(info == (TryAgainInfo{true, false, 5}));
        EXPECT_TRUE(m_host.records->Records().empty());

        // The serializer itself says why.
        EXPECT_EQ(m_serializer->DeserializeNode(configuration.jsonData, "tryAgainInfo", &info), zel::sFalse);
        EXPECT_TRUE(info == (TryAgainInfo{true, false, 5}));
        EXPECT_EQ(Traces("vq::helpers::JsonSerializer::DeserializeNode empty data").size(), 1u);
        EXPECT_EQ(configuration.jsonData, text);
    }
}

TEST_F(TfuNodeSerialization, WritingNeedsAText) {
    StateConfiguration empty{""};
    // An empty text is refused with the same result as a null serializer, and it stays empty.
    EXPECT_EQ(SetNodeInfo(m_serializer, empty, RestartInfo{true}), zel::eExceptionHasNoResult);
    EXPECT_EQ(empty.jsonData, "");

    // A configuration built by default already has a text that can be written to, unlike the one
    // given "" above.
    StateConfiguration fresh;
    ASSERT_EQ(SetNodeInfo(m_serializer, fresh, RestartInfo{true}), zel::sOk);
    const auto json = nlohmann::ordered_json::parse(fresh.jsonData.view());
    ASSERT_EQ(json.size(), 1u);
    EXPECT_TRUE(json.contains("restartInfo"));
}

TEST_F(TfuNodeSerialization, RewriteReplacesTheNodeAndKeepsOtherMembers) {
    // The node to replace has neighbours on both sides, with a nested object, an array and a null,
    // so a loss anywhere shows.
    const std::string original =
        R"({"alpha":{"x":1,"y":"z"},"retryInfo":{"maxAttempts":1,"periodSeconds":2},)"
        R"("omega":[1,2,{"k":null}],"tail":true})";
    StateConfiguration configuration{original.c_str()};
    ASSERT_EQ(SetNodeInfo(m_serializer, configuration, RetryInfo{5, 60}), zel::sOk);
    ASSERT_EQ(SetNodeInfo(m_serializer, configuration, RetryInfo{6, 70}), zel::sOk);

    const std::string text(configuration.jsonData.view());
    // First and last position being equal means the key occurs once. The parser would not tell, as
    // it folds duplicate keys into one.
    EXPECT_EQ(text.find("\"retryInfo\""), text.rfind("\"retryInfo\"")) << text;
    RetryInfo read;
    EXPECT_EQ(GetNodeInfo(m_serializer, configuration, read), zel::sOk);
    EXPECT_TRUE(read == (RetryInfo{6, 70}));

    const auto before = nlohmann::ordered_json::parse(original);
    const auto after = nlohmann::ordered_json::parse(text);
    std::vector<std::string> others;
    for (const auto& [key, value] : after.items()) {
        // The rewritten node may have moved, so its place is left open; the others must keep
        // theirs relative to one another.
        if (key == "retryInfo") continue;
        others.push_back(key);
        EXPECT_EQ(value, before[key]) << key;
    }
    EXPECT_EQ(others, (std::vector<std::string>{"alpha", "omega", "tail"}));
}

TEST_F(TfuNodeSerialization, BadTextFailsWithTheRecordUntouched) {
    // In order: no JSON at all, a text cut short, a root that is not an object, a field of the
    // wrong type, and a node that is not an object.
    const char* texts[] = {
        "not json",
        R"({"retryInfo":{"maxAttempts":1)",
        "[1,2]",
        R"({"retryInfo":{"maxAttempts":"many","periodSeconds":5}})",
        R"({"retryInfo":7})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        StateConfiguration configuration{text};
        RetryInfo info;
        EXPECT_TRUE(ZEL_FAILED(GetNodeInfo(m_serializer, configuration, info)));
        EXPECT_TRUE(info == RetryInfo{});
        EXPECT_EQ(configuration.jsonData, text);
    }
    // The two texts that can't be opened as an object; a write stops at OpenStorage, before the
    // text is touched.
    for (const char* text : {"not json", "[1,2]"}) {
        SCOPED_TRACE(text);
        m_host.records->Clear();
        StateConfiguration configuration{text};
        EXPECT_TRUE(ZEL_FAILED(SetNodeInfo(m_serializer, configuration, RetryInfo{5, 60})));
        EXPECT_EQ(configuration.jsonData, text);
        EXPECT_EQ(CheckFailures("OpenStorage(data, storage)"), 1u);
    }
}

TEST_F(TfuNodeSerialization, FailedWritesAreTracedButNotReturned) {
    struct Case {
        const char* name;
        NodeFaults faults;
        // A failure is traced at each call it passes through, so serialize and flush list two
        // expressions and append one.
        std::vector<const char*> traced;
    } cases[] = {
        {"append", {.appendNode = zel::eAccessDenied}, {"storage->AppendNode(nodeName, storageNode.Ref())"}},
        {"serialize",
         {.childWrite = zel::eOutOfSpace},
         {"m_serializer->Serialize(storage, container, zel::SerObjDescriptorImpl<T>::GetDescriptor())",
          "Serialize(container, storageNode)"}},
        {"flush", {.flush = zel::eAccessDenied}, {"storage->Flush()", "Serialize(container, storageNode)"}},
    };
    FaultyJsonFactory& factory = InstallFaultyFactory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes effect at the next open, so one factory and one serializer serve all the cases.
        factory.faults = c.faults;
        m_host.records->Clear();
        const std::string original = R"({"retryInfo":{"maxAttempts":1,"periodSeconds":2}})";
        StateConfiguration configuration{original.c_str()};
        // The result is sOk even so: the trace is the sign of the failed write, and a caller that
        // has to be sure must read the node back.
        EXPECT_EQ(SetNodeInfo(m_serializer, configuration, RetryInfo{5, 60}), zel::sOk);
        EXPECT_EQ(configuration.jsonData, original) << "nothing reached the text";
        for (const char* expression : c.traced) EXPECT_EQ(CheckFailures(expression), 1u) << expression;
    }
    // What the last open was given: write access, and the largest 32-bit number as the limit for
    // depth and length.
    EXPECT_FALSE(factory.lastReadOnly);
    EXPECT_EQ(factory.lastSettings.maxDepth, 0xFFFFFFFFu);
    EXPECT_EQ(factory.lastSettings.maxLength, 0xFFFFFFFFu);
    EXPECT_EQ(factory.lastSettings.flags, 0u);
}

TEST_F(TfuNodeSerialization, FailedOpenIsReturned) {
    FaultyJsonFactory& factory = InstallFaultyFactory();
    factory.openResult = zel::eNotReady;
    StateConfiguration configuration{R"({"retryInfo":{"maxAttempts":1,"periodSeconds":2}})"};
    RetryInfo info;
    EXPECT_EQ(SetNodeInfo(m_serializer, configuration, RetryInfo{5, 60}), zel::eNotReady);
    EXPECT_EQ(GetNodeInfo(m_serializer, configuration, info), zel::eNotReady);
    EXPECT_TRUE(info == RetryInfo{});
    // Two for one write and one read: both run through the same open, and each failure is traced
    // once at the factory call and once at its caller.
    EXPECT_EQ(CheckFailures("m_factory->OpenJsonStorage(io, false, &m_settings, storage.Ref())"), 2u);
    EXPECT_EQ(CheckFailures("OpenStorage(data, storage)"), 2u);
}

TEST_F(TfuNodeSerialization, FailedNodeOpenIsReturnedUnlessNotFound) {
    FaultyJsonFactory& factory = InstallFaultyFactory();
    StateConfiguration configuration{R"({"restartInfo":{"requireRestart":true}})"};
    // Both codes mean that there is no such node, and the read turns them into sFalse. The text
    // does hold the node with true, so false below shows that nothing was read.
    for (zel::result_t missing : {zel::eNotFound, zel::ePathNotFound}) {
        factory.faults.openNode = missing;
        RestartInfo info;
        EXPECT_EQ(GetNodeInfo(m_serializer, configuration, info), zel::sFalse);
        EXPECT_FALSE(info.requireRestart);
    }
    m_host.records->Clear();
    // This failure is passed on as it is, or a denied access would look like a missing node.
    factory.faults.openNode = zel::eAccessDenied;
    RestartInfo info;
    EXPECT_EQ(GetNodeInfo(m_serializer, configuration, info), zel::eAccessDenied);
    EXPECT_FALSE(info.requireRestart);
    EXPECT_EQ(CheckFailures("result"), 2u); // the node read and the text read
}

TEST_F(TfuNodeSerialization, SerializerFailingHalfWayLeavesTheRecord) {
    m_host.locator->Replace(zel::ISerializer::IID, vq::host::MakeObject<HalfWaySerializer>().Get());
    Recreate();
    StateConfiguration configuration{R"({"retryInfo":{"maxAttempts":1,"periodSeconds":2}})"};
    // Differs from the text (1 and 2) and from the 99 that the serializer writes, so the check
    // tells an untouched record from both.
    RetryInfo info{4, 40};
    EXPECT_EQ(GetNodeInfo(m_serializer, configuration, info), zel::eInvalidType);
    // For this to hold, the read must fill a record of its own first and hand it over on success
    // only.
    EXPECT_TRUE(info == (RetryInfo{4, 40}));
    EXPECT_EQ(CheckFailures("m_serializer->Deserialize(storage, &containerPtr, "
                            "zel::SerObjDescriptorImpl<T>::GetDescriptor())"),
              1u);
    EXPECT_EQ(CheckFailures("Deserialize(storageNode, container)"), 1u);
}

TEST_F(TfuNodeSerialization, NullArgumentsAreRefused) {
    const JsonSerializerPtr none;
    StateConfiguration configuration{R"({"retryInfo":{"maxAttempts":1,"periodSeconds":2}})"};
    RetryInfo info;
    // The helper functions answer a null serializer with eExceptionHasNoResult, while the
    // serializer's own methods below answer null arguments with eInvalidArgument.
    EXPECT_EQ(GetNodeInfo(none, configuration, info), zel::eExceptionHasNoResult);
    EXPECT_EQ(SetNodeInfo(none, configuration, info), zel::eExceptionHasNoResult);

    StoragePtr storage;
    ASSERT_EQ(m_serializer->OpenStorage(configuration.jsonData, storage), zel::sOk);
    const StoragePtr noStorage;
    RetryInfo* noInfo = nullptr;
    EXPECT_EQ(m_serializer->DeserializeNode(noStorage, "retryInfo", &info), zel::eInvalidArgument);
    EXPECT_EQ(m_serializer->DeserializeNode(storage, "retryInfo", noInfo), zel::eInvalidArgument);
    EXPECT_EQ(m_serializer->Deserialize(noStorage, &info), zel::eInvalidArgument);
    EXPECT_EQ(m_serializer->SerializeNode(&info, noStorage, "retryInfo"), zel::eInvalidArgument);
    EXPECT_EQ(m_serializer->SerializeNode(&info, storage, nullptr), zel::eInvalidArgument);
    EXPECT_EQ(m_serializer->Serialize(noInfo, storage), zel::eInvalidArgument);
    // Three calls passed noStorage and two passed noInfo. The null node name of SerializeNode is
    // refused too, but under neither expression.
    EXPECT_EQ(CheckFailures("!!storage"), 3u);
    EXPECT_EQ(CheckFailures("!!container"), 2u);
    EXPECT_EQ(Traces("result = falseinvalid storage").size(), 3u);

    // A null node name is never found, and never handed to the document.
    EXPECT_EQ(m_serializer->DeserializeNode(storage, nullptr, &info), zel::sFalse);
    EXPECT_EQ(Traces("DeserializeNode not found node:(null)").size(), 1u);
    EXPECT_TRUE(info == RetryInfo{});
}

TEST_F(TfuNodeSerialization, ConstructionNeedsSerializerAndFactory) {
    for (zel::iid_t iid : {zel::ISerializer::IID, zel::IJsonStorageFactory::IID}) {
        SCOPED_TRACE(iid);
        m_host.locator->FailInterface(iid, zel::eNotReady);
        try {
            JsonSerializer::Create(m_host.Locator(), m_host.tracer.Get());
            ADD_FAILURE() << "constructed without the service";
        } catch (const zel::CheckResultFailedException& e) {
            EXPECT_EQ(e.Result(), zel::eNotReady);
            EXPECT_STREQ(e.Message(), "Expression failed");
            EXPECT_EQ(std::string_view(e.File()), kSerializerFile);
        }
        // Left in place, the failure of the first service would also stop the second round, which
        // would then pass without testing the factory.
        m_host.locator->ClearFailure(iid);
    }
}

TEST_F(TfuNodeSerialization, StateAndStatusAreStoredWithTheirDescriptors) {
    auto store = vq::host::MakeMemoryStore();
    zel::ComPtr<zel::IPersistentStorage> storage;
    ASSERT_EQ(store->GetStorage(0xE493D666, storage.Ref()), zel::sOk);
    zel::ComPtr<zel::ISerializableDataStorage> data;
    ASSERT_EQ(m_services.dataStorageFactory->CreateSerializableDataStorage(storage.Get(), data.Ref()),
              zel::sOk);
    // The host meets the embedded configuration record only by its identifier.
    ASSERT_EQ(
        m_services.Descriptors().Register(zel::SerObjDescriptorImpl<StateConfiguration>::GetDescriptor()),
        zel::sOk);

    State state;
    state.index = 4;
    state.rollingBack = true;
    ASSERT_EQ(SetNodeInfo(m_serializer, state.configuration, TryAgainInfo{true, false, 60}), zel::sOk);
    const StatusHolder status{4};
    const zel::TypedRecord stateRecord{&state, zel::SerObjDescriptorImpl<State>::GetDescriptor()};
    const zel::TypedRecord statusRecord{const_cast<StatusHolder*>(&status),
                                        zel::SerObjDescriptorImpl<StatusHolder>::GetDescriptor()};
    // State and status lie side by side in one storage under keys of their own, and both are
    // written before either is read, so a clash would show.
    ASSERT_EQ(data->SetData(TfuDataNode, &stateRecord), zel::sOk);
    ASSERT_EQ(data->SetData(TfuStatusNode, &statusRecord), zel::sOk);

    State readState;
    StatusHolder readStatus;
    const zel::TypedRecord readStateRecord{&readState, zel::SerObjDescriptorImpl<State>::GetDescriptor()};
    const zel::TypedRecord readStatusRecord{&readStatus,
                                            zel::SerObjDescriptorImpl<StatusHolder>::GetDescriptor()};
    ASSERT_EQ(data->GetData(TfuDataNode, &readStateRecord), zel::sOk);
    ASSERT_EQ(data->GetData(TfuStatusNode, &readStatusRecord), zel::sOk);
    EXPECT_TRUE(readState == state) << readState.configuration.jsonData.c_str();
    EXPECT_TRUE(readStatus == status);

    TryAgainInfo tryAgain;
    // Reads the node from the state that came back, which shows that the text is still usable
    // after the trip through storage.
    EXPECT_EQ(GetNodeInfo(m_serializer, readState.configuration, tryAgain), zel::sOk);
    EXPECT_TRUE(tryAgain == (TryAgainInfo{true, false, 60}));
}

} // namespace
