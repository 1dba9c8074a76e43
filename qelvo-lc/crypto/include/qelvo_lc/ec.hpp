// Elliptic curves over prime fields: the five built-in groups, points, keys, point encodings,
// ECDSA and ECDH.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

// Lets callers pick a curve, compute with its points and run key agreement and signatures on top.
// A group fixes the field, the generator and the order; points are made for a group, and calls
// such as EC_POINT_is_on_curve take that group again. An EC_KEY joins a group with a private
// scalar and a public point, and ECDH and ECDSA get their curve from the key. Groups, points and
// keys are opaque here and reached through functions, while ECDSA_SIG and EC_KEY_METHOD show their
// fields.
struct EC_GROUP;
struct EC_POINT;
struct EC_KEY;
struct EC_METHOD;
struct ECDSA_SIG;
struct ENGINE;

// Reasons of the EC library.
namespace ec_reason {
inline constexpr int bignum_error = 3;
inline constexpr int buffer_too_small = 100;
inline constexpr int coordinates_out_of_range = 101;
inline constexpr int incompatible_objects = 106;
inline constexpr int invalid_compressed_point = 107;
inline constexpr int invalid_compression_bit = 108;
inline constexpr int invalid_encoding = 109;
inline constexpr int invalid_form = 111;
inline constexpr int invalid_group_order = 112;
inline constexpr int invalid_private_key = 113;
inline constexpr int missing_parameters = 114;
inline constexpr int point_at_infinity = 119;
inline constexpr int point_is_not_on_curve = 120;
inline constexpr int unknown_group = 123;
inline constexpr int invalid_field_element = 128;
inline constexpr int encode_error = 129;
inline constexpr int group_mismatch = 130;
inline constexpr int public_key_validation_failed = 132;
inline constexpr int invalid_scalar = 133;
inline constexpr int mul_failure = 15;
}  // namespace ec_reason

namespace ecdsa_reason {
inline constexpr int bad_signature = 100;
inline constexpr int missing_parameters = 101;
inline constexpr int need_new_setup_values = 106;
inline constexpr int encode_error = 105;
inline constexpr int invalid_group_order = 112;
inline constexpr int mismatched_signature = 205;
}  // namespace ecdsa_reason

namespace ecdh_reason {
// The same number has another meaning in each library: 101 is coordinates_out_of_range in
// ec_reason, missing_parameters in ecdsa_reason and no_private_value here. Compare the library
// part of a code before its reason.
inline constexpr int no_private_value = 101;
inline constexpr int point_arithmetic_failure = 102;
}  // namespace ecdh_reason

// The values match the first byte of a SEC 1 point encoding; the compressed and hybrid forms add
// the low bit of y, giving 2 or 3 and 6 or 7. With 32-byte coordinates a compressed point takes 1
// + 32 = 33 bytes and an uncompressed one 1 + 64 = 65.
enum point_conversion_form_t {
    POINT_CONVERSION_COMPRESSED = 2,
    POINT_CONVERSION_UNCOMPRESSED = 4,
    POINT_CONVERSION_HYBRID = 6,
};

inline constexpr int EC_FLAG_OPAQUE = 1;

// Hooks through which a key can have its own signing code. The two sign hooks differ in their
// result: sign fills a byte buffer and its length, sign_sig returns the r and s pair. Both take
// the digest length as an int, unlike the size_t of ECDSA_sign.
struct EC_KEY_METHOD {
    int (*init)(EC_KEY* key);
    void (*finish)(EC_KEY* key);
    int (*sign)(int type, const uint8_t* digest, int digest_len, uint8_t* sig, unsigned* sig_len,
                const BIGNUM* kinv, const BIGNUM* r, EC_KEY* key);
    ECDSA_SIG* (*sign_sig)(const uint8_t* digest, int digest_len, const BIGNUM* kinv,
                           const BIGNUM* r, EC_KEY* key);
    int flags;
};

struct ECDSA_SIG {
    BIGNUM* r;
    BIGNUM* s;
};

