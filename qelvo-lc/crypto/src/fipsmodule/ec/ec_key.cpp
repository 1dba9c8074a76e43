// EC keys: creation, setters, generation and consistency checks.
#include <cstring>

#include "fipsmodule/ec/internal.hpp"
#include "qelvo_lc/err.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/rsa.hpp"
#include "qelvo_lc/sha.hpp"

namespace qelvo_lc {

// Manages a reference-counted key made of a group, an optional public point and an optional
// private scalar. The group comes first: both setters and generation refuse a key without one, and
// it cannot later be switched to a different curve. Generation builds a new pair aside and swaps
// it in on success; the checks test the point, whether the scalar yields it and, in the stricter
// form, a trial signature. Replacing a half frees the old one, so a pointer from a getter is valid
// only until then.
CRYPTO_EX_DATA_CLASS g_ec_ex_data_class;

namespace {
constexpr const char* kFile = "crypto/fipsmodule/ec/ec_key";

EC_KEY_METHOD g_default_method;
CRYPTO_once_t g_default_method_once = QELVO_LC_ONCE_INIT;
void EC_KEY_OpenSSL_init() {
    // An all-zero method has null hooks and no flags, so keys using it skip init and finish and
    // are not opaque.
    std::memset(&g_default_method, 0, sizeof(g_default_method));
}

EC_WRAPPED_SCALAR* ec_wrapped_scalar_new(const EC_GROUP* group) {
    auto* wrapped = static_cast<EC_WRAPPED_SCALAR*>(OPENSSL_zalloc(sizeof(EC_WRAPPED_SCALAR)));
    if (wrapped == nullptr) return nullptr;
    // The BIGNUM is a view of the scalar's words in the same allocation, so the struct must not be
    // copied or moved byte by byte. The static-words flag tells the bignum code that it does not
    // own that storage, and the width is fixed by the order, not by the value.
    wrapped->bignum.d = wrapped->scalar.words;
    wrapped->bignum.width = group->order.N.width;
    wrapped->bignum.dmax = group->order.N.width;
    wrapped->bignum.flags = BN_FLAG_STATIC_WORDS;
    return wrapped;
}

// The allocator wipes the block, so the scalar never outlives its key.
void ec_wrapped_scalar_free(EC_WRAPPED_SCALAR* scalar) {
    OPENSSL_free(scalar);
}

const uint8_t kDefaultAdditionalData[32] = {0};
}  // namespace

const EC_KEY_METHOD* EC_KEY_OpenSSL() {
    CRYPTO_once(&g_default_method_once, EC_KEY_OpenSSL_init);
    return &g_default_method;
}

const EC_KEY_METHOD* EC_KEY_get_default_method() {
    return EC_KEY_OpenSSL();
}

EC_KEY_METHOD* ENGINE_get_EC(const ENGINE* engine) {
    return engine == nullptr ? nullptr : engine->ec_method;
}

EC_KEY* EC_KEY_new() {
    return EC_KEY_new_method(nullptr);
}

EC_KEY* EC_KEY_new_method(const ENGINE* engine) {
    auto* key = static_cast<EC_KEY*>(OPENSSL_zalloc(sizeof(EC_KEY)));
    if (key == nullptr) return nullptr;
    key->eckey_method = ENGINE_get_EC(engine);
    // A null engine, or one without an EC method, falls back to the default, so eckey_method is
    // set before anything reads it.
    if (key->eckey_method == nullptr) key->eckey_method = EC_KEY_get_default_method();
    key->conv_form = POINT_CONVERSION_UNCOMPRESSED;
    key->references = 1;
    CRYPTO_new_ex_data(&key->ex_data);
    if (key->eckey_method->init != nullptr && !key->eckey_method->init(key)) {
        // The init hook failed, so finish is not called; only what this function set up is undone.
        CRYPTO_free_ex_data(&g_ec_ex_data_class, key, &key->ex_data);
        OPENSSL_free(key);
        return nullptr;
    }
    return key;
}

void EC_KEY_free(EC_KEY* key) {
    if (key == nullptr) return;
    if (!CRYPTO_refcount_dec_and_test_zero(&key->references)) return;
    // The hook runs before anything is released, so it still sees a complete key.
    if (key->eckey_method->finish != nullptr) key->eckey_method->finish(key);
    CRYPTO_free_ex_data(&g_ec_ex_data_class, key, &key->ex_data);
    // Any of the three parts may still be null here. The public point holds its own group from
    // EC_POINT_new, so releasing the key's group first does not pull it away from the point.
    EC_GROUP_free(key->group);
    EC_POINT_free(key->pub_key);
    ec_wrapped_scalar_free(key->priv_key);
    OPENSSL_free(key);
}

int EC_KEY_up_ref(EC_KEY* key) {
    CRYPTO_refcount_inc(&key->references);
    return 1;
}

// Returns the masked flag, so test for non-zero and not for 1.
int EC_KEY_is_opaque(const EC_KEY* key) {
    return key->eckey_method != nullptr && (key->eckey_method->flags & EC_FLAG_OPAQUE);
}

const EC_GROUP* EC_KEY_get0_group(const EC_KEY* key) {
    return key->group;
}
const EC_POINT* EC_KEY_get0_public_key(const EC_KEY* key) {
    return key->pub_key;
}
const BIGNUM* EC_KEY_get0_private_key(const EC_KEY* key) {
    return key->priv_key != nullptr ? &key->priv_key->bignum : nullptr;
}
unsigned EC_KEY_get_enc_flags(const EC_KEY* key) {
    return key->enc_flags;
}

int EC_KEY_set_group(EC_KEY* key, const EC_GROUP* group) {
    // The group can be set once. Setting an equal one again succeeds without any change, and a
    // different one is refused because the existing key halves belong to the old curve.
    if (key->group != nullptr) {
        if (EC_GROUP_cmp(key->group, group, nullptr) != 0) {
            QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::group_mismatch, kFile);
            return 0;
        }
        return 1;
    }
    // Both setters demand a group, so a key half without one means the object is corrupt.
    if (key->priv_key != nullptr || key->pub_key != nullptr) abort();
    key->group = EC_GROUP_dup(group);
    return key->group != nullptr;
}

