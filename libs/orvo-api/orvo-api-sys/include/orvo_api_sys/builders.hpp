// Request builders of the HSM client library (capture mode).
//
// Each entry point checks its arguments in a fixed order and returns the first failing code
// without building anything; otherwise it fills a RequestBuilderContext and returns the code of
// vdr_vadirovuveriri_cli_send_daemon, which stores the built request in `captured`
// (see capture.hpp). All entry points are noexcept, keep no state and may run on any thread.
//
// Argument conventions:
// - `session`: 32-bit HSM session handle; its two device bits are cleared before it is used.
// - `mode`: request mode; 1 needs a non-null `request_id` (the framing layer passes 0).
// - Pointers are borrowed and may be null where the builder accepts an absent argument; output
//   buffers are never written in capture mode, only their presence and sizes count.
// - `u16*` / `u32*` length variables: their value sizes the matching result buffer.
// - Arguments the original library ignores are left out of these signatures.
#pragma once

#include <cstdint>

#include "orvo_api_sys/capture.hpp"

namespace orvo_api_sys {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;
using i64 = std::int64_t;

// ---------------------------------------------------------------- administrative (class 0)

// Application initialisation (0x92). The request carries the partition name alone (15 bytes +
// NUL at most); flags > 3 -> 0x40000235, context_mode > 1 -> 0x4000021C.
u32 Vdr2Initialize5(u32 flags, u32 mode, u32 context_mode, const char* partition_name,
                    CapturedRequest* captured) noexcept;
// Session authorisation (0xDD): the value goes big-endian into block bytes 20-23.
u32 Vdr2AuthorizeSessionCommon(u32 session, u32 value, CapturedRequest* captured) noexcept;
// Login (0x0D). `password` is sent as prepared by the caller (already encrypted).
// `extra_block` is 256 bytes or null; `limit` may be null.
u32 Vdr2LoginHSMCommon(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                       const u8* password, u32 password_length, const u8* extra_block, u8 flag_byte,
                       const u16* limit, CapturedRequest* captured) noexcept;
u32 Vdr2LogoutHSMCommon(u32 session, CapturedRequest* captured) noexcept;
// HSM information: the framing layer passes kind 1, class 0, opcode 0x94.
u32 Vdr2GetHSMInfoCommon(u32 session, CapturedRequest* captured, u32 kind, u16 cls,
                         u16 opcode) noexcept;
// Partition information (0xA2); name_length 1..15.
u32 Vdr2GetPartitionInfoCommon(u32 session, const char* name, u32 name_length,
                               CapturedRequest* captured) noexcept;
// Random bytes (0x05, class 2): one output of `length` bytes.
u32 GenerateFipsRandom(u32 session, u8* result, u16 length, CapturedRequest* captured) noexcept;

struct PolicySetArgs {
    u32 session = 0;
    u16 reserved = 0;
    u16 buffer_size = 0;
    u8* buffer = nullptr;
};
struct PolicyData {
    u32 policy = 0;
    u32 length = 0;
    const u8* data = nullptr;
};
struct SetPolicyArgs {
    u32 session = 0;
    const PolicyData* policy = nullptr;
};
u32 Vdr2GetPolicySet(const PolicySetArgs* record, CapturedRequest* captured) noexcept;
u32 Vdr2SetPolicy(const SetPolicyArgs* record, CapturedRequest* captured) noexcept;

// Trust-anchor certificates (class 9). Type 128 uses slots 1 and 2.
u32 Vdr2StoreCert2(u32 session, u32 certificate_type, const u8* certificate, u32 certificate_length,
                   u32 slot, u32 tag, CapturedRequest* captured) noexcept;
u32 Vdr2GetCert2(u32 session, u32 certificate_type, u8* result, u32* result_length, u32 slot,
                 u32 selector, CapturedRequest* captured) noexcept;
u32 Vdr2RemoveCert(u32 session, u32 certificate_type, u32 slot, CapturedRequest* captured) noexcept;

// ---------------------------------------------------------------- users and quorum (class 0)

// `block512` is 512 bytes, `block256` 256 bytes; both may be null.
u32 Vdr2CreateUser2(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                    const u8* password, u32 password_length, const u8* block512, const u8* block256,
                    CapturedRequest* captured) noexcept;
u32 Vdr2ChangeUserPswd2(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                        const u8* password, u32 password_length, const u8* block512,
                        const u8* block256, CapturedRequest* captured, u8 flag) noexcept;
u32 Vdr2RegisterMofNKey2(u32 session, u32 user_type, const char* user_name, u32 user_name_length,
                         const u8* key_data, u32 key_data_length, const u8* block512,
                         const u8* block256, CapturedRequest* captured) noexcept;
u32 Vdr2DeleteUserCommon(u32 session, u32 user_type, const char* user_name, u8 user_name_length,
                         const char* display_name, u8 display_name_length,
                         CapturedRequest* captured) noexcept;
u32 Vdr2ListUsersCommon(u32 session, u32 start_index, u8* buffer, u32* count,
                        CapturedRequest* captured) noexcept;
u32 Vdr2GetToken2(u32 session, u16 service, u64 handle, const char* service_name, u8* token,
                  u32* token_length, u32 word, CapturedRequest* captured) noexcept;
// `approval_record` is an 80-byte record or null; tokens are 80 bytes each, approvals 289
// (`mofn_approval`), results 4 bytes per approval.
u32 Vdr2ApproveToken3(u32 session, const u8* approval_record, u16 token_count, const u8* tokens,
                      u16 approval_count, const u8* approvals, u8* results,
                      CapturedRequest* captured) noexcept;
u32 Vdr2ListTokens4(u32 session, u32 selector, u8* buffer, u32* length, u8* out,
                    CapturedRequest* captured) noexcept;
u32 Vdr2DeleteToken2(u32 session, const u8* token, u32 token_length, u32 mode,
                     CapturedRequest* captured) noexcept;
u32 Vdr2GetTokenTimeout2(u32 session, u32* first_out, u32* second_out,
                         CapturedRequest* captured) noexcept;
u32 Vdr2SetTokenTimeout2(u32 session, i32 first_value, i32 second_value, u32 flags,
                         CapturedRequest* captured) noexcept;
u32 Vdr2GetMValue(u32 session, u32 service, u8* result, CapturedRequest* captured) noexcept;
u32 Vdr2SetMValue(u32 session, u32 service, u8 m_value, CapturedRequest* captured) noexcept;

// ---------------------------------------------------------------- key management (class 0)

// Search criteria of the find-by-index entry point; all optional.
struct FindKeyCriteria {
    u8 token = 0xFF;  // 0xFF: any
    const u8* label = nullptr;
    u32 label_length = 0;
    const u8* id = nullptr;
    u32 id_length = 0;
    const u8* modulus = nullptr;
    u32 modulus_length = 0;
    u32* sessions = nullptr;  // their device bits are cleared in place
    u32 session_count = 0;
    const u16* users = nullptr;
    u32 user_count = 0;
};

// Find (0xBF): class and key type 0xFFFFFFFF mean any. `handles` receives 8 bytes per handle.
u32 Vdr2FindKeyFromIndex3(u32 session, u8 flag, u64 index, u32 object_class, u32 key_type,
                          const FindKeyCriteria* criteria, u8* handles, u32* count,
                          CapturedRequest* captured, const u64* operation_context) noexcept;
// Find with a caller's template (0xCD).
u32 Vdr2FindKeyFromIndexAsCountPkcs(u32 session, u8 flag, u32 index, u32 template_size,
                                    const u8* template_bytes, u8* handles, u32* count,
                                    const u64* operation_context,
                                    CapturedRequest* captured) noexcept;
// Find all keys: the framing layer passes opcode 0xCE and filter 0. `record` must be null.
u32 Vdr2FindAllKeysCommon(u32 session, u16 opcode, u32 start_index, u16 filter, u32* count,
                          const void* record, CapturedRequest* captured) noexcept;
u32 Vdr2GetAttributeCommon(u32 session, u64 key, u32 attribute, u32 selector, u8* result,
                           u32* result_length, u8* attestation_buffer, u32* attestation_length,
                           CapturedRequest* captured, u32 mode) noexcept;
u32 Vdr2GetAllAttributesCommon(u32 session, u64 key, u32 selector, u8* result, u32* result_length,
                               u8* attestation_buffer, u32* attestation_length, u32 mode,
                               CapturedRequest* captured) noexcept;
u32 Vdr2SetAttribute(u32 session, u64 key, u32 attribute, const u8* value, u32 value_length,
                     CapturedRequest* captured) noexcept;
// Key information (0x10): the four pointers are required; they are set to 0 after a build.
// The framing layer passes word 2.
u32 Vdr2GetKeyInfoCommon(u32 session, u64 key, u32* user_count, u32* shared_count, u32* first_flags,
                         u32* second_flags, u32 word, CapturedRequest* captured) noexcept;
u32 Vdr2DeleteKeyCommon(u32 session, u64 key, CapturedRequest* captured) noexcept;
u32 Vdr2TombstoneKeyCommon(u32 session, u64 key, CapturedRequest* captured) noexcept;
// Share (0x12): sessions or users (ids) or user records (32 bytes each), at most 8 of each.
u32 Vdr2ShareKeyCommon(u32 session, u64 key, u32 flag, const u32* sessions, u8 session_count,
                       const u16* users, u8 user_count, CapturedRequest* captured,
                       const u8* user_records) noexcept;
u32 Vdr2GetPartnSingleKeyHandleHash(u32 session, u64 key, u32 hash_type, u8* result,
                                    CapturedRequest* captured) noexcept;
u32 Vdr2ExportPublicKey2(u32 session, u64 key, u8* result, u32* result_length,
                         CapturedRequest* captured) noexcept;
// Masked-object extraction: opcode 0xF0 (key) or 0x81 (user).
u32 Vdr2ExtractMaskedObjectCommon(u32 session, u16 opcode, u64 key, u8 selector, u8* result,
                                  u32* result_length, CapturedRequest* captured, u32 context_mode,
                                  const void* context, const void* context_record, u32 form,
                                  u32 reserved) noexcept;
// Masked-object insertion: opcode 0xF1 (key) or 0x82 (user).
u32 Vdr2InsertMaskedObjectCommon(u32 session, u16 opcode, const u64* handle, const u8* object,
                                 u32 object_length, u32 force, CapturedRequest* captured) noexcept;

// ---------------------------------------------------------------- key generation (class 0)

u32 Vdr2GenerateSymmetricKeyPkcs(u32 session, u32 key_type, u32 template_size,
                                 const u8* template_bytes, u8* result, u32* result_length,
                                 CapturedRequest* captured) noexcept;
u32 Vdr2GenerateKeyPairPkcs(u32 session, u32 key_type, u32 public_size, const u8* public_template,
                            u32 private_size, const u8* private_template, u8* result,
                            u32* result_length, CapturedRequest* captured) noexcept;
// `attestation` (952 bytes) may be null.
u32 Vdr2GenerateKeyPairTemplate2(u32 session, const u8* public_template, u32 public_size,
                                 const u8* private_template, u32 private_size, u8* attestation,
                                 CapturedRequest* captured) noexcept;
u32 Vdr2CreatePublicKeyPkcs(u32 session, const u8* key_data, u32 key_data_length, u32 template_size,
                            const u8* template_bytes, u64* handle, u8* result, u32* result_length,
                            CapturedRequest* captured) noexcept;

// ---------------------------------------------------------------- wrap and unwrap (class 0)

// Argument record of the AES-GCM wrap/unwrap forms (only the fields these builders read).
struct extendedArgs {
    const u8* aad = nullptr;
    u32 aad_length = 0;
    u8* iv = nullptr;
    u8* tag = nullptr;
    u8 iv_length = 0;
    u8 tag_length = 0;
    u8 option = 0;  // mechanism 0x1081: 0..2
    u32 kdf_type = 0;
    u32 kdf_word = 0;
    const u8* salt = nullptr;
    u32 salt_length = 0;
    const u8* info = nullptr;
    u32 info_length = 0;
    i32 count = 0;
    u64 hybrid_key_handle = 0;
    const u8* second_data = nullptr;
    u32 second_data_length = 0;
};

// 0 for the mechanisms wrap/unwrap accept, 0x4000021C otherwise.
u32 is_valid_key_wrap_mechanism(u32 mechanism) noexcept;
u32 get_key_wrap_iv_len(u32 mechanism) noexcept;

// Wrap (0xE1). `without_template` 0 needs the key's template first, which capture mode cannot
// read: it returns 0x4000008C.
u32 Vdr2WrapKey5(u32 session, u64 wrapping_key, u64 key, const u8* iv, u32 mechanism, u32 parameter,
                 u8* result, u32* result_length, u8 without_template,
                 CapturedRequest* captured) noexcept;
u32 Vdr2WrapWithTemplateExtended(u32 session, u8 without_template, u32 mechanism, u64 wrapping_key,
                                 u64 key, u8* result, u32* result_length, extendedArgs* record,
                                 CapturedRequest* captured) noexcept;
// AES key wrap of a plain buffer (0xE3): direction 1 wraps, 0 unwraps.
u32 Vdr2AesWrapUnwrapBufferCommon(u32 session, u64 key, const u8* data, u32 data_length,
                                  u64 second_value, u8* result, u32* result_length, u8 direction,
                                  u32 mechanism, CapturedRequest* captured) noexcept;
// Unwrap (0xE2).
u32 Vdr2UnWrapWithTemplate2(u32 session, const u8* wrapped_key, u32 wrapped_length,
                            u64 unwrapping_key, const u8* iv, u32 iv_length, u32 mechanism,
                            u32 parameter, const u8* template_bytes, u32 template_size, u32 count,
                            u64* handle, CapturedRequest* captured) noexcept;
u32 Vdr2ImportKeyPkcs(u32 session, u32 selector, const u8* wrapped_key, u32 wrapped_length,
                      const u8* iv, u32 mechanism, u32 template_size, const u8* template_bytes,
                      u64 unwrapping_key, u64* handle, u8* handles, u32* handles_length,
                      CapturedRequest* captured) noexcept;
u32 Vdr2UnwrapWithTemplateExtended(u32 session, u32 selector, u32 mechanism, const u8* wrapped_key,
                                   u32 wrapped_length, const u8* template_bytes, u32 template_size,
                                   u32 count, u64 unwrapping_key, u64* handle, u8* handles,
                                   u32* handles_length, const extendedArgs* record,
                                   CapturedRequest* captured) noexcept;

// ---------------------------------------------------------------- RSA (class 4)

u32 Vdr2Pkcs1v15CrtEnc2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 data_length,
                        const u8* data, u8* result, u16* result_length, u32* request_id,
                        CapturedRequest* captured) noexcept;
