/*
 * Computes SHA-256 and checks P-256 signatures with CNG, behind the SignatureVerifier interface.
 * PlatformVerifier hands out one object without state; the work opens its providers through the
 * Algorithm wrapper, which closes them on return. A check strips the DER prefix from the key,
 * builds the blob that CNG imports, hashes the message with Digest and verifies the raw r and s
 * against that digest. A CNG call that fails on the way ends in an empty digest or a false result.
 */
#include <windows.h>
// After windows.h.
#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "host/core/updater/signature_verifier.h"

namespace vq::host::updates {

namespace {

bool Succeeded(NTSTATUS status) { return status >= 0; }

// Closes the provider at the end of its scope. A failed open leaves a null handle, so callers test
// Get() before use.
class Algorithm {
public:
    explicit Algorithm(const wchar_t* name) {
        if (!Succeeded(BCryptOpenAlgorithmProvider(&m_handle, name, nullptr, 0))) m_handle = nullptr;
    }
    ~Algorithm() {
        if (m_handle) BCryptCloseAlgorithmProvider(m_handle, 0);
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    BCRYPT_ALG_HANDLE Get() const { return m_handle; }

private:
    BCRYPT_ALG_HANDLE m_handle = nullptr;
};

std::string Digest(std::string_view data) {
    // Declared before the hash handle so that the provider is closed last, after
    // BCryptDestroyHash.
    Algorithm sha256(BCRYPT_SHA256_ALGORITHM);
    if (!sha256.Get()) return {};
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!Succeeded(BCryptCreateHash(sha256.Get(), &hash, nullptr, 0, nullptr, 0, 0))) return {};
    std::string digest(32, '\0');
    bool done = true;
    // BCryptHashData takes at most a ULONG at a time.
    for (std::size_t offset = 0; done && offset < data.size(); offset += 1u << 30) {
        // 2.5 GiB go in as 1, 1 and 0.5 GiB. Empty data skips the loop and still yields the digest
        // of no bytes.
        const std::size_t count = std::min<std::size_t>(data.size() - offset, 1u << 30);
        done =
            Succeeded(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data() + offset)),
                                     static_cast<ULONG>(count), 0));
    }
    done = done && Succeeded(BCryptFinishHash(hash, reinterpret_cast<PUCHAR>(digest.data()), 32, 0));
    BCryptDestroyHash(hash);
    return done ? digest : std::string();
}

class CngVerifier final : public SignatureVerifier {
public:
    bool VerifyP256(std::string_view publicKey, std::string_view message,
                    std::string_view signature) const override {
        // CNG imports the bare point: x and y after the SubjectPublicKeyInfo's fixed prefix.
        if (signature.size() != kP256SignatureSize || publicKey.size() != kP256SpkiSize ||
            std::memcmp(publicKey.data(), kP256SpkiPrefix, sizeof kP256SpkiPrefix) != 0 ||
            static_cast<unsigned char>(publicKey[sizeof kP256SpkiPrefix]) != 0x04)
            return false;
        std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 64);
        BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 32};
        std::memcpy(blob.data(), &header, sizeof header);
        // The + 1 steps over the 0x04 byte; of the 91 bytes, the 64 of x and y remain.
        std::memcpy(blob.data() + sizeof header, publicKey.data() + sizeof kP256SpkiPrefix + 1, 64);
        Algorithm ecdsa(BCRYPT_ECDSA_P256_ALGORITHM);
        if (!ecdsa.Get()) return false;
        BCRYPT_KEY_HANDLE key = nullptr;
        if (!Succeeded(BCryptImportKeyPair(ecdsa.Get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key, blob.data(),
                                           static_cast<ULONG>(blob.size()), 0)))
            return false;
        std::string digest = Digest(message);
        // BCryptVerifySignature takes non-const pointers, hence the copy.
        std::string raw(signature);
        // A failed hash gives an empty string, so the size is tested before 32 bytes are read from
        // it.
        const bool valid = digest.size() == 32 && Succeeded(BCryptVerifySignature(
                                                      key, nullptr, reinterpret_cast<PUCHAR>(digest.data()),
                                                      32, reinterpret_cast<PUCHAR>(raw.data()), 64, 0));
        BCryptDestroyKey(key);
        return valid;
    }

    std::string Sha256(std::string_view data) const override { return Digest(data); }
};

} // namespace

const SignatureVerifier& PlatformVerifier() {
    static const CngVerifier verifier;
    return verifier;
}

} // namespace vq::host::updates
