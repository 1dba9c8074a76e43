/*
 * Computes digests, MACs, derived keys, DRBG output and object identifier translations with
 * OpenSSL, for comparison with other implementations. The cryptographic functions fetch their
 * algorithm from one shared library context, set up a context for the operation, pass options as
 * an OSSL_PARAM array, run it and free what they made. A failed step there throws through check().
 * The identifier functions use OpenSSL's object table instead and report refusal with an empty or
 * not-found result.
 */
#include "ossl_oracle.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/provider.h>

#include <random>
#include <stdexcept>

namespace oracle {

namespace {

// A private context with the default and legacy providers: MD4 lives only in the legacy one.
OSSL_LIB_CTX* lib_ctx() {
    // Built once, on first use, and kept for the life of the process. The default provider has to
    // be loaded by name, because loading any provider explicitly turns off OpenSSL's automatic
    // fallback to it.
    static OSSL_LIB_CTX* ctx = [] {
        OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
        OSSL_PROVIDER_load(c, "default");
        OSSL_PROVIDER_load(c, "legacy");
        return c;
    }();
    return ctx;
}

void check(int ok, const char* what) {
    if (ok <= 0) throw std::runtime_error(std::string("OpenSSL oracle failed: ") + what);
}

}  // namespace

Bytes digest(const std::string& name, std::span<const uint8_t> data, std::size_t xof_len) {
    EVP_MD* md = EVP_MD_fetch(lib_ctx(), name.c_str(), nullptr);
    // An unknown digest name gives a null fetch, and the exception then carries that name.
    check(md != nullptr, name.c_str());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(EVP_DigestInit_ex(ctx, md, nullptr), "init");
    check(EVP_DigestUpdate(ctx, data.data(), data.size()), "update");
    Bytes out;
    // Only extendable-output digests use xof_len: SHAKE128 with 100 gives 100 bytes, while SHA256
    // ignores it and gives its 32.
    if (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) {
        out.resize(xof_len);
        check(EVP_DigestFinalXOF(ctx, out.data(), out.size()), "final xof");
    } else {
        out.resize(static_cast<std::size_t>(EVP_MD_get_size(md)));
        check(EVP_DigestFinal_ex(ctx, out.data(), nullptr), "final");
    }
    EVP_MD_CTX_free(ctx);
    EVP_MD_free(md);
    return out;
}

Bytes hmac(const std::string& digest_name, std::span<const uint8_t> key,
           std::span<const uint8_t> data) {
    EVP_MAC* mac = EVP_MAC_fetch(lib_ctx(), "HMAC", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // A size of 0 tells OpenSSL to measure the string itself. The const_cast is needed because
    // OSSL_PARAM holds plain pointers, even for values that are only read.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name.c_str()), 0),
                           OSSL_PARAM_construct_end()};
    // An empty span may have a null data pointer, which EVP_MAC_init takes as no key supplied. A
    // valid address with length 0 states an empty key instead.
    static const uint8_t empty = 0;
    check(EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params), "hmac init");
    check(EVP_MAC_update(ctx, data.data(), data.size()), "hmac update");
    // Room for a 512-bit digest; len then trims it, to 32 bytes for SHA256.
    Bytes out(64);
    std::size_t len = 0;
    check(EVP_MAC_final(ctx, out.data(), &len, out.size()), "hmac final");
    out.resize(len);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// In mode 2, key is the pseudorandom key from an earlier extract step. In mode 1, len has to equal
// the digest's size.
Bytes hkdf(const std::string& digest_name, int mode, std::span<const uint8_t> key,
           std::span<const uint8_t> salt, std::span<const uint8_t> info, std::size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(lib_ctx(), "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    int m = mode == 0
                ? EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND
                : (mode == 1 ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY : EVP_KDF_HKDF_MODE_EXPAND_ONLY);
    // Three fixed entries, at most two optional ones and the terminator make six. With info but no
    // salt, the terminator lands at index 4.
    OSSL_PARAM params[6];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                   const_cast<char*>(digest_name.c_str()), 0);
    // The entry stores the address of m, not its value, so m has to live until the derivation is
    // done.
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &m);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                    const_cast<uint8_t*>(key.data()), key.size());
    // Leaving out an empty salt or info does not change the result: HKDF defines a missing salt as
    // a digest-length run of zeros and missing info as the empty string.
    if (!salt.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size());
    if (!info.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size());
    params[n] = OSSL_PARAM_construct_end();
    Bytes out(len);
    check(EVP_KDF_derive(ctx, out.data(), out.size(), params), "hkdf derive");
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// There is no separate label argument: the TLS PRF works on label and seed joined, so a caller
// that has a label puts it at the front of seed.
Bytes tls1_prf(const std::string& digest_name, std::span<const uint8_t> secret,
               std::span<const uint8_t> seed, std::size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(lib_ctx(), "TLS1-PRF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                         const_cast<char*>(digest_name.c_str()), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                          const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<uint8_t*>(seed.data()),
                                          seed.size()),
        OSSL_PARAM_construct_end()};
    Bytes out(len);
    check(EVP_KDF_derive(ctx, out.data(), out.size(), params), "tls1 prf derive");
    EVP_KDF_CTX_free(ctx);
    EVP_KDF_free(kdf);
    return out;
}

// The C++ standard fixes mt19937's output, so a given seed yields the same bytes on every
// platform. Each byte is the low 8 bits of one 32-bit draw.
Bytes random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

}  // namespace oracle

#include <openssl/rand.h>

