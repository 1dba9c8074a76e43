// The key-operation methods of RSA and RSA-PSS keys: signing, verification, recovery,
// encryption, decryption and their control commands.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "fipsmodule/rsa/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Keeps the settings of an RSA operation in an rsa_pkey_data behind ctx->data and runs signing,
// verification and encryption according to them. Settings arrive through the public setters or as
// strings through pkey_rsa_ctrl_str, and both end in pkey_rsa_ctrl, which refuses combinations
// that do not fit together. The padding mode should be set before the salt length, the OAEP digest
// and the label, since those commands check it. RSA and RSA-PSS keys have separate method tables
// filled from a common base, and PSS parameters in a key narrow what the commands accept.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_rsa";

// Per-context state, made by pkey_rsa_init, duplicated by pkey_rsa_copy and released by
// pkey_rsa_cleanup. The struct owns pub_exp, scratch and label; the digests are borrowed.
struct rsa_pkey_data {
    // Modulus size for key generation only; operations with an existing key use that key's size.
    int bits;
    // Null until it is set or a key is generated, at which point keygen fills in 65537.
    BIGNUM* pub_exp;
    int pad_mode;
    // Null means a raw operation in signing and verification. OAEP keeps its digest in this same
    // field.
    const EVP_MD* md;
    // Null means "same as md" for PSS, which mgf1_of resolves.
    const EVP_MD* mgf1_md;
    // Either a length in bytes from 0 up or one of the negative RSA_PSS_SALTLEN_ constants.
    int salt_len;
    // A value of -1 means the key sets no restriction. Zero could not serve as the mark, since it
    // is a valid minimum.
    int min_salt_len;
    // Holds EVP_PKEY_size bytes once scratch_of has made it.
    uint8_t* scratch;
    uint8_t* label;
    std::size_t label_len;
};

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

// Every output here is key-sized: a null buffer asks for that size, a shorter one is refused.
// Returns the call's answer when it ends here, -1 when the operation goes on.
int size_or_room(const uint8_t* out, std::size_t* out_len, std::size_t key_len) {
    // For a 2048-bit key key_len is 256: a null buffer stores 256 and returns 1, room for 255
    // returns 0 with an error, and room for 256 or more returns -1. Callers therefore return the
    // result when it is 0 or above.
    if (out == nullptr) {
        *out_len = key_len;
        return 1;
    }
    if (*out_len < key_len) {
        put(evp_reason::buffer_too_small);
        return 0;
    }
    return -1;
}

rsa_pkey_data* data_of(EVP_PKEY_CTX* ctx) {
    return static_cast<rsa_pkey_data*>(ctx->data);
}

// Asks the method table and not the key, so it also works for key generation, where the context
// may have no key.
bool is_pss(const EVP_PKEY_CTX* ctx) {
    return ctx->pmeth->pkey_id == EVP_PKEY_RSA_PSS;
}

RSA* rsa_of(const EVP_PKEY_CTX* ctx) {
    // Needs a context with a key; pkey_pss_init checks for one before it calls this.
    return static_cast<RSA*>(ctx->pkey->pkey);
}

// The output-sized buffer of the context, made on first need.
uint8_t* scratch_of(EVP_PKEY_CTX* ctx) {
    rsa_pkey_data* rctx = data_of(ctx);
    // The buffer is kept until cleanup and reused by later operations of the context. If the
    // allocation fails the result is null, which callers test before use.
    if (rctx->scratch == nullptr)
        rctx->scratch = static_cast<uint8_t*>(OPENSSL_malloc(EVP_PKEY_size(ctx->pkey)));
    return rctx->scratch;
}

int pkey_rsa_init(EVP_PKEY_CTX* ctx) {
    auto* rctx = static_cast<rsa_pkey_data*>(OPENSSL_zalloc(sizeof(rsa_pkey_data)));
    if (rctx == nullptr) return 0;
    rctx->bits = 2048;
    // An RSA-PSS context starts in PSS mode, and pkey_rsa_ctrl does not let it change to another
    // padding.
    rctx->pad_mode = is_pss(ctx) ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING;
    rctx->salt_len = RSA_PSS_SALTLEN_AUTO;
    rctx->min_salt_len = -1;
    ctx->data = rctx;
    return 1;
}

