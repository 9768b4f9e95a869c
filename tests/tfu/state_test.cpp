/*
 * Checks that the tfu state records keep their stored layout, their construction defaults and
 * their trace text. The descriptor tests walk each record's field table in step with literal ids,
 * type codes and flags, so a reordered, added or retyped field fails at its position. Defaults are
 * read from records that the descriptor's helper builds in raw memory. The trace tests stream
 * records into a tracer with an in-memory sink and compare the whole text, separators and line
 * breaks included.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/core/tracer.h"
#include "vq/services/tfu/state.h"
#include "zel/rtl/serialization.h"
#include "zel/rtl/trace.h"

namespace {

using namespace vq::service::tfu;

struct FieldExpect {
    const char* name;
    std::uint32_t type;
    std::uint32_t flags;
};

// The fields must be given in table order, because the test compares them by position and not by
// name.
struct RecordExpect {
    const zel::SerObjDescriptor* descriptor;
    std::uint32_t id;
    const char* name;
    std::vector<FieldExpect> fields;
};

template <class T>
const zel::SerObjDescriptor* Of() {
    return zel::SerObjDescriptorImpl<T>::GetDescriptor();
}

TEST(TfuStateDescriptors, MatchTheStoredLayout) {
    // Used twice: as the id of StateConfiguration and as the type of State's configuration field.
    // An embedded record's field carries that record's id as its type, so the two must stay equal.
    constexpr std::uint32_t kConfigurationId = 0xDF53DAB0;
    const RecordExpect records[] = {
        {Of<State>(),
         0xE6E9505C,
         "State",
         {{"index", 0x12, 0}, {"rollingBack", 0x26, 0}, {"configuration", kConfigurationId, 0x20010000}}},
        {Of<StateConfiguration>(), kConfigurationId, "stateConfiguration", {{"jsonData", 0x21, 0}}},
        {Of<StatusHolder>(), 0x62BAD8B5, "StatusHolder", {{"status", 0x12, 0}}},
        {Of<UpdaterInfo>(), 0x3B6AEF34, "updaterInfo", {{"configPath", 0x40, 0}}},
        {Of<NewVersionInfo>(),
         0x839B42F3,
         "newVersionInfo",
         {{"requireUserAcceptanceToInstall", 0x26, 0}, {"applicationVersion", 0x40, 0}}},
        {Of<DistribInfo>(), 0x07A12C29, "distribInfo", {{"downloadUrl", 0x40, 0}, {"distribPath", 0x40, 0}}},
        {Of<DistribDownloadInfo>(),
         0x740F0EE3,
         "distribDownloadInfo",
         {{"cancelled", 0x26, 0}, {"retryPeriodSeconds", 0x12, 0}}},
        {Of<InstallationInfo>(), 0xBF581028, "installationInfo", {{"retryPeriodSeconds", 0x12, 0}}},
        {Of<MigrationInfo>(), 0x15DBA698, "migrationInfo", {{"migrationFilePath", 0x40, 0}}},
        {Of<RetryInfo>(), 0xA1CC002A, "retryInfo", {{"maxAttempts", 0x12, 0}, {"periodSeconds", 0x12, 0}}},
        {Of<RetryProcessingInfo>(),
         0x97C82EF5,
         "retryProcessingInfo",
         {{"attempts", 0x12, 0}, {"lastAttempt", 0x13, 0}, {"processingNow", 0x26, 0}}},
        {Of<RestartInfo>(), 0x8B59D406, "restartInfo", {{"requireRestart", 0x26, 0}}},
        {Of<TryAgainInfo>(),
         0x43571EAA,
         "tryAgainInfo",
         {{"tryAgain", 0x26, 0}, {"afterRestart", 0x26, 0}, {"periodSeconds", 0x12, 0}}},
        {Of<CompletionInfo>(),
         0xB84919EC,
         "completionInfo",
         {{"skipSendStatistics", 0x26, 0}, {"requireManualUpgrade", 0x26, 0}}},
        {Of<UserSessionInfo>(), 0x313D480D, "userSessionInfo", {{"sessionId", 0x12, 0}}},
    };
    for (const RecordExpect& r : records) {
        SCOPED_TRACE(r.name);
        // Stops the test on null, since the following lines dereference the descriptor.
        ASSERT_NE(r.descriptor, nullptr);
        EXPECT_EQ(r.descriptor->id, r.id);
        EXPECT_STREQ(r.descriptor->name, r.name);
        const zel::SerFieldDescriptor* field = r.descriptor->fields;
        for (const FieldExpect& e : r.fields) {
            SCOPED_TRACE(e.name);
            // The table is closed by an end entry and carries no count. Asserting here keeps the
            // walk from running past that entry when a record has fewer fields than expected.
            ASSERT_FALSE(field->IsTableEnd());
            EXPECT_STREQ(field->name, e.name);
            EXPECT_EQ(field->type, e.type);
            EXPECT_EQ(field->flags, e.flags);
            EXPECT_EQ(field->size == 0, e.flags == 0x20010000); // only the embedded record has no size
            ++field;
        }
        // Catches a longer table: after State's three expected fields the fourth entry must be the
        // end mark.
        EXPECT_TRUE(field->IsTableEnd()) << "more fields than expected";
    }
}

TEST(TfuStateDescriptors, StateEmbedsItsConfigurationByValue) {
    // Index 2 relies on the order index, rollingBack, configuration that the layout test checks.
    const zel::SerFieldDescriptor& configuration = Of<State>()->fields[2];
    EXPECT_EQ(configuration.offset, offsetof(State, configuration));
    EXPECT_EQ(Of<State>()->fields[1].offset, offsetof(State, rollingBack));
    // The helper is an untyped pointer, read here as eight 32-bit words; the third one repeats the
    // field's own flags, 0x20010000.
    const auto* block = static_cast<const std::uint32_t*>(configuration.helper);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(block, block + 8),
              (std::vector<std::uint32_t>{2, 0, 0x20010000, 2, 0x20, 0, 0, 0}));
}

TEST(TfuStateDescriptors, ConstructedRecordsHoldTheMissingNodeDefaults) {
    // Construct builds the record in place, so the buffer needs State's size and alignment.
    alignas(State) unsigned char place[sizeof(State)];
    auto* state = static_cast<State*>(Of<State>()->helper->Construct(place, nullptr));
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->index, 0u);
    EXPECT_EQ(state->configuration.jsonData, "{}");
    EXPECT_FALSE(state->rollingBack);
    // The buffer is on the stack, so the record's lifetime has to be ended explicitly and without
    // freeing memory.
    Of<State>()->helper->Destroy(state);

    alignas(RetryInfo) unsigned char retryPlace[sizeof(RetryInfo)];
    auto* retry = static_cast<RetryInfo*>(Of<RetryInfo>()->helper->Construct(retryPlace, nullptr));
    ASSERT_NE(retry, nullptr);
    // Three attempts, 3600 seconds apart, although no value was passed to Construct.
    EXPECT_EQ(*retry, (RetryInfo{3, 3600}));
    EXPECT_EQ(TryAgainInfo{}, (TryAgainInfo{false, false, 10800}));
    EXPECT_EQ(RetryProcessingInfo{}, (RetryProcessingInfo{0, 0, false}));
}

// Each test gets a fresh tracer and sink, so the sink is added once per tracer.
class TfuStateTrace : public ::testing::Test {
protected:
    void SetUp() override { m_tracer->AddSink(m_sink); }

    // Returns the text of the single record that the callback fills. Any other number of records
    // gives a marker such as "<0 records>", which shows up in the failed comparison and avoids
    // indexing an empty list.
    std::string Text(const std::function<void(zel::trace::Record&)>& write) {
        m_sink->Clear();
        {
            // The inner block ends the record's lifetime before the sink is read below.
            zel::trace::Record record(m_tracer.Get(), zel::trace::kDetail);
            write(record);
        }
        const auto records = m_sink->Records();
        return records.size() == 1 ? records[0].text : "<" + std::to_string(records.size()) + " records>";
    }

    zel::ComPtr<vq::host::Tracer> m_tracer = vq::host::MakeObject<vq::host::Tracer>(800);
    std::shared_ptr<vq::host::MemoryTraceSink> m_sink = std::make_shared<vq::host::MemoryTraceSink>();
};

// File time of 2024-03-05 14:07:09.123 UTC as a framework date-time.
constexpr std::uint64_t kMarch5th = 133541212291230000ull + 0x146BF33E42C000ull;

// Separators belong to the expected form: RetryInfo, RetryProcessingInfo and DistribInfo put a
// comma between fields, while TryAgainInfo and CompletionInfo use a space. State puts each field
// on its own line and indents the nested label by two spaces, but the JSON text starts unindented
// on a new line.
TEST_F(TfuStateTrace, RecordsHaveTheirTraceForms) {
    State state;
    state.index = 7;
    state.rollingBack = true;
    state.configuration.jsonData = R"({"retryInfo":{}})";
    // The Cyrillic path is UTF-16 in the record and must match the narrow literal in the expected
    // text.
    DistribInfo distrib{u"https://h/d.exe", u"C:\\Дистр\\d.exe"};
    struct Case {
        std::function<void(zel::trace::Record&)> write;
        std::string expected;
    } cases[] = {
        {[](auto& r) { r << State{}; }, "\nindex: 0\nrollingBack: 0\nconfiguration: \n  jsonData: \n{}\n"},
        {[&](auto& r) { r << state; },
         "\nindex: 7\nrollingBack: 1\nconfiguration: \n  jsonData: \n{\"retryInfo\":{}}\n"},
        {[](auto& r) { r << RetryInfo{}; }, "maxAttempts: 3, periodSeconds: 3600"},
        {[](auto& r) { r << RetryProcessingInfo{}; }, "attempts: 0, lastAttempt: empty, processingNow: 0"},
        {[](auto& r) {
             r << RetryProcessingInfo{2, kMarch5th, true};
         },
         "attempts: 2, lastAttempt: 05.03.2024 14:07:09.123, processingNow: 1"},
        // Below the 1601 epoch: not a Windows time, yet the rest of the record is kept.
        {[](auto& r) {
             // Differs from a last attempt of 0, which prints as "empty": 5 is set, but smaller
             // than the offset added in kMarch5th.
             r << RetryProcessingInfo{1, 5, false};
         },
         "attempts: 1, lastAttempt: invalid date time, processingNow: 0"},
        {[](auto& r) {
             r << TryAgainInfo{true, false, 60};
         },
         "tryAgain: 1 afterRestart: 0 periodSeconds: 60"},
        {[](auto& r) {
             r << CompletionInfo{false, true};
         },
         "skipSendStatistics: 0 requireManualUpgrade: 1"},
        {[](auto& r) { r << RestartInfo{true}; }, "requireRestart: 1"},
        {[&](auto& r) { r << distrib; }, "downloadUrl: https://h/d.exe, distribPath: C:\\Дистр\\d.exe"},
        // Credentials in the stored URL never reach a trace.
        {[](auto& r) {
             // The backslash inside the password must not end the search for the "@": everything
             // between "//" and "h" is dropped.
             r << DistribInfo{u"https://user:pa\\ss@h/d.exe", u"d.exe"};
         },
         "downloadUrl: https://h/d.exe, distribPath: d.exe"},
        {[](auto& r) { r << UpdaterInfo{u"C:\\cfg.xml"}; }, "configPath: C:\\cfg.xml"},
        {[](auto& r) { r << MigrationInfo{u"m.dat"}; }, "migrationFilePath: m.dat"},
    };
    for (const Case& c : cases) EXPECT_EQ(Text(c.write), c.expected);
}

// A number format set on the record before streaming applies to both fields: 16 prints as 10 and
// 255 as ff, without a prefix.
TEST_F(TfuStateTrace, NumbersFollowTheRecordFormat) {
    EXPECT_EQ(Text([](auto& r) {
                  r << zel::trace::hex << RetryInfo{16, 255};
              }),
              "maxAttempts: 10, periodSeconds: ff");
}

} // namespace
