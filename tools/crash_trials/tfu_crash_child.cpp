// One service start of a product that upgrades itself: the TFU state machine over the SQLite store
// of a trial folder, with scripted activities, run once from what is stored. Virtual time starts
// where the parent says, so a day of retry periods passes in milliseconds.
//
//   tfu_crash_child <folder> <run> <now file time> <max attempts> <period seconds> <scenario>
//
// VQ_CRASH_POINT makes the child kill itself with SIGKILL at a chosen moment:
//   flush-before:N  just before the N-th storage flush of this run reaches the store
//   flush-after:N   just after the N-th flush has made its changes durable
//   call:N          inside the N-th activity call of this run
// Everything the child does that the parent checks goes to the journal first (trial_journal.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "app_core/loader/power_events.h"
#include "host/core/statistics/statistics_services.h"
#include "host/core/tfu/tfu_host.h"
#include "tests/reliability/decorators.h"
#include "tools/crash_trials/trial_journal.h"
#include "vq/helpers/json_serializer.h"
#include "vq/services/tfu/activity.h"
#include "vq/services/tfu/notifications.h"
#include "vq/services/tfu/result_codes.h"
#include "vq/services/tfu/state_configuration_serialization.h"
#include "vq/services/tfu/state_machine.h"
#include "vq/services/tfu/statistics_sender.h"
#include "zel/module.h"
#include "zel/system/clock.h"

namespace {

using namespace vq::service::tfu;
using crash_trials::Hex;
using vq::host::HostObject;
using vq::host::MakeObject;

// SIGKILL can't be caught, so no destructor, exit handler or stdio flush runs, and the next run
// finds just what had already left the process. The _Exit call keeps the noreturn promise for the
// compiler.
[[noreturn]] void Die() {
    ::kill(::getpid(), SIGKILL);
    std::_Exit(99); // not reached
}

struct CrashPoint {
    std::string kind;
    std::uint32_t n = 0;
};

// The text splits at its first colon: "flush-after:3" gives kind "flush-after" and n 3. An unset
// variable or a text without a colon leaves kind empty, which matches none of the kill points, so
// the run goes to its end.
CrashPoint ReadCrashPoint() {
    CrashPoint point;
    const char* text = std::getenv("VQ_CRASH_POINT");
    if (!text) return point;
    const std::string value(text);
    const std::size_t colon = value.find(':');
    if (colon == std::string::npos) return point;
    point.kind = value.substr(0, colon);
    point.n = static_cast<std::uint32_t>(std::stoul(value.substr(colon + 1)));
    return point;
}

class Journal {
public:
    Journal(const std::string& path, std::uint32_t run) : m_writer(path), m_run(run) {}
    bool IsOpen() const { return m_writer.IsOpen(); }
    // A line is the run number, the file time and the event, such as "3 <time> begin E 20 2". The
    // parent starts the next run no earlier than the latest time it finds here, so the stamps have
    // to come from the same clock as the engine's retry periods.
    void Write(const std::string& event) {
        m_writer.Write(std::to_string(m_run) + ' ' + std::to_string(zel::system::GetSystemTimeAsFileTime()) +
                       ' ' + event);
    }

private:
    crash_trials::JournalWriter m_writer;
    std::uint32_t m_run;
};

// Shared by the activities and the flush hook. The pointers own nothing; main keeps their targets
// alive while the machine runs. The fields calls and flushes count this run alone and are what a
// crash point is compared with, whereas callCounts spans the whole trial.
struct Context {
    Journal* journal = nullptr;
    CrashPoint crash;
    std::uint32_t calls = 0;
    std::uint32_t flushes = 0;
    std::map<std::pair<char, std::uint32_t>, std::uint32_t> callCounts; // from earlier runs, then this one
    zel::IServiceLocator* locator = nullptr;
    zel::ITracer* tracer = nullptr;
};

class TrialActivity final : public HostObject<IActivity> {
public:
    TrialActivity(Context& context, crash_trials::ActivityScript script)
        : m_context(context), m_script(std::move(script)) {}

