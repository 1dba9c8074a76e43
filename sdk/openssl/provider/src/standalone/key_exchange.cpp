// ECDH, X25519, X448 and DH key exchange offered in standalone mode, forwarded to the software
// provider with the key objects' software key data. ECDH runs on every TLS handshake and logs
// only its free.
#include <openssl/core_dispatch.h>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider::key_exchange {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::KeyexchAlgorithm;
using context::delegation::operations::free_handle;
namespace ops = context::delegation::operations::keyexch;
using Params = const OSSL_PARAM*;

// Serves four key exchanges to OpenSSL from one template. The entry functions turn context and key
// pointers into handles and pass a lambda to the helpers pointer or numeric, which choose at
// compile time between a bare call for ECDH and a logged one for the others. Freeing goes round
// these helpers, so it is logged for all four. An exchange runs newctx, init with the own key,
// set_peer, then derive, with the state between these calls held behind the context handle.
struct KeyexchRow {
    std::string_view target;
    std::string_view prefix;
    std::string_view free_failure;
};
// One row per KeyexchAlgorithm value, found by position: the row at index 0 belongs to the
// enumerator with value 0, and so on. A new enumerator needs its row at the matching place.
constexpr KeyexchRow rows[] = {
    {"kestrion_openssl_provider::key_exchange::ecdh", "kestrion_ecdh_keyexch_",
     "Failed to free ecdh keyexch context: "},
    {"kestrion_openssl_provider::key_exchange::x25519", "kestrion_x25519_keyexch_",
     "Failed to free x25519 keyexch context: "},
    {"kestrion_openssl_provider::key_exchange::x448", "kestrion_x448_keyexch_",
     "Failed to free x448 keyexch context: "},
    {"kestrion_openssl_provider::key_exchange::dh", "kestrion_dh_keyexch_",
     "Failed to free dh keyexch context: "},
};

template <KeyexchAlgorithm V>
struct Keyexch {
    static constexpr Algorithm a{V};
    static constexpr const KeyexchRow& row = rows[static_cast<std::size_t>(V)];
    // Decides the path for the whole instantiation. For ECDH only freectx makes use of the row's
    // texts.
    static constexpr bool is_thin = V == KeyexchAlgorithm::Ecdh;

    // The return type is deduced because the callers need different pointers: newctx and dupctx
    // return void*, the parameter lists a const OSSL_PARAM*.
    template <typename Forward>
    static auto pointer(std::string_view function, Forward&& forward) noexcept {
        // With if constexpr the branch not taken is dropped, so an ECDH call does not even build a
        // Site; function stays unused there.
        if constexpr (is_thin) {
            return thin(forward);
        } else {
            return logged_pointer(Site{row.target, row.prefix, function}, forward);
        }
    }
    // Counterpart of pointer for the calls that return an int status.
    template <typename Forward>
    static int numeric(std::string_view function, Forward&& forward) noexcept {
        if constexpr (is_thin) {
            return thin(forward);
        } else {
            return logged_numeric(Site{row.target, row.prefix, function}, forward);
        }
    }

