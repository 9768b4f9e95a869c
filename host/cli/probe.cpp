// zelhost probe: asks the library, through its exports only, for every class a host knows with
// every service of the full reference host, checks that each answer is one a host can act on,
// and names the services a class asked for and did not get.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "host/cli/command.h"
#include "host/core/full_host.h"
#include "host/core/known_classes.h"
#include "host/core/known_interfaces.h"
#include "host/core/library_module.h"
#include "host/core/service_survey.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/result.h"

namespace vq::host::cli {
namespace {

// A new folder of this run's own under the temp folder; empty when none can be made.
std::filesystem::path MakeScratchFolder() {
    // Names are drawn at random until one is free; the empty path tells the caller that the temp
    // folder is unusable or that 100 names in a row were taken.
    std::error_code code;
    const std::filesystem::path base = std::filesystem::temp_directory_path(code);
    if (code) return {};
    std::random_device random;
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "zelhost-probe-%08x", static_cast<unsigned>(random()));
        const std::filesystem::path folder = base / name;
        // create_directory returns false without an error when the folder already exists, which
        // leads to another name. That keeps the probe out of a folder it did not make, which
        // matters because RunProbe deletes the folder recursively at the end. A real error ends
        // the search, as another name would not help.
        if (std::filesystem::create_directory(folder, code)) return folder;
        if (code) return {};
    }
    return {};
}

namespace tfu = vq::service::tfu;

std::string ResultText(zel::result_t code) {
    char number[16];
    // The cast to unsigned makes a negative code print as its eight hex digits.
    std::snprintf(number, sizeof number, "0x%08" PRIx32, static_cast<std::uint32_t>(code));
    std::string text = number;
    const auto message = zel::ResultCodeMessage(code).view();
    if (!message.empty()) {
        text += " (";
        text += message;
        text += ")";
    }
    return text;
}

// This depends on the exact fallback text of ResultCodeMessage. If that text changes, unknown
// codes would pass as known and ReportFailure would count them as plain failures.
bool IsKnownCode(zel::result_t code) { return zel::ResultCodeMessage(code).view() != "Unknown result code"; }

// These two codes mean that the library does not offer the class, as opposed to a class that
// exists but could not be created.
bool IsNotAvailable(zel::result_t code) {
    return code == zel::eClassNotFound || code == zel::eNotImplemented;
}

// A class adds one to a single counter for its creation, but each interface it fails to answer
// adds to `inconsistent` as well. A class created with two interfaces missing gives created 1 and
// inconsistent 2, so the sum can exceed the number of classes.
struct Tally {
    int created = 0;
    int notAvailable = 0;
    int failed = 0;
    int inconsistent = 0;
};

// Every interface the class lists must answer with an object; each answer is released again.
void CheckInterfaces(zel::IObject* object, const KnownClass& known, Tally& tally) {
    for (const KnownInterface& iface : known.interfaces) {
        void* answer = nullptr;
        const zel::result_t result = object->QueryInterface(iface.iid, &answer);
        const bool ok = result == zel::sOk && answer;
        std::printf("    0x%08" PRIx32 " %s: %s%s\n", iface.iid, iface.name, ResultText(result).c_str(),
                    ok ? "" : " MISSING");
        // Whatever pointer came back is released, even beside a result other than sOk, since a
        // reference left behind could keep the module locked at the final unload check.
        if (answer) static_cast<zel::IObject*>(answer)->Release();
        if (!ok) ++tally.inconsistent;
    }
}

// Sorts a failed answer; `outLeft` is whether the out pointer was left null as it must be.
void ReportFailure(zel::result_t result, bool outLeft, Tally& tally) {
    // The out pointer is judged before the code: a failure that also yields an object breaks the
    // calling contract, whichever code comes with it.
    if (!outLeft) {
        std::printf(" INCONSISTENT: failure with an object\n");
        ++tally.inconsistent;
    } else if (IsNotAvailable(result)) {
        std::printf(" not available\n");
        ++tally.notAvailable;
    } else if (IsKnownCode(result)) {
        std::printf(" failed\n");
        ++tally.failed;
    } else {
        std::printf(" INCONSISTENT: unknown result code\n");
        ++tally.inconsistent;
    }
}