void pkey_rsa_cleanup(EVP_PKEY_CTX* ctx) {
    rsa_pkey_data* rctx = data_of(ctx);
    // The fields are read below, so a context without data has to leave early.
    if (rctx == nullptr) return;
    BN_free(rctx->pub_exp);
    OPENSSL_free(rctx->scratch);
    OPENSSL_free(rctx->label);
    OPENSSL_free(rctx);
    ctx->data = nullptr;
}

int pkey_rsa_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    // Starts from fresh defaults, so dst is valid for cleanup at any point of the copy. The
    // exponent and label are duplicated because each context frees its own. The scratch buffer is
    // not copied; dst makes one when it needs it.
    if (!pkey_rsa_init(dst)) return 0;
    rsa_pkey_data* d = data_of(dst);
    const rsa_pkey_data* s = data_of(src);
    d->bits = s->bits;
    // On failure pub_exp is null again and the cleanup releases the rest.
    if (s->pub_exp != nullptr && (d->pub_exp = BN_dup(s->pub_exp)) == nullptr) {
        pkey_rsa_cleanup(dst);
        return 0;
    }
    d->pad_mode = s->pad_mode;
    d->md = s->md;
    d->mgf1_md = s->mgf1_md;
    d->salt_len = s->salt_len;
    d->min_salt_len = s->min_salt_len;
    if (s->label != nullptr) {
        d->label = static_cast<uint8_t*>(OPENSSL_memdup(s->label, s->label_len));
        if (d->label == nullptr) {
            pkey_rsa_cleanup(dst);
            return 0;
        }
        // The length is stored only once the duplicate exists, so the two fields stay in step.
        d->label_len = s->label_len;
    }
    return 1;
}

// An RSA-PSS key's parameters restrict the operation from its start.
int pkey_pss_init(EVP_PKEY_CTX* ctx) {
    if (!is_pss(ctx) || ctx->pkey == nullptr || ctx->pkey->pkey == nullptr) return 0;
    const RSA* rsa = rsa_of(ctx);
    // A PSS key without parameters is unrestricted: min_salt_len stays -1 and the commands accept
    // other digests and salts.
    if (rsa->pss_params == nullptr) return 1;
    const EVP_MD* md = nullptr;
    const EVP_MD* mgf1_md = nullptr;
    int salt_len = 0;
    if (!RSASSA_PSS_PARAMS_get(rsa->pss_params, &md, &mgf1_md, &salt_len)) return 0;
    // The largest salt the modulus holds next to the digest (RFC 8017, 9.1.1).
    const long max_salt = static_cast<long>(RSA_size(rsa)) - (RSA_bits(rsa) % 8 == 1 ? 1 : 0) -
                          static_cast<long>(EVP_MD_size(md)) - 2;
    // With 2048 bits and SHA-256 the limit is 256 - 0 - 32 - 2 = 222. With 2049 bits RSA_size is
    // 257 but 1 is taken off, which again gives 222. The sum is signed, so a 512-bit key with
    // SHA-512 gives -2 and even an empty salt is refused.
    if (salt_len > max_salt) {
        put(evp_reason::invalid_pss_salt_len_for_key);
        return 0;
    }
    rsa_pkey_data* rctx = data_of(ctx);
    rctx->md = md;
    rctx->mgf1_md = mgf1_md;
    rctx->salt_len = salt_len;
    // From here on pkey_rsa_ctrl treats the key as restricted: the digests are fixed and the salt
    // may not be shorter than this.
    rctx->min_salt_len = salt_len;
    return 1;
}

const EVP_MD* mgf1_of(const rsa_pkey_data* rctx) {
    // PSS calls go through this so that an unset MGF1 digest follows md even when md changes
    // later.
    return rctx->mgf1_md != nullptr ? rctx->mgf1_md : rctx->md;
}

