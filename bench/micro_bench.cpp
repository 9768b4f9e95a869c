// In-process figures measured with Google Benchmark: a refused trace record, reference counting
// and interface queries, and one node read or write of the TFU configuration text. Each pair runs
// with repetitions in random interleaving, so both sides of a ratio see the same machine state;
// the figure uses the fastest repetition of each side.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_programs.h"
#include "bench/bench_support.h"
#include "host/core/host_object.h"
#include "host/core/standard_host.h"
#include "host/core/storage/serializer_services.h"
#include "host/core/tracer.h"
#include "source/services/tfu/updatable_settings_filter.h"
#include "vq/helpers/json_serializer.h"
#include "vq/services/tfu/state.h"
#include "vq/services/tfu/state_configuration_serialization.h"
#include "zel/rtl/object.h"
#include "zel/rtl/trace.h"

namespace vq::bench {

namespace {

// Other work on a shared machine only adds time: each figure takes the fastest repetition.
double Fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }
#define VQ_BENCHMARK(function) BENCHMARK(function)->ComputeStatistics("min", Fastest)

using vq::service::tfu::DistribInfo;
using vq::service::tfu::MigrationInfo;
using vq::service::tfu::RestartInfo;
using vq::service::tfu::RetryInfo;
using vq::service::tfu::RetryProcessingInfo;
using vq::service::tfu::StateConfiguration;
using vq::service::tfu::TryAgainInfo;
using vq::service::tfu::UpdaterInfo;

// ---------------------------------------------------------------------------------------------
// Trace records

// A tracer that only compares the level: the cheapest refusal a host can give.
class LevelTracer final : public vq::host::HostObject<zel::ITracer> {
public:
    explicit LevelTracer(std::int32_t level) : m_level(level) {}
    zel::result_t ZEL_CALL GetRecordBuffer(std::int32_t level, char** buffer, std::uint32_t size) override {
        *buffer = nullptr;
        if (level > m_level) return zel::sFalse;
        *buffer = static_cast<char*>(std::malloc(size));
        return *buffer ? zel::sOk : zel::eOutOfMemory;
    }
    zel::result_t ZEL_CALL SubmitRecord(char* buffer, std::uint32_t) override {
        std::free(buffer);
        return zel::sOk;
    }

private:
    std::int32_t m_level;
};

struct TraceFixture {
    zel::ComPtr<LevelTracer> level = vq::host::MakeObject<LevelTracer>(700);
    zel::ComPtr<vq::host::Tracer> host = vq::host::MakeObject<vq::host::Tracer>(700);
};

TraceFixture& Tracers() {
    static TraceFixture fixture;
    return fixture;
}

// The record the state machine writes before every wait, refused at level 800.
void ComposeRefused(benchmark::State& state, zel::ITracer* tracer) {
    const std::uint64_t duration = state.range(0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracer);
        ZEL_TRACE(tracer, zel::trace::kDetail) << "vq::service::tfu::StateMachine::CheckNotStopping"
                                               << " " << duration / 10'000 << " ms";
    }
}

void BM_TraceRefused_LevelTracer(benchmark::State& state) { ComposeRefused(state, Tracers().level.Get()); }
void BM_TraceRefused_HostTracer(benchmark::State& state) { ComposeRefused(state, Tracers().host.Get()); }

// The plain virtual call: the tracer's own refusal without a record around it.
void BM_VirtualCall_LevelTracer(benchmark::State& state) {
    zel::ITracer* tracer = Tracers().level.Get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(tracer);
        char* buffer = nullptr;
        benchmark::DoNotOptimize(tracer->GetRecordBuffer(zel::trace::kDetail, &buffer, 512));
        benchmark::DoNotOptimize(buffer);
    }
}

// The argument is the traced wait (an hour in file time units); it is not known at compile time.
VQ_BENCHMARK(BM_TraceRefused_LevelTracer)->Arg(36'000'000'000);
VQ_BENCHMARK(BM_TraceRefused_HostTracer)->Arg(36'000'000'000);
VQ_BENCHMARK(BM_VirtualCall_LevelTracer);

// ---------------------------------------------------------------------------------------------
// Reference counting and interface queries

struct IFirst : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e570001;
    virtual zel::result_t ZEL_CALL First() = 0;
};
struct ISecond : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e570002;
    virtual zel::result_t ZEL_CALL Second() = 0;
};
struct IThird : zel::IObject {
    static constexpr zel::iid_t IID = 0x7e570003;
    virtual zel::result_t ZEL_CALL Third() = 0;
};