// Reports a successful creation; a success without an object is a fault.
void ReportCreated(zel::result_t result, zel::IObject* object, const KnownClass& known, Tally& tally) {
    // Only sOk itself counts as created. Another success code is inconsistent even with an object,
    // and that object must still be released here because the interface check is skipped.
    if (!object || result != zel::sOk) {
        std::printf(" INCONSISTENT: %s\n",
                    object ? "success code other than 0" : "success without an object");
        ++tally.inconsistent;
        if (object) object->Release();
        return;
    }
    std::printf(" created\n");
    ++tally.created;
    CheckInterfaces(object, known, tally);
    // This gives up the reference from creation; CheckInterfaces releases only those it obtained
    // itself.
    object->Release();
}

// Every lookup of the class that the host did not answer, by interface.
void ReportMissingServices(RecordingLocator& locator) {
    for (const Lookup& lookup : locator.TakeLookups()) {
        if (ZEL_SUCCEEDED(lookup.result)) continue;
        const KnownInterfaceId* known = FindInterfaceId(lookup.iid);
        std::printf("    missing service 0x%08" PRIx32 " %s: %s\n", lookup.iid,
                    known ? known->name : "(no public header declares this id)",
                    ResultText(lookup.result).c_str());
    }
}

void ProbeDirect(const LibraryModule& module, RecordingLocator* locator, const KnownClass& known,
                 const void* settings, Tally& tally) {
    // Lookups recorded so far are thrown away so that the report covers this class alone. A
    // successful creation does not print its unanswered lookups, and without this line they would
    // show up under the next class that fails.
    static_cast<void>(locator->TakeLookups());
    // The parameter block takes a non-const pointer, hence the cast. `settings` is null for every
    // class but the two that RunProbe has settings for.
    zel::ObjectCreationParameters parameters{locator, const_cast<void*>(settings)};
    zel::IObject* object = nullptr;
    const zel::result_t result = module.CreateObject(known.clsid, &parameters, &object);
    std::printf("0x%08" PRIx32 " %s: zelCreateObject %s:", known.clsid, known.name,
                ResultText(result).c_str());
    if (ZEL_FAILED(result)) {
        ReportFailure(result, object == nullptr, tally);
        ReportMissingServices(*locator);
    } else {
        ReportCreated(result, object, known, tally);
    }
}

// Creation takes two calls here, but the class still gets one line and one outcome: a failure to
// get the factory ends the probe, otherwise CreateInstance decides.
void ProbeFactory(const LibraryModule& module, RecordingLocator* locator, const KnownClass& known,
                  Tally& tally) {
    static_cast<void>(locator->TakeLookups());
    zel::IObjectFactory* factory = nullptr;
    const zel::result_t result = module.GetObjectFactory(locator, known.clsid, &factory);
    std::printf("0x%08" PRIx32 " %s: zelGetObjectFactory %s", known.clsid, known.name,
                ResultText(result).c_str());
    // A success code without a factory has to be caught here as well, because the code below calls
    // through the pointer.
    if (ZEL_FAILED(result) || !factory) {
        std::printf(":");
        if (ZEL_FAILED(result)) {
            ReportFailure(result, factory == nullptr, tally);
        } else {
            std::printf(" INCONSISTENT: success without a factory\n");
            ++tally.inconsistent;
        }
        ReportMissingServices(*locator);
        return;
    }
    // The smart pointer takes over the reference that GetObjectFactory returned. It is dropped
    // when the function returns, after ReportCreated has released the object, so the factory
    // outlasts that use.
    auto owned = zel::ComPtr<zel::IObjectFactory>::Attach(factory);
    zel::IObject* object = nullptr;
    const zel::result_t created =
        owned->CreateInstance(locator, zel::IObject::IID, reinterpret_cast<void**>(&object));
    std::printf("; CreateInstance(0) %s:", ResultText(created).c_str());
    if (ZEL_FAILED(created)) {
        ReportFailure(created, object == nullptr, tally);
        ReportMissingServices(*locator);
    } else {
        ReportCreated(created, object, known, tally);
    }
}

} // namespace

