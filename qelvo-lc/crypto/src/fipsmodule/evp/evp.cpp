/*
 * Implements public-key objects and the contexts that run operations on them, by dispatching
 * through two families of function tables. A key carries a reference count and an encoding table
 * that manages its data, while a context pairs a key or a bare type id with an operation table and
 * records which operation was started. Callers create a context, start an operation, then run it;
 * most run functions refuse a context whose recorded operation differs. The digest-sign and
 * digest-verify layer sits on top: it attaches such a context to a digest context and either
 * hashes first or hands the whole message to the method. Failures are mostly reported as 0 or null
 * with an entry on the error queue.
 */
#include <cassert>

#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/kem.hpp"
#include "qelvo_lc/pqdsa.hpp"
#include "qelvo_lc/rsa.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Labels passed with queued errors: functions on key objects report the first, and functions on
// contexts, operations and digest signing report the second.
constexpr const char kEvpFile[] = "crypto/fipsmodule/evp/evp";
constexpr const char kCtxFile[] = "crypto/fipsmodule/evp/evp_ctx";

// Key-encoding tables in the layer's order.
const EVP_PKEY_ASN1_METHOD* const kAsn1Methods[] = {
    &rsa_asn1_meth,     &rsa_pss_asn1_meth, &ec_asn1_meth,       &dsa_asn1_meth,
    &ed25519_asn1_meth, &x25519_asn1_meth,  &pqdsa_asn1_meth,    &kem_asn1_meth,
    &hmac_asn1_meth,    &dh_asn1_meth,      &ed25519ph_asn1_meth};

// Linear scan by pkey_id, first match wins. Null means the type cannot be held by a key object;
// the caller queues the error.
const EVP_PKEY_ASN1_METHOD* find_asn1_method(int type) {
    for (const EVP_PKEY_ASN1_METHOD* method : kAsn1Methods)
        if (method->pkey_id == type) return method;
    return nullptr;
}

// Key-operation tables, searched in the order the layer fixes: the built-in list, then the
// extra list (X25519, DH, DSA).
const EVP_PKEY_METHOD* find_pkey_method(int type) {
    // HKDF is listed here but not in kAsn1Methods, so having an operation table does not imply
    // that a key object of that type can be made. A new algorithm may need an entry in both
    // places.
    const EVP_PKEY_METHOD* const methods[] = {
        EVP_PKEY_rsa_pkey_meth(),  EVP_PKEY_rsa_pss_pkey_meth(), EVP_PKEY_ec_pkey_meth(),
        EVP_PKEY_hkdf_pkey_meth(), EVP_PKEY_hmac_pkey_meth(),    EVP_PKEY_ed25519_pkey_meth(),
        EVP_PKEY_kem_pkey_meth(),  EVP_PKEY_pqdsa_pkey_meth(),   EVP_PKEY_ed25519ph_pkey_meth()};
    for (const EVP_PKEY_METHOD* method : methods)
        if (method->pkey_id == type) return method;
    const EVP_PKEY_METHOD* const extra[] = {&x25519_pkey_meth, &dh_pkey_meth, &dsa_pkey_meth};
    for (const EVP_PKEY_METHOD* method : extra)
        if (method->pkey_id == type) return method;
    return nullptr;
}

// Releases the algorithm-specific data through the key's current table and marks the key untyped.
// The table pointer itself stays in place, so a caller that changes type must set ameth
// afterwards, as evp_pkey_set_method does.
void free_algorithm_key(EVP_PKEY* pkey) {
    if (pkey->ameth != nullptr && pkey->ameth->pkey_free != nullptr) pkey->ameth->pkey_free(pkey);
    pkey->pkey = nullptr;
    pkey->type = 0;
}