int pkey_rsa_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    rsa_pkey_data* rctx = data_of(ctx);
    // The default exponent is stored in the context, so it is reused by later key generations and
    // freed by cleanup.
    if (rctx->pub_exp == nullptr) {
        rctx->pub_exp = BN_new();
        if (rctx->pub_exp == nullptr || !BN_set_word(rctx->pub_exp, 65537)) return 0;
    }
    RSA* rsa = RSA_new();
    if (rsa == nullptr) return 0;
    BN_GENCB* cb = nullptr;
    // Progress callbacks are optional; without one cb stays null and is passed on like that.
    if (ctx->pkey_gencb != nullptr) {
        cb = BN_GENCB_new();
        if (cb == nullptr) {
            RSA_free(rsa);
            return 0;
        }
        evp_pkey_set_cb_translate(cb, ctx);
    }
    bool ok = RSA_generate_key_ex(rsa, rctx->bits, rctx->pub_exp, cb);
    if (ok && is_pss(ctx)) {
        // An unset MGF1 digest means the signature digest here, as in every PSS operation.
        ok = RSASSA_PSS_PARAMS_create(rctx->md, mgf1_of(rctx), rctx->salt_len, &rsa->pss_params);
        if (ok) {
            // The PSS method is attached by hand, because EVP_PKEY_assign_RSA would make this a
            // plain RSA key.
            evp_pkey_set_method(pkey, &rsa_pss_asn1_meth);
            pkey->pkey = rsa;
        }
    } else if (ok) {
        EVP_PKEY_assign_RSA(pkey, rsa);
    }
    BN_GENCB_free(cb);
    // On success pkey owns rsa, so it is freed only when generation or the parameters failed.
    if (!ok) RSA_free(rsa);
    return ok;
}

int pkey_rsa_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* tbs,
                  std::size_t tbs_len) {
    const rsa_pkey_data* rctx = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    const std::size_t key_len = EVP_PKEY_size(ctx->pkey);
    if (const int done = size_or_room(sig, sig_len, key_len); done >= 0) return done;
    // Without a digest the input is padded as it stands, with no DigestInfo around it.
    if (rctx->md == nullptr) {
        return RSA_sign_raw(rsa, sig_len, sig, *sig_len, tbs, tbs_len, rctx->pad_mode);
    }
    switch (rctx->pad_mode) {
        case RSA_PKCS1_PADDING: {
            // RSA_sign reports the length as an unsigned, so it goes through a local and is
            // widened into sig_len on success only.
            unsigned out_len = 0;
            if (!RSA_sign(EVP_MD_type(rctx->md), tbs, tbs_len, sig, &out_len, rsa)) return 0;
            *sig_len = out_len;
            return 1;
        }
        case RSA_PKCS1_PSS_PADDING:
            return RSA_sign_pss_mgf1(rsa, sig_len, sig, *sig_len, tbs, tbs_len, rctx->md,
                                     mgf1_of(rctx), rctx->salt_len);
        // The remaining padding modes cannot sign a digest; no error is pushed for them here.
        default:
            return 0;
    }
}

int pkey_rsa_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len, const uint8_t* tbs,
                    std::size_t tbs_len) {
    const rsa_pkey_data* rctx = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    // With a digest set the RSA library checks the padding and the hash itself; only the raw case
    // below recovers the block and compares it here.
    if (rctx->md != nullptr) {
        switch (rctx->pad_mode) {
            case RSA_PKCS1_PADDING:
                return RSA_verify(EVP_MD_type(rctx->md), tbs, tbs_len, sig, sig_len, rsa);
            case RSA_PKCS1_PSS_PADDING:
                return RSA_verify_pss_mgf1(rsa, tbs, tbs_len, rctx->md, mgf1_of(rctx),
                                           rctx->salt_len, sig, sig_len);
            default:
                return 0;
        }
    }
    const std::size_t key_len = EVP_PKEY_size(ctx->pkey);
    uint8_t* scratch = scratch_of(ctx);
    std::size_t out_len = 0;
    // The order of the terms matters: scratch is tested before it is written, and the lengths are
    // compared before the bytes, so the comparison does not read past the end of tbs.
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return scratch != nullptr &&
           RSA_verify_raw(rsa, &out_len, scratch, key_len, sig, sig_len, rctx->pad_mode) &&
           out_len == tbs_len && CRYPTO_memcmp(scratch, tbs, out_len) == 0;
}

