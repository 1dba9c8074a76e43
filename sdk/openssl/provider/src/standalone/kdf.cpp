// The TLS key derivations offered in standalone mode (the TLS 1.3 key schedule and the TLS 1.2
// PRF), forwarded to the software provider. TLS13-KDF leaves the delegation error's text out of
// its log; the two resets and frees are logged differently (see each table).
#include <openssl/core_dispatch.h>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider::kdf {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::KdfAlgorithm;
using context::delegation::operations::free_handle;
namespace ops = context::delegation::operations::kdf;
using Params = const OSSL_PARAM*;

// Serves two key derivations to OpenSSL from one template. A call enters through a dispatch table,
// lands in a static function of Kdf, has its void* contexts turned into handles and goes on to the
// delegation operation together with the algorithm constant; the wrapper around that step logs and
// produces the return value. What differs between the two is the row of log texts, the way reset
// reports, and the order of the tables. No state is kept here: it lies behind the context handle
// that newctx or dupctx gives out and freectx releases.
struct KdfRow {
    std::string_view target;
    std::string_view prefix;       // of every function but the free
    std::string_view free_prefix;  // TLS1-PRF's free lacks the "_kdf"
    std::string_view free_failure;
    // Passed to the wrappers of the calls that return a value; free and reset do not take it.
    ErrorLine error_line;
};
// Indexed by the numeric value of KdfAlgorithm, so a row's place must equal its enumerator's
// value. Two swapped rows would still compile and log each derivation under the other's name.
constexpr KdfRow rows[] = {
    {"kestrion_openssl_provider::kdf::tls13_kdf", "kestrion_tls13_kdf_", "kestrion_tls13_kdf_",
     "Failed to free tls13_kdf kdf context: ", ErrorLine::Omitted},
    {"kestrion_openssl_provider::kdf::tls1_prf", "kestrion_tls1_prf_kdf_", "kestrion_tls1_prf_",
     "Failed to free tls1_prf kdf context: ", ErrorLine::Shown},
};

template <KdfAlgorithm V>
struct Kdf {
    static constexpr Algorithm a{V};
    // The index is evaluated at compile time, so an enumerator without a row stops the build
    // instead of reading past the array.
    static constexpr const KdfRow& row = rows[static_cast<std::size_t>(V)];
    // Serves every function but freectx, which builds its own Site from free_prefix. For TLS1-PRF,
    // derive is named with "kestrion_tls1_prf_kdf_" and freectx with "kestrion_tls1_prf_".
    static constexpr Site site(std::string_view function) {
        return Site{row.target, row.prefix, function};
    }

    static void* newctx(void* provctx) noexcept {
        return logged_pointer(
            site("newctx"), [&] { return ops::kdf_newctx(a, handle_of(provctx)); }, row.error_line);
    }
    // Needs no algorithm: the handle alone identifies what to release.
    static void freectx(void* ctx) noexcept {
        logged_release(Site{row.target, row.free_prefix, "freectx"}, row.free_failure,
                       [&] { return free_handle(handle_of(ctx)); });
    }
    static void* dupctx(void* ctx) noexcept {
        return logged_pointer(
            site("dupctx"), [&] { return ops::kdf_dupctx(a, handle_of(ctx)); }, row.error_line);
    }
    static void reset(void* ctx) noexcept {
        auto forward = [&] { return ops::kdf_reset(a, handle_of(ctx)); };
        // Reset returns void, so a failure can reach nobody but the log. Only TLS13-KDF has a
        // failure text for it; the choice is made at compile time, and both branches run the same
        // forward.
        if constexpr (V == KdfAlgorithm::Tls13Kdf) {
            logged_release(site("reset"), "Failed to reset tls13_kdf kdf context: ", forward);
        } else {
            silent_void(site("reset"), forward);
        }
    }
    // key is the caller's buffer of keylen bytes and is passed on as it is, not as a handle.
    static int derive(void* ctx, unsigned char* key, size_t keylen, Params params) noexcept {
        return logged_numeric(
            site("derive"), [&] { return ops::kdf_derive(a, handle_of(ctx), key, keylen, params); },
            row.error_line);
    }
    static int set_ctx_params(void* ctx, Params params) noexcept {
        return logged_numeric(
            site("set_ctx_params"),
            [&] { return ops::kdf_set_ctx_params(a, handle_of(ctx), params); }, row.error_line);
    }
    static int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
        return logged_numeric(
            site("get_ctx_params"),
            [&] { return ops::kdf_get_ctx_params(a, handle_of(ctx), params); }, row.error_line);
    }
    // OpenSSL can ask for this list before a context exists, which is why the provider context
    // comes along as a second handle.
    static Params settable_ctx_params(void* ctx, void* provctx) noexcept {
        return logged_pointer(
            site("settable_ctx_params"),
            [&] { return ops::kdf_settable_ctx_params(a, handle_of(ctx), handle_of(provctx)); },
            row.error_line);
    }
    static Params gettable_ctx_params(void* ctx, void* provctx) noexcept {
        return logged_pointer(
            site("gettable_ctx_params"),
            [&] { return ops::kdf_gettable_ctx_params(a, handle_of(ctx), handle_of(provctx)); },
            row.error_line);
    }
};