// Shared constructor behind EVP_PKEY_CTX_new, which passes a key and -1, and EVP_PKEY_CTX_new_id,
// which passes a type and no key. The new context holds its own reference to the key, so the
// caller still has to free theirs.
EVP_PKEY_CTX* evp_pkey_ctx_new(EVP_PKEY* pkey, void* engine, int type) {
    // -1 means "take the type from the key", which needs a key that already has a table. This
    // failure returns null without queuing an error.
    if (type == -1) {
        if (pkey == nullptr || pkey->ameth == nullptr) return nullptr;
        type = pkey->ameth->pkey_id;
    }
    const EVP_PKEY_METHOD* method = find_pkey_method(type);
    if (method == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kCtxFile);
        ERR_add_error_dataf("algorithm %d", type);
        return nullptr;
    }
    auto* ctx = static_cast<EVP_PKEY_CTX*>(OPENSSL_zalloc(sizeof(EVP_PKEY_CTX)));
    if (ctx == nullptr) return nullptr;
    ctx->engine = engine;
    ctx->pmeth = method;
    // Set explicitly so that ctrl and run calls are refused until one of the init functions has
    // recorded an operation.
    ctx->operation = evp_op::none;
    if (pkey != nullptr) {
        EVP_PKEY_up_ref(pkey);
        ctx->pkey = pkey;
    }
    // The method's init runs last, so it sees the key and table in place. If it fails, the
    // method's cleanup is not called: only the key reference and the context memory are released
    // here, so an init must undo its own allocations before failing.
    if (method->init != nullptr && method->init(ctx) <= 0) {
        EVP_PKEY_free(ctx->pkey);
        OPENSSL_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Builds a typed key from raw bytes for both public constructors. Each failure after allocation
// frees the half-built key, so the caller gets either a complete key with one reference or null.
EVP_PKEY* new_raw_key(int type, const uint8_t* in, std::size_t len, bool is_private) {
    EVP_PKEY* pkey = EVP_PKEY_new();
    // The short circuit matters: EVP_PKEY_set_type accepts a null key as a mere support query and
    // would report success for it.
    if (pkey == nullptr || !EVP_PKEY_set_type(pkey, type)) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    const EVP_PKEY_ASN1_METHOD* method = pkey->ameth;
    // The conditional picks which setter to test, so a type that imports public keys but not
    // private ones is refused only for private input.
    if (is_private ? method->set_priv_raw == nullptr : method->set_pub_raw == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kEvpFile);
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    const int ok = is_private ? method->set_priv_raw(pkey, in, len, nullptr, 0)
                              : method->set_pub_raw(pkey, in, len);
    if (!ok) {
        EVP_PKEY_free(pkey);
        return nullptr;
    }
    return pkey;
}

}  // namespace

// The memory is zeroed, so a new key has type 0, no table and no data. The single reference
// belongs to the caller.
EVP_PKEY* EVP_PKEY_new() {
    auto* pkey = static_cast<EVP_PKEY*>(OPENSSL_zalloc(sizeof(EVP_PKEY)));
    if (pkey == nullptr) return nullptr;
    pkey->references = 1;
    return pkey;
}

// Drops one reference; the algorithm data and the object go away with the last one. Null is
// accepted, which lets error paths free a key that may not have been created.
void EVP_PKEY_free(EVP_PKEY* pkey) {
    if (pkey == nullptr || !CRYPTO_refcount_dec_and_test_zero(&pkey->references)) return;
    free_algorithm_key(pkey);
    OPENSSL_free(pkey);
}

// Requires a non-null key. The result is 1 in every case, so callers here ignore it.
int EVP_PKEY_up_ref(EVP_PKEY* pkey) {
    CRYPTO_refcount_inc(&pkey->references);
    return 1;
}

// The old data has to be released before ameth changes, because it must go through the table that
// created it rather than the new one.
void evp_pkey_set_method(EVP_PKEY* pkey, const EVP_PKEY_ASN1_METHOD* method) {
    free_algorithm_key(pkey);
    pkey->ameth = method;
    pkey->type = method->pkey_id;
}

// With a null key this just answers whether the type is supported. With a key it installs the
// matching table and leaves the key empty, ready for data.
int EVP_PKEY_set_type(EVP_PKEY* pkey, int type) {
    // Existing data is dropped before the lookup, so a key that held data loses it and falls back
    // to type 0 even when the requested type turns out to be unsupported.
    if (pkey != nullptr && pkey->pkey != nullptr) free_algorithm_key(pkey);
    const EVP_PKEY_ASN1_METHOD* method = find_asn1_method(type);
    if (method == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::unsupported_algorithm, kEvpFile);
        ERR_add_error_dataf("algorithm %d", type);
        return 0;
    }
    if (pkey != nullptr) evp_pkey_set_method(pkey, method);
    return 1;
}

// Returns the table itself rather than a copy. The caller must pass a non-null count and must not
// free the result.
const EVP_PKEY_ASN1_METHOD* const* QELVOLC_non_fips_pkey_evp_asn1_methods(std::size_t* count) {
    *count = sizeof kAsn1Methods / sizeof kAsn1Methods[0];
    return kAsn1Methods;
}

// Attaches an existing algorithm object to a key. The four types in the switch are delegated; for
// the rest the pointer is stored as it is and is later released through the table's pkey_free.
int EVP_PKEY_assign(EVP_PKEY* pkey, int type, void* key) {
    // RSA, DH, DSA and EC keys attach through their typed functions.
    switch (type) {
        case EVP_PKEY_DH:
            return EVP_PKEY_assign_DH(pkey, static_cast<DH*>(key));
        case EVP_PKEY_RSA:
            return EVP_PKEY_assign_RSA(pkey, static_cast<RSA*>(key));
        case EVP_PKEY_DSA:
            return EVP_PKEY_assign_DSA(pkey, static_cast<DSA*>(key));
        case EVP_PKEY_EC:
            return EVP_PKEY_assign_EC_KEY(pkey, static_cast<EC_KEY*>(key));
        default:
            break;
    }
    // The type has to be set before the pointer is stored, since setting it clears any data in the
    // key. If it fails, key has not been stored and remains the caller's.
    if (!EVP_PKEY_set_type(pkey, type)) return 0;
    pkey->pkey = key;
    // A null key object yields 0, although the type has been set by then.
    return key != nullptr;
}

