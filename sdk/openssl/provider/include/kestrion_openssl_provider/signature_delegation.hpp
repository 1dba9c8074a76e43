// Forwarding of RSA and ECDSA signature operations to the software provider: every signature
// context of the provider is paired with a native signature context of the software provider,
// which serves software keys and all verification.
//
// How the provider's signature code uses it:
//   class RsaSignatureVerifyContextData
//       : public SignatureContextCore<ObjectKind::RsaSignatureVerifyContext> { ... };
//   using Rsa = SignatureDelegation<RsaSignatureVerifyContextData, RsaSignatureModule>;
//   auto handle = Rsa::newctx(SignatureAlgorithm::Rsa, provctx_handle);  // registers the object
//   Rsa::digest_verify_init(SignatureAlgorithm::Rsa, ctx_handle, "SHA256", key_handle, params);
// The context type is constructed from (weak provider context, native context, algorithm) unless
// it has its own `new_and_add_to_object_manager(provider context, algorithm, native)`. The caller
// holds neither the context's lock nor its key's when it calls.
#pragma once

#include <openssl/core_dispatch.h>

#include <memory>
#include <mutex>

#include "kestrion_openssl_provider/delegation_frame.hpp"
#include "kestrion_openssl_provider/key_data.hpp"
#include "kestrion_openssl_provider/operation_contexts.hpp"

namespace kestrion_openssl_provider::context::delegation::operations::signature {

using common::Handle;
using common::ProviderContextPtr;
using common::Result;
using object_manager::KestrionProviderContext;
using operation_contexts::FamilyRow;
using Params = const OSSL_PARAM*;

// The part of a signature context object that delegation uses: the object's own lock, the
// provider context it was created under (weakly) and the native context behind a second lock.
// `K` is RsaSignatureVerifyContext or EcdsaSignVerifyContext; a class deriving from it is
// registered and looked up under that kind.
template <object_manager::ObjectKind K>
class SignatureContextCore {
  public:
    // Bound at compile time to the family's table row, so the destructor and native_error work
    // from one shared record. A kind for which Family has no row does not compile here.
    static constexpr const FamilyRow& row = operation_contexts::Family<K>::row;
    static constexpr object_manager::ObjectKind object_kind = K;
    static constexpr std::string_view object_kind_name = row.kind_name;

    // From here on the object owns `native` and its destructor releases it. The pointer is stored
    // without a null check, so callers rule null out first, as newctx does. Holding the provider
    // context weakly means that an open signature context does not keep its provider alive.
    SignatureContextCore(std::weak_ptr<KestrionProviderContext> owner, void* native,
                         Algorithm algorithm)
        : owner_(std::move(owner)), native_(native), algorithm_(algorithm) {}
    // Frees the native context through the software provider, if its provider context lives.
    virtual ~SignatureContextCore() {
        // Runs in the destructor body, while owner_ and the native mutex still exist. Members of a
        // derived context are already gone by now, so the native context must not depend on
        // anything they held.
        operation_contexts::release_native_context(row, owner_, algorithm_, native_mutex_, native_);
    }
    // Two copies would hold the same native pointer and release it twice. A duplicate is made
    // through dupctx, which yields a native context of its own.
    SignatureContextCore(const SignatureContextCore&) = delete;
    SignatureContextCore& operator=(const SignatureContextCore&) = delete;

    // The outer lock: the calls in SignatureDelegation take it before native_mutex, and code that
    // takes both must keep that order or two threads can deadlock.
    std::mutex& mutex() noexcept { return mutex_; }
    const std::weak_ptr<KestrionProviderContext>& owner() const noexcept { return owner_; }
    std::mutex& native_mutex() noexcept { return native_mutex_; }
    // Returns the bare pointer without locking. The pointer is set once at construction, but what
    // it points to changes with each operation, so hold native_mutex for as long as the pointer is
    // in use.
    void* native() const noexcept { return native_; }
    Algorithm algorithm() const noexcept { return algorithm_; }