    zel::result_t ZEL_CALL Execute(StateConfiguration& configuration) override {
        return Call('E', m_script.execute, configuration);
    }
    zel::result_t ZEL_CALL Rollback(StateConfiguration& configuration) override {
        return Call('R', m_script.rollback, configuration);
    }
    zel::result_t ZEL_CALL Cancel() override { return zel::sOk; }
    bool ZEL_CALL CanRollback() override { return true; }
    // The key is cut to 16 bits here, while AddActivity gets it whole, so scenario keys must stay
    // below 65536. The parent's are multiples of ten up to 50.
    std::uint16_t ZEL_CALL GetId() override { return static_cast<std::uint16_t>(m_script.key); }

private:
    zel::result_t Call(char action, const std::string& letters, StateConfiguration& configuration) {
        // The number runs on across restarts, so a script keeps its place after a crash. With
        // "kko", the first two starts that reach the activity die in calls 1 and 2, and the third
        // makes call 3, which succeeds.
        const std::uint32_t call = ++m_context.callCounts[{action, m_script.key}];
        const std::string what =
            std::string(1, action) + ' ' + std::to_string(m_script.key) + ' ' + std::to_string(call);
        // This must be written before any chance to die: the next run counts "begin" lines, and a
        // cut-off call that left none would be given the same number and the same letter again.
        m_context.journal->Write("begin " + what);
        // The increment stands first so that it happens whatever the kind is; behind the kind
        // test, the total printed at the end would miss calls. The count is at least 1 here, so an
        // n of 0 matches no call.
        if (++m_context.calls == m_context.crash.n && m_context.crash.kind == "call") Die();
        zel::result_t result = zel::sOk;
        switch (crash_trials::Answer(letters, call)) {
            case 'f':
                result = zel::eUnexpected;
                break;
            case 't':
                result = eTryLater;
                break;
            case 'r':
                result = eWaitForRestart;
                break;
            case 'b':
                result = eWaitForRebootOs;
                break;
            // Leaves a "begin" without its "end", which is how the parent recognises a call that
            // was cut off.
            case 'k':
                Die();
            // Asks for a restart through the configuration the engine passed in, not through a
            // result code as 'r' does. The call returns whatever storing the node gives.
            case 'q': {
                const auto serializer =
                    vq::helpers::JsonSerializer::Create(m_context.locator, m_context.tracer);
                RestartInfo restart;
                restart.requireRestart = true;
                result = SetNodeInfo(serializer, configuration, restart);
                break;
            }
            // Any other letter, 'o' among them, succeeds.
            default:
                break;
        }
        // Written before the engine sees the result. A kill between this line and the engine's
        // next flush leaves a call that ended in the journal but is still in flight in the store,
        // and the parent accepts that the next run continues it.
        m_context.journal->Write("end " + what + ' ' + Hex(result));
        return result;
    }

