// The generic key layer: key objects, key-operation contexts and the per-type method tables.
// The types whose halves exist are registered: RSA and RSA-PSS, EC, DSA, DH, HMAC keys, HKDF
// derivation, X25519, Ed25519, Ed25519ph, ML-DSA and KEM keys.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qelvo_lc/bytestring.hpp"
#include "qelvo_lc/digest.hpp"
#include "qelvo_lc/mem.hpp"

namespace qelvo_lc {

struct EVP_PKEY;
struct EVP_PKEY_CTX;

inline constexpr int EVP_PKEY_RSA = 6;
inline constexpr int EVP_PKEY_DH = 28;
inline constexpr int EVP_PKEY_DSA = 116;
inline constexpr int EVP_PKEY_EC = 408;
inline constexpr int EVP_PKEY_RSA_PSS = 912;
inline constexpr int EVP_PKEY_HMAC_TYPE = 855;
inline constexpr int EVP_PKEY_HKDF_TYPE = 969;
inline constexpr int EVP_PKEY_X25519 = 948;
inline constexpr int EVP_PKEY_ED25519 = 949;
inline constexpr int EVP_PKEY_ED25519PH = 997;

// Operations of a context (and the masks control commands accept).
namespace evp_op {
inline constexpr int none = 0;
inline constexpr int keygen = 4;
inline constexpr int sign = 8;
inline constexpr int verify = 16;
inline constexpr int verify_recover = 32;
inline constexpr int encrypt = 64;
inline constexpr int decrypt = 128;
inline constexpr int derive = 256;
inline constexpr int paramgen = 512;
}  // namespace evp_op

// Error reasons of library 6 used by this layer and its methods.
namespace evp_reason {
inline constexpr int failure_in_library = 6;
inline constexpr int buffer_too_small = 100;
inline constexpr int command_not_supported = 101;
inline constexpr int decode_error = 102;
inline constexpr int different_key_types = 103;
inline constexpr int different_parameters = 104;
inline constexpr int encode_error = 105;
inline constexpr int expecting_an_ec_key_key = 106;
inline constexpr int expecting_an_rsa_key = 107;
inline constexpr int invalid_curve = 109;
inline constexpr int invalid_padding_mode = 109;
inline constexpr int invalid_digest_type = 111;
inline constexpr int invalid_keybits = 112;
inline constexpr int invalid_mgf1_md = 113;
inline constexpr int invalid_operation = 114;
inline constexpr int invalid_oaep_parameters = 115;
inline constexpr int invalid_pss_saltlen = 116;
inline constexpr int keys_not_set = 117;
inline constexpr int missing_parameters = 118;
inline constexpr int no_default_digest = 119;
inline constexpr int no_key_set = 120;
inline constexpr int no_operation_set = 123;
inline constexpr int no_parameters_set = 124;
inline constexpr int operation_not_supported_for_this_keytype = 125;
inline constexpr int operation_not_initialized = 126;
inline constexpr int unsupported_algorithm = 128;
inline constexpr int not_a_private_key = 130;
inline constexpr int invalid_signature = 131;
inline constexpr int invalid_seed_length = 133;
inline constexpr int invalid_parameters_encoding = 133;
inline constexpr int invalid_peer_key = 134;
inline constexpr int invalid_buffer_size = 137;
inline constexpr int unknown_padding_type = 143;
inline constexpr int value_missing = 144;
inline constexpr int invalid_pss_md = 500;
inline constexpr int invalid_pss_salt_len_for_key = 501;
}  // namespace evp_reason

// Control commands.
inline constexpr int EVP_PKEY_CTRL_MD_CMD = 1;
inline constexpr int EVP_PKEY_CTRL_MD = 1;  // the signature digest
inline constexpr int EVP_PKEY_CTRL_GET_MD = 2;
inline constexpr int EVP_PKEY_CTRL_PEER_KEY = 3;
inline constexpr int EVP_PKEY_CTRL_SIGNING_CONTEXT = 3;
inline constexpr int EVP_PKEY_CTRL_GET_SIGNING_CONTEXT = 4;
inline constexpr int EVP_PKEY_CTRL_SET_MAC_KEY_CMD = 4118;
inline constexpr int EVP_PKEY_CTRL_HKDF_MODE_CMD = 4110;
inline constexpr int EVP_PKEY_CTRL_HKDF_MD_CMD = 4111;
inline constexpr int EVP_PKEY_CTRL_HKDF_KEY_CMD = 4112;
inline constexpr int EVP_PKEY_CTRL_HKDF_SALT_CMD = 4113;
inline constexpr int EVP_PKEY_CTRL_HKDF_INFO_CMD = 4114;
inline constexpr int EVP_PKEY_CTRL_RSA_PADDING = 4097;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_PADDING = 4098;
inline constexpr int EVP_PKEY_CTRL_RSA_PSS_SALTLEN = 4099;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_PSS_SALTLEN = 4100;
inline constexpr int EVP_PKEY_CTRL_RSA_KEYGEN_BITS = 4101;
inline constexpr int EVP_PKEY_CTRL_RSA_KEYGEN_PUBEXP = 4102;
inline constexpr int EVP_PKEY_CTRL_RSA_OAEP_MD = 4103;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_OAEP_MD = 4104;
inline constexpr int EVP_PKEY_CTRL_RSA_MGF1_MD = 4105;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_MGF1_MD = 4106;
inline constexpr int EVP_PKEY_CTRL_RSA_OAEP_LABEL = 4107;
inline constexpr int EVP_PKEY_CTRL_GET_RSA_OAEP_LABEL = 4108;
inline constexpr int EVP_PKEY_CTRL_EC_PARAMGEN_CURVE_NID = 4109;
inline constexpr int EVP_PKEY_CTRL_DH_PAD = 4115;
inline constexpr int EVP_PKEY_CTRL_DH_PARAMGEN_PRIME_LEN = 4116;
inline constexpr int EVP_PKEY_CTRL_DH_PARAMGEN_GENERATOR = 4117;
inline constexpr int EVP_PKEY_CTRL_DSA_PARAMGEN_BITS = 4119;
inline constexpr int EVP_PKEY_CTRL_DSA_PARAMGEN_Q_BITS = 4120;
inline constexpr int EVP_PKEY_CTRL_DSA_PARAMGEN_MD = 4121;

namespace hkdf_mode {
inline constexpr int extract_and_expand = 0;
inline constexpr int extract_only = 1;
inline constexpr int expand_only = 2;
}  // namespace hkdf_mode

struct EVP_PKEY_METHOD {
    int pkey_id;
    int (*init)(EVP_PKEY_CTX* ctx);
    int (*copy)(EVP_PKEY_CTX* dst, EVP_PKEY_CTX* src);
    void (*cleanup)(EVP_PKEY_CTX* ctx);
    int (*keygen)(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey);
    int (*sign_init)(EVP_PKEY_CTX* ctx);
    int (*sign)(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* tbs,
                std::size_t tbs_len);
    int (*sign_message)(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* tbs,
                        std::size_t tbs_len);
    int (*verify_init)(EVP_PKEY_CTX* ctx);
    int (*verify)(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len, const uint8_t* tbs,
                  std::size_t tbs_len);
    int (*verify_message)(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len,
                          const uint8_t* tbs, std::size_t tbs_len);
    int (*verify_recover)(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* sig,
                          std::size_t sig_len);
    int (*encrypt)(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                   std::size_t in_len);
    int (*decrypt)(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                   std::size_t in_len);
    int (*derive)(EVP_PKEY_CTX* ctx, uint8_t* key, std::size_t* key_len);
    int (*paramgen)(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey);
    int (*ctrl)(EVP_PKEY_CTX* ctx, int type, int p1, void* p2);
    int (*ctrl_str)(EVP_PKEY_CTX* ctx, const char* type, const char* value);
    int (*keygen_deterministic)(EVP_PKEY_CTX* ctx, EVP_PKEY* pkey, uint8_t* seed,
                                std::size_t* seed_len);
    int (*encapsulate_deterministic)(EVP_PKEY_CTX* ctx, uint8_t* ciphertext,
                                     std::size_t* ciphertext_len, uint8_t* shared_secret,
                                     std::size_t* shared_secret_len, const uint8_t* seed,
                                     std::size_t* seed_len);
    int (*encapsulate)(EVP_PKEY_CTX* ctx, uint8_t* ciphertext, std::size_t* ciphertext_len,
                       uint8_t* shared_secret, std::size_t* shared_secret_len);
    int (*decapsulate)(EVP_PKEY_CTX* ctx, uint8_t* shared_secret, std::size_t* shared_secret_len,
                       const uint8_t* ciphertext, std::size_t ciphertext_len);
};

struct EVP_PKEY_ASN1_METHOD {
    int pkey_id;
    uint8_t oid[11];
    uint8_t oid_len;
    const char* pem_str;
    const char* info;
    int (*pub_decode)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key);
    int (*pub_encode)(CBB* out, const EVP_PKEY* key);
    int (*pub_cmp)(const EVP_PKEY* a, const EVP_PKEY* b);
    int (*priv_decode)(EVP_PKEY* out, CBS* oid, CBS* params, CBS* key, CBS* pubkey);
    int (*priv_encode)(CBB* out, const EVP_PKEY* key);
    int (*priv_encode_v2)(CBB* out, const EVP_PKEY* key);
    int (*set_priv_raw)(EVP_PKEY* pkey, const uint8_t* priv, std::size_t priv_len,
                        const uint8_t* pub, std::size_t pub_len);
    int (*set_pub_raw)(EVP_PKEY* pkey, const uint8_t* in, std::size_t len);
    int (*get_priv_raw)(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len);
    int (*get_pub_raw)(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len);
    int (*pkey_opaque)(const EVP_PKEY* pkey);
    int (*pkey_size)(const EVP_PKEY* pkey);
    int (*pkey_bits)(const EVP_PKEY* pkey);
    int (*param_missing)(const EVP_PKEY* pkey);
    int (*param_copy)(EVP_PKEY* to, const EVP_PKEY* from);
    int (*param_cmp)(const EVP_PKEY* a, const EVP_PKEY* b);
    void (*pkey_free)(EVP_PKEY* pkey);
};

