// Key encapsulation forwarded to the software provider (standalone mode, EC keys; the linked
// OpenSSL may offer no EC KEM at all, which then answers "function not found").
#include <openssl/core_dispatch.h>

#include "kestrion_openssl_provider/delegation.hpp"
#include "kestrion_openssl_provider/key_data.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::kem {
namespace {
using common::KeyCheck;
using common::ResolveOrder;
using kestrion_openssl_provider::keymgmt::KeymgmtKeyDataInner;
using KemContextData = operation_contexts::KemContextData;
using Kem = common::ContextForwarder<KemContextData>;
// Not declared by OpenSSL 3.0's headers.
using AuthInitFn = int(void* ctx, void* key, void* auth_key, const OSSL_PARAM params[]);

// Forwards key encapsulation to the software provider: an init call binds a key to the context,
// then encapsulate or decapsulate works on that context alone. Plain init goes through the Kem
// forwarder, which takes one key. The authenticated variants need two keys, so they share this
// function, which resolves the context and both keys, checks that all three belong to the same
// provider, and locks them before the native call. Every check comes before the first lock, so a
// failure leaves nothing held.
Result<int> auth_init(Algorithm a, std::string_view name, int id, Handle ctx, Handle key,
                      Handle auth_key, Params params) {
    auto data = common::resolve<KemContextData>(ctx);
    if (!data) return std::unexpected(std::move(data.error()));
    auto provider_context = common::upgrade((*data)->owner());
    if (!provider_context) return std::unexpected(std::move(provider_context.error()));
    auto key_data = common::resolve<KeymgmtKeyDataInner>(key);
    if (!key_data) return std::unexpected(std::move(key_data.error()));
    auto auth_data = common::resolve<KeymgmtKeyDataInner>(auth_key);
    if (!auth_data) return std::unexpected(std::move(auth_data.error()));
    // Native pointers mean something only inside the provider instance that made them, so both
    // keys are compared with the context's provider before any native pointer is used.
    for (const auto* k : {key_data->get(), auth_data->get()}) {
        auto owner = k->get_kestrion_provider_context();
        if (!owner) return std::unexpected(DelegationError::object_manager(owner.error()));
        if (auto same = common::same_provider(owner->get(), provider_context->get()); !same) {
            return std::unexpected(std::move(same.error()));
        }
    }
    // The context is locked first and the keys after it. Code that locks a key and then a context
    // would reverse this order and could deadlock.
    std::lock_guard lock((*data)->mutex());
    // The same key may be given for both roles. Its mutex must then be locked once only, since one
    // thread cannot lock a std::mutex twice.
    const bool one_key = key_data->get() == auth_data->get();
    // Two distinct keys at once with deadlock avoidance, whichever role each plays.
    std::unique_lock<std::mutex> first((*key_data)->mutex(), std::defer_lock);
    // Stays unlocked when both roles use one key; its destructor then has nothing to release.
    std::unique_lock<std::mutex> second((*auth_data)->mutex(), std::defer_lock);
    if (one_key) {
        first.lock();
    } else {
        std::lock(first, second);
    }
    // All locks are held until the native init returns. They are declared after the resolved
    // objects, so they are released before those objects are let go.
    return common::call_delegation_function_typed<AuthInitFn>(
        a, name, id, **provider_context, [&](AuthInitFn* fn) {
            return fn((*data)->native(), (*key_data)->native(), (*auth_data)->native(), params);
        });
}
}  // namespace

Result<Handle> kem_newctx(Algorithm a, Handle provctx) {
    return Kem::create<OSSL_FUNC_kem_newctx_fn>(a, "kem_newctx", OSSL_FUNC_KEM_NEWCTX, provctx);
}
// KeyCheck::SameProvider asks the forwarder for the check that auth_init makes by hand for its two
// keys.
Result<int> kem_encapsulate_init(Algorithm a, Handle ctx, Handle key, Params params) {
    return Kem::call_with_key<KeymgmtKeyDataInner, OSSL_FUNC_kem_encapsulate_init_fn>(
        a, "kem_encapsulate_init", OSSL_FUNC_KEM_ENCAPSULATE_INIT, ctx, key, KeyCheck::SameProvider,
        params);
}
// No key is passed: the one bound by the init call is used. Both outputs, the encapsulated data
// and the shared secret, have their own length pointer.
Result<int> kem_encapsulate(Algorithm a, Handle ctx, Out out, std::size_t* outlen, Out secret,
                            std::size_t* secretlen) {
    return Kem::call<OSSL_FUNC_kem_encapsulate_fn>(a, "kem_encapsulate", OSSL_FUNC_KEM_ENCAPSULATE,
                                                   ctx, out, outlen, secret, secretlen);
}
Result<int> kem_decapsulate_init(Algorithm a, Handle ctx, Handle key, Params params) {
    return Kem::call_with_key<KeymgmtKeyDataInner, OSSL_FUNC_kem_decapsulate_init_fn>(
        a, "kem_decapsulate_init", OSSL_FUNC_KEM_DECAPSULATE_INIT, ctx, key, KeyCheck::SameProvider,
        params);
}
// Here out receives the shared secret, and in holds the encapsulated data made by the other side.
Result<int> kem_decapsulate(Algorithm a, Handle ctx, Out out, std::size_t* outlen, Bytes in,
                            std::size_t inlen) {
    return Kem::call<OSSL_FUNC_kem_decapsulate_fn>(a, "kem_decapsulate", OSSL_FUNC_KEM_DECAPSULATE,
                                                   ctx, out, outlen, in, inlen);
}
Result<int> kem_set_ctx_params(Algorithm a, Handle ctx, Params params) {
    return Kem::call<OSSL_FUNC_kem_set_ctx_params_fn>(a, "kem_set_ctx_params",
                                                      OSSL_FUNC_KEM_SET_CTX_PARAMS, ctx, params);
}
// Asks with ProviderFirst, unlike the descriptor queries for digests, key derivation, key exchange
// and MACs, which use ContextFirst.
Result<Params> kem_settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
    return Kem::descriptors<OSSL_FUNC_kem_settable_ctx_params_fn>(
        a, "kem_settable_ctx_params", OSSL_FUNC_KEM_SETTABLE_CTX_PARAMS, ctx, provctx,
        ResolveOrder::ProviderFirst);
}
// Differs from the decapsulating variant only in the name and function id. The order of the two
// keys matters: the native function receives key before auth_key.
Result<int> kem_auth_encapsulate_init(Algorithm a, Handle ctx, Handle key, Handle auth_key,
                                      Params params) {
    return auth_init(a, "kem_auth_encapsulate_init", auth_encapsulate_init_id, ctx, key, auth_key,
                     params);
}
Result<int> kem_auth_decapsulate_init(Algorithm a, Handle ctx, Handle key, Handle auth_key,
                                      Params params) {
    return auth_init(a, "kem_auth_decapsulate_init", auth_decapsulate_init_id, ctx, key, auth_key,
                     params);
}

}  // namespace kestrion_openssl_provider::context::delegation::operations::kem