// Groups.
const EC_GROUP* EC_group_p224();
const EC_GROUP* EC_group_p256();
const EC_GROUP* EC_group_p384();
const EC_GROUP* EC_group_p521();
const EC_GROUP* EC_group_secp256k1();
EC_GROUP* EC_GROUP_new_by_curve_name(int nid);
int EC_curve_nist2nid(const char* name);
void EC_GROUP_free(EC_GROUP* group);
EC_GROUP* EC_GROUP_dup(const EC_GROUP* group);
// Returns 0 for equal groups, the reverse of EVP_PKEY_cmp, where 1 means equal.
int EC_GROUP_cmp(const EC_GROUP* a, const EC_GROUP* b, BN_CTX* ctx);
const EC_POINT* EC_GROUP_get0_generator(const EC_GROUP* group);
const BIGNUM* EC_GROUP_get0_order(const EC_GROUP* group);
int EC_GROUP_order_bits(const EC_GROUP* group);
// Bits of the field, not of the order, so this gives the width of a coordinate: 521 bits need (521
// + 7) / 8 = 66 bytes.
unsigned EC_GROUP_get_degree(const EC_GROUP* group);
int EC_GROUP_get_curve_name(const EC_GROUP* group);
int EC_GROUP_get_curve_GFp(const EC_GROUP* group, BIGNUM* p, BIGNUM* a, BIGNUM* b, BN_CTX* ctx);
const EC_METHOD* EC_GFp_mont_method();

// Points.
EC_POINT* EC_POINT_new(const EC_GROUP* group);
void EC_POINT_free(EC_POINT* point);
int EC_POINT_copy(EC_POINT* dest, const EC_POINT* src);
EC_POINT* EC_POINT_dup(const EC_POINT* src, const EC_GROUP* group);
int EC_POINT_is_at_infinity(const EC_GROUP* group, const EC_POINT* point);
int EC_POINT_is_on_curve(const EC_GROUP* group, const EC_POINT* point, BN_CTX* ctx);
int EC_POINT_cmp(const EC_GROUP* group, const EC_POINT* a, const EC_POINT* b, BN_CTX* ctx);
// The point at infinity has no affine coordinates, so a result that may be infinity needs
// EC_POINT_is_at_infinity first.
int EC_POINT_get_affine_coordinates_GFp(const EC_GROUP* group, const EC_POINT* point, BIGNUM* x,
                                        BIGNUM* y, BN_CTX* ctx);
int EC_POINT_set_affine_coordinates_GFp(const EC_GROUP* group, EC_POINT* point, const BIGNUM* x,
                                        const BIGNUM* y, BN_CTX* ctx);

// Point encodings.
std::size_t EC_POINT_point2oct(const EC_GROUP* group, const EC_POINT* point, int form, uint8_t* out,
                               std::size_t max_out, BN_CTX* ctx);
int EC_POINT_point2cbb(CBB* cbb, const EC_GROUP* group, const EC_POINT* point, int form,
                       BN_CTX* ctx);
int EC_POINT_oct2point(const EC_GROUP* group, EC_POINT* point, const uint8_t* in, std::size_t len,
                       BN_CTX* ctx);
// One x fits two points, with y and p - y. As p is odd, exactly one of two non-zero values is odd,
// and y_bit picks between them.
int EC_POINT_set_compressed_coordinates_GFp(const EC_GROUP* group, EC_POINT* point, const BIGNUM* x,
                                            int y_bit, BN_CTX* ctx);