// Gives 0 for a new key and for one whose data was released without a new type being set.
int EVP_PKEY_id(const EVP_PKEY* pkey) {
    return pkey->type;
}

// 0 stands for a null key, a key without a type and a type without this hook alike, so a caller
// cannot tell these apart from the result.
int EVP_PKEY_size(const EVP_PKEY* pkey) {
    if (pkey != nullptr && pkey->ameth != nullptr && pkey->ameth->pkey_size != nullptr)
        return pkey->ameth->pkey_size(pkey);
    return 0;
}

int EVP_PKEY_bits(const EVP_PKEY* pkey) {
    if (pkey != nullptr && pkey->ameth != nullptr && pkey->ameth->pkey_bits != nullptr)
        return pkey->ameth->pkey_bits(pkey);
    return 0;
}

// Types without parameters have no hook and report 0, meaning nothing is missing.
// EVP_PKEY_copy_parameters and EVP_PKEY_derive_set_peer depend on that reading.
int EVP_PKEY_missing_parameters(const EVP_PKEY* pkey) {
    if (pkey != nullptr && pkey->ameth != nullptr && pkey->ameth->param_missing != nullptr)
        return pkey->ameth->param_missing(pkey);
    return 0;
}

// Returns -1 for different types and -2 when the type has no parameter comparison; otherwise the
// method's own answer, where callers here read 1 as equal and 0 as different. Testing the result
// as a plain boolean would take the negative values for a match.
int EVP_PKEY_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (a->type != b->type) return -1;
    if (a->ameth != nullptr && a->ameth->param_cmp != nullptr) return a->ameth->param_cmp(a, b);
    return -2;
}

// Gives to the parameters of from, or confirms that it already has the same ones. Success
// therefore does not imply that anything was copied.
int EVP_PKEY_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from) {
    // An untyped target adopts the source's table first. For example, to with type 0 and an EC
    // source becomes an empty EC key, and the later steps then decide by the EC hooks whether its
    // parameters are missing.
    if (to->type == 0 && from->ameth != nullptr) {
        evp_pkey_set_method(to, from->ameth);
    } else if (to->type != from->type) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::different_key_types, kEvpFile);
        return 0;
    }
    if (EVP_PKEY_missing_parameters(from)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::missing_parameters, kEvpFile);
        return 0;
    }
    // A target that already has parameters is not overwritten. Only 1 counts as a match, so the -2
    // from a type without a comparison ends as different_parameters too.
    if (!EVP_PKEY_missing_parameters(to)) {
        if (EVP_PKEY_cmp_parameters(to, from) == 1) return 1;
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::different_parameters, kEvpFile);
        return 0;
    }
    if (from->ameth != nullptr && from->ameth->param_copy != nullptr)
        return from->ameth->param_copy(to, from);
    return 0;
}

EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* pkey, void* engine) {
    return evp_pkey_ctx_new(pkey, engine, -1);
}

EVP_PKEY_CTX* EVP_PKEY_CTX_new_id(int type, void* engine) {
    return evp_pkey_ctx_new(nullptr, engine, type);
}

// The method's cleanup runs while both keys are still attached, so it may use them. The context
// then gives up its references, and the keys live on if others hold them.
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx) {
    if (ctx == nullptr) return;
    if (ctx->pmeth != nullptr && ctx->pmeth->cleanup != nullptr) ctx->pmeth->cleanup(ctx);
    EVP_PKEY_free(ctx->pkey);
    EVP_PKEY_free(ctx->peerkey);
    OPENSSL_free(ctx);
}

// The duplicate shares the keys by reference and keeps the recorded operation, so it can run
// without another init call. Method-private state is left to the method's copy hook, and a method
// without one cannot be duplicated.
EVP_PKEY_CTX* EVP_PKEY_CTX_dup(EVP_PKEY_CTX* ctx) {
    if (ctx->pmeth == nullptr || ctx->pmeth->copy == nullptr) return nullptr;
    auto* ret = static_cast<EVP_PKEY_CTX*>(OPENSSL_zalloc(sizeof(EVP_PKEY_CTX)));
    if (ret == nullptr) return nullptr;
    ret->pmeth = ctx->pmeth;
    ret->engine = ctx->engine;
    ret->operation = ctx->operation;
    if (ctx->pkey != nullptr) {
        EVP_PKEY_up_ref(ctx->pkey);
        ret->pkey = ctx->pkey;
    }
    if (ctx->peerkey != nullptr) {
        EVP_PKEY_up_ref(ctx->peerkey);
        ret->peerkey = ctx->peerkey;
    }
    if (ctx->pmeth->copy(ret, ctx) <= 0) {
        // The method's copy cleans up after itself; only the references are ours to drop.
        ret->pmeth = nullptr;
        EVP_PKEY_CTX_free(ret);
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::failure_in_library, kCtxFile);
        return nullptr;
    }
    return ret;
}

