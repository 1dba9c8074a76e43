// The key-operation method of DSA keys: parameter and key generation, signing and verification
// of digests, and their control commands.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qelvo_lc/dsa.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/p_dsa";

// Settings held by one context. The paramgen fields serve parameter generation; sign_md, when set,
// fixes the digest length that signing and verification accept.
struct dsa_pkey_data {
    int paramgen_bits;
    int paramgen_q_bits;
    const EVP_MD* paramgen_md;
    const EVP_MD* sign_md;
};

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

// Reported under the general crypto library, not the evp library that put uses.
void null_argument() {
    QELVO_LC_PUT_ERROR(err_lib::crypto, err_reason::passed_null_parameter, kFile);
}

dsa_pkey_data* data_of(EVP_PKEY_CTX* ctx) {
    return static_cast<dsa_pkey_data*>(ctx->data);
}

// Defaults to a 2048-bit p and a 256-bit q; both digests start as null, meaning not chosen.
int pkey_dsa_init(EVP_PKEY_CTX* ctx) {
    auto* dctx = static_cast<dsa_pkey_data*>(OPENSSL_zalloc(sizeof(dsa_pkey_data)));
    if (dctx == nullptr) return 0;
    dctx->paramgen_bits = 2048;
    dctx->paramgen_q_bits = 256;
    ctx->data = dctx;
    return 1;
}

// Copies every setting, including the digest pointers, which both contexts then share.
int pkey_dsa_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    if (src->data == nullptr || !pkey_dsa_init(dst)) return 0;
    *data_of(dst) = *data_of(src);
    return 1;
}

void pkey_dsa_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

// Generates new domain parameters into pkey, which takes ownership of the DSA only if every step
// succeeds.
int pkey_dsa_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    const dsa_pkey_data* dctx = data_of(ctx);
    if (dctx == nullptr) {
        null_argument();
        return 0;
    }
    const EVP_MD* md = dctx->paramgen_md;
    // The q length is not passed to the generator; it acts only through the digest picked here, so
    // 256 leads to SHA-256. When a digest was set explicitly, paramgen_q_bits is not read at all.
    if (md == nullptr) {
        switch (dctx->paramgen_q_bits) {
            case 160:
                md = EVP_sha1();
                break;
            case 224:
                md = EVP_sha224();
                break;
            case 256:
                md = EVP_sha256();
                break;
            default:
                put(evp_reason::invalid_operation);
                return 0;
        }
    }
    BN_GENCB* cb = nullptr;
    if (ctx->pkey_gencb != nullptr) {
        cb = BN_GENCB_new();
        if (cb == nullptr) return 0;
        evp_pkey_set_cb_translate(cb, ctx);
    }
    DSA* dsa = DSA_new();
    // The checks run in order and stop at the first failure, so a failed result means pkey never
    // received dsa and it can be freed here.
    const bool ok = dsa != nullptr &&
                    dsa_internal_paramgen(dsa, static_cast<std::size_t>(dctx->paramgen_bits), md,
                                          nullptr, 0, nullptr, nullptr, cb) &&
                    EVP_PKEY_assign_DSA(pkey, dsa);
    if (!ok) DSA_free(dsa);
    BN_GENCB_free(cb);
    return ok;
}

// Makes a key from the parameters of the context's key. The new DSA is attached while still empty,
// then given the parameters, which have to be present before DSA_generate_key runs.
int pkey_dsa_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    if (ctx->pkey == nullptr) {
        null_argument();
        return 0;
    }
    DSA* dsa = DSA_new();
    if (dsa == nullptr || !EVP_PKEY_assign_DSA(pkey, dsa)) {
        DSA_free(dsa);
        return 0;
    }
    // From here the key object owns the DSA.
    return EVP_PKEY_copy_parameters(pkey, ctx->pkey) && DSA_generate_key(dsa);
}

// Shared entry check of signing and verification. It also confirms that the context data exists,
// which is why both can use data_of afterwards without a test of their own.
const DSA* context_dsa(EVP_PKEY_CTX* ctx) {
    if (ctx->pkey == nullptr || ctx->pkey->pkey == nullptr || ctx->data == nullptr) {
        null_argument();
        return nullptr;
    }
    return static_cast<const DSA*>(ctx->pkey->pkey);
}

// Without a chosen digest any length passes. With SHA-256 set, for example, only 32 bytes are
// accepted.
bool digest_length_ok(const dsa_pkey_data* dctx, std::size_t digest_len) {
    if (dctx->sign_md != nullptr && digest_len != EVP_MD_size(dctx->sign_md)) {
        put(evp_reason::invalid_parameters_encoding);
        return false;
    }
    return true;
}

