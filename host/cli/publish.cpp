// zelhost keygen and zelhost publish: the publisher's tools for signed upgrade metadata.
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "host/cli/command.h"
#include "host/core/updater/metadata_signer.h"
#include "host/core/updater/signed_metadata.h"

namespace vq::host::cli {

namespace {

namespace fs = std::filesystem;

// For errors where the usage text would not help: it prints just the message and passes the exit
// code through, so callers can return it directly.
int Failure(const std::string& text, int code) {
    std::fprintf(stderr, "zelhost: %s\n", text.c_str());
    return code;
}

bool ReadFile(const fs::path& file, std::string* content, std::string* error) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return *error = "cannot read " + file.string(), false;
    // Binary mode and a whole-file read keep every byte as it is on disk, which the distribution's
    // size and hash depend on.
    content->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The content goes to a ".tmp" file beside the target and is then renamed over it, so a server
// reading the folder does not meet a half-written file, and a failed write leaves the old one in
// place.
bool WriteFile(const fs::path& file, const std::string& content, std::string* error) {
    std::error_code code;
    // The result is not looked at here: if the folder cannot be made, opening the temporary file
    // fails and is reported below.
    fs::create_directories(file.parent_path(), code);
    fs::path temporary = file;
    temporary += ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Buffered data may fail only when it is flushed, so the stream state is tested after
        // this. The block then closes the file before the rename.
        out.flush();
        if (!out) return *error = "cannot write " + temporary.string(), false;
    }
    fs::rename(temporary, file, code);
    if (code) return *error = "cannot write " + file.string() + ": " + code.message(), false;
    return true;
}

// "2027-02-01T00:00:00Z", or "+30d" / "+12h" from now.
bool ParseExpiry(const std::string& text, std::int64_t* seconds) {
    if (updates::ParseUtcTime(text, seconds)) return true;
    // The shortest relative form is three characters: the plus sign, one digit and the unit.
    if (text.size() < 3 || text[0] != '+' || (text.back() != 'd' && text.back() != 'h')) return false;
    std::int64_t count = 0;
    const char* end = text.data() + text.size() - 1;
    const auto [stop, code] = std::from_chars(text.data() + 1, end, count);
    // `stop` must reach the unit letter, so "+3x0d" is refused, and "+-5d" parses as -5 and fails
    // the positive test. The upper limit is 87600 in either unit, which keeps the product below
    // far inside 64 bits.
    if (code != std::errc() || stop != end || count <= 0 || count > 3650 * 24) return false;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    *seconds = now + count * (text.back() == 'd' ? 86400 : 3600);
    return true;
}

// The public keys of .pub files, comma-separated.
bool ReadPublicKeys(const std::string& list, std::vector<std::string>* keys, std::string* error) {
    // "a.pub,b.pub" gives two files in that order. An empty item in the middle is tried as a file
    // with an empty name, while a trailing comma adds no item.
    std::stringstream files(list);
    for (std::string file; std::getline(files, file, ',');) {
        std::string text;
        if (!ReadFile(file, &text, error)) return false;
        // The line end after the key is not part of it and would make the check below fail.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
            text.pop_back();
        if (!updates::IsP256PublicKey(text))
            return *error = file + " does not hold a public key that zelhost keygen wrote", false;
        keys->push_back(text);
    }
    return true;
}

} // namespace

int RunKeygen(const std::vector<std::string>& args) {
    const Command* self = FindCommand("keygen");
    Options options;
    std::string error;
    if (!options.Parse(args, {"--out"}, &error)) return UsageError(error, self);
    const auto out = options.Get("--out");
    if (!out || out->empty()) return UsageError("keygen needs --out <name>", self);
    const auto signer = updates::MetadataSigner::Generate(&error);
    if (!signer) return Failure(error, kExitHost);
    // The suffixes are appended, not substituted: "v1.2" gives "v1.2.key" and "v1.2.pub".
    const fs::path privateFile = *out + ".key", publicFile = *out + ".pub";
    if (!signer->WriteKeyFiles(privateFile, publicFile, &error)) return Failure(error, kExitHost);
    // The private key stays in its file: never printed.
    std::printf("wrote the private key %s (mode 0600: keep it secret, it signs upgrades)\n",
                privateFile.c_str());
    std::printf("wrote the public key %s, key id %s\n", publicFile.c_str(), signer->KeyId().c_str());
    std::printf("trust it in host.json: \"update\": {\"trustedKeys\": [\"%s\"]}\n",
                signer->PublicKey().c_str());
    return kExitOk;
}