// A class with three interfaces, as most library classes have a few.
class Counted : public IFirst, public ISecond, public IThird {
public:
    using Interfaces = zel::object::Ifaces<IFirst, ISecond, IThird>;
    zel::result_t ZEL_CALL First() override { return zel::sOk; }
    zel::result_t ZEL_CALL Second() override { return zel::sOk; }
    zel::result_t ZEL_CALL Third() override { return zel::sOk; }
};

struct Plain {
    int value = 0;
};

struct ObjectFixture {
    zel::ComPtr<IFirst> counted = zel::CreateRefCountedObject<Counted>();
    zel::ComPtr<IFirst> weak = zel::CreateWeakRefObject<Counted>();
    std::shared_ptr<Plain> shared = std::make_shared<Plain>();
};

ObjectFixture& Objects() {
    static ObjectFixture fixture;
    return fixture;
}

void CopyComPtr(benchmark::State& state, IFirst* object) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(object);
        zel::ComPtr<IFirst> copy(object); // AddRef, and Release when it goes
        benchmark::DoNotOptimize(copy);
    }
}

void BM_AddRefRelease_RefCounted(benchmark::State& state) { CopyComPtr(state, Objects().counted.Get()); }
void BM_AddRefRelease_WeakReferenceable(benchmark::State& state) { CopyComPtr(state, Objects().weak.Get()); }

void BM_QueryInterfaceRelease(benchmark::State& state) {
    IFirst* object = Objects().counted.Get();
    for (auto _ : state) {
        benchmark::DoNotOptimize(object);
        zel::ComPtr<IThird> third;
        benchmark::DoNotOptimize(object->QueryInterface(IThird::IID, third.RefVoid()));
        benchmark::DoNotOptimize(third);
    }
}

void BM_SharedPtrCopy(benchmark::State& state) {
    const std::shared_ptr<Plain>& shared = Objects().shared;
    for (auto _ : state) {
        std::shared_ptr<Plain> copy(shared);
        benchmark::DoNotOptimize(copy);
    }
}

VQ_BENCHMARK(BM_AddRefRelease_RefCounted);
VQ_BENCHMARK(BM_AddRefRelease_WeakReferenceable);
VQ_BENCHMARK(BM_QueryInterfaceRelease);
VQ_BENCHMARK(BM_SharedPtrCopy);

// ---------------------------------------------------------------------------------------------
// Node read and write on the TFU configuration text

constexpr std::uint64_t kLastAttempt = 133541212291230000ull + 0x146BF33E42C000ull;

struct NodeFixture {
    NodeFixture() {
        vq::host::StandardHostOptions options;
        options.traceLevel = 700; // production level: the serializer's detail records are refused
        options.recordInMemory = false;
        host = vq::host::MakeStandardHost(options);
        services = vq::host::RegisterStorageServices(*host.locator);
        serializer = vq::helpers::JsonSerializer::Create(host.Locator(), host.tracer.Get());
        // The nodes of a process in the middle of its download activity.
        Write(UpdaterInfo{u"C:\\ProgramData\\Product\\upgrade.xml"});
        Write(DistribInfo{u"https://updates.example.com/21.3/setup.exe",
                          u"C:\\ProgramData\\Product\\setup.exe"});
        Write(MigrationInfo{}); // no migration file configured
        Write(RetryInfo{3, 3600});
        Write(RetryProcessingInfo{1, kLastAttempt, true});
        Write(RestartInfo{false});
        Write(TryAgainInfo{false, false, 10800});
        text = std::string(configuration.jsonData.view());
    }

    template <class T>
    void Write(const T& info) {
        if (SetNodeInfo(serializer, configuration, info) != zel::sOk) {
            std::fprintf(stderr, "cannot write the node %s\n",
                         zel::SerObjDescriptorImpl<T>::GetDescriptor()->name);
            std::exit(2);
        }
    }

    vq::host::StandardHost host;
    vq::host::StorageServices services;
    zel::ComPtr<vq::helpers::JsonSerializer> serializer;
    StateConfiguration configuration;
    std::string text;
};