// Signs a digest that is already computed and writes the signature as DER. A null sig only asks
// for the largest size; otherwise *sig_len is the capacity on entry and the actual length on
// return.
int pkey_dsa_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* tbs,
                  std::size_t tbs_len) {
    const DSA* dsa = context_dsa(ctx);
    if (dsa == nullptr) return 0;
    if (sig_len == nullptr) {
        null_argument();
        return 0;
    }
    // An upper bound, since DER integers vary in length. With a 256-bit q, r and s take up to 35
    // bytes each with their headers, which makes 72 with the outer header.
    const std::size_t max_len = static_cast<std::size_t>(DSA_size(dsa));
    if (sig == nullptr) {
        *sig_len = max_len;
        return 1;
    }
    // The encoding is copied whole: a buffer shorter than the largest one is refused.
    if (*sig_len < max_len) {
        put(evp_reason::buffer_too_small);
        return 0;
    }
    if (!digest_length_ok(data_of(ctx), tbs_len)) return 0;
    DSA_SIG* s = DSA_do_sign(tbs, tbs_len, dsa);
    CBB cbb;
    // Zeroed first so that CBB_cleanup below is valid even when signing fails and CBB_init is
    // never reached.
    CBB_zero(&cbb);
    uint8_t* der = nullptr;
    std::size_t der_len = 0;
    // tbs_len is just the starting capacity of the builder, which grows as needed. The final
    // length test guards the copy into sig, whose capacity was checked against max_len.
    const bool ok = s != nullptr && CBB_init(&cbb, tbs_len) && DSA_SIG_marshal(&cbb, s) &&
                    CBB_finish(&cbb, &der, &der_len) && der_len <= max_len;
    if (ok) {
        std::memcpy(sig, der, der_len);
        *sig_len = der_len;
    }
    CBB_cleanup(&cbb);
    // CBB_finish hands the finished buffer to this function, so it is released here; on earlier
    // failures der is still null.
    OPENSSL_free(der);
    DSA_SIG_free(s);
    return ok;
}

// Returns 1 only for a valid signature. A malformed encoding, a mismatch and an internal failure
// all give 0.
int pkey_dsa_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len, const uint8_t* tbs,
                    std::size_t tbs_len) {
    const DSA* dsa = context_dsa(ctx);
    if (dsa == nullptr) return 0;
    if (tbs == nullptr) {
        null_argument();
        return 0;
    }
    if (!digest_length_ok(data_of(ctx), tbs_len)) return 0;
    CBS cbs;
    CBS_init(&cbs, sig, sig_len);
    DSA_SIG* s = DSA_SIG_parse(&cbs);
    // Bytes left after the DER structure make the signature invalid. The comparison with 1 is
    // needed because DSA_do_verify can return a negative value on error, which would otherwise
    // count as true.
    const bool ok = s != nullptr && CBS_len(&cbs) == 0 && DSA_do_verify(tbs, tbs_len, s, dsa) == 1;
    DSA_SIG_free(s);
    return ok;
}

// Limits signing to a fixed list of digest numbers; parameter generation has a shorter list of its
// own in pkey_dsa_ctrl.
bool signing_digest(int nid) {
    static const int kNids[] = {64, 672, 673, 674, 675, 965, 966, 967, 968};
    for (int n : kNids)
        if (n == nid) return true;
    return false;
}

// Returns 1 on success. A size out of range gives -2 without queuing an error, while a digest off
// the list queues one and gives 0.
int pkey_dsa_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
    dsa_pkey_data* dctx = data_of(ctx);
    switch (type) {
        case EVP_PKEY_CTRL_MD: {
            const auto* md = static_cast<const EVP_MD*>(p2);
            if (md == nullptr) return 0;
            if (!signing_digest(EVP_MD_type(md))) {
                put(evp_reason::invalid_digest_type);
                return 0;
            }
            dctx->sign_md = md;
            return 1;
        }
        // Gives back null through p2, and still succeeds, when no signing digest was set.
        case EVP_PKEY_CTRL_GET_MD:
            if (p2 == nullptr) return 0;
            *static_cast<const EVP_MD**>(p2) = dctx->sign_md;
            return 1;
        // Peer keys belong to key agreement, which DSA does not do.
        case EVP_PKEY_CTRL_PEER_KEY:
            put(evp_reason::operation_not_supported_for_this_keytype);
            return -2;
        case EVP_PKEY_CTRL_DSA_PARAMGEN_BITS:
            if (p1 < 512) return -2;
            dctx->paramgen_bits = p1;
            return 1;
        case EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS:
            // These are the same three sizes that pkey_dsa_paramgen can map to a digest, so the
            // two lists must be kept in step.
            if (p1 != 160 && p1 != 224 && p1 != 256) return -2;
            dctx->paramgen_q_bits = p1;
            return 1;
        case EVP_PKEY_CTRL_DSA_PARAMGEN_MD: {
            const auto* md = static_cast<const EVP_MD*>(p2);
            if (md == nullptr) return 0;
            const int nid = EVP_MD_type(md);
            if (nid != 64 && nid != 672 && nid != 675) {
                put(evp_reason::invalid_digest_type);
                return 0;
            }
            dctx->paramgen_md = md;
            return 1;
        }
        default:
            put(evp_reason::command_not_supported);
            return 0;
    }
}

