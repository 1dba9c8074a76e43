// RSA: the key object and its checks, the private-key transform with blinding, the padding
// schemes of RFC 8017, and signing, verification, encryption and decryption.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/bn.hpp"
#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/mem.hpp"
#include "qelvo_lc/thread.hpp"

namespace qelvo_lc {

// The padding arguments of RSA_sign_raw, RSA_verify_raw, RSA_encrypt and RSA_decrypt, and of the
// matching RSA_METHOD hooks, share this numbering. The values have gaps, so switch on them rather
// than index a table.
inline constexpr int RSA_PKCS1_PADDING = 1;
inline constexpr int RSA_NO_PADDING = 3;
inline constexpr int RSA_PKCS1_OAEP_PADDING = 4;
inline constexpr int RSA_PKCS1_PSS_PADDING = 6;

// Single bits of one flags word, so test them with & and not ==: no blinding plus no public
// exponent is 0x08 | 0x40 = 0x48.
inline constexpr int RSA_FLAG_OPAQUE = 0x01;
inline constexpr int RSA_FLAG_NO_BLINDING = 0x08;
inline constexpr int RSA_FLAG_NO_PUBLIC_EXPONENT = 0x40;
inline constexpr int RSA_FLAG_LARGE_PUBLIC_EXPONENT = 0x80;

// Negative so that they can't collide with a real salt length in bytes, which is why salt lengths
// are signed ints. With SHA-256, -1 stands for a 32-byte salt.
inline constexpr int RSA_PSS_SALTLEN_DIGEST = -1;
inline constexpr int RSA_PSS_SALTLEN_AUTO = -2;

// 16384 bits make 2048 bytes, which also bounds the length of a signature or ciphertext.
inline constexpr unsigned OPENSSL_RSA_MAX_MODULUS_BITS = 16384;
inline constexpr std::size_t MAX_BLINDINGS_PER_RSA = 1024;

// Object id number of the concatenated MD5 and SHA-1 digest (TLS 1.0 signatures).
inline constexpr int NID_md5_sha1 = 114;

// Reasons of the RSA library.
namespace rsa_reason {
// Low numbers such as 3, 68 and 69 follow the generic reasons that OpenSSL-style error queues
// share between libraries; reasons particular to one library start at 100.
inline constexpr int bn_lib = 3;
inline constexpr int bad_encoding = 100;
inline constexpr int decode_error = 102;
inline constexpr int bad_version = 106;
inline constexpr int encode_error = 121;
inline constexpr int key_generation_error = 124;
inline constexpr int unknown_algorithm = 128;
inline constexpr int too_many_iterations = 141;
inline constexpr int invalid_pss_salt_len = 501;
inline constexpr int invalid_pss_trailer = 502;
inline constexpr int internal_error = 68;
inline constexpr int overflow = 69;
inline constexpr int bad_e_value = 101;
inline constexpr int bad_fixed_header_decrypt = 102;
inline constexpr int bad_pad_byte_count = 103;
inline constexpr int bad_rsa_parameters = 104;
inline constexpr int bad_signature = 105;
inline constexpr int block_type_is_not_01 = 107;
inline constexpr int crt_values_incorrect = 111;
inline constexpr int data_len_not_equal_to_mod_len = 112;
inline constexpr int data_too_large = 113;
inline constexpr int data_too_large_for_key_size = 114;
inline constexpr int data_too_large_for_modulus = 115;
inline constexpr int data_too_small = 116;
inline constexpr int digest_too_big_for_rsa_key = 118;
inline constexpr int d_e_not_congruent_to_1 = 119;
inline constexpr int empty_public_key = 120;
inline constexpr int first_octet_invalid = 122;
inline constexpr int invalid_message_length = 125;
inline constexpr int key_size_too_small = 126;
inline constexpr int last_octet_invalid = 127;
inline constexpr int modulus_too_large = 128;
inline constexpr int no_public_exponent = 130;
inline constexpr int null_before_block_missing = 131;
inline constexpr int n_not_equal_p_q = 132;
inline constexpr int oaep_decoding_error = 133;
inline constexpr int output_buffer_too_small = 135;
inline constexpr int padding_check_failed = 136;
inline constexpr int pkcs_decoding_error = 137;
inline constexpr int slen_check_failed = 138;
inline constexpr int slen_recovery_failed = 139;
inline constexpr int unknown_algorithm_type = 142;
inline constexpr int unknown_padding_type = 143;
inline constexpr int value_missing = 144;
inline constexpr int public_key_validation_failed = 146;
inline constexpr int mismatched_signature = 248;
}  // namespace rsa_reason

// Declared ahead because the RSA_METHOD hooks take RSA pointers while RSA itself points to an
// RSA_METHOD.
struct RSA;

// RSASSA-PSS parameters of an RSA-PSS key; a null member stands for the DER default.
struct RSA_INTEGER {
    // Wrapped in a struct so that a null pointer can mean "absent" while 0 remains a value of its
    // own, as in an explicit salt length of 0.
    int64_t value;
};
struct RSA_ALGOR_IDENTIFIER {
    int nid;
};
// MGF1 runs on a digest of its own, which may differ from the one that hashes the message, hence a
// second identifier beside the function's.
struct RSA_MGA_IDENTIFIER {
    RSA_ALGOR_IDENTIFIER* mgf;
    RSA_ALGOR_IDENTIFIER* mgf_hash;
};
// DER leaves out a field that equals its default, so SHA-1 with a 20-byte salt encodes as an empty
// SEQUENCE. SHA-256 throughout with a 32-byte salt needs the first three members set and the
// trailer null.
struct RSASSA_PSS_PARAMS {
    RSA_ALGOR_IDENTIFIER* hash_alg;    // null: SHA-1
    RSA_MGA_IDENTIFIER* mask_gen_alg;  // null: MGF1 with SHA-1
    RSA_INTEGER* salt_length;          // null: 20
    RSA_INTEGER* trailer;              // null: 1
};

struct RSA_METHOD {
    void* reserved;
    int (*init)(RSA* rsa);
    int (*finish)(RSA* rsa);
    std::size_t (*size)(const RSA* rsa);
    int (*sign)(int type, const uint8_t* m, unsigned m_length, uint8_t* sigret, unsigned* siglen,
                const RSA* rsa);
    // The four padding hooks have no out_len parameter, unlike RSA_sign_raw and its siblings,
    // which leaves the int result to carry a length. max_out is an int here but a size_t there, so
    // larger values don't fit.
    int (*sign_raw)(int max_out, const uint8_t* in, uint8_t* out, RSA* rsa, int padding);
    int (*verify_raw)(int max_out, const uint8_t* in, uint8_t* out, RSA* rsa, int padding);
    int (*decrypt)(int max_out, const uint8_t* in, uint8_t* out, RSA* rsa, int padding);
    int (*encrypt)(int max_out, const uint8_t* in, uint8_t* out, RSA* rsa, int padding);
    // Has the parameters of rsa_private_transform, so a hook can take its place. The one len
    // describes both buffers.
    int (*private_transform)(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len);
    int flags;
};

struct EC_KEY_METHOD;
// Holds an RSA method and an EC key method; nothing in the library creates one.
struct ENGINE {
    RSA_METHOD* rsa_method;
    EC_KEY_METHOD* ec_method;
};

// One blinding pair for a secret random r: factor is r^e and unblind is r^-1 modulo n. With n =
// 33, e = 3, d = 7 and r = 5, factor is 26 and unblind 20. Input 2 becomes 2 * 26 = 19, 19^7 = 13,
// and 13 * 20 = 29, which equals 2^7 mod 33, yet the exponentiation never saw the 2.
struct BN_BLINDING {
    BIGNUM* factor;
    BIGNUM* unblind;
    int counter;
};

struct RSA {
    const RSA_METHOD* method;
    // n and e form the public key; the BIGNUMs from d to iqmp are secret. A toy key for the
    // relations below: p = 11, q = 3, n = 33, e = 3, d = 7, where d * e = 21 leaves 1 modulo both
    // p - 1 = 10 and q - 1 = 2.
    BIGNUM* n;
    BIGNUM* e;
    BIGNUM* d;
    BIGNUM* p;
    BIGNUM* q;
    // The CRT exponents d mod (p - 1) and d mod (q - 1), 7 and 1 in the toy key. They replace one
    // full-size exponentiation by two of half size.
    BIGNUM* dmp1;
    BIGNUM* dmq1;
    // q^-1 mod p, used to join the two CRT halves: 4 in the toy key, as 3 * 4 = 12 leaves 1 modulo
    // 11. Swapping p and q therefore invalidates it.
    BIGNUM* iqmp;
    RSASSA_PSS_PARAMS* pss_params;
    CRYPTO_refcount_t refcount;
    int flags;
    CRYPTO_MUTEX lock;
    // From here to iqmp_mont the values derive from the key numbers above; changing n, d or a
    // prime afterwards would leave them stale.
    BN_MONT_CTX* mont_n;
    BN_MONT_CTX* mont_p;
    BN_MONT_CTX* mont_q;
    // Padded copies keep the word count of a secret exponent independent of its value; a trimmed
    // number would show its leading zero words in the running time.
    BIGNUM* d_padded;
    BIGNUM* dmp1_padded;
    BIGNUM* dmq1_padded;
    // In Montgomery form, so that one Montgomery multiplication with an ordinary operand yields an
    // ordinary product.
    BIGNUM* iqmp_mont;
    std::size_t num_blindings;
    BN_BLINDING** blindings;
    uint8_t* blindings_inuse;
    // Comparable with CRYPTO_get_fork_generation. A forked child starts with copies of the
    // parent's blindings, and both processes would otherwise go on with the same factors.
    uint64_t blinding_fork_gen;
    unsigned frozen : 1;
};

// Key object.
RSA* RSA_new();
RSA* RSA_new_method(const ENGINE* engine);
RSA_METHOD* ENGINE_get_RSA(const ENGINE* engine);
const RSA_METHOD* RSA_get_default_method();
// Each reference taken here needs its own RSA_free.
int RSA_up_ref(RSA* rsa);
void RSA_free(RSA* rsa);
unsigned RSA_bits(const RSA* rsa);
// Bytes, where RSA_bits counts bits: a 2047-bit modulus still takes 256 bytes.
unsigned RSA_size(const RSA* rsa);
int RSA_is_opaque(const RSA* rsa);
int RSA_check_key(const RSA* rsa);
// RSA_check_key plus the public checks of SP 800-89 and, for a private key, a signature made
// and verified with it.
int RSA_check_fips(RSA* key);

// Key generation (FIPS 186-4, B.3.3): bits rounded down to a multiple of 128, at least 256; the
// caller's key is replaced whole or left as it was. The FIPS form takes 2048 bits or more, e =
// 65537, and runs RSA_check_fips.
int RSA_generate_key_ex(RSA* rsa, int bits, const BIGNUM* e, BN_GENCB* cb);
// Has no exponent parameter because e is fixed.
int RSA_generate_key_fips(RSA* rsa, int bits, BN_GENCB* cb);

// Private-key transform and blinding.
int rsa_private_transform(RSA* rsa, uint8_t* out, const uint8_t* in, std::size_t len);
BN_BLINDING* BN_BLINDING_new();
void BN_BLINDING_free(BN_BLINDING* b);
void BN_BLINDING_invalidate(BN_BLINDING* b);
// Here n is the value to blind, changed in place; the modulus comes with mont. Run it before the
// exponentiation and BN_BLINDING_invert after it with the same b, with no other convert on b
// between them, since the pair may change.
int BN_BLINDING_convert(BIGNUM* n, BN_BLINDING* b, const BIGNUM* e, const BN_MONT_CTX* mont,
                        BN_CTX* ctx);
int BN_BLINDING_invert(BIGNUM* n, const BN_BLINDING* b, BN_MONT_CTX* mont, BN_CTX* ctx);

// Padding.
int RSA_padding_add_PKCS1_type_1(uint8_t* to, std::size_t to_len, const uint8_t* from,
                                 std::size_t from_len);
// Expects the whole block 00 01 FF..FF 00 data. With at least eight FF bytes the overhead is 11,
// so a 256-byte modulus leaves 245 bytes of data.
int RSA_padding_check_PKCS1_type_1(uint8_t* out, std::size_t* out_len, std::size_t max_out,
                                   const uint8_t* from, std::size_t from_len);
int RSA_padding_add_none(uint8_t* to, std::size_t to_len, const uint8_t* from,
                         std::size_t from_len);
// Joins digests of seed plus a four-byte counter and cuts the last one: 223 bytes with SHA-256
// take seven digests, 224 bytes, less one.
int PKCS1_MGF1(uint8_t* out, std::size_t len, const uint8_t* seed, std::size_t seed_len,
               const EVP_MD* md);
// Puts the DER DigestInfo header before the digest: 19 + 32 = 51 bytes for SHA-256. NID_md5_sha1
// has no such header, so *out_msg can be the digest itself; free it only if *is_alloced is set.
int RSA_add_pkcs1_prefix(uint8_t** out_msg, std::size_t* out_msg_len, int* is_alloced, int hash_nid,
                         const uint8_t* digest, std::size_t digest_len);
// EM comes without a length and must hold RSA_size(rsa) bytes. A 256-byte EM with SHA-256 has room
// for a salt of at most 256 - 32 - 2 = 222 bytes.
int RSA_padding_add_PKCS1_PSS_mgf1(const RSA* rsa, uint8_t* EM, const uint8_t* mHash,
                                   const EVP_MD* Hash, const EVP_MD* mgf1Hash, int sLenRequested);
int RSA_verify_PKCS1_PSS_mgf1(const RSA* rsa, const uint8_t* mHash, const EVP_MD* Hash,
                              const EVP_MD* mgf1Hash, const uint8_t* EM, int sLen);
// The message limit is to_len - 2 * digest length - 2: 190 bytes for a 256-byte block with
// SHA-256. param is the label; its digest goes into the block, so decryption needs the same label.
int RSA_padding_add_PKCS1_OAEP_mgf1(uint8_t* to, std::size_t to_len, const uint8_t* from,
                                    std::size_t from_len, const uint8_t* param,
                                    std::size_t param_len, const EVP_MD* md, const EVP_MD* mgf1md);
int RSA_padding_check_PKCS1_OAEP_mgf1(uint8_t* out, std::size_t* out_len, std::size_t max_out,
                                      const uint8_t* from, std::size_t from_len,
                                      const uint8_t* param, std::size_t param_len, const EVP_MD* md,
                                      const EVP_MD* mgf1md);

// Operations.
int RSA_sign(int hash_nid, const uint8_t* digest, std::size_t digest_len, uint8_t* out,
             unsigned* out_len, RSA* rsa);
// Works on the input as given, without the DigestInfo header that RSA_sign adds through its
// hash_nid.
int RSA_sign_raw(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                 const uint8_t* in, std::size_t in_len, int padding);
int RSA_sign_pss_mgf1(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                      const uint8_t* digest, std::size_t digest_len, const EVP_MD* md,
                      const EVP_MD* mgf1_md, int salt_len);
int RSA_verify(int hash_nid, const uint8_t* digest, std::size_t digest_len, const uint8_t* sig,
               std::size_t sig_len, RSA* rsa);
// Hands back the recovered data instead of judging it: the caller must compare both *out_len and
// the bytes with what it expects.
int RSA_verify_raw(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                   const uint8_t* in, std::size_t in_len, int padding);
int RSA_verify_pss_mgf1(RSA* rsa, const uint8_t* digest, std::size_t digest_len, const EVP_MD* md,
                        const EVP_MD* mgf1_md, int salt_len, const uint8_t* sig,
                        std::size_t sig_len);
int RSA_encrypt(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                const uint8_t* in, std::size_t in_len, int padding);
int RSA_decrypt(RSA* rsa, std::size_t* out_len, uint8_t* out, std::size_t max_out,
                const uint8_t* in, std::size_t in_len, int padding);

// PKCS#1 DER: RSAPublicKey and the two-prime RSAPrivateKey. Parsed keys pass RSA_check_key.
RSA* RSA_parse_public_key(CBS* cbs);
RSA* RSA_public_key_from_bytes(const uint8_t* in, std::size_t in_len);
int RSA_marshal_public_key(CBB* cbb, const RSA* rsa);
int RSA_public_key_to_bytes(uint8_t** out_bytes, std::size_t* out_len, const RSA* rsa);
RSA* RSA_parse_private_key(CBS* cbs);
int RSA_marshal_private_key(CBB* cbb, const RSA* rsa);

// RSASSA-PSS parameters.
RSA_INTEGER* RSA_INTEGER_new();
void RSA_INTEGER_free(RSA_INTEGER* ptr);
RSA_ALGOR_IDENTIFIER* RSA_ALGOR_IDENTIFIER_new();
void RSA_ALGOR_IDENTIFIER_free(RSA_ALGOR_IDENTIFIER* ptr);
RSA_MGA_IDENTIFIER* RSA_MGA_IDENTIFIER_new();
void RSA_MGA_IDENTIFIER_free(RSA_MGA_IDENTIFIER* ptr);
RSASSA_PSS_PARAMS* RSASSA_PSS_PARAMS_new();
void RSASSA_PSS_PARAMS_free(RSASSA_PSS_PARAMS* ptr);
// Empty input: success with no parameters (*out untouched).
int RSASSA_PSS_parse_params(CBS* params, RSASSA_PSS_PARAMS** out);
// No digests and salt length -2: success with no parameters (*out untouched).
int RSASSA_PSS_PARAMS_create(const EVP_MD* sigmd, const EVP_MD* mgf1md, int saltlen,
                             RSASSA_PSS_PARAMS** out);
// The way back from RSASSA_PSS_PARAMS_create; a null member has to be read as its default, SHA-1
// or 20.
int RSASSA_PSS_PARAMS_get(const RSASSA_PSS_PARAMS* pss, const EVP_MD** md, const EVP_MD** mgf1md,
                          int* saltlen);

}  // namespace qelvo_lc
