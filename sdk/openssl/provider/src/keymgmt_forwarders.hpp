// The key management functions that only forward to the software provider, written once and
// instantiated per algorithm (the descriptor names it and its log target).
#pragma once

#include <openssl/core_dispatch.h>

#include <fmt/format.h>

#include "keymgmt_frames.hpp"

namespace kestrion_openssl_provider::key_management {

using context::delegation::algorithms::Algorithm;
using facade::objects::KeymgmtAlgorithm;

// Used as a constexpr object and bound by reference to a template parameter, so it has to stay a
// literal type. The string views copy nothing and need text that lives as long as the program,
// such as literals.
struct KeymgmtDesc {
    // Converted once to the delegation layer's Algorithm in Forwarders and passed along with the
    // forwarded calls.
    KeymgmtAlgorithm algorithm;
    std::string_view word;  // "rsa", "rsa_pss", "ec", "x25519", ...
    std::string_view log_target;
    bool logged = true;  // X448 forwards without lines of its own
};

// "kestrion_<word>_keymgmt_<operation>" without allocating.
class FunctionName {
  public:
    // format_to_n stops at the end of the buffer instead of overrunning it. "x25519" with
    // "settable_params" gives "kestrion_x25519_keymgmt_settable_params", 39 of the 80 bytes.
    FunctionName(std::string_view word, std::string_view operation) noexcept {
        const auto written =
            fmt::format_to_n(buffer_, sizeof(buffer_), "kestrion_{}_keymgmt_{}", word, operation);
        // format_to_n reports the length the full text would have had, not what it stored. A name
        // of 90 characters would report 90, and the minimum keeps the view at the 80 bytes really
        // written.
        size_ = std::min(written.size, sizeof(buffer_));
    }
    // The view points into this object and has no terminating zero, so it must not outlive the
    // object or be used as a C string.
    std::string_view view() const noexcept { return {buffer_, size_}; }

  private:
    // Left uninitialised; only the first size_ bytes are ever exposed.
    char buffer_[80];
    std::size_t size_ = 0;
};

// The functions are static, so their addresses fit a C dispatch table, and noexcept, as no
// exception may cross into OpenSSL. Each descriptor object yields its own set. A member is
// instantiated only when used, so a function that a table leaves out, such as load for CMAC, costs
// nothing.
template <const KeymgmtDesc& D>
struct Forwarders {
    static constexpr Algorithm algorithm{D.algorithm};

    // Ties a frame to the storage of its name. `name` must stay declared before `frame`, because
    // members are initialised in declaration order and the frame keeps a view into the name's
    // buffer. A copied Named would hold a frame that still points into the original, so each
    // function keeps it as a local.
    struct Named {
        FunctionName name;
        frames::Frame frame;
        explicit Named(std::string_view operation) noexcept
            : name(D.word, operation), frame{D.log_target, name.view(), D.logged} {}
    };

