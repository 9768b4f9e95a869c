// Statistics records through a power cut: the outbox in the store commits a record with the
// process's end and delivers it to the file exactly once; the positioned write that delivery
// relies on repairs what a cut append left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "bl/product_update/product_update_event.h"
#include "host/core/durable_file.h"
#include "host/core/standard_host.h"
#include "host/core/statistics/statistics_services.h"
#include "host/core/storage/store.h"
#include "host/store_test_support.h"

namespace {

using store_test::ReadFileBytes;
using store_test::ScratchDir;
using store_test::WriteFileBytes;

// The text written is the same 8 bytes in each case; what varies is what the file holds
// beforehand. Whatever that is, the call must succeed and leave the bytes before the offset, then
// the text, then nothing.
TEST(DurableFile, WriteAtLeavesTheTextWholeAtItsOffset) {
    struct Case {
        const char* name;
        std::string before;
        std::uint64_t offset;
        std::string after;
    };
    // In the zeros case the file already has its final length, 2 + 8 = 10 bytes, so length alone
    // cannot show that the record is there. In the last case the old tail is 9 bytes, one more
    // than the text, so the file has to shrink from 11 bytes to 10.
    const Case cases[] = {
        {"new file", "", 0, "{\"a\":1}\n"},
        {"appended", "x\n", 2, "x\n{\"a\":1}\n"},
        {"already there whole", "x\n{\"a\":1}\n", 2, "x\n{\"a\":1}\n"},
        {"torn by a cut", "x\n{\"a", 2, "x\n{\"a\":1}\n"},
        {"zeros a cut left", std::string("x\n") + std::string(8, '\0'), 2, "x\n{\"a\":1}\n"},
        {"something else after the offset", "x\n{\"b\":22}\n", 2, "x\n{\"a\":1}\n"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const std::string path = dir.File("records.jsonl");
        // All cases share one path, so the result of the case before must not become the start of
        // this one.
        std::remove(path.c_str());
        // The first case needs a file that does not exist, which is a different start from an
        // existing empty one.
        if (std::string(c.name) != "new file") WriteFileBytes(path, c.before);
        std::string error;
        EXPECT_TRUE(vq::host::durable::WriteAtDurably(path, c.offset, "{\"a\":1}\n", &error))
            << c.name << error;
        EXPECT_EQ(ReadFileBytes(path), c.after) << c.name;
    }
}

#if VQ_HOST_HAS_SQLITE

// Start and the test that edits the outbox by hand must open the store with the same key, or the
// edit would land in a storage the sender does not read.
constexpr std::uint32_t kOutboxKey = 0x0b0b0b0b;

// The directory and file belong to the fixture while a Run belongs to a scope in the test. Ending
// that scope and calling Start again therefore plays a restart over the same state.db and
// statistics file.
class StatisticsOutbox : public ::testing::Test {
protected:
    // A host as zelhost has it after a start: the store opened, the sender using its outbox.
    struct Run {
        // Members are destroyed in reverse order, so the statistics services go first, then the
        // store, then the host.
        vq::host::StandardHost host = vq::host::MakeStandardHost();
        zel::ComPtr<vq::host::PersistentDataStore> store;
        vq::host::StatisticsServices statistics;
    };

    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    std::unique_ptr<Run> Start() {
        auto run = std::make_unique<Run>();
        EXPECT_EQ(vq::host::OpenSqliteStore(m_dir.File("state.db"), {}, &run->store), zel::sOk);
        run->statistics = vq::host::RegisterStatisticsServices(*run->host.locator, {m_file});
        zel::ComPtr<zel::IPersistentStorage> outbox;
        EXPECT_EQ(run->store->GetStorage(kOutboxKey, outbox.Ref()), zel::sOk);
        run->statistics.recordSender->UseOutbox(outbox);
        return run;
    }

    // The code is what tells one record from another in the file; the event type is the same for
    // all of them.
    static zel::result_t Send(Run& run, std::uint32_t code) {
        bl::product_update::ProductUpdateEvent event;
        event.eventType = 9;
        event.errorCode = code;
        return run.statistics.recordSender->Send(
            {&event, zel::SerObjDescriptorImpl<bl::product_update::ProductUpdateEvent>::GetDescriptor(),
             nullptr});
    }

    // Counts newlines, so a last line torn before its newline does not count as a record.
    std::size_t Lines() const {
        const std::string text = ReadFileBytes(m_file);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    // Must stay declared before m_file, whose initializer calls it.
    ScratchDir m_dir;
    std::string m_file = m_dir.File("statistics.jsonl");
};

TEST_F(StatisticsOutbox, ARecordWaitsForTheStoresFlushAndIsDeliveredOnce) {
    auto run = Start();
    ASSERT_EQ(Send(*run, 1), zel::sOk);
    EXPECT_EQ(Lines(), 0u) << "a record reaches the file only after the store holds the process's end";
    // Flush comes before Deliver here because a record not yet committed to the store must not
    // reach the file.
    ASSERT_EQ(run->store->Flush(), zel::sOk);
    ASSERT_EQ(run->statistics.recordSender->Deliver(), zel::sOk);
    ASSERT_EQ(Send(*run, 2), zel::sOk);
    ASSERT_EQ(run->store->Flush(), zel::sOk);
    ASSERT_EQ(run->statistics.recordSender->Deliver(), zel::sOk);
    // Nothing was sent since the last delivery, so this one must add no line: the count below
    // stays at 2, not 3.
    ASSERT_EQ(run->statistics.recordSender->Deliver(), zel::sOk);
    const std::string text = ReadFileBytes(m_file);
    EXPECT_EQ(Lines(), 2u) << text;
    // If the first record were missing, find would return npos, the largest value, and the
    // comparison would fail.
    EXPECT_LT(text.find("\"errorCode\":1"), text.find("\"errorCode\":2")) << "in the order they were sent";
}

TEST_F(StatisticsOutbox, ACutDecidesTogetherWithTheStoredEnd) {
    {
        // Cut before the store's flush: the process's end is not stored, nor is its record.
        auto run = Start();
        ASSERT_EQ(Send(*run, 1), zel::sOk);
    }
    {
        // Cut after the flush, before delivery: the next start delivers it.
        auto run = Start();
        // Record 1 was sent but never flushed, so this second start finds nothing to deliver.
        ASSERT_EQ(run->statistics.recordSender->Deliver(), zel::sOk);
        EXPECT_EQ(Lines(), 0u);
        ASSERT_EQ(Send(*run, 2), zel::sOk);
        // The scope ends here without a delivery, which leaves record 2 in the store alone.
        ASSERT_EQ(run->store->Flush(), zel::sOk);
    }
    auto run = Start();
    ASSERT_EQ(run->statistics.recordSender->Deliver(), zel::sOk);
    EXPECT_EQ(Lines(), 1u);
    EXPECT_NE(ReadFileBytes(m_file).find("\"errorCode\":2"), std::string::npos);
}

TEST_F(StatisticsOutbox, ADeliveryCutAfterItsWriteIsNotRepeated) {
    // A cut after the record reached the file (whole, or torn) but before the outbox let go of it.
    for (const bool torn : {false, true}) {
        // Both the file and the store are cleared so the torn pass does not inherit the record of
        // the whole pass. The run of that pass has already gone out of scope.
        std::remove(m_file.c_str());
        std::remove(m_dir.File("state.db").c_str());
        std::string line;
        {
            auto run = Start();
            ASSERT_EQ(Send(*run, 7), zel::sOk);
            ASSERT_EQ(run->store->Flush(), zel::sOk);
            ASSERT_EQ(run->statistics.recordSender->Deliver(), zel::sOk);
            // One delivery into a new file, so these bytes are exactly what the file must hold
            // after the repeated delivery too.
            line = ReadFileBytes(m_file);
            // Put the outbox back as the cut left it: the record still there, its offset stored.
            ASSERT_EQ(Send(*run, 7), zel::sOk);
            zel::ComPtr<zel::IPersistentStorage> outbox;
            ASSERT_EQ(run->store->GetStorage(kOutboxKey, outbox.Ref()), zel::sOk);
            std::uint32_t count = 0;
            ASSERT_EQ(outbox->GetValueCount(&count), zel::sOk);
            std::string name;
            // Looks for the record just sent by its value name, which starts with 'r'; the outbox
            // may hold other values as well.
            for (std::uint32_t i = 0; i < count; ++i) {
                char buffer[32];
                // Passed by pointer, so it is set to the full buffer size again for each name.
                std::uint32_t size = sizeof buffer;
                ASSERT_EQ(outbox->GetValueNameAt(i, buffer, &size), zel::sOk);
                if (buffer[0] == 'r') name = buffer;
            }
            ASSERT_FALSE(name.empty());
            // The file was removed at the start of this pass, so the delivered line begins at
            // offset 0.
            std::uint64_t offset = 0;
            const auto holder = zel::storage::ByRef(zel::storage::kTypeUInt64, &offset);
            // The offset is kept under the record's own name with "at" in front.
            ASSERT_EQ(outbox->SetValue(("at" + name).c_str(), &holder, 0), zel::sOk);
            // Commits the record together with its offset, so the next start sees both.
            ASSERT_EQ(run->store->Flush(), zel::sOk);
        }
        // The first half has no newline, as when the cut falls in the middle of the write.
        if (torn) WriteFileBytes(m_file, line.substr(0, line.size() / 2));
        auto run = Start();
        ASSERT_EQ(run->statistics.recordSender->Deliver(), zel::sOk);
        // A delivery that appended would leave the line twice, or half a line followed by a whole
        // one; writing at the stored offset gives the single line in both passes.
        EXPECT_EQ(ReadFileBytes(m_file), line) << (torn ? "torn" : "whole");
    }
}

#endif

} // namespace