int RunProbe(const std::vector<std::string>& args) {
    const Command* self = FindCommand("probe");
    Options options;
    std::string error;
    if (!options.Parse(args, {"--library", "--trace-level"}, &error)) return UsageError(error, self);
    const auto path = options.Get("--library");
    if (!path || path->empty()) return UsageError("probe needs --library <path>", self);
    int level = 0;
    if (!options.GetInt("--trace-level", 700, &level, &error)) return UsageError(error, self);

    LibraryModule::LoadError loadError{};
    std::string message;
    auto module = LibraryModule::Load(*path, &loadError, &message);
    if (!module) {
        std::fprintf(stderr, "zelhost: %s\n", message.c_str());
        return kExitUsage;
    }

    // The full reference host, its store and files in a scratch folder of its own.
    const std::filesystem::path folder = MakeScratchFolder();
    if (folder.empty()) {
        std::fprintf(stderr, "zelhost: cannot create a folder under %s\n",
                     std::filesystem::temp_directory_path().string().c_str());
        return kExitHost;
    }
    FullHostOptions hostOptions;
    hostOptions.config.workFolder = folder / "work";
    hostOptions.config.productFolder = folder / "product";
    hostOptions.config.dataFolder = folder / "data";
    hostOptions.config.traceLevel = level;
    hostOptions.traceToStderr = true;
    FullHost host;
    std::string hostError;
    if (!host.Create(hostOptions, &hostError)) {
        std::fprintf(stderr, "zelhost: %s\n", hostError.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        return kExitHost;
    }
    // The statistics sender and the trusted time provider come from the library itself.
    const zel::result_t registered = RegisterLibraryServices(host, *module);
    // A failed registration does not stop the probe. Classes that ask for one of these services
    // and fail without it then list it as missing.
    if (ZEL_FAILED(registered))
        std::printf("library services (statistics sender, trusted time provider) %s: not in the host\n",
                    ResultText(registered).c_str());
    // Both settings objects are handed to the library by address, so they are kept outside the
    // loop and live until the function returns.
    const tfu::Settings machineSettings = StateMachineSettingsFor(host.Config());
    const tfu::StateMachineStarterSettings starterSettings = StarterSettingsFor(host.Config());

    Tally tally;
    {
        // The inner block drops this reference to the recording locator, which wraps the host's
        // own locator, before the host is shut down below.
        const auto locator = MakeObject<RecordingLocator>(&host.Locator());
        for (const KnownClass& known : KnownClasses()) {
            if (known.createdBy == CreatedBy::kCreateObject) {
                const void* settings = nullptr;
                if (known.clsid == tfu::ClsidStateMachine) settings = &machineSettings;
                if (known.clsid == tfu::ClsidStateMachineStarter) settings = &starterSettings;
                ProbeDirect(*module, locator.Get(), known, settings, tally);
            } else {
                ProbeFactory(*module, locator.Get(), known, tally);
            }
            // Flushing after each class keeps the finished lines even if the library crashes the
            // process on the next one.
            std::fflush(stdout);
        }
    }
    // The shutdown comes before the folder is removed, since the host's store and files are in it.
    // It also comes before the unload check, because the host may hold services that the library
    // itself made.
    host.Shutdown();
    {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    const zel::result_t unload = module->CanUnloadModule();
    const bool unloadable = unload == zel::sOk;
    std::printf("zelCanUnloadModule %s:%s\n", ResultText(unload).c_str(),
                unloadable ? " unloadable" : " INCONSISTENT: module still locked after release");
    if (!unloadable) {
        ++tally.inconsistent;
        // The module still counts live objects or locks, so its code must stay mapped when
        // `module` goes out of scope.
        module->KeepLoaded();
    }

    std::printf("probe: %zu classes, %d created, %d not available, %d failed, %d inconsistent\n",
                KnownClasses().size(), tally.created, tally.notAvailable, tally.failed, tally.inconsistent);
    std::fflush(stdout);
    // Inconsistency outranks absence: one inconsistent answer and three unavailable classes give
    // exit code 1, while the three alone give 10. Ordinary failures also give 10, and 0 needs all
    // three counters at zero.
    if (tally.inconsistent != 0) return kExitInconsistent;
    return tally.notAvailable == 0 && tally.failed == 0 ? kExitOk : kExitMissingClass;
}

} // namespace vq::host::cli
