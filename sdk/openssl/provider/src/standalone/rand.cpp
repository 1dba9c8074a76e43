// The random generators and the seed source offered in standalone mode, forwarded to the software
// provider. Every table carries the parent functions (seed, lock), so a chain of this provider's
// generators down to its own seed source runs with no other provider.
#include <openssl/core_dispatch.h>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider::rand {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::RandAlgorithm;
using context::delegation::operations::free_handle;
namespace ops = context::delegation::operations::rand;
using Params = const OSSL_PARAM*;

// Serves three generators and a seed source to OpenSSL from one template. Each entry function
// converts its own context to a handle and forwards through a wrapper that logs, or stays silent
// where there is no result to return. A generator is created with newctx, made ready by
// instantiate, used through generate and reseed, and ended by uninstantiate and freectx. A
// generator may also act as the parent of another one, which then calls its lock, get_seed,
// clear_seed and unlock functions. Generator state and locks lie behind the handle, none of it
// here.
struct RandRow {
    std::string_view target;
    std::string_view prefix;
    std::string_view free_prefix;  // CTR-DRBG's free swaps its words
    std::string_view free_failure;
};
// The position must equal the numeric value of RandAlgorithm, since the template picks its row by
// that number. For CTR-DRBG the free is named with "kestrion_ctr_rand_drbg_" where the other calls
// use "kestrion_ctr_drbg_rand_"; in the other rows both prefixes are equal.
constexpr RandRow rows[] = {
    {"kestrion_openssl_provider::rand::ctr_drbg", "kestrion_ctr_drbg_rand_",
     "kestrion_ctr_rand_drbg_", "Failed to free ctr_drbg rand context: "},
    {"kestrion_openssl_provider::rand::hash_drbg", "kestrion_hash_drbg_rand_",
     "kestrion_hash_drbg_rand_", "Failed to free hash_drbg rand context: "},
    {"kestrion_openssl_provider::rand::hmac_drbg", "kestrion_hmac_drbg_rand_",
     "kestrion_hmac_drbg_rand_", "Failed to free hmac_drbg rand context: "},
    {"kestrion_openssl_provider::rand::seed_src", "kestrion_seed_src_rand_",
     "kestrion_seed_src_rand_", "Failed to free seed_src rand context: "},
};

template <RandAlgorithm V>
struct Rand {
    static constexpr Algorithm a{V};
    // Resolved at compile time: a value outside the four rows fails to build.
    static constexpr const RandRow& row = rows[static_cast<std::size_t>(V)];
    // Not for freectx, whose prefix can differ and which therefore builds its Site by hand.
    static constexpr Site site(std::string_view function) {
        return Site{row.target, row.prefix, function};
    }

