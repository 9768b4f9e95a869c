// SendStatistics and the library's StatisticsSender over the reference host's statistics
// services, the sender created through zelCreateObject.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bl/statistics/statistics_services.h"
#include "host/core/standard_host.h"
#include "host/core/statistics/statistics_services.h"
#include "host/store_test_support.h"
#include "source/services/tfu/statistics_helpers.h"
#include "source/services/tfu/statistics_sender.h"
#include "vq/services/tfu/statistics_sender.h"
#include "zel/module.h"

namespace {

using bl::product_update::ProductUpdateEvent;
using vq::service::tfu::IStatisticsSender;
using vq::service::tfu::OnceStatisticsSender;

constexpr zel::clsid_t kStatisticsSenderClass = 0x743F8BCB;

// Writes a code the way the trace records show it: eight lowercase hex digits, zero-padded. The
// text takes ten characters and a terminator, which fits the buffer.
std::string Hex(zel::result_t code) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", static_cast<unsigned>(code));
    return text;
}

// Connects a standard host, its statistics services and a sender created by the module. Tests
// script failures through m_services or the locator, then look at the returned code, the trace
// records and the lines in the statistics file.
class Statistics : public ::testing::Test {
public:
    // Also called by Reset, so it must work on a host that has just been replaced, not only on a
    // new fixture.
    void SetUp() override {
        m_info.machineId.assign("machine-1");
        m_info.partnerName.assign(u"Partner \u00e9");
        m_info.osBits = 64;
        // Values only the caller may set: they must not survive.
        m_info.eventType = 3;
        m_info.errorCategory = 4;
        m_info.errorCode = 5;
        // The returned services give the tests access to the information provider, send checker
        // and record sender that the code under test finds through the locator.
        m_services =
            vq::host::RegisterStatisticsServices(*m_host.locator, {m_dir.File("statistics.jsonl"), m_info});

        zel::ObjectCreationParameters parameters{m_host.Locator(), nullptr};
        zel::ComPtr<zel::IObject> object;
        ASSERT_EQ(zelCreateObject(kStatisticsSenderClass, &parameters, object.Ref()), zel::sOk);
        ASSERT_EQ(object.QueryInterface(m_sender.Ref()), zel::sOk);
        // The created object must also support weak references, besides the sender interface.
        zel::ComPtr<zel::IWeakReference> weak;
        EXPECT_EQ(object.QueryInterface(weak.Ref()), zel::sOk);
        EXPECT_EQ(m_host.records->Find("vq::service::tfu::StatisticsSender::StatisticsSender").size(), 1u);
        // SendStatistics looks the sender up in the locator, so the created one is put there.
        // Tests that call m_sender directly don't depend on this.
        m_host.locator->Replace(IStatisticsSender::IID, m_sender.Get());
        // Drops the records made by construction, so tests can compare exact lists of their own.
        m_host.records->Clear();
    }

    // The sender holds the locator: break the cycle.
    void TearDown() override { m_host.locator->Replace(IStatisticsSender::IID, nullptr); }

    // A fresh host, services and sender, for the next case of a table.
    void Reset() {
        // The order matters: TearDown needs the old host to take the sender out of its locator,
        // and the sender is released before that host is replaced.
        TearDown();
        m_sender = nullptr;
        m_host = vq::host::MakeStandardHost();
        // The scratch directory outlives a reset, so lines from the previous case would otherwise
        // remain in the file.
        std::remove(m_dir.File("statistics.jsonl").c_str());
        SetUp();
    }

    // Goes through the free function, which looks up the sender and fills the record. Calling
    // m_sender->Send instead tests the sender alone, with a record made by the test.
    zel::result_t Send(std::uint32_t eventType, std::uint32_t category, zel::result_t overall) {
        return vq::service::tfu::SendStatistics(m_host.Locator(), m_host.tracer.Get(), eventType, category,
                                                overall);
    }

