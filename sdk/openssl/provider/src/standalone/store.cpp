// The "file" store offered in standalone mode: OpenSSL's key and certificate file loading runs
// through the software provider's file store, whose context OpenSSL holds only as a handle. Keys
// the software store passes by reference reach OpenSSL with the reference wrapped as the decoders
// wrap theirs, so that this provider's key management loads them.
#include <openssl/core_dispatch.h>

#include "../forwarding_entry.hpp"
#include "standalone_tables.hpp"

namespace kestrion_openssl_provider::store {
namespace {
using namespace forwarding_entry;
using context::delegation::algorithms::Algorithm;
using context::delegation::algorithms::StoreAlgorithm;
using context::delegation::operations::common::ContextForwarder;
using context::delegation::operations::decoder::kestrion_decoder_callback;
using context::delegation::operations::decoder::KestrionCallbackArgs;
using context::operation_contexts::StoreContextData;
using Store = ContextForwarder<StoreContextData>;
namespace common = context::delegation::operations::common;

constexpr Algorithm a{StoreAlgorithm::File};
constexpr Site site(std::string_view function) {
    return Site{"kestrion_openssl_provider::store::file", "kestrion_file_store_", function};
}

void* open(void* provctx, const char* uri) noexcept {
    return logged_pointer(site("open"), [&] {
        return Store::create<OSSL_FUNC_store_open_fn>(a, "store_open", OSSL_FUNC_STORE_OPEN,
                                                      handle_of(provctx), uri);
    });
}

void* attach(void* provctx, OSSL_CORE_BIO* cbio) noexcept {
    return logged_pointer(site("attach"), [&] {
        return Store::create<OSSL_FUNC_store_attach_fn>(a, "store_attach", OSSL_FUNC_STORE_ATTACH,
                                                        handle_of(provctx), cbio);
    });
}

const OSSL_PARAM* settable_ctx_params(void* provctx) noexcept {
    return logged_pointer(site("settable_ctx_params"), [&] {
        return common::call_on_provider<OSSL_FUNC_store_settable_ctx_params_fn>(
            a, "store_settable_ctx_params", OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS,
            handle_of(provctx));
    });
}

int set_ctx_params(void* loaderctx, const OSSL_PARAM params[]) noexcept {
    return logged_numeric(site("set_ctx_params"), [&] {
        return Store::call<OSSL_FUNC_store_set_ctx_params_fn>(a, "store_set_ctx_params",
                                                              OSSL_FUNC_STORE_SET_CTX_PARAMS,
                                                              handle_of(loaderctx), params);
    });
}

int load(void* loaderctx, OSSL_CALLBACK* object_cb, void* object_cbarg,
         OSSL_PASSPHRASE_CALLBACK* pw_cb, void* pw_cbarg) noexcept {
    return logged_numeric(site("load"), [&]() -> common::Result<int> {
        auto data = common::resolve<StoreContextData>(handle_of(loaderctx));
        if (!data) return std::unexpected(std::move(data.error()));
        auto provider_context = common::upgrade((*data)->owner());
        if (!provider_context) return std::unexpected(std::move(provider_context.error()));
        // The software store's keys are its own references, which only its own provider could
        // load: they are wrapped with the provider context on their way to OpenSSL.
        KestrionCallbackArgs args{*provider_context, object_cb, object_cbarg};
        std::lock_guard lock((*data)->mutex());
        return common::call_delegation_function_typed<OSSL_FUNC_store_load_fn>(
            a, "store_load", OSSL_FUNC_STORE_LOAD, **provider_context,
            [&](OSSL_FUNC_store_load_fn* fn) {
                return fn((*data)->native(), kestrion_decoder_callback, &args, pw_cb, pw_cbarg);
            });
    });
}

int eof(void* loaderctx) noexcept {
    return logged_numeric(site("eof"), [&] {
        return Store::call<OSSL_FUNC_store_eof_fn>(a, "store_eof", OSSL_FUNC_STORE_EOF,
                                                   handle_of(loaderctx));
    });
}

// Removes the handle only: the software store is closed by whoever lets go of the context last
// (a load still running on another thread finishes first).
int close(void* loaderctx) noexcept {
    constexpr std::string_view log_target = "kestrion_openssl_provider::store::file";
    const ::kestrion_openssl_provider::entry::CancellationHeldOff held_off;
    KLOG_DEBUG("kestrion_file_store_close is invoked");
    try {
        return context::delegation::operations::free_handle(handle_of(loaderctx)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

const OSSL_DISPATCH table[] = {
    dispatch(OSSL_FUNC_STORE_OPEN, open),
    dispatch(OSSL_FUNC_STORE_ATTACH, attach),
    dispatch(OSSL_FUNC_STORE_SETTABLE_CTX_PARAMS, settable_ctx_params),
    dispatch(OSSL_FUNC_STORE_SET_CTX_PARAMS, set_ctx_params),
    dispatch(OSSL_FUNC_STORE_LOAD, load),
    dispatch(OSSL_FUNC_STORE_EOF, eof),
    dispatch(OSSL_FUNC_STORE_CLOSE, close),
    dispatch_end,
};
}  // namespace

const OSSL_ALGORITHM algorithms[] = {
    {"file", property, table, "Kestrion file store implementation"},
    {nullptr, nullptr, nullptr, nullptr},
};

}  // namespace kestrion_openssl_provider::store
