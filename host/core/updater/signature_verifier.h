// The platform's cryptography as the updater needs it: SHA-256 and the check of an ECDSA P-256
// signature over SHA-256. OpenSSL on Linux, CNG on Windows; nothing here is hand-written
// cryptography, only the conversion of key and signature encodings.
#pragma once

#include <string>
#include <string_view>

namespace vq::host::updates {

class SignatureVerifier {
public:
    virtual ~SignatureVerifier() = default;
    // `publicKey`: the DER SubjectPublicKeyInfo of a P-256 key. `signature`: r and s, 32 bytes
    // each, big-endian. False for anything that is not a valid signature of `message` by that key.
    virtual bool VerifyP256(std::string_view publicKey, std::string_view message,
                            std::string_view signature) const = 0;
    // The 32 bytes of the digest.
    virtual std::string Sha256(std::string_view data) const = 0;
};

// The implementation of this platform; lives as long as the process.
const SignatureVerifier& PlatformVerifier();

// The DER SubjectPublicKeyInfo of a P-256 key starts with these 26 bytes; the 65 bytes of the
// uncompressed point (0x04, x, y) follow.
inline constexpr unsigned char kP256SpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                    0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                    0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};
inline constexpr std::size_t kP256SpkiSize = sizeof kP256SpkiPrefix + 65;
inline constexpr std::size_t kP256SignatureSize = 64;

} // namespace vq::host::updates
