// The key-operation method of DH keys: parameter and key generation, derivation of the shared
// secret, and their control commands.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "qelvo_lc/dh.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"

namespace qelvo_lc {

namespace {

constexpr const char kFile[] = "crypto/evp_extra/p_dh";

// Settings held by one context. pad affects derivation alone; the other two are read only when
// parameters are generated.
struct dh_pkey_data {
    int pad;
    int prime_len;
    int generator;
};

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

dh_pkey_data* data_of(EVP_PKEY_CTX* ctx) {
    return static_cast<dh_pkey_data*>(ctx->data);
}

// Zeroing leaves pad at 0, so derivation is unpadded unless asked otherwise. Parameter generation
// starts from a 2048-bit prime and generator 2.
int pkey_dh_init(EVP_PKEY_CTX* ctx) {
    auto* dctx = static_cast<dh_pkey_data*>(OPENSSL_zalloc(sizeof(dh_pkey_data)));
    if (dctx == nullptr) return 0;
    dctx->prime_len = 2048;
    dctx->generator = 2;
    ctx->data = dctx;
    return 1;
}

int pkey_dh_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    if (!pkey_dh_init(dst)) return 0;
    data_of(dst)->pad = data_of(src)->pad;
    return 1;
}

void pkey_dh_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

// Generates a fresh group into pkey. The DH belongs to this function until EVP_PKEY_assign_DH
// succeeds, so it is freed here only on failure.
int pkey_dh_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    const dh_pkey_data* dctx = data_of(ctx);
    DH* dh = DH_new();
    if (dh == nullptr) return 0;
    BN_GENCB* cb = nullptr;
    if (ctx->pkey_gencb != nullptr) {
        cb = BN_GENCB_new();
        if (cb == nullptr) {
            DH_free(dh);
            return 0;
        }
        // The callback wraps the context's own progress function and is needed only during
        // generation, so it is released on both outcomes below.
        evp_pkey_set_cb_translate(cb, ctx);
    }
    const bool ok = DH_generate_parameters_ex(dh, dctx->prime_len, dctx->generator, cb) &&
                    EVP_PKEY_assign_DH(pkey, dh);
    if (!ok) DH_free(dh);
    BN_GENCB_free(cb);
    return ok;
}

// Makes a key in the group of the context's key, which is copied and not shared.
int pkey_dh_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    // A key without parameters has no group to make a key in.
    if (ctx->pkey == nullptr) {
        put(evp_reason::no_parameters_set);
        return 0;
    }
    // An empty DH is attached first because dh_param_copy fills a DH that is already there. That
    // keeps dh pointing at the object that receives the parameters, which must be in place before
    // DH_generate_key runs.
    DH* dh = DH_new();
    if (dh == nullptr || !EVP_PKEY_assign_DH(pkey, dh)) {
        DH_free(dh);
        return 0;
    }
    // From here the key object owns the DH.
    return EVP_PKEY_copy_parameters(pkey, ctx->pkey) && DH_generate_key(dh);
}

// Combines the context's key with the peer's public value. A null out only asks for the buffer
// size; otherwise *out_len is the capacity on entry and the number of bytes written on return.
int pkey_dh_derive(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len) {
    if (ctx->pkey == nullptr || ctx->peerkey == nullptr) {
        put(evp_reason::keys_not_set);
        return 0;
    }
    auto* dh = static_cast<DH*>(ctx->pkey->pkey);
    const auto* peer = static_cast<const DH*>(ctx->peerkey->pkey);
    // The peer needs only its public half, but a key holding parameters alone is not enough.
    if (dh == nullptr || peer == nullptr || peer->pub_key == nullptr) {
        put(evp_reason::keys_not_set);
        return 0;
    }
    // The size of the prime in bytes, for example 256 for a 2048-bit prime. The buffer must have
    // this room even if the secret turns out shorter.
    const std::size_t size = static_cast<std::size_t>(DH_size(dh));
    if (out == nullptr) {
        *out_len = size;
        return 1;
    }
    if (*out_len < size) {
        put(evp_reason::buffer_too_small);
        return 0;
    }
    // The unpadded form drops leading zero bytes, so with a 256-byte prime it may return 255 or
    // fewer. The padded form keeps the full length, which matters when both sides feed the secret
    // to a hash.
    const int ret = data_of(ctx)->pad ? DH_compute_key_padded(out, peer->pub_key, dh)
                                      : DH_compute_key(out, peer->pub_key, dh);
    // A negative result is tested before the conversion to size_t, which would turn it into a huge
    // length.
    if (ret < 0) return 0;
    *out_len = static_cast<std::size_t>(ret);
    return 1;
}