// Keys.
EC_KEY* EC_KEY_new();
EC_KEY* EC_KEY_new_method(const ENGINE* engine);
EC_KEY_METHOD* ENGINE_get_EC(const ENGINE* engine);
void EC_KEY_free(EC_KEY* key);
int EC_KEY_up_ref(EC_KEY* key);
const EC_KEY_METHOD* EC_KEY_get_default_method();
const EC_KEY_METHOD* EC_KEY_OpenSSL();
int EC_KEY_is_opaque(const EC_KEY* key);
const EC_GROUP* EC_KEY_get0_group(const EC_KEY* key);
const EC_POINT* EC_KEY_get0_public_key(const EC_KEY* key);
const BIGNUM* EC_KEY_get0_private_key(const EC_KEY* key);
unsigned EC_KEY_get_enc_flags(const EC_KEY* key);
// Set the group before the key halves: a private scalar has its range from the group's order, and
// a public point belongs to one curve.
int EC_KEY_set_group(EC_KEY* key, const EC_GROUP* group);
int EC_KEY_set_private_key(EC_KEY* key, const BIGNUM* priv);
int EC_KEY_set_public_key(EC_KEY* key, const EC_POINT* pub);
int EC_KEY_generate_key(EC_KEY* key);
int EC_KEY_generate_key_fips(EC_KEY* key);
int EC_KEY_check_key(const EC_KEY* key);
int EC_KEY_check_fips(const EC_KEY* key);

// DER: named or explicit parameters and ECPrivateKey. Flag 1 of the marshal flags leaves out the
// parameters, flag 2 the public key.
const EC_GROUP* EC_KEY_parse_curve_name(CBS* cbs);
int EC_KEY_marshal_curve_name(CBB* cbb, const EC_GROUP* group);
const EC_GROUP* EC_KEY_parse_parameters(CBS* cbs);
// The parameters are optional in ECPrivateKey, so group supplies the curve when the encoding
// leaves them out, as marshalling with flag 1 does.
EC_KEY* EC_KEY_parse_private_key(CBS* cbs, const EC_GROUP* group);
int EC_KEY_marshal_private_key(CBB* cbb, const EC_KEY* key, unsigned enc_flags);

// ECDH: the raw x coordinate of the shared point, no key derivation.
int ECDH_compute_shared_secret(uint8_t* out, std::size_t* out_len, const EC_POINT* peer,
                               const EC_KEY* key);

// ECDSA.
ECDSA_SIG* ECDSA_SIG_new();
void ECDSA_SIG_free(ECDSA_SIG* sig);
const BIGNUM* ECDSA_SIG_get0_r(const ECDSA_SIG* sig);
const BIGNUM* ECDSA_SIG_get0_s(const ECDSA_SIG* sig);
// On success the signature owns r and s, and the caller must no longer free them.
int ECDSA_SIG_set0(ECDSA_SIG* sig, BIGNUM* r, BIGNUM* s);
ECDSA_SIG* ECDSA_SIG_parse(CBS* cbs);
ECDSA_SIG* ECDSA_SIG_from_bytes(const uint8_t* in, std::size_t len);
int ECDSA_SIG_marshal(CBB* cbb, const ECDSA_SIG* sig);
int ECDSA_SIG_to_bytes(uint8_t** out, std::size_t* out_len, const ECDSA_SIG* sig);
// Worst-case DER size for an order of order_len bytes. For 32 bytes each integer takes 2 header
// bytes, a possible leading zero and 32 value bytes, 35 in all; two make 70, and the sequence
// header brings it to 72.
std::size_t ECDSA_SIG_max_len(std::size_t order_len);
std::size_t ECDSA_size(const EC_KEY* key);
ECDSA_SIG* ECDSA_do_sign(const uint8_t* digest, std::size_t digest_len, const EC_KEY* key);
// No capacity is passed for sig, so the buffer needs ECDSA_size(key) bytes; sig_len then tells how
// many were used, which can be fewer because DER integers drop leading zeros.
int ECDSA_sign(int type, const uint8_t* digest, std::size_t digest_len, uint8_t* sig,
               unsigned* sig_len, const EC_KEY* key);
int ECDSA_do_verify(const uint8_t* digest, std::size_t digest_len, const ECDSA_SIG* sig,
                    const EC_KEY* key);
int ECDSA_verify(int type, const uint8_t* digest, std::size_t digest_len, const uint8_t* sig,
                 std::size_t sig_len, const EC_KEY* key);

}  // namespace qelvo_lc
