// zelhost probe: asks the library, through its exports only, for every class a host knows and
// checks that each answer is one a host can act on.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli/command.h"
#include "host/core/known_classes.h"
#include "host/core/library_module.h"
#include "host/core/standard_host.h"
#include "zel/rtl/comptr.h"
#include "zel/rtl/result.h"

namespace vq::host::cli {
namespace {

// The cast to unsigned makes a negative code print as its eight hex digits; with "0x" and the
// terminator that takes 11 of the 16 bytes.
std::string ResultText(zel::result_t code) {
    char number[16];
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

// Recognizes an unknown code by the fallback text of ResultCodeMessage. The two wordings must stay
// equal, or unknown codes would be counted as plain failures instead of inconsistent answers.
bool IsKnownCode(zel::result_t code) { return zel::ResultCodeMessage(code).view() != "Unknown result code"; }

bool IsNotAvailable(zel::result_t code) {
    return code == zel::eClassNotFound || code == zel::eNotImplemented;
}

// The counts need not add up to the number of classes: a class that is created but lacks two of
// its interfaces adds one to created and two to inconsistent, and a module still locked at the end
// adds one more.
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
        // Released even when the result code was wrong, since a reference left behind could keep
        // the module locked and spoil the unload check in RunProbe.
        if (answer) static_cast<zel::IObject*>(answer)->Release();
        if (!ok) ++tally.inconsistent;
    }
}

// Sorts a failed answer; `outLeft` is whether the out pointer was left null as it must be.
void ReportFailure(zel::result_t result, bool outLeft, Tally& tally) {
    // The out pointer is judged before the code, so even a "class not found" answer counts as
    // inconsistent when it comes with an object.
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
    // Reached for codes that are not failures, yet only sOk is accepted: another success code is
    // inconsistent even with a valid object, which is then released without its interfaces being
    // checked.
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
    object->Release();
}

void ProbeDirect(const LibraryModule& module, zel::IServiceLocator* locator, const KnownClass& known,
                 Tally& tally) {
    zel::ObjectCreationParameters parameters{locator, nullptr};
    zel::IObject* object = nullptr;
    const zel::result_t result = module.CreateObject(known.clsid, &parameters, &object);
    std::printf("0x%08" PRIx32 " %s: zelCreateObject %s:", known.clsid, known.name,
                ResultText(result).c_str());
    if (ZEL_FAILED(result)) {
        ReportFailure(result, object == nullptr, tally);
    } else {
        ReportCreated(result, object, known, tally);
    }
}

// Probes in two steps, factory first and then an instance from it, but the class is reported once:
// by the factory step if that gives nothing usable, otherwise by the instance step.
void ProbeFactory(const LibraryModule& module, zel::IServiceLocator* locator, const KnownClass& known,
                  Tally& tally) {
    zel::IObjectFactory* factory = nullptr;
    const zel::result_t result = module.GetObjectFactory(locator, known.clsid, &factory);
    std::printf("0x%08" PRIx32 " %s: zelGetObjectFactory %s", known.clsid, known.name,
                ResultText(result).c_str());
    // The output line is still open here. The colon is printed only when the verdict follows at
    // once; on success the CreateInstance result continues the same line.
    if (ZEL_FAILED(result) || !factory) {
        std::printf(":");
        if (ZEL_FAILED(result)) {
            ReportFailure(result, factory == nullptr, tally);
        } else {
            std::printf(" INCONSISTENT: success without a factory\n");
            ++tally.inconsistent;
        }
        return;
    }
    // Holds the factory until this function returns, on either path below, so that it is gone
    // before the module is asked whether it can unload.
    auto owned = zel::ComPtr<zel::IObjectFactory>::Attach(factory);
    zel::IObject* object = nullptr;
    const zel::result_t created =
        owned->CreateInstance(locator, zel::IObject::IID, reinterpret_cast<void**>(&object));
    std::printf("; CreateInstance(0) %s:", ResultText(created).c_str());
    if (ZEL_FAILED(created)) {
        ReportFailure(created, object == nullptr, tally);
    } else {
        ReportCreated(created, object, known, tally);
    }
}

} // namespace

// Loads the library, probes each known class by the route its entry names, then asks whether the
// module can unload. Usage and load errors end the run before any class is probed; later findings
// are only tallied, so one bad class does not hide the rest.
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

    StandardHostOptions hostOptions;
    hostOptions.traceLevel = level;
    hostOptions.recordInMemory = false;
    hostOptions.traceToStderr = true;
    // Declared after the module and therefore destroyed before it, so the host goes away while the
    // library object still exists.
    const StandardHost host = MakeStandardHost(hostOptions);

    Tally tally;
    for (const KnownClass& known : KnownClasses()) {
        if (known.createdBy == CreatedBy::kCreateObject) {
            ProbeDirect(*module, host.Locator(), known, tally);
        } else {
            ProbeFactory(*module, host.Locator(), known, tally);
        }
        // Flushed after each class so that the finished lines are not lost in the buffer if the
        // library crashes on the next one, and so that they keep their place among the trace lines
        // on stderr.
        std::fflush(stdout);
    }

    // This has to follow the loop: by now the probes have released what they accepted, so a module
    // that still reports itself in use counts as an inconsistency.
    const zel::result_t unload = module->CanUnloadModule();
    const bool unloadable = unload == zel::sOk;
    std::printf("zelCanUnloadModule %s:%s\n", ResultText(unload).c_str(),
                unloadable ? " unloadable" : " INCONSISTENT: module still locked after release");
    if (!unloadable) {
        ++tally.inconsistent;
        module->KeepLoaded();
    }

    std::printf("probe: %zu classes, %d created, %d not available, %d failed, %d inconsistent\n",
                KnownClasses().size(), tally.created, tally.notAvailable, tally.failed, tally.inconsistent);
    std::fflush(stdout);
    // Inconsistency outranks a missing class. Failures with a known code are printed but do not
    // affect the exit code: 10 created and 2 failed still returns kExitOk.
    if (tally.inconsistent != 0) return kExitInconsistent;
    return tally.notAvailable == 0 ? kExitOk : kExitMissingClass;
}

} // namespace vq::host::cli
