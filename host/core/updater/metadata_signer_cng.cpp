// The publisher's keys on Windows: CNG makes a P-256 key pair in memory and signs with it. Key
// files stay on Linux, so a Windows signer lives only as long as the process that made it.
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include <cstring>
#include <vector>

#include "host/core/updater/metadata_signer.h"
#include "host/core/updater/signature_verifier.h"
#include "host/core/updater/signed_metadata.h"

namespace vq::host::updates {

namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

constexpr const char* kNoKeyFiles =
    "key files are made and read by zelhost keygen and zelhost publish on Linux; "
    "on Windows a signer is only generated, in memory";

} // namespace

struct MetadataSigner::Key {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    // The key must go before the provider it came from.
    ~Key() {
        if (key) BCryptDestroyKey(key);
        if (algorithm) BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

MetadataSigner::MetadataSigner(std::unique_ptr<Key> key) : m_key(std::move(key)) {}
MetadataSigner::~MetadataSigner() = default;

std::unique_ptr<MetadataSigner> MetadataSigner::Generate(std::string* error) {
    auto key = std::make_unique<Key>();
    if (!Succeeded(BCryptOpenAlgorithmProvider(&key->algorithm, BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 0))) {
        key->algorithm = nullptr;
        return *error = "cannot open the CNG ECDSA P-256 provider", nullptr;
    }
    if (!Succeeded(BCryptGenerateKeyPair(key->algorithm, &key->key, 256, 0))) {
        key->key = nullptr;
        return *error = "cannot generate a P-256 key", nullptr;
    }
    if (!Succeeded(BCryptFinalizeKeyPair(key->key, 0)))
        return *error = "cannot generate a P-256 key", nullptr;
    return std::unique_ptr<MetadataSigner>(new MetadataSigner(std::move(key)));
}

std::unique_ptr<MetadataSigner> MetadataSigner::FromPrivateKeyPem(std::string_view, std::string* error) {
    return *error = kNoKeyFiles, nullptr;
}

std::unique_ptr<MetadataSigner> MetadataSigner::FromPrivateKeyFile(const std::filesystem::path& file,
                                                                   std::string* error) {
    return *error = file.string() + ": " + kNoKeyFiles, nullptr;
}

std::string MetadataSigner::PublicKey() const {
    // BCRYPT_ECCKEY_BLOB, then x and y, 32 bytes each, big-endian: the point of the DER form.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    ULONG length = 0;
    if (!Succeeded(BCryptExportKey(m_key->key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(),
                                   static_cast<ULONG>(blob.size()), &length, 0)) ||
        length != blob.size())
        return {};
    BCRYPT_ECCKEY_BLOB header;
    std::memcpy(&header, blob.data(), sizeof header);
    if (header.dwMagic != BCRYPT_ECDSA_PUBLIC_P256_MAGIC || header.cbKey != 32) return {};
    std::string der(reinterpret_cast<const char*>(kP256SpkiPrefix), sizeof kP256SpkiPrefix);
    der += '\x04';
    der.append(reinterpret_cast<const char*>(blob.data()) + sizeof header, 64);
    return Base64Encode(der);
}

std::string MetadataSigner::Sign(std::string_view message) const {
    std::string digest = PlatformVerifier().Sha256(message);
    if (digest.size() != 32) return {};
    std::string raw(kP256SignatureSize, '\0');
    ULONG length = 0;
    // CNG signs to r || s directly, the form the metadata carries.
    if (!Succeeded(BCryptSignHash(m_key->key, nullptr, reinterpret_cast<PUCHAR>(digest.data()), 32,
                                  reinterpret_cast<PUCHAR>(raw.data()), static_cast<ULONG>(raw.size()),
                                  &length, 0)) ||
        length != kP256SignatureSize)
        return {};
    return raw;
}

bool MetadataSigner::WriteKeyFiles(const std::filesystem::path&, const std::filesystem::path&,
                                   std::string* error) const {
    return *error = kNoKeyFiles, false;
}

} // namespace vq::host::updates