int pkey_rsa_verify_recover(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len,
                            const uint8_t* sig, std::size_t sig_len) {
    const rsa_pkey_data* rctx = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    const std::size_t key_len = EVP_PKEY_size(ctx->pkey);
    if (const int done = size_or_room(out, out_len, key_len); done >= 0) return done;
    if (rctx->md == nullptr)
        return RSA_verify_raw(rsa, out_len, out, *out_len, sig, sig_len, rctx->pad_mode);
    // Only PKCS #1 v1.5 carries the hash in recoverable form; PSS holds just a value derived from
    // it.
    if (rctx->pad_mode != RSA_PKCS1_PADDING) return 0;

    // The DigestInfo prefix expected for the digest, around a block of zeros in its place.
    const std::size_t hash_len = EVP_MD_size(rctx->md);
    // The real hash is not known yet, so zeros of the same length stand in for it while the prefix
    // is built. They are left out of the comparison below.
    static const uint8_t kZeros[EVP_MAX_MD_SIZE_BYTES] = {0};
    uint8_t* asn1_prefix = nullptr;
    std::size_t asn1_prefix_len = 0;
    // Tells whether the prefix buffer was allocated for this call, and so whether it has to be
    // freed at the end.
    int is_alloced = 0;
    if (!RSA_add_pkcs1_prefix(&asn1_prefix, &asn1_prefix_len, &is_alloced, EVP_MD_type(rctx->md),
                              kZeros, hash_len))
        return 0;
    uint8_t* scratch = scratch_of(ctx);
    std::size_t rslen = 0;
    // For SHA-256 the DigestInfo is 19 bytes of prefix and 32 of hash. The recovered block must be
    // 51 bytes long, but only its first 19 are compared.
    int ok = scratch != nullptr &&
             RSA_verify_raw(rsa, &rslen, scratch, key_len, sig, sig_len, RSA_PKCS1_PADDING) &&
             rslen == asn1_prefix_len &&
             CRYPTO_memcmp(scratch, asn1_prefix, asn1_prefix_len - hash_len) == 0;
    if (ok) {
        // Copies the last hash_len bytes, for SHA-256 bytes 19 to 50 of the block. They fit,
        // because size_or_room has already demanded room for a whole key length.
        std::memcpy(out, scratch + rslen - hash_len, hash_len);
        *out_len = hash_len;
    }
    if (is_alloced) OPENSSL_free(asn1_prefix);
    return ok;
}

int pkey_rsa_encrypt(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                     std::size_t in_len) {
    const rsa_pkey_data* rctx = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    const std::size_t key_len = EVP_PKEY_size(ctx->pkey);
    if (const int done = size_or_room(out, out_len, key_len); done >= 0) return done;
    // OAEP is handled apart, since its digests and label live in this context and RSA_encrypt has
    // no arguments for them.
    if (rctx->pad_mode != RSA_PKCS1_OAEP_PADDING)
        return RSA_encrypt(rsa, out_len, out, *out_len, in, in_len, rctx->pad_mode);
    uint8_t* scratch = scratch_of(ctx);
    // The OAEP block is built to the full key length first, so the encryption itself must add no
    // padding.
    return scratch != nullptr &&
           RSA_padding_add_PKCS1_OAEP_mgf1(scratch, key_len, in, in_len, rctx->label,
                                           rctx->label_len, rctx->md, rctx->mgf1_md) &&
           RSA_encrypt(rsa, out_len, out, *out_len, scratch, key_len, RSA_NO_PADDING);
}

int pkey_rsa_decrypt(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                     std::size_t in_len) {
    const rsa_pkey_data* rctx = data_of(ctx);
    RSA* rsa = rsa_of(ctx);
    const std::size_t key_len = EVP_PKEY_size(ctx->pkey);
    // The room asked for is the key length, not that of the plaintext: with a 2048-bit key even a
    // 16-byte message needs a 256-byte buffer. The true length is stored by the decryption.
    if (const int done = size_or_room(out, out_len, key_len); done >= 0) return done;
    if (rctx->pad_mode != RSA_PKCS1_OAEP_PADDING)
        return RSA_decrypt(rsa, out_len, out, key_len, in, in_len, rctx->pad_mode);
    uint8_t* scratch = scratch_of(ctx);
    std::size_t plain_len = 0;
    // Reverses the encryption path: a raw decryption into scratch, then the OAEP check, which
    // writes the message to out. The label and digests must equal those used to encrypt.
    return scratch != nullptr &&
           RSA_decrypt(rsa, &plain_len, scratch, key_len, in, in_len, RSA_NO_PADDING) &&
           RSA_padding_check_PKCS1_OAEP_mgf1(out, out_len, key_len, scratch, plain_len, rctx->label,
                                             rctx->label_len, rctx->md, rctx->mgf1_md);
}

bool same_digest(const EVP_MD* a, const EVP_MD* b) {
    // Compares digest types and not pointers. Null equals nothing, not even null, so a restricted
    // key cannot have its digest cleared.
    return a != nullptr && b != nullptr && EVP_MD_type(a) == EVP_MD_type(b);
}

