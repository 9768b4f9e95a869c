/*
 * Turns a JSON host configuration into a checked HostConfig and builds from it the services that
 * the update library finds through a service locator. ParseHostConfig reads into a local copy and
 * hands it over once every check has passed, so a caller's configuration is never half filled.
 * FullHost::Create then works in order: folders, tracer and locator, store, thread pool, network,
 * updater, and the remaining services, which share that one locator and store.
 * RegisterLibraryServices comes after Create, because it puts objects made by the library module
 * into the same locator. Shutdown empties the locator again and must know each identifier
 * registered on the way.
 */
#include "host/core/full_host.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "vq/services/tfu/statistics_sender.h"
#include "vq/services/trusted_time_provider.h"
#include "zel/module.h"
#include "zel/rtl/result.h"
#include "zel/rtl/serialization.h"
#include "zel/system/certificates.h"
#include "zel/system/utf.h"

namespace vq::host {

namespace {

// The process state embeds its configuration record by value, so the serializer must know that
// record by its identifier. The host describes it from its published layout: one 8-bit string.
struct StateConfigurationRecord {
    zel::types::string_t jsonData;
};
ZEL_SER_RECORD(StateConfigurationRecord, 0xDF53DAB0, "stateConfiguration", ZEL_SER_FIELD(jsonData));
// Stops the build when the library's record changes size: the record is embedded by value, so
// another size would shift whatever follows it.
static_assert(sizeof(StateConfigurationRecord) == sizeof(vq::service::tfu::StateConfiguration));

// Service key of the key-value storage's values in the store.
constexpr std::uint32_t kKeyValueServiceKey = 0x51a90c11;
// Service key of the statistics records that wait in the store for the statistics file.
constexpr std::uint32_t kStatisticsOutboxServiceKey = 0x57a7c0b1;

using Json = nlohmann::ordered_json;

// Reads members by dotted path. Every read goes on after a failure, so that all the members a
// configuration may have are known; the first failure is the one reported.
class ConfigReader {
public:
    // Keeps a reference and a pointer, so both must outlive the reader. The error string has to be
    // empty at the start, since any text in it counts as an earlier failure and makes every read
    // return false.
    ConfigReader(const Json& root, std::string* error) : m_root(root), m_error(error) {}

