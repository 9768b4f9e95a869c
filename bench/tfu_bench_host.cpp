/*
 * Builds a TFU host for benchmarks and registers a statistics sender in the host's service
 * locator, so that objects created later with that locator can find it. State machines come from
 * zelCreateObject with the same locator and the settings kept from construction. Activities are
 * added to a machine the caller passes in, and share one journal across the whole host. A failed
 * step throws std::runtime_error with the result code in hex where there is one.
 */
#include "bench/tfu_bench_host.h"

#include <cstdio>
#include <stdexcept>

#include "vq/services/tfu/statistics_sender.h"
#include "zel/module.h"

namespace vq::bench {

namespace {

constexpr zel::clsid_t kStatisticsSenderClassId = 0x743F8BCB;

std::string Hex(zel::result_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(code));
    return text;
}

} // namespace

TfuBenchHost::TfuBenchHost(const std::string& storePath, const std::string& statisticsPath,
                           std::int32_t traceLevel) {
    vq::host::TfuHostOptions options;
    options.standard.traceLevel = traceLevel;
    options.standard.recordInMemory = false;
    options.sqlitePath = storePath;
    options.statisticsFile = statisticsPath;
    m_settings = options.settings;
    m_host = std::make_unique<vq::host::TfuHost>(options);
    if (m_host->Status() != zel::sOk)
        throw std::runtime_error("cannot open the store " + storePath + ": " + Hex(m_host->Status()));
    // If a throw leaves this constructor, the destructor does not run. No sender has been
    // registered by then, so destroying m_host is enough.
    zel::ObjectCreationParameters parameters{m_host->Locator(), nullptr};
    zel::ComPtr<zel::IObject> sender;
    const zel::result_t created = zelCreateObject(kStatisticsSenderClassId, &parameters, sender.Ref());
    if (created != zel::sOk) throw std::runtime_error("cannot create the statistics sender: " + Hex(created));
    m_host->standard.locator->Replace(vq::service::tfu::IStatisticsSender::IID, sender.Get());
}

TfuBenchHost::~TfuBenchHost() {
    // The sender is the library's object: it goes before the host services it holds.
    m_host->standard.locator->Replace(vq::service::tfu::IStatisticsSender::IID, nullptr);
}

zel::ComPtr<vq::service::tfu::IStateMachine> TfuBenchHost::CreateStateMachine() {
    // The settings are passed by address from a member, so they outlive the call and are the same
    // for every machine made here.
    zel::ObjectCreationParameters parameters{m_host->Locator(), &m_settings};
    zel::ComPtr<zel::IObject> object;
    const zel::result_t created =
        zelCreateObject(vq::service::tfu::ClsidStateMachine, &parameters, object.Ref());
    if (created != zel::sOk) throw std::runtime_error("cannot create the state machine: " + Hex(created));
    zel::ComPtr<vq::service::tfu::IStateMachine> machine;
    if (object.QueryInterface(machine.Ref()) != zel::sOk)
        throw std::runtime_error("the state machine does not answer IStateMachine");
    return machine;
}

zel::ComPtr<vq::host::ScriptedActivity> TfuBenchHost::AddActivity(vq::service::tfu::IStateMachine* machine,
                                                                  std::uint32_t key, zel::result_t result) {
    // The cast keeps the low 16 bits of key + 1: key 7 gives 8, key 65535 gives 0.
    auto activity =
        vq::host::MakeObject<vq::host::ScriptedActivity>(key, static_cast<std::uint16_t>(key + 1), m_journal);
    activity->SetExecute(result);
    const zel::result_t added = machine->AddActivity(key, activity.Get());
    if (added != zel::sOk) throw std::runtime_error("cannot add an activity: " + Hex(added));
    return activity;
}

} // namespace vq::bench