// Returns 1 when the command is applied, -2 when a value is out of range and 0 for an unknown
// command. A refused value leaves the earlier setting in place.
int pkey_dh_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void*) {
    dh_pkey_data* dctx = data_of(ctx);
    switch (type) {
        case EVP_PKEY_CTRL_PEER_KEY:
            // The generic layer holds the peer key itself.
            return 1;
        case EVP_PKEY_CTRL_DH_PAD:
            dctx->pad = p1;
            return 1;
        case EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN:
            if (p1 < 256) return -2;
            dctx->prime_len = p1;
            return 1;
        case EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR:
            if (p1 < 2) return -2;
            dctx->generator = p1;
            return 1;
        default:
            put(evp_reason::command_not_supported);
            return 0;
    }
}

// Text form of the control commands. An unknown name gives -2 without queuing an error, while a
// value that is not a usable number gives 0 with one.
int pkey_dh_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    int (*setter)(EVP_PKEY_CTX*, int) = nullptr;
    if (std::strcmp(type, "dh_paramgen_prime_len") == 0)
        setter = EVP_PKEY_CTX_set_dh_paramgen_prime_len;
    else if (std::strcmp(type, "dh_paramgen_generator") == 0)
        setter = EVP_PKEY_CTX_set_dh_paramgen_generator;
    else if (std::strcmp(type, "dh_pad") == 0)
        setter = EVP_PKEY_CTX_set_dh_pad;
    else
        return -2;
    char* end = nullptr;
    // strtol sets errno on overflow but does not reset it on success, so a stale ERANGE would
    // otherwise reject a good number.
    errno = 0;
    const long v = value != nullptr ? std::strtol(value, &end, 10) : 0;
    if (value == nullptr || end == value || errno == ERANGE || v < 0 || v > INT_MAX) {
        put(evp_reason::invalid_operation);
        return 0;
    }
    // Range limits are left to pkey_dh_ctrl: "100" passes the parsing above as a prime length and
    // is refused there, since it is below 256.
    return setter(ctx, static_cast<int>(v));
}

}  // namespace

// Slots not assigned here stay null from the value initialization; signing and verification are
// among them.
const EVP_PKEY_METHOD dh_pkey_meth = [] {
    EVP_PKEY_METHOD m{};
    m.pkey_id = EVP_PKEY_DH;
    m.init = pkey_dh_init;
    m.copy = pkey_dh_copy;
    m.cleanup = pkey_dh_cleanup;
    m.keygen = pkey_dh_keygen;
    m.derive = pkey_dh_derive;
    m.paramgen = pkey_dh_paramgen;
    m.ctrl = pkey_dh_ctrl;
    m.ctrl_str = pkey_dh_ctrl_str;
    return m;
}();

// Valid for a context set up for derivation; the two setters after it are tied to parameter
// generation instead.
int EVP_PKEY_CTX_set_dh_pad(EVP_PKEY_CTX* ctx, int pad) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, evp_op::derive, EVP_PKEY_CTRL_DH_PAD, pad, nullptr);
}

int EVP_PKEY_CTX_set_dh_paramgen_prime_len(EVP_PKEY_CTX* ctx, int bits) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, evp_op::paramgen,
                             EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN, bits, nullptr);
}

int EVP_PKEY_CTX_set_dh_paramgen_generator(EVP_PKEY_CTX* ctx, int generator) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_DH, evp_op::paramgen,
                             EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR, generator, nullptr);
}

}  // namespace qelvo_lc
