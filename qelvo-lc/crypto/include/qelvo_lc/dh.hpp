// Finite-field Diffie-Hellman: the key object, parameter and public-value checks, keys, the
// shared secret, safe-prime parameter generation and the PKCS#3 DHParameter form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

// Reasons of the DH library.
namespace dh_reason {
inline constexpr int bn_lib = 3;
inline constexpr int bad_generator = 100;
inline constexpr int invalid_pubkey = 101;
inline constexpr int modulus_too_large = 102;
inline constexpr int no_private_value = 103;
inline constexpr int decode_error = 104;
inline constexpr int encode_error = 105;
inline constexpr int invalid_parameters = 107;
}  // namespace dh_reason

// Bits of the public-value check.
inline constexpr int DH_CHECK_PUBKEY_TOO_SMALL = 1;
inline constexpr int DH_CHECK_PUBKEY_TOO_LARGE = 2;
inline constexpr int DH_CHECK_PUBKEY_INVALID = 4;

struct DH {
    BIGNUM* p;
    BIGNUM* g;
    BIGNUM* q;
    BIGNUM* pub_key;
    BIGNUM* priv_key;
    unsigned priv_length;
    CRYPTO_MUTEX mont_lock;
    BN_MONT_CTX* mont_p;
    int flags;
    CRYPTO_refcount_t references;
};

DH* DH_new();
void DH_free(DH* dh);
int DH_up_ref(DH* dh);
unsigned DH_bits(const DH* dh);
int DH_size(const DH* dh);
const BIGNUM* DH_get0_pub_key(const DH* dh);
const BIGNUM* DH_get0_p(const DH* dh);
const BIGNUM* DH_get0_q(const DH* dh);
const BIGNUM* DH_get0_g(const DH* dh);
// Takes the non-null arguments; a null q keeps the old one.
int DH_set0_pqg(DH* dh, BIGNUM* p, BIGNUM* q, BIGNUM* g);
int dh_check_params_fast(const DH* dh);
// 1 when the check ran, the DH_CHECK_PUBKEY_* bits in *out_flags.
int DH_check_pub_key(const DH* dh, const BIGNUM* pub_key, int* out_flags);
int DH_generate_key(DH* dh);
int dh_compute_key(DH* dh, BIGNUM* out_shared_key, const BIGNUM* peers_key, BN_CTX* ctx);
// Bytes written (no leading zeros), or -1; `out` has room for DH_size bytes.
int DH_compute_key(uint8_t* out, const BIGNUM* peers_key, DH* dh);
// DH_size after writing the left-padded value, or -1.
int DH_compute_key_padded(uint8_t* out, const BIGNUM* peers_key, DH* dh);
int dh_compute_key_padded_no_self_test(uint8_t* out, const BIGNUM* peers_key, DH* dh);
int DH_generate_parameters_ex(DH* dh, int prime_bits, int generator, BN_GENCB* cb);
DH* DH_parse_parameters(CBS* cbs);
int DH_marshal_parameters(CBB* cbb, const DH* dh);

}  // namespace qelvo_lc