int EC_KEY_set_private_key(EC_KEY* key, const BIGNUM* priv) {
    if (key->group == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::missing_parameters, kFile);
        return 0;
    }
    // The new scalar is built and checked aside, so a rejected value leaves the old private key in
    // place. It is not compared with the public key; EC_KEY_check_key does that.
    EC_WRAPPED_SCALAR* scalar = ec_wrapped_scalar_new(key->group);
    if (scalar == nullptr) return 0;
    // Zero is no private key: whether this one is may be known.
    if (!ec_bignum_to_scalar(key->group, &scalar->scalar, priv) ||
        constant_time_declassify(ec_scalar_is_zero(key->group, &scalar->scalar))) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::invalid_private_key, kFile);
        ec_wrapped_scalar_free(scalar);
        return 0;
    }
    ec_wrapped_scalar_free(key->priv_key);
    key->priv_key = scalar;
    return 1;
}

int EC_KEY_set_public_key(EC_KEY* key, const EC_POINT* pub) {
    if (key->group == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::missing_parameters, kFile);
        return 0;
    }
    if (pub != nullptr && EC_GROUP_cmp(key->group, pub->group, nullptr) != 0) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::group_mismatch, kFile);
        return 0;
    }
    // The old point goes before the copy is made, so a null pub or a failed copy leaves the key
    // without a public key and returns 0.
    EC_POINT_free(key->pub_key);
    key->pub_key = EC_POINT_dup(pub, key->group);
    return key->pub_key != nullptr;
}

int EC_KEY_check_key(const EC_KEY* key) {
    if (key == nullptr || key->group == nullptr || key->pub_key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    if (EC_POINT_is_at_infinity(key->group, key->pub_key)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::point_at_infinity, kFile);
        return 0;
    }
    // If the point's group differed from the key's, the infinity test above would have returned 0,
    // but this one returns 0 too, so the mismatch still ends in a failure.
    if (!EC_POINT_is_on_curve(key->group, key->pub_key, nullptr)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::point_is_not_on_curve, kFile);
        return 0;
    }
    if (key->priv_key != nullptr) {
        EC_JACOBIAN point;
        // Recomputes the public point from the private scalar. The comparison works on Jacobian
        // points, so the two sides may have different Z and still match.
        if (!ec_point_mul_scalar_base(key->group, &point, &key->priv_key->scalar)) {
            QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::mul_failure, kFile);
            return 0;
        }
        // Whether the halves match is the check's public answer.
        if (!constant_time_declassify(
                ec_GFp_simple_points_equal(key->group, &point, &key->pub_key->raw))) {
            QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::invalid_private_key, kFile);
            return 0;
        }
    }
    return 1;
}

