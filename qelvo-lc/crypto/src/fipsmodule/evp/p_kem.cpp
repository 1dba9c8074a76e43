// The key-operation method of KEM keys: key generation (random or from a seed), encapsulation
// (random or from a seed) and decapsulation, with every argument check and length query, and
// the two entry points that choose a parameter set or build a key from a raw public key.
#include <cstring>

#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Fills one static method table with the KEM operations and hands it out through
// EVP_PKEY_kem_pkey_meth. An operation first settles its parameter set with resolve_kem, then
// checks pointers and lengths, then fetches the key if it needs one, and last calls a function
// pointer of kem->method. Those functions receive bare pointers without lengths, so the size
// checks here are what keeps them inside the buffers. A context holds its state in ctx->data,
// which pkey_kem_init must have made before key generation or EVP_PKEY_CTX_kem_set_params can
// work.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_kem";

struct KEM_PKEY_CTX {
    // Null after init, which means "use the set of the key". EVP_PKEY_CTX_kem_set_params fills it,
    // and cleanup frees only the struct, so the set is borrowed.
    const KEM* kem;
};

void put(int library, int reason, unsigned line) {
    ERR_put_error(library, 0, reason, kFile, line);
}
// A macro, so that __LINE__ expands at the failing check and not inside put.
#define QELVO_LC_KEM_ERROR(lib, reason) put((lib), (reason), __LINE__)

// The parameter set of an operation: the context's own, else that of its key.
const KEM* resolve_kem(const EVP_PKEY_CTX* ctx) {
    const auto* kctx = static_cast<const KEM_PKEY_CTX*>(ctx->data);
    // The context's own set is looked at first; a zeroed KEM_PKEY_CTX falls through to the key.
    if (kctx != nullptr && kctx->kem != nullptr) return kctx->kem;
    if (ctx->pkey != nullptr && ctx->pkey->pkey != nullptr) {
        const KEM* kem = KEM_KEY_get0_kem(static_cast<const KEM_KEY*>(ctx->pkey->pkey));
        if (kem != nullptr) return kem;
    }
    QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::no_parameters_set);
    return nullptr;
}

// The context's KEM key, or null with the error pushed.
const KEM_KEY* context_key(const EVP_PKEY_CTX* ctx) {
    // The key pointer is untyped, so the type has to match before the cast below may be made.
    if (ctx->pkey == nullptr || ctx->pkey->pkey == nullptr ||
        ctx->pkey->type != EVP_PKEY_KEM_TYPE) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::operation_not_initialized);
        return nullptr;
    }
    return static_cast<const KEM_KEY*>(ctx->pkey->pkey);
}

int pkey_kem_init(EVP_PKEY_CTX* ctx) {
    // The memory must be zeroed: resolve_kem reads a non-null kem as a chosen parameter set.
    auto* kctx = static_cast<KEM_PKEY_CTX*>(OPENSSL_zalloc(sizeof(KEM_PKEY_CTX)));
    if (kctx == nullptr) return 0;
    ctx->data = kctx;
    return 1;
}

void pkey_kem_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    // Later checks of ctx->data then see null and not a dangling pointer.
    ctx->data = nullptr;
}

// The set a key-generation context is for; null with the error pushed.
const KEM* keygen_kem(const EVP_PKEY_CTX* ctx) {
    // Key generation insists on the method data, even where resolve_kem could do without it by
    // asking the key.
    if (ctx == nullptr || ctx->data == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::crypto, err_reason::passed_null_parameter);
        return nullptr;
    }
    return resolve_kem(ctx);
}

// A new key of the set filled by `generate`, given to pkey; 0 (nothing pushed) when any step
// fails.
template <typename Generate>
int generate_into(EVP_PKEY* pkey, const KEM* kem, Generate generate) {
    // The new key belongs to this function until EVP_PKEY_assign succeeds; from then on pkey owns
    // it, so it is freed on the failure paths only.
    KEM_KEY* key = KEM_KEY_new();
    // The order matters: generate writes straight into key->public_key and key->secret_key, so
    // KEM_KEY_init has to succeed first.
    if (key == nullptr || !KEM_KEY_init(key, kem) || !generate(key)) {
        KEM_KEY_free(key);
        return 0;
    }
    if (!EVP_PKEY_assign(pkey, EVP_PKEY_KEM_TYPE, key)) {
        KEM_KEY_free(key);
        return 0;
    }
    return 1;
}

int pkey_kem_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    const KEM* kem = keygen_kem(ctx);
    if (kem == nullptr) return 0;
    return generate_into(
        pkey, kem, [kem](KEM_KEY* k) { return kem->method->keygen(k->public_key, k->secret_key); });
}