struct EVP_PKEY {
    CRYPTO_refcount_t references;
    int type;
    void* pkey;  // the algorithm key; its kind follows `type`
    const EVP_PKEY_ASN1_METHOD* ameth;
};

struct EVP_PKEY_CTX {
    const EVP_PKEY_METHOD* pmeth;
    void* engine;
    EVP_PKEY* pkey;
    EVP_PKEY* peerkey;
    int operation;
    void* data;
    void* app_data;
    int (*pkey_gencb)(EVP_PKEY_CTX* ctx);
    int keygen_info[2];
};

// Key objects.
EVP_PKEY* EVP_PKEY_new();
void EVP_PKEY_free(EVP_PKEY* pkey);
int EVP_PKEY_up_ref(EVP_PKEY* pkey);
void evp_pkey_set_method(EVP_PKEY* pkey, const EVP_PKEY_ASN1_METHOD* method);
int EVP_PKEY_set_type(EVP_PKEY* pkey, int type);
int EVP_PKEY_assign(EVP_PKEY* pkey, int type, void* key);
int EVP_PKEY_id(const EVP_PKEY* pkey);
int EVP_PKEY_size(const EVP_PKEY* pkey);
int EVP_PKEY_bits(const EVP_PKEY* pkey);
// Domain parameters (EC curves): missing 1/0; compare 1 equal, 0 different, -1 other types,
// -2 not comparable.
int EVP_PKEY_missing_parameters(const EVP_PKEY* pkey);
int EVP_PKEY_cmp_parameters(const EVP_PKEY* a, const EVP_PKEY* b);
int EVP_PKEY_copy_parameters(EVP_PKEY* to, const EVP_PKEY* from);

