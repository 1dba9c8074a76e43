#include "pki.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <optional>

namespace kestrion_cloud_stub {

namespace {

// One deleter with an overload for each OpenSSL type, so that early returns free whatever has been
// made so far.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// Takes the earliest entry from the calling thread's OpenSSL error queue and removes it.
std::string openssl_error(const char* what) {
    char buf[256] = {};
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// The value uses OpenSSL's configuration syntax, such as "critical,CA:TRUE". The context supplies
// the certificates that "hash" and "keyid" are worked out from. X509_add_ext stores a copy, so the
// extension made here is still freed.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, Free> ext(
        X509V3_EXT_conf_nid(nullptr, &ctx, nid, const_cast<char*>(value)));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

struct Issued {
    Cert cert;
    Pkey key;
};

// Self-signed when no issuer is given.
std::expected<Issued, std::string> issue(const char* cn, bool is_ca, const char* san,
                                         const Issued* issuer) {
    Issued out{Cert(X509_new()), Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"))};
    if (!out.cert || !out.key) return std::unexpected(openssl_error("key generation"));
    X509* c = out.cert.get();
    X509_set_version(c, X509_VERSION_3);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial below 2^63, so it fits in eight bytes without a
    // leading zero: a first byte of 0xF3 becomes 0x73.
    serial[0] &= 0x7F;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
    BN_free(bn);
    // Valid from an hour ago, so a client whose clock is a little behind still accepts it, until
    // 365 days from now.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 60L * 60 * 24 * 365);
    X509_set_pubkey(c, out.key.get());
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Kestrion cloud stand-in"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    // Without an issuer the certificate stands as its own, so its subject and public key must
    // already be set: the issuer name is copied from the subject.
    X509* issuer_cert = issuer ? issuer->cert.get() : c;
    EVP_PKEY* issuer_key = issuer ? issuer->key.get() : out.key.get();
    X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
    // Stops at the first extension that fails. The authority identifier is read from the issuer's
    // subject key identifier, which a CA made here carries. Only the server certificate gets the
    // serverAuth usage.
    bool ok = add_ext(c, issuer_cert, NID_basic_constraints,
                      is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
              add_ext(c, issuer_cert, NID_key_usage,
                      is_ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
              add_ext(c, issuer_cert, NID_subject_key_identifier, "hash") &&
              (!issuer || add_ext(c, issuer_cert, NID_authority_key_identifier, "keyid")) &&
              (is_ca || add_ext(c, issuer_cert, NID_ext_key_usage, "serverAuth")) &&
              (!san || add_ext(c, issuer_cert, NID_subject_alt_name, san));
    if (!ok) return std::unexpected(openssl_error("certificate extensions"));
    std::unique_ptr<EVP_MD_CTX, Free> md(EVP_MD_CTX_new());
    // Signing comes last because the signature covers all the fields above. X509_sign_ctx returns
    // the signature's length, so zero or less means failure.
    if (!md ||
        EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, issuer_key, nullptr) !=
            1 ||
        X509_sign_ctx(c, md.get()) <= 0)
        return std::unexpected(openssl_error("certificate signature"));
    return out;
}

// Writes whichever of the two is not null, the key without encryption. The data pointer belongs to
// the BIO, so the text is copied out before that is freed.
std::string pem_of(X509* c, EVP_PKEY* k) {
    Bio bio(BIO_new(BIO_s_mem()));
    if (c) PEM_write_bio_X509(bio.get(), c);
    if (k) PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Gives nullopt for missing text, for text that does not parse and for a key that does not match
// the certificate, so the caller has a single case to handle.
std::optional<Issued> load_ca(const std::string& cert_pem, const std::string& key_pem) {
    if (cert_pem.empty() || key_pem.empty()) return std::nullopt;
    Bio cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
    Bio kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
    Issued ca{Cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr)),
              Pkey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr))};
    if (!ca.cert || !ca.key || X509_check_private_key(ca.cert.get(), ca.key.get()) != 1)
        return std::nullopt;
    return ca;
}

}  // namespace

std::expected<Pki, std::string> make_pki(const std::string& ca_cert_pem,
                                         const std::string& ca_key_pem) {
    // A placeholder that one of the two branches below replaces.
    std::expected<Issued, std::string> ca = std::unexpected(std::string());
    if (auto kept = load_ca(ca_cert_pem, ca_key_pem))
        ca = std::move(*kept);
    else
        ca = issue("Kestrion cloud stand-in CA", true, nullptr, nullptr);
    if (!ca) return std::unexpected(ca.error());
    auto server = issue("localhost", false, "DNS:localhost,IP:127.0.0.1", &*ca);
    if (!server) return std::unexpected(server.error());
    return Pki{pem_of(ca->cert.get(), nullptr), pem_of(nullptr, ca->key.get()),
               pem_of(server->cert.get(), nullptr), pem_of(nullptr, server->key.get())};
}

}  // namespace kestrion_cloud_stub
