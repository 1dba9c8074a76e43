// The key-operation method of EC keys: ECDSA over a digest, ECDH, key and parameter generation.
#include <cstring>

#include "qelvo_lc/ec.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/evp.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/obj.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

namespace {

// Supplies the functions the generic key layer calls for EC keys, gathered in one shared method
// table. Init gives a context its own ec_pkey_data, the control functions fill it in, and cleanup
// releases it. Generation reads the curve from that struct, while signing, verification and
// derivation take their keys from ctx->pkey and ctx->peerkey. A curve given as text is first
// turned into a numeric id and then sent through the same control as a curve given by number.
constexpr const char kFile[] = "crypto/fipsmodule/evp/p_ec";

// Both pointers are borrowed: copying a context duplicates them as they are, and cleanup frees the
// struct alone. The struct starts zeroed, so null means "not set yet".
struct ec_pkey_data {
    const EVP_MD* digest;
    const EC_GROUP* paramgen_group;
};

void put(int reason) {
    QELVO_LC_PUT_ERROR(err_lib::evp, reason, kFile);
}

ec_pkey_data* data_of(EVP_PKEY_CTX* ctx) {
    return static_cast<ec_pkey_data*>(ctx->data);
}

const EC_KEY* key_of(const EVP_PKEY* pkey) {
    return static_cast<const EC_KEY*>(pkey->pkey);
}

int pkey_ec_init(EVP_PKEY_CTX* ctx) {
    ctx->data = OPENSSL_zalloc(sizeof(ec_pkey_data));
    return ctx->data != nullptr;
}

// Allocates through pkey_ec_init first, so dst gets a struct of its own and the two contexts can
// be cleaned up independently. If that allocation fails, dst->data is left null.
int pkey_ec_copy(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src) {
    if (!pkey_ec_init(dst)) return 0;
    *data_of(dst) = *data_of(src);
    return 1;
}

void pkey_ec_cleanup(EVP_PKEY_CTX* ctx) {
    OPENSSL_free(ctx->data);
    ctx->data = nullptr;
}

int pkey_ec_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* tbs,
                 std::size_t tbs_len) {
    const EC_KEY* key = key_of(ctx->pkey);
    // This is the largest size a signature under this key can have, not the size of the next one:
    // ECDSA signatures are DER encoded and vary in length. A null sig asks for this bound, a
    // smaller buffer is refused before signing, and success replaces it with the actual length.
    const std::size_t max_len = ECDSA_size(key);
    if (sig == nullptr) {
        *sig_len = max_len;
        return 1;
    }
    if (*sig_len < max_len) {
        put(evp_reason::buffer_too_small);
        return 0;
    }
    unsigned len = 0;
    if (!ECDSA_sign(0, tbs, tbs_len, sig, &len, key)) return 0;
    *sig_len = len;
    return 1;
}

int pkey_ec_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len, const uint8_t* tbs,
                   std::size_t tbs_len) {
    // tbs is already a digest; the digest type recorded in the context plays no part here.
    return ECDSA_verify(0, tbs, tbs_len, sig, sig_len, key_of(ctx->pkey));
}

int pkey_ec_derive(EVP_PKEY_CTX* ctx, uint8_t* key, std::size_t* key_len) {
    if (ctx->pkey == nullptr || ctx->peerkey == nullptr || ctx->pkey->pkey == nullptr ||
        ctx->peerkey->pkey == nullptr) {
        put(evp_reason::keys_not_set);
        return 0;
    }
    const EC_KEY* eckey = key_of(ctx->pkey);
    // Size query: the field degree in bits is rounded up to whole bytes, so 256 bits give (256 +
    // 7) / 8 = 32 and 521 bits give 528 / 8 = 66.
    if (key == nullptr) {
        *key_len = (EC_GROUP_get_degree(EC_KEY_get0_group(eckey)) + 7) / 8;
        return 1;
    }
    const EC_POINT* pub = EC_KEY_get0_public_key(key_of(ctx->peerkey));
    // 66 bytes hold the shared secret of a 521-bit curve.
    uint8_t secret[66];
    std::size_t secret_len = sizeof secret;
    if (!ECDH_compute_shared_secret(secret, &secret_len, pub, eckey)) return 0;
    // A shorter output takes the leading bytes of the secret.
    if (secret_len < *key_len) *key_len = secret_len;
    // *key_len is by now the smaller of the request and the secret. On a 256-bit curve a request
    // for 100 bytes yields 32, and a request for 16 yields the first 16.
    std::memcpy(key, secret, *key_len);
    OPENSSL_cleanse(secret, sizeof secret);
    return 1;
}

// Chooses the curve for key generation: one set by control wins, otherwise the curve of the key
// the context was made with. The returned group is borrowed.
const EC_GROUP* generation_group(EVP_PKEY_CTX* ctx) {
    const ec_pkey_data* dctx = data_of(ctx);
    if (dctx->paramgen_group != nullptr) return dctx->paramgen_group;
    if (ctx->pkey != nullptr && ctx->pkey->pkey != nullptr) {
        const EC_GROUP* group = EC_KEY_get0_group(key_of(ctx->pkey));
        if (group != nullptr) return group;
    }
    put(evp_reason::no_parameters_set);
    return nullptr;
}

int pkey_ec_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    const EC_GROUP* group = generation_group(ctx);
    if (group == nullptr) return 0;
    EC_KEY* key = EC_KEY_new();
    // The three steps share one failure path, so key may be null when it reaches EC_KEY_free.
    if (key == nullptr || !EC_KEY_set_group(key, group) || !EC_KEY_generate_key(key)) {
        EC_KEY_free(key);
        return 0;
    }
    // Ownership of key passes to pkey here, so it is not freed afterwards.
    EVP_PKEY_assign_EC_KEY(pkey, key);
    return 1;
}