// Gate for method-specific settings. It checks the key type, then that an operation has been
// started, then that the operation fits, and only afterwards calls the method, whose result is
// passed back unchanged.
int EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX* ctx, int key_type, int optype, int command, int p1, void* p2) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->ctrl == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::command_not_supported, kCtxFile);
        return 0;
    }
    // -1 for key_type accepts each method, as -1 for optype below accepts each started operation.
    if (key_type != -1 && ctx->pmeth->pkey_id != key_type) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    if (ctx->operation == evp_op::none) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_operation_set, kCtxFile);
        return 0;
    }
    // optype is a bit mask. With sign | verify, a context started for verify shares a bit and
    // passes, while one started for derive shares none and gets invalid_operation.
    if (optype != -1 && (ctx->operation & optype) == 0) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_operation, kCtxFile);
        return 0;
    }
    return ctx->pmeth->ctrl(ctx, command, p1, p2);
}

// Resolves the digest by name and forwards it as the control's pointer argument. A null name and
// an unknown name are treated the same, and the usual checks of EVP_PKEY_CTX_ctrl still apply.
int EVP_PKEY_CTX_md(EVP_PKEY_CTX* ctx, int optype, int command, const char* md_name) {
    const EVP_MD* md = md_name != nullptr ? EVP_get_digestbyname(md_name) : nullptr;
    if (md == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_digest_type, kCtxFile);
        return 0;
    }
    return EVP_PKEY_CTX_ctrl(ctx, -1, optype, command, 0, const_cast<EVP_MD*>(md));
}

// Just records the operation; no method hook runs. A peer key can be set once this has succeeded,
// because EVP_PKEY_derive_set_peer checks the recorded operation.
int EVP_PKEY_derive_init(EVP_PKEY_CTX* ctx) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->derive == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    ctx->operation = evp_op::derive;
    return 1;
}

// The slot is tested again before the operation, so a null context is caught before ctx->operation
// is read.
int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, uint8_t* key, std::size_t* key_len) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->derive == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    if (ctx->operation != evp_op::derive) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_initialized, kCtxFile);
        return 0;
    }
    return ctx->pmeth->derive(ctx, key, key_len);
}

int EVP_PKEY_keygen_init(EVP_PKEY_CTX* ctx) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->keygen == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    ctx->operation = evp_op::keygen;
    return 1;
}

// Generates into *out_pkey, creating the key when the caller passes a pointer to null. A key
// passed in by the caller is filled in place.
int EVP_PKEY_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** out_pkey) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->keygen == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    if (ctx->operation != evp_op::keygen) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_initialized, kCtxFile);
        return 0;
    }
    if (out_pkey == nullptr) return 0;
    if (*out_pkey == nullptr) {
        *out_pkey = EVP_PKEY_new();
        if (*out_pkey == nullptr) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::failure_in_library, kCtxFile);
            return 0;
        }
    }
    // On failure the key is freed and the pointer cleared whether it was created here or supplied,
    // so a caller must not go on using another copy of that pointer unless it holds a further
    // reference.
    if (!ctx->pmeth->keygen(ctx, *out_pkey)) {
        EVP_PKEY_free(*out_pkey);
        *out_pkey = nullptr;
        return 0;
    }
    return 1;
}

// Compares public parts with the same conventions as EVP_PKEY_cmp_parameters: -1 for different
// types, -2 for no comparison, otherwise the method's result.
int EVP_PKEY_cmp(const EVP_PKEY* a, const EVP_PKEY* b) {
    if (a->type != b->type) return -1;
    if (a->ameth != nullptr && a->ameth->pub_cmp != nullptr) return a->ameth->pub_cmp(a, b);
    return -2;
}

// The key must not be null, though it may be untyped. Buffer and length go to the method
// untouched, so the rules for both are the method's.
int EVP_PKEY_get_raw_public_key(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    if (pkey->ameth == nullptr || pkey->ameth->get_pub_raw == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kEvpFile);
        return 0;
    }
    return pkey->ameth->get_pub_raw(pkey, out, out_len);
}

int EVP_PKEY_get_raw_private_key(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len) {
    if (pkey->ameth == nullptr || pkey->ameth->get_priv_raw == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kEvpFile);
        return 0;
    }
    return pkey->ameth->get_priv_raw(pkey, out, out_len);
}

