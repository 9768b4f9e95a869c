// Puts a PEM certificate into the current user's "ROOT" store of the Wine prefix it runs in, as
// an administrator would trust a CA on the machine. Usage: add_root_certificate <file.pem>
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Exit codes: 2 for a wrong argument count, 1 for a failure, 0 once the certificate is in the
// store.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: add_root_certificate <file.pem>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream pem;
    pem << in.rdbuf();
    const std::string text = pem.str();
    DWORD size = 0;
    // The first call has no buffer and only asks for the size. The test for empty text comes first
    // because a length of 0 means "up to the terminator" to this function; it also catches a file
    // that could not be opened.
    if (text.empty() || !CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()),
                                              CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        std::fprintf(stderr, "add_root_certificate: %s is not a PEM certificate\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                         &size, nullptr, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!store) {
        std::fprintf(stderr, "add_root_certificate: cannot open ROOT: error %lu\n", GetLastError());
        return 1;
    }
    // USE_EXISTING makes a repeated run succeed when the certificate is already there.
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_USE_EXISTING, nullptr);
    // Read before CertCloseStore, which may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "add_root_certificate: cannot add the certificate: error %lu\n", error);
        return 1;
    }
    return 0;
}
