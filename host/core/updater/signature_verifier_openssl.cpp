/*
 * Computes SHA-256 and checks P-256 signatures with OpenSSL, behind the SignatureVerifier
 * interface. A check parses the DER key, insists on the P-256 curve, turns the raw r and s into a
 * DER signature, and lets EVP hash the message and verify it in one call. The verifier keeps no
 * state, so PlatformVerifier can share one object; OpenSSL failures come back as false or an empty
 * digest.
 */
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

#include "host/core/updater/signature_verifier.h"

namespace vq::host::updates {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct SigFree {
    void operator()(ECDSA_SIG* sig) const { ECDSA_SIG_free(sig); }
};

class OpenSslVerifier final : public SignatureVerifier {
public:
    bool VerifyP256(std::string_view publicKey, std::string_view message,
                    std::string_view signature) const override {
        if (signature.size() != kP256SignatureSize) return false;
        const auto* der = reinterpret_cast<const unsigned char*>(publicKey.data());
        std::unique_ptr<EVP_PKEY, KeyFree> key(
            d2i_PUBKEY(nullptr, &der, static_cast<long>(publicKey.size())));
        // d2i_PUBKEY moves der past what it parsed, so a key with extra bytes after it is refused.
        if (!key || der != reinterpret_cast<const unsigned char*>(publicKey.data()) + publicKey.size())
            return false;
        char group[64] = {};
        std::size_t groupLength = 0;
        if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC ||
            EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLength) != 1 ||
            std::string_view(group, groupLength) != "prime256v1")
            return false;

        // OpenSSL takes the DER form of (r, s).
        std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
        const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
        BIGNUM* r = BN_bin2bn(raw, 32, nullptr);
        BIGNUM* s = BN_bin2bn(raw + 32, 32, nullptr);
        // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On this branch they
        // still have to be freed here, and BN_free accepts null; afterwards sig frees them.
        if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
            BN_free(r);
            BN_free(s);
            return false;
        }
        unsigned char* encoded = nullptr;
        const int encodedLength = i2d_ECDSA_SIG(sig.get(), &encoded);
        if (encodedLength <= 0) return false;
        std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
        // Only 1 means valid: EVP_DigestVerify returns 0 for a mismatch and may return other
        // values for other errors.
        const bool valid =
            context && EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
            EVP_DigestVerify(context.get(), encoded, static_cast<std::size_t>(encodedLength),
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        OPENSSL_free(encoded);
        return valid;
    }

    std::string Sha256(std::string_view data) const override {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
        // length is 32 for SHA-256; the array has room for the largest digest OpenSSL supports.
        return std::string(reinterpret_cast<const char*>(digest), length);
    }
};

} // namespace

const SignatureVerifier& PlatformVerifier() {
    static const OpenSslVerifier verifier;
    return verifier;
}

} // namespace vq::host::updates