// The key-encoding tables in lookup order.
const EVP_PKEY_ASN1_METHOD* const* QELVOLC_non_fips_pkey_evp_asn1_methods(std::size_t* count);

// Contexts and operations.
EVP_PKEY_CTX* EVP_PKEY_CTX_new(EVP_PKEY* pkey, void* engine);
EVP_PKEY_CTX* EVP_PKEY_CTX_new_id(int type, void* engine);
EVP_PKEY_CTX* EVP_PKEY_CTX_dup(EVP_PKEY_CTX* ctx);
void EVP_PKEY_CTX_free(EVP_PKEY_CTX* ctx);
int EVP_PKEY_CTX_ctrl(EVP_PKEY_CTX* ctx, int key_type, int optype, int command, int p1, void* p2);
int EVP_PKEY_CTX_md(EVP_PKEY_CTX* ctx, int optype, int command, const char* md_name);
int EVP_PKEY_derive_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_derive(EVP_PKEY_CTX* ctx, uint8_t* key, std::size_t* key_len);
int EVP_PKEY_keygen_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** out_pkey);
int EVP_PKEY_derive_set_peer(EVP_PKEY_CTX* ctx, EVP_PKEY* peer);
int EVP_PKEY_paramgen_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_paramgen(EVP_PKEY_CTX* ctx, EVP_PKEY** out_pkey);
int EVP_PKEY_CTX_set_signature_md(EVP_PKEY_CTX* ctx, const EVP_MD* md);
// Makes `cb` report big-number generation events to the context's key-generation callback
// (pkey_gencb), with the event and count in keygen_info.
struct BN_GENCB;
void evp_pkey_set_cb_translate(BN_GENCB* cb, EVP_PKEY_CTX* ctx);
// Text control commands; -2 when the key type does not know the name.
int EVP_PKEY_CTX_ctrl_str(EVP_PKEY_CTX* ctx, const char* name, const char* value);

