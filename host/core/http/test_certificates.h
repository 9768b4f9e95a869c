// Certificates made at run time for loopback https: a CA, server certificates under it, and CAs
// outside their validity. Header-only so that tests of the system layer can use it too.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdlib.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vq::host::http {

// Plain text and bytes with no OpenSSL handles, so values can be copied freely. The two PEM
// strings are what MakeTestCertificate parses again when this certificate acts as issuer; der
// encodes the same certificate as certificatePem.
struct TestCertificate {
    std::string certificatePem;
    std::string keyPem;
    std::vector<std::uint8_t> der;
};

// Both times must be set: left at 0, the validity starts and ends in 1970 and the certificate
// counts as expired.
struct CertificateRequest {
    std::string commonName;
    std::int64_t notBefore = 0; // Unix seconds
    std::int64_t notAfter = 0;
    bool isCa = false;
    // The entries are joined with commas into one extension value, so an entry must not contain a
    // comma itself.
    std::vector<std::string> subjectAltNames; // "DNS:localhost", "IP:127.0.0.1"
};

namespace detail {

// Turns an OpenSSL free function into a stateless deleter, so the handles below are released on
// each path, including when Require throws. Free must return void, which is why the BIO handle
// uses BIO_free_all and not BIO_free, which returns int.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

inline void Require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The memory BIO keeps ownership of its buffer, which has no terminating zero; the text is
// therefore copied by length while the BIO is still alive.
inline std::string BioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Builds an extension from OpenSSL's configuration syntax and appends it. Some values are computed
// from the certificates in the context: "hash" reads the subject's public key and "keyid" the
// issuer's key identifier, so those must be in place before the call.
inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    Require(ext != nullptr, "extension");
    // X509_add_ext stores a copy, so ext is freed here whether or not the call succeeded, and only
    // then is the result checked.
    const int added = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    Require(added == 1, "add extension");
}

inline KeyPtr ReadKey(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying, so pem has to outlive it.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Require(bio != nullptr, "key buffer");
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    Require(key != nullptr, "read key");
    return key;
}

inline CertPtr ReadCertificate(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Require(bio != nullptr, "certificate buffer");
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    Require(cert != nullptr, "read certificate");
    return cert;
}

} // namespace detail

inline std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A P-256 certificate for `request`, signed by `issuer` (null: self-signed). Throws
// std::runtime_error when OpenSSL fails.
inline TestCertificate MakeTestCertificate(const CertificateRequest& request, const TestCertificate* issuer) {
    using namespace detail;
    KeyPtr key(EVP_EC_gen("P-256"));
    Require(key != nullptr, "key");
    CertPtr cert(X509_new());
    Require(cert != nullptr, "certificate");
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    Require(RAND_bytes(serial, sizeof serial) == 1, "serial");
    // Clearing the top bit keeps the number below 2^127, so its encoding never needs a 17th byte
    // for the sign: a first byte of 0xff becomes 0x7f. The random serial keeps certificates of one
    // issuer apart.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    Require(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
    BN_free(bn);
    Require(
        ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(request.notBefore)) != nullptr &&
            ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(request.notAfter)) != nullptr,
        "validity");
    // This pointer refers into the certificate, so the entries added through it change the subject
    // directly. The subject must be complete before the issuer name is set, because a self-signed
    // certificate copies it from itself.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("vq test"), -1,
                               -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(request.commonName.c_str()), -1, -1, 0);
    X509_set_pubkey(cert.get(), key.get());

    CertPtr issuerCert;
    KeyPtr issuerKey;
    // The issuer is parsed anew from its PEM at each call, and these two handles own the result
    // until the signature is made.
    if (issuer != nullptr) {
        issuerCert = ReadCertificate(issuer->certificatePem);
        issuerKey = ReadKey(issuer->keyPem);
    }
    // Without an issuer the certificate signs itself: its own subject becomes the issuer name and
    // its own new key makes the signature.
    X509* signerCert = issuer != nullptr ? issuerCert.get() : cert.get();
    EVP_PKEY* signerKey = issuer != nullptr ? issuerKey.get() : key.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signerCert));

    AddExtension(cert.get(), signerCert, NID_basic_constraints,
                 request.isCa ? "critical,CA:TRUE" : "CA:FALSE");
    AddExtension(cert.get(), signerCert, NID_key_usage,
                 request.isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
    // Every certificate made here gets a key identifier, so a CA from this function can later
    // serve as issuer for the "keyid:always" line below, which fails when the issuer has none.
    AddExtension(cert.get(), signerCert, NID_subject_key_identifier, "hash");
    if (issuer != nullptr) AddExtension(cert.get(), signerCert, NID_authority_key_identifier, "keyid:always");
    if (!request.isCa) AddExtension(cert.get(), signerCert, NID_ext_key_usage, "serverAuth");
    if (!request.subjectAltNames.empty()) {
        std::string list;
        for (const std::string& san : request.subjectAltNames) list += (list.empty() ? "" : ",") + san;
        AddExtension(cert.get(), signerCert, NID_subject_alt_name, list);
    }
    // Signing comes last because the signature covers all the fields and extensions above; a later
    // change would invalidate it. On success the call returns the signature's size, hence the test
    // for more than 0.
    Require(X509_sign(cert.get(), signerKey, EVP_sha256()) > 0, "sign");

    TestCertificate out;
    BioPtr certBio(BIO_new(BIO_s_mem()));
    BioPtr keyBio(BIO_new(BIO_s_mem()));
    Require(certBio && keyBio, "buffers");
    Require(PEM_write_bio_X509(certBio.get(), cert.get()) == 1, "write certificate");
    // No cipher and no password: the key is written unencrypted, so ReadKey and a server can load
    // it without a prompt.
    Require(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
            "write key");
    out.certificatePem = BioText(certBio.get());
    out.keyPem = BioText(keyBio.get());
    // The first call, with a null target, only measures the encoding. The second writes it and
    // moves p past the end, which is why p is a separate variable.
    const int length = i2d_X509(cert.get(), nullptr);
    Require(length > 0, "encode");
    out.der.resize(static_cast<std::size_t>(length));
    unsigned char* p = out.der.data();
    i2d_X509(cert.get(), &p);
    return out;
}

