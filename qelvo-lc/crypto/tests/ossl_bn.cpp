/*
 * Wraps OpenSSL's big-number and RSA functions behind plain strings and byte vectors, to serve as
 * a reference for other results. Big-number calls parse hex into owned BIGNUMs, run one operation
 * and format the result as canonical uppercase hex. RSA calls rebuild an OpenSSL key from its hex
 * components for each operation, then initialise a context, set the padding and run. Unexpected
 * OpenSSL failures become exceptions through check, while a missing inverse, a rejected signature
 * or a failed decryption is an ordinary return value. Big-number scratch space is shared per
 * thread.
 */
#include "ossl_bn.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace oracle::bn {

namespace {

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

struct CtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};

// A BN_CTX must not be used by two threads at once, so each thread creates its own on first use
// and frees it at exit.
BN_CTX* ctx() {
    static thread_local std::unique_ptr<BN_CTX, CtxFree> c(BN_CTX_new());
    return c.get();
}

// OpenSSL signals failure with 0 or a negative number, so anything not positive throws.
void check(int ok, const char* what) {
    if (ok <= 0) throw std::runtime_error(std::string("OpenSSL BN oracle failed: ") + what);
}

Bn parse(const std::string& s) {
    BIGNUM* b = nullptr;
    // BN_hex2bn returns how many characters it consumed, including a minus sign. Comparing with
    // the full length rejects trailing junk: "12G" consumes 2 of 3.
    check(BN_hex2bn(&b, s.c_str()) == static_cast<int>(s.size()), "parse");
    return Bn(b);
}

}  // namespace

std::string text_of(const BIGNUM* b) {
    std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(b)));
    BN_bn2bin(b, bytes.data());
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    // Each byte yields two digits, so a value such as 10 is first "0A" and must lose its leading
    // zero to compare equal as text. Zero has no bytes at all and becomes "0", never with a sign.
    const auto first = out.find_first_not_of('0');
    out = first == std::string::npos ? "0" : out.substr(first);
    if (BN_is_negative(b) && out != "0") out = "-" + out;
    return out;
}

namespace {

std::string text(const BIGNUM* b) {
    return text_of(b);
}

Bn fresh() {
    return Bn(BN_new());
}

}  // namespace

std::string add(const std::string& a, const std::string& b) {
    Bn r = fresh();
    // The parsed temporaries live until the end of the full expression, so their raw pointers stay
    // valid during the call.
    check(BN_add(r.get(), parse(a).get(), parse(b).get()), "add");
    return text(r.get());
}

std::string sub(const std::string& a, const std::string& b) {
    Bn r = fresh();
    check(BN_sub(r.get(), parse(a).get(), parse(b).get()), "sub");
    return text(r.get());
}

std::string mul(const std::string& a, const std::string& b) {
    Bn r = fresh();
    check(BN_mul(r.get(), parse(a).get(), parse(b).get(), ctx()), "mul");
    return text(r.get());
}

std::string sqr(const std::string& a) {
    Bn r = fresh();
    check(BN_sqr(r.get(), parse(a).get(), ctx()), "sqr");
    return text(r.get());
}

// BN_div truncates toward zero, and the null argument drops the unwanted output. -7 by 2 gives
// quotient -3 and, in div_remainder, remainder -1. A zero divisor throws.
std::string div_quotient(const std::string& a, const std::string& b) {
    Bn q = fresh();
    check(BN_div(q.get(), nullptr, parse(a).get(), parse(b).get(), ctx()), "div");
    return text(q.get());
}

std::string div_remainder(const std::string& a, const std::string& b) {
    Bn r = fresh();
    check(BN_div(nullptr, r.get(), parse(a).get(), parse(b).get(), ctx()), "div");
    return text(r.get());
}

// Unlike div_remainder, the result is never negative: -7 mod 3 is 2, not -1.
std::string nnmod(const std::string& a, const std::string& m) {
    Bn r = fresh();
    check(BN_nnmod(r.get(), parse(a).get(), parse(m).get(), ctx()), "nnmod");
    return text(r.get());
}