namespace {

// Starts `operation` on a context whose method has the slot it needs.
int start_operation(EVP_PKEY_CTX* ctx, bool has_slot, int (*init)(EVP_PKEY_CTX*), int operation) {
    if (ctx == nullptr || ctx->pmeth == nullptr || !has_slot) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    // The operation is recorded before the hook runs, so the hook can see it or issue controls
    // that need it. If the hook fails the context returns to none, and later run calls are
    // refused.
    ctx->operation = operation;
    if (init != nullptr && !init(ctx)) {
        ctx->operation = evp_op::none;
        return 0;
    }
    return 1;
}

// Turns a failed slot test into a queued error and passes the answer through; the context argument
// is not used.
bool has_slot(const EVP_PKEY_CTX*, bool present) {
    if (!present)
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
    return present;
}

bool ready_for(const EVP_PKEY_CTX* ctx, int operation) {
    if (ctx == nullptr || ctx->pmeth == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return false;
    }
    // Compared for equality, unlike the mask test in EVP_PKEY_CTX_ctrl: a context is started for
    // one operation at a time, and a new init call replaces it.
    if (ctx->operation != operation) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_initialized, kCtxFile);
        return false;
    }
    return true;
}

// Takes a pointer to member, so a single test serves each slot type: slot_present(ctx,
// &EVP_PKEY_METHOD::sign) reads ctx->pmeth->sign. A null context or table gives false, which
// spares callers their own null checks.
template <typename Slot>
bool slot_present(const EVP_PKEY_CTX* ctx, Slot EVP_PKEY_METHOD::*slot) {
    return ctx != nullptr && ctx->pmeth != nullptr && ctx->pmeth->*slot != nullptr;
}

// Starts `operation` on a method that needs no set-up of its own before `slot` runs.
template <typename Slot>
int start_for_slot(EVP_PKEY_CTX* ctx, Slot EVP_PKEY_METHOD::*slot, int operation) {
    return start_operation(ctx, slot_present(ctx, slot), nullptr, operation);
}

// The method has `slot` and the context was started for `operation`.
template <typename Slot>
bool can_run(const EVP_PKEY_CTX* ctx, Slot EVP_PKEY_METHOD::*slot, int operation) {
    // The slot test comes first and stops the chain, so a null context never reaches the operation
    // check and one failure queues one error.
    return has_slot(ctx, slot_present(ctx, slot)) && ready_for(ctx, operation);
}

}  // namespace

int EVP_PKEY_sign_init(EVP_PKEY_CTX* ctx) {
    // Either slot is enough to start signing, so success here does not promise that EVP_PKEY_sign
    // will work. A method with just sign_message starts here but is then usable through
    // EVP_DigestSign alone.
    const EVP_PKEY_METHOD* m = ctx != nullptr ? ctx->pmeth : nullptr;
    return start_operation(ctx, m != nullptr && (m->sign != nullptr || m->sign_message != nullptr),
                           m != nullptr ? m->sign_init : nullptr, evp_op::sign);
}

int EVP_PKEY_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* tbs,
                  std::size_t tbs_len) {
    if (!can_run(ctx, &EVP_PKEY_METHOD::sign, evp_op::sign)) return 0;
    return ctx->pmeth->sign(ctx, sig, sig_len, tbs, tbs_len);
}

int EVP_PKEY_verify_init(EVP_PKEY_CTX* ctx) {
    // Mirrors EVP_PKEY_sign_init: a method with only verify_message may start, yet EVP_PKEY_verify
    // will refuse it.
    const EVP_PKEY_METHOD* m = ctx != nullptr ? ctx->pmeth : nullptr;
    return start_operation(ctx,
                           m != nullptr && (m->verify != nullptr || m->verify_message != nullptr),
                           m != nullptr ? m->verify_init : nullptr, evp_op::verify);
}

int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len, const uint8_t* tbs,
                    std::size_t tbs_len) {
    if (!can_run(ctx, &EVP_PKEY_METHOD::verify, evp_op::verify)) return 0;
    return ctx->pmeth->verify(ctx, sig, sig_len, tbs, tbs_len);
}

int EVP_PKEY_verify_recover_init(EVP_PKEY_CTX* ctx) {
    return start_for_slot(ctx, &EVP_PKEY_METHOD::verify_recover, evp_op::verify_recover);
}

int EVP_PKEY_verify_recover(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len,
                            const uint8_t* sig, std::size_t sig_len) {
    if (!can_run(ctx, &EVP_PKEY_METHOD::verify_recover, evp_op::verify_recover)) return 0;
    return ctx->pmeth->verify_recover(ctx, out, out_len, sig, sig_len);
}

int EVP_PKEY_encrypt_init(EVP_PKEY_CTX* ctx) {
    return start_for_slot(ctx, &EVP_PKEY_METHOD::encrypt, evp_op::encrypt);
}

int EVP_PKEY_encrypt(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                     std::size_t in_len) {
    if (!can_run(ctx, &EVP_PKEY_METHOD::encrypt, evp_op::encrypt)) return 0;
    return ctx->pmeth->encrypt(ctx, out, out_len, in, in_len);
}

