// The OpenSSL side of qelvo_lc_digest_bench, in its own translation unit so that OpenSSL's
// macros never meet the library's names.
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ossl_side {

struct Digest {
    EVP_MD* md = nullptr;
    EVP_MD_CTX* ctx = nullptr;
};

void* digest_new(const char* name) {
    auto* d = new Digest;
    d->md = EVP_MD_fetch(nullptr, name, nullptr);
    d->ctx = EVP_MD_CTX_new();
    return d;
}

// One whole digest computation on a reused context, as a TLS stack would run it.
bool digest_once(void* handle, const uint8_t* data, std::size_t len, uint8_t* out) {
    auto* d = static_cast<Digest*>(handle);
    return EVP_DigestInit_ex2(d->ctx, d->md, nullptr) && EVP_DigestUpdate(d->ctx, data, len) &&
           EVP_DigestFinal_ex(d->ctx, out, nullptr);
}

void digest_free(void* handle) {
    auto* d = static_cast<Digest*>(handle);
    EVP_MD_CTX_free(d->ctx);
    EVP_MD_free(d->md);
    delete d;
}

struct Mac {
    EVP_MAC* mac = nullptr;
    EVP_MAC_CTX* ctx = nullptr;
};

void* hmac_new(const char* digest, const uint8_t* key, std::size_t key_len) {
    auto* m = new Mac;
    m->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    m->ctx = EVP_MAC_CTX_new(m->mac);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(m->ctx, key, key_len, params);
    return m;
}

// One MAC with the key set up front (re-initialised without re-keying).
bool hmac_once(void* handle, const uint8_t* data, std::size_t len, uint8_t* out) {
    auto* m = static_cast<Mac*>(handle);
    std::size_t out_len = 0;
    return EVP_MAC_init(m->ctx, nullptr, 0, nullptr) && EVP_MAC_update(m->ctx, data, len) &&
           EVP_MAC_final(m->ctx, out, &out_len, 64);
}

void hmac_free(void* handle) {
    auto* m = static_cast<Mac*>(handle);
    EVP_MAC_CTX_free(m->ctx);
    EVP_MAC_free(m->mac);
    delete m;
}

}  // namespace ossl_side
