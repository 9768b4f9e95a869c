/*
 * Decides whether a fetched upgrade index may be trusted, and remembers across runs what was
 * accepted. VerifyIndex checks an envelope's signature against TrustedKeys, and only then parses
 * the payload and tests product, expiry and version. Accept folds a verified index into the
 * TrustState, which raises the version floor and rotates keys; SaveTrustState and LoadTrustState
 * carry that state through a JSON file. OfferMatchesSigned compares an offered download with the
 * index accepted last.
 */
#include "host/core/updater/signed_metadata.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace vq::host::updates {

namespace {

using Json = nlohmann::json;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Lower case only, which lets OfferMatchesSigned compare digests as plain text.
bool IsHexDigest(const std::string& text) {
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool Contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Days since 1970-01-01 for a Gregorian date. Years are counted from March, which puts the leap
// day last, and grouped into eras of 400 years with 146097 days each. For 1970-01-01, y becomes
// 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468 is 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 gives the days before that month: 0 for March,
    // 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The payload's members; false with the member that is wrong.
bool ParsePayload(const std::string& payload, SignedMetadata* metadata, std::string* problem) {
    const Json json = Json::parse(payload, nullptr, false);
    const auto bad = [&](const std::string& what) {
        *problem = "the signed index has " + what;
        return false;
    };
    if (json.is_discarded() || !json.is_object()) return bad("a payload that is not a JSON object");
    if (json.value("type", std::string()) != kSignedIndexType)
        return bad("no \"type\": \"zel-upgrade-index\"");
    if (!json.contains("product") || !json["product"].is_string()) return bad("no product");
    metadata->product = json["product"].get<std::string>();
    // Compared with "0" just to check the syntax: "0" is a valid version, so -2 can only mean that
    // the payload's is not.
    if (!json.contains("version") || !json["version"].is_string() ||
        CompareVersions(json["version"].get<std::string>(), "0") == -2)
        return bad("no version like 2.0.0");
    metadata->version = json["version"].get<std::string>();
    if (!json.contains("expires") || !json["expires"].is_string() ||
        !ParseUtcTime(json["expires"].get<std::string>(), &metadata->expires))
        return bad("no expiry like 2027-02-01T00:00:00Z");
    const Json distribution = json.value("distribution", Json());
    // is_number_unsigned refuses negative and fractional sizes, so the conversion to uint64 below
    // keeps the value.
    if (!distribution.is_object() || !distribution.contains("size") ||
        !distribution["size"].is_number_unsigned() || !distribution.contains("sha256") ||
        !distribution["sha256"].is_string() || !IsHexDigest(distribution["sha256"].get<std::string>()))
        return bad("no distribution size and SHA-256");
    metadata->distributionSize = distribution["size"].get<std::uint64_t>();
    metadata->distributionSha256 = distribution["sha256"].get<std::string>();
    metadata->nextKeys.clear();
    if (json.contains("nextKeys")) {
        if (!json["nextKeys"].is_array()) return bad("a \"nextKeys\" that is not a list");
        for (const Json& key : json["nextKeys"]) {
            // One bad successor refuses the whole index; otherwise Accept would store it among the
            // trusted keys.
            if (!key.is_string() || !IsP256PublicKey(key.get<std::string>()))
                return bad("a successor key that is not a P-256 public key");
            metadata->nextKeys.push_back(key.get<std::string>());
        }
    }
    if (!json.contains("components") || !json["components"].is_array()) return bad("no components");
    for (const Json& component : json["components"]) {
        if (!component.is_object()) return bad("a component that is not an object");
        for (const Json& file : component.value("files", Json::array())) {
            if (!file.is_object() || !file.contains("size") || !file["size"].is_number_unsigned() ||
                !file.contains("sha256") || !file["sha256"].is_string() ||
                !IsHexDigest(file["sha256"].get<std::string>()))
                return bad("a file without its size and SHA-256");
        }
    }
    metadata->payload = payload;
    return true;
}

// The names here must match those LoadTrustState reads under "accepted". payload and nextKeys are
// left out, as Accept clears them in the copy it keeps.
Json MetadataJson(const SignedMetadata& metadata) {
    return {{"product", metadata.product},
            {"version", metadata.version},
            {"expires", FormatUtcTime(metadata.expires)},
            {"size", metadata.distributionSize},
            {"sha256", metadata.distributionSha256},
            {"signingKey", metadata.signingKey}};
}

} // namespace

// Three bytes become 24 bits and then four characters; n real bytes give n + 1 characters and '='
// fills the rest. The single byte "M" (0x4d) makes block 0x4d0000, whose first two groups are 19
// and 16: "TQ==".
std::string Base64Encode(std::string_view bytes) {
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t block = 0;
        for (std::size_t j = 0; j < 3; ++j)
            block = block << 8 | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j) text += j <= n ? kAlphabet[(block >> (18 - 6 * j)) & 63] : '=';
    }
    return text;
}