    Context& m_context;
    const crash_trials::ActivityScript m_script;
};

// Journals the process's start and completion only; the activities write their own begin and end
// lines, so the notifications about them just answer success.
class ProcessEvents final : public HostObject<ITfuProcessNotification> {
public:
    explicit ProcessEvents(Journal& journal) : m_journal(journal) {}
    zel::result_t ZEL_CALL OnStart() override {
        m_journal.Write("process-start");
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnComplete(const zel::result_t& result) override {
        m_journal.Write("complete " + Hex(result));
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnActivityExecuting(std::uint32_t) override { return zel::sOk; }
    zel::result_t ZEL_CALL OnActivityExecuted(std::uint32_t, zel::result_t) override { return zel::sOk; }
    zel::result_t ZEL_CALL Reserved7(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) override {
        return zel::sOk;
    }
    zel::result_t ZEL_CALL OnActivityRollingBack(std::uint32_t) override { return zel::sOk; }
    zel::result_t ZEL_CALL OnActivityRolledBack(std::uint32_t, zel::result_t) override { return zel::sOk; }

private:
    Journal& m_journal;
};

// The completion statistics reach the journal before the stored state is reset, so the parent
// knows a process completed even when the child dies right after the reset.
class JournalStatistics final : public HostObject<IStatisticsSender> {
public:
    explicit JournalStatistics(Journal& journal) : m_journal(journal) {}
    zel::result_t ZEL_CALL Send(const bl::product_update::ProductUpdateEvent& event) override {
        // The code is written as a signed 32-bit value because the parent takes a negative one for
        // a failed upgrade and compares that with whether a rollback took place.
        m_journal.Write("statistics " + Hex(static_cast<std::int32_t>(event.errorCode)));
        return zel::sOk;
    }

private:
    Journal& m_journal;
};

// Each early exit has its own code, which the parent reports as "exit N": 2 for bad arguments, 3
// for the journal, 4 for the store, 5 for the creation of the state machine. A failed unload check
// at the end gives 6.
int Usage() {
    std::fprintf(stderr,
                 "usage: tfu_crash_child <folder> <run> <now> <max attempts> <period seconds> <scenario>\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) return Usage();
    const std::string folder = argv[1];
    const auto run = static_cast<std::uint32_t>(std::stoul(argv[2]));
    const std::uint64_t now = std::stoull(argv[3]);
    const auto maxAttempts = static_cast<std::uint32_t>(std::stoul(argv[4]));
    const auto periodSeconds = static_cast<std::uint32_t>(std::stoul(argv[5]));
    const auto scripts = crash_trials::ParseScenario(argv[6]);
    if (scripts.empty()) return Usage();

    // The clock goes in before the journal and the host exist, so that their times are virtual
    // from the first line on. With auto-advance a retry period of 60 seconds costs no such wait in
    // real time.
    zel::system::ManualClock clock(now);
    const auto installed = clock.Install();
    clock.SetAutoAdvance(true);

    const std::string journalPath = folder + "/journal.log";
    Context context;
    // Calls are counted by their "begin" lines, so those a crash cut off are included. This
    // happens before the run writes anything; Call then adds its own.
    for (const crash_trials::Event& event : crash_trials::ReadJournal(journalPath))
        if (event.kind == "begin") ++context.callCounts[{event.action, event.key}];
    Journal journal(journalPath, run);
    if (!journal.IsOpen()) return 3;
    context.journal = &journal;
    context.crash = ReadCrashPoint();

    vq::host::TfuHostOptions options;
    options.standard.traceLevel = std::getenv("VQ_CRASH_TRACE") ? 800 : 300;
    options.standard.recordInMemory = false;
    // Traces go to stderr because the parent reads the counters from stdout.
    options.standard.traceToStderr = std::getenv("VQ_CRASH_TRACE") != nullptr;
    options.sqlitePath = folder + "/store.db";
    options.settings.retryInfo = {maxAttempts, periodSeconds};
    vq::host::TfuHost host(options);
    if (ZEL_FAILED(host.Status())) {
        std::fprintf(stderr, "store: %s\n", Hex(host.Status()).c_str());
        return 4;
    }
    context.locator = host.Locator();
    context.tracer = host.standard.tracer.Get();

    // Every flush of the state machine goes through this wrapper: the kill points live there.
    auto hooks = std::make_shared<reliability::StorageHooks>();
    // The hook runs on both sides of a flush but counts only on the first, so both sides see the
    // same number: "flush-after:3" lets the third flush through and dies on its second visit. An n
    // beyond the run's flushes never fires.
    hooks->onFlush = [&context](bool before) {
        if (before) ++context.flushes;
        const bool kill = (before && context.crash.kind == "flush-before") ||
                          (!before && context.crash.kind == "flush-after");
        if (kill && context.flushes == context.crash.n) Die();
    };
    const auto storage = reliability::FaultyStorage::Wrap(host.storage.Get(), hooks);
    // The machine is created with this locator, so the wrapped storage and the replaced statistics
    // services must be registered before zelCreateObject is called.
    host.standard.locator->Replace(zel::IPersistentStorage::IID, storage.Get());
    const auto infoProvider = MakeObject<vq::host::StatisticsInfoProvider>(vq::host::DefaultStatisticsInfo());
    host.standard.locator->Replace(bl::statistics::IStatisticsInfoProvider::IID, infoProvider.Get());
    const auto statistics = MakeObject<JournalStatistics>(journal);
    host.standard.locator->Replace(IStatisticsSender::IID, statistics.Get());

    zel::result_t result = zel::sOk;
    {
        // The block releases the machine and its activities before main asks zelCanUnloadModule.
        // The settings are passed by pointer, so options has to outlive the machine.
        zel::ObjectCreationParameters parameters{host.Locator(), &options.settings};
        zel::ComPtr<zel::IObject> object;
        result = zelCreateObject(ClsidStateMachine, &parameters, object.Ref());
        if (ZEL_FAILED(result)) {
            std::fprintf(stderr, "creation: %s\n", Hex(result).c_str());
            return 5;
        }
        zel::ComPtr<IStateMachine> machine;
        object.QueryInterface(machine.Ref());
        std::vector<zel::ComPtr<TrialActivity>> activities;
        for (const auto& script : scripts) {
            activities.push_back(MakeObject<TrialActivity>(context, script));
            machine->AddActivity(script.key, activities.back().Get());
        }
        const auto events = MakeObject<ProcessEvents>(journal);
        zel::ComPtr<ITfuProcessNotificationSubscription> subscription;
        machine->QueryInterface(ITfuProcessNotificationSubscription::IID, subscription.RefVoid());
        // Subscribed before Start, or the "process-start" line could be missed and the parent
        // would not see a new walk begin.
        subscription->Subscribe(events.Get());

        std::uint32_t status = 0;
        machine->GetStatus(&status);
        journal.Write("start " + std::to_string(status));
        if (status == status::DisabledUntilRebootOs) {
            // The wait for a reboot ends with the operating system's shutdown.
            zel::ComPtr<app_core::loader::IPowerEvents> power;
            machine->QueryInterface(app_core::loader::IPowerEvents::IID, power.RefVoid());
            // Written before the shutdown call, so the line survives even if a flush during that
            // call is the chosen kill point. This run does not call Start.
            journal.Write("reboot");
            power->OnSystemShuttingDown();
        } else {
            result = machine->Start();
            // The result is only journaled and doesn't change the exit code: an upgrade that fails
            // or has to wait is a valid outcome, not a child failure.
            journal.Write("returned " + Hex(result));
        }
        subscription->Unsubscribe(events.Get());
    }
    // The parent searches the output for "flushes=" and may raise its range of kill points to that
    // number, so the format must stay. A killed child doesn't get this far.
    std::printf("flushes=%u calls=%u\n", context.flushes, context.calls);
    return zelCanUnloadModule() == zel::sOk ? 0 : 6;
}
