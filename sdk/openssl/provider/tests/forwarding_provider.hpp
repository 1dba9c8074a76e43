// A minimal built-in provider for tests whose dispatch functions call the module's forwarding
// functions, so that OpenSSL itself drives them: random generators chained to parents of the same
// provider, decoders whose objects OpenSSL loads through key management. Its provider context is
// the module's provider-context handle.
#pragma once

#include <openssl/core_dispatch.h>
#include <openssl/provider.h>

#include <atomic>

#include "kestrion_openssl_provider/delegation.hpp"
#include "kestrion_openssl_provider/keymgmt_delegation.hpp"

namespace kestrion_test {

namespace ops = kestrion_openssl_provider::context::delegation::operations;
namespace alg = kestrion_openssl_provider::context::delegation::algorithms;
using ops::common::handle_of;
using ops::common::pointer_of;

// A failed result becomes 0, which is how OpenSSL's dispatch functions report failure. A success
// that holds 0 or false gives 0 too, so the caller cannot tell "no" from "could not say".
template <typename T>
int value_or_zero(const ops::Result<T>& r) {
    return r ? static_cast<int>(*r) : 0;
}
// Null covers both a failed result and a success that holds a null pointer.
template <typename T>
T* pointer_or_null(const ops::Result<T*>& r) {
    return r ? *r : nullptr;
}
// Null is what OpenSSL takes as a failed constructor, so a failed result must not reach it as a
// pointer.
inline void* handle_or_null(const ops::Result<ops::Handle>& r) {
    return r ? pointer_of(*r) : nullptr;
}

// Erases the function's type, as a dispatch table requires. OpenSSL casts the pointer back to the
// signature that belongs to `id`, so the compiler cannot catch a function listed under the wrong
// id or with wrong parameters; check both by hand when adding an entry.
template <typename F>
OSSL_DISPATCH entry(int id, F* f) {
    return OSSL_DISPATCH{id, reinterpret_cast<void (*)(void)>(f)};
}

// Serves as the free function in the random, decoder and key management tables alike, since
// contexts and keys are all released as handles. OpenSSL's free functions return void, so the
// result is dropped.
inline void free_object(void* handle) {
    (void)ops::free_handle(handle_of(handle));
}

// Nothing is ever stored in this struct: the state lives behind the handle that `newctx` returns.
// OpenSSL keeps that handle as an opaque pointer and passes it back as `c`, where `handle_of`
// turns it into a handle again.
template <alg::RandAlgorithm V>
struct RandForwarder {
    // OpenSSL's calls do not say which algorithm they are for, so the template argument supplies
    // it, and each algorithm needs its own instantiation and table.
    static constexpr alg::Algorithm a{V};
    // For a chained generator OpenSSL passes the parent's own context and dispatch table; for one
    // without a parent both are null. `parent` goes on as a raw pointer, and only `p`, the value
    // `init` handed out, is converted here.
    static void* newctx(void* p, void* parent, const OSSL_DISPATCH* d) {
        return handle_or_null(ops::rand::rand_newctx(a, handle_of(p), parent, d));
    }
    static int instantiate(void* c, unsigned s, int pr, const unsigned char* in, size_t n,
                           const OSSL_PARAM ps[]) {
        return value_or_zero(ops::rand::rand_instantiate(a, handle_of(c), s, pr, in, n, ps));
    }
    static int uninstantiate(void* c) {
        return value_or_zero(ops::rand::rand_uninstantiate(a, handle_of(c)));
    }
    static int generate(void* c, unsigned char* out, size_t n, unsigned s, int pr,
                        const unsigned char* in, size_t inl) {
        return value_or_zero(ops::rand::rand_generate(a, handle_of(c), out, n, s, pr, in, inl));
    }
    static int reseed(void* c, int pr, const unsigned char* e, size_t el, const unsigned char* in,
                      size_t inl) {
        return value_or_zero(ops::rand::rand_reseed(a, handle_of(c), pr, e, el, in, inl));
    }
    static int enable_locking(void* c) {
        return value_or_zero(ops::rand::rand_enable_locking(a, handle_of(c)));
    }
    static int lock(void* c) { return value_or_zero(ops::rand::rand_lock(a, handle_of(c))); }
    // The dispatch signature returns void, so a failed unlock cannot be reported to OpenSSL.
    static void unlock(void* c) { (void)ops::rand::rand_unlock(a, handle_of(c)); }
    static const OSSL_PARAM* gettable(void* c, void* p) {
        return pointer_or_null(ops::rand::rand_gettable_ctx_params(a, handle_of(c), handle_of(p)));
    }
    static const OSSL_PARAM* settable(void* c, void* p) {
        return pointer_or_null(ops::rand::rand_settable_ctx_params(a, handle_of(c), handle_of(p)));
    }
    static int get_params(void* c, OSSL_PARAM ps[]) {
        return value_or_zero(ops::rand::rand_get_ctx_params(a, handle_of(c), ps));
    }
    static int set_params(void* c, const OSSL_PARAM ps[]) {
        return value_or_zero(ops::rand::rand_set_ctx_params(a, handle_of(c), ps));
    }
    static int verify_zeroization(void* c) {
        return value_or_zero(ops::rand::rand_verify_zeroization(a, handle_of(c)));
    }
    // Returns the seed's length, not a success flag: a result of 48 means 48 bytes at `*out`, and
    // 0 means no seed. The value stays a size_t here, whereas `value_or_zero` would narrow it to
    // int. A child generator reaches this through the parent's table, and gives buffer and length
    // back through `clear_seed`.
    static size_t get_seed(void* c, unsigned char** out, int e, size_t mn, size_t mx, int pr,
                           const unsigned char* in, size_t inl) {
        auto r = ops::rand::rand_get_seed(a, handle_of(c), out, e, mn, mx, pr, in, inl);
        return r ? *r : 0;
    }
    static void clear_seed(void* c, unsigned char* out, size_t n) {
        (void)ops::rand::rand_clear_seed(a, handle_of(c), out, n);
    }
    // OpenSSL reads entries until function id 0, so the terminator must stay last. `lock` and
    // `unlock` belong together: OpenSSL rejects a generator that lists only one of them.
    static inline const OSSL_DISPATCH table[] = {
        entry(OSSL_FUNC_RAND_NEWCTX, newctx),
        entry(OSSL_FUNC_RAND_FREECTX, free_object),
        entry(OSSL_FUNC_RAND_INSTANTIATE, instantiate),
        entry(OSSL_FUNC_RAND_UNINSTANTIATE, uninstantiate),
        entry(OSSL_FUNC_RAND_GENERATE, generate),
        entry(OSSL_FUNC_RAND_RESEED, reseed),
        entry(OSSL_FUNC_RAND_ENABLE_LOCKING, enable_locking),
        entry(OSSL_FUNC_RAND_LOCK, lock),
        entry(OSSL_FUNC_RAND_UNLOCK, unlock),
        entry(OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, gettable),
        entry(OSSL_FUNC_RAND_SETTABLE_CTX_PARAMS, settable),
        entry(OSSL_FUNC_RAND_GET_CTX_PARAMS, get_params),
        entry(OSSL_FUNC_RAND_SET_CTX_PARAMS, set_params),
        entry(OSSL_FUNC_RAND_VERIFY_ZEROIZATION, verify_zeroization),
        entry(OSSL_FUNC_RAND_GET_SEED, get_seed),
        entry(OSSL_FUNC_RAND_CLEAR_SEED, clear_seed),
        {0, nullptr}};
};

// Shared by all decoder instantiations and, being inline, by all translation units of the program.
// Nothing here resets it, so a test should compare the values before and after its own step.
inline std::atomic<int> export_object_calls{0};

// What `decode` passes to its callback can be a reference to an object. OpenSSL gives that
// reference to `load` when the key management comes from the same provider, and otherwise has
// `export_object` turn it into parameters that the other provider imports.
template <alg::DecoderAlgorithm V>
struct DecoderForwarder {
    static constexpr alg::Algorithm a{V};
    static void* newctx(void* p) {
        return handle_or_null(ops::decoder::decoder_newctx(a, handle_of(p)));
    }
    static int set_params(void* c, const OSSL_PARAM ps[]) {
        return value_or_zero(ops::decoder::decoder_set_ctx_params(a, handle_of(c), ps));
    }
    // Takes the provider context, as `does_selection` does, because OpenSSL may ask before any
    // decoder context exists.
    static const OSSL_PARAM* settable(void* p) {
        return pointer_or_null(ops::decoder::decoder_settable_ctx_params(a, handle_of(p)));
    }
    static int does_selection(void* p, int selection) {
        return value_or_zero(ops::decoder::decoder_does_selection(a, handle_of(p), selection));
    }
    // Returning 0 tells OpenSSL that decoding failed, which differs from returning 1 without
    // calling `cb`, the way to say that the input is not for this decoder. A failed result
    // therefore ends the attempt.
    static int decode(void* c, OSSL_CORE_BIO* in, int selection, OSSL_CALLBACK* cb, void* cbarg,
                      OSSL_PASSPHRASE_CALLBACK* pw, void* pwarg) {
        return value_or_zero(
            ops::decoder::decoder_decode(a, handle_of(c), in, selection, cb, cbarg, pw, pwarg));
    }
    // Counted before the call is forwarded, so failed exports are included. An unchanged counter
    // shows that OpenSSL did not take the export route.
    static int export_object(void* c, const void* ref, size_t n, OSSL_CALLBACK* cb, void* arg) {
        ++export_object_calls;
        return value_or_zero(ops::decoder::decoder_export_object(a, handle_of(c), ref, n, cb, arg));
    }
    static inline const OSSL_DISPATCH table[] = {
        entry(OSSL_FUNC_DECODER_NEWCTX, newctx),
        entry(OSSL_FUNC_DECODER_FREECTX, free_object),
        entry(OSSL_FUNC_DECODER_SET_CTX_PARAMS, set_params),
        entry(OSSL_FUNC_DECODER_SETTABLE_CTX_PARAMS, settable),
        entry(OSSL_FUNC_DECODER_DOES_SELECTION, does_selection),
        entry(OSSL_FUNC_DECODER_DECODE, decode),
        entry(OSSL_FUNC_DECODER_EXPORT_OBJECT, export_object),
        {0, nullptr}};
};

template <alg::KeymgmtAlgorithm V>
struct KeymgmtForwarder {
    static constexpr alg::Algorithm a{V};
    static void* newkey(void* p) {
        return handle_or_null(ops::bound_keymgmt::keymgmt_new(a, handle_of(p)));
    }
    // No provider context arrives here, so the reference alone must identify the key. The result
    // has two layers: the call may fail, or succeed without a key. Both give null, and the second
    // dereference happens only after both checks.
    static void* load(const void* ref, size_t n) {
        auto loaded = ops::bound_keymgmt::keymgmt_load(a, ref, n);
        return loaded && *loaded ? pointer_of(**loaded) : nullptr;
    }
    static int get_params(void* k, OSSL_PARAM ps[]) {
        return value_or_zero(ops::bound_keymgmt::keymgmt_get_params(a, handle_of(k), ps));
    }
    static const OSSL_PARAM* gettable(void* p) {
        return pointer_or_null(ops::bound_keymgmt::keymgmt_gettable_params(a, handle_of(p)));
    }
    static int has(const void* k, int selection) {
        return value_or_zero(ops::bound_keymgmt::keymgmt_has(a, handle_of(k), selection));
    }
    // 0 stands for keys that differ as well as for a failed comparison.
    static int match(const void* k1, const void* k2, int selection) {
        return value_or_zero(
            ops::bound_keymgmt::keymgmt_match(a, handle_of(k1), handle_of(k2), selection));
    }
    static int import(void* k, int selection, const OSSL_PARAM ps[]) {
        return value_or_zero(ops::bound_keymgmt::keymgmt_import(a, handle_of(k), selection, ps));
    }
    static const OSSL_PARAM* import_types(int selection) {
        return pointer_or_null(ops::bound_keymgmt::keymgmt_import_types(a, selection));
    }
    // Not named like its dispatch id because `export` is a reserved word in C++.
    static int export_key(void* k, int selection, OSSL_CALLBACK* cb, void* arg) {
        return value_or_zero(
            ops::bound_keymgmt::keymgmt_export(a, handle_of(k), selection, cb, arg));
    }
    static const OSSL_PARAM* export_types(int selection) {
        return pointer_or_null(ops::bound_keymgmt::keymgmt_export_types(a, selection));
    }
    // On null, OpenSSL assumes that the operation's algorithm has the same name as the key type.
    static const char* operation_name(int id) {
        return pointer_or_null(ops::bound_keymgmt::keymgmt_query_operation_name(a, id));
    }
    // There are no generation entries, so keys arrive through `load`, or through `newkey` followed
    // by `import`. OpenSSL wants `import` with `import_types`, and `export_key` with
    // `export_types`; drop or add them in pairs.
    static inline const OSSL_DISPATCH table[] = {
        entry(OSSL_FUNC_KEYMGMT_NEW, newkey),
        entry(OSSL_FUNC_KEYMGMT_FREE, free_object),
        entry(OSSL_FUNC_KEYMGMT_LOAD, load),
        entry(OSSL_FUNC_KEYMGMT_GET_PARAMS, get_params),
        entry(OSSL_FUNC_KEYMGMT_GETTABLE_PARAMS, gettable),
        entry(OSSL_FUNC_KEYMGMT_HAS, has),
        entry(OSSL_FUNC_KEYMGMT_MATCH, match),
        entry(OSSL_FUNC_KEYMGMT_IMPORT, import),
        entry(OSSL_FUNC_KEYMGMT_IMPORT_TYPES, import_types),
        entry(OSSL_FUNC_KEYMGMT_EXPORT, export_key),
        entry(OSSL_FUNC_KEYMGMT_EXPORT_TYPES, export_types),
        entry(OSSL_FUNC_KEYMGMT_QUERY_OPERATION_NAME, operation_name),
        {0, nullptr}};
};

// Which operations the built-in provider offers: "forwarder" (random generators, the EC
// PrivateKeyInfo decoder and EC key management) or "decoders" (the decoder alone, so that
// OpenSSL hands the decoded key to another provider's key management).
inline void* forwarding_provider_context = nullptr;

// Holds only the addresses of the dispatch tables, so it does not depend on their being
// initialized first. The entry with null names ends the list.
inline const OSSL_ALGORITHM forwarder_rand[] = {
    {"CTR-DRBG", "provider=kestrion-forwarder", RandForwarder<alg::RandAlgorithm::CtrDrbg>::table,
     nullptr},
    {"SEED-SRC", "provider=kestrion-forwarder", RandForwarder<alg::RandAlgorithm::SeedSrc>::table,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
inline const OSSL_ALGORITHM forwarder_decoders[] = {
    {"EC", "provider=kestrion-forwarder,input=der,structure=PrivateKeyInfo",
     DecoderForwarder<alg::DecoderAlgorithm::PrivateKeyInfoDerToEc>::table, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
// Uses the same dispatch table as `forwarder_decoders`; only the provider property differs, so
// that a property query can tell the two providers apart.
inline const OSSL_ALGORITHM decoders_only[] = {
    {"EC", "provider=kestrion-decoders,input=der,structure=PrivateKeyInfo",
     DecoderForwarder<alg::DecoderAlgorithm::PrivateKeyInfoDerToEc>::table, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};
// The colons separate aliases of one algorithm, so a fetch by any of the three names finds this
// table.
inline const OSSL_ALGORITHM forwarder_keymgmt[] = {
    {"EC:id-ecPublicKey:1.2.840.10045.2.1", "provider=kestrion-forwarder",
     KeymgmtForwarder<alg::KeymgmtAlgorithm::Ec>::table, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

// `*no_cache = 0` lets OpenSSL keep the answer. Null means that the operation is not offered:
// `query<true>` asked for OSSL_OP_KEYMGMT returns null, which leaves key management to another
// provider.
template <bool DecodersOnly>
const OSSL_ALGORITHM* query(void*, int operation, int* no_cache) {
    *no_cache = 0;
    if (DecodersOnly) return operation == OSSL_OP_DECODER ? decoders_only : nullptr;
    switch (operation) {
        case OSSL_OP_RAND:
            return forwarder_rand;
        case OSSL_OP_DECODER:
            return forwarder_decoders;
        case OSSL_OP_KEYMGMT:
            return forwarder_keymgmt;
        default:
            return nullptr;
    }
}

// OpenSSL runs this during the load, so `forwarding_provider_context` must be set by then. The
// table lists no teardown function, so unloading the provider does not release that handle. It is
// static because OpenSSL uses the pointer after this returns.
template <bool DecodersOnly>
int init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void** provctx) {
    static const OSSL_DISPATCH dispatch[] = {
        entry(OSSL_FUNC_PROVIDER_QUERY_OPERATION, query<DecodersOnly>), {0, nullptr}};
    *out = dispatch;
    *provctx = forwarding_provider_context;
    return 1;
}

// A library context with the built-in provider loaded (and "default" beside the decoders-only
// one); `provider_context` is the module's provider-context handle. Freeing the context alone
// would leave the loads' references behind: the providers are unloaded first.
class ForwardingLibraryContext {
  public:
    ForwardingLibraryContext(void* provider_context, bool decoders_only)
        : libctx_(OSSL_LIB_CTX_new()) {
        // Must come before the load below, where `init` reads it. A later instance overwrites the
        // global, but providers already loaded keep the value they received.
        forwarding_provider_context = provider_context;
        const char* name = decoders_only ? "kestrion-decoders" : "kestrion-forwarder";
        OSSL_PROVIDER_add_builtin(libctx_, name, decoders_only ? init<true> : init<false>);
        // OpenSSL tries the decoders of the provider loaded last first.
        if (decoders_only) default_ = OSSL_PROVIDER_load(libctx_, "default");
        // An explicit load turns off OpenSSL's automatic fallback to the default provider, so
        // without `decoders_only` this context offers just the forwarder's algorithms.
        forwarder_ = OSSL_PROVIDER_load(libctx_, name);
        // The default provider counts only when it was asked for: with `decoders_only` false, a
        // null `default_` is normal.
        loaded_ = forwarder_ != nullptr && (!decoders_only || default_ != nullptr);
    }
    // A copy would unload the same providers and free the same context a second time.
    ForwardingLibraryContext(const ForwardingLibraryContext&) = delete;
    ForwardingLibraryContext& operator=(const ForwardingLibraryContext&) = delete;
    // The null checks also cover a partial load, where `get` returned null but one provider still
    // has to be unloaded. Objects created from the context must be freed before this runs.
    ~ForwardingLibraryContext() {
        if (default_ != nullptr) OSSL_PROVIDER_unload(default_);
        if (forwarder_ != nullptr) OSSL_PROVIDER_unload(forwarder_);
        OSSL_LIB_CTX_free(libctx_);
    }

    // The context, or null when a provider did not load.
    OSSL_LIB_CTX* get() const { return loaded_ ? libctx_ : nullptr; }

  private:
    OSSL_LIB_CTX* libctx_;
    OSSL_PROVIDER* forwarder_ = nullptr;
    // Stays null unless `decoders_only` was requested and the load succeeded.
    OSSL_PROVIDER* default_ = nullptr;
    bool loaded_ = false;
};

}  // namespace kestrion_test