// Strict: no whitespace, no missing padding, and '=' only at the very end. Empty text succeeds
// with no bytes. On failure bytes may hold the part decoded so far, so the result must be checked
// before using it.
bool Base64Decode(std::string_view text, std::string* bytes) {
    bytes->clear();
    if (text.size() % 4 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t block = 0;
        std::size_t padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // strchr would match the alphabet's terminating zero, so a zero byte in the text is
            // excluded by hand.
            const char* found = c == '\0' ? nullptr : std::strchr(kAlphabet, c);
            const bool last = i + 4 == text.size();
            if (c == '=' && last && j >= 2 && (j == 3 || text[i + 3] == '=')) {
                ++padding;
                block <<= 6;
                continue;
            }
            if (!found || padding) return false;
            block = block << 6 | static_cast<std::uint32_t>(found - kAlphabet);
        }
        // Canonical: the bits the padding drops are zero.
        if ((padding == 1 && (block & 0xff)) || (padding == 2 && (block & 0xffff))) return false;
        // One padding character leaves 2 bytes, two leave 1. "TQ==" gives "M", while "TR==" fails
        // the test above because 0x1000 remains in the low 16 bits.
        for (std::size_t j = 0; j < 3 - padding; ++j)
            bytes->push_back(static_cast<char>((block >> (16 - 8 * j)) & 0xff));
    }
    return true;
}

std::string HexEncode(std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (const char byte : bytes) {
        hex += kHex[static_cast<unsigned char>(byte) >> 4];
        hex += kHex[static_cast<unsigned char>(byte) & 15];
    }
    return hex;
}

// The first 8 bytes of the SHA-256 of the DER key, as 16 hex digits. VerifyIndex uses it only to
// pick candidate keys; the signature check decides. Empty when the key is not valid Base64.
std::string KeyId(std::string_view publicKey, const SignatureVerifier& verifier) {
    std::string der;
    if (!Base64Decode(publicKey, &der)) return {};
    return HexEncode(verifier.Sha256(der)).substr(0, 16);
}

// Accepts one encoding: the fixed prefix, then 0x04 and two 32-byte coordinates, 26 + 65 = 91
// bytes. Compressed points are refused.
bool IsP256PublicKey(std::string_view publicKey) {
    std::string der;
    return Base64Decode(publicKey, &der) && der.size() == kP256SpkiSize &&
           std::memcmp(der.data(), kP256SpkiPrefix, sizeof kP256SpkiPrefix) == 0 &&
           der[sizeof kP256SpkiPrefix] == 0x04;
}

// Accepts one fixed form, so no fractions, offsets or lower-case letters; seconds is written only
// on success. "2027-02-01T00:00:00Z" is day 20850, which gives 1801440000.
bool ParseUtcTime(std::string_view text, std::int64_t* seconds) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return false;
    const auto number = [&](std::size_t at, std::size_t count, unsigned* value) {
        *value = 0;
        for (std::size_t i = at; i < at + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            *value = *value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return true;
    };
    unsigned y, mo, d, h, mi, s;
    if (!number(0, 4, &y) || !number(5, 2, &mo) || !number(8, 2, &d) || !number(11, 2, &h) ||
        !number(14, 2, &mi) || !number(17, 2, &s))
        return false;
    static const unsigned kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 59) return false;
    *seconds = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
    return true;
}