  private:
    std::mutex mutex_;
    std::weak_ptr<KestrionProviderContext> owner_;
    std::mutex native_mutex_;
    void* native_;
    Algorithm algorithm_;
};

// The event texts of the two twin modules.
struct RsaSignatureModule {
    static constexpr std::string_view log_target =
        "kestrion_openssl_provider::context::delegation::operations::rsa_signature";
    // Goes into the middle of the trace line, so an RSA call that yields 1 ends with "in library.
    // Function called returned: 1". The ECDSA wording differs by one word, so a log search for one
    // text misses the other.
    static constexpr std::string_view returned = "Function called returned";
};
struct EcdsaSignatureModule {
    static constexpr std::string_view log_target =
        "kestrion_openssl_provider::context::delegation::operations::ecdsa_signature";
    static constexpr std::string_view returned = "Function returned";
};

// Announce, look up, call, report with the signature family's texts (no function id).
template <typename Module, typename Fn, typename Call>
auto call_signature_function_typed(Algorithm algorithm, std::string_view name, int function_id,
                                   const KestrionProviderContext& pc, Call&& call)
    -> Result<std::invoke_result_t<Call, Fn*>> {
    // `Fn` and `function_id` must describe the same dispatch entry: the id picks the function and
    // `Fn` decides how it is called. `name` serves only the log and error texts.
    constexpr std::string_view log_target = Module::log_target;
    KLOG_TRACE("Attempting to delegate {} for {} in library", name, algorithm.as_str());
    auto* function = pc.default_provider().find_algorithm_function(algorithm, function_id);
    // A software provider that lacks this entry for the algorithm gives an error and `call` never
    // runs. This is the only error made here; what the function itself reports is passed on as a
    // value.
    if (function == nullptr) {
        return std::unexpected(error::DelegationError::function_not_found(
            fmt::format("{} for {}", name, algorithm.as_str())));
    }
    // Dispatch tables store functions under one generic pointer type, so the real signature has to
    // be restored before the call. The compiler cannot check this cast: a wrong `Fn` would pass
    // arguments the function does not expect.
    auto result = call(reinterpret_cast<Fn*>(function));
    // fmt refuses most typed pointers, such as the OSSL_PARAM pointer of the descriptor calls, so
    // pointer results go through fmt::ptr and integers are printed directly.
    if constexpr (std::is_pointer_v<decltype(result)>) {
        KLOG_TRACE("Found {} function for {} in library. {}: {}", name, algorithm.as_str(),
                   Module::returned, fmt::ptr(result));
    } else {
        KLOG_TRACE("Found {} function for {} in library. {}: {}", name, algorithm.as_str(),
                   Module::returned, result);
    }
    // A 0 or a null from the native function still comes back as a Result that holds a value.
    // Callers must test both: first that there is a value, then what it is.
    return result;
}

// Registers a new context of type `Ctx` that owns `native`; an object that cannot be registered
// is released at once, and with it the native context.
template <typename Ctx, typename... Extra>
std::expected<Handle, error::ObjectManagerError> register_signature_context(
    ProviderContextPtr provider_context, Algorithm algorithm, void* native, Extra&&... extra) {
    if (auto checked = operation_contexts::check_category(Ctx::row, algorithm); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    // Once this object exists, its destructor is what releases `native`. Extra constructor
    // arguments come after the three standard ones, so a context type with more state must declare
    // its parameters in that order.
    auto data =
        std::make_shared<Ctx>(provider_context, native, algorithm, std::forward<Extra>(extra)...);
    // newctx moved its own pointer into this parameter, so after the reset neither function holds
    // the provider context while the object is being registered.
    provider_context.reset();
    // The object is moved in, which leaves no second reference here. If registration fails,
    // nothing in this function keeps the context alive.
    return operation_contexts::register_object(
        object_manager::Object::of(std::move(data), algorithm.as_str()));
}

template <typename Ctx, typename Module>
class SignatureDelegation {
  public:
    // Works from the inside out: resolves the provider handle, has the software provider make the
    // native context, then wraps and registers it. The handle returned is the one the other calls
    // take as `ctx`.
    static Result<Handle> newctx(Algorithm a, Handle provctx) {
        auto pc = common::resolve<KestrionProviderContext>(provctx);
        if (!pc) return std::unexpected(std::move(pc.error()));
        auto native = call<OSSL_FUNC_signature_newctx_fn>(
            a, "signature_newctx", OSSL_FUNC_SIGNATURE_NEWCTX, **pc,
            // A property query of the application's is not passed on: the private library
            // context has one provider.
            [&](auto* fn) { return fn((*pc)->delegate_ptr(), nullptr); });
        if (!native) return std::unexpected(std::move(native.error()));
        // Two different failures: above, the software provider has no newctx function for the
        // algorithm; here, the function ran and returned null, and the reason is in OpenSSL's
        // error queue.
        if (*native == nullptr) return std::unexpected(native_error());
        std::expected<Handle, error::ObjectManagerError> handle;
        // Chosen at compile time. The test passes the provider pointer as an lvalue while the call
        // below moves it, so a factory that takes it by non-const rvalue reference would not
        // match, and the general registration would be used silently instead.
        if constexpr (requires { Ctx::new_and_add_to_object_manager(*pc, a, *native); }) {
            handle = Ctx::new_and_add_to_object_manager(std::move(*pc), a, *native);
        } else {
            handle = register_signature_context<Ctx>(std::move(*pc), a, *native);
        }
        if (!handle) return std::unexpected(error::DelegationError::object_manager(handle.error()));
        return *handle;
    }

    // The duplicate's native context, registered nowhere: the caller owns it from here on
    // (normally by handing it to a new context object with `register_signature_context`).
    static Result<void*> dupctx(Algorithm a, Handle ctx) {
        // The source's object lock and native lock are both held while it is copied, so no update
        // made through this class can change it halfway through.
        auto duplicate = on_context<OSSL_FUNC_signature_dupctx_fn>(
            a, "signature_dupctx", OSSL_FUNC_SIGNATURE_DUPCTX, ctx,
            [](auto* fn, void* native) { return fn(native); });
        // A null duplicate becomes an error, so a caller that receives a value can wrap it without
        // testing the pointer again.
        if (duplicate && *duplicate == nullptr) return std::unexpected(native_error());
        return duplicate;
    }

    // Binds the key to the native context. `key` is a handle of this provider, and with_key
    // replaces it with the software provider's own key pointer before the call.
    static Result<int> sign_init(Algorithm a, Handle ctx, Handle key, Params params) {
        return with_key<OSSL_FUNC_signature_sign_init_fn>(
            a, "signature_sign_init", OSSL_FUNC_SIGNATURE_SIGN_INIT, ctx, key, params);
    }
    // The buffer arguments pass through unchanged, so a null `sig`, OpenSSL's way of asking for
    // the needed size, reaches the software provider as it is.
    static Result<int> sign(Algorithm a, Handle ctx, unsigned char* sig, std::size_t* siglen,
                            std::size_t sigsize, const unsigned char* tbs, std::size_t tbslen) {
        return forward<OSSL_FUNC_signature_sign_fn>(a, "signature_sign", OSSL_FUNC_SIGNATURE_SIGN,
                                                    ctx, sig, siglen, sigsize, tbs, tbslen);
    }
    static Result<int> verify_init(Algorithm a, Handle ctx, Handle key, Params params) {
        return with_key<OSSL_FUNC_signature_verify_init_fn>(
            a, "signature_verify_init", OSSL_FUNC_SIGNATURE_VERIFY_INIT, ctx, key, params);
    }
    static Result<int> verify(Algorithm a, Handle ctx, const unsigned char* sig, std::size_t siglen,
                              const unsigned char* tbs, std::size_t tbslen) {
        return forward<OSSL_FUNC_signature_verify_fn>(
            a, "signature_verify", OSSL_FUNC_SIGNATURE_VERIFY, ctx, sig, siglen, tbs, tbslen);
    }
    // The constraint removes this call and verify_recover from the ECDSA instantiation, so using
    // them there is a compile error and not a failed lookup at run time.
    static Result<int> verify_recover_init(
        Algorithm a, Handle ctx, Handle key,
        Params params) requires std::is_same_v<Module, RsaSignatureModule> {
        return with_key<OSSL_FUNC_signature_verify_recover_init_fn>(
            a, "signature_verify_recover_init", OSSL_FUNC_SIGNATURE_VERIFY_RECOVER_INIT, ctx, key,
            params);
    }
    static Result<int> verify_recover(
        Algorithm a, Handle ctx, unsigned char* rout, std::size_t* routlen, std::size_t routsize,
        const unsigned char* sig,
        std::size_t siglen) requires std::is_same_v<Module, RsaSignatureModule> {
        return forward<OSSL_FUNC_signature_verify_recover_fn>(
            a, "signature_verify_recover", OSSL_FUNC_SIGNATURE_VERIFY_RECOVER, ctx, rout, routlen,
            routsize, sig, siglen);
    }
    // `mdname` is handed over as received, null included. Choosing a default digest is left to the
    // software provider.
    static Result<int> digest_sign_init(Algorithm a, Handle ctx, const char* mdname, Handle key,
                                        Params params) {
        return with_key_named<OSSL_FUNC_signature_digest_sign_init_fn>(
            a, "signature_digest_sign_init", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_INIT, ctx, mdname, key,
            params);
    }
    // Each chunk resolves the handle and takes the locks anew. Nothing here tracks whether an init
    // came first; the order of init, update and final is for the native context to enforce.
    static Result<int> digest_sign_update(Algorithm a, Handle ctx, const unsigned char* data,
                                          std::size_t length) {
        return forward<OSSL_FUNC_signature_digest_sign_update_fn>(
            a, "signature_digest_sign_update", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_UPDATE, ctx, data,
            length);
    }
    static Result<int> digest_sign_final(Algorithm a, Handle ctx, unsigned char* sig,
                                         std::size_t* siglen, std::size_t sigsize) {
        return forward<OSSL_FUNC_signature_digest_sign_final_fn>(
            a, "signature_digest_sign_final", OSSL_FUNC_SIGNATURE_DIGEST_SIGN_FINAL, ctx, sig,
            siglen, sigsize);
    }
    // One-shot forms (OpenSSL 3.0 hosts use them where offered).
    static Result<int> digest_sign(Algorithm a, Handle ctx, unsigned char* sig, std::size_t* siglen,
                                   std::size_t sigsize, const unsigned char* tbs,
                                   std::size_t tbslen) {
        return forward<OSSL_FUNC_signature_digest_sign_fn>(a, "signature_digest_sign",
                                                           OSSL_FUNC_SIGNATURE_DIGEST_SIGN, ctx,
                                                           sig, siglen, sigsize, tbs, tbslen);
    }
    static Result<int> digest_verify_init(Algorithm a, Handle ctx, const char* mdname, Handle key,
                                          Params params) {
        return with_key_named<OSSL_FUNC_signature_digest_verify_init_fn>(
            a, "signature_digest_verify_init", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_INIT, ctx, mdname,
            key, params);
    }
    static Result<int> digest_verify_update(Algorithm a, Handle ctx, const unsigned char* data,
                                            std::size_t length) {
        return forward<OSSL_FUNC_signature_digest_verify_update_fn>(
            a, "signature_digest_verify_update", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_UPDATE, ctx,
            data, length);
    }
    // The verdict is the integer inside the Result. A rejected signature normally arrives as the
    // value 0 and not as an error, so testing only for a value would accept it.
    static Result<int> digest_verify_final(Algorithm a, Handle ctx, const unsigned char* sig,
                                           std::size_t siglen) {
        return forward<OSSL_FUNC_signature_digest_verify_final_fn>(
            a, "signature_digest_verify_final", OSSL_FUNC_SIGNATURE_DIGEST_VERIFY_FINAL, ctx, sig,
            siglen);
    }
    static Result<int> digest_verify(Algorithm a, Handle ctx, const unsigned char* sig,
                                     std::size_t siglen, const unsigned char* tbs,
                                     std::size_t tbslen) {
        return forward<OSSL_FUNC_signature_digest_verify_fn>(a, "signature_digest_verify",
                                                             OSSL_FUNC_SIGNATURE_DIGEST_VERIFY, ctx,
                                                             sig, siglen, tbs, tbslen);
    }
    static Result<int> set_ctx_params(Algorithm a, Handle ctx, Params params) {
        return forward<OSSL_FUNC_signature_set_ctx_params_fn>(
            a, "signature_set_ctx_params", OSSL_FUNC_SIGNATURE_SET_CTX_PARAMS, ctx, params);
    }
    // OpenSSL 3.0 asks a signing context for its "algorithm-id" when it signs a certificate or
    // request.
    static Result<int> get_ctx_params(Algorithm a, Handle ctx, OSSL_PARAM* params) {
        return forward<OSSL_FUNC_signature_get_ctx_params_fn>(
            a, "signature_get_ctx_params", OSSL_FUNC_SIGNATURE_GET_CTX_PARAMS, ctx, params);
    }
    // Takes both handles because the native function wants a context and a provider context. The
    // descriptor array is returned by pointer, without a copy.
    static Result<Params> settable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
        return descriptors<OSSL_FUNC_signature_settable_ctx_params_fn>(
            a, "signature_settable_ctx_params", OSSL_FUNC_SIGNATURE_SETTABLE_CTX_PARAMS, ctx,
            provctx);
    }
    static Result<Params> gettable_ctx_params(Algorithm a, Handle ctx, Handle provctx) {
        return descriptors<OSSL_FUNC_signature_gettable_ctx_params_fn>(
            a, "signature_gettable_ctx_params", OSSL_FUNC_SIGNATURE_GETTABLE_CTX_PARAMS, ctx,
            provctx);
    }

  private:
    // Reads the calling thread's OpenSSL error queue, so it must run right after the failed call,
    // before other OpenSSL work on this thread changes the queue.
    static error::DelegationError native_error() {
        return error::DelegationError::native_context(
            std::string(Ctx::row.native_error_variant), Ctx::row.native_error_text,
            "Failed to initialize context: " + error::openssl_error_stack());
    }

    template <typename Fn, typename Call>
    static auto call(Algorithm a, std::string_view name, int id, const KestrionProviderContext& pc,
                     Call&& c) {
        return call_signature_function_typed<Module, Fn>(a, name, id, pc, std::forward<Call>(c));
    }

    // The three context steps (resolve, lock the object and upgrade its provider context, lock
    // the native context), then `body(fn, native)`, all undone on every path.
    template <typename Fn, typename Body>
    static auto on_context(Algorithm a, std::string_view name, int id, Handle ctx, Body&& body)
        -> Result<std::invoke_result_t<Body, Fn*, void*>> {
        // Declared before the locks so that it is destroyed after them: both mutexes live inside
        // the object it refers to.
        auto data = common::resolve<Ctx>(ctx);
        if (!data) return std::unexpected(std::move(data.error()));
        std::lock_guard object_lock((*data)->mutex());
        // The upgraded pointer keeps the provider context alive for the whole call. If that
        // context is already gone, the call ends here without touching the native one.
        auto pc = common::upgrade((*data)->owner());
        if (!pc) return std::unexpected(std::move(pc.error()));
        std::lock_guard native_lock((*data)->native_mutex());
        void* native = (*data)->native();
        // The lookup of the function also happens under both locks. Calls on one context therefore
        // run one after another, while calls on different contexts do not wait for each other
        // here.
        return call<Fn>(a, name, id, **pc, [&](Fn* fn) { return body(fn, native); });
    }

    // `args` are copies, and the lambda may capture them by reference because it runs before this
    // function returns. For example, sign with sigsize 256 and tbslen 32 ends as fn(native, sig,
    // siglen, 256, tbs, 32).
    template <typename Fn, typename... Args>
    static Result<int> forward(Algorithm a, std::string_view name, int id, Handle ctx,
                               Args... args) {
        return on_context<Fn>(a, name, id, ctx,
                              [&](Fn* fn, void* native) { return fn(native, args...); });
    }

    // Key binding: no same-provider check (the signature family makes none).
    template <typename Fn>
    static Result<int> with_key(Algorithm a, std::string_view name, int id, Handle ctx, Handle key,
                                Params params) {
        return bind_key<Fn>(a, name, id, ctx, key, [&](Fn* fn, void* native, void* key_native) {
            return fn(native, key_native, params);
        });
    }
    template <typename Fn>
    static Result<int> with_key_named(Algorithm a, std::string_view name, int id, Handle ctx,
                                      const char* mdname, Handle key, Params params) {
        // The digest name sits between the context and the key, as the digest init functions of
        // OpenSSL's provider interface expect. That order is the only difference from with_key.
        return bind_key<Fn>(a, name, id, ctx, key, [&](Fn* fn, void* native, void* key_native) {
            return fn(native, mdname, key_native, params);
        });
    }
    // Same steps as on_context, with the key resolved and locked last. The lock order is context
    // object, native context, key; code that holds a key's lock while it waits for a context could
    // deadlock with this.
    template <typename Fn, typename Call>
    static Result<int> bind_key(Algorithm a, std::string_view name, int id, Handle ctx, Handle key,
                                Call&& c) {
        auto data = common::resolve<Ctx>(ctx);
        if (!data) return std::unexpected(std::move(data.error()));
        std::lock_guard object_lock((*data)->mutex());
        auto pc = common::upgrade((*data)->owner());
        if (!pc) return std::unexpected(std::move(pc.error()));
        std::lock_guard native_lock((*data)->native_mutex());
        auto key_data =
            common::resolve<::kestrion_openssl_provider::keymgmt::KeymgmtKeyDataInner>(key);
        if (!key_data) return std::unexpected(std::move(key_data.error()));
        // Held only until the init function returns. Later updates and finals do not take the
        // key's lock, so they rely on whatever the native context kept of the key.
        std::lock_guard key_lock((*key_data)->mutex());
        return call<Fn>(a, name, id, **pc,
                        [&](Fn* fn) { return c(fn, (*data)->native(), (*key_data)->native()); });
    }

    template <typename Fn>
    static Result<Params> descriptors(Algorithm a, std::string_view name, int id, Handle ctx,
                                      Handle provctx) {
        auto data = common::resolve<Ctx>(ctx);
        if (!data) return std::unexpected(std::move(data.error()));
        // Both handles are resolved before any lock is taken, so a bad provider handle fails
        // without waiting for a busy context.
        auto named = common::resolve<KestrionProviderContext>(provctx);
        if (!named) return std::unexpected(std::move(named.error()));
        std::lock_guard object_lock((*data)->mutex());
        {
            // The owner is needed only for the comparison and is let go at the end of this block.
            // After that, `named` is what refers to the provider context during the call.
            auto owner = common::upgrade((*data)->owner());
            if (!owner) return std::unexpected(std::move(owner.error()));
            // A context created under one provider context and queried with the handle of another
            // is refused here, before the software provider sees a mismatched pair.
            if (auto same = common::same_provider(owner->get(), named->get()); !same) {
                return std::unexpected(std::move(same.error()));
            }
        }
        std::lock_guard native_lock((*data)->native_mutex());
        const auto& pc = **named;
        // The second argument is the software provider's own context pointer, not this provider's
        // handle, because the function called belongs to the software provider.
        return call<Fn>(a, name, id, pc,
                        [&](Fn* fn) { return fn((*data)->native(), pc.delegate_ptr()); });
    }
};

}  // namespace kestrion_openssl_provider::context::delegation::operations::signature
