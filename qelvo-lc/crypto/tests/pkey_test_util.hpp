// Owners for key objects and contexts, a reader of the error queue and signing through a digest
// context, for the key-layer tests.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/rsa.hpp"

namespace qelvo_lc::testing {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct RsaFree {
    void operator()(RSA* r) const { RSA_free(r); }
};
using Rsa = std::unique_ptr<RSA, RsaFree>;

// The newest error as (library, reason), then the queue is cleared.
inline std::pair<int, int> take_error() {
    const uint32_t code = ERR_peek_last_error();
    ERR_clear_error();
    return {err_get_lib(code), err_get_reason(code)};
}

inline std::pair<int, int> evp_error(int reason) {
    return {err_lib::evp, reason};
}
inline std::pair<int, int> rsa_error(int reason) {
    return {err_lib::rsa, reason};
}

// A DER encoding of `key` by `fn` (EVP_marshal_public_key and its kin); empty on failure.
inline std::vector<uint8_t> marshal(int (*fn)(CBB*, const EVP_PKEY*), const EVP_PKEY* key) {
    CBB cbb;
    CBB_init(&cbb, 0);
    std::vector<uint8_t> out;
    if (fn(&cbb, key)) out.assign(CBB_data(&cbb), CBB_data(&cbb) + CBB_len(&cbb));
    CBB_cleanup(&cbb);
    return out;
}

// A key parsed by `fn` (EVP_parse_public_key or EVP_parse_private_key), which must take all of
// `der`.
inline PkeyPtr parse(EVP_PKEY* (*fn)(CBS*), const std::vector<uint8_t>& der) {
    CBS cbs;
    CBS_init(&cbs, der.data(), der.size());
    PkeyPtr key(fn(&cbs));
    if (key && CBS_len(&cbs) != 0) key.reset();
    return key;
}

// Signs `msg` through a digest context; `prepare` sets up the key context. Empty on failure.
template <class Prepare>
std::vector<uint8_t> digest_sign(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                                 Prepare prepare) {
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    EVP_PKEY_CTX* pctx = nullptr;
    std::vector<uint8_t> sig;
    std::size_t len = 0;
    if (EVP_DigestSignInit(&ctx, &pctx, md, nullptr, key) && prepare(pctx) &&
        EVP_DigestSign(&ctx, nullptr, &len, msg.data(), msg.size())) {
        sig.resize(len);
        if (EVP_DigestSign(&ctx, sig.data(), &len, msg.data(), msg.size()))
            sig.resize(len);
        else
            sig.clear();
    }
    EVP_MD_CTX_cleanup(&ctx);
    return sig;
}

template <class Prepare>
bool digest_verify(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                   const std::vector<uint8_t>& sig, Prepare prepare) {
    EVP_MD_CTX ctx;
    EVP_MD_CTX_init(&ctx);
    EVP_PKEY_CTX* pctx = nullptr;
    const bool ok = EVP_DigestVerifyInit(&ctx, &pctx, md, nullptr, key) && prepare(pctx) &&
                    EVP_DigestVerify(&ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_cleanup(&ctx);
    return ok;
}

// The same with the key context as it starts.
inline std::vector<uint8_t> digest_sign(EVP_PKEY* key, const EVP_MD* md,
                                        const std::vector<uint8_t>& msg) {
    return digest_sign(key, md, msg, [](EVP_PKEY_CTX*) { return true; });
}
inline bool digest_verify(EVP_PKEY* key, const EVP_MD* md, const std::vector<uint8_t>& msg,
                          const std::vector<uint8_t>& sig) {
    return digest_verify(key, md, msg, sig, [](EVP_PKEY_CTX*) { return true; });
}

}  // namespace qelvo_lc::testing