std::string FormatUtcTime(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // C++ remainders take the sign of the dividend. For -1, days is 0 and rest is -1, which become
    // -1 and 86399: 1969-12-31T23:59:59Z.
    if (rest < 0) rest += 86400, --days;
    // Civil from days (Howard Hinnant's algorithm).
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months counted from March, as in DaysFromCivil: 0 to 9 are March to December, 10 and 11 are
    // January and February of the next civil year, hence the m <= 2 added to y below.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m,
                  d, static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return text;
}

// Compares number by number and returns -1, 0 or 1, or -2 when either side is malformed; a caller
// that tests < 0 therefore treats a malformed version like an older one. "2.10" is above "2.9",
// and "2.0" equals "2.0.0" because the shorter list is filled with zeros.
int CompareVersions(std::string_view a, std::string_view b) {
    const auto parts = [](std::string_view text, std::vector<unsigned long long>* out) {
        if (text.empty() || text.size() > 64) return false;
        std::size_t start = 0;
        while (true) {
            const std::size_t dot = std::min(text.find('.', start), text.size());
            const std::string_view part = text.substr(start, dot - start);
            // Nine digits at most, so stoull cannot overflow or throw. The test for an empty part
            // refuses "1..2", "1." and ".1".
            if (part.empty() || part.size() > 9 ||
                part.find_first_not_of("0123456789") != std::string_view::npos)
                return false;
            out->push_back(std::stoull(std::string(part)));
            if (dot == text.size()) return true;
            start = dot + 1;
        }
    };
    std::vector<unsigned long long> x, y;
    if (!parts(a, &x) || !parts(b, &y)) return -2;
    x.resize(std::max(x.size(), y.size()));
    y.resize(x.size());
    return x < y ? -1 : x > y ? 1 : 0;
}

// When there is no file yet, the state stays empty and the call succeeds. A file that cannot be
// read or understood is an error, and the state is reset so that no half-read one remains.
bool LoadTrustState(const std::filesystem::path& file, TrustState* state, std::string* error) {
    *state = TrustState{};
    std::error_code code;
    if (!std::filesystem::exists(file, code)) return true;
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return *error = "cannot read " + file.string(), false;
    try {
        const Json json = Json::parse(text);
        // value supplies a default for an absent member but throws on a wrong type; at, used
        // below, also throws on absence. The catch turns both into the error.
        state->highestVersion = json.value("highestVersion", std::string());
        state->successorKeys = json.value("successorKeys", std::vector<std::string>());
        state->retiredKeys = json.value("retiredKeys", std::vector<std::string>());
        if (json.contains("accepted") && json["accepted"].is_object()) {
            const Json& accepted = json["accepted"];
            SignedMetadata metadata;
            metadata.product = accepted.at("product").get<std::string>();
            metadata.version = accepted.at("version").get<std::string>();
            if (!ParseUtcTime(accepted.at("expires").get<std::string>(), &metadata.expires))
                throw std::runtime_error("expires");
            metadata.distributionSize = accepted.at("size").get<std::uint64_t>();
            metadata.distributionSha256 = accepted.at("sha256").get<std::string>();
            metadata.signingKey = accepted.value("signingKey", std::string());
            state->accepted = std::move(metadata);
        }
        return true;
    } catch (const std::exception&) {
        *state = TrustState{};
        return *error = file.string() + " is not a trust state the host wrote", false;
    }
}

