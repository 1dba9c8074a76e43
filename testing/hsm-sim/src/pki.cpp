/*
 * Creates the X.509 certificates and P-256 keys the simulator uses and hands them out as PEM text.
 * make_pki reuses a CA given as PEM or issues a new one, signs a server and a client certificate
 * with it, then sets up a separate CA for the HSM certificate. Certificates are all built and
 * signed in issue, which takes its issuer as an Issued pair. issue_key_certificate works from the
 * finished Pki: it reads the CA back through load_ca and signs a key supplied by the caller.
 */
#include "pki.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace kestrion_hsm_sim {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Takes the oldest entry off OpenSSL's error queue, which is the one nearest the root cause when a
// failure was reported at several levels.
std::string openssl_error(const char* what) {
    unsigned long e = ERR_get_error();
    char buf[256] = {};
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

Pkey new_key(OSSL_LIB_CTX* libctx) {
    return Pkey(EVP_PKEY_Q_keygen(libctx, nullptr, "EC", "P-256"));
}

// The context gives OpenSSL the subject and issuer certificates, from which values such as "hash"
// and "keyid" are computed. X509_add_ext stores a copy, so the extension made here is still freed
// on return.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Owns both halves. When the key came from a caller, it holds its own reference to that shared
// key.
struct Issued {
    Cert cert;
    Pkey key;
};

// Issues a certificate for `subject_key` (a fresh key when absent), signed by `issuer`
// (self-signed when absent).
std::expected<Issued, std::string> issue(OSSL_LIB_CTX* libctx, const char* cn, bool is_ca,
                                         const char* eku, const char* san, const Issued* issuer,
                                         EVP_PKEY* subject_key = nullptr) {
    Issued out{Cert(X509_new_ex(libctx, nullptr)), nullptr};
    if (subject_key) {
        // out.key releases one reference when it is destroyed; without this extra one the caller's
        // key would be freed under it.
        EVP_PKEY_up_ref(subject_key);
        out.key.reset(subject_key);
    } else {
        out.key = new_key(libctx);
    }
    if (!out.cert || !out.key) return std::unexpected(openssl_error("key generation"));
    X509* c = out.cert.get();
    X509_set_version(c, X509_VERSION_3);
    std::uint8_t serial[8];
    RAND_bytes_ex(libctx, serial, sizeof serial, 0);
    // Clearing the top bit keeps the serial within eight bytes as a positive ASN.1 integer, which
    // would otherwise need a leading zero byte. A first byte of 0xFF becomes 0x7F.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    // Validity starts an hour in the past, so a peer whose clock runs slightly behind still
    // accepts the new certificate. It ends 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 365);
    // Must come before the extensions, since the subject key identifier is a hash of this public
    // key.
    X509_set_pubkey(c, out.key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kestrion simulator"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Without an issuer the certificate signs itself. The issuer name is then copied from its own
    // subject, so both name entries have to be in place by now.
    X509* issuer_cert = issuer ? issuer->cert.get() : c;
    EVP_PKEY* issuer_key = issuer ? issuer->key.get() : out.key.get();
    X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
    // The chain stops at the first extension that fails. The authority key identifier is taken
    // from the issuer's subject key identifier, so it is added only when there is a separate
    // issuer.
    bool ok = add_ext(c, issuer_cert, NID_basic_constraints,
                      is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              add_ext(c, issuer_cert, NID_key_usage,
                      is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
              add_ext(c, issuer_cert, NID_subject_key_identifier, "hash") &&
              (!issuer || add_ext(c, issuer_cert, NID_authority_key_identifier, "keyid")) &&
              (!eku || add_ext(c, issuer_cert, NID_ext_key_usage, eku)) &&
              (!san || add_ext(c, issuer_cert, NID_subject_alt_name, san));
    if (!ok) return std::unexpected(openssl_error("certificate extensions"));
    // Signing comes last because the signature covers the names, dates, key and extensions set
    // above. X509_sign_ctx returns the signature length, hence the test for a positive value
    // rather than for 1.
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", libctx, nullptr, issuer_key, nullptr) !=
            1 ||
        X509_sign_ctx(c, md.get()) <= 0)
        return std::unexpected(openssl_error("certificate signature"));
    return out;
}

std::string cert_pem(X509* c) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), c);
    char* data = nullptr;
    // The pointer refers to memory owned by the BIO, so the text is copied into the string before
    // the BIO is freed.
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* k) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // With no cipher given, the key is written unencrypted, which lets load_ca read it back
    // without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