    // The member at a dotted path, or null when absent; a non-object on the way is an error.
    const Json* Find(const std::string& path) {
        // Recorded before the error check below, so that NoUnknownMembers still knows this path
        // when an earlier read has failed.
        m_known.insert(path);
        // Adds each proper prefix: "update.target" adds "update", and "a.b.c" would add "a" and
        // "a.b".
        for (std::size_t dot = path.find('.'); dot != std::string::npos; dot = path.find('.', dot + 1))
            m_objects.insert(path.substr(0, dot));
        // After a failure the call has done its remaining job, which is recording the path.
        if (!m_error->empty()) return nullptr;
        const Json* node = &m_root;
        std::size_t start = 0;
        // Takes one key per turn. For "proxy.port" the first turn looks up "proxy" and sets start
        // to 6, the second looks up "port", finds no further dot and leaves the loop.
        while (start <= path.size()) {
            const std::size_t dot = path.find('.', start);
            const std::string key =
                path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
            // Null alone can mean absent or failed. Callers tell them apart by looking at the
            // error string straight after Find, and must do so before they use the null.
            if (!node->is_object()) return Fail(path, "is inside a member that is not an object"), nullptr;
            const auto found = node->find(key);
            if (found == node->end()) return nullptr;
            node = &*found;
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        return node;
    }

    // An absent optional member returns true and leaves `value` as it was, so a default set
    // beforehand stays in force.
    bool String(const std::string& path, bool required, std::string* value) {
        const Json* node = Find(path);
        if (!m_error->empty()) return false;
        // Fail returns false, so the expression is true for an optional member and reports a
        // required one.
        if (!node) return !required || Fail(path, "is missing");
        if (!node->is_string()) return Fail(path, "must be a string");
        *value = node->get<std::string>();
        // An optional member may be an empty string; ParseHostConfig decides afterwards what that
        // means for each one.
        if (required && value->empty()) return Fail(path, "must not be empty");
        return true;
    }

    // Bounds are inclusive. When the member is absent `value` keeps what the caller put there,
    // which is how defaults and the "no port" mark of 0 get through.
    bool Unsigned(const std::string& path, std::uint64_t min, std::uint64_t max, std::uint64_t* value) {
        const Json* node = Find(path);
        if (!m_error->empty()) return false;
        if (!node) return true;
        // The type test comes first, so the value is fetched as unsigned only when it is stored
        // that way. Both -1 and 3.0 fail it, as the parser stores them as a signed and a
        // floating-point number.
        if (!node->is_number_unsigned() || node->get<std::uint64_t>() < min ||
            node->get<std::uint64_t>() > max)
            return Fail(path,
                        "must be a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        *value = node->get<std::uint64_t>();
        return true;
    }

    // A member no read asked for: most likely a misspelt one, which would otherwise be ignored
    // (a misspelt "assumeYes" would ask on the console after all).
    bool NoUnknownMembers() { return NoUnknownMembers(m_root, std::string()); }

    bool Boolean(const std::string& path, bool* value) {
        const Json* node = Find(path);
        if (!m_error->empty()) return false;
        if (!node) return true;
        if (!node->is_boolean()) return Fail(path, "must be true or false");
        *value = node->get<bool>();
        return true;
    }

    // A list of base64 P-256 public keys (the .pub files of zelhost keygen).
    bool PublicKeys(const std::string& path, std::vector<std::string>* keys) {
        const Json* node = Find(path);
        if (!m_error->empty()) return false;
        if (!node) return true;
        if (!node->is_array()) return Fail(path, "must be a list of public keys");
        // One bad entry refuses the whole list, and `keys` is not touched then. An empty list
        // passes here and is treated like a missing one at the end of ParseHostConfig.
        for (const Json& key : *node)
            if (!key.is_string() || !updates::IsP256PublicKey(key.get<std::string>()))
                return Fail(path,
                            "holds something that is not a P-256 public key (the one line of a .pub "
                            "file that zelhost keygen writes)");
        *keys = node->get<std::vector<std::string>>();
        return true;
    }

    // Keeps the first message and drops later ones. It returns false in either case, so callers
    // can write `return reader.Fail(...)`.
    bool Fail(const std::string& path, const std::string& text) {
        if (m_error->empty()) *m_error = "\"" + path + "\" " + text;
        return false;
    }

private:
    // Walks the document and compares each path with those the reads have recorded, so it must run
    // after all of them. A value that should be an object but is not returns true here, because
    // the read below it has already reported that.
    bool NoUnknownMembers(const Json& object, const std::string& prefix) {
        if (!object.is_object()) return true;
        for (const auto& [key, value] : object.items()) {
            const std::string path = prefix + key;
            // Hides the parameter of the same name: inside the loop body `object` tells whether
            // this path leads to members that were read, and the JSON object itself is out of
            // reach.
            const bool object = m_objects.count(path) != 0;
            if (!object && m_known.count(path) == 0) {
                std::string hint;
                // Suggests a known path that differs in letter case alone: "assumeyes" gets
                // "assumeYes" as its hint, while a name with a letter too many gets none because
                // the lengths differ.
                for (const auto* names : {&m_known, &m_objects})
                    for (const std::string& known : *names)
                        if (known.size() == path.size() &&
                            std::equal(known.begin(), known.end(), path.begin(), [](char a, char b) {
                                // std::tolower is undefined for negative values other than EOF,
                                // and a plain char from a UTF-8 name can be negative, hence the
                                // casts.
                                return std::tolower(static_cast<unsigned char>(a)) ==
                                       std::tolower(static_cast<unsigned char>(b));
                            }))
                            hint = " (did you mean \"" + known + "\"?)";
                return Fail(path, "is not a member of a host configuration" + hint);
            }
            // A value read whole is the read's to judge.
            if (object && !NoUnknownMembers(value, path + ".")) return false;
        }
        return true;
    }

    const Json& m_root;
    // The caller's string, shared by all the reads; its being non-empty is the reader's failure
    // state.
    std::string* m_error;
    std::set<std::string> m_known;   // every path read
    std::set<std::string> m_objects; // the objects on the way to them
};

// Works on the text of the path without touching the disk, so the path need not exist and links
// are not followed. With base "/etc/vq", "data/../work" becomes "/etc/vq/work". ParseHostConfig
// relies on this form when it compares folders.
std::filesystem::path Resolve(const std::filesystem::path& base, const std::string& path) {
    const std::filesystem::path value(path);
    return (value.is_absolute() ? value : base / value).lexically_normal();
}

bool IsHttpUrl(const std::string& url) {
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

std::u16string U16(const std::string& text) { return zel::system::Utf8ToUtf16(text); }

// A folder path as the library joins it: ends with a separator so that a relative path is
// appended with no backslash in between.
std::u16string FolderText(const std::filesystem::path& folder) {
    // "work" becomes "work/" and "work/" stays as it is. The empty test must come first, as back()
    // on an empty string is undefined.
    std::string text = folder.string();
    if (text.empty() || text.back() != '/') text += '/';
    return U16(text);
}

// The machine's root certificates, for https on the host's own transfers.
http::DerList SystemRoots() {
    // A store that cannot be opened gives an empty list rather than an error, and Create carries
    // on with it.
    http::DerList roots;
    zel::system::CertificateStoreHandle store = zel::system::CertOpenSystemStoreW(u"ROOT");
    if (!store) return roots;
    const zel::system::CertificateContext* context = nullptr;
    // Each call takes the context of the call before and moves on to the next certificate; null
    // both starts the walk and ends it.
    while ((context = zel::system::CertEnumCertificatesInStore(store, context)) != nullptr)
        roots.emplace_back(context->encoded, context->encoded + context->encodedSize);
    zel::system::CertCloseStore(store);
    return roots;
}

// A folder that already exists is no failure, so Create can run again over the same folders. The
// error_code overload reports through `error` instead of throwing.
bool CreateFolder(const std::filesystem::path& folder, std::string* error) {
    std::error_code code;
    std::filesystem::create_directories(folder, code);
    if (code) {
        *error = "cannot create folder " + folder.string() + ": " + code.message();
        return false;
    }
    return true;
}

} // namespace

// The default is worked out on each call, so it follows workFolder, and traceFile stays empty when
// the configuration names none.
std::string HostConfig::TraceFile() const {
    return traceFile.empty() ? (workFolder / "trace.log").string() : traceFile;
}

std::string HostConfig::StatisticsFile() const {
    return statisticsFile.empty() ? (workFolder / "statistics.jsonl").string() : statisticsFile;
}

bool ParseProductVersion(const std::string& text, app_core::product::ProductVersion* version) {
    std::uint32_t parts[4] = {0, 0, 0, 0};
    std::size_t count = 0;
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    while (true) {
        // Must stand before the number is read: a fifth part would otherwise be stored past the
        // end of `parts`.
        if (count == 4) return false;
        // For an unsigned type from_chars takes no sign and no leading space, and it reports a
        // part above 4294967295 as out of range, so all of these are refused.
        const auto [next, code] = std::from_chars(at, end, parts[count]);
        if (code != std::errc() || next == at) return false;
        ++count;
        at = next;
        if (at == end) break;
        if (*at != '.') return false;
        // A trailing dot is caught by the next turn: for "1.2." nothing is left to read, so
        // from_chars fails.
        ++at;
    }
    if (count < 2) return false;
    *version = {parts[0], parts[1], parts[2], parts[3]};
    return true;
}

// `config` is replaced as a whole on success and left alone on failure, when `error` holds the
// reason. Relative paths in the text are taken from `baseFolder`.
bool ParseHostConfig(const std::string& text, const std::filesystem::path& baseFolder, HostConfig* config,
                     std::string* error) {
    // Needed before the reader is made, since it would take old text in the caller's string for a
    // failed read.
    error->clear();
    Json root;
    try {
        root = Json::parse(text);
    } catch (const Json::parse_error& failure) {
        *error = std::string("not valid JSON: ") + failure.what();
        return false;
    }
    if (!root.is_object()) {
        *error = "the configuration must be a JSON object";
        return false;
    }
    // Starts with the defaults of HostConfig; members missing from the text keep them.
    HostConfig parsed;
    ConfigReader reader(root, error);
    std::string library, version, target, productFolder, dataFolder, workFolder, traceFile, statisticsFile;
    std::string name, type, localization, os, arch, sysArch;
    // Unsigned writes 64-bit values, so the numbers pass through locals. They start from the
    // defaults because an absent member leaves them unchanged.
    std::uint64_t maxAttempts = parsed.retry.maxAttempts, period = parsed.retry.periodSeconds;
    std::uint64_t level = static_cast<std::uint64_t>(parsed.traceLevel);
    std::uint64_t connectTimeout = parsed.transfers.connectTimeoutSeconds,
                  lowSpeed = parsed.transfers.lowSpeedBytesPerSecond,
                  lowSpeedTime = parsed.transfers.lowSpeedSeconds,
                  deadline = parsed.transfers.deadlineSeconds;
    std::string proxyAddress, proxyUser, proxyPassword;
    // Zero can only mean that no port was given, as the read accepts 1 to 65535.
    std::uint64_t proxyPort = 0;
    // All of them run (see ConfigReader).
    const bool reads[] = {
        reader.String("library", false, &library),
        reader.String("update.indexUrl", true, &parsed.indexUrl),
        reader.String("update.componentId", true, &parsed.componentId),
        reader.String("update.configFileName", false, &parsed.configFileName),
        reader.String("update.target", false, &target),
        reader.PublicKeys("update.trustedKeys", &parsed.trustedKeys),
        reader.Boolean("update.allowUnsigned", &parsed.allowUnsigned),
        reader.String("product.name", true, &name),
        reader.String("product.version", true, &version),
        reader.String("product.type", false, &type),
        reader.String("product.localization", false, &localization),
        reader.String("product.os", false, &os),
        reader.String("product.arch", false, &arch),
        reader.String("product.sysArch", false, &sysArch),
        reader.String("folders.product", true, &productFolder),
        reader.String("folders.data", true, &dataFolder),
        reader.String("folders.work", true, &workFolder),
        reader.Unsigned("retry.maxAttempts", 1, 1000, &maxAttempts),
        reader.Unsigned("retry.periodSeconds", 0, 7 * 24 * 3600, &period),
        reader.String("trace.file", false, &traceFile),
        reader.Unsigned("trace.level", 0, 1000, &level),
        reader.String("statisticsFile", false, &statisticsFile),
        reader.Boolean("assumeYes", &parsed.assumeYes),
        reader.String("proxy.address", root.contains("proxy"), &proxyAddress),
        reader.Unsigned("proxy.port", 1, 65535, &proxyPort),
        reader.String("proxy.user", false, &proxyUser),
        reader.String("proxy.password", false, &proxyPassword),
        reader.Unsigned("transfers.connectTimeoutSeconds", 1, 3600, &connectTimeout),
        reader.Unsigned("transfers.lowSpeedBytesPerSecond", 1, 1ull << 30, &lowSpeed),
        reader.Unsigned("transfers.lowSpeedSeconds", 1, 24 * 3600, &lowSpeedTime),
        reader.Unsigned("transfers.deadlineSeconds", 1, 7 * 24 * 3600, &deadline),
    };
    // An unknown member first: a misspelt one is also the likely cause of a missing one.
    const bool known = reader.NoUnknownMembers();
    if (!error->empty() || !known ||
        !std::all_of(std::begin(reads), std::end(reads), [](bool ok) { return ok; })) {
        // With "indexURL" written for "indexUrl", the reads first report "update.indexUrl" as
        // missing. Fail keeps the first message, so the string is cleared and the check run again;
        // the user then sees that "update.indexURL" is not a member, with the right spelling as a
        // hint.
        if (!known) {
            // Replace a failure that the unknown member explains.
            error->clear();
            reader.NoUnknownMembers();
        }
        return false;
    }
    // The casts lose nothing, because the reads have limited the values: the largest bound is 1 <<
    // 30, well inside 32 bits. The order must match the fields of the limits structure.
    parsed.transfers = {static_cast<std::uint32_t>(connectTimeout), static_cast<std::uint32_t>(lowSpeed),
                        static_cast<std::uint32_t>(lowSpeedTime), static_cast<std::uint32_t>(deadline)};
    if (!IsHttpUrl(parsed.indexUrl))
        return reader.Fail("update.indexUrl", "must be an http:// or https:// URL");
    // The read is optional and lets an empty string through, so it is refused here. Both kinds of
    // slash are refused on every platform, which keeps the name from leading into another folder.
    if (parsed.configFileName.empty() || parsed.configFileName.find_first_of("/\\") != std::string::npos ||
        parsed.configFileName == "." || parsed.configFileName == "..")
        return reader.Fail("update.configFileName", "must be a plain file name");
    if (!ParseProductVersion(version, &parsed.product.productVersion))
        return reader.Fail("product.version", "must look like 1.2.3.4");
    // User information stays out of the address, which traces and messages may show.
    if (proxyAddress.find_first_of("@ \t\r\n") != std::string::npos)
        return reader.Fail(
            "proxy.address",
            "must be a host name without user information (proxy.user and proxy.password take it)");
    // Unsigned cannot demand a member, so a missing port is found by its zero. The address needs
    // no such test: its read is required as soon as a "proxy" member exists.
    if (!proxyAddress.empty() && proxyPort == 0) return reader.Fail("proxy.port", "is missing");
    if (proxyPassword.size() > 0 && proxyUser.empty()) return reader.Fail("proxy.user", "is missing");

    // An empty name must stay empty, since resolving it would give the base folder itself.
    parsed.library = library.empty() ? std::string() : Resolve(baseFolder, library).string();
    // For this and the optional product texts below, an empty string counts as absent and leaves
    // the default in place.
    if (!target.empty()) parsed.target = U16(target);
    parsed.productName = name;
    parsed.product.appName = U16(name);
    if (!type.empty()) parsed.product.productType = U16(type);
    if (!localization.empty()) parsed.product.localization = U16(localization);
    if (!os.empty()) parsed.product.os = U16(os);
    if (!arch.empty()) parsed.product.arch = U16(arch);
    if (!sysArch.empty()) parsed.product.sysArch = U16(sysArch);
    parsed.productFolder = Resolve(baseFolder, productFolder);
    parsed.dataFolder = Resolve(baseFolder, dataFolder);
    parsed.workFolder = Resolve(baseFolder, workFolder);
    // Compared after Resolve, so two spellings such as "app" and "./app" are seen as the same
    // folder. The data and work folders may be one and the same.
    if (parsed.productFolder == parsed.workFolder || parsed.productFolder == parsed.dataFolder)
        return reader.Fail("folders.product", "must differ from the data and work folders");
    parsed.retry = {static_cast<std::uint32_t>(maxAttempts), static_cast<std::uint32_t>(period)};
    parsed.traceFile = traceFile.empty() ? std::string() : Resolve(baseFolder, traceFile).string();
    parsed.traceLevel = static_cast<std::int32_t>(level);
    parsed.statisticsFile =
        statisticsFile.empty() ? std::string() : Resolve(baseFolder, statisticsFile).string();
    // Has to follow the assignment of workFolder above, from which it is built.
    parsed.product.distribBaseFolder = FolderText(parsed.workFolder);
    // Without an address the default proxy settings stay untouched. The user name travels in
    // reserved2 and the password in reserved3, so whoever reads these settings must use the same
    // two fields.
    if (!proxyAddress.empty()) {
        parsed.proxy.mode = kProxyModeManual;
        parsed.proxy.address.assign(U16(proxyAddress));
        parsed.proxy.port = static_cast<std::uint16_t>(proxyPort);
        parsed.proxy.reserved2.assign(U16(proxyUser));
        parsed.proxy.reserved3.assign(U16(proxyPassword));
    }
    // Unsigned updates need an explicit choice: no keys, or an empty list, is accepted only
    // together with "update.allowUnsigned": true.
    if (parsed.trustedKeys.empty() && !parsed.allowUnsigned)
        return reader.Fail("update.trustedKeys",
                           "is missing: name the publisher's public key (or set \"update.allowUnsigned\": "
                           "true for a development server)");
    *config = std::move(parsed);
    return true;
}

bool LoadHostConfig(const std::filesystem::path& path, HostConfig* config, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Asked merely to choose between the two messages; the error_code overload keeps a failing
        // check from throwing.
        std::error_code code;
        *error = path.string() + ": " +
                 (std::filesystem::exists(path, code) ? "cannot be read" : "no such host configuration file");
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    // Relative paths in a configuration start at the folder of its file, not at the current one:
    // "work" in /etc/vq/host.json means /etc/vq/work. Making the path absolute first matters for a
    // bare "host.json", whose parent path would be empty.
    const std::filesystem::path base = std::filesystem::absolute(path).parent_path();
    if (ParseHostConfig(text.str(), base, config, error)) return true;
    *error = path.string() + ": " + *error;
    return false;
}

// Finds paths that exist but are of the wrong kind, and names the configuration member to blame.
// It changes nothing on disk and stops at the first conflict.
bool CheckHostPaths(const HostConfig& config, std::string* error) {
    namespace fs = std::filesystem;
    // Gives the kind in words that go straight into the message, or an empty string for a path
    // that is not there. Without `follow` a link is reported as a link, whatever it points to.
    const auto kindOf = [](const fs::path& path, bool follow) {
        std::error_code code;
        const fs::file_status status = follow ? fs::status(path, code) : fs::symlink_status(path, code);
        switch (status.type()) {
            case fs::file_type::not_found:
            case fs::file_type::none:
                return std::string();
            case fs::file_type::directory:
                return std::string("a folder");
            case fs::file_type::regular:
                return std::string("a file");
            case fs::file_type::symlink:
                return std::string("a symbolic link");
            default:
                return std::string("neither a file nor a folder");
        }
    };
    struct Check {
        const char* member;
        fs::path path;
        bool folder;
        bool follow;
    };
    // The product folder is the one entry checked without following links, so a link in its place
    // is refused even when it leads to a folder. The other four may be links to the right kind of
    // target.
    const Check checks[] = {
        {"folders.product", config.productFolder, true, false},
        {"folders.data", config.dataFolder, true, true},
        {"folders.work", config.workFolder, true, true},
        {"trace.file", config.TraceFile(), false, true},
        {"statisticsFile", config.StatisticsFile(), false, true},
    };
    for (const Check& check : checks) {
        const std::string kind = kindOf(check.path, check.follow);
        // A missing path passes, as Create makes the missing folders. The words compared here must
        // stay the same as those kindOf returns.
        if (kind.empty() || kind == (check.folder ? "a folder" : "a file")) continue;
        *error = "\"" + std::string(check.member) + "\": " + check.path.string() + " is " + kind + ", not " +
                 (check.folder ? "a folder" : "a file");
        return false;
    }
    return true;
}

// Create hands these settings to the service manager under the state machine's class identifier.
vq::service::tfu::Settings StateMachineSettingsFor(const HostConfig& config) {
    vq::service::tfu::Settings settings;
    settings.isOn = true;
    settings.configFilePath.assign(U16(config.ConfigFile().string()));
    settings.distribRelativePath.assign(U16(HostConfig::kDistributionRelativePath));
    settings.migrationFilePath.assign(U16((config.productFolder / "migration.json").string()));
    settings.retryInfo = config.retry;
    return settings;
}

// Names the same ConfigFile() as StateMachineSettingsFor; the two must go on agreeing if that path
// changes.
vq::service::tfu::StateMachineStarterSettings StarterSettingsFor(const HostConfig& config) {
    vq::service::tfu::StateMachineStarterSettings settings;
    settings.componentId.assign(config.componentId);
    // Without user information: the library may trace it, the updater puts it back.
    settings.overlapSourceUrl.assign(U16(http::UrlForTrace(config.indexUrl)));
    settings.configFilePath.assign(U16(config.ConfigFile().string()));
    return settings;
}

// Gives the same answer to every query, at once. Create passes assumeYes for it, so without that
// setting and without a requester in the options each product is declined.
zel::result_t FixedProductRequester::QueryAcceptance(const std::uint32_t*, bool* accepted) {
    if (!accepted) return zel::eInvalidArgument;
    *accepted = m_accept;
    return zel::sOk;
}

// No query is ever left pending, so there is nothing to continue. The flag is not written, and a
// caller must not read it after sFalse.
zel::result_t FixedProductRequester::ContinuePreviousQueryAcceptance(const std::uint32_t*, bool*) {
    return zel::sFalse;
}

// Calling Shutdown by hand beforehand is fine: the second run replaces entries with null again and
// skips the flush, because m_created is already false.
FullHost::~FullHost() { Shutdown(); }

// Returns false with `error` set at the first step it cannot do without. What was built until then
// stays in the members, and Shutdown, at the latest from the destructor, takes it out of the
// locator.
bool FullHost::Create(const FullHostOptions& options, std::string* error) {
    const HostConfig& config = options.config;
    m_config = config;
    // Comes first because the trace file and the store opened below lie in folders that may not
    // exist yet.
    for (const auto& folder :
         {config.workFolder, config.ConfigFolder(), config.DistributionFile().parent_path(),
          std::filesystem::path(config.TraceFile()).parent_path(),
          std::filesystem::path(config.StatisticsFile()).parent_path()})
        if (!CreateFolder(folder, error)) return false;

    StandardHostOptions standardOptions;
    standardOptions.traceLevel = config.traceLevel;
    standardOptions.recordInMemory = false;
    standardOptions.traceToStderr = options.traceToStderr;
    standardOptions.traceFile = config.TraceFile();
    standard = MakeStandardHost(standardOptions);
    ServiceLocator& locator = *standard.locator;

    StoreOptions storeOptions;
    storeOptions.tracer = standard.tracer.Get();
    zel::result_t result = OpenFileStore(config.StorePath().string(), storeOptions, &store);
    // Each user of the store has a key of its own. The state machine's storage goes by its class
    // identifier, the statistics outbox and the key-value storage by the constants at the top.
    if (ZEL_SUCCEEDED(result)) result = store->GetStorage(vq::service::tfu::ClsidStateMachine, storage.Ref());
    if (ZEL_FAILED(result)) {
        *error = "cannot open the store " + config.StorePath().string() + ": " +
                 std::string(zel::ResultCodeMessage(result).view());
        return false;
    }
    locator.Replace(zel::IPersistentStorage::IID, storage.Get());
    storageServices = RegisterStorageServices(locator);
    // Must be known before a saved process state is read or written, since the state contains this
    // record.
    storageServices.Descriptors().Register(
        zel::SerObjDescriptorImpl<StateConfigurationRecord>::GetDescriptor());

    pool = ThreadPool::Create(options.poolThreads, &result);
    // Success is judged by the pointer; `result` serves the message.
    if (!pool) {
        *error = "cannot start the thread pool: " + std::string(zel::ResultCodeMessage(result).view());
        return false;
    }
    poolFactory = MakeObject<ThreadPoolFactory>();
    locator.Replace(zel::IThreadPool::IID, pool.Get());
    locator.Replace(zel::IThreadPoolFactory::IID, poolFactory.Get());

    environment = MakeObject<Environment>();
    locator.Replace(zel::IEnvironment::IID, environment.Get());

    proxySettings = MakeObject<ProxySettingsProvider>(config.proxy);
    // Holds the provider rather than a route, so each call asks for the route in force at that
    // moment. The same source goes to both client factories and to the updater.
    const http::ProxySource proxies = [provider = proxySettings] { return provider->Route(); };
    http = http::AddHttpServices(locator, standard.tracer.Get());
    http.clientFactory->SetProxySource(proxies);
    http.legacyFactory->SetProxySource(proxies);
    const http::DerList roots = SystemRoots();
    http.clientFactory->AddDefaultRootCertificates(roots);
    http.clientFactory->SetTransferLimits(config.transfers);
    http.legacyFactory->SetTransferLimits(config.transfers);

    updates::UpdaterConfig updaterConfig;
    // The full address, including any user information that StarterSettingsFor leaves out: the
    // updater is the one that needs it for its transfers.
    updaterConfig.indexUrl = config.indexUrl;
    updaterConfig.folder = config.ConfigFolder();
    updaterConfig.target = config.target;
    updaterConfig.roots = roots;
    updaterConfig.proxies = proxies;
    updaterConfig.limits = config.transfers;
    // Filled by position: keys, permission for unsigned updates, trust file, product name.
    updaterConfig.trust = {config.trustedKeys, config.allowUnsigned, config.TrustFile(), config.productName};
    updater = updates::RegisterUpdaterServices(locator, std::move(updaterConfig), standard.tracer.Get());

    productInfo = MakeObject<ProductInfoProvider>(config.product);
    locator.Replace(app_core::product::IProductInfoProvider::IID, productInfo.Get());
    productRequester = options.productRequester;
    // A requester from the options wins; the fixed answer is the fallback.
    if (!productRequester) productRequester = MakeObject<FixedProductRequester>(config.assumeYes);
    locator.Replace(::updater::IProductRequester::IID, productRequester.Get());
    preconditions = MakeObject<PreconditionChecker>();
    locator.Replace(app_core::product::IPreconditionChecker::IID, preconditions.Get());
    serviceManager = MakeObject<ServiceManager>();
    // Set before the manager goes into the locator, so nobody can find it there without its
    // settings.
    serviceManager->SetSettings(vq::service::tfu::ClsidStateMachine, StateMachineSettingsFor(config));
    locator.Replace(app_core::facade::IServiceManager::IID, serviceManager.Get());

    StatisticsServicesOptions statisticsOptions;
    statisticsOptions.recordFile = config.StatisticsFile();
    statistics = RegisterStatisticsServices(locator, statisticsOptions);
    // A record commits with the process's end, then goes to the file; one that a cut left waiting
    // goes now.
    zel::ComPtr<zel::IPersistentStorage> outbox;
    // The outbox is optional: if its storage cannot be opened, Create goes on without one. The
    // result of Deliver is dropped for the same reason, as a statistics record must not keep the
    // host from starting.
    if (ZEL_SUCCEEDED(store->GetStorage(kStatisticsOutboxServiceKey, outbox.Ref()))) {
        statistics.recordSender->UseOutbox(outbox);
        static_cast<void>(statistics.recordSender->Deliver());
    }

    controllers = RegisterControllerServices(locator);
    // The cast picks the base that matches the identifier, so the entry holds a pointer to the
    // very interface a lookup asks for.
    locator.Replace(network_services::IProxySettingsProvider::IID,
                    static_cast<network_services::IProxySettingsProvider*>(proxySettings.Get()));
    networkSettingsEvent = MakeObject<NetworkSettingsEvent>();
    locator.Replace(tln::INetworkSettingsEvent::IID, networkSettingsEvent.Get());
    registry = MakeObject<RegistryStorageFactory>(store);
    locator.Replace(zel::IRegistryStorageFactory::IID, registry.Get());
    zel::ComPtr<zel::IPersistentStorage> keyValues;
    // Failure here is not an error either: no key-value storage is registered then, and Create
    // still returns true.
    if (ZEL_SUCCEEDED(store->GetStorage(kKeyValueServiceKey, keyValues.Ref()))) {
        keyValueStorage = MakeObject<KeyValueStorage>(keyValues);
        locator.Replace(app_core::component::IKeyValueStorage::IID, keyValueStorage.Get());
    }
    // Set last, so that Shutdown flushes the store only for a host that was built completely.
    m_created = true;
    return true;
}

void FullHost::Shutdown() {
    // There is no locator yet when Create was never called or stopped at its folders, and so
    // nothing to undo.
    if (!standard.locator) return;
    // The locator holds objects that hold the locator; emptying it breaks those cycles.
    const zel::iid_t ids[] = {zel::IPersistentStorage::IID,
                              zel::ISerializer::IID,
                              zel::IJsonStorageFactory::IID,
                              zel::ISerializableDataStorageFactory::IID,
                              zel::IThreadPool::IID,
                              zel::IThreadPoolFactory::IID,
                              zel::IEnvironment::IID,
                              network_services::IHttpClientFactory::IID,
                              network_services::http_client::IHttpClientFactory::IID,
                              zel::ITrustedTimeSource::IID,
                              ::updater::IUpdateTaskFactory::IID,
                              ::updater::IUpdateProcessEventsSubscription::IID,
                              ::updater::IUpdateTargetProvider::IID,
                              app_core::product::IProductInfoProvider::IID,
                              ::updater::IProductRequester::IID,
                              app_core::product::IPreconditionChecker::IID,
                              app_core::facade::IServiceManager::IID,
                              bl::statistics::IStatisticsInfoProvider::IID,
                              bl::statistics::IStatisticsSendChecker::IID,
                              zel::IMetaInfoProvider::IID,
                              vq::service::tfu::IStatisticsSender::IID,
                              vq::services::trusted_time_provider::ITrustedTimeProvider::IID,
                              ui::IUiManager::IID,
                              vq::loader::IStartupConfigProvider::IID,
                              vq::loader::IApplicationServiceLocator::IID,
                              vq::loader::IShutdownController::IID,
                              network_services::IProxySettingsProvider::IID,
                              tln::INetworkSettingsEvent::IID,
                              zel::IRegistryStorageFactory::IID,
                              app_core::component::IKeyValueStorage::IID};
    // A service registered in Create, in one of its Register helpers or in RegisterLibraryServices
    // needs its identifier in this list. One left out keeps its object in the locator, and with it
    // any cycle through that object.
    for (const zel::iid_t iid : ids) standard.locator->Replace(iid, nullptr);
    // The application locator has a registry of its own, which the loop above does not reach. It
    // is null when Create stopped before the controllers were registered.
    if (controllers.applicationLocator)
        controllers.applicationLocator->Registry().Replace(vq::loader::IShutdownController::IID, nullptr);
    // Runs after the services have left the locator. Shutdown has no way to report a failed flush,
    // so the result is dropped on purpose.
    if (store && m_created) static_cast<void>(store->Flush());
    m_created = false;
}

// Call it after a successful Create: the module's objects are given the host's locator as they are
// made. On failure the result of the failing step is returned and neither service is registered.
zel::result_t RegisterLibraryServices(FullHost& host, const LibraryModule& module) {
    zel::IServiceLocator* const locator = host.standard.Locator();
    zel::ObjectCreationParameters parameters{locator, nullptr};
    zel::IObject* object = nullptr;
    zel::result_t result = module.CreateObject(vq::service::tfu::ClsidStatisticsSender, &parameters, &object);
    if (ZEL_FAILED(result)) return result;
    // Attach takes over the reference that CreateObject handed out without adding another, so each
    // return below releases the object.
    const auto sender = zel::ComPtr<zel::IObject>::Attach(object);
    zel::ComPtr<vq::service::tfu::IStatisticsSender> typedSender;
    result = sender.QueryInterface(typedSender.Ref());
    if (ZEL_FAILED(result)) return result;

    zel::IObjectFactory* factory = nullptr;
    // The time provider is made in two steps, factory first and then the instance; the statistics
    // sender above comes from a single CreateObject call and a query for its interface.
    result = module.GetObjectFactory(
        locator, vq::services::trusted_time_provider::kTrustedTimeProviderClassId, &factory);
    if (ZEL_FAILED(result)) return result;
    const auto ownedFactory = zel::ComPtr<zel::IObjectFactory>::Attach(factory);
    zel::ComPtr<vq::services::trusted_time_provider::ITrustedTimeProvider> time;
    result = ownedFactory->CreateInstance(
        locator, vq::services::trusted_time_provider::ITrustedTimeProvider::IID, time.RefVoid());
    if (ZEL_FAILED(result)) return result;

    // Both entries are replaced only now that both objects exist, so a failure above leaves the
    // locator as it was. Shutdown lists both identifiers.
    host.Locator().Replace(vq::service::tfu::IStatisticsSender::IID, typedSender.Get());
    host.Locator().Replace(vq::services::trusted_time_provider::ITrustedTimeProvider::IID, time.Get());
    return zel::sOk;
}

} // namespace vq::host
