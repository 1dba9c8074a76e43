/*
 * Generates keys and signs, verifies, encrypts, decrypts, derives and checks with OpenSSL's EVP
 * interface. Keys cross the interface only as DER: generators return PKCS#8, public_der turns that
 * into SubjectPublicKeyInfo, and the operations parse whichever they need again on each call.
 * Within an operation the order is fixed: initialise the context, set its options, then run it,
 * since initialising comes before any option can be accepted. Setup errors throw through check(),
 * while verification, decryption and the key checks report a negative outcome as false or empty.
 */
#include "ossl_pkey.hpp"

#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace oracle::pkey {

namespace {

void check(long ok, const char* what) {
    if (ok <= 0) throw std::runtime_error(std::string("OpenSSL key oracle failed: ") + what);
}

// These deleters let the functions below throw or return early without releasing anything by hand.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// d2i_AutoPrivateKey works out the key type from the data and reads traditional encodings as well
// as PKCS#8. It advances p, hence the local copy of the pointer.
Pkey from_pkcs8(const Bytes& der) {
    const unsigned char* p = der.data();
    Pkey k(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
    check(k != nullptr, "read PKCS#8");
    return k;
}

Pkey from_spki(const Bytes& der) {
    const unsigned char* p = der.data();
    Pkey k(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    check(k != nullptr, "read SubjectPublicKeyInfo");
    return k;
}

Bytes pkcs8_of(EVP_PKEY* k) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
    check(info != nullptr, "PKCS#8");
    unsigned char* out = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
    // Freed before the length is checked, so a failed encoding does not leave it behind.
    PKCS8_PRIV_KEY_INFO_free(info);
    check(len, "write PKCS#8");
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// setup runs between init and keygen, the only point where options can take effect. It is a plain
// function pointer, so the lambdas passed in cannot capture and receive their values through arg.
Pkey generate(const char* type, void (*setup)(EVP_PKEY_CTX*, const void*), const void* arg) {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()), "keygen init");
    setup(ctx.get(), arg);
    EVP_PKEY* k = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &k), "keygen");
    return Pkey(k);
}

// Same sequence as generate(), but the result holds domain parameters only and still needs a key
// generation step.
Pkey generate_params(const char* type, void (*setup)(EVP_PKEY_CTX*, const void*), const void* arg) {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
    check(ctx != nullptr && EVP_PKEY_paramgen_init(ctx.get()), "paramgen init");
    setup(ctx.get(), arg);
    EVP_PKEY* k = nullptr;
    check(EVP_PKEY_paramgen(ctx.get(), &k), "paramgen");
    return Pkey(k);
}

const char* curve_name(int nid) {
    switch (nid) {
        case 415:
            return "P-256";
        case 713:
            return "P-224";
        case 714:
            return "secp256k1";
        case 715:
            return "P-384";
        case 716:
            return "P-521";
    }
    throw std::runtime_error("unknown curve");
}

// md points at the caller's string, which has to outlive the generate() call.
struct PssArgs {
    int bits;
    const std::string* md;
    int salt_len;
};

// Does nothing for keys that are not RSA, so callers can pass SigOpts with any key. Padding is set
// first because OpenSSL accepts a PSS salt length only once PSS is selected.
void set_sig_opts(EVP_PKEY_CTX* pctx, const SigOpts& opts, bool rsa) {
    if (!rsa) return;
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, opts.padding), "padding");
    if (opts.padding == RSA_PKCS1_PSS_PADDING) {
        check(EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, opts.salt_len), "salt length");
        // With no name given, MGF1 uses the signature's own digest.
        if (!opts.mgf1.empty())
            check(EVP_PKEY_CTX_set_rsa_mgf1_md_name(pctx, opts.mgf1.c_str(), nullptr), "mgf1");
    }
}

// A key restricted to PSS has its own type name and does not answer to "RSA".
bool is_rsa(EVP_PKEY* k) {
    return EVP_PKEY_is_a(k, "RSA") || EVP_PKEY_is_a(k, "RSA-PSS");
}

