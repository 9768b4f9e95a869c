// Signed upgrade metadata: the component index a publisher signs, how the updater checks it, and
// the trust state a host keeps between runs.
//
// The index the server sends is an envelope around the exact text that was signed:
//
//   {"signed": "<payload JSON as a string>",
//    "signatures": [{"keyId": "<16 hex digits>", "signature": "<base64 of r || s>"}]}
//
// Each signature is ECDSA P-256 over SHA-256 of kSignatureContext followed by the payload. The
// payload is a component index (see component_index.h) with these members besides:
//
//   "type": "zel-upgrade-index", "product": "<name>", "version": "2.0.0",
//   "expires": "2027-02-01T00:00:00Z",
//   "distribution": {"size": <bytes>, "sha256": "<hex>"},
//   "nextKeys": ["<base64 DER public key>", ...]      (optional: the successors of the signer)
//
// and every file entry carries its "size" and "sha256". Public keys are the base64 of their DER
// SubjectPublicKeyInfo; a key id is the first 16 hex digits of that DER's SHA-256.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/core/updater/signature_verifier.h"

namespace vq::host::updates {

inline constexpr const char* kSignedIndexType = "zel-upgrade-index";
inline constexpr const char* kSignatureContext = "zel signed upgrade metadata v1\n";

std::string Base64Encode(std::string_view bytes);
// False for text that is not canonical base64.
bool Base64Decode(std::string_view text, std::string* bytes);
std::string HexEncode(std::string_view bytes);

// The id of a base64 public key; empty when it is not base64.
std::string KeyId(std::string_view publicKey, const SignatureVerifier& verifier = PlatformVerifier());
// Whether `publicKey` is the base64 DER of a P-256 public key.
bool IsP256PublicKey(std::string_view publicKey);

// "YYYY-MM-DDTHH:MM:SSZ" <-> seconds since 1970 (UTC).
bool ParseUtcTime(std::string_view text, std::int64_t* seconds);
std::string FormatUtcTime(std::int64_t seconds);
// Dotted decimal versions ("2.0.0"); -2 when either is not one.
int CompareVersions(std::string_view a, std::string_view b);

// What a verified payload says.
struct SignedMetadata {
    std::string payload; // the signed text: the component index
    std::string product;
    std::string version;
    std::int64_t expires = 0; // seconds since 1970
    std::uint64_t distributionSize = 0;
    std::string distributionSha256; // lower-case hex
    std::vector<std::string> nextKeys;
    std::string signingKey; // the trusted key whose signature checked out
};

// What the host remembers across runs, in <work>/trust.json.
struct TrustState {
    std::string highestVersion;             // of every index accepted so far; empty: none yet
    std::vector<std::string> successorKeys; // named by signed metadata; trusted from then on
    std::vector<std::string> retiredKeys;   // replaced by their successors; never trusted again
    // The distribution of the last index accepted: what read-config holds the configuration to.
    std::optional<SignedMetadata> accepted;
};

// A missing file is the state of a host that has accepted nothing yet. False with a reason for a
// file that cannot be read or parsed.
bool LoadTrustState(const std::filesystem::path& file, TrustState* state, std::string* error);
// Written aside, flushed and renamed over the file.
bool SaveTrustState(const std::filesystem::path& file, const TrustState& state, std::string* error);

struct TrustPolicy {
    std::vector<std::string> keys; // trusted public keys (host.json)
    bool allowUnsigned = false;    // a development server: an index without signatures is used as it is
    std::filesystem::path stateFile;
    std::string product; // the product every signed index must name
};

// The keys a signature may come from: the configured ones and the successors, less the retired.
std::vector<std::string> TrustedKeys(const TrustPolicy& policy, const TrustState& state);

enum class IndexVerdict { kSigned, kUnsignedAllowed, kRefused };

// Checks an index as the server sent it, at `now` (seconds since 1970, UTC): a signature of a
// trusted key over the payload, the payload's type, product, expiry, and a version not below the
// highest accepted. kRefused with `problem` saying why; `metadata` is set for kSigned.
IndexVerdict VerifyIndex(std::string_view text, const TrustPolicy& policy, const TrustState& state,
                         std::int64_t now, SignedMetadata* metadata, std::string* problem,
                         const SignatureVerifier& verifier = PlatformVerifier());

// The state after accepting `metadata`: its version is the highest, its successor keys are
// trusted and the key that signed it is retired when it named successors.
void Accept(TrustState* state, const SignedMetadata& metadata);

// Whether an upgrade configuration offers what the accepted signed metadata says. False with
// the difference.
bool OfferMatchesSigned(const TrustState& state, const std::string& product, const std::string& version,
                        std::uint64_t size, const std::string& sha256, std::string* problem);

} // namespace vq::host::updates