NodeFixture& Nodes() {
    static NodeFixture fixture;
    return fixture;
}

void BM_NodeRead_JsonSerializer(benchmark::State& state) {
    NodeFixture& f = Nodes();
    for (auto _ : state) {
        RetryProcessingInfo info;
        if (GetNodeInfo(f.serializer, f.configuration, info) != zel::sOk) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(info);
    }
}

void BM_NodeWrite_JsonSerializer(benchmark::State& state) {
    NodeFixture& f = Nodes();
    const RetryProcessingInfo info{2, kLastAttempt, true};
    for (auto _ : state) {
        if (SetNodeInfo(f.serializer, f.configuration, info) != zel::sOk) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(f.configuration.jsonData.data());
    }
}

// The same work done with nlohmann-json alone: parse the text and take the node's fields.
void BM_NodeRead_Nlohmann(benchmark::State& state) {
    const std::string& text = Nodes().text;
    for (auto _ : state) {
        const auto document = nlohmann::ordered_json::parse(text);
        const auto& node = document.at("retryProcessingInfo");
        RetryProcessingInfo info;
        info.attempts = node.at("attempts").get<std::uint32_t>();
        info.lastAttempt = node.at("lastAttempt").get<std::uint64_t>();
        info.processingNow = node.at("processingNow").get<bool>();
        benchmark::DoNotOptimize(info);
    }
}

// Parse, replace the node (it moves to the end, as the serializer's remove and append do), dump.
void BM_NodeWrite_Nlohmann(benchmark::State& state) {
    std::string text = Nodes().text;
    for (auto _ : state) {
        auto document = nlohmann::ordered_json::parse(text);
        document.erase("retryProcessingInfo");
        auto& node = document["retryProcessingInfo"];
        node["attempts"] = std::uint32_t{2};
        node["lastAttempt"] = kLastAttempt;
        node["processingNow"] = true;
        text = document.dump();
        benchmark::DoNotOptimize(text.data());
    }
}

VQ_BENCHMARK(BM_NodeRead_JsonSerializer);
VQ_BENCHMARK(BM_NodeWrite_JsonSerializer);
VQ_BENCHMARK(BM_NodeRead_Nlohmann);
VQ_BENCHMARK(BM_NodeWrite_Nlohmann);

// ---------------------------------------------------------------------------------------------
// Settings filter patterns