// Arguments are checked and all input files read before anything is written, so a bad option, key
// or distribution leaves the output folder untouched. Those errors return kExitUsage; a failed
// write returns kExitHost.
int RunPublish(const std::vector<std::string>& args) {
    const Command* self = FindCommand("publish");
    Options options;
    std::string error;
    if (!options.Parse(args,
                       {"--key", "--distribution", "--url", "--product", "--version", "--expires", "--out",
                        "--component", "--release-notes-url", "--next-key"},
                       &error))
        return UsageError(error, self);
    // The unchecked dereferences of these options further down rely on this loop.
    for (const char* required :
         {"--key", "--distribution", "--url", "--product", "--version", "--expires", "--out"})
        if (!options.Get(required) || options.Get(required)->empty())
            return UsageError(std::string("publish needs ") + required, self);

    updates::ReleaseDescription release;
    release.product = *options.Get("--product");
    release.version = *options.Get("--version");
    release.distributionUrl = *options.Get("--url");
    release.releaseNotesUrl = options.Get("--release-notes-url").value_or("");
    // Without --component the default from ReleaseDescription stays.
    if (const auto component = options.Get("--component")) release.componentId = *component;
    // The comparison with "0" serves only to detect a version that cannot be parsed, which -2
    // reports; the order of the two does not matter.
    if (updates::CompareVersions(release.version, "0") == -2)
        return UsageError("--version must be dotted decimal, like 2.0.0", self);
    if (!ParseExpiry(*options.Get("--expires"), &release.expires))
        return UsageError("--expires must be like 2027-02-01T00:00:00Z, +30d or +12h", self);
    if (release.distributionUrl.rfind("http://", 0) != 0 && release.distributionUrl.rfind("https://", 0) != 0)
        return UsageError("--url must be the distribution's http:// or https:// URL", self);
    if (const auto next = options.Get("--next-key"))
        if (!ReadPublicKeys(*next, &release.nextKeys, &error)) return Failure(error, kExitUsage);

    const auto signer = updates::MetadataSigner::FromPrivateKeyFile(*options.Get("--key"), &error);
    if (!signer) return Failure(error, kExitUsage);
    std::string distribution;
    if (!ReadFile(*options.Get("--distribution"), &distribution, &error)) return Failure(error, kExitUsage);
    // Size and hash are taken from the same bytes in memory, so they agree with each other even if
    // the file changes meanwhile.
    release.distributionSize = distribution.size();
    release.distributionSha256 = updates::HexEncode(updates::PlatformVerifier().Sha256(distribution));

    const updates::PublishedRelease published = updates::PublishRelease(*signer, release);
    const fs::path folder = *options.Get("--out");
    const fs::path configuration = folder / "files" / release.configFileName, index = folder / "index.json";
    // The index is written last, and the || stops at the first failure: if the configuration
    // cannot be written, the previous index.json is not replaced.
    if (!WriteFile(configuration, published.configuration, &error) ||
        !WriteFile(index, published.index, &error))
        return Failure(error, kExitHost);
    std::printf("wrote %s and %s: %s %s, %llu bytes, SHA-256 %s, expires %s, signed by key %s\n",
                index.c_str(), configuration.c_str(), release.product.c_str(), release.version.c_str(),
                static_cast<unsigned long long>(release.distributionSize), release.distributionSha256.c_str(),
                updates::FormatUtcTime(release.expires).c_str(), signer->KeyId().c_str());
    for (const std::string& key : release.nextKeys)
        std::printf("names the successor key %s: hosts that accept this index trust it from then on\n",
                    updates::KeyId(key).c_str());
    std::printf("serve %s as the index URL; the files folder beside it\n", index.c_str());
    return kExitOk;
}

} // namespace vq::host::cli