void set_crypt_opts(EVP_PKEY_CTX* ctx, int padding, const std::string& md, const Bytes& label) {
    check(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), "padding");
    // The digest and label matter only for OAEP; other paddings ignore them.
    if (padding != RSA_PKCS1_OAEP_PADDING) return;
    check(EVP_PKEY_CTX_set_rsa_oaep_md_name(ctx, md.c_str(), nullptr), "oaep md");
    check(EVP_PKEY_CTX_set_rsa_mgf1_md_name(ctx, md.c_str(), nullptr), "mgf1 md");
    if (!label.empty()) {
        // The set0 call takes ownership and later frees the label with OpenSSL's allocator, so it
        // needs a copy from OPENSSL_memdup and never the vector's memory.
        auto* copy = static_cast<unsigned char*>(OPENSSL_memdup(label.data(), label.size()));
        check(EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, copy, static_cast<int>(label.size())), "label");
    }
}

}  // namespace

Bytes generate_rsa(int bits) {
    Pkey k(EVP_RSA_gen(static_cast<unsigned>(bits)));
    check(k != nullptr, "generate");
    return pkcs8_of(k.get());
}

Bytes generate_rsa_pss(int bits, const std::string& md, int salt_len) {
    const PssArgs args{bits, &md, salt_len};
    Pkey k = generate(
        "RSA-PSS",
        [](EVP_PKEY_CTX* ctx, const void* p) {
            const auto* a = static_cast<const PssArgs*>(p);
            // These values become restrictions stored in the key: later signatures must use this
            // digest for both hash and MGF1, and a salt of at least this length.
            check(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, a->bits), "bits");
            check(EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(ctx, a->md->c_str(), nullptr), "md");
            check(EVP_PKEY_CTX_set_rsa_pss_keygen_mgf1_md_name(ctx, a->md->c_str()), "mgf1");
            check(EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx, a->salt_len), "salt");
        },
        &args);
    return pkcs8_of(k.get());
}

Bytes generate_ec(int nid) {
    Pkey k(EVP_EC_gen(curve_name(nid)));
    check(k != nullptr, "generate");
    return pkcs8_of(k.get());
}

struct DsaArgs {
    int bits, q_bits;
};

// Works in two stages: generate_params finds the domain values for a prime of bits and a subgroup
// of q_bits, for example 2048 and 256, then a key is generated from them.
Bytes generate_dsa(int bits, int q_bits) {
    const DsaArgs args{bits, q_bits};
    Pkey params = generate_params(
        "DSA",
        [](EVP_PKEY_CTX* ctx, const void* p) {
            const auto* a = static_cast<const DsaArgs*>(p);
            check(EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, a->bits), "bits");
            check(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, a->q_bits), "q bits");
        },
        &args);
    // Building the context from the parameters object is what passes the domain values on to key
    // generation.
    Ctx ctx(EVP_PKEY_CTX_new(params.get(), nullptr));
    check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()), "keygen init");
    EVP_PKEY* k = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &k), "keygen");
    Pkey key(k);
    return pkcs8_of(key.get());
}

Bytes generate_dh_ffdhe2048() {
    Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
    check(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()), "keygen init");
    // Naming a standard group supplies the prime and generator, so no parameter generation is
    // needed.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                                     OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("ffdhe2048"), 0),
                                 OSSL_PARAM_construct_end()};
    check(EVP_PKEY_CTX_set_params(ctx.get(), params), "group");
    EVP_PKEY* k = nullptr;
    check(EVP_PKEY_keygen(ctx.get(), &k), "keygen");
    Pkey key(k);
    return pkcs8_of(key.get());
}

bool check_parameters(const Bytes& spki) {
    Pkey k = from_spki(spki);
    Ctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    // Checks the domain parameters, not the public value. Only 1 means they passed; DER that
    // cannot be read throws instead.
    return ctx != nullptr && EVP_PKEY_param_check(ctx.get()) == 1;
}

