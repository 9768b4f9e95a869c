// The reference updater the starter's configuration comes through: which index components apply
// to a task's filter, the per-file status it reports, overlapped sources and failures.
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/core/http/test_server.h"
#include "host/core/updater/updater.h"
#include "host/store_test_support.h"
#include "zel/system/utf.h"

namespace {

using vq::host::MakeObject;
using vq::host::http::Route;
using vq::host::updates::Updater;
using vq::host::updates::UpdaterConfig;
using zel::ComPtr;
using zel::result_t;

// Each callback becomes one string, so a test can compare the whole course of a run, order
// included, with a list of strings. The lock covers both the adding and the taking, so the
// callbacks need not come on the thread that reads the events.
class RecordingSink final : public vq::host::HostObject<updater::IUpdateProcessEvents> {
public:
    result_t ZEL_CALL OnUpdateStarted() override { return Add("started"); }
    // The text is the component id followed by " name=status" for each file, as in "C f=1". A
    // component without files gives the id alone.
    result_t ZEL_CALL OnComponentUpdated(const updater::UpdateInfo& info) override {
        std::string text = zel::system::Utf16ToUtf8(info.component.view());
        for (const updater::FileInfo& file : info.files)
            text += " " + zel::system::Utf16ToUtf8(file.filename.view()) + "=" + std::to_string(file.status);
        return Add(text);
    }
    result_t ZEL_CALL OnUpdateFinished() override { return Add("finished"); }

    // Taking also empties the list, so each call returns only the events since the one before, and
    // a test can check several runs in turn.
    std::vector<std::string> Take() {
        std::lock_guard guard(m_lock);
        return std::exchange(m_events, {});
    }

private:
    // The sink accepts every event, so an error result of a run never stems from it.
    result_t Add(std::string event) {
        std::lock_guard guard(m_lock);
        m_events.push_back(std::move(event));
        return zel::sOk;
    }
    std::mutex m_lock;
    std::vector<std::string> m_events;
};

Route Answer(std::string body, int status = 200) {
    Route route;
    route.status = status;
    route.body = std::move(body);
    return route;
}

class HostUpdater : public ::testing::Test {
protected:
    HostUpdater() {
        UpdaterConfig config;
        config.trust.allowUnsigned = true; // these servers serve unsigned indexes
        config.indexUrl = m_server.Url("/index.json");
        config.folder = m_dir.path() / "target";
        m_updater = MakeObject<Updater>(config);
        EXPECT_EQ(m_updater->Subscribe(m_sink.Get()), zel::sOk);
    }
    ~HostUpdater() override { EXPECT_EQ(m_updater->Unsubscribe(m_sink.Get()), zel::sOk); }

    // Every call creates a new task on the same updater. An empty overlap leaves the configured
    // index in use; otherwise the given address has to be set on the task before it runs.
    result_t Run(std::u16string_view filter, std::u16string_view overlap = u"") {
        updater::UpdateTaskParameters parameters;
        parameters.filter.assign(filter);
        ComPtr<updater::IUpdateTask> task;
        EXPECT_EQ(m_updater->CreateUpdateTask(parameters, task.Ref()), zel::sOk);
        if (!overlap.empty()) {
            ComPtr<updater::ISettingsOverlapper> overlapper;
            EXPECT_EQ(task.QueryInterface(overlapper.Ref()), zel::sOk);
            zel::types::vector_t<updater::UpdateSource> sources;
            sources.emplace_back().url.assign(overlap);
            EXPECT_EQ(overlapper->OverlapSources(sources), zel::sOk);
        }
        return task->Run(0);
    }

    std::string Target(const std::string& relative) const {
        return store_test::ReadFileBytes((m_dir.path() / "target" / relative).string());
    }