u32 Vdr2Pkcs1v15Enc2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 data_length,
                     const u8* data, u8* result, u16* result_length, u32* request_id,
                     CapturedRequest* captured) noexcept;
u32 Vdr2Pkcs1v15Dec2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 input_length,
                     const u8* input, u8* result, u32 context_mode, u16* result_length,
                     u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2Pkcs1v15CrtDec2(u32 session, u32 mode, u64 key, u32 padding_kind, u16 input_length,
                        const u8* input, u8* result, u32 context_mode, u16* result_length,
                        u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2Pkcs1v22SignWithSalt(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash,
                             u32 is_private, u16 digest_length, const u8* digest, u8 salt_given,
                             u32 salt_length, u8* result, u16* result_length, u32* request_id,
                             CapturedRequest* captured) noexcept;
u32 Vdr2Pkcs1v22VerifyWithSalt2(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash,
                                u16 digest_length, const u8* digest, u8 salt_given, u32 salt_length,
                                const u8* signature, u16 signature_length, u32* request_id,
                                CapturedRequest* captured) noexcept;
u32 Vdr2Pkcs1v22Enc2(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash, u32 is_private,
                     u16 data_length, const u8* data, u8* result, u16* result_length,
                     u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2Pkcs1v22Dec2(u32 session, u32 mode, u64 key, u32 padding_type, u32 hash, u32 is_private,
                     u16 input_length, const u8* input, u8* result, u16* result_length,
                     u32 context_mode, u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2ModExpWithKeyOnHSM(u32 session, u32 mode, u64 key, u8 is_private, u16 input_length,
                           const u8* input, u16 output_length, u8* output,
                           CapturedRequest* captured) noexcept;

// ---------------------------------------------------------------- symmetric and MAC (class 4)

u32 Vdr2EncryptAes2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                    u32* result_length, const u8* iv, u64 key, u32* request_id,
                    CapturedRequest* captured) noexcept;
u32 Vdr2DecryptAes2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                    u32* result_length, const u8* iv, u64 key, u32* request_id,
                    CapturedRequest* captured) noexcept;
u32 Vdr2EncryptAesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                      u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2DecryptAesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                      u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2EncryptAesCtr(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                      const u8* counter_block, u64 key, u32* request_id,
                      CapturedRequest* captured) noexcept;
u32 Vdr2DecryptAesCtr(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                      const u8* counter_block, u64 key, u32* request_id,
                      CapturedRequest* captured) noexcept;
u32 Vdr2Encrypt3Des2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                     u32* result_length, const u8* iv, u64 key, u32* request_id,
                     CapturedRequest* captured) noexcept;