// Works in two calls: with a null seed it stores the needed seed length and leaves pkey untouched,
// and with a seed of that length it generates the key.
int pkey_kem_keygen_deterministic(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, uint8_t* seed,
                                  std::size_t* seed_len) {
    const KEM* kem = keygen_kem(ctx);
    if (kem == nullptr) return 0;
    if (seed_len == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, err_reason::passed_null_parameter);
        return 0;
    }
    if (seed == nullptr) {
        *seed_len = kem->keygen_seed_len;
        return 1;
    }
    // The length must match exactly, because the generator gets the seed without its length. For a
    // keygen_seed_len of 64, both 63 and 65 are refused.
    if (*seed_len != kem->keygen_seed_len) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::invalid_seed_length);
        return 0;
    }
    return generate_into(pkey, kem, [kem, seed](KEM_KEY* k) {
        return kem->method->keygen_deterministic(k->public_key, k->secret_key, seed);
    });
}

// The public key to encapsulate to, or null with the error pushed.
const KEM_KEY* encaps_key(const EVP_PKEY_CTX* ctx) {
    const KEM_KEY* key = context_key(ctx);
    if (key == nullptr) return nullptr;
    // A KEM_KEY can exist without its public half, so a key of the right type is not enough.
    if (key->public_key == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::no_key_set);
        return nullptr;
    }
    return key;
}

// The lengths hold the room the caller offers, and more than needed is fine. For a set with a
// 1088-byte ciphertext and a 32-byte secret, 1088 and 40 pass while 1087 and 40 fail. Both
// pointers are read unchecked, so callers must test them for null first.
bool outputs_fit(const KEM* kem, const std::size_t* ciphertext_len,
                 const std::size_t* shared_secret_len) {
    if (*ciphertext_len < kem->ciphertext_len || *shared_secret_len < kem->shared_secret_len) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::buffer_too_small);
        return false;
    }
    return true;
}

// Both length arguments work in two directions: they bring in the room of the buffers and take
// back the sizes written. On failure they keep the caller's values.
int pkey_kem_encapsulate(EVP_PKEY_CTX* ctx, uint8_t* ciphertext, std::size_t* ciphertext_len,
                         uint8_t* shared_secret, std::size_t* shared_secret_len) {
    const KEM* kem = resolve_kem(ctx);
    if (kem == nullptr) return 0;
    if (ciphertext_len == nullptr || shared_secret_len == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, err_reason::passed_null_parameter);
        return 0;
    }
    // Two null buffers make a length query. It is answered before the key is fetched, so a context
    // with only a parameter set can ask.
    if (ciphertext == nullptr && shared_secret == nullptr) {
        *ciphertext_len = kem->ciphertext_len;
        *shared_secret_len = kem->shared_secret_len;
        return 1;
    }
    // Both being null was handled above, so here just one buffer is missing.
    if (ciphertext == nullptr || shared_secret == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::missing_parameters);
        return 0;
    }
    if (!outputs_fit(kem, ciphertext_len, shared_secret_len)) return 0;
    const KEM_KEY* key = encaps_key(ctx);
    if (key == nullptr) return 0;
    // The lengths are updated only after this call succeeds.
    if (!kem->method->encaps(ciphertext, shared_secret, key->public_key)) return 0;
    *ciphertext_len = kem->ciphertext_len;
    *shared_secret_len = kem->shared_secret_len;
    return 1;
}

// Follows pkey_kem_encapsulate, with the caller's seed as the source of randomness and a third
// length to report. The same key and seed therefore go to the same computation.
int pkey_kem_encapsulate_deterministic(EVP_PKEY_CTX* ctx, uint8_t* ciphertext,
                                       std::size_t* ciphertext_len, uint8_t* shared_secret,
                                       std::size_t* shared_secret_len, const uint8_t* seed,
                                       std::size_t* seed_len) {
    if (ctx == nullptr || ctx->data == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::crypto, err_reason::passed_null_parameter);
        return 0;
    }
    const KEM* kem = resolve_kem(ctx);
    if (kem == nullptr) return 0;
    if (seed_len == nullptr || shared_secret_len == nullptr || ciphertext_len == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, err_reason::passed_null_parameter);
        return 0;
    }
    if (ciphertext == nullptr && shared_secret == nullptr) {
        // A seed without output buffers is neither a clean query nor a complete call, so it is
        // refused and no length is written.
        if (seed != nullptr) {
            QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::missing_parameters);
            return 0;
        }
        *ciphertext_len = kem->ciphertext_len;
        *shared_secret_len = kem->shared_secret_len;
        *seed_len = kem->encaps_seed_len;
        return 1;
    }
    // At least one output is set here, so this is a real operation and needs both buffers and the
    // seed.
    if (ciphertext == nullptr || shared_secret == nullptr || seed == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::missing_parameters);
        return 0;
    }
    if (!outputs_fit(kem, ciphertext_len, shared_secret_len)) return 0;
    // The seed must have the exact length, unlike the outputs, for which a larger buffer is
    // accepted.
    if (*seed_len != kem->encaps_seed_len) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::invalid_seed_length);
        return 0;
    }
    const KEM_KEY* key = encaps_key(ctx);
    if (key == nullptr) return 0;
    if (!kem->method->encaps_deterministic(ciphertext, shared_secret, key->public_key, seed))
        return 0;
    *ciphertext_len = kem->ciphertext_len;
    *shared_secret_len = kem->shared_secret_len;
    return 1;
}