    // Each line must be a complete JSON document: a torn or merged line makes parse throw and
    // fails the test.
    std::vector<nlohmann::json> Lines() const {
        std::istringstream in(store_test::ReadFileBytes(m_dir.File("statistics.jsonl")));
        std::vector<nlohmann::json> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    // Looks for the text at one exact level; the same text at another level doesn't count.
    bool Traced(std::int32_t level, const std::string& text) const {
        for (const auto& r : m_host.records->Find(text))
            if (r.level == level) return true;
        return false;
    }

    // Every fragment appears in some error record.
    void ExpectChecks(const std::vector<std::string>& fragments) const {
        // EXPECT lets the loop go on, so one run reports all missing fragments.
        for (const std::string& f : fragments) EXPECT_TRUE(Traced(300, f)) << "no error record with: " << f;
    }

    // Members are destroyed in reverse order: the sender goes before the services and the host,
    // and the directory with the statistics file goes last.
    store_test::ScratchDir m_dir;
    vq::host::StandardHost m_host = vq::host::MakeStandardHost();
    ProductUpdateEvent m_info;
    vq::host::StatisticsServices m_services;
    zel::ComPtr<IStatisticsSender> m_sender;
};

// Follows two complete sends: caller's values in the file, the question to the send checker, and
// the order of the entry traces.
TEST_F(Statistics, SendsOneJsonLinePerRecordWithTheCallersValues) {
    ASSERT_EQ(Send(9, 9, static_cast<zel::result_t>(0xA7B40001)), zel::sOk);
    ASSERT_EQ(Send(ProductUpdateEvent::EventInstallSuccess, ProductUpdateEvent::Success, zel::sOk), zel::sOk);

    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 2u);
    // The 9 here replaces the 3 stored in m_info; category and code replace 4 and 5 in the same
    // way, while machineId, partnerName and osBits come from m_info.
    EXPECT_EQ(lines[0]["eventType"], 9);
    EXPECT_EQ(lines[0]["errorCategory"], 9);
    // The code is written as an unsigned number, so one with the top bit set doesn't turn
    // negative.
    EXPECT_EQ(lines[0]["errorCode"], 0xA7B40001u);
    EXPECT_EQ(lines[0]["machineId"], "machine-1");
    // The UTF-16 name arrives in the file as UTF-8: U+00E9 becomes the bytes c3 a9.
    EXPECT_EQ(lines[0]["partnerName"], "Partner \xc3\xa9");
    EXPECT_EQ(lines[0]["osBits"], 64);
    EXPECT_EQ(lines[1]["eventType"], 4);
    EXPECT_EQ(lines[1]["errorCategory"], 0);
    EXPECT_EQ(lines[1]["errorCode"], 0);

    // The trace prints the code in decimal: 0xA7B40001 is 2813591553.
    EXPECT_TRUE(Traced(
        700, "Send tfu statistics. type:EventProcessCompleted category:UnknownError errorCode:2813591553"));
    // The checker is asked once per send, with the id of ProductUpdateEvent's descriptor as
    // lowercase hex text.
    EXPECT_EQ(m_services.sendChecker->Asked(), (std::vector<std::u16string>{u"0x701e6b9a", u"0x701e6b9a"}));
    std::vector<std::string> entries;
    for (const auto& r : m_host.records->Records())
        if (r.level == 800) entries.push_back(r.text);
    // Each send runs Send, then the once-sender's Send, then its Initialize. The second send
    // repeats all three, so initialization of the once-sender is not carried over from the first.
    EXPECT_EQ(entries,
              (std::vector<std::string>{
                  "vq::service::tfu::StatisticsSender::Send", "vq::service::tfu::OnceStatisticsSender::Send",
                  "vq::service::tfu::OnceStatisticsSender::Initialize",
                  "vq::service::tfu::StatisticsSender::Send", "vq::service::tfu::OnceStatisticsSender::Send",
                  "vq::service::tfu::OnceStatisticsSender::Initialize"}));
    EXPECT_TRUE(m_host.records->Find("failed").empty());
}

// 11 and 14 are the first values past the two name tables. Only the traced names are affected; the
// numbers in the file stay as given.
TEST_F(Statistics, ValuesOutsideTheTablesAreSentUnchangedAndTracedAsUndefined) {
    ASSERT_EQ(Send(11, 14, static_cast<zel::result_t>(0x80000001)), zel::sOk);
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["eventType"], 11);
    EXPECT_EQ(lines[0]["errorCategory"], 14);
    EXPECT_EQ(lines[0]["errorCode"], 0x80000001u);
    EXPECT_TRUE(Traced(700, "Send tfu statistics. type:Undefined category:Undefined errorCode:2147483649"));
}