int pkey_rsa_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
    rsa_pkey_data* rctx = data_of(ctx);
    // Read once before the switch; it describes the mode before the command takes effect.
    const bool oaep = rctx->pad_mode == RSA_PKCS1_OAEP_PADDING;
    switch (type) {
        case EVP_PKEY_CTRL_MD: {
            const auto* md = static_cast<const EVP_MD*>(p2);
            // A digest and no padding exclude each other. The padding command enforces the same
            // rule from the other side, so the order of the two calls does not matter.
            if (md != nullptr && rctx->pad_mode == RSA_NO_PADDING) {
                put(evp_reason::invalid_oaep_parameters);
                return 0;
            }
            // A restricted RSA-PSS key keeps the digest of its parameters.
            if (is_pss(ctx) && rctx->min_salt_len != -1 && !same_digest(rctx->md, md)) {
                put(evp_reason::invalid_pss_md);
                return 0;
            }
            rctx->md = md;
            return 1;
        }
        case EVP_PKEY_CTRL_GET_MD:
            *static_cast<const EVP_MD**>(p2) = rctx->md;
            return 1;
        case EVP_PKEY_CTRL_RSA_PADDING: {
            const int pad = p1;
            const bool known = pad == RSA_PKCS1_PADDING || pad == RSA_NO_PADDING ||
                               pad == RSA_PKCS1_OAEP_PADDING || pad == RSA_PKCS1_PSS_PADDING;
            if (!known) {
                put(evp_reason::invalid_padding_mode);
                return 0;
            }
            // The counterpart of the check in EVP_PKEY_CTRL_MD: the digest has to be cleared
            // before padding is turned off.
            if (pad == RSA_NO_PADDING && rctx->md != nullptr) {
                put(evp_reason::invalid_oaep_parameters);
                put(evp_reason::invalid_padding_mode);
                return 0;
            }
            if (pad == RSA_PKCS1_PSS_PADDING) {
                // PSS is a signature padding, so the context must already be started for signing
                // or verification.
                if ((ctx->operation & (evp_op::sign | evp_op::verify)) == 0) {
                    put(evp_reason::invalid_padding_mode);
                    return 0;
                }
                // PSS cannot run without a digest, so SHA-1 is filled in when none was chosen; one
                // set before or after this command takes its place.
                if (rctx->md == nullptr) rctx->md = EVP_sha1();
            } else if (pad == RSA_PKCS1_OAEP_PADDING) {
                // OAEP needs an encryption or decryption context, and a PSS key may not be used
                // for it at all.
                if ((ctx->operation & (evp_op::encrypt | evp_op::decrypt)) == 0 || is_pss(ctx)) {
                    put(evp_reason::invalid_padding_mode);
                    return 0;
                }
                if (rctx->md == nullptr) rctx->md = EVP_sha1();
            } else if (is_pss(ctx)) {
                // Only PKCS #1 v1.5 and no padding get this far, and a PSS key accepts neither.
                put(evp_reason::invalid_padding_mode);
                return 0;
            }
            rctx->pad_mode = pad;
            return 1;
        }
        case EVP_PKEY_CTRL_GET_RSA_PADDING:
            *static_cast<int*>(p2) = rctx->pad_mode;
            return 1;
        case EVP_PKEY_CTRL_RSA_PSS_SALTLEN: {
            if (rctx->pad_mode != RSA_PKCS1_PSS_PADDING) {
                put(evp_reason::invalid_pss_saltlen);
                return 0;
            }
            // RSA_PSS_SALTLEN_AUTO is the lowest value accepted; anything below it fails without a
            // pushed error.
            if (p1 < RSA_PSS_SALTLEN_AUTO) return 0;
            if (rctx->min_salt_len != -1) {
                // For a minimum of 32, a length of 32 or 40 passes and 31 is refused. The digest
                // constant passes only if the digest has at least 32 bytes, and the automatic
                // setting passes in any case.
                const bool allowed =
                    p1 == RSA_PSS_SALTLEN_AUTO ||
                    (p1 == RSA_PSS_SALTLEN_DIGEST &&
                     static_cast<long>(EVP_MD_size(rctx->md)) >= rctx->min_salt_len) ||
                    (p1 >= 0 && p1 >= rctx->min_salt_len);
                if (!allowed) {
                    put(evp_reason::invalid_pss_saltlen);
                    return 0;
                }
            }
            rctx->salt_len = p1;
            return 1;
        }
        case EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN:
            if (rctx->pad_mode != RSA_PKCS1_PSS_PADDING) {
                put(evp_reason::invalid_pss_saltlen);
                return 0;
            }
            *static_cast<int*>(p2) = rctx->salt_len;
            return 1;
        case EVP_PKEY_CTRL_RSA_KEYGEN_BITS:
            // The floor for both callers: pkey_rsa_ctrl_str only demands a positive number, so
            // "255" gets through there and is refused here.
            if (p1 < 256) {
                put(evp_reason::invalid_keybits);
                return 0;
            }
            rctx->bits = p1;
            return 1;
        case EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP:
            if (p2 == nullptr) return 0;
            // The context takes over p2 and drops the exponent it had. A null p2 was refused
            // before this, so the old value survives that error.
            BN_free(rctx->pub_exp);
            rctx->pub_exp = static_cast<BIGNUM*>(p2);
            return 1;
        case EVP_PKEY_CTRL_RSA_OAEP_MD:
        case EVP_PKEY_CTRL_GET_RSA_OAEP_MD:
            // Reading and setting share the demand for OAEP padding and part below. The digest
            // lives in md, so setting it also replaces one chosen by EVP_PKEY_CTRL_MD.
            if (!oaep) {
                put(evp_reason::invalid_oaep_parameters);
                return 0;
            }
            if (type == EVP_PKEY_CTRL_GET_RSA_OAEP_MD)
                *static_cast<const EVP_MD**>(p2) = rctx->md;
            else
                rctx->md = static_cast<const EVP_MD*>(p2);
            return 1;
        case EVP_PKEY_CTRL_RSA_MGF1_MD:
        case EVP_PKEY_CTRL_GET_RSA_MGF1_MD: {
            // MGF1 is used by OAEP and PSS alone.
            if (!oaep && rctx->pad_mode != RSA_PKCS1_PSS_PADDING) {
                put(evp_reason::invalid_mgf1_md);
                return 0;
            }
            // The reader gets the digest in effect, so md is returned when no MGF1 digest was set.
            if (type == EVP_PKEY_CTRL_GET_RSA_MGF1_MD) {
                *static_cast<const EVP_MD**>(p2) = mgf1_of(rctx);
                return 1;
            }
            const auto* md = static_cast<const EVP_MD*>(p2);
            // A restricted key accepts only the MGF1 digest it already names.
            if (is_pss(ctx) && rctx->min_salt_len != -1 && !same_digest(rctx->mgf1_md, md)) {
                put(evp_reason::invalid_mgf1_md);
                return 0;
            }
            rctx->mgf1_md = md;
            return 1;
        }
        case EVP_PKEY_CTRL_RSA_OAEP_LABEL: {
            if (!oaep) {
                put(evp_reason::invalid_oaep_parameters);
                return 0;
            }
            const auto* label = static_cast<const CBS*>(p2);
            OPENSSL_free(rctx->label);
            // Takes ownership of the caller's buffer instead of copying it; the const is cast away
            // because the context will free it. The caller must have allocated it with the
            // OPENSSL_ allocator and must not free it after success.
            rctx->label = const_cast<uint8_t*>(CBS_data(label));
            rctx->label_len = CBS_len(label);
            return 1;
        }
        case EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL:
            if (!oaep) {
                put(evp_reason::invalid_oaep_parameters);
                return 0;
            }
            // The caller gets a view into the context's buffer, which ends with the next label or
            // the cleanup.
            CBS_init(static_cast<CBS*>(p2), rctx->label, rctx->label_len);
            return 1;
        default:
            put(evp_reason::command_not_supported);
            return 0;
    }
}