Bytes public_der(const Bytes& pkcs8) {
    Pkey k = from_pkcs8(pkcs8);
    unsigned char* out = nullptr;
    const int len = i2d_PUBKEY(k.get(), &out);
    check(len, "write SubjectPublicKeyInfo");
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

Bytes traditional_der(const Bytes& pkcs8) {
    Pkey k = from_pkcs8(pkcs8);
    unsigned char* out = nullptr;
    // Writes the type's own format where it has one: RSAPrivateKey for RSA, ECPrivateKey for EC.
    const int len = i2d_PrivateKey(k.get(), &out);
    check(len, "write private key");
    Bytes der(out, out + len);
    OPENSSL_free(out);
    return der;
}

Bytes sign(const Bytes& pkcs8, const std::string& md, const Bytes& msg, const SigOpts& opts) {
    Pkey k = from_pkcs8(pkcs8);
    MdCtx ctx(EVP_MD_CTX_new());
    // Filled in by the init call and owned by ctx, so it must not be freed here.
    EVP_PKEY_CTX* pctx = nullptr;
    check(EVP_DigestSignInit_ex(ctx.get(), &pctx, md.c_str(), nullptr, nullptr, k.get(), nullptr),
          "sign init");
    set_sig_opts(pctx, opts, is_rsa(k.get()));
    std::size_t len = 0;
    // This first call reports an upper bound. DSA and ECDSA signatures are DER and can come out
    // shorter, so the second call's len sets the final size.
    check(EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()), "sign size");
    Bytes sig(len);
    check(EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()), "sign");
    sig.resize(len);
    return sig;
}

bool verify(const Bytes& spki, const std::string& md, const Bytes& msg, const Bytes& sig,
            const SigOpts& opts) {
    Pkey k = from_spki(spki);
    MdCtx ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    check(EVP_DigestVerifyInit_ex(ctx.get(), &pctx, md.c_str(), nullptr, nullptr, k.get(), nullptr),
          "verify init");
    set_sig_opts(pctx, opts, is_rsa(k.get()));
    // A wrong signature and a malformed one both give false; an unreadable key or a refused option
    // has already thrown.
    return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

Bytes encrypt(const Bytes& spki, int padding, const std::string& md, const Bytes& label,
              const Bytes& msg) {
    Pkey k = from_spki(spki);
    Ctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    check(EVP_PKEY_encrypt_init(ctx.get()), "encrypt init");
    set_crypt_opts(ctx.get(), padding, md, label);
    std::size_t len = 0;
    // For RSA the size is the modulus length, 256 bytes for a 2048-bit key.
    check(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size()), "encrypt size");
    Bytes out(len);
    check(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, msg.data(), msg.size()), "encrypt");
    out.resize(len);
    return out;
}

Bytes decrypt(const Bytes& pkcs8, int padding, const std::string& md, const Bytes& label,
              const Bytes& ct) {
    Pkey k = from_pkcs8(pkcs8);
    Ctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    check(EVP_PKEY_decrypt_init(ctx.get()), "decrypt init");
    set_crypt_opts(ctx.get(), padding, md, label);
    // With implicit rejection on, bad PKCS#1 v1.5 padding yields made-up plaintext instead of an
    // error. Turning it off lets the failure show as an empty result. The return value is not
    // checked, so a library that lacks the option carries on.
    if (padding == RSA_PKCS1_PADDING)
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ct.data(), ct.size()) <= 0) return {};
    Bytes out(len);
    // An empty plaintext also returns an empty vector, so callers cannot tell it from a failure.
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ct.data(), ct.size()) <= 0) return {};
    out.resize(len);
    return out;
}

Bytes derive(const Bytes& pkcs8, const Bytes& peer_spki) {
    Pkey own = from_pkcs8(pkcs8);
    Pkey peer = from_spki(peer_spki);
    Ctx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    check(EVP_PKEY_derive_init(ctx.get()) && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()),
          "derive init");
    // Without padding, DH drops leading zero bytes and the secret's length varies. With it, the
    // secret is as long as the prime: 256 bytes for ffdhe2048.
    if (EVP_PKEY_is_a(own.get(), "DH")) check(EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1), "pad");
    std::size_t len = 0;
    check(EVP_PKEY_derive(ctx.get(), nullptr, &len), "derive size");
    Bytes out(len);
    check(EVP_PKEY_derive(ctx.get(), out.data(), &len), "derive");
    out.resize(len);
    return out;
}

bool check_private(const Bytes& pkcs8) {
    Pkey k = from_pkcs8(pkcs8);
    Ctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    // The first call checks the key's components, the second that the private and public halves
    // belong together. A check the key type does not support returns a value other than 1 and so
    // gives false.
    return ctx != nullptr && EVP_PKEY_check(ctx.get()) == 1 &&
           EVP_PKEY_pairwise_check(ctx.get()) == 1;
}

}  // namespace oracle::pkey