std::string mod_mul(const std::string& a, const std::string& b, const std::string& m) {
    Bn r = fresh();
    check(BN_mod_mul(r.get(), parse(a).get(), parse(b).get(), parse(m).get(), ctx()), "mod_mul");
    return text(r.get());
}

std::string mod_exp(const std::string& a, const std::string& p, const std::string& m) {
    Bn r = fresh();
    Bn e = parse(p);
    // The sign of the exponent is dropped, so -3 is used as 3.
    BN_set_negative(e.get(), 0);
    check(BN_mod_exp(r.get(), parse(a).get(), e.get(), parse(m).get(), ctx()), "mod_exp");
    return text(r.get());
}

std::string mod_inverse(const std::string& a, const std::string& n) {
    Bn r = fresh();
    // No inverse exists when a and n share a factor; that gives an empty string instead of an
    // exception, so callers can test for it.
    if (BN_mod_inverse(r.get(), parse(a).get(), parse(n).get(), ctx()) == nullptr) return "";
    return text(r.get());
}

std::string gcd(const std::string& a, const std::string& b) {
    Bn r = fresh();
    check(BN_gcd(r.get(), parse(a).get(), parse(b).get(), ctx()), "gcd");
    return text(r.get());
}

std::string lshift(const std::string& a, int n) {
    Bn r = fresh();
    check(BN_lshift(r.get(), parse(a).get(), n), "lshift");
    return text(r.get());
}

std::string rshift(const std::string& a, int n) {
    Bn r = fresh();
    // The shift acts on the magnitude and keeps the sign, so -5 shifted by 1 is -2, not -3.
    check(BN_rshift(r.get(), parse(a).get(), n), "rshift");
    return text(r.get());
}

int kronecker(const std::string& a, const std::string& b) {
    const int k = BN_kronecker(parse(a).get(), parse(b).get(), ctx());
    // -1, 0 and 1 are all valid symbols and just -2 means an error, so the raw value cannot be
    // passed to check.
    check(k != -2, "kronecker");
    return k;
}

bool is_prime(const std::string& a) {
    const int r = BN_check_prime(parse(a).get(), ctx(), nullptr);
    // 0 means composite and a negative value means failure, hence the comparison before check.
    check(r >= 0, "is_prime");
    return r == 1;
}

}  // namespace oracle::bn

namespace oracle::rsa {

namespace {

using oracle::bn::text_of;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PctxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;

void check(int ok, const char* what) {
    if (ok <= 0) throw std::runtime_error(std::string("OpenSSL RSA oracle failed: ") + what);
}

std::string param(EVP_PKEY* k, const char* name) {
    // Starting from null makes OpenSSL allocate the number, which this function then has to free.
    BIGNUM* b = nullptr;
    check(EVP_PKEY_get_bn_param(k, name, &b), name);
    std::string t = text_of(b);
    BN_free(b);
    return t;
}

// Imports a full key pair. Every component must be present, since an empty string fails to parse
// and throws, even for operations that need just the public half.
Pkey to_pkey(const Key& key) {
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> owned;
    auto push = [&](const char* name, const std::string& v) {
        BIGNUM* b = nullptr;
        check(BN_hex2bn(&b, v.c_str()), name);
        // The builder keeps a pointer to each number rather than its value, so they must stay
        // alive until OSSL_PARAM_BLD_to_param has run.
        owned.push_back(b);
        check(OSSL_PARAM_BLD_push_BN(bld, name, b), name);
    };
    push(OSSL_PKEY_PARAM_RSA_N, key.n);
    push(OSSL_PKEY_PARAM_RSA_E, key.e);
    push(OSSL_PKEY_PARAM_RSA_D, key.d);
    push(OSSL_PKEY_PARAM_RSA_FACTOR1, key.p);
    push(OSSL_PKEY_PARAM_RSA_FACTOR2, key.q);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT1, key.dmp1);
    push(OSSL_PKEY_PARAM_RSA_EXPONENT2, key.dmq1);
    push(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, key.iqmp);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    Pctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* pkey = nullptr;
    check(EVP_PKEY_fromdata_init(ctx.get()), "fromdata init");
    check(EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_KEYPAIR, params), "fromdata");
    // The import has copied the values into the key by now, so the parameters, the builder and the
    // numbers can be released.
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    for (BIGNUM* b : owned) BN_free(b);
    return Pkey(pkey);
}