int EVP_PKEY_decrypt_init(EVP_PKEY_CTX* ctx) {
    return start_for_slot(ctx, &EVP_PKEY_METHOD::decrypt, evp_op::decrypt);
}

int EVP_PKEY_decrypt(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                     std::size_t in_len) {
    if (!can_run(ctx, &EVP_PKEY_METHOD::decrypt, evp_op::decrypt)) return 0;
    return ctx->pmeth->decrypt(ctx, out, out_len, in, in_len);
}

int EVP_PKEY_paramgen_init(EVP_PKEY_CTX* ctx) {
    return start_for_slot(ctx, &EVP_PKEY_METHOD::paramgen, evp_op::paramgen);
}

// Follows the same ownership rules as EVP_PKEY_keygen, including freeing a supplied key and
// clearing the pointer when generation fails.
int EVP_PKEY_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY** out_pkey) {
    if (!can_run(ctx, &EVP_PKEY_METHOD::paramgen, evp_op::paramgen)) return 0;
    if (out_pkey == nullptr) return 0;
    if (*out_pkey == nullptr) {
        *out_pkey = EVP_PKEY_new();
        if (*out_pkey == nullptr) {
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::failure_in_library, kCtxFile);
            return 0;
        }
    }
    if (!ctx->pmeth->paramgen(ctx, *out_pkey)) {
        EVP_PKEY_free(*out_pkey);
        *out_pkey = nullptr;
        return 0;
    }
    return 1;
}

// An unsupported command gives -2 here, whereas EVP_PKEY_CTX_ctrl gives 0, so callers must test
// for a positive result and not for non-zero.
int EVP_PKEY_CTX_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->ctrl_str == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::command_not_supported, kCtxFile);
        return -2;
    }
    return ctx->pmeth->ctrl_str(ctx, name, value);
}

// Needs no init call: the recorded operation is not consulted, just the slot. The method's result
// is reduced to 0 or 1.
int EVP_PKEY_encapsulate(EVP_PKEY_CTX* ctx, uint8_t* ciphertext, std::size_t* ciphertext_len,
                         uint8_t* shared_secret, std::size_t* shared_secret_len) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->encapsulate == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    return ctx->pmeth->encapsulate(ctx, ciphertext, ciphertext_len, shared_secret,
                                   shared_secret_len) != 0;
}

int EVP_PKEY_decapsulate(EVP_PKEY_CTX* ctx, uint8_t* shared_secret, std::size_t* shared_secret_len,
                         const uint8_t* ciphertext, std::size_t ciphertext_len) {
    if (ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->decapsulate == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    return ctx->pmeth->decapsulate(ctx, shared_secret, shared_secret_len, ciphertext,
                                   ciphertext_len) != 0;
}

namespace {

// Lets the digest context free and duplicate the key context attached to it through function
// pointers, without depending on the functions here by name.
const evp_md_pctx_ops kMdPkeyOps = {EVP_PKEY_CTX_free, EVP_PKEY_CTX_dup};

// A key context signs (verifies) digests when its method has the digest entry; ML-DSA keys,
// whose digest entry takes an external mu, sign whole messages here like Ed25519 keys.
bool uses_digest(const EVP_PKEY_CTX* pctx, int operation) {
    const EVP_PKEY_METHOD* m = pctx->pmeth;
    // Tested before the slots because this type may have a sign or verify entry and would
    // otherwise be taken for a digest signer.
    if (m->pkey_id == EVP_PKEY_PQDSA_TYPE) return false;
    return operation == evp_op::sign ? m->sign != nullptr : m->verify != nullptr;
}

// Prepares everything on a fresh key context and attaches it at the very end. Until then each
// failure frees that context, so ctx does not end up pointing at a dead one.
int digest_sign_verify_init(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* type,
                            void* engine, EVP_PKEY* pkey, int operation) {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(pkey, engine);
    if (pctx == nullptr) return 0;
    const bool digest = uses_digest(pctx, operation);
    const int started =
        operation == evp_op::sign ? EVP_PKEY_sign_init(pctx) : EVP_PKEY_verify_init(pctx);
    if (!started) {
        EVP_PKEY_CTX_free(pctx);
        return 0;
    }
    // Whole-message signers hash inside: a digest here would be silently ignored.
    if (!digest && type != nullptr) {
        EVP_PKEY_CTX_free(pctx);
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_digest_type, kCtxFile);
        return 0;
    }
    if (digest && type == nullptr) {
        EVP_PKEY_CTX_free(pctx);
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_default_digest, kCtxFile);
        return 0;
    }
    // Has to follow the sign or verify init above, since the control call is refused while no
    // operation is recorded.
    if (digest && !EVP_PKEY_CTX_set_signature_md(pctx, type)) {
        EVP_PKEY_CTX_free(pctx);
        return 0;
    }
    // Earlier state in ctx is discarded only after the key context is fully set up, so a failure
    // before this point leaves ctx as it was. A failure in the digest init below does not: ctx has
    // been cleaned up by then.
    EVP_MD_CTX_cleanup(ctx);
    if (digest && !EVP_DigestInit_ex(ctx, type, nullptr)) {
        EVP_PKEY_CTX_free(pctx);
        return 0;
    }
    // From here ctx owns the key context. The pointer handed out through out_pctx is for setting
    // options; the caller must not free it.
    ctx->pctx = pctx;
    ctx->pctx_ops = &kMdPkeyOps;
    if (out_pctx != nullptr) *out_pctx = pctx;
    return 1;
}

