// RSA and RSA-PSS key management: an import whose private exponent is a key reference binds the
// key to the HSM key; the public key lives in the software key data, so sizes, printing and
// comparisons are answered there; the private half of a bound key never leaves.
#include "kestrion_openssl_provider/keymgmt_binding.hpp"
#include "keymgmt_bound.hpp"
#include "keymgmt_dispatch.hpp"

namespace kestrion_openssl_provider::key_management {
namespace {

constexpr KeymgmtDesc rsa_desc{KeymgmtAlgorithm::Rsa, "rsa",
                               "kestrion_openssl_provider::key_management::rsa"};
constexpr KeymgmtDesc rsa_pss_desc{KeymgmtAlgorithm::RsaPss, "rsa_pss",
                                   "kestrion_openssl_provider::key_management::rsa_pss"};

using Rsa = Bound<rsa_desc, rsa_family>;
using RsaPss = Bound<rsa_pss_desc, rsa_pss_family>;

}  // namespace

// One table for both modes: a bound key answers for itself, and a software key (generated here,
// imported from its numbers, or a peer's public key) is served entirely by the software provider,
// so that a host that prefers this provider behaves as without it for software keys. The tables
// offer what the software provider's own offer, no more.
const OSSL_DISPATCH rsa_keymgmt_functions[] = {
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_NEW, Rsa::new_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_INIT, Rsa::gen_init),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, Rsa::gen_set_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, Rsa::gen_settable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN, Rsa::gen),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, Rsa::gen_cleanup),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT, Rsa::import),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_FREE, Rsa::free_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GET_PARAMS, Rsa::get_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Rsa::gettable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_HAS, Rsa::has),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_MATCH, Rsa::match),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, Rsa::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Rsa::import_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT, Rsa::export_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Rsa::export_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, Rsa::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, Rsa::dup),
    KESTRION_DISPATCH_END,
};

}  // namespace kestrion_openssl_provider::key_management

// RSA-PSS key management is also reachable by name (validate and load only through the table).
using kestrion_openssl_provider::key_management::RsaPss;

extern "C" {
void* kestrion_rsa_pss_keymgmt_new(void* provctx) noexcept {
    return RsaPss::new_key(provctx);
}
int kestrion_rsa_pss_keymgmt_import(void* keydata, int selection,
                                    const OSSL_PARAM params[]) noexcept {
    return RsaPss::import(keydata, selection, params);
}
void kestrion_rsa_pss_keymgmt_free(void* keydata) noexcept {
    RsaPss::free_key(keydata);
}
int kestrion_rsa_pss_keymgmt_has(const void* keydata, int selection) noexcept {
    return RsaPss::has(keydata, selection);
}
const OSSL_PARAM* kestrion_rsa_pss_keymgmt_import_types(int selection) noexcept {
    return RsaPss::import_types(selection);
}
const char* kestrion_rsa_pss_keymgmt_query_operation_name(int operation_id) noexcept {
    return RsaPss::query_operation_name(operation_id);
}
int kestrion_rsa_pss_keymgmt_get_params(void* keydata, OSSL_PARAM params[]) noexcept {
    return RsaPss::get_params(keydata, params);
}
const OSSL_PARAM* kestrion_rsa_pss_keymgmt_gettable_params(void* provctx) noexcept {
    return RsaPss::gettable_params(provctx);
}
int kestrion_rsa_pss_keymgmt_set_params(void* keydata, const OSSL_PARAM params[]) noexcept {
    return RsaPss::set_params(keydata, params);
}
const OSSL_PARAM* kestrion_rsa_pss_keymgmt_settable_params(void* provctx) noexcept {
    return RsaPss::settable_params(provctx);
}
int kestrion_rsa_pss_keymgmt_match(const void* keydata1, const void* keydata2,
                                   int selection) noexcept {
    return RsaPss::match(keydata1, keydata2, selection);
}
int kestrion_rsa_pss_keymgmt_export(void* keydata, int selection, OSSL_CALLBACK* callback,
                                    void* argument) noexcept {
    return RsaPss::export_key(keydata, selection, callback, argument);
}
const OSSL_PARAM* kestrion_rsa_pss_keymgmt_export_types(int selection) noexcept {
    return RsaPss::export_types(selection);
}
}

namespace kestrion_openssl_provider::key_management {

const OSSL_DISPATCH rsa_pss_keymgmt_functions[] = {
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_NEW, kestrion_rsa_pss_keymgmt_new),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_INIT, RsaPss::gen_init),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SET_PARAMS, RsaPss::gen_set_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_SETTABLE_PARAMS, RsaPss::gen_settable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN, RsaPss::gen),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GEN_CLEANUP, RsaPss::gen_cleanup),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT, kestrion_rsa_pss_keymgmt_import),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_FREE, kestrion_rsa_pss_keymgmt_free),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GET_PARAMS, kestrion_rsa_pss_keymgmt_get_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, kestrion_rsa_pss_keymgmt_gettable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_HAS, kestrion_rsa_pss_keymgmt_has),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_MATCH, kestrion_rsa_pss_keymgmt_match),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, RsaPss::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, kestrion_rsa_pss_keymgmt_import_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT, kestrion_rsa_pss_keymgmt_export),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, kestrion_rsa_pss_keymgmt_export_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_LOAD, RsaPss::load),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_DUP, RsaPss::dup),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME,
                      kestrion_rsa_pss_keymgmt_query_operation_name),
    KESTRION_DISPATCH_END,
};

}  // namespace kestrion_openssl_provider::key_management