// Only sOk permits sending. SendStatistics turns any other answer into sFalse, whether it is
// sFalse, another success such as 7, or a failure. The sender asked directly also turns 7 into
// sFalse, but returns a failure unchanged.
TEST_F(Statistics, DisabledStatisticsReturnOneWithoutFillingOrSending) {
    struct Case {
        zel::result_t allowed;
        zel::result_t senderResult; // the sender asked directly
    };
    const Case cases[] = {
        {zel::sFalse, zel::sFalse}, {7, zel::sFalse}, {zel::eAccessDenied, zel::eAccessDenied}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allowed);
        m_host.records->Clear();
        m_services.infoProvider->SetAllowed(c.allowed);
        EXPECT_EQ(Send(9, 0, zel::sOk), zel::sFalse);
        EXPECT_TRUE(Traced(700, "TFU statistics disabled"));
        // Permission is asked first, so no work goes into filling a record that won't be sent.
        EXPECT_EQ(m_services.infoProvider->FillInfoCalls(), 0u);

        m_host.records->Clear();
        EXPECT_EQ(m_sender->Send(ProductUpdateEvent{}), c.senderResult);
        // The "disabled" trace belongs to the sFalse outcome only; a failed permission query must
        // not be reported as disabled statistics.
        EXPECT_EQ(Traced(700, "TFU statistics disabled"), c.senderResult == zel::sFalse);
        // The refusal comes before the once-sender is initialized, so the checker is not reached.
        EXPECT_TRUE(m_services.sendChecker->Asked().empty());
    }
    EXPECT_TRUE(Lines().empty());
}

