#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/core/tracer.h"
#include "portable.h"

namespace {

using vq::host::MakeObject;
using vq::host::MemoryTraceSink;
using vq::host::Tracer;

// Each test gets its own tracer with threshold 700 and its own memory sink, so counters and
// records start from nothing. The sink is shared with the tracer, which lets a test read the
// records without asking the tracer for them.
class TracerTest : public ::testing::Test {
protected:
    zel::ComPtr<Tracer> tracer = MakeObject<Tracer>(700);
    std::shared_ptr<MemoryTraceSink> sink = std::make_shared<MemoryTraceSink>();
    void SetUp() override { tracer->AddSink(sink); }

    // Writes a whole record the way the library does.
    void Trace(std::int32_t level, const std::string& text) {
        // The assertions here leave only this helper when they fail, not the test that called it,
        // so the test's own checks on the sink must still notice a missing record.
        char* buffer = nullptr;
        ASSERT_EQ(tracer->GetRecordBuffer(level, &buffer, 512), zel::sOk);
        // The buffer holds exactly the 512 bytes asked for, so the length is checked before the
        // copy. No terminating zero is written, because SubmitRecord takes the length separately.
        ASSERT_LE(text.size(), 512u);
        std::memcpy(buffer, text.data(), text.size());
        ASSERT_EQ(tracer->SubmitRecord(buffer, static_cast<std::uint32_t>(text.size())), zel::sOk);
    }
};

TEST_F(TracerTest, GrantsLevelsUpToTheThreshold) {
    // A level is granted when it is not above the threshold and the threshold is not below it: 700
    // passes at 700, 701 does not. The rows hold three grants and four refusals, which the
    // counters at the end must match, so a new row changes those numbers too.
    struct Case {
        std::int32_t threshold;
        std::int32_t level;
        bool granted;
    } cases[] = {{700, 300, true},  {700, 700, true}, {700, 701, false}, {700, 800, false},
                 {300, 500, false}, {800, 800, true}, {0, 300, false}};
    for (const Case& c : cases) {
        tracer->SetLevel(c.threshold);
        // The pointer starts as something other than null, so the null check in the refused branch
        // proves that GetRecordBuffer cleared it and did not merely leave it alone.
        char* buffer = reinterpret_cast<char*>(this);
        const zel::result_t result = tracer->GetRecordBuffer(c.level, &buffer, 512);
        SCOPED_TRACE(testing::Message() << c.threshold << "/" << c.level);
        if (c.granted) {
            EXPECT_EQ(result, zel::sOk);
            ASSERT_NE(buffer, nullptr);
            // A granted record has to be submitted even when it has no text; otherwise it would
            // stay open and the OpenRecords check after the loop would fail.
            EXPECT_EQ(tracer->SubmitRecord(buffer, 0), zel::sOk);
        } else {
            EXPECT_NE(result, zel::sOk);
            EXPECT_EQ(buffer, nullptr);
        }
    }
    EXPECT_EQ(tracer->OpenRecords(), 0u);
    const auto counters = tracer->GetCounters();
    EXPECT_EQ(counters.granted, 3u);
    EXPECT_EQ(counters.refused, 4u);
}

TEST_F(TracerTest, RecordsReachTheSinkWithTheirLevel) {
    Trace(300, "vq::A::F: failed");
    Trace(700, "progress");
    const auto records = sink->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, 300);
    EXPECT_EQ(records[0].text, "vq::A::F: failed");
    EXPECT_EQ(records[1].level, 700);
    EXPECT_EQ(records[1].text, "progress");
    // Find matches a part of the text: "fail" is found inside "failed" and not in "progress".
    EXPECT_EQ(sink->Find("fail").size(), 1u);
}