bool has_pkey_ctx(const EVP_MD_CTX* ctx) {
    if (ctx->pctx != nullptr) return true;
    QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kCtxFile);
    return false;
}

// The pieces and the final of a digest-then-sign (or -verify) context; refused otherwise.
bool digest_allowed(const EVP_MD_CTX* ctx, int operation) {
    // The digest is null for whole-message signers, so piecewise update and final calls are
    // refused for them and they have to use the one-shot functions.
    if (ctx->pctx != nullptr && ctx->digest != nullptr && uses_digest(ctx->pctx, operation))
        return true;
    QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                       kCtxFile);
    return false;
}

// The digest so far, finished on a copy so `ctx` may take more data and sign again.
bool digest_so_far(const EVP_MD_CTX* ctx, uint8_t* out, unsigned* out_len) {
    // The temporary is initialised before the copy and cleaned up on both outcomes, so a failed
    // copy or final leaks nothing. ctx is const and keeps its running state.
    EVP_MD_CTX tmp;
    EVP_MD_CTX_init(&tmp);
    const bool ok = EVP_MD_CTX_copy_ex(&tmp, ctx) && EVP_DigestFinal_ex(&tmp, out, out_len);
    EVP_MD_CTX_cleanup(&tmp);
    return ok;
}

}  // namespace

int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* type, void* engine,
                       EVP_PKEY* pkey) {
    return digest_sign_verify_init(ctx, out_pctx, type, engine, pkey, evp_op::sign);
}

int EVP_DigestSignUpdate(EVP_MD_CTX* ctx, const void* data, std::size_t len) {
    if (!digest_allowed(ctx, evp_op::sign)) return 0;
    return EVP_DigestUpdate(ctx, data, len);
}

int EVP_DigestSignFinal(EVP_MD_CTX* ctx, uint8_t* sig, std::size_t* sig_len) {
    if (!digest_allowed(ctx, evp_op::sign)) return 0;
    // A null sig asks for the signature length. The digest is not computed; its size alone is
    // passed as the input length, so the query leaves the hash state untouched.
    if (sig == nullptr)
        return EVP_PKEY_sign(ctx->pctx, nullptr, sig_len, nullptr, EVP_MD_size(ctx->digest));
    uint8_t digest[EVP_MAX_MD_SIZE_BYTES];
    unsigned digest_len = 0;
    if (!digest_so_far(ctx, digest, &digest_len)) return 0;
    return EVP_PKEY_sign(ctx->pctx, sig, sig_len, digest, digest_len);
}

int EVP_DigestSign(EVP_MD_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* message,
                   std::size_t message_len) {
    if (!has_pkey_ctx(ctx)) return 0;
    // The message is added to whatever was fed before, and the final works on a copy. After an
    // update with "a", a one-shot call with "b" signs "ab", and a following call with "c" signs
    // "abc".
    if (uses_digest(ctx->pctx, evp_op::sign)) {
        // A size query does not take the data.
        if (sig != nullptr && !EVP_DigestSignUpdate(ctx, message, message_len)) return 0;
        return EVP_DigestSignFinal(ctx, sig, sig_len);
    }
    if (ctx->pctx->pmeth->sign_message == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    if (!ready_for(ctx->pctx, evp_op::sign)) return 0;
    return ctx->pctx->pmeth->sign_message(ctx->pctx, sig, sig_len, message, message_len);
}

int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* type, void* engine,
                         EVP_PKEY* pkey) {
    return digest_sign_verify_init(ctx, out_pctx, type, engine, pkey, evp_op::verify);
}

int EVP_DigestVerifyUpdate(EVP_MD_CTX* ctx, const void* data, std::size_t len) {
    if (!digest_allowed(ctx, evp_op::verify)) return 0;
    return EVP_DigestUpdate(ctx, data, len);
}

int EVP_DigestVerifyFinal(EVP_MD_CTX* ctx, const uint8_t* sig, std::size_t sig_len) {
    if (!digest_allowed(ctx, evp_op::verify)) return 0;
    uint8_t digest[EVP_MAX_MD_SIZE_BYTES];
    unsigned digest_len = 0;
    if (!digest_so_far(ctx, digest, &digest_len)) return 0;
    // Comparing with 1 turns negative method results into 0, so a caller testing for non-zero does
    // not mistake an error for a valid signature.
    return EVP_PKEY_verify(ctx->pctx, sig, sig_len, digest, digest_len) == 1;
}