    // The updater is declared after the folder and the server, so it is destroyed before the two
    // things it works on.
    store_test::ScratchDir m_dir;
    vq::host::http::TestServer m_server;
    ComPtr<Updater> m_updater;
    ComPtr<RecordingSink> m_sink = MakeObject<RecordingSink>();
};

TEST_F(HostUpdater, AppliesComponentsByFilterAndReportsWhichFilesChanged) {
    const nlohmann::json index = {
        {"components",
         {{{"id", "TfuConfig"},
           {"filter", {{"App", "Product*"}, {"OS", {"win10", "linux"}}, {"Target", "a:b"}}},
           {"files",
            {{{"name", "upgrade.xml"}, {"url", "files/upgrade.xml"}},
             {{"name", "notes.txt"}, {"url", "/files/notes.txt"}, {"path", "docs"}}}}},
          {{"id", "TfuConfig"}, {"filter", {{"Lang", "fr-FR"}}}, {"files", nlohmann::json::array()}},
          {{"id", "TfuConfig"}, {"filter", {{"Region", "EU"}}}, {"files", nlohmann::json::array()}},
          {{"id", "Other"}, {"files", nlohmann::json::array()}},
          {{"id", "Extra"}, {"files", nlohmann::json::array()}}}}};
    m_server.Get("/index.json", Answer(index.dump()));
    m_server.Get("/files/upgrade.xml", Answer("config 1"));
    m_server.Get("/files/notes.txt", Answer("notes"));
    // Colons separate the fields, yet the value "a:b" contains one too, so the updater cannot
    // simply split at every colon. ComponentID holds a list separated by semicolons, and its
    // lower-case id still selects TfuConfig.
    const std::u16string filter =
        u"ComponentID=tfuconfig;Extra:App=PRODUCT 1.0.0.0:Lang=en-US:Target=a:b:OS=linux";

    ASSERT_EQ(Run(filter), zel::sOk);
    EXPECT_EQ(m_sink->Take(), (std::vector<std::string>{"started", "TfuConfig upgrade.xml=1 notes.txt=1",
                                                        "Extra", "finished"}));
    EXPECT_EQ(Target("upgrade.xml"), "config 1");
    EXPECT_EQ(Target("docs/notes.txt"), "notes");

    // The same content again gives status 0 for both files. The component is still reported, so a
    // listener has to look at the status to learn whether anything changed.
    ASSERT_EQ(Run(filter), zel::sOk);
    EXPECT_EQ(m_sink->Take()[1], "TfuConfig upgrade.xml=0 notes.txt=0");

    // Only the file whose content differs goes back to status 1.
    m_server.Get("/files/upgrade.xml", Answer("config 2"));
    ASSERT_EQ(Run(filter), zel::sOk);
    EXPECT_EQ(m_sink->Take()[1], "TfuConfig upgrade.xml=1 notes.txt=0");
    EXPECT_EQ(Target("upgrade.xml"), "config 2");
    // Without this header a cache on the way could answer with an old index or file, and a changed
    // configuration would go unnoticed.
    for (const auto& request : m_server.Requests()) EXPECT_EQ(request.Header("Cache-Control"), "no-cache");
}

TEST_F(HostUpdater, OverlappedSourceReplacesTheConfiguredIndex) {
    // The configured index answers 404, so the run can succeed only through the overlapped source.
    // The relative "f.bin" is then resolved against that source's own address, giving
    // /mirror/f.bin.
    m_server.Get("/index.json", Answer("", 404));
    m_server.Get("/mirror/list.json",
                 Answer(R"({"components":[{"id":"C","files":[{"name":"f","url":"f.bin"}]}]})"));
    m_server.Get("/mirror/f.bin", Answer("mirrored"));
    ASSERT_EQ(Run(u"ComponentID=C", zel::system::Utf8ToUtf16(m_server.Url("/mirror/list.json"))), zel::sOk);
    EXPECT_EQ(m_sink->Take(), (std::vector<std::string>{"started", "C f=1", "finished"}));
    EXPECT_EQ(Target("f"), "mirrored");
}

TEST_F(HostUpdater, FailuresEndTheRunAfterTheComponentsDoneSoFar) {
    struct Case {
        const char* name;
        std::string index;
        result_t expected;
        std::vector<std::string> events;
    };
    const std::string good = R"({"id":"A","files":[{"name":"a","url":"a"}]})";
    // Even a run that fails on its index sends both "started" and "finished", so the error shows
    // only in the result. In the third case A is complete before B fails, so A stays reported and
    // B is not. In the last case "../.." leads from the target to the folder above the scratch
    // folder and is refused.
    const Case cases[] = {
        {"index missing", "", zel::eFileNotFound, {"started", "finished"}},
        {"index not JSON", "{components", zel::eSyntaxError, {"started", "finished"}},
        {"file missing",
         R"({"components":[)" + good + R"(,{"id":"B","files":[{"name":"b","url":"missing"}]}]})",
         zel::eFileNotFound,
         {"started", "A a=1", "finished"}},
        {"file outside the folder",
         R"({"components":[{"id":"B","files":[{"name":"b","url":"a","path":"../.."}]}]})",
         zel::eInvalidArgument,
         {"started", "finished"}},
    };
    m_server.Get("/a", Answer("a"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty index text in the table stands for a server that answers 404.
        if (c.index.empty())
            m_server.Get("/index.json", Answer("", 404));
        else
            m_server.Get("/index.json", Answer(c.index));
        // A file left by an earlier case would be reported as "a=0" where "a=1" is expected.
        std::filesystem::remove_all(m_dir.path() / "target");
        EXPECT_EQ(Run(u"ComponentID=A;B"), c.expected);
        EXPECT_EQ(m_sink->Take(), c.events);
    }
    // This is where "../.." would have put the file, so the refusal is checked on the disk as well
    // as by the result.
    EXPECT_FALSE(std::filesystem::exists(m_dir.path().parent_path() / "b"));
}

// Stop ends the fetch under way at once (the server would hold it for ever) and no file after it
// is asked for; the task says it was stopped.
TEST_F(HostUpdater, StopEndsTheFetchUnderWayAndFetchesNothingAfterIt) {
    const auto gate = m_server.MakeGate();
    m_server.Get("/index.json", Answer(R"({"components":[{"id":"C","files":[{"name":"a","url":"a"},
                                          {"name":"held","url":"held"},{"name":"c","url":"c"}]}]})"));
    m_server.Get("/a", Answer("a"));
    Route held = Answer("late");
    held.gate = gate;
    m_server.Get("/held", held);
    m_server.Get("/c", Answer("c"));
    result_t result = zel::sOk;
    // Run blocks until the task ends, so it needs a thread of its own. The result is read only
    // after the join, which makes the plain variable enough.
    std::thread run([&] { result = Run(u"ComponentID=C"); });
    // Stop must come while the fetch of "held" is under way, so the test first waits until that
    // request has reached the server.
    ASSERT_TRUE(gate->WaitArrivals(1, 30000));
    m_updater->Stop();
    run.join();
    EXPECT_EQ(result, zel::eCancelled);
    EXPECT_EQ(m_updater->LastOutcome().problem, "stopped");
    // The file fetched before the stop stays on the disk, but its component was not finished and
    // so is not reported among the events below.
    EXPECT_EQ(Target("a"), "a");
    for (const auto& request : m_server.Requests()) EXPECT_NE(request.path, "/c");
    EXPECT_EQ(m_sink->Take(), (std::vector<std::string>{"started", "finished"}));
    // A stopped updater fetches nothing more.
    EXPECT_EQ(Run(u"ComponentID=C"), zel::eCancelled);
    // The gate opens only after all the checks, so the held answer cannot be what ended the fetch.
    gate->Open();
}

} // namespace
