// Ed25519ph key operations: signing and verification of a SHA-512 digest, with the signing
// context (0 to 255 bytes) kept per operation context.
#include <cstring>

#include "qelvo_lc/curve25519.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Signs and verifies SHA-512 digests under Ed25519ph, mixing in an optional signing context. The
// context bytes live in a per-operation struct that init allocates, the control function fills,
// and sign and verify read. The public setter and getter at the end pass a ContextPair through the
// generic control entry to reach that struct. The signing context should be set before signing or
// verifying, and both sides need the same bytes for a signature to verify.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_ed25519ph";
constexpr int kSha512Type = 674;

// The pointer argument of the context commands: the bytes and their length.
struct ContextPair {
    const uint8_t* context;
    std::size_t context_len;
};

// The zeroed struct has context_len 0, so a context left alone signs with an empty signing
// context.
int pkey_ed25519ph_init(EVP_PKEY_CTX* ctx) {
    auto* data = static_cast<ED25519PH_PKEY_CTX*>(OPENSSL_zalloc(sizeof(ED25519PH_PKEY_CTX)));
    if (data == nullptr) return 0;
    ctx->data = data;
    return 1;
}

int pkey_ed25519ph_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    auto* data = static_cast<ED25519PH_PKEY_CTX*>(OPENSSL_zalloc(sizeof(ED25519PH_PKEY_CTX)));
    if (data == nullptr) return 0;
    const auto* from = static_cast<const ED25519PH_PKEY_CTX*>(src->data);
    if (from == nullptr) {
        // The layer drops a failed copy without its clean-up entry: release ours here.
        OPENSSL_free(data);
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    // Assigned after the last failure exit, so dst does not end up pointing at the freed struct.
    dst->data = data;
    // Copies the whole fixed array, whatever part of it is in use; context_len says how many bytes
    // count.
    std::memcpy(data->context, from->context, sizeof data->context);
    data->context_len = from->context_len;
    return 1;
}

void pkey_ed25519ph_cleanup(EVP_PKEY_CTX* ctx) {
    if (ctx->data == nullptr) return;
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

const ED25519_KEY* key_of(const EVP_PKEY_CTX* ctx) {
    return ctx->pkey != nullptr ? static_cast<const ED25519_KEY*>(ctx->pkey->pkey) : nullptr;
}

int pkey_ed25519ph_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len,
                        const uint8_t* digest, std::size_t digest_len) {
    const ED25519_KEY* key = key_of(ctx);
    // Comes before the size query, so a public-only key cannot ask for the length either.
    if (key == nullptr || !key->has_private) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::not_a_private_key, kFile);
        return 0;
    }
    if (sig == nullptr) {
        *sig_len = 64;
        return 1;
    }
    // A digest shorter than 64 bytes is refused here because the signing call takes no digest
    // length. An 80-byte input passes, and its last 16 bytes do not affect the signature.
    if (*sig_len < 64 || digest_len < 64) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::buffer_too_small, kFile);
        return 0;
    }
    const auto* data = static_cast<const ED25519PH_PKEY_CTX*>(ctx->data);
    // Signing needs the stored context bytes; the size query above does not, and so succeeds
    // without them.
    if (data == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    // The first 64 bytes are the SHA-512 digest; anything after them is ignored.
    if (!ED25519ph_sign_digest(sig, digest, key->key, data->context, data->context_len)) return 0;
    *sig_len = 64;
    return 1;
}

int pkey_ed25519ph_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len,
                          const uint8_t* digest, std::size_t digest_len) {
    const auto* data = static_cast<const ED25519PH_PKEY_CTX*>(ctx->data);
    if (data == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    const ED25519_KEY* key = key_of(ctx);
    // The checks run left to right, so ED25519ph_verify_digest is reached with a key, 64 signature
    // bytes and at least 64 digest bytes. A short digest counts as an invalid signature here,
    // whereas signing reports a small buffer.
    if (key == nullptr || sig_len != 64 || digest_len < 64 ||
        !ED25519ph_verify_digest(digest, sig, key->key + 32, data->context, data->context_len)) {
        QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::invalid_signature, kFile);
        return 0;
    }
    return 1;
}

