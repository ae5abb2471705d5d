/*
 * Builds a throwaway PKI for TLS tests: a self-signed P-256 CA and a server certificate it signs.
 * The certificates and the server's private key are written as PEM files. makeTestCertificates
 * drives the helpers in order for each certificate: generate a key, fill in the certificate, add
 * extensions against the issuer, sign. OpenSSL objects are owned by unique_ptr types with their
 * matching free functions. Failed key generation, a bad extension or a file that cannot be opened
 * throws std::runtime_error.
 */
#include "test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace vx {

namespace testing_support {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Key newKey() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) throw std::runtime_error("EC key generation failed");
    return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // The issuer certificate lets "keyid" in an authority key identifier copy the issuer's subject
    // key identifier; with no config database, values cannot refer to configuration sections.
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) throw std::runtime_error("bad extension " + value);
    // X509_add_ext adds a copy, so the local extension is freed.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

Cert newCertificate(EVP_PKEY* key, const std::string& commonName, long serial) {
    Cert cert(X509_new());
    // The version is zero-based: 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago to seven days ahead, so a small clock difference does not make the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
    return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    if (cert != nullptr) PEM_write_X509(file, cert);
    // The key is written without a cipher or passphrase.
    if (key != nullptr) PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(file);
}

bool isIPAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
           inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

}  // namespace

TestCertificates makeTestCertificates(const std::string& directory,
                                      const std::vector<std::string>& hosts) {
    Key caKey = newKey();
    Cert ca = newCertificate(caKey.get(), "vx-installer test CA", 1);
    X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
    addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    // Must be present before the server's authority key identifier is added, since that extension
    // copies it.
    addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    X509_sign(ca.get(), caKey.get(), EVP_sha256());

    Key serverKey = newKey();
    // The first host also becomes the subject's common name.
    Cert server = newCertificate(serverKey.get(), hosts.empty() ? "server" : hosts.front(), 2);
    X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
    std::string names;
    for (const auto& host : hosts) {
        if (!names.empty()) names += ",";
        names += (isIPAddress(host) ? "IP:" : "DNS:") + host;
    }
    addExtension(server.get(), ca.get(), NID_subject_alt_name, names);
    addExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    addExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid");
    // Signed after every extension is added, because the signature covers them.
    X509_sign(server.get(), caKey.get(), EVP_sha256());

    TestCertificates files{directory + "/ca.pem", directory + "/server.pem",
                           directory + "/server.key"};
    writePem(files.caPath, ca.get(), nullptr);
    writePem(files.certPath, server.get(), nullptr);
    writePem(files.keyPath, nullptr, serverKey.get());
    return files;
}

}  // namespace testing_support

}  // namespace vx