// The usual set: a CA valid from a day ago for a year with a server certificate for 127.0.0.1 and
// localhost under it, a CA that expired yesterday and a CA valid only from tomorrow.
struct TestPki {
    TestCertificate ca;
    TestCertificate server;
    TestCertificate expiredCa;
    TestCertificate futureCa;

    // The times are offsets from now, which a caller can fix. With now = 1000000 the CA starts at
    // 913600 and the expired CA ends at that same second. The day's margin keeps the CA valid for
    // a verifier whose clock runs a little behind.
    static TestPki Generate(std::int64_t now = UnixNow()) {
        constexpr std::int64_t kDay = 86400;
        TestPki pki;
        pki.ca = MakeTestCertificate({"vq test CA", now - kDay, now + 365 * kDay, true, {}}, nullptr);
        // The CA must exist first, since its key signs this certificate.
        pki.server = MakeTestCertificate(
            {"127.0.0.1", now - kDay, now + 30 * kDay, false, {"IP:127.0.0.1", "DNS:localhost"}}, &pki.ca);
        pki.expiredCa =
            MakeTestCertificate({"vq expired CA", now - 30 * kDay, now - kDay, true, {}}, nullptr);
        pki.futureCa = MakeTestCertificate({"vq future CA", now + kDay, now + 30 * kDay, true, {}}, nullptr);
        return pki;
    }
};

// Writes text to a file; false when it cannot.
inline bool WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // If the file could not be opened, the stream is already in a failed state and this writes
    // nothing; the check after the flush thus covers opening, writing and flushing together.
    out << text;
    return static_cast<bool>(out.flush());
}

// A TestPki written as PEM files into a new temporary folder, removed again on destruction:
// ca.pem, server.pem, server.key, expired-ca.pem, future-ca.pem.
class TestPkiFiles {
public:
    explicit TestPkiFiles(TestPki pki = TestPki::Generate()) : m_pki(std::move(pki)) {
        // mkdtemp replaces the XXXXXX in place with a unique suffix, so it needs a writable
        // string, and m_dir can be set only afterwards. Path depends on m_dir, so that assignment
        // must precede the writes.
        std::string pattern = (std::filesystem::temp_directory_path() / "vq-pki-XXXXXX").string();
        detail::Require(::mkdtemp(pattern.data()) != nullptr, "temporary folder");
        m_dir = pattern;
        detail::Require(WriteTextFile(Path("ca.pem"), m_pki.ca.certificatePem) &&
                            WriteTextFile(Path("server.pem"), m_pki.server.certificatePem) &&
                            WriteTextFile(Path("server.key"), m_pki.server.keyPem) &&
                            WriteTextFile(Path("expired-ca.pem"), m_pki.expiredCa.certificatePem) &&
                            WriteTextFile(Path("future-ca.pem"), m_pki.futureCa.certificatePem),
                        "write files");
    }
    ~TestPkiFiles() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    // A copy would share the folder, and the first of the two destroyed would delete the files of
    // the other.
    TestPkiFiles(const TestPkiFiles&) = delete;
    TestPkiFiles& operator=(const TestPkiFiles&) = delete;

    const TestPki& Pki() const { return m_pki; }
    const std::filesystem::path& Directory() const { return m_dir; }
    std::string Path(const char* name) const { return (m_dir / name).string(); }

private:
    TestPki m_pki;
    std::filesystem::path m_dir;
};

} // namespace vq::host::http