    // The pattern for the functions that create objects: the delegation call yields a handle,
    // as_pointer turns it into the void* OpenSSL keeps, and a failure becomes NULL. Later calls
    // receive that pointer as keydata and turn it back with to_handle, so it is not to be
    // dereferenced.
    static void* new_key(void* provctx) noexcept {
        Named n("new");
        return frames::pointer<void>(n.frame, [&] {
            return frames::as_pointer(context::delegation::operations::bound_keymgmt::keymgmt_new(
                algorithm, frames::to_handle(provctx)));
        });
    }
    // Starts a generation: the handle returned here is the genctx that the other gen functions
    // take, until gen_cleanup releases it.
    static void* gen_init(void* provctx, int selection, const OSSL_PARAM params[]) noexcept {
        Named n("gen_init");
        return frames::pointer<void>(n.frame, [&] {
            return frames::as_pointer(
                context::delegation::operations::bound_keymgmt::keymgmt_gen_init(
                    algorithm, frames::to_handle(provctx), selection, params));
        });
    }
    static int gen_set_template(void* genctx, void* templ) noexcept {
        Named n("gen_set_template");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_gen_set_template(
                algorithm, frames::to_handle(genctx), frames::to_handle(templ));
        });
    }
    static int gen_set_params(void* genctx, const OSSL_PARAM params[]) noexcept {
        Named n("gen_set_params");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_gen_set_params(
                algorithm, frames::to_handle(genctx), params);
        });
    }
    // Returns a parameter description rather than a handle, so the pointer goes to OpenSSL without
    // as_pointer. The caller does not free it.
    static const OSSL_PARAM* gen_settable_params(void* genctx, void* provctx) noexcept {
        Named n("gen_settable_params");
        return frames::pointer<const OSSL_PARAM>(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_gen_settable_params(
                algorithm, frames::to_handle(genctx), frames::to_handle(provctx));
        });
    }
    // The new key gets a handle of its own, separate from genctx, which OpenSSL still has to
    // release through gen_cleanup.
    static void* gen(void* genctx, OSSL_CALLBACK* callback, void* argument) noexcept {
        Named n("gen");
        return frames::pointer<void>(n.frame, [&] {
            return frames::as_pointer(context::delegation::operations::bound_keymgmt::keymgmt_gen(
                algorithm, frames::to_handle(genctx), callback, argument));
        });
    }
    // Builds a frame with logging forced on instead of using n.frame, so that a release is logged
    // for X448 too.
    static void gen_cleanup(void* genctx) noexcept {
        Named n("gen_cleanup");
        std::string what;
        try {
            // Formatting may allocate and throw inside a noexcept function. If it does, `what`
            // stays empty and the release below still runs; only the wording of a failure message
            // suffers.
            what = fmt::format("cleanup {} keymgmt gen context", D.word);
        } catch (...) {
        }
        // The same release serves generation contexts and keys, since it needs only the handle and
        // no algorithm. A null genctx is logged but frees nothing.
        frames::release({D.log_target, n.name.view(), true}, what, genctx);
    }
    // `reference` is raw bytes of the given size, not a handle, so it is passed on unconverted.
    static void* load(const void* reference, std::size_t reference_size) noexcept {
        Named n("load");
        return frames::pointer<void>(n.frame, [&] {
            return frames::as_pointer(context::delegation::operations::bound_keymgmt::keymgmt_load(
                algorithm, reference, reference_size));
        });
    }
    // Takes the same route as gen_cleanup: logging forced on, a failed format tolerated, and a
    // null key accepted.
    static void free_key(void* keydata) noexcept {
        Named n("free");
        std::string what;
        try {
            what = fmt::format("free {} keymgmt context", D.word);
        } catch (...) {
        }
        frames::release({D.log_target, n.name.view(), true}, what, keydata);
    }
    static int get_params(void* keydata, OSSL_PARAM params[]) noexcept {
        Named n("get_params");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_get_params(
                algorithm, frames::to_handle(keydata), params);
        });
    }
    static const OSSL_PARAM* gettable_params(void* provctx) noexcept {
        Named n("gettable_params");
        return frames::pointer<const OSSL_PARAM>(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_gettable_params(
                algorithm, frames::to_handle(provctx));
        });
    }
    static int set_params(void* keydata, const OSSL_PARAM params[]) noexcept {
        Named n("set_params");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_set_params(
                algorithm, frames::to_handle(keydata), params);
        });
    }
    static const OSSL_PARAM* settable_params(void* provctx) noexcept {
        Named n("settable_params");
        return frames::pointer<const OSSL_PARAM>(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_settable_params(
                algorithm, frames::to_handle(provctx));
        });
    }
    // There is no key or context to consult, so the answer depends on the algorithm and operation
    // id alone.
    static const char* query_operation_name(int operation_id) noexcept {
        Named n("query_operation_name");
        return frames::pointer<const char>(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_query_operation_name(
                algorithm, operation_id);
        });
    }
    static int has(const void* keydata, int selection) noexcept {
        Named n("has");
        // OpenSSL asks about a key it has no data for yet (a TLS 1.2 DHE handshake does); it
        // has nothing, which is an answer and not a failure.
        if (keydata == nullptr) return 0;
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_has(
                algorithm, frames::to_handle(keydata), selection);
        });
    }
    static int validate(const void* keydata, int selection, int check_type) noexcept {
        Named n("validate");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_validate(
                algorithm, frames::to_handle(keydata), selection, check_type);
        });
    }
    static int match(const void* keydata1, const void* keydata2, int selection) noexcept {
        Named n("match");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_match(
                algorithm, frames::to_handle(keydata1), frames::to_handle(keydata2), selection);
        });
    }
    // Fills a key that new_key has already created; the return value is a status, not a new key.
    static int import(void* keydata, int selection, const OSSL_PARAM params[]) noexcept {
        Named n("import");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_import(
                algorithm, frames::to_handle(keydata), selection, params);
        });
    }
    // The exported parameters reach OpenSSL through `callback`, which gets `argument` back; the
    // return value only tells success from failure.
    static int export_key(void* keydata, int selection, OSSL_CALLBACK* callback,
                          void* argument) noexcept {
        Named n("export");
        return frames::status(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_export(
                algorithm, frames::to_handle(keydata), selection, callback, argument);
        });
    }
    static const OSSL_PARAM* import_types(int selection) noexcept {
        Named n("import_types");
        return frames::pointer<const OSSL_PARAM>(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_import_types(algorithm,
                                                                                        selection);
        });
    }
    static const OSSL_PARAM* export_types(int selection) noexcept {
        Named n("export_types");
        return frames::pointer<const OSSL_PARAM>(n.frame, [&] {
            return context::delegation::operations::bound_keymgmt::keymgmt_export_types(algorithm,
                                                                                        selection);
        });
    }
    // The copy has a handle of its own and needs its own free_key call.
    static void* dup(const void* keydata, int selection) noexcept {
        Named n("dup");
        return frames::pointer<void>(n.frame, [&] {
            return frames::as_pointer(context::delegation::operations::bound_keymgmt::keymgmt_dup(
                algorithm, frames::to_handle(keydata), selection));
        });
    }
};

// OpenSSL stores every function under one generic pointer type and casts it back according to the
// ID. The cast removes the compiler's signature check, so a function paired with the wrong ID
// still compiles but is called with the wrong arguments.
#define KESTRION_DISPATCH(ID, FUNCTION)                \
    OSSL_DISPATCH {                                    \
        ID, reinterpret_cast<void (*)(void)>(FUNCTION) \
    }
// OpenSSL walks a table until it meets id 0, so a table without this entry would be read past its
// end.
#define KESTRION_DISPATCH_END \
    OSSL_DISPATCH {           \
        0, nullptr            \
    }

}  // namespace kestrion_openssl_provider::key_management