int EVP_DigestVerify(EVP_MD_CTX* ctx, const uint8_t* sig, std::size_t sig_len,
                     const uint8_t* message, std::size_t message_len) {
    if (!has_pkey_ctx(ctx)) return 0;
    // Whole-message verifiers skip this branch and receive the message unhashed, together with the
    // signature, in a single call.
    if (uses_digest(ctx->pctx, evp_op::verify))
        return EVP_DigestVerifyUpdate(ctx, message, message_len) &&
               EVP_DigestVerifyFinal(ctx, sig, sig_len);
    if (ctx->pctx->pmeth->verify_message == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    if (!ready_for(ctx->pctx, evp_op::verify)) return 0;
    return ctx->pctx->pmeth->verify_message(ctx->pctx, sig, sig_len, message, message_len);
}

// Sets the other party's key for derive, encrypt or decrypt, so the matching init must come first.
// On success the context holds its own reference, except when the method reports 2 and keeps the
// peer in its own way.
int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer) {
    const EVP_PKEY_METHOD* m = ctx != nullptr ? ctx->pmeth : nullptr;
    if (m == nullptr || (m->derive == nullptr && m->encrypt == nullptr && m->decrypt == nullptr) ||
        m->ctrl == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_supported_for_this_keytype,
                           kCtxFile);
        return 0;
    }
    if (ctx->operation != evp_op::derive && ctx->operation != evp_op::encrypt &&
        ctx->operation != evp_op::decrypt) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::operation_not_initialized, kCtxFile);
        return 0;
    }
    if (peer == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kCtxFile);
        return 0;
    }
    // The method hears of the peer before and after it is stored, and may refuse either time;
    // 2 means it has taken the peer itself.
    const int asked = m->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 0, peer);
    if (asked <= 0) return 0;
    if (asked == 2) return 1;
    if (ctx->pkey == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::no_key_set, kCtxFile);
        return 0;
    }
    if (ctx->pkey->type != peer->type) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::different_key_types, kCtxFile);
        return 0;
    }
    // Keys on different curves do not agree; a type without parameters passes (-2).
    if (!EVP_PKEY_missing_parameters(peer) && EVP_PKEY_cmp_parameters(ctx->pkey, peer) == 0) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::different_parameters, kCtxFile);
        return 0;
    }
    // The previous peer is given up before the method's second answer, so a refusal leaves the
    // context with no peer at all rather than the old one.
    EVP_PKEY_free(ctx->peerkey);
    ctx->peerkey = peer;
    if (m->ctrl(ctx, EVP_PKEY_CTRL_PEER_KEY, 1, peer) <= 0) {
        // The pointer is cleared without a free because no reference has been taken yet; the
        // up_ref below happens only once the method has agreed. Taking it earlier would need a
        // matching free here.
        ctx->peerkey = nullptr;
        return 0;
    }
    EVP_PKEY_up_ref(peer);
    return 1;
}

namespace {

// Hands a big-number generation event to the context's key-generation callback.
int translate_gencb(int event, int count, BN_GENCB* cb) {
    auto* ctx = static_cast<EVP_PKEY_CTX*>(BN_GENCB_get_arg(cb));
    // The two values are stored before the callback runs, because the callback receives just the
    // context and reads the progress from it. Its return value goes back to the generator.
    ctx->keygen_info[0] = event;
    ctx->keygen_info[1] = count;
    return ctx->pkey_gencb(ctx);
}

}  // namespace

// The context is stored in cb as a bare pointer, so it must outlive the generation, and its
// pkey_gencb must be set because it is called without a check.
void evp_pkey_set_cb_translate(BN_GENCB* cb, EVP_PKEY_CTX* ctx) {
    BN_GENCB_set(cb, translate_gencb, ctx);
}

// The mask covers the three signature operations, so the digest can be set after any of their init
// calls but is refused on a context started for derive or keygen. The cast is needed because the
// control takes a non-const pointer.
int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
    return EVP_PKEY_CTX_ctrl(ctx, -1, evp_op::sign | evp_op::verify | evp_op::verify_recover,
                             EVP_PKEY_CTRL_MD, 0, const_cast<EVP_MD*>(md));
}

// The unnamed second parameter is ignored. The result is a new key owned by the caller, or null if
// the type is unknown, cannot import raw private keys or rejects the bytes.
EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, void*, const uint8_t* in, std::size_t len) {
    return new_raw_key(type, in, len, true);
}

EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, void*, const uint8_t* in, std::size_t len) {
    return new_raw_key(type, in, len, false);
}

}  // namespace qelvo_lc