// The test CA kept from an earlier start, so that certificates it issued stay valid.
std::optional<Issued> load_ca(OSSL_LIB_CTX* libctx, const std::string& cert_pem,
                              const std::string& key_pem) {
    // Memory BIOs made this way read the strings in place without copying, so the strings must
    // outlive them.
    std::unique_ptr<BIO, BioFree> cb(
        BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    std::unique_ptr<BIO, BioFree> kb(
        BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    // The certificate is created up front so that it belongs to libctx; passing &c makes the PEM
    // reader fill this object instead of allocating another.
    Issued ca{Cert(X509_new_ex(libctx, nullptr)), nullptr};
    X509* c = ca.cert.get();
    if (!cb || !kb || !c || !PEM_read_bio_X509(cb.get(), &c, nullptr, nullptr)) return std::nullopt;
    ca.key.reset(PEM_read_bio_PrivateKey_ex(kb.get(), nullptr, nullptr, nullptr, libctx, nullptr));
    // A key that does not belong to the certificate counts as no CA at all, since anything signed
    // with it would fail verification.
    if (!ca.key || X509_check_private_key(c, ca.key.get()) != 1) return std::nullopt;
    return ca;
}

std::expected<Pki, std::string> make_pki(OSSL_LIB_CTX* libctx, const std::string& ca_cert_pem,
                                         const std::string& ca_key_pem,
                                         const std::vector<std::string>& server_addresses) {
    // Only a placeholder: both branches below assign ca.
    std::expected<Issued, std::string> ca = std::unexpected(std::string());
    // An empty, unreadable or mismatched CA leads to a new one rather than an error. Certificates
    // issued under the earlier CA then no longer verify against the one returned.
    if (auto kept = ca_cert_pem.empty() ? std::nullopt : load_ca(libctx, ca_cert_pem, ca_key_pem))
        ca = std::move(*kept);
    else
        ca = issue(libctx, "Kestrion simulator CA", true, nullptr, nullptr, nullptr);
    if (!ca) return std::unexpected(ca.error());
    std::string server_names = "DNS:Kestrion";
    for (const auto& address : server_addresses) server_names += ",IP:" + address;
    auto server = issue(libctx, "Kestrion", false, "serverAuth", server_names.c_str(), &*ca);
    if (!server) return std::unexpected(server.error());
    auto client = issue(libctx, "kestrion-client", false, "clientAuth", nullptr, &*ca);
    if (!client) return std::unexpected(client.error());
    // This second root is new on every call, even when the first CA was kept. Its private key is
    // not copied into the Pki, so nothing more can be issued under it afterwards.
    auto hsm_ca = issue(libctx, "Kestrion simulator HSM CA", true, nullptr, nullptr, nullptr);
    if (!hsm_ca) return std::unexpected(hsm_ca.error());
    auto hsm = issue(libctx, "Kestrion simulated HSM", false, "serverAuth", nullptr, &*hsm_ca);
    if (!hsm) return std::unexpected(hsm.error());
    // Filled in only after every certificate has been issued, so a caller gets a complete set or
    // an error.
    Pki p;
    p.ca_cert = cert_pem(ca->cert.get());
    p.ca_key = key_pem(ca->key.get());
    p.server_cert = cert_pem(server->cert.get());
    p.server_key = key_pem(server->key.get());
    p.client_cert = cert_pem(client->cert.get());
    p.client_key = key_pem(client->key.get());
    p.hsm_ca_cert = cert_pem(hsm_ca->cert.get());
    p.hsm_cert = cert_pem(hsm->cert.get());
    p.hsm_key = key_pem(hsm->key.get());
    return p;
}

// Certifies the caller's existing key instead of making one, and returns only the certificate. The
// caller keeps its own reference to the key.
std::expected<std::string, std::string> issue_key_certificate(OSSL_LIB_CTX* libctx, const Pki& pki,
                                                              const std::string& name,
                                                              EVP_PKEY* key) {
    auto ca = load_ca(libctx, pki.ca_cert, pki.ca_key);
    if (!ca) return std::unexpected("the test CA cannot be read");
    // Both usages are listed, so the certificate can serve either end of a TLS connection; the
    // names limit it to the local host when it is used as a server.
    auto cert = issue(libctx, name.c_str(), false, "serverAuth,clientAuth",
                      "DNS:localhost,IP:127.0.0.1", &*ca, key);
    if (!cert) return std::unexpected(cert.error());
    return cert_pem(cert->cert.get());
}

}  // namespace kestrion_hsm_sim
