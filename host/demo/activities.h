// The activities zelhost registers with the state machine to upgrade a product folder:
//
//   10 read-config  reads the upgrade configuration the updater fetched
//   20 ask-user     shows the release notes and asks whether to install
//   30 download     downloads the distribution with the library's HTTP client and checks its
//                   SHA-256 against the configuration; only a verified file is kept
//   40 install      checks the SHA-256 again and switches the product folder to the new version
//   50 migrate      turns the product's settings into the new version's format
//   60 finish       removes the previous version and the download; nothing of it can fail once
//                   it has started removing, and a rerun completes it
//
// They keep what later activities and rollbacks need in the process configuration's nodes, so a
// process cut off anywhere continues from the stored state. A fault plan makes one of them end
// the process abruptly (--crash-at) or fail every attempt (--fail), to show resumption,
// retries and rollback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/core/host_object.h"
#include "host/demo/console_requester.h"
#include "host/demo/installation.h"
#include "host/demo/timeline.h"
#include "vq/services/http_client.h"
#include "vq/services/http_file_downloader.h"
#include "vq/services/tfu/activity.h"
#include "vq/services/tfu/state_machine.h"
#include "zel/rtl/serialization.h"
#include "zel/rtl/types.h"
#include "zel/services/tracer.h"

namespace vq::host::demo {

// What read-config learns, for the activities after it. Kept as the node "upgradeOffer".
struct UpgradeOfferNode {
    zel::types::string_t productName;
    zel::types::string_t version;
    zel::types::string_t sha256;
    std::uint64_t size = 0;
    zel::types::string_t releaseNotesUrl;
    // The product folder's version before the upgrade; empty when there was none.
    zel::types::string_t installedVersion;
};
ZEL_SER_RECORD(UpgradeOfferNode, 0x51a9de01, "upgradeOffer", ZEL_SER_FIELD(productName),
               ZEL_SER_FIELD(version), ZEL_SER_FIELD(sha256), ZEL_SER_FIELD(size),
               ZEL_SER_FIELD(releaseNotesUrl), ZEL_SER_FIELD(installedVersion));

struct FaultPlan {
    std::string crashActivity; // ends the process with SIGKILL inside this activity
    std::string crashPoint;    // where inside it; empty: the activity's default point
    std::string failActivity;  // every attempt of this activity fails after doing its work
};

// The activity names and, per activity, the crash points it knows (the first is the default).
struct ActivityDescription {
    const char* name;
    std::vector<const char*> crashPoints;
};
const std::vector<ActivityDescription>& ActivityDescriptions();
// "install" or "install:switch"; false with a message for a name no activity has.
bool ParseFaultTarget(const std::string& text, std::string* activity, std::string* point, std::string* error);

// A failure that no later attempt can change (a configuration for another product, a package
// that cannot be installed): the activity ends the process at once, without retries and with
// nothing to roll back, and says why here for the host's result line.
class ProcessRefusal {
public:
    void Set(const std::string& activity, const std::string& reason);
    bool Refused() const;
    std::string Activity() const;
    std::string Reason() const;

private:
    mutable std::mutex m_lock;
    std::string m_activity;
    std::string m_reason;
};

struct ActivityContext {
    zel::ComPtr<zel::IServiceLocator> locator;
    zel::ComPtr<zel::ITracer> tracer;
    zel::ComPtr<vq::service::http::IClientFactory> httpClients;    // the library's HTTP client
    zel::ComPtr<vq::services::IHttpFileDownloader> fileDownloader; // the library's file downloader
    zel::ComPtr<ConsoleProductRequester> requester;
    Timeline* timeline = nullptr;
    FaultPlan faults;
    std::string productName;
    ProductFolders folders;
    std::filesystem::path dataFolder;
    // The updater's trust state: read-config holds the configuration to the signed index accepted
    // last. Without requireSigned a configuration that came with an unsigned index passes.
    std::filesystem::path trustFile;
    bool requireSigned = true;
    std::shared_ptr<ProcessRefusal> refusal = std::make_shared<ProcessRefusal>();
};

// Creates the six activities and registers them; names them in the timeline.
zel::result_t RegisterActivities(vq::service::tfu::IStateMachine* stateMachine,
                                 const ActivityContext& context);

// The parts of an activity that every one of them has: identity, the fault plan, cancellation.
class ActivityBase : public HostObject<vq::service::tfu::IActivity> {
public:
    ActivityBase(const ActivityContext& context, std::uint16_t id, std::string name);

    zel::result_t ZEL_CALL Execute(vq::service::tfu::StateConfiguration& configuration) final;
    zel::result_t ZEL_CALL Rollback(vq::service::tfu::StateConfiguration& configuration) final;
    // Cancellation is final: this process run is over.
    zel::result_t ZEL_CALL Cancel() override;
    bool ZEL_CALL CanRollback() override { return true; }
    std::uint16_t ZEL_CALL GetId() override { return m_id; }

    const std::string& Name() const { return m_name; }

protected:
    virtual zel::result_t Run(vq::service::tfu::StateConfiguration& configuration) = 0;
    virtual zel::result_t Undo(vq::service::tfu::StateConfiguration& configuration) = 0;
    // An activity whose work cannot be undone fails before it, when asked to fail: after it, the
    // rollback could not give back what it destroyed.
    virtual bool WorkIsFinal() const { return false; }

    void Note(const std::string& text) const;
    // A failure with its reason on the timeline.
    zel::result_t Fail(zel::result_t code, const std::string& text) const;
    // A failure that every further attempt would repeat: the process ends here.
    zel::result_t Refuse(const std::string& text) const;
    bool Cancelled() const { return m_cancelled.load(); }
    const std::atomic<bool>& CancelFlag() const { return m_cancelled; }
    // Ends the process here when the fault plan says so.
    void CrashPoint(const std::string& point) const;

    template <class T>
    zel::result_t ReadNode(const vq::service::tfu::StateConfiguration& configuration, T* record) const;
    template <class T>
    zel::result_t WriteNode(vq::service::tfu::StateConfiguration& configuration, const T& record) const;

    const ActivityContext m_context;

private:
    const std::uint16_t m_id;
    const std::string m_name;
    std::atomic<bool> m_cancelled{false};
};

} // namespace vq::host::demo
