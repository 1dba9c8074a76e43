// DSA (FIPS 186): the key object, domain parameters and their generation, keys, signatures and
// their DER forms.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

// Reasons of the DSA library.
namespace dsa_reason {
inline constexpr int bn_lib = 3;
inline constexpr int bad_q_value = 100;
inline constexpr int missing_parameters = 101;
inline constexpr int modulus_too_large = 102;
inline constexpr int decode_error = 105;
inline constexpr int encode_error = 106;
inline constexpr int invalid_parameters = 107;
inline constexpr int too_many_iterations = 108;
}  // namespace dsa_reason

struct DSA {
    BIGNUM* p;
    BIGNUM* q;
    BIGNUM* g;
    BIGNUM* pub_key;
    BIGNUM* priv_key;
    CRYPTO_MUTEX mont_lock;
    BN_MONT_CTX* mont_p;
    BN_MONT_CTX* mont_q;
    CRYPTO_refcount_t references;
};

struct DSA_SIG {
    BIGNUM* r;
    BIGNUM* s;
};

DSA* DSA_new();
void DSA_free(DSA* dsa);
int DSA_up_ref(DSA* dsa);
// Parameters and keys in range: q of 160, 224 or 256 bits, p of at most 10,000.
int dsa_check_key(const DSA* dsa);
// FIPS 186-2 style parameters with `evpmd` (SHA-1, SHA-224 or SHA-256); bits at least 512.
int dsa_internal_paramgen(DSA* dsa, std::size_t bits, const EVP_MD* evpmd, const uint8_t* seed_in,
                          std::size_t seed_len, int* out_counter, unsigned long* out_h,
                          BN_GENCB* cb);
int DSA_generate_key(DSA* dsa);

DSA_SIG* DSA_SIG_new();
void DSA_SIG_free(DSA_SIG* sig);
DSA_SIG* DSA_do_sign(const uint8_t* digest, std::size_t digest_len, const DSA* dsa);
// 1 when the check ran (the answer in *out_valid), 0 on error.
int DSA_do_check_signature(int* out_valid, const uint8_t* digest, std::size_t digest_len,
                           const DSA_SIG* sig, const DSA* dsa);
// 1 valid, 0 invalid, -1 error.
int DSA_do_verify(const uint8_t* digest, std::size_t digest_len, const DSA_SIG* sig,
                  const DSA* dsa);
int DSA_size(const DSA* dsa);

DSA_SIG* DSA_SIG_parse(CBS* cbs);
int DSA_SIG_marshal(CBB* cbb, const DSA_SIG* sig);
DSA* DSA_parse_parameters(CBS* cbs);
int DSA_marshal_parameters(CBB* cbb, const DSA* dsa);

}  // namespace qelvo_lc