// A star, then a run that differs from the text only in its last unit: each place the star could
// end has to be ruled out. Arguments: units after the run (0: none, 1: a star, 2: "?" before the
// last unit and a star after it).
void BM_MatchPatternList(benchmark::State& state) {
    std::u16string list = u"*" + std::u16string(2'000, u'a');
    if (state.range(0) == 2) list += u'?';
    list += u'b';
    if (state.range(0) > 0) list += u'*';
    const std::u16string text(100'000, u'a');
    for (auto _ : state) {
        benchmark::DoNotOptimize(list.data());
        benchmark::DoNotOptimize(vq::service::tfu::MatchPatternList(list, text));
    }
}

VQ_BENCHMARK(BM_MatchPatternList)->Arg(0)->Arg(1)->Arg(2);

// ---------------------------------------------------------------------------------------------
// Collecting the medians

class CollectingReporter final : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) failed = true;
            // Under the function's name, and with its arguments where several runs share it.
            const std::string& function = run.run_name.function_name;
            for (const std::string& name : {function, function + "/" + run.run_name.args}) {
                if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
                    fastest[name] = run.GetAdjustedRealTime();
                // A single repetition reports no aggregates.
                if (run.run_type == Run::RT_Iteration && !fastest.count(name))
                    single[name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    double Time(const std::string& name) const {
        if (auto found = fastest.find(name); found != fastest.end()) return found->second;
        if (auto found = single.find(name); found != single.end()) return found->second;
        return 0;
    }

    std::map<std::string, double> fastest;
    std::map<std::string, double> single;
    bool failed = false;
};

} // namespace

int RunMicro(int argc, char** argv) {
    // A process that has never started a thread gets std::shared_ptr's unsynchronised counts
    // (libstdc++ asks __libc_single_threaded); the library's objects are used from the host's
    // pool threads, so the baseline is the shared_ptr of a process with threads, as every host is.
    std::thread([] {}).join();
    // Defaults first: flags given on the command line come later and win.
    std::vector<std::string> arguments{argv[0], "--benchmark_repetitions=9",
                                       "--benchmark_enable_random_interleaving=true",
                                       "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1"};
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    std::vector<char*> pointers;
    for (auto& a : arguments) pointers.push_back(a.data());
    int count = static_cast<int>(pointers.size());
    benchmark::Initialize(&count, pointers.data());
    if (benchmark::ReportUnrecognizedArguments(count, pointers.data())) return 2;

    std::printf("configuration text of the node figures (%zu bytes): %s\n", Nodes().text.size(),
                Nodes().text.c_str());
    // No colours in a log (run.sh keeps one).
    CollectingReporter reporter(::isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                        : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (reporter.failed) return 1;

    struct Pair {
        const char* name;
        const char* measured;
        const char* baseline;
        const char* baselineName;
        double target;
        const char* note;
    };
    struct Single {
        const char* name;
        const char* measured;
        const char* note;
    };
    // The reference-counting targets are ours: the same bound as the other in-process figures.
    const Pair pairs[] = {
        {"trace record refused (level-only tracer)", "BM_TraceRefused_LevelTracer",
         "BM_VirtualCall_LevelTracer", "the tracer's GetRecordBuffer called alone, a plain virtual call", 1.5,
         "what the library adds to the tracer's own answer"},
        {"trace record refused (reference host tracer)", "BM_TraceRefused_HostTracer",
         "BM_VirtualCall_LevelTracer", "a plain virtual call that only compares the level", 1.5,
         "the reference host as zelhost runs it: refusals are not counted (its tests turn the count on)"},
        {"AddRef+Release, reference-counted object", "BM_AddRefRelease_RefCounted", "BM_SharedPtrCopy",
         "copying and dropping a std::shared_ptr", 1.5, nullptr},
        {"AddRef+Release, weak-referenceable object", "BM_AddRefRelease_WeakReferenceable",
         "BM_SharedPtrCopy", "copying and dropping a std::shared_ptr", 1.5, nullptr},
        {"QueryInterface (third interface)+Release", "BM_QueryInterfaceRelease", "BM_SharedPtrCopy",
         "copying and dropping a std::shared_ptr", 1.5, nullptr},
        {"node read, JsonSerializer over the host JSON storage", "BM_NodeRead_JsonSerializer",
         "BM_NodeRead_Nlohmann", "nlohmann::ordered_json parse of the text and the node's fields", 1.5,
         nullptr},
        {"node write, JsonSerializer over the host JSON storage", "BM_NodeWrite_JsonSerializer",
         "BM_NodeWrite_Nlohmann", "nlohmann::ordered_json parse, node replaced, dump", 1.5, nullptr},
    };
    std::printf("\n");
    for (const Pair& p : pairs) {
        Figure figure;
        figure.name = p.name;
        figure.measured = reporter.Time(p.measured);
        figure.baseline = reporter.Time(p.baseline);
        if (figure.measured == 0 || figure.baseline == 0) continue; // filtered out
        figure.unit = "ns";
        figure.baselineName = p.baselineName;
        figure.target = p.target;
        if (p.note) figure.note = p.note;
        Print(figure);
    }

    // The target is a time: a worst case of the settings filter against its bound.
    const Single singles[] = {
        {"pattern list, * + 2,000 a + b against 100,000 a", "BM_MatchPatternList/0",
         "the end of the pattern is held against the end of the text"},
        {"pattern list, * + 2,000 a + b + * against 100,000 a", "BM_MatchPatternList/1",
         "the part between the stars is searched once over the text"},
        {"pattern list, * + 2,000 a + ?b + * against 100,000 a", "BM_MatchPatternList/2",
         "a part with ? is searched 64 of its units at a time"},
    };
    for (const Single& single : singles) {
        Figure figure;
        figure.name = single.name;
        figure.measured = reporter.Time(single.measured) / 1e6;
        if (figure.measured == 0) continue; // filtered out
        figure.unit = "ms";
        figure.target = 10;
        figure.note = single.note;
        Print(figure);
    }
    return 0;
}

} // namespace vq::bench