using Tls13 = Kdf<KdfAlgorithm::Tls13Kdf>;
using Tls1Prf = Kdf<KdfAlgorithm::Tls1Prf>;

const OSSL_DISPATCH tls13_kdf_table[] = {
    dispatch(OSSL_FUNC_KDF_NEWCTX, Tls13::newctx),
    dispatch(OSSL_FUNC_KDF_FREECTX, Tls13::freectx),
    dispatch(OSSL_FUNC_KDF_DUPCTX, Tls13::dupctx),
    dispatch(OSSL_FUNC_KDF_RESET, Tls13::reset),
    dispatch(OSSL_FUNC_KDF_DERIVE, Tls13::derive),
    dispatch(OSSL_FUNC_KDF_SET_CTX_PARAMS, Tls13::set_ctx_params),
    dispatch(OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, Tls13::settable_ctx_params),
    dispatch(OSSL_FUNC_KDF_GET_CTX_PARAMS, Tls13::get_ctx_params),
    dispatch(OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, Tls13::gettable_ctx_params),
    dispatch_end,
};
// The order differs from the TLS 1.3 table without effect on lookup, because OpenSSL finds
// functions by their id and reads on until dispatch_end.
const OSSL_DISPATCH tls1_prf_table[] = {
    dispatch(OSSL_FUNC_KDF_NEWCTX, Tls1Prf::newctx),
    dispatch(OSSL_FUNC_KDF_DUPCTX, Tls1Prf::dupctx),
    dispatch(OSSL_FUNC_KDF_FREECTX, Tls1Prf::freectx),
    dispatch(OSSL_FUNC_KDF_RESET, Tls1Prf::reset),
    dispatch(OSSL_FUNC_KDF_DERIVE, Tls1Prf::derive),
    dispatch(OSSL_FUNC_KDF_SETTABLE_CTX_PARAMS, Tls1Prf::settable_ctx_params),
    dispatch(OSSL_FUNC_KDF_SET_CTX_PARAMS, Tls1Prf::set_ctx_params),
    dispatch(OSSL_FUNC_KDF_GETTABLE_CTX_PARAMS, Tls1Prf::gettable_ctx_params),
    dispatch(OSSL_FUNC_KDF_GET_CTX_PARAMS, Tls1Prf::get_ctx_params),
    dispatch_end,
};
}  // namespace

// The extern declaration in standalone_tables.hpp gives this const array external linkage; without
// that include it would be local to this source and the provider could not link to it.
const OSSL_ALGORITHM algorithms[] = {
    {"TLS13-KDF", property, tls13_kdf_table, "Kestrion TLS13 kdf implementation"},
    {"TLS1-PRF", property, tls1_prf_table, "Kestrion TLS1-PRF kdf implementation"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kestrion_openssl_provider::kdf
