// EC key management: an import whose private scalar is a key reference binds the key to the HSM
// key (ECDSA then signs on the HSMs); everything else forwards to the software provider, which
// holds the public key of a bound key and never its stand-in private scalar.
#include <openssl/core_names.h>

#include "kestrion_openssl_provider/facade.hpp"
#include "kestrion_openssl_provider/keymgmt_binding.hpp"
#include "keymgmt_dispatch.hpp"
#include "keymgmt_forwarders.hpp"

namespace kestrion_openssl_provider::key_management {
namespace {

constexpr KeymgmtDesc ec_desc{KeymgmtAlgorithm::Ec, "ec",
                              "kestrion_openssl_provider::key_management::ec"};

struct Ec : Forwarders<ec_desc> {
    static int import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept {
        Named n("import");
        return frames::status(n.frame, [&] {
            return import_bound_family(ec_family, frames::to_handle(keydata), selection, params);
        });
    }
    static int has(const void* keydata, int selection) noexcept {
        Named n("has");
        return frames::status({ec_desc.log_target, n.name.view(), false}, [&] {
            return has_bound_family(ec_family, frames::to_handle(keydata), selection);
        });
    }
    static int get_params(void* keydata, OSSL_PARAM params[]) noexcept {
        Named n("get_params");
        return frames::status({ec_desc.log_target, n.name.view(), false}, [&] {
            return get_params_bound_family(ec_family, frames::to_handle(keydata), params);
        });
    }
    static int validate(const void* keydata, int selection, int check_type) noexcept {
        Named n("validate");
        return frames::status({ec_desc.log_target, n.name.view(), false}, [&] {
            return validate_bound_family(ec_family, frames::to_handle(keydata), selection,
                                         check_type);
        });
    }
    static int export_key(void* keydata, int selection, OSSL_CALLBACK* callback,
                          void* argument) noexcept {
        Named n("export");
        return frames::status({ec_desc.log_target, n.name.view(), false}, [&] {
            return export_bound_family(ec_family, frames::to_handle(keydata), selection, callback,
                                       argument);
        });
    }
    static void* load(const void* reference, std::size_t reference_size) noexcept {
        Named n("load");
        return frames::pointer<void>(
            n.frame, [&] { return load_bound_family(ec_family, reference, reference_size); });
    }
    static const OSSL_PARAM* import_types(int selection) noexcept {
        Named n("import_types");
        return frames::pointer<const OSSL_PARAM>({ec_desc.log_target, n.name.view(), false}, [&] {
            return import_types_bound_family(ec_family, selection);
        });
    }
    // In normal mode an EC key serves signatures only.
    static const char* query_operation_name(int operation_id) noexcept {
        Named n("query_operation_name");
        return frames::pointer<const char>(
            {ec_desc.log_target, n.name.view(), false}, [&]() -> const char* {
                const std::string_view log_target = ec_desc.log_target;
                if (operation_id != OSSL_OP_SIGNATURE &&
                    !facade::OpensslFacade::enable_standalone_mode()) {
                    KLOG_ERROR("Unsupported operation_id found: {}", operation_id);
                    return nullptr;
                }
                auto name =
                    context::delegation::operations::bound_keymgmt::keymgmt_query_operation_name(
                        algorithm, operation_id);
                return name ? *name : nullptr;
            });
    }
};

}  // namespace

const OSSL_DISPATCH ec_keymgmt_normal_functions[] = {
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_NEW, Ec::new_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT, Ec::import),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, Ec::import_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_FREE, Ec::free_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GET_PARAMS, Ec::get_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, Ec::gettable_params),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_HAS, Ec::has),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_MATCH, Ec::match),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_VALIDATE, Ec::validate),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT, Ec::export_key),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, Ec::export_types),
    KESTRION_DISPATCH(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, Ec::query_operation_name),
    KESTRION_DISPATCH_END,
};

const OSSL_DISPATCH ec_keymgmt_standalone_functions[] = {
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
