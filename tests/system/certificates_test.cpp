/*
 * Tests a root certificate store that is filled from a file or folder on disk, and the trust
 * status computed for certificates taken from it. One set of generated certificates serves the
 * whole suite, while each test writes what it needs into its own temporary folder. A test must
 * select the source before it opens the store. That selection outlives the test body, so the
 * fixture resets it afterwards.
 */
#include "zel/system/certificates.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/core/http/test_certificates.h"
#include "zel/system/error.h"

namespace zel::system {
namespace {

namespace fs = std::filesystem;
using vq::host::http::TestPki;
using Der = std::vector<std::uint8_t>;

constexpr std::int64_t kDay = 86400;

// Shifts the epoch from 1970 to 1601 in seconds, then scales to 100 ns ticks: 0 becomes
// 116444736000000000.
std::uint64_t FileTimeOf(std::int64_t unixSeconds) {
    return (static_cast<std::uint64_t>(unixSeconds) + 11644473600ull) * 10000000ull;
}

// Copies the bytes, so the result stays usable after the store that owns the context is closed.
Der DerOf(const CertificateContext* c) { return Der(c->encoded, c->encoded + c->encodedSize); }

class CertificateStoreTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The same instant feeds the generator and the checks, so "now" in a test can't drift away
        // from the validity dates.
        s_now = vq::host::http::UnixNow();
        s_pki = new TestPki(TestPki::Generate(s_now));
    }
    static void TearDownTestSuite() {
        delete s_pki;
        s_pki = nullptr;
    }

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vq-certs-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
    }
    void TearDown() override {
        // Reset first, or the next test would inherit a source inside the folder removed below.
        SetRootCertificateSource(nullptr);
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }

    void Write(const std::string& name, const std::string& text) {
        ASSERT_TRUE(vq::host::http::WriteTextFile((m_dir / name).string(), text));
    }
    void WriteDer(const std::string& name, const Der& der) {
        // Building the string from iterators keeps zero bytes, which binary DER may contain.
        Write(name, std::string(der.begin(), der.end()));
    }

    // Every certificate of a freshly opened "ROOT" store.
    std::vector<Der> Enumerate() {
        CertificateStoreHandle store = CertOpenSystemStoreW(u"ROOT");
        EXPECT_NE(store, nullptr) << GetLastError();
        std::vector<Der> out;
        if (store == nullptr) return out;
        // Null starts the enumeration; passing the previous context asks for the one after it.
        for (auto* c = CertEnumCertificatesInStore(store, nullptr); c;
             c = CertEnumCertificatesInStore(store, c))
            out.push_back(DerOf(c));
        // A null context alone doesn't tell the end from a failure; this error code does.
        EXPECT_EQ(GetLastError(), kCryptErrorNotFound);
        CertCloseStore(store);
        return out;
    }

    static inline std::int64_t s_now = 0;
    static inline TestPki* s_pki = nullptr;
    fs::path m_dir;
};

TEST_F(CertificateStoreTest, DirectoryGivesEachCertificateOnceInNameOrderAndSkipsOtherFiles) {
    // a: PEM bundle of two, b: DER, c: a duplicate of a's first, d: no certificate at all.
    Write("a.pem", s_pki->ca.certificatePem + s_pki->expiredCa.certificatePem);
    WriteDer("b.der", s_pki->futureCa.der);
    Write("c.crt", s_pki->ca.certificatePem);
    Write("d.txt", "not a certificate\n");
    fs::create_directory(m_dir / "sub");
    SetRootCertificateSource(m_dir.c_str());

    // a.pem gives two entries in bundle order and b.der one. c.crt repeats the first and adds
    // none, and neither the text file nor the subfolder stops the enumeration.
    const std::vector<Der> expected{s_pki->ca.der, s_pki->expiredCa.der, s_pki->futureCa.der};
    EXPECT_EQ(Enumerate(), expected);
}