TEST_F(TracerTest, GrowKeepsContentsAndSubmitsTheWholeText) {
    char* buffer = nullptr;
    ASSERT_EQ(tracer->GetRecordBuffer(300, &buffer, 512), zel::sOk);
    std::string expected(512, 'a');
    // A repeating alphabet makes shifted or partly copied contents visible, which a run of one
    // letter would hide.
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>('a' + i % 26);
    std::memcpy(buffer, expected.data(), 512);

    // The record grows from 512 to 1024 and then to 4096 bytes. Each round fills just the new
    // part, 512 bytes of '4' and then 3072 bytes of '6', the last digit of the size, so the next
    // grow must carry over everything written so far.
    for (std::uint32_t size : {1024u, 4096u}) {
        // A grow names its record by the buffer pointer passed in, and the same variable receives
        // the new buffer. The old pointer must not be used after a grow that succeeded.
        ASSERT_EQ(tracer->GetRecordBuffer(Tracer::kGrowLevel, &buffer, size), zel::sOk);
        ASSERT_NE(buffer, nullptr);
        ASSERT_EQ(std::string(buffer, expected.size()), expected) << size;
        const std::string more(size - expected.size(), static_cast<char>('0' + size % 10));
        std::memcpy(buffer + expected.size(), more.data(), more.size());
        expected += more;
    }
    ASSERT_EQ(tracer->SubmitRecord(buffer, 4096), zel::sOk);
    ASSERT_EQ(sink->Records().size(), 1u);
    EXPECT_EQ(sink->Records()[0].text, expected);
    EXPECT_EQ(sink->Records()[0].level, 300) << "a grown record keeps its level";
    EXPECT_EQ(tracer->GetCounters().grows, 2u);
}

TEST_F(TracerTest, RefusedGrowLeavesTheRecordOpenOnItsOldBuffer) {
    tracer->SetRefuseGrow(true);
    char* buffer = nullptr;
    ASSERT_EQ(tracer->GetRecordBuffer(300, &buffer, 512), zel::sOk);
    // The grow call may write to buffer, so the old address is kept aside to show that a refusal
    // leaves the caller's pointer as it was and still good for SubmitRecord.
    char* const original = buffer;
    EXPECT_TRUE(ZEL_FAILED(tracer->GetRecordBuffer(Tracer::kGrowLevel, &buffer, 2048)));
    EXPECT_EQ(buffer, original);
    // The library drops the text and submits the record empty.
    EXPECT_EQ(tracer->SubmitRecord(buffer, 0), zel::sOk);
    EXPECT_EQ(tracer->GetCounters().growsRefused, 1u);
    EXPECT_EQ(tracer->OpenRecords(), 0u);
}

TEST_F(TracerTest, ForeignBuffersAndOverlongLengthsAreRejected) {
    // This array never came from the tracer, so neither a grow nor a submit can match it to an
    // open record.
    char foreign[16] = {};
    char* pointer = foreign;
    EXPECT_EQ(tracer->GetRecordBuffer(Tracer::kGrowLevel, &pointer, 1024), zel::eInvalidArgument);
    EXPECT_EQ(tracer->SubmitRecord(foreign, 4), zel::eInvalidArgument);
    EXPECT_EQ(tracer->SubmitRecord(nullptr, 0), zel::eInvalidArgument);
    EXPECT_EQ(tracer->GetRecordBuffer(300, nullptr, 512), zel::eInvalidArgument);

    char* buffer = nullptr;
    ASSERT_EQ(tracer->GetRecordBuffer(300, &buffer, 512), zel::sOk);
    // Reading 513 bytes would run past the buffer: the record is dropped instead.
    EXPECT_EQ(tracer->SubmitRecord(buffer, 513), zel::eInvalidArgument);
    // The rejected submit still closes the record, so the caller must not submit it a second time
    // with a shorter length.
    EXPECT_EQ(tracer->OpenRecords(), 0u);
    EXPECT_TRUE(sink->Records().empty());
    EXPECT_EQ(tracer->GetCounters().invalidCalls, 4u);
}

TEST_F(TracerTest, ConcurrentRecordsFromManyThreadsArriveWhole) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                char* buffer = nullptr;
                // Failures inside a thread are not asserted here. A skipped record makes the total
                // after the join fall short of 2400, and that check fails instead.
                if (tracer->GetRecordBuffer(700, &buffer, 512) != zel::sOk) continue;
                // Every third record grows while others are being written.
                if (i % 3 == 0 && tracer->GetRecordBuffer(Tracer::kGrowLevel, &buffer, 2048) != zel::sOk)
                    continue;
                const std::string text = "t" + std::to_string(t) + "-" + std::to_string(i);
                std::memcpy(buffer, text.data(), text.size());
                tracer->SubmitRecord(buffer, static_cast<std::uint32_t>(text.size()));
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto records = sink->Records();
    ASSERT_EQ(records.size(), static_cast<std::size_t>(kThreads * kRecords));
    // Records of different threads may interleave in any way, so the next expected index is kept
    // for each thread separately.
    std::vector<int> next(kThreads, 0);
    for (const auto& record : records) {
        const auto dash = record.text.find('-');
        ASSERT_NE(dash, std::string::npos) << record.text;
        // For "t3-17" the dash is at 2, so the single character after the 't' gives thread 3, and
        // the text after the dash gives index 17.
        const int t = std::stoi(record.text.substr(1, dash - 1));
        // Each thread's records come in its own order.
        EXPECT_EQ(std::stoi(record.text.substr(dash + 1)), next[t]++) << record.text;
    }
    EXPECT_EQ(tracer->OpenRecords(), 0u);
}