// Writes a temporary file beside the target and renames it over, so that an interrupted save
// leaves the old state in place. The data is flushed to disk before the rename; in the other order
// a power cut could leave an incomplete file under the final name.
bool SaveTrustState(const std::filesystem::path& file, const TrustState& state, std::string* error) {
    Json json = {{"highestVersion", state.highestVersion},
                 {"successorKeys", state.successorKeys},
                 {"retiredKeys", state.retiredKeys}};
    if (state.accepted) json["accepted"] = MetadataJson(*state.accepted);
    const std::string text = json.dump(2) + "\n";
    std::error_code code;
    std::filesystem::create_directories(file.parent_path(), code);
    std::filesystem::path temporary = file;
    temporary += ".tmp";
    std::FILE* out = std::fopen(temporary.string().c_str(), "wb");
    if (!out) return *error = "cannot write " + temporary.string(), false;
    bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
#ifdef _WIN32
    written = written && _commit(_fileno(out)) == 0;
#else
    written = written && ::fsync(::fileno(out)) == 0;
#endif
    written = std::fclose(out) == 0 && written;
    if (written) std::filesystem::rename(temporary, file, code);
    if (!written || code) {
        std::filesystem::remove(temporary, code);
        return *error = "cannot write " + file.string(), false;
    }
#ifndef _WIN32
    // The rename itself survives a power cut only once the folder is flushed.
    const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or flushed does not fail the call: the new state is already
    // in place.
    if (folder >= 0) {
        static_cast<void>(::fsync(folder));
        ::close(folder);
    }
#endif
    return true;
}

// Configured keys first, then learned successors, without duplicates. Retirement wins over
// configuration: a key the policy still lists is dropped once it is in retiredKeys.
std::vector<std::string> TrustedKeys(const TrustPolicy& policy, const TrustState& state) {
    std::vector<std::string> keys;
    for (const auto* list : {&policy.keys, &state.successorKeys})
        for (const std::string& key : *list)
            if (!Contains(state.retiredKeys, key) && !Contains(keys, key)) keys.push_back(key);
    return keys;
}

// metadata is written only for kSigned, and problem only for kRefused. kUnsignedAllowed is for
// text that is no envelope at all: an envelope with a bad signature is refused even when the
// policy allows unsigned indexes.
IndexVerdict VerifyIndex(std::string_view text, const TrustPolicy& policy, const TrustState& state,
                         std::int64_t now, SignedMetadata* metadata, std::string* problem,
                         const SignatureVerifier& verifier) {
    const Json envelope = Json::parse(text, nullptr, false);
    const bool isEnvelope = !envelope.is_discarded() && envelope.is_object() && envelope.contains("signed");
    if (!isEnvelope) {
        if (policy.allowUnsigned) return IndexVerdict::kUnsignedAllowed;
        *problem = "the index is not signed, and host.json trusts only signed metadata";
        return IndexVerdict::kRefused;
    }
    const auto refuse = [&](std::string why) {
        *problem = std::move(why);
        return IndexVerdict::kRefused;
    };
    if (!envelope["signed"].is_string() || !envelope.contains("signatures") ||
        !envelope["signatures"].is_array())
        return refuse("the index is not a signed envelope (\"signed\" text and \"signatures\" list)");
    const std::string payload = envelope["signed"].get<std::string>();
    // The signature covers the context string followed by the payload's exact text, so the payload
    // must not be parsed and written out again before the check.
    const std::string message = std::string(kSignatureContext) + payload;

    const std::vector<std::string> trusted = TrustedKeys(policy, state);
    std::string signer, failedId, retiredId, otherIds;
    for (const Json& entry : envelope["signatures"]) {
        if (!entry.is_object() || !entry.contains("keyId") || !entry["keyId"].is_string() ||
            !entry.contains("signature") || !entry["signature"].is_string())
            continue;
        const std::string id = entry["keyId"].get<std::string>();
        std::string signature;
        if (!Base64Decode(entry["signature"].get<std::string>(), &signature)) signature.clear();
        bool known = false;
        for (const std::string& key : trusted) {
            if (KeyId(key, verifier) != id) continue;
            known = true;
            std::string der;
            if (Base64Decode(key, &der) && verifier.VerifyP256(der, message, signature)) signer = key;
        }
        if (!signer.empty()) break;
        if (known) {
            failedId = id;
        } else if (std::any_of(state.retiredKeys.begin(), state.retiredKeys.end(),
                               [&](const std::string& key) { return KeyId(key, verifier) == id; })) {
            retiredId = id;
        } else {
            // The id is text from the index, so no more than 16 characters of it go into the
            // message.
            otherIds += (otherIds.empty() ? "" : ", ") + id.substr(0, 16);
        }
    }
    if (signer.empty()) {
        if (!failedId.empty())
            return refuse("the index's signature by trusted key " + failedId +
                          " does not check out: the metadata was changed after signing");
        if (!retiredId.empty())
            return refuse("the index is signed by key " + retiredId + ", which its successor replaced");
        return refuse("the index is signed by no trusted key" +
                      (otherIds.empty() ? std::string() : " (signed by " + otherIds + ")"));
    }

    // The signature has been checked by this point. The payload is parsed into a local so that a
    // later refusal leaves metadata untouched.
    SignedMetadata parsed;
    if (!ParsePayload(payload, &parsed, problem)) return IndexVerdict::kRefused;
    parsed.signingKey = signer;
    if (parsed.product != policy.product)
        return refuse("the signed index is for \"" + parsed.product + "\", not \"" + policy.product + "\"");
    // The expiry second itself is already too late.
    if (now >= parsed.expires)
        return refuse("the signed index expired at " + FormatUtcTime(parsed.expires) +
                      " (the host's clock says " + FormatUtcTime(now) + ")");
    // An equal version passes, so the same index can be fetched and verified again.
    if (!state.highestVersion.empty() && CompareVersions(parsed.version, state.highestVersion) < 0)
        return refuse("the signed index offers " + parsed.version + ", older than " + state.highestVersion +
                      " accepted before: a rollback is refused");
    *metadata = std::move(parsed);
    return IndexVerdict::kSigned;
}