// A decimal number as the C library reads one: blanks, a sign and at least one digit; what
// follows the digits is ignored. False when no digit is read or the value leaves a long.
bool read_decimal(const char* value, long* out) {
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old ERANGE would make a good number look out of
    // range.
    errno = 0;
    const long v = std::strtol(value, &end, 10);
    // An end equal to the start means no digits were read: "abc" fails here, while "12abc" yields
    // 12.
    if (end == value || errno == ERANGE) return false;
    *out = v;
    return true;
}

// Translates a name and a text value into one of the typed setters. An unknown name gives -2, as
// do most values that cannot be parsed; otherwise the setter's own result is returned.
int pkey_rsa_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    if (value == nullptr) {
        put(evp_reason::value_missing);
        return 0;
    }
    if (std::strcmp(type, "rsa_padding_mode") == 0) {
        int pad;
        if (std::strcmp(value, "pkcs1") == 0) {
            pad = RSA_PKCS1_PADDING;
        } else if (std::strcmp(value, "none") == 0) {
            pad = RSA_NO_PADDING;
        } else if (std::strcmp(value, "oeap") == 0 || std::strcmp(value, "oaep") == 0) {
            pad = RSA_PKCS1_OAEP_PADDING;
        } else if (std::strcmp(value, "pss") == 0) {
            pad = RSA_PKCS1_PSS_PADDING;
        } else {
            put(evp_reason::unknown_padding_type);
            return -2;
        }
        return EVP_PKEY_CTX_set_rsa_padding(ctx, pad);
    }
    if (std::strcmp(type, "rsa_pss_saltlen") == 0) {
        long salt_len;
        if (std::strcmp(value, "digest") == 0) {
            salt_len = RSA_PSS_SALTLEN_DIGEST;
        } else if (!read_decimal(value, &salt_len) || salt_len < 0 || salt_len > INT_MAX) {
            put(evp_reason::no_parameters_set);
            return -2;
        }
        return EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(salt_len));
    }
    if (std::strcmp(type, "rsa_keygen_bits") == 0) {
        long bits;
        // Checked as a long before the cast, so a huge number is refused and not cut down to a
        // small one.
        if (!read_decimal(value, &bits) || bits <= 0 || bits > INT_MAX) {
            put(evp_reason::no_parameters_set);
            return -2;
        }
        return EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, static_cast<int>(bits));
    }
    if (std::strcmp(type, "rsa_keygen_pubexp") == 0) {
        BIGNUM* e = nullptr;
        // Accepts decimal, or hexadecimal after 0x, and allocates the number on the way.
        if (!BN_asc2bn(&e, value)) return -2;
        const int ret = EVP_PKEY_CTX_set_rsa_keygen_pubexp(ctx, e);
        // After success the context owns e; after a refusal it is still ours and has to be freed.
        if (ret <= 0) BN_free(e);
        return ret;
    }
    if (std::strcmp(type, "rsa_mgf1_md") == 0)
        return EVP_PKEY_CTX_md(ctx,
                               evp_op::sign | evp_op::verify | evp_op::verify_recover |
                                   evp_op::encrypt | evp_op::decrypt,
                               EVP_PKEY_CTRL_RSA_MGF1_MD, value);
    if (std::strcmp(type, "rsa_oaep_md") == 0)
        return EVP_PKEY_CTX_md(ctx, evp_op::encrypt | evp_op::decrypt, EVP_PKEY_CTRL_RSA_OAEP_MD,
                               value);
    if (std::strcmp(type, "rsa_oaep_label") == 0) {
        std::size_t len = 0;
        // The label is given in hexadecimal: "6162" becomes the two bytes 0x61 and 0x62.
        uint8_t* label = OPENSSL_hexstr2buf(value, &len);
        if (label == nullptr) return 0;
        // On success the context has taken the buffer, so only a refusal frees it here.
        if (!EVP_PKEY_CTX_set0_rsa_oaep_label(ctx, label, len)) {
            OPENSSL_free(label);
            return 0;
        }
        return 1;
    }
    return -2;
}