// A decimal of 0 to 2^31 - 1 as the C library reads one (digits first, the rest ignored).
bool read_bits(const char* value, int* out) {
    char* end = nullptr;
    // Cleared because strtol leaves errno alone on success, and an older ERANGE would look like an
    // overflow.
    errno = 0;
    const long v = std::strtol(value, &end, 10);
    // end equals value when no digit was read, as for an empty string. The INT_MAX test matters
    // where long is wider than int: 4294967296 would otherwise be cut to 0.
    if (end == value || errno == ERANGE || v < 0 || v > INT_MAX) return false;
    *out = static_cast<int>(v);
    return true;
}

// Text form of the parameter generation commands. An unknown name gives -2; a bad number or digest
// name gives 0 with an error queued.
int pkey_dsa_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    const bool bits = std::strcmp(type, "dsa_paramgen_bits") == 0;
    const bool q_bits = std::strcmp(type, "dsa_paramgen_q_bits") == 0;
    if (bits || q_bits) {
        int n = 0;
        if (value == nullptr || !read_bits(value, &n)) {
            put(evp_reason::invalid_operation);
            return 0;
        }
        // Parsing accepts any non-negative int, so limits are applied later: "256" for
        // dsa_paramgen_bits parses but is refused by pkey_dsa_ctrl as below 512, and the caller
        // sees 0.
        return bits ? EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, n)
                    : EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, n);
    }
    if (std::strcmp(type, "dsa_paramgen_md") == 0) {
        const EVP_MD* md = value != nullptr ? EVP_get_digestbyname(value) : nullptr;
        if (md == nullptr) {
            put(evp_reason::invalid_digest_type);
            return 0;
        }
        return EVP_PKEY_CTX_set_dsa_paramgen_md(ctx, md);
    }
    return -2;
}

}  // namespace

// Slots left unassigned stay null; derivation is one of them.
const EVP_PKEY_METHOD dsa_pkey_meth = [] {
    EVP_PKEY_METHOD m{};
    m.pkey_id = EVP_PKEY_DSA;
    m.init = pkey_dsa_init;
    m.copy = pkey_dsa_copy;
    m.cleanup = pkey_dsa_cleanup;
    m.keygen = pkey_dsa_keygen;
    m.sign = pkey_dsa_sign;
    m.verify = pkey_dsa_verify;
    m.paramgen = pkey_dsa_paramgen;
    m.ctrl = pkey_dsa_ctrl;
    m.ctrl_str = pkey_dsa_ctrl_str;
    return m;
}();

namespace {

// Folds every result other than 1 into 0, so the -2 for a bad size does not reach callers of the
// setters below. The DH setters, by contrast, return the control result unchanged.
int dsa_paramgen_ctrl(EVP_PKEY_CTX* ctx, int command, int p1, void* p2) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DSA, evp_op::paramgen, command, p1, p2) == 1;
}

}  // namespace

int EVP_PKEY_CTX_set_dsa_paramgen_bits(EVP_PKEY_CTX* ctx, int bits) {
    return dsa_paramgen_ctrl(ctx, EVP_PKEY_CTRL_DSA_PARAMGEN_BITS, bits, nullptr);
}

int EVP_PKEY_CTX_set_dsa_paramgen_q_bits(EVP_PKEY_CTX* ctx, int qbits) {
    return dsa_paramgen_ctrl(ctx, EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS, qbits, nullptr);
}

// The const is cast away only because the control interface takes a plain void pointer;
// pkey_dsa_ctrl restores it before use.
int EVP_PKEY_CTX_set_dsa_paramgen_md(EVP_PKEY_CTX* ctx, const EVP_MD* md) {
    return dsa_paramgen_ctrl(ctx, EVP_PKEY_CTRL_DSA_PARAMGEN_MD, 0, const_cast<EVP_MD*>(md));
}

}  // namespace qelvo_lc
