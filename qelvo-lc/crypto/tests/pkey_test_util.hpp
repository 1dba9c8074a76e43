// Owners for key objects and contexts, and a reader of the error queue, for the key-layer tests.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc::testing {

struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* pkey) const { EVP_PKEY_free(pkey); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The newest error as (library, reason), then the queue is cleared.
inline std::pair<int, int> take_error() {
    const uint32_t code = ERR_peek_last_error();
    ERR_clear_error();
    return {err_get_lib(code), err_get_reason(code)};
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

}  // namespace qelvo_lc::testing