// Sets the slots that both key types share. It clears the table first, so it must run before the
// type's own slots are set.
void fill_common(EVP_PKEY_METHOD* m, int id) {
    std::memset(m, 0, sizeof *m);
    m->pkey_id = id;
    m->init = pkey_rsa_init;
    m->copy = pkey_rsa_copy;
    m->cleanup = pkey_rsa_cleanup;
    m->keygen = pkey_rsa_keygen;
    m->sign = pkey_rsa_sign;
    m->verify = pkey_rsa_verify;
    m->ctrl = pkey_rsa_ctrl;
    m->ctrl_str = pkey_rsa_ctrl_str;
}

// Each table has its own once flag, so asking for one does not build the other.
EVP_PKEY_METHOD rsa_pkey_meth;
CRYPTO_once_t rsa_pkey_meth_once = QELVO_LC_ONCE_INIT;
EVP_PKEY_METHOD rsa_pss_pkey_meth;
CRYPTO_once_t rsa_pss_pkey_meth_once = QELVO_LC_ONCE_INIT;

void EVP_PKEY_rsa_pkey_meth_init() {
    fill_common(&rsa_pkey_meth, EVP_PKEY_RSA);
    // These three slots are set for plain RSA only. They stay null in the PSS table, as such a key
    // is for signatures alone.
    rsa_pkey_meth.verify_recover = pkey_rsa_verify_recover;
    rsa_pkey_meth.encrypt = pkey_rsa_encrypt;
    rsa_pkey_meth.decrypt = pkey_rsa_decrypt;
}