// Expects metadata that VerifyIndex returned with kSigned; nothing is verified again here. It
// changes memory only, so the state has to be saved for the result to last.
void Accept(TrustState* state, const SignedMetadata& metadata) {
    if (state->highestVersion.empty() || CompareVersions(metadata.version, state->highestVersion) > 0)
        state->highestVersion = metadata.version;
    // A successor list that leaves out the signing key retires it; one that includes it only adds
    // keys. If K1 signs with nextKeys [K2], K1 is retired and TrustedKeys yields K2, even while
    // the policy still lists K1. With [K1, K2], K1 is not retired.
    if (!metadata.nextKeys.empty() && !Contains(metadata.nextKeys, metadata.signingKey)) {
        if (!Contains(state->retiredKeys, metadata.signingKey))
            state->retiredKeys.push_back(metadata.signingKey);
        std::erase(state->successorKeys, metadata.signingKey);
    }
    // A retired key does not come back through a later list.
    for (const std::string& key : metadata.nextKeys)
        if (!Contains(state->successorKeys, key) && !Contains(state->retiredKeys, key))
            state->successorKeys.push_back(key);
    SignedMetadata kept = metadata;
    kept.payload.clear();
    kept.nextKeys.clear();
    state->accepted = std::move(kept);
}

// Compares all four values before answering, so problem names each difference. Versions are
// compared as text: "2.0" does not match "2.0.0" here, although CompareVersions calls them equal.
bool OfferMatchesSigned(const TrustState& state, const std::string& product, const std::string& version,
                        std::uint64_t size, const std::string& sha256, std::string* problem) {
    if (!state.accepted) return *problem = "no signed metadata was accepted for this configuration", false;
    const SignedMetadata& signed_ = *state.accepted;
    std::string differences;
    const auto differ = [&](const std::string& what, const std::string& offered,
                            const std::string& signedValue) {
        if (offered == signedValue) return;
        differences += (differences.empty() ? "" : ", ") + what + " " + offered +
                       " where the signed index says " + signedValue;
    };
    differ("product", product, signed_.product);
    differ("version", version, signed_.version);
    differ("size", std::to_string(size), std::to_string(signed_.distributionSize));
    differ("SHA-256", sha256, signed_.distributionSha256);
    if (differences.empty()) return true;
    *problem = "the configuration does not match the signed index: " + differences;
    return false;
}

} // namespace vq::host::updates