// Handles the digest check and the two signing-context commands. The type of p2 depends on the
// command: a digest for EVP_PKEY_CTRL_MD, a ContextPair for the others.
int pkey_ed25519ph_ctrl(EVP_PKEY_CTX* ctx, int type, int, void* p2) {
    if (ctx == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    auto* data = static_cast<ED25519PH_PKEY_CTX*>(ctx->data);
    // For EVP_PKEY_CTRL_MD this pointer does not refer to a ContextPair, so it may be used in the
    // context commands alone.
    auto* pair = static_cast<ContextPair*>(p2);
    switch (type) {
        case EVP_PKEY_CTRL_MD:
            // Only SHA-512 makes an Ed25519ph digest; nothing needs storing.
            if (p2 != nullptr && EVP_MD_type(static_cast<const EVP_MD*>(p2)) == kSha512Type)
                return 1;
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::command_not_supported, kFile);
            return 0;
        case EVP_PKEY_CTRL_SIGNING_CONTEXT:
            if (pair == nullptr || data == nullptr) return 0;
            // Bounds the copy below. A length of 255 passes and 256 is refused, leaving the
            // previous context unchanged.
            if (pair->context_len > MAX_DOM2_CONTEXT_SIZE) return 0;
            // An empty context may come with a null pointer, which memcpy must not be given.
            // Setting length 0 clears an earlier context: its old bytes stay in the array but no
            // longer count.
            if (pair->context_len != 0)
                std::memcpy(data->context, pair->context, pair->context_len);
            data->context_len = pair->context_len;
            return 1;
        case EVP_PKEY_CTRL_GET_SIGNING_CONTEXT:
            if (pair == nullptr || data == nullptr) return 0;
            // An empty context is reported as null with length 0, not as a pointer to unused
            // bytes.
            if (data->context_len == 0) {
                pair->context = nullptr;
                pair->context_len = 0;
            } else {
                // Points into the operation context's own storage, so it lasts until that context
                // is cleaned up, and a later set command changes the bytes behind it.
                pair->context = data->context;
                pair->context_len = data->context_len;
            }
            return 1;
        default:
            QELVO_LC_PUT_ERROR(err_lib::evp, evp_reason::command_not_supported, kFile);
            return 0;
    }
}

EVP_PKEY_METHOD ed25519ph_pkey_meth;
CRYPTO_once_t ed25519ph_pkey_meth_once = QELVO_LC_ONCE_INIT;

// Zeroing first leaves operations such as keygen null in this table.
void EVP_PKEY_ed25519ph_pkey_meth_init() {
    std::memset(&ed25519ph_pkey_meth, 0, sizeof ed25519ph_pkey_meth);
    ed25519ph_pkey_meth.pkey_id = EVP_PKEY_ED25519PH;
    ed25519ph_pkey_meth.init = pkey_ed25519ph_init;
    ed25519ph_pkey_meth.copy = pkey_ed25519ph_copy;
    ed25519ph_pkey_meth.cleanup = pkey_ed25519ph_cleanup;
    ed25519ph_pkey_meth.sign = pkey_ed25519ph_sign;
    ed25519ph_pkey_meth.verify = pkey_ed25519ph_verify;
    ed25519ph_pkey_meth.ctrl = pkey_ed25519ph_ctrl;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_ed25519ph_pkey_meth() {
    CRYPTO_once(&ed25519ph_pkey_meth_once, EVP_PKEY_ed25519ph_pkey_meth_init);
    return &ed25519ph_pkey_meth;
}

// Replaces the whole signing context; a second call does not append. The control copies the bytes,
// so the caller's buffer may go away after the call.
int EVP_PKEY_CTX_set_signature_context(EVP_PKEY_CTX* ctx, const uint8_t* context,
                                       std::size_t context_len) {
    ContextPair pair{context, context_len};
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_ED25519PH, evp_op::sign | evp_op::verify,
                             EVP_PKEY_CTRL_SIGNING_CONTEXT, 0, &pair);
}

int EVP_PKEY_CTX_get0_signature_context(EVP_PKEY_CTX* ctx, const uint8_t** context,
                                        std::size_t* context_len) {
    ContextPair pair{nullptr, 0};
    const int ok = EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_ED25519PH, evp_op::sign | evp_op::verify,
                                     EVP_PKEY_CTRL_GET_SIGNING_CONTEXT, 0, &pair);
    // The outputs are written on success alone; otherwise the caller's variables keep their
    // values.
    if (ok == 1) {
        *context = pair.context;
        *context_len = pair.context_len;
    }
    return ok;
}

}  // namespace qelvo_lc
