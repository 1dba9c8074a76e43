// The six key management algorithms whose keys are always software keys (standalone mode only):
// every function forwards to the software provider.
#include "keymgmt_dispatch.hpp"
#include "keymgmt_forwarders.hpp"

namespace kestrion_openssl_provider::key_management {
namespace {

// Each descriptor is a namespace-scope constexpr object because Forwarders takes it by reference
// as a template argument, which needs static storage. The second field becomes part of the logged
// function names, such as "kestrion_x25519_keymgmt_new".
constexpr KeymgmtDesc x25519_desc{KeymgmtAlgorithm::X25519, "x25519",
                                  "kestrion_openssl_provider::key_management::x25519"};
// The trailing false clears `logged`, so the ordinary X448 forwarders write no lines. Its free_key
// and gen_cleanup still log, because they build their own frame with logging on.
constexpr KeymgmtDesc x448_desc{KeymgmtAlgorithm::X448, "x448",
                                "kestrion_openssl_provider::key_management::x448", false};
constexpr KeymgmtDesc dh_desc{KeymgmtAlgorithm::Dh, "dh",
                              "kestrion_openssl_provider::key_management::dh"};
constexpr KeymgmtDesc dhx_desc{KeymgmtAlgorithm::Dhx, "dhx",
                               "kestrion_openssl_provider::key_management::dhx"};
constexpr KeymgmtDesc cmac_desc{KeymgmtAlgorithm::Cmac, "cmac",
                                "kestrion_openssl_provider::key_management::cmac"};
constexpr KeymgmtDesc hmac_desc{KeymgmtAlgorithm::Hmac, "hmac",
                                "kestrion_openssl_provider::key_management::hmac"};

using X25519 = Forwarders<x25519_desc>;
using X448 = Forwarders<x448_desc>;
using Dh = Forwarders<dh_desc>;
using Dhx = Forwarders<dhx_desc>;
using Cmac = Forwarders<cmac_desc>;
using Hmac = Forwarders<hmac_desc>;

// The functions every one of the six offers, in table order.
#define KESTRION_COMMON_ENTRIES(F)                                                        \
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_NEW, F::new_key),                                 \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_INIT, F::gen_init),                       \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, F::gen_set_params),           \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, F::gen_settable_params), \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN, F::gen),                                 \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, F::gen_cleanup),                 \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_FREE, F::free_key),                           \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GET_PARAMS, F::get_params),                   \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, F::gettable_params),         \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_SET_PARAMS, F::set_params),                   \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, F::settable_params),         \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_HAS, F::has),                                 \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_MATCH, F::match),                             \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT, F::import),                           \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, F::import_types),               \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT, F::export_key),                       \
        KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, F::export_types)

}  // namespace

// The header's extern declaration gives this const array external linkage; without it the array
// would be local to this translation unit. The common macro ends without a comma, so each use
// supplies one. OpenSSL rejects a key management whose paired functions are incomplete, such as
// get_params without gettable_params, so partners must be added or removed together.
const OSSL_DISPATCH x25519_keymgmt_functions[] = {
    KESTRION_COMMON_ENTRIES(X25519),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, X25519::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, X25519::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, X25519::dup),
    KESTRION_DISPATCH_END,
};

// Beyond the X25519 entries this table offers a generation template and an operation name, so the
// software provider answers which algorithm name serves an X448 key. Where a table has no such
// entry, as for X25519, OpenSSL uses the key type's own name.
const OSSL_DISPATCH x448_keymgmt_functions[] = {
    KESTRION_COMMON_ENTRIES(X448),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, X448::gen_set_template),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, X448::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, X448::query_operation_name),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, X448::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, X448::dup),
    KESTRION_DISPATCH_END,
};

// The template entry lets OpenSSL hand existing domain parameters to a generation, the usual way
// to make a DH key in a given group. No operation name is offered, since the fallback to the key
// type's name already suits DH.
const OSSL_DISPATCH dh_keymgmt_functions[] = {
    KESTRION_COMMON_ENTRIES(Dh),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, Dh::gen_set_template),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, Dh::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, Dh::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, Dh::dup),
    KESTRION_DISPATCH_END,
};

// DHX is a key type of its own in OpenSSL, but its key exchange is fetched under the name DH. The
// operation name entry is therefore needed here, as the fallback would look for an exchange called
// DHX.
const OSSL_DISPATCH dhx_keymgmt_functions[] = {
    KESTRION_COMMON_ENTRIES(Dhx),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, Dhx::gen_set_template),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, Dhx::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Dhx::query_operation_name),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, Dhx::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, Dhx::dup),
    KESTRION_DISPATCH_END,
};

// Only the common entries: 17 functions and the terminator. Without a validate entry OpenSSL takes
// the key as valid, and without load it cannot create one from a provider reference.
const OSSL_DISPATCH cmac_keymgmt_functions[] = {
    KESTRION_COMMON_ENTRIES(Cmac),
    KESTRION_DISPATCH_END,
};

// The same set of entries as CMAC; the descriptor behind Hmac is what selects the other algorithm.
const OSSL_DISPATCH hmac_keymgmt_functions[] = {
    KESTRION_COMMON_ENTRIES(Hmac),
    KESTRION_DISPATCH_END,
};

#undef KESTRION_COMMON_ENTRIES

}  // namespace kestrion_openssl_provider::key_management