u32 Vdr2Decrypt3Des2(u32 session, u32 mode, u16 data_length, const u8* data, u8* result,
                     u32* result_length, const u8* iv, u64 key, u32* request_id,
                     CapturedRequest* captured) noexcept;
u32 Vdr2Encrypt3DesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                       u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2Decrypt3DesECB(u32 session, u32 mode, u16 data_length, const u8* data, u8* result, u64 key,
                       u32* request_id, CapturedRequest* captured) noexcept;
// `iv` is 12 bytes; `tag` receives 16 bytes.
u32 Vdr2EncryptAesGcm2(u32 session, u32 mode, const u8* iv, u64 key, u16 aad_length, const u8* aad,
                       u16 data_length, const u8* data, u8* result, u16* result_length, u8* tag,
                       u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2DecryptAesGcm2(u32 session, u32 mode, const u8* iv, u64 key, u16 aad_length, const u8* aad,
                       u16 data_length, const u8* data, u16 tag_length, const u8* tag, u8* result,
                       u16* result_length, u32* request_id, CapturedRequest* captured) noexcept;
// kind 1: AES-CMAC (hash 7), kind 0: HMAC with `hash` (HashType value).
u32 Vdr2Mac(u32 session, u32 mode, u32 kind, u32 hash, u64 key, u64 data_length, const u8* data,
            u8* result, u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2Hmac(u32 session, u32 mode, u32 hash, u64 key, u16 data_length, const u8* data, u8* result,
             u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2MacVerify(u32 session, u32 mode, u32 kind, u32 hash, u64 key, u64 data_length,
                  const u8* data, u32 mac_length, const u8* mac, u32* request_id,
                  CapturedRequest* captured) noexcept;

// ---------------------------------------------------------------- EC, EdDSA, ML-DSA

u32 Vdr2ECDSASign2(u32 session, u32 mode, u64 key, const u8* nonce, u16* prime_length,
                   const u8* digest, u16 digest_length, u8* r, u8* s, u32* request_id,
                   CapturedRequest* captured) noexcept;
u32 Vdr2ECDSAVerify2(u32 session, u32 mode, u16 prime_length, u64 key, const u8* digest,
                     u16 digest_length, const u8* r, const u8* s, u8 probe, u32* request_id,
                     CapturedRequest* captured) noexcept;
// variant 1: pre-hashed Ed25519 (64-byte digest as data).
u32 Vdr2EdDSASign(u32 session, u32 mode, u16* prime_length, u64 key, u32 variant, const u8* context,
                  u8 context_length, const u8* data, u16 data_length, u8* r, u8* s, u32* request_id,
                  CapturedRequest* captured) noexcept;
u32 Vdr2EdDSAVerifyWithKeyOnHSM2(u32 session, u32 mode, u32 prime_length, u64 key, u32 variant,
                                 const u8* context, u8 context_length, const u8* data,
                                 u16 data_length, const u8* r, u32 r_length, const u8* s,
                                 u32 s_length, u32* request_id, CapturedRequest* captured) noexcept;
u32 Vdr2PointMulWithScalarOnHSM(u32 session, u32 mode, i32 curve, const u8* operand, u64 key,
                                const u8* peer_x, const u8* peer_y, u8* result_x, u8* result_y,
                                u32* request_id, CapturedRequest* captured) noexcept;

struct _PQCSigGenerateArgs {
    u64 key_handle = 0;
    u32 variant = 0;  // 0x31 or 0x32
    u32 session = 0;
    const u8* data = nullptr;
    u32 data_length = 0;
    u8* signature = nullptr;
    u32 signature_length = 0;  // replaced by the produced length after a build (0 when captured)
    const u8* context = nullptr;
    u32 context_length = 0;
    u32 reserved_word = 0;
    u32 hash_type = 0;
    u8 prehash_mode = 0;
    CapturedRequest* captured = nullptr;
};
struct _PQCSigVerifyArgs {
    u64 key_handle = 0;
    u32 variant = 0;
    u32 session = 0;
    const u8* data = nullptr;
    u32 data_length = 0;
    const u8* signature = nullptr;
    u32 signature_length = 0;
    u8 external_message = 0;
    const u8* context = nullptr;
    u32 context_length = 0;
    u32 hash_type = 0;
    u8 prehash_mode = 0;
    CapturedRequest* captured = nullptr;
};
u32 Vdr2PQCSigGenerate(_PQCSigGenerateArgs* record) noexcept;
u32 Vdr2PQCSigVerify(const _PQCSigVerifyArgs* record) noexcept;

// ---------------------------------------------------------------- key derivation (class 0)

// The derive command's argument record (filled by the DeriveSymKeyArgs... constructors).
struct DeriveKeyArgs {
    u32 session = 0;
    u64 base_key = 0;
    u64 counter_width = 0;
    u32 counter_format = 0;
    u64 dkm_width = 0;
    u32 mechanism = 0;
    u32 length_a = 0;
    const u8* pointer_a = nullptr;  // label, or ECDH shared data
    const u8* pointer_b = nullptr;  // context
    u32 length_b = 0;
    const u8* pointer_c = nullptr;  // fixed input data
    u32 length_c = 0;
    u64 result_handle = 0;  // copied back unchanged
    u32 result_word = 0;    // copied back unchanged
    u32 extra_word = 0;
    const u8* public_key = nullptr;
    u32 public_key_length = 0;
};

u32 Vdr2DeriveKeyHmacKdfpkcs(DeriveKeyArgs* record, const u8* template_bytes, u32 template_size,
                             u32 count, CapturedRequest* captured) noexcept;
u32 Vdr2DeriveKeyWithTemplate(DeriveKeyArgs* record, const u8* template_bytes, u32 template_size,
                              u32 count, CapturedRequest* captured) noexcept;
// ML-KEM public-key length check of the hybrid derivation form: 0 or 129.
u32 Vdr2PQCKemValidatePubKeyLen(u32 type, u32 length) noexcept;

}  // namespace orvo_api_sys
