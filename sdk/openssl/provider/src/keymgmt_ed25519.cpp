// Ed25519 key management: an import whose private key is a key reference binds the key to the
// HSM key (Ed25519 signatures are then made on the HSMs); the software key data holds the public
// key only, so printing, comparing and verifying stay in the software provider.
#include "keymgmt_bound.hpp"
#include "keymgmt_dispatch.hpp"

namespace kestrion_openssl_provider::key_management {
namespace {

constexpr KeymgmtDesc ed25519_desc{KeymgmtAlgorithm::Ed25519, "ed25519",
                                   "kestrion_openssl_provider::key_management::ed25519"};

using Ed25519 = Bound<ed25519_desc, ed25519_family>;

}  // namespace

// One table for both modes, as for RSA. OpenSSL's default operation name (the key type's own)
// is right for Ed25519, so no query_operation_name is offered.
const OSSL_DISPATCH ed25519_keymgmt_functions[] = {
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_NEW, Ed25519::new_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT, Ed25519::import),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Ed25519::import_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_FREE, Ed25519::free_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_INIT, Ed25519::gen_init),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, Ed25519::gen_set_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, Ed25519::gen_settable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN, Ed25519::gen),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, Ed25519::gen_cleanup),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GET_PARAMS, Ed25519::get_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Ed25519::gettable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_SET_PARAMS, Ed25519::set_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, Ed25519::settable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_HAS, Ed25519::has),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_MATCH, Ed25519::match),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, Ed25519::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT, Ed25519::export_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Ed25519::export_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, Ed25519::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, Ed25519::dup),
    KESTRION_DISPATCH_END,
};

}  // namespace kestrion_openssl_provider::key_management