// Keys from raw bytes, for the key types that have a raw form.
EVP_PKEY* EVP_PKEY_new_raw_private_key(int type, void* engine, const uint8_t* in, std::size_t len);
EVP_PKEY* EVP_PKEY_new_raw_public_key(int type, void* engine, const uint8_t* in, std::size_t len);

int EVP_PKEY_cmp(const EVP_PKEY* a, const EVP_PKEY* b);  // 1 equal, 0 different, < 0 cannot
int EVP_PKEY_get_raw_public_key(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len);
int EVP_PKEY_get_raw_private_key(const EVP_PKEY* pkey, uint8_t* out, std::size_t* out_len);

// Signing and verification of prepared input (for ML-DSA an external mu).
int EVP_PKEY_sign_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_sign(EVP_PKEY_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* tbs,
                  std::size_t tbs_len);
int EVP_PKEY_verify_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_verify(EVP_PKEY_CTX* ctx, const uint8_t* sig, std::size_t sig_len, const uint8_t* tbs,
                    std::size_t tbs_len);
int EVP_PKEY_verify_recover_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_verify_recover(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len,
                            const uint8_t* sig, std::size_t sig_len);

// Public-key encryption and private-key decryption (RSA).
int EVP_PKEY_encrypt_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_encrypt(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                     std::size_t in_len);
int EVP_PKEY_decrypt_init(EVP_PKEY_CTX* ctx);
int EVP_PKEY_decrypt(EVP_PKEY_CTX* ctx, uint8_t* out, std::size_t* out_len, const uint8_t* in,
                     std::size_t in_len);

// Key encapsulation: a null context or a key type without the operation gives 0; otherwise the
// arguments go unchanged to the key type's method.
int EVP_PKEY_encapsulate(EVP_PKEY_CTX* ctx, uint8_t* ciphertext, std::size_t* ciphertext_len,
                         uint8_t* shared_secret, std::size_t* shared_secret_len);
int EVP_PKEY_decapsulate(EVP_PKEY_CTX* ctx, uint8_t* shared_secret, std::size_t* shared_secret_len,
                         const uint8_t* ciphertext, std::size_t ciphertext_len);