// Refusals take no lock; they are still counted exactly while other threads are granted records.
TEST_F(TracerTest, RefusalsFromManyThreadsAreCountedExactly) {
    constexpr int kThreads = 8;
    constexpr int kRecords = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRecords; ++i) {
                char* buffer = nullptr;
                // 2000 is a multiple of 4, so each thread gets exactly 500 grants whatever its
                // offset t. Over eight threads that is 4000 grants, 12000 refusals and 16000
                // requests. The offset keeps the threads from being granted and refused in step.
                const bool grant = (i + t) % 4 == 0;
                if (tracer->GetRecordBuffer(grant ? 700 : 800, &buffer, 512) == zel::sOk)
                    tracer->SubmitRecord(buffer, 0);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto counters = tracer->GetCounters();
    EXPECT_EQ(counters.granted, static_cast<std::uint64_t>(kThreads * kRecords / 4));
    EXPECT_EQ(counters.refused, static_cast<std::uint64_t>(kThreads * kRecords * 3 / 4));
    EXPECT_EQ(counters.requests, static_cast<std::uint64_t>(kThreads * kRecords));
}

// The line ends are dropped, and a newline at the end of the file adds no empty last line. A file
// that cannot be opened gives an empty list, which then differs from the expected lines.
std::vector<std::string> ReadLines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TraceSinkTest, FileAndStreamSinksWriteOneLinePerRecordWithItsLevel) {
    const auto dir = vq_test::MakeTempFolder("vq_trace_");
    ASSERT_FALSE(dir.empty());
    const auto filePath = dir / "trace.log";
    const auto streamPath = dir / "stream.log";
    std::filesystem::remove(filePath);

    auto tracer = MakeObject<Tracer>(800);
    auto file = std::make_shared<vq::host::FileTraceSink>(filePath.string());
    ASSERT_TRUE(file->IsOpen());
    std::FILE* stream = std::fopen(streamPath.string().c_str(), "w");
    ASSERT_NE(stream, nullptr);
    tracer->AddSink(file);
    tracer->AddSink(std::make_shared<vq::host::StreamTraceSink>(stream));

    const std::string texts[] = {"first record", "Call stack:\n 0# vq!1f\n"};
    const std::int32_t levels[] = {700, 300};
    for (int i = 0; i < 2; ++i) {
        char* buffer = nullptr;
        ASSERT_EQ(tracer->GetRecordBuffer(levels[i], &buffer, 512), zel::sOk);
        std::memcpy(buffer, texts[i].data(), texts[i].size());
        ASSERT_EQ(tracer->SubmitRecord(buffer, static_cast<std::uint32_t>(texts[i].size())), zel::sOk);
    }
    // The test closes the stream itself, which flushes it before the file is read. The tracer
    // still holds the stream's sink, so nothing may be submitted after this point. The file sink
    // is still open when its file is read, so its lines must already have been written out.
    std::fclose(stream);

    // Only a record's first line carries the level. A further line is indented by four spaces in
    // its place, which with the space already in the text makes five before "0#", and the newline
    // at the end of the text adds no blank line.
    const std::vector<std::string> expected = {"700 first record", "300 Call stack:", "     0# vq!1f"};
    EXPECT_EQ(ReadLines(filePath), expected);
    EXPECT_EQ(ReadLines(streamPath), expected);
    // The tracer and the local variable both hold the file sink. Both let go before the folder is
    // removed, since some platforms refuse to delete a file that is still open.
    tracer = nullptr;
    file.reset();
    std::filesystem::remove_all(dir);
}

TEST(TraceSinkTest, UnopenableFileLeavesTheSinkClosed) {
    // The parent folder does not exist, so opening fails. The constructor does not throw; the
    // caller learns of the failure from IsOpen.
    vq::host::FileTraceSink sink("/nonexistent-dir-for-vq/trace.log");
    EXPECT_FALSE(sink.IsOpen());
    sink.Write(300, "dropped"); // must not crash
}

} // namespace
