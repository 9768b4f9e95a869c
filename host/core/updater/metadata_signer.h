// The publisher's side of signed upgrade metadata (see signed_metadata.h): P-256 key pairs, and
// the signed component index and upgrade configuration of one release. OpenSSL on Linux; CNG on
// Windows, where keys are only generated in memory (a demo server's key made per run): key files
// are made and read on Linux, and their functions fail there with that reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vq::host::updates {

class MetadataSigner {
public:
    // A new P-256 key pair.
    static std::unique_ptr<MetadataSigner> Generate(std::string* error);
    // From a PEM private key (PKCS#8 or SEC 1); null with a reason that never quotes the key.
    static std::unique_ptr<MetadataSigner> FromPrivateKeyPem(std::string_view pem, std::string* error);
    static std::unique_ptr<MetadataSigner> FromPrivateKeyFile(const std::filesystem::path& file,
                                                              std::string* error);
    ~MetadataSigner();
    MetadataSigner(const MetadataSigner&) = delete;
    MetadataSigner& operator=(const MetadataSigner&) = delete;

    // Base64 of the DER SubjectPublicKeyInfo: what host.json trusts.
    std::string PublicKey() const;
    std::string KeyId() const;
    // r || s over SHA-256 of `message`; empty when signing failed.
    std::string Sign(std::string_view message) const;
    // The envelope around `payload`, signed with this key.
    std::string SignEnvelope(const std::string& payload) const;

    // Writes the private key (PKCS#8 PEM) to a new file that only its owner may read (0600) and
    // the public key beside it; refuses to replace an existing file.
    bool WriteKeyFiles(const std::filesystem::path& privateFile, const std::filesystem::path& publicFile,
                       std::string* error) const;

private:
    struct Key;
    explicit MetadataSigner(std::unique_ptr<Key> key);
    std::unique_ptr<Key> m_key;
};

// One release as a publisher describes it.
struct ReleaseDescription {
    std::string product;
    std::string version;
    std::int64_t expires = 0; // seconds since 1970, UTC
    std::string distributionUrl;
    std::uint64_t distributionSize = 0;
    std::string distributionSha256; // lower-case hex
    std::string releaseNotesUrl;
    bool requireUserAcceptance = true;
    std::string componentId = "DemoProductUpgrade";
    std::string appFilter; // the index's "App" pattern; empty: "<product>*"
    std::string configFileName = "upgrade.json";
    std::string configUrl = "files/upgrade.json"; // relative to the index
    std::vector<std::string> nextKeys;            // successors of the signing key
};

struct PublishedRelease {
    std::string configuration; // the upgrade configuration the updater fetches
    std::string payload;       // the index text that is signed
    std::string index;         // the envelope the server serves
};

// The configuration text first, then the index payload naming its size and SHA-256, signed.
PublishedRelease PublishRelease(const MetadataSigner& signer, const ReleaseDescription& release);
// The payload of `release` with `configuration` as its configuration file, unsigned.
std::string IndexPayload(const ReleaseDescription& release, const std::string& configuration);
std::string ConfigurationText(const ReleaseDescription& release);

} // namespace vq::host::updates