// Must run after the operation's init call, because the settings apply to an initialised context.
// An empty md skips the digest, as the encryption paths need. Padding goes first, since a salt
// length is accepted just in PSS mode.
void set_padding(EVP_PKEY_CTX* ctx, int padding, const std::string& md, int salt_len) {
    check(EVP_PKEY_CTX_set_rsa_padding(ctx, padding), "padding");
    if (!md.empty())
        check(EVP_PKEY_CTX_set_signature_md(ctx, EVP_get_digestbyname(md.c_str())), "md");
    if (padding == RSA_PKCS1_PSS_PADDING) {
        check(EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, salt_len), "saltlen");
    }
}

}  // namespace

Key generate(int bits) {
    Pkey k(EVP_RSA_gen(static_cast<unsigned>(bits)));
    check(k != nullptr, "generate");
    return {param(k.get(), OSSL_PKEY_PARAM_RSA_N),
            param(k.get(), OSSL_PKEY_PARAM_RSA_E),
            param(k.get(), OSSL_PKEY_PARAM_RSA_D),
            param(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR1),
            param(k.get(), OSSL_PKEY_PARAM_RSA_FACTOR2),
            param(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1),
            param(k.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2),
            param(k.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1)};
}

std::vector<uint8_t> sign_digest(const Key& key, const std::string& md,
                                 const std::vector<uint8_t>& digest, int padding, int salt_len) {
    Pkey k = to_pkey(key);
    Pctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    check(EVP_PKEY_sign_init(ctx.get()), "sign init");
    set_padding(ctx.get(), padding, md, salt_len);
    std::size_t len = 0;
    // A null output asks for the maximum size. The second call writes the signature and the true
    // length, to which the buffer is then cut.
    check(EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()), "sign size");
    std::vector<uint8_t> sig(len);
    check(EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()), "sign");
    sig.resize(len);
    return sig;
}

bool verify_digest(const Key& key, const std::string& md, const std::vector<uint8_t>& digest,
                   const std::vector<uint8_t>& sig, int padding, int salt_len) {
    Pkey k = to_pkey(key);
    Pctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    check(EVP_PKEY_verify_init(ctx.get()), "verify init");
    set_padding(ctx.get(), padding, md, salt_len);
    // A signature that does not verify is a false result, whereas a key or setup problem has
    // already thrown.
    return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
}

std::vector<uint8_t> encrypt(const Key& key, const std::vector<uint8_t>& msg, int padding) {
    Pkey k = to_pkey(key);
    Pctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    check(EVP_PKEY_encrypt_init(ctx.get()), "encrypt init");
    set_padding(ctx.get(), padding, "", 0);
    std::size_t len = 0;
    check(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, msg.data(), msg.size()), "encrypt size");
    std::vector<uint8_t> out(len);
    check(EVP_PKEY_encrypt(ctx.get(), out.data(), &len, msg.data(), msg.size()), "encrypt");
    out.resize(len);
    return out;
}

std::vector<uint8_t> decrypt(const Key& key, const std::vector<uint8_t>& ct, int padding) {
    Pkey k = to_pkey(key);
    Pctx ctx(EVP_PKEY_CTX_new(k.get(), nullptr));
    check(EVP_PKEY_decrypt_init(ctx.get()), "decrypt init");
    set_padding(ctx.get(), padding, "", 0);
    if (padding == RSA_PKCS1_PADDING)
        EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    std::size_t len = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, ct.data(), ct.size()) <= 0) return {};
    std::vector<uint8_t> out(len);
    // Failure returns an empty vector, which looks the same as successfully decrypting an empty
    // message.
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, ct.data(), ct.size()) <= 0) return {};
    out.resize(len);
    return out;
}

}  // namespace oracle::rsa