// Signing and verification through a digest context: key types that sign whole messages
// themselves (Ed25519, ML-DSA) take no digest and only the one-shot calls; key types that sign
// digests (RSA, EC, Ed25519ph) get the message hashed with `type`, in pieces if wished. Finals
// work on a copy, so a prepared context may sign or verify again over more data.
int EVP_DigestSignInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* type, void* engine,
                       EVP_PKEY* pkey);
int EVP_DigestSignUpdate(EVP_MD_CTX* ctx, const void* data, std::size_t len);
int EVP_DigestSignFinal(EVP_MD_CTX* ctx, uint8_t* sig, std::size_t* sig_len);
int EVP_DigestSign(EVP_MD_CTX* ctx, uint8_t* sig, std::size_t* sig_len, const uint8_t* message,
                   std::size_t message_len);
int EVP_DigestVerifyInit(EVP_MD_CTX* ctx, EVP_PKEY_CTX** out_pctx, const EVP_MD* type, void* engine,
                         EVP_PKEY* pkey);
int EVP_DigestVerifyUpdate(EVP_MD_CTX* ctx, const void* data, std::size_t len);
int EVP_DigestVerifyFinal(EVP_MD_CTX* ctx, const uint8_t* sig, std::size_t sig_len);
int EVP_DigestVerify(EVP_MD_CTX* ctx, const uint8_t* sig, std::size_t sig_len,
                     const uint8_t* message, std::size_t message_len);

// DER SubjectPublicKeyInfo and PKCS#8 PrivateKeyInfo of the key types that have them.
EVP_PKEY* EVP_parse_public_key(CBS* cbs);
int EVP_marshal_public_key(CBB* cbb, const EVP_PKEY* key);
EVP_PKEY* EVP_parse_private_key(CBS* cbs);
int EVP_marshal_private_key(CBB* cbb, const EVP_PKEY* key);
// PKCS#8 version 2, with the public key (X25519 and Ed25519).
int EVP_marshal_private_key_v2(CBB* cbb, const EVP_PKEY* key);

// RSA and RSA-PSS keys.
struct RSA;
struct BIGNUM;
const EVP_PKEY_METHOD* EVP_PKEY_rsa_pkey_meth();
const EVP_PKEY_METHOD* EVP_PKEY_rsa_pss_pkey_meth();
extern const EVP_PKEY_ASN1_METHOD rsa_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD rsa_pss_asn1_meth;
// The key object takes over the caller's reference (assign) or adds its own (set1).
int EVP_PKEY_assign_RSA(EVP_PKEY* pkey, RSA* key);
int EVP_PKEY_set1_RSA(EVP_PKEY* pkey, RSA* key);
RSA* EVP_PKEY_get0_RSA(const EVP_PKEY* pkey);
// Control commands of RSA and RSA-PSS contexts only.
int EVP_RSA_PKEY_CTX_ctrl(EVP_PKEY_CTX* ctx, int optype, int command, int p1, void* p2);
int EVP_PKEY_CTX_set_rsa_padding(EVP_PKEY_CTX* ctx, int padding);
int EVP_PKEY_CTX_set_rsa_pss_saltlen(EVP_PKEY_CTX* ctx, int salt_len);
int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX* ctx, int bits);
int EVP_PKEY_CTX_set_rsa_keygen_pubexp(EVP_PKEY_CTX* ctx, BIGNUM* e);
// The label must come from OPENSSL_malloc; the context owns it on success.
int EVP_PKEY_CTX_set0_rsa_oaep_label(EVP_PKEY_CTX* ctx, uint8_t* label, std::size_t label_len);

// EC keys (NIST curves and secp256k1).
struct EC_KEY;
const EVP_PKEY_METHOD* EVP_PKEY_ec_pkey_meth();
extern const EVP_PKEY_ASN1_METHOD ec_asn1_meth;
int EVP_PKEY_assign_EC_KEY(EVP_PKEY* pkey, EC_KEY* key);
int EVP_PKEY_set1_EC_KEY(EVP_PKEY* pkey, EC_KEY* key);
EC_KEY* EVP_PKEY_get0_EC_KEY(const EVP_PKEY* pkey);
int EVP_PKEY_CTX_set_ec_paramgen_curve_nid(EVP_PKEY_CTX* ctx, int nid);
// Only named curves (1) are written.
int EVP_PKEY_CTX_set_ec_param_enc(EVP_PKEY_CTX* ctx, int encoding);