    static void* newctx(void* provctx) noexcept {
        return pointer("newctx", [&] { return ops::keyexch_newctx(a, handle_of(provctx)); });
    }
    // Both ctx and key are handles given out by this provider, so both are converted; params is an
    // ordinary OpenSSL array and goes through as it is.
    static int init(void* ctx, void* key, Params params) noexcept {
        return numeric(
            "init", [&] { return ops::keyexch_init(a, handle_of(ctx), handle_of(key), params); });
    }
    // The peer is a key object too, held as a handle like the own key in init, and not raw public
    // key bytes.
    static int set_peer(void* ctx, void* peer) noexcept {
        return numeric("set_peer",
                       [&] { return ops::keyexch_set_peer(a, handle_of(ctx), handle_of(peer)); });
    }
    // outlen is the room in secret, while secretlen receives the length. All three are forwarded
    // untouched, so a call with a null secret that only asks for the length is answered by the
    // software provider.
    static int derive(void* ctx, unsigned char* secret, size_t* secretlen, size_t outlen) noexcept {
        return numeric("derive", [&] {
            return ops::keyexch_derive(a, handle_of(ctx), secret, secretlen, outlen);
        });
    }
    // Calls logged_release directly instead of numeric, which would take the silent path for ECDH.
    static void freectx(void* ctx) noexcept {
        logged_release(Site{row.target, row.prefix, "freectx"}, row.free_failure,
                       [&] { return free_handle(handle_of(ctx)); });
    }
    static void* dupctx(void* ctx) noexcept {
        return pointer("dupctx", [&] { return ops::keyexch_dupctx(a, handle_of(ctx)); });
    }
    static int set_ctx_params(void* ctx, Params params) noexcept {
        return numeric("set_ctx_params",
                       [&] { return ops::keyexch_set_ctx_params(a, handle_of(ctx), params); });
    }
    static Params settable_ctx_params(void* ctx, void* provctx) noexcept {
        return pointer("settable_ctx_params", [&] {
            return ops::keyexch_settable_ctx_params(a, handle_of(ctx), handle_of(provctx));
        });
    }
    static int get_ctx_params(void* ctx, OSSL_PARAM params[]) noexcept {
        return numeric("get_ctx_params",
                       [&] { return ops::keyexch_get_ctx_params(a, handle_of(ctx), params); });
    }
    static Params gettable_ctx_params(void* ctx, void* provctx) noexcept {
        return pointer("gettable_ctx_params", [&] {
            return ops::keyexch_gettable_ctx_params(a, handle_of(ctx), handle_of(provctx));
        });
    }

    // X25519 and X448 have no settable parameters; the rest keeps its order.
    static constexpr bool settable = V == KeyexchAlgorithm::Ecdh || V == KeyexchAlgorithm::Dh;
    // An array cannot change its length with V, so unused slots are filled with dispatch_end and
    // the reader stops at the first one. ECDH and DH fill ten slots before the end. For X25519 the
    // two get functions move up into slots seven and eight and the remaining three are ends;
    // leaving them in slots nine and ten behind an end would hide them.
    static inline const OSSL_DISPATCH table[] = {
        dispatch(OSSL_FUNC_KEYEXCH_NEWCTX, newctx),
        dispatch(OSSL_FUNC_KEYEXCH_INIT, init),
        dispatch(OSSL_FUNC_KEYEXCH_SET_PEER, set_peer),
        dispatch(OSSL_FUNC_KEYEXCH_DERIVE, derive),
        dispatch(OSSL_FUNC_KEYEXCH_FREECTX, freectx),
        dispatch(OSSL_FUNC_KEYEXCH_DUPCTX, dupctx),
        settable ? dispatch(OSSL_FUNC_KEYEXCH_SET_CTX_PARAMS, set_ctx_params)
                 : dispatch(OSSL_FUNC_KEYEXCH_GET_CTX_PARAMS, get_ctx_params),
        settable ? dispatch(OSSL_FUNC_KEYEXCH_SETTABLE_CTX_PARAMS, settable_ctx_params)
                 : dispatch(OSSL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, gettable_ctx_params),
        settable ? dispatch(OSSL_FUNC_KEYEXCH_GET_CTX_PARAMS, get_ctx_params) : dispatch_end,
        settable ? dispatch(OSSL_FUNC_KEYEXCH_GETTABLE_CTX_PARAMS, gettable_ctx_params)
                 : dispatch_end,
        dispatch_end,
    };
};
}  // namespace

// Colons separate names of the same implementation: a fetch for "DH", "dhKeyAgreement" or the
// object identifier reaches the same table.
const OSSL_ALGORITHM algorithms[] = {
    {"ECDH", property, Keyexch<KeyexchAlgorithm::Ecdh>::table,
     "Kestrion ECDH key exchange implementation"},
    {"X25519:1.3.101.110", property, Keyexch<KeyexchAlgorithm::X25519>::table,
     "Kestrion X25519 key exchange implementation"},
    {"X448:1.3.101.111", property, Keyexch<KeyexchAlgorithm::X448>::table,
     "Kestrion X448 key exchange implementation"},
    {"DH:dhKeyAgreement:1.2.840.113549.1.3.1", property, Keyexch<KeyexchAlgorithm::Dh>::table,
     "Kestrion DH key exchange implementation"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kestrion_openssl_provider::key_exchange