// Produces a key object that holds a curve but no key pair. Unlike key generation it needs a curve
// set by control and does not fall back to ctx->pkey. A context made from the result can generate
// keys through that fallback.
int pkey_ec_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey) {
    const ec_pkey_data* dctx = data_of(ctx);
    if (dctx->paramgen_group == nullptr) {
        put(evp_reason::no_parameters_set);
        return 0;
    }
    EC_KEY* key = EC_KEY_new();
    if (key == nullptr || !EC_KEY_set_group(key, dctx->paramgen_group)) {
        EC_KEY_free(key);
        return 0;
    }
    EVP_PKEY_assign_EC_KEY(pkey, key);
    return 1;
}

// Digests ECDSA may sign under, by object number.
bool accepted_digest(int nid) {
    // A digest type missing from this list makes the EVP_PKEY_CTRL_MD control fail.
    static const int kNids[] = {64, 675, 672, 673, 674, 978, 962, 965, 966, 967, 968};
    for (int n : kNids)
        if (n == nid) return true;
    return false;
}

int pkey_ec_ctrl(EVP_PKEY_CTX* ctx, int type, int p1, void* p2) {
    ec_pkey_data* dctx = data_of(ctx);
    switch (type) {
        case EVP_PKEY_CTRL_MD: {
            const auto* md = static_cast<const EVP_MD*>(p2);
            // Null is tested first because EVP_MD_type needs a real digest. A refused digest
            // leaves the earlier one in place.
            if (md == nullptr || !accepted_digest(EVP_MD_type(md))) {
                put(evp_reason::invalid_digest_type);
                return 0;
            }
            dctx->digest = md;
            return 1;
        }
        case EVP_PKEY_CTRL_GET_MD:
            *static_cast<const EVP_MD**>(p2) = dctx->digest;
            return 1;
        case EVP_PKEY_CTRL_PEER_KEY:
            // The generic layer holds the peer key itself.
            return 1;
        case EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID: {
            const EC_GROUP* group = EC_GROUP_new_by_curve_name(p1);
            if (group == nullptr) return 0;
            dctx->paramgen_group = group;
            return 1;
        }
        default:
            put(evp_reason::command_not_supported);
            return 0;
    }
}

int pkey_ec_ctrl_str(EVP_PKEY_CTX* ctx, const char* type, const char* value) {
    if (std::strcmp(type, "ec_paramgen_curve") == 0) {
        // Names are tried in order: NIST names such as P-256, then object short names, then long
        // names. The first match wins.
        int nid = EC_curve_nist2nid(value);
        if (nid == NID_undef) nid = OBJ_sn2nid(value);
        if (nid == NID_undef) nid = OBJ_ln2nid(value);
        if (nid == NID_undef) {
            put(evp_reason::invalid_curve);
            return 0;
        }
        return EVP_PKEY_CTX_set_ec_paramgen_curve_nid(ctx, nid);
    }
    if (std::strcmp(type, "ec_param_enc") == 0 && std::strcmp(value, "named_curve") == 0)
        return EVP_PKEY_CTX_set_ec_param_enc(ctx, 1);
    // -2 marks an option that is not recognised, apart from the 0 of a recognised option that
    // failed. An ec_param_enc value other than named_curve ends here too.
    return -2;
}

EVP_PKEY_METHOD ec_pkey_meth;
CRYPTO_once_t ec_pkey_meth_once = QELVO_LC_ONCE_INIT;

// Runs under CRYPTO_once. Zeroing first leaves the operations not assigned below null.
void EVP_PKEY_ec_pkey_meth_init() {
    std::memset(&ec_pkey_meth, 0, sizeof ec_pkey_meth);
    ec_pkey_meth.pkey_id = EVP_PKEY_EC;
    ec_pkey_meth.init = pkey_ec_init;
    ec_pkey_meth.copy = pkey_ec_copy;
    ec_pkey_meth.cleanup = pkey_ec_cleanup;
    ec_pkey_meth.keygen = pkey_ec_keygen;
    ec_pkey_meth.sign = pkey_ec_sign;
    ec_pkey_meth.verify = pkey_ec_verify;
    ec_pkey_meth.derive = pkey_ec_derive;
    ec_pkey_meth.paramgen = pkey_ec_paramgen;
    ec_pkey_meth.ctrl = pkey_ec_ctrl;
    ec_pkey_meth.ctrl_str = pkey_ec_ctrl_str;
}

}  // namespace

const EVP_PKEY_METHOD* EVP_PKEY_ec_pkey_meth() {
    CRYPTO_once(&ec_pkey_meth_once, EVP_PKEY_ec_pkey_meth_init);
    return &ec_pkey_meth;
}

// Goes through the generic control entry, with a mask naming the two generation operations, and
// reaches pkey_ec_ctrl from there.
int EVP_PKEY_CTX_set_ec_paramgen_curve_nid(EVP_PKEY_CTX* ctx, int nid) {
    return EVP_PKEY_CTX_ctrl(ctx, EVP_PKEY_EC, evp_op::keygen | evp_op::paramgen,
                             EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID, nid, nullptr);
}

// Named-curve encoding (1) is the one accepted value, so there is nothing to store and the context
// is ignored.
int EVP_PKEY_CTX_set_ec_param_enc(EVP_PKEY_CTX*, int encoding) {
    if (encoding != 1) {
        put(evp_reason::invalid_parameters_encoding);
        return 0;
    }
    return 1;
}

}  // namespace qelvo_lc