void EVP_PKEY_rsa_pss_pkey_meth_init() {
    fill_common(&rsa_pss_pkey_meth, EVP_PKEY_RSA_PSS);
    // Signing and verification with a PSS key load the key's parameters first, before commands can
    // change the settings.
    rsa_pss_pkey_meth.sign_init = pkey_pss_init;
    rsa_pss_pkey_meth.verify_init = pkey_pss_init;
}

// A null context or one without a method counts as RSA here, which leaves the verdict on it to
// EVP_PKEY_CTX_ctrl. Only a context known to be of another type is turned away.
bool is_rsa_context(const EVP_PKEY_CTX* ctx) {
    return ctx == nullptr || ctx->pmeth == nullptr || ctx->pmeth->pkey_id == EVP_PKEY_RSA ||
           ctx->pmeth->pkey_id == EVP_PKEY_RSA_PSS;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_rsa_pkey_meth() {
    CRYPTO_once(&rsa_pkey_meth_once, EVP_PKEY_rsa_pkey_meth_init);
    return &rsa_pkey_meth;
}

const EVP_PKEY_METHOD* EVP_PKEY_rsa_pss_pkey_meth() {
    CRYPTO_once(&rsa_pss_pkey_meth_once, EVP_PKEY_rsa_pss_pkey_meth_init);
    return &rsa_pss_pkey_meth;
}

int EVP_RSA_PKEY_CTX_ctrl(EVP_PKEY_CTX* ctx, int optype, int command, int p1, void* p2) {
    // Needed because the call below accepts any key type: the command numbers mean something only
    // to the RSA methods.
    if (!is_rsa_context(ctx)) {
        put(evp_reason::operation_not_supported_for_this_keytype);
        return 0;
    }
    // The -1 stands for any key type, which lets both RSA and RSA-PSS contexts through.
    return EVP_PKEY_CTX_ctrl(ctx, -1, optype, command, p1, p2);
}

int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int padding) {
    // The operation is left open with -1, as the valid ones depend on the padding; pkey_rsa_ctrl
    // checks them for PSS and OAEP.
    return EVP_RSA_PKEY_CTX_ctrl(ctx, -1, EVP_PKEY_CTRL_RSA_PADDING, padding, nullptr);
}

int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX* ctx, int salt_len) {
    return EVP_RSA_PKEY_CTX_ctrl(ctx, evp_op::sign | evp_op::verify, EVP_PKEY_CTRL_RSA_PSS_SALTLEN,
                                 salt_len, nullptr);
}

int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX* ctx, int bits) {
    return EVP_RSA_PKEY_CTX_ctrl(ctx, evp_op::keygen, EVP_PKEY_CTRL_RSA_KEYGEN_BITS, bits, nullptr);
}

// On success the context owns e and the caller must not free it; on failure it stays with the
// caller.
int EVP_PKEY_CTX_set_rsa_keygen_pubexp(EVP_PKEY_CTX* ctx, BIGNUM* e) {
    return EVP_RSA_PKEY_CTX_ctrl(ctx, evp_op::keygen, EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP, 0, e);
}

int EVP_PKEY_CTX_set0_rsa_oaep_label(EVP_PKEY_CTX* ctx, uint8_t* label, std::size_t label_len) {
    // Carries pointer and length through the single p2 argument. It may live on the stack, because
    // the command copies both fields out before it returns.
    CBS cbs;
    CBS_init(&cbs, label, label_len);
    // Names EVP_PKEY_RSA and not -1, so RSA-PSS contexts are excluded. As with the exponent, the
    // label changes owner only on success.
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_RSA, evp_op::encrypt | evp_op::decrypt,
                             EVP_PKEY_CTRL_RSA_OAEP_LABEL, 0, &cbs);
}

}  // namespace qelvo_lc