// DSA keys.
struct DSA;
extern const EVP_PKEY_METHOD dsa_pkey_meth;
extern const EVP_PKEY_ASN1_METHOD dsa_asn1_meth;
int EVP_PKEY_assign_DSA(EVP_PKEY* pkey, DSA* dsa);
int EVP_PKEY_CTX_set_dsa_paramgen_bits(EVP_PKEY_CTX* ctx, int bits);
int EVP_PKEY_CTX_set_dsa_paramgen_q_bits(EVP_PKEY_CTX* ctx, int qbits);
int EVP_PKEY_CTX_set_dsa_paramgen_md(EVP_PKEY_CTX* ctx, const EVP_MD* md);

// Diffie-Hellman keys (PKCS#3); no private-key encoding.
struct DH;
extern const EVP_PKEY_METHOD dh_pkey_meth;
extern const EVP_PKEY_ASN1_METHOD dh_asn1_meth;
int EVP_PKEY_assign_DH(EVP_PKEY* pkey, DH* dh);
// Derivation writes the secret left-padded to the prime's length when pad is non-zero.
int EVP_PKEY_CTX_set_dh_pad(EVP_PKEY_CTX* ctx, int pad);
int EVP_PKEY_CTX_set_dh_paramgen_prime_len(EVP_PKEY_CTX* ctx, int bits);
int EVP_PKEY_CTX_set_dh_paramgen_generator(EVP_PKEY_CTX* ctx, int generator);

// HMAC keys (the HMAC half of the layer).
const EVP_PKEY_METHOD* EVP_PKEY_hmac_pkey_meth();
extern const EVP_PKEY_ASN1_METHOD hmac_asn1_meth;

// HKDF derivation (the HKDF half of the layer).
const EVP_PKEY_METHOD* EVP_PKEY_hkdf_pkey_meth();
int EVP_PKEY_CTX_hkdf_mode(EVP_PKEY_CTX* ctx, int mode);
int EVP_PKEY_CTX_set1_hkdf_key(EVP_PKEY_CTX* ctx, const uint8_t* key, std::size_t key_len);
int EVP_PKEY_CTX_set1_hkdf_salt(EVP_PKEY_CTX* ctx, const uint8_t* salt, std::size_t salt_len);
int EVP_PKEY_CTX_add1_hkdf_info(EVP_PKEY_CTX* ctx, const uint8_t* info, std::size_t info_len);

// X25519, Ed25519 and Ed25519ph keys.
struct X25519_KEY {
    uint8_t pub[32];
    uint8_t priv[32];
    uint8_t has_private;
};
struct ED25519_KEY {
    uint8_t key[64];  // seed, then public key; only the public half for a public-only key
    uint8_t has_private;
};
struct ED25519PH_PKEY_CTX {
    uint8_t context[255];
    std::size_t context_len;
};
const EVP_PKEY_METHOD* EVP_PKEY_ed25519_pkey_meth();
const EVP_PKEY_METHOD* EVP_PKEY_ed25519ph_pkey_meth();
extern const EVP_PKEY_METHOD x25519_pkey_meth;
extern const EVP_PKEY_ASN1_METHOD x25519_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD ed25519_asn1_meth;
extern const EVP_PKEY_ASN1_METHOD ed25519ph_asn1_meth;
// The Ed25519ph signing context (0 to 255 bytes) of an operation context.
int EVP_PKEY_CTX_set_signature_context(EVP_PKEY_CTX* ctx, const uint8_t* context,
                                       std::size_t context_len);
int EVP_PKEY_CTX_get0_signature_context(EVP_PKEY_CTX* ctx, const uint8_t** context,
                                        std::size_t* context_len);

}  // namespace qelvo_lc
