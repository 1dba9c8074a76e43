#include "ossl_oracle.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <random>
#include <stdexcept>

namespace oracle {

namespace {

// A private context with the default and legacy providers: MD4 lives only in the legacy one.
OSSL_LIB_CTX* lib_ctx() {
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
    check(md != nullptr, name.c_str());
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(EVP_DigestInit_ex(ctx, md, nullptr), "init");
    check(EVP_DigestUpdate(ctx, data.data(), data.size()), "update");
    Bytes out;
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
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest_name.c_str()), 0),
                           OSSL_PARAM_construct_end()};
    static const uint8_t empty = 0;
    check(EVP_MAC_init(ctx, key.empty() ? &empty : key.data(), key.size(), params), "hmac init");
    check(EVP_MAC_update(ctx, data.data(), data.size()), "hmac update");
    Bytes out(64);
    std::size_t len = 0;
    check(EVP_MAC_final(ctx, out.data(), &len, out.size()), "hmac final");
    out.resize(len);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

Bytes hkdf(const std::string& digest_name, int mode, std::span<const uint8_t> key,
           std::span<const uint8_t> salt, std::span<const uint8_t> info, std::size_t len) {
    EVP_KDF* kdf = EVP_KDF_fetch(lib_ctx(), "HKDF", nullptr);
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    int m = mode == 0
                ? EVP_KDF_HKDF_MODE_EXTRACT_AND_EXPAND
                : (mode == 1 ? EVP_KDF_HKDF_MODE_EXTRACT_ONLY : EVP_KDF_HKDF_MODE_EXPAND_ONLY);
    OSSL_PARAM params[6];
    int n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                                   const_cast<char*>(digest_name.c_str()), 0);
    params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &m);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                    const_cast<uint8_t*>(key.data()), key.size());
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

Bytes random_bytes(std::size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<uint8_t>(rng());
    return out;
}

}  // namespace oracle