namespace oracle {

Bytes ctr_drbg(std::span<const uint8_t> entropy, std::span<const uint8_t> personalization,
               std::span<const uint8_t> reseed_entropy, std::span<const uint8_t> additional,
               std::size_t len, int generates) {
    // A test source hands out exactly the entropy given for instantiation; reseeding takes its
    // entropy directly.
    Bytes all(entropy.begin(), entropy.end());
    EVP_RAND* test = EVP_RAND_fetch(lib_ctx(), "TEST-RAND", nullptr);
    // This source becomes the parent of the DRBG below, which draws its entropy from it when
    // instantiated. It must therefore hold the entropy and be instantiated first.
    EVP_RAND_CTX* parent = EVP_RAND_CTX_new(test, nullptr);
    unsigned strength = 256;
    OSSL_PARAM pp[] = {
        OSSL_PARAM_construct_uint(OSSL_RAND_PARAM_STRENGTH, &strength),
        OSSL_PARAM_construct_octet_string(OSSL_RAND_PARAM_TEST_ENTROPY, all.data(), all.size()),
        OSSL_PARAM_construct_end()};
    check(EVP_RAND_CTX_set_params(parent, pp), "test rand params");
    check(EVP_RAND_instantiate(parent, strength, 0, nullptr, 0, nullptr), "test rand instantiate");
    EVP_RAND* ctr = EVP_RAND_fetch(lib_ctx(), "CTR-DRBG", nullptr);
    EVP_RAND_CTX* drbg = EVP_RAND_CTX_new(ctr, parent);
    // OpenSSL uses the derivation function by default; 0 turns it off, so seed material goes in
    // unhashed and has to fit the 48-byte seed (32 key, 16 counter block).
    int use_df = 0;
    OSSL_PARAM dp[] = {OSSL_PARAM_construct_utf8_string(OSSL_DRBG_PARAM_CIPHER,
                                                        const_cast<char*>("AES-256-CTR"), 0),
                       OSSL_PARAM_construct_int(OSSL_DRBG_PARAM_USE_DF, &use_df),
                       OSSL_PARAM_construct_end()};
    check(EVP_RAND_CTX_set_params(drbg, dp), "drbg params");
    // OpenSSL substitutes a default text for an empty personalization; zeros mean "none".
    const Bytes zeros(48, 0);
    if (personalization.empty()) personalization = zeros;
    check(EVP_RAND_instantiate(drbg, strength, 0, personalization.data(), personalization.size(),
                               nullptr),
          "drbg instantiate");
    if (!reseed_entropy.empty())
        check(EVP_RAND_reseed(drbg, 0, reseed_entropy.data(), reseed_entropy.size(), nullptr, 0),
              "drbg reseed");
    Bytes out(len);
    // Each round overwrites out while the DRBG state moves on, so only the last output is
    // returned: generates = 2 gives the second. The additional input goes into every round.
    for (int i = 0; i < generates; ++i)
        check(EVP_RAND_generate(drbg, out.data(), out.size(), strength, 0, additional.data(),
                                additional.size()),
              "drbg generate");
    EVP_RAND_CTX_free(drbg);
    EVP_RAND_free(ctr);
    EVP_RAND_CTX_free(parent);
    EVP_RAND_free(test);
    return out;
}

}  // namespace oracle

namespace oracle {

namespace {
std::string obj_to_dotted(const ASN1_OBJECT* obj) {
    char buf[256];
    // The final 1 asks for dotted numbers even when OpenSSL knows a name. OBJ_obj2txt returns the
    // full text length even if it had to cut the text, so a result of 256 or more is rejected, not
    // returned truncated.
    const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
    return n > 0 && static_cast<std::size_t>(n) < sizeof buf ? std::string(buf, n) : std::string();
}
}  // namespace

std::string oid_text(std::span<const uint8_t> contents) {
    // A whole DER OBJECT IDENTIFIER: tag, short-form length, contents.
    if (contents.empty() || contents.size() > 127) return {};
    // For example, contents 2A 86 48 become 06 03 2A 86 48, which reads as 1.2.840.
    Bytes der{0x06, static_cast<uint8_t>(contents.size())};
    der.insert(der.end(), contents.begin(), contents.end());
    const unsigned char* p = der.data();
    ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(der.size()));
    if (obj == nullptr) return {};
    std::string text = obj_to_dotted(obj);
    ASN1_OBJECT_free(obj);
    return text;
}

Bytes oid_contents(const std::string& dotted) {
    // The 1 accepts dotted numbers only, so a registered name gives an empty result.
    ASN1_OBJECT* obj = OBJ_txt2obj(dotted.c_str(), 1);
    if (obj == nullptr) return {};
    Bytes out(OBJ_get0_data(obj), OBJ_get0_data(obj) + OBJ_length(obj));
    ASN1_OBJECT_free(obj);
    return out;
}

KnownObject known_object(const std::string& short_name) {
    KnownObject known;
    const int nid = OBJ_sn2nid(short_name.c_str());
    if (nid == NID_undef) return known;
    // This object belongs to OpenSSL's table, so unlike those in the functions above it is not
    // freed.
    const ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    known.found = true;
    known.long_name = OBJ_nid2ln(nid) != nullptr ? OBJ_nid2ln(nid) : "";
    // Some table entries have a name but no identifier; their length is 0 and oid stays empty.
    if (OBJ_length(obj) != 0) known.oid = obj_to_dotted(obj);
    return known;
}

}  // namespace oracle