// Breaks the steps of SendStatistics one at a time. Each must return its own code, leave an error
// record with the failed expression, and write nothing.
TEST_F(Statistics, EachFailureOfSendStatisticsIsTracedAndReturned) {
    struct Case {
        const char* name;
        std::function<void(Statistics&)> arrange;
        zel::result_t code;
        std::string expression;
    };
    const Case cases[] = {
        {"no information provider",
         [](Statistics& t) {
             // FailInterface lets the case choose the lookup's code, here eNotFound. Replacing an
             // interface with null, as a later case does, gives eNoInterface instead.
             t.m_host.locator->FailInterface(bl::statistics::IStatisticsInfoProvider::IID, zel::eNotFound);
         },
         zel::eNotFound, "zel::GetInterface(sl, statisticsInfoProvider.Ref())"},
        {"FillInfo fails",
         [](Statistics& t) { t.m_services.infoProvider->SetFillResult(zel::eAccessDenied); },
         zel::eAccessDenied, "statisticsInfoProvider->FillInfo(updateEvent)"},
        {"no statistics sender",
         [](Statistics& t) { t.m_host.locator->Replace(IStatisticsSender::IID, nullptr); }, zel::eNoInterface,
         "zel::GetInterface(sl, statisticsSender.Ref())"},
        {"the record sender fails",
         [](Statistics& t) { t.m_services.recordSender->SetResult(zel::eOutOfSpace); }, zel::eOutOfSpace,
         "statisticsSender->Send(updateEvent)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Arrangements are not undone, so each case starts from a fresh host.
        Reset();
        c.arrange(*this);
        // The overall result is only data for the record. No case expects eUnexpected, so a
        // function that returned its argument would fail here.
        EXPECT_EQ(Send(9, 9, zel::eUnexpected), c.code);
        ExpectChecks({"source/services/tfu/statistics_helpers.cpp:",
                      "(" + c.expression + "),(ZEL_SUCCEEDED(_result)) failed: result = " + Hex(c.code)});
        EXPECT_TRUE(Lines().empty());
    }
}

// A failure inside the sender passes through several checks, each leaving its own error record.
// With no send checker, the lookup, Initialize and the once-sender's Send are all traced with the
// same code, so the fragments list the whole chain.
TEST_F(Statistics, EachFailureOfTheSenderIsTracedAndReturned) {
    using C = Statistics;
    struct Case {
        const char* name;
        std::function<void(Statistics&)> arrange;
        zel::result_t code;
        std::vector<std::string> fragments;
    };
    // A check's own message follows this text without a separator, which is why the fragments join
    // them directly.
    const std::string missing = "result = 0x80000001 (Interface not supported)";
    const Case cases[] = {
        {"no information provider",
         [](C& t) { t.m_host.locator->Replace(bl::statistics::IStatisticsInfoProvider::IID, nullptr); },
         zel::eNoInterface,
         {"(zel::GetInterface(GetServiceLocator(), m_statisticsInfoProvider.Ref())),(ZEL_SUCCEEDED(_result)) "
          "failed: " +
              missing + "Unable to get IStatisticsInfoProvider. ",
          "(InitializeIfNeeded()),(ZEL_SUCCEEDED(_result)) failed: " + missing}},
        {"IsAllowed fails",
         [](C& t) { t.m_services.infoProvider->SetAllowed(zel::eAccessDenied); },
         zel::eAccessDenied,
         {"(resultAllow),(ZEL_SUCCEEDED(_result)) failed: result = 0x80000045"}},
        {"no send checker",
         [](C& t) { t.m_host.locator->Replace(bl::statistics::IStatisticsSendChecker::IID, nullptr); },
         zel::eNoInterface,
         {missing + "Unable to get IStatisticsSendChecker. 0x80000001 (Interface not supported)",
          "(Initialize()),(ZEL_SUCCEEDED(_result)) failed: " + missing,
          "(onceSender->Send(updateEvent)),(ZEL_SUCCEEDED(_result)) failed: " + missing}},
        {"NeedToSend fails",
         [](C& t) { t.m_services.sendChecker->SetResult(zel::eAccessDenied); },
         zel::eAccessDenied,
         {" NeedToSend failed for '0x701e6b9a'. 0x80000045", "(Initialize()),(ZEL_SUCCEEDED(_result))"}},
        {"the checker hands out no sender",
         [](C& t) { t.m_services.sendChecker->SetDefaultSender(nullptr); },
         static_cast<zel::result_t>(0x8000006B),
         {"(!!m_statisticsSender),(bool) failed: result = falsenot initialized sender",
          "(onceSender->Send(updateEvent)),(ZEL_SUCCEEDED(_result)) failed: result = 0x8000006b"}},
        {"the record sender fails",
         [](C& t) { t.m_services.recordSender->SetResult(zel::eOutOfSpace); },
         zel::eOutOfSpace,
         {"source/services/tfu/statistics_sender.cpp:",
          "(onceSender->Send(updateEvent)),(ZEL_SUCCEEDED(_result)) failed: result = 0x80000062"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        c.arrange(*this);
        EXPECT_EQ(m_sender->Send(ProductUpdateEvent{}), c.code);
        ExpectChecks(c.fragments);
        EXPECT_TRUE(Lines().empty());
    }
}

TEST_F(Statistics, TheInformationProviderIsFetchedOnceAndKept) {
    ASSERT_EQ(m_sender->Send(ProductUpdateEvent{}), zel::sOk);
    // With the provider gone from the locator, the next send can succeed only through the pointer
    // the sender kept.
    m_host.locator->Replace(bl::statistics::IStatisticsInfoProvider::IID, nullptr);
    EXPECT_EQ(m_sender->Send(ProductUpdateEvent{}), zel::sOk);
    EXPECT_EQ(m_host.locator->LookupCount(bl::statistics::IStatisticsInfoProvider::IID), 1u);
    // Only the provider is kept, not its answer: permission is asked again on each send, so a
    // change takes effect at once.
    EXPECT_EQ(m_services.infoProvider->IsAllowedCalls(), 2u);
    EXPECT_EQ(Lines().size(), 2u);
}

// Four threads with eight sends each share one sender and one file, which must end up with 32
// separate lines.
TEST_F(Statistics, ConcurrentSendsEachWriteOneWholeLine) {
    constexpr int kThreads = 4;
    constexpr int kSends = 8;
    std::vector<std::thread> threads;
    // One slot per thread, so the counters need no lock.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            ProductUpdateEvent event;
            event.eventType = static_cast<std::uint32_t>(t);
            for (int i = 0; i < kSends; ++i)
                if (m_sender->Send(event) != zel::sOk) ++failures[t];
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    const auto lines = Lines(); // each line parses on its own
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kSends));
    // The first sends may race to fetch the provider, yet the lookup must happen once in total.
    EXPECT_EQ(m_host.locator->LookupCount(bl::statistics::IStatisticsInfoProvider::IID), 1u);
}

// The once-sender takes its record sender on the first Send and refuses the second because it
// already holds one. The refused call returns eAlreadyExists and writes no line.
TEST_F(Statistics, AOnceSenderSendsOnlyOnce) {
    // Attach takes over the reference that TryCreate returns.
    auto once = zel::ComPtr<OnceStatisticsSender>::Attach(
        zel::detail::ObjectImpl<OnceStatisticsSender>::TryCreate(m_host.Locator(), m_host.tracer.Get()));
    ASSERT_TRUE(once);
    EXPECT_EQ(once->Send(ProductUpdateEvent{}), zel::sOk);
    EXPECT_EQ(once->Send(ProductUpdateEvent{}), zel::eAlreadyExists);
    ExpectChecks({"(!m_statisticsSender),(bool) failed: result = falsealready initialized"});
    EXPECT_EQ(Lines().size(), 1u);
}

// Answers success without a descriptor.
class EmptyMetaInfoProvider final : public vq::host::HostObject<zel::IMetaInfoProvider> {
public:
    zel::result_t ZEL_CALL GetMetaInfo(zel::types::serid_t,
                                       const zel::SerObjDescriptor** descriptor) override {
        *descriptor = nullptr;
        return zel::sOk;
    }
};

// The steps build on each other: built-in descriptor given, none registered, one registered, a
// provider that answers null, and no provider.
TEST_F(Statistics, WithoutABuiltInDescriptorTheHostsRegisteredOneIsUsed) {
    const zel::SerObjDescriptor* builtIn = zel::SerObjDescriptorImpl<ProductUpdateEvent>::GetDescriptor();
    auto once = zel::ComPtr<OnceStatisticsSender>::Attach(
        zel::detail::ObjectImpl<OnceStatisticsSender>::TryCreate(m_host.Locator(), m_host.tracer.Get()));
    ASSERT_TRUE(once);
    const zel::SerObjDescriptor* sd = nullptr;

    EXPECT_EQ(once->GetEventDescriptor(builtIn, &sd), zel::sOk);
    EXPECT_EQ(sd, builtIn);
    // A built-in descriptor is returned directly, without a lookup of the host's provider.
    EXPECT_EQ(m_host.locator->LookupCount(zel::IMetaInfoProvider::IID), 0u);

    // Without a built-in descriptor the provider is asked, and its code is returned when it knows
    // none for this event.
    EXPECT_EQ(once->GetEventDescriptor(nullptr, &sd), zel::eMetaInfoNotFound);
    ExpectChecks({"(metaInfoProvider->GetMetaInfo("});

    ASSERT_EQ(m_services.metaInfoProvider->Descriptors().Register(builtIn), zel::sOk);
    EXPECT_EQ(once->GetEventDescriptor(nullptr, &sd), zel::sOk);
    EXPECT_EQ(sd, builtIn);

    m_host.locator->Replace(zel::IMetaInfoProvider::IID, vq::host::MakeObject<EmptyMetaInfoProvider>().Get());
    // Success from the provider is not enough: a null descriptor becomes eUnexpected, so callers
    // that see sOk can use the pointer.
    EXPECT_EQ(once->GetEventDescriptor(nullptr, &sd), zel::eUnexpected);
    ExpectChecks({"(!!sd),(bool) failed: result = falsenot initialized serialize descriptor"});

    m_host.locator->Replace(zel::IMetaInfoProvider::IID, nullptr);
    EXPECT_EQ(once->GetEventDescriptor(nullptr, &sd), zel::eNoInterface);
    ExpectChecks(
        {"(zel::GetInterface(GetServiceLocator(), metaInfoProvider.Ref())),(ZEL_SUCCEEDED(_result))"});
}

} // namespace