// The ciphertext length comes by value because it is input only; the secret's length is room on
// entry and size on return.
int pkey_kem_decapsulate(EVP_PKEY_CTX* ctx, uint8_t* shared_secret, std::size_t* shared_secret_len,
                         const uint8_t* ciphertext, std::size_t ciphertext_len) {
    const KEM* kem = resolve_kem(ctx);
    if (kem == nullptr) return 0;
    if (shared_secret_len == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, err_reason::passed_null_parameter);
        return 0;
    }
    // A null output alone makes the query here; the ciphertext and its length are not looked at.
    if (shared_secret == nullptr) {
        *shared_secret_len = kem->shared_secret_len;
        return 1;
    }
    // The ciphertext has to match exactly, since decaps is not told its length, while the secret's
    // buffer may be larger than needed.
    if (ciphertext_len != kem->ciphertext_len || *shared_secret_len < kem->shared_secret_len) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::invalid_buffer_size);
        return 0;
    }
    if (ciphertext == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, err_reason::passed_null_parameter);
        return 0;
    }
    const KEM_KEY* key = context_key(ctx);
    if (key == nullptr) return 0;
    // A key from EVP_PKEY_kem_new_raw_public_key is given only its public half, so it can
    // encapsulate but ends here.
    if (key->secret_key == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::no_key_set);
        return 0;
    }
    if (!kem->method->decaps(shared_secret, ciphertext, key->secret_key)) return 0;
    *shared_secret_len = kem->shared_secret_len;
    return 1;
}

// Shared by the whole process: written once under kem_pkey_meth_once and only read afterwards.
EVP_PKEY_METHOD kem_pkey_meth;
CRYPTO_once_t kem_pkey_meth_once = QELVO_LC_ONCE_INIT;

void EVP_PKEY_kem_pkey_meth_init() {
    // Slots not assigned below stay null.
    std::memset(&kem_pkey_meth, 0, sizeof kem_pkey_meth);
    kem_pkey_meth.pkey_id = EVP_PKEY_KEM_TYPE;
    kem_pkey_meth.init = pkey_kem_init;
    kem_pkey_meth.cleanup = pkey_kem_cleanup;
    kem_pkey_meth.keygen = pkey_kem_keygen;
    kem_pkey_meth.keygen_deterministic = pkey_kem_keygen_deterministic;
    kem_pkey_meth.encapsulate_deterministic = pkey_kem_encapsulate_deterministic;
    kem_pkey_meth.encapsulate = pkey_kem_encapsulate;
    kem_pkey_meth.decapsulate = pkey_kem_decapsulate;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_kem_pkey_meth() {
    // Concurrent first callers wait until the table is filled, so the returned pointer never shows
    // a half-built table. It points to static storage and must not be freed.
    CRYPTO_once(&kem_pkey_meth_once, EVP_PKEY_kem_pkey_meth_init);
    return &kem_pkey_meth;
}

int EVP_PKEY_CTX_kem_set_params(EVP_PKEY_CTX* ctx, int nid) {
    if (ctx == nullptr || ctx->data == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, err_reason::passed_null_parameter);
        return 0;
    }
    // The method data of another key type is no KEM_PKEY_CTX: writing into it would corrupt it.
    if (ctx->pmeth == nullptr || ctx->pmeth->pkey_id != EVP_PKEY_KEM_TYPE) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype);
        return 0;
    }
    // A context made from a key always uses the key's parameter set.
    if (ctx->pkey != nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::invalid_operation);
        return 0;
    }
    // The lookup comes before the store, so an unknown nid leaves an earlier choice in place.
    const KEM* kem = KEM_find_kem_by_nid(nid);
    if (kem == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::unsupported_algorithm);
        return 0;
    }
    static_cast<KEM_PKEY_CTX*>(ctx->data)->kem = kem;
    return 1;
}

// Returns a new EVP_PKEY that the caller owns, or null; what was built up to a failure is
// released.
EVP_PKEY* EVP_PKEY_kem_new_raw_public_key(int nid, const uint8_t* in, std::size_t len) {
    if (in == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, err_reason::passed_null_parameter);
        return nullptr;
    }
    EVP_PKEY* pkey = EVP_PKEY_new();
    if (pkey == nullptr) return nullptr;
    const KEM* kem = KEM_find_kem_by_nid(nid);
    if (kem == nullptr) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::unsupported_algorithm);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    // The method is set before the key is attached. Once pkey->pkey holds the key, the failure
    // paths free only pkey, and the key goes with it.
    evp_pkey_set_method(pkey, &kem_asn1_meth);
    KEM_KEY* key = KEM_KEY_new();
    if (key == nullptr) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    key->kem = kem;
    pkey->pkey = key;
    // KEM_KEY_set_raw_public_key gets no length, so a wrong size has to be caught before it reads
    // from the input.
    if (len != kem->public_key_len) {
        QELVO_LC_KEM_ERROR(err_lib::evp, evp_reason::invalid_buffer_size);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    // The contents are checked by the encapsulation itself.
    if (!KEM_KEY_set_raw_public_key(key, in)) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

}  // namespace qelvo_lc