int EC_KEY_check_fips(const EC_KEY* key) {
    // An opaque key is refused at once. A null key passes this test and is reported by
    // EC_KEY_check_key.
    if (key != nullptr && EC_KEY_is_opaque(key)) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::public_key_validation_failed, kFile);
        return 0;
    }
    if (!EC_KEY_check_key(key)) return 0;
    const EC_GROUP* group = key->group;
    const EC_JACOBIAN* pub = &key->pub_key->raw;
    // With Z equal to one, X and Y are the affine coordinates themselves and can be range-checked
    // against p without an inversion. Points with another Z skip this step.
    if (ec_felem_equal(group, &pub->Z, ec_felem_one(group))) {
        if (group->meth->felem_to_bytes == nullptr) {
            QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::should_not_have_been_called, kFile);
            return 0;
        }
        BIGNUM* x = BN_new();
        BIGNUM* y = BN_new();
        int ok = x != nullptr && y != nullptr && ec_felem_to_bignum(group, x, &pub->X) &&
                 ec_felem_to_bignum(group, y, &pub->Y);
        if (ok && (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, &group->field.N) >= 0 ||
                   BN_cmp(y, &group->field.N) >= 0)) {
            QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::coordinates_out_of_range, kFile);
            ok = 0;
        }
        BN_free(x);
        BN_free(y);
        if (!ok) return 0;
    }
    if (key->priv_key == nullptr) return 1;
    // Pairwise consistency: sign 16 zero bytes hashed with SHA-256 and verify the result.
    // The key layer's EC methods do not exist yet, so this calls ECDSA directly.
    static const uint8_t kMessage[16] = {0};
    uint8_t digest[32];
    SHA256(kMessage, sizeof(kMessage), digest);
    uint8_t sig[160];
    unsigned sig_len = 0;
    // The size test comes first and short-circuits, so a signature that could exceed sig is never
    // written; it makes the check fail instead.
    const int ok = ECDSA_size(key) <= sizeof(sig) &&
                   ECDSA_sign(0, digest, sizeof(digest), sig, &sig_len, key) &&
                   ECDSA_verify(0, digest, sizeof(digest), sig, sig_len, key);
    OPENSSL_cleanse(digest, sizeof(digest));
    if (!ok) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::public_key_validation_failed, kFile);
        return 0;
    }
    return 1;
}

int EC_KEY_generate_key(EC_KEY* key) {
    if (key == nullptr || key->group == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    if (EC_GROUP_order_bits(key->group) < 160) {
        QELVO_LC_PUT_ERROR(err_lib::ec, ec_reason::invalid_group_order, kFile);
        return 0;
    }
    EC_WRAPPED_SCALAR* priv = ec_wrapped_scalar_new(key->group);
    EC_POINT* pub = EC_POINT_new(key->group);
    // Both halves stay local until every step has succeeded, so a failure here leaves the key's
    // previous pair untouched.
    if (priv == nullptr || pub == nullptr ||
        !ec_random_nonzero_scalar(key->group, &priv->scalar, kDefaultAdditionalData) ||
        !ec_point_mul_scalar_base(key->group, &pub->raw, &priv->scalar)) {
        EC_POINT_free(pub);
        ec_wrapped_scalar_free(priv);
        return 0;
    }
    // The public key is public.
    QELVO_LC_CT_DECLASSIFY(&pub->raw, sizeof(pub->raw));
    ec_wrapped_scalar_free(key->priv_key);
    key->priv_key = priv;
    EC_POINT_free(key->pub_key);
    key->pub_key = pub;
    return 1;
}

int EC_KEY_generate_key_fips(EC_KEY* key) {
    if (key == nullptr) {
        QELVO_LC_PUT_ERROR(err_lib::ec, err_reason::passed_null_parameter, kFile);
        return 0;
    }
    // Any failure, even one that left an earlier pair in place, ends with both halves removed, so
    // a key that failed the check cannot be used. The pointers are set to null because EC_KEY_free
    // will visit them again.
    if (EC_KEY_generate_key(key) && EC_KEY_check_fips(key)) return 1;
    EC_POINT_free(key->pub_key);
    key->pub_key = nullptr;
    ec_wrapped_scalar_free(key->priv_key);
    key->priv_key = nullptr;
    return 0;
}

}  // namespace qelvo_lc
