// The key management functions of a family whose keys bind to HSM keys (RSA, RSA-PSS, EC, Ed25519):
// import, load and the answers about a bound key are the family's own; the rest forward.
#pragma once

#include "kestrion_openssl_provider/keymgmt_binding.hpp"
#include "keymgmt_forwarders.hpp"

namespace kestrion_openssl_provider::key_management {

// The functions a bound family answers itself; the rest forward.
template <const KeymgmtDesc& D, const BoundFamily& F>
struct Bound : Forwarders<D> {
    using Named = typename Forwarders<D>::Named;

    // D and F are template arguments, so each function keeps the plain C signature that OpenSSL
    // calls and needs no state of its own. The functions are static, not virtual: one defined here
    // hides a function of the same name in Forwarders only when it is named through Bound.
    static int import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept {
        Named n("import");
        return frames::status(n.frame, [&] {
            return import_bound_family(F, frames::to_handle(keydata), selection, params);
        });
    }
    static int has(const void* keydata, int selection) noexcept {
        Named n("has");
        // The frame is built by hand here, as in validate and import_types, instead of taking
        // n.frame. It borrows n's name through a view, so n must stay in scope until the call
        // returns.
        return frames::status({D.log_target, n.name.view(), false}, [&] {
            return has_bound_family(F, frames::to_handle(keydata), selection);
        });
    }
    static int get_params(void* keydata, OSSL_PARAM params[]) noexcept {
        Named n("get_params");
        return frames::status(n.frame, [&] {
            return get_params_bound_family(F, frames::to_handle(keydata), params);
        });
    }
    static int validate(const void* keydata, int selection, int check_type) noexcept {
        Named n("validate");
        return frames::status({D.log_target, n.name.view(), false}, [&] {
            return validate_bound_family(F, frames::to_handle(keydata), selection, check_type);
        });
    }
    static int export_key(void* keydata, int selection, OSSL_CALLBACK* callback,
                          void* argument) noexcept {
        // The function is called export_key because export is a C++ keyword; the name given to the
        // frame is still "export".
        Named n("export");
        return frames::status(n.frame, [&] {
            return export_bound_family(F, frames::to_handle(keydata), selection, callback,
                                       argument);
        });
    }
    static int set_params(void* keydata, const OSSL_PARAM params[]) noexcept {
        Named n("set_params");
        return frames::status(n.frame, [&] {
            return set_params_bound_family(F, frames::to_handle(keydata), params);
        });
    }
    // There is no key handle yet, only the bytes of a reference, so the family gets them
    // unconverted and the result is a pointer, not a status. The function is noexcept: an
    // exception that got past the frame would end the process.
    static void* load(const void* reference, std::size_t reference_size) noexcept {
        Named n("load");
        return frames::pointer<void>(
            n.frame, [&] { return load_bound_family(F, reference, reference_size); });
    }
    static const OSSL_PARAM* import_types(int selection) noexcept {
        Named n("import_types");
        return frames::pointer<const OSSL_PARAM>({D.log_target, n.name.view(), false}, [&] {
            return import_types_bound_family(F, selection);
        });
    }
};

}  // namespace kestrion_openssl_provider::key_management
