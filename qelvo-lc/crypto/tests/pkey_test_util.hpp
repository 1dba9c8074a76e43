// Owners for key objects and contexts, and a reader of the error queue, for the key-layer tests.
#pragma once

#include <memory>
#include <utility>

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

}  // namespace qelvo_lc::testing