TEST_F(CertificateStoreTest, SourceSelection) {
    // A single file is a source too; the setter wins over the environment.
    Write("one.pem", s_pki->futureCa.certificatePem);
    ASSERT_EQ(::setenv("VQ_ROOT_CERTIFICATES", (m_dir / "one.pem").c_str(), 1), 0);
    EXPECT_EQ(Enumerate(), std::vector<Der>{s_pki->futureCa.der});

    fs::create_directory(m_dir / "empty");
    // The environment variable still names one.pem here, so an empty result proves that the setter
    // wins. An empty folder gives an open store without entries, not a failure.
    SetRootCertificateSource((m_dir / "empty").c_str());
    EXPECT_TRUE(Enumerate().empty());
    ::unsetenv("VQ_ROOT_CERTIFICATES");

    // A missing last component and a missing parent folder are told apart by their error codes.
    SetRootCertificateSource((m_dir / "missing").c_str());
    EXPECT_EQ(CertOpenSystemStoreW(u"ROOT"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorFileNotFound);
    SetRootCertificateSource((m_dir / "missing" / "x.pem").c_str());
    EXPECT_EQ(CertOpenSystemStoreW(u"ROOT"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorPathNotFound);

    // With a usable source again, the failure can only come from the store name.
    SetRootCertificateSource(m_dir.c_str());
    EXPECT_EQ(CertOpenSystemStoreW(u"MY"), nullptr);
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
}

TEST_F(CertificateStoreTest, ChainIsCheckedAtTheGivenTime) {
    Write("roots.pem", s_pki->ca.certificatePem + s_pki->expiredCa.certificatePem +
                           s_pki->futureCa.certificatePem + s_pki->server.certificatePem);
    SetRootCertificateSource(m_dir.c_str());
    CertificateStoreHandle store = CertOpenSystemStoreW(u"ROOT");
    ASSERT_NE(store, nullptr);
    std::vector<const CertificateContext*> contexts;
    // The saved pointers are used after the enumeration has moved on, so the contexts must stay
    // valid until the store is closed.
    for (auto* c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
        contexts.push_back(c);
    // Fatal, because the fixed indexes below rely on four entries in the order they were written.
    ASSERT_EQ(contexts.size(), 4u);
    const CertificateContext *ca = contexts[0], *expired = contexts[1], *future = contexts[2],
                             *server = contexts[3];

    struct Case {
        const char* name;
        const CertificateContext* certificate;
        std::int64_t at;
        std::uint32_t expected;
    } cases[] = {
        {"valid CA now", ca, s_now, kCertTrustNoError},
        {"expired CA now", expired, s_now, kCertTrustIsNotTimeValid},
        {"expired CA while it was valid", expired, s_now - 2 * kDay, kCertTrustNoError},
        {"future CA now", future, s_now, kCertTrustIsNotTimeValid},
        {"future CA once valid", future, s_now + 2 * kDay, kCertTrustNoError},
        {"server under the CA", server, s_now, kCertTrustNoError},
        // The server certificate is still valid, its CA no longer is.
        {"server when its CA expired", server, s_now + 400 * kDay, kCertTrustIsNotTimeValid},
    };
    for (const Case& c : cases) {
        // A start value that matches no expected status exposes a call that succeeds without
        // writing it.
        std::uint32_t status = 0xdeadbeef;
        // The call succeeds even for an untrusted certificate; the verdict is in status.
        ASSERT_TRUE(
            CertGetCertificateChain(c.certificate, FileTimeOf(c.at), kCertChainRevocationCheckChain, &status))
            << c.name;
        EXPECT_EQ(status, c.expected) << c.name;
    }
    std::uint32_t status = 0;
    EXPECT_FALSE(CertGetCertificateChain(ca, FileTimeOf(s_now), 0, nullptr));
    EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    CertCloseStore(store);

    // Without its CA the server certificate has no root.
    Write("roots.pem", s_pki->server.certificatePem);
    // Opened anew so that the store reflects the rewritten file, which now holds just the server
    // certificate.
    store = CertOpenSystemStoreW(u"ROOT");
    ASSERT_NE(store, nullptr);
    const CertificateContext* alone = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(alone, nullptr);
    ASSERT_TRUE(CertGetCertificateChain(alone, FileTimeOf(s_now), 0, &status));
    EXPECT_EQ(status, kCertTrustIsPartialChain);
    CertCloseStore(store);
}

TEST_F(CertificateStoreTest, ForgedSelfSignatureIsNotASoundRoot) {
    // Flip a byte inside the signature at the end of the DER.
    Der forged = s_pki->ca.der;
    // XOR with a nonzero value is certain to change the byte. The DER structure stays intact, so
    // the certificate still loads and fails at the signature check instead.
    forged[forged.size() - 4] ^= 0x5a;
    WriteDer("forged.der", forged);
    SetRootCertificateSource((m_dir / "forged.der").c_str());
    CertificateStoreHandle store = CertOpenSystemStoreW(u"ROOT");
    ASSERT_NE(store, nullptr);
    const CertificateContext* c = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(c, nullptr);
    std::uint32_t status = 0;
    ASSERT_TRUE(CertGetCertificateChain(c, FileTimeOf(s_now), 0, &status));
    // Tests the single bit, since other status bits may be set along with it.
    EXPECT_NE(status & kCertTrustIsNotSignatureValid, 0u) << status;
    CertCloseStore(store);
}

TEST_F(CertificateStoreTest, DefaultSourceIsTheSystemBundle) {
    if (!fs::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "no system CA bundle";
    ::unsetenv("VQ_ROOT_CERTIFICATES");
    const std::vector<Der> roots = Enumerate();
    // A loose lower bound, because the number of roots differs between systems.
    EXPECT_GT(roots.size(), 10u);
}

} // namespace
} // namespace zel::system
