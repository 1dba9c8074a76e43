// EC key management: an import whose private scalar is a key reference binds the key to the HSM
// key (ECDSA then signs on the HSMs); everything else forwards to the software provider, which
// holds the public key of a bound key and never its stand-in private scalar.
#include "keymgmt_bound.hpp"
#include "keymgmt_dispatch.hpp"

namespace kestrion_openssl_provider::key_management {
namespace {

constexpr KeymgmtDesc ec_desc{KeymgmtAlgorithm::Ec, "ec",
                              "kestrion_openssl_provider::key_management::ec"};

// The operation names are the software provider's ("ECDSA", "ECDH"): a software EC key does key
// exchange as well as signatures.
using Ec = Bound<ec_desc, ec_family>;

}  // namespace

// One table for both modes, as for RSA.
const OSSL_DISPATCH ec_keymgmt_functions[] = {
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_NEW, Ec::new_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT, Ec::import),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Ec::import_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_FREE, Ec::free_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_INIT, Ec::gen_init),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, Ec::gen_set_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, Ec::gen_settable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_TEMPLATE, Ec::gen_set_template),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN, Ec::gen),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, Ec::gen_cleanup),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GET_PARAMS, Ec::get_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Ec::gettable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_SET_PARAMS, Ec::set_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_SETTABLE_PARAMS, Ec::settable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_HAS, Ec::has),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_MATCH, Ec::match),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, Ec::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT, Ec::export_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Ec::export_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, Ec::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, Ec::dup),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Ec::query_operation_name),
    KESTRION_DISPATCH_END,
};

}  // namespace kestrion_openssl_provider::key_management