    static void* newctx(void* provctx, void* parent,
                        const OSSL_DISPATCH* parent_dispatch) noexcept {
        // Only provctx is converted to a handle. The parent stays a raw pointer because it is
        // meaningful only to the functions in parent_dispatch, and those need not belong to this
        // provider; running handle_of on it here would take that choice away. Both must be passed
        // on together.
        return logged_pointer(site("newctx"), [&] {
            return ops::rand_newctx(a, handle_of(provctx), parent, parent_dispatch);
        });
    }
    // Releases the handle whatever the kind of generator, so no algorithm is passed. This is
    // separate from uninstantiate, which ends the generator's working state but leaves the context
    // in place.
    static void freectx(void* ctx) noexcept {
        logged_release(Site{row.target, row.free_prefix, "freectx"}, row.free_failure,
                       [&] { return free_handle(handle_of(ctx)); });
    }
    // pstr is the optional personalisation string and is bounded by pstr_len, not by a terminating
    // zero.
    static int instantiate(void* ctx, unsigned int strength, int prediction_resistance,
                           const unsigned char* pstr, size_t pstr_len, Params params) noexcept {
        return logged_numeric(site("instantiate"), [&] {
            return ops::rand_instantiate(a, handle_of(ctx), strength, prediction_resistance, pstr,
                                         pstr_len, params);
        });
    }
    static int uninstantiate(void* ctx) noexcept {
        return logged_numeric(site("uninstantiate"),
                              [&] { return ops::rand_uninstantiate(a, handle_of(ctx)); });
    }
    // out has room for outlen bytes. The request's strength and prediction_resistance are not
    // examined here; whether the generator can meet them is settled by the software provider.
    static int generate(void* ctx, unsigned char* out, size_t outlen, unsigned int strength,
                        int prediction_resistance, const unsigned char* adin,
                        size_t adin_len) noexcept {
        return logged_numeric(site("generate"), [&] {
            return ops::rand_generate(a, handle_of(ctx), out, outlen, strength,
                                      prediction_resistance, adin, adin_len);
        });
    }
    // entropy and adin are two separate inputs, each with its own length. Their order matches the
    // OpenSSL signature; as both are byte pointers with a size, a swap would compile unnoticed.
    static int reseed(void* ctx, int prediction_resistance, const unsigned char* entropy,
                      size_t entropy_len, const unsigned char* adin, size_t adin_len) noexcept {
        return logged_numeric(site("reseed"), [&] {
            return ops::rand_reseed(a, handle_of(ctx), prediction_resistance, entropy, entropy_len,
                                    adin, adin_len);
        });
    }
    // Has to come before lock is relied on: a generator shared by several threads or used as a
    // parent gets its lock through this call.
    static int enable_locking(void* ctx) noexcept {
        return logged_numeric(site("enable_locking"),
                              [&] { return ops::rand_enable_locking(a, handle_of(ctx)); });
    }
    static int lock(void* ctx) noexcept {
        return logged_numeric(site("lock"), [&] { return ops::rand_lock(a, handle_of(ctx)); });
    }
    // Returns void, unlike lock, so there is no status to hand back and the silent wrapper is
    // used.
    static void unlock(void* ctx) noexcept {
        silent_void(site("unlock"), [&] { return ops::rand_unlock(a, handle_of(ctx)); });
    }
    // Returns a byte count, not a status, hence size_t: 0 means that no seed was obtained. On
    // success *buffer points to the seed, and the caller must give it back through clear_seed with
    // that same length.
    static size_t get_seed(void* ctx, unsigned char** buffer, int entropy, size_t min_len,
                           size_t max_len, int prediction_resistance, const unsigned char* adin,
                           size_t adin_len) noexcept {
        return logged_numeric(site("get_seed"), [&] {
            return ops::rand_get_seed(a, handle_of(ctx), buffer, entropy, min_len, max_len,
                                      prediction_resistance, adin, adin_len);
        });
    }
    // Second half of get_seed. buffer is the pointer that get_seed stored, and length must be the
    // count it returned, so that the whole seed is wiped and released.
    static void clear_seed(void* ctx, unsigned char* buffer, size_t length) noexcept {
        silent_void(site("clear_seed"),
                    [&] { return ops::rand_clear_seed(a, handle_of(ctx), buffer, length); });
    }
    static int verify_zeroization(void* ctx) noexcept {
        return logged_numeric(site("verify_zeroization"),
                              [&] { return ops::rand_verify_zeroization(a, handle_of(ctx)); });
    }
    static int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
        return logged_numeric(site("get_ctx_params"),
                              [&] { return ops::rand_get_ctx_params(a, handle_of(ctx), params); });
    }
    // ctx may be absent when OpenSSL asks about the algorithm rather than an instance, so the
    // provider context is forwarded as well.
    static Params gettable_ctx_params(void* ctx, void* provctx) noexcept {
        return logged_pointer(site("gettable_ctx_params"), [&] {
            return ops::rand_gettable_ctx_params(a, handle_of(ctx), handle_of(provctx));
        });
    }
    // Compiled for the seed source too, because the table expression names it, but OpenSSL does
    // not see it there: that table has a dispatch_end in this slot.
    static int set_ctx_params(void* ctx, Params params) noexcept {
        return logged_numeric(site("set_ctx_params"),
                              [&] { return ops::rand_set_ctx_params(a, handle_of(ctx), params); });
    }
    static Params settable_ctx_params(void* ctx, void* provctx) noexcept {
        return logged_pointer(site("settable_ctx_params"), [&] {
            return ops::rand_settable_ctx_params(a, handle_of(ctx), handle_of(provctx));
        });
    }

    // The seed source has no settable parameters: its table stops before them.
    static inline const OSSL_DISPATCH table[] = {
        dispatch(OSSL_FUNC_RAND_NEWCTX, newctx),
        dispatch(OSSL_FUNC_RAND_FREECTX, freectx),
        dispatch(OSSL_FUNC_RAND_INSTANTIATE, instantiate),
        dispatch(OSSL_FUNC_RAND_UNINSTANTIATE, uninstantiate),
        dispatch(OSSL_FUNC_RAND_GENERATE, generate),
        dispatch(OSSL_FUNC_RAND_RESEED, reseed),
        dispatch(OSSL_FUNC_RAND_ENABLE_LOCKING, enable_locking),
        dispatch(OSSL_FUNC_RAND_LOCK, lock),
        dispatch(OSSL_FUNC_RAND_UNLOCK, unlock),
        dispatch(OSSL_FUNC_RAND_GET_SEED, get_seed),
        dispatch(OSSL_FUNC_RAND_CLEAR_SEED, clear_seed),
        dispatch(OSSL_FUNC_RAND_VERIFY_ZEROIZATION, verify_zeroization),
        dispatch(OSSL_FUNC_RAND_GET_CTX_PARAMS, get_ctx_params),
        dispatch(OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, gettable_ctx_params),
        V == RandAlgorithm::SeedSrc ? dispatch_end
                                    : dispatch(OSSL_FUNC_RAND_SET_CTX_PARAMS, set_ctx_params),
        V == RandAlgorithm::SeedSrc
            ? dispatch_end
            : dispatch(OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, settable_ctx_params),
        dispatch_end,
    };
};
}  // namespace

// The closing entry of null pointers is what ends OpenSSL's walk over the array, so new generators
// go above it.
const OSSL_ALGORITHM algorithms[] = {
    {"CTR-DRBG", property, Rand<RandAlgorithm::CtrDrbg>::table,
     "Kestrion CTR-DRBG rand implementation"},
    {"HASH-DRBG", property, Rand<RandAlgorithm::HashDrbg>::table,
     "Kestrion HASH-DRBG rand implementation"},
    {"HMAC-DRBG", property, Rand<RandAlgorithm::HmacDrbg>::table,
     "Kestrion HMAC-DRBG rand implementation"},
    {"SEED-SRC", property, Rand<RandAlgorithm::SeedSrc>::table,
     "Kestrion SEED-SRC rand implementation"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kestrion_openssl_provider::rand
