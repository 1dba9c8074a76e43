// The cryptographic capabilities of a session: symmetric ciphers, digests, MACs, signatures and
// RSA. Streaming operations return a MessageStreams record; client-side block-cipher contexts a
// MultipartContext.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kestrion_core/constants/hash_algorithm.hpp"
#include "kestrion_core/message_streams.hpp"
#include "kestrion_core/objects/key.hpp"
#include "kestrion_core/pending.hpp"
#include "kestrion_core/session/crypto_errors.hpp"
#include "kestrion_core/session/quorum.hpp"

namespace kestrion_core::session {

using objects::KeyRef;
using quorum::OptionalApproval;

namespace sign_verify {

// Sent while input is still accepted.
struct InProgress {
    // InProgress has no members, so two of them are always equal; the == of std::variant needs
    // each alternative to be comparable before two statuses can be compared.
    friend bool operator==(const InProgress&, const InProgress&) = default;
};
// InProgress comes first, so a default-constructed status means "not finished". ECDSA and EdDSA
// replace Bytes with a unique_ptr to a signature object, which makes their status move-only. In
// VerifyStatus a false is a finished check that failed, so test for InProgress before reading the
// bool.
template <class Signature = Bytes>
using SignStatus = std::variant<InProgress, Signature>;
// Finished: the result of the check.
using VerifyStatus = std::variant<InProgress, bool>;

// Wrapping the bytes gives each input alternative its own type. DataChunk and SignatureItem both
// hold Bytes, and a variant of two bare Bytes could not tell message from signature by type.
struct DataChunk {
    Bytes data;
};
// The signature travels on the input channel because the verify operations take no signature
// argument; a stream can therefore be opened before the signature is known.
struct SignatureItem {
    Bytes signature;
};
// Input items of verify streams: data chunks, then the signature (or MAC) to check.
using VerifyInputData = std::variant<DataChunk, SignatureItem>;

}  // namespace sign_verify

namespace rsa_pkcs::sign_recover_verify_recover::status {
using SignRecoverStatus = std::variant<::kestrion_core::session::sign_verify::InProgress, Bytes>;
using VerifyRecoverStatus = std::variant<::kestrion_core::session::sign_verify::InProgress, Bytes>;
}  // namespace rsa_pkcs::sign_recover_verify_recover::status

namespace hmac::hmac_verify {
// HMAC has its own closing item instead of SignatureItem, so HmacVerifyInputData and
// VerifyInputData are different types and code that feeds one channel does not compile against the
// other. Only DataChunk is shared.
struct ExpectedMac {
    Bytes mac;
};
using HmacVerifyInputData =
    std::variant<::kestrion_core::session::sign_verify::DataChunk, ExpectedMac>;
}  // namespace hmac::hmac_verify

using sign_verify::SignStatus;
using sign_verify::VerifyInputData;
using sign_verify::VerifyStatus;
using OptionalBytes = std::optional<Bytes>;

// Stream shapes.
template <class E>
using SignStreams = ChannelStreams<Bytes, SignStatus<>, E>;
// Unlike SignStreams, the input is a variant, because data and signature share one channel. E is
// the stream error of the family.
template <class E>
using VerifyStreams = ChannelStreams<VerifyInputData, VerifyStatus, E>;
// Output items are optional, so a reader must check for an empty item before using its bytes.
template <class E>
using CipherStreams = ChannelStreams<Bytes, OptionalBytes, E>;

namespace multipart_context {

// A block-cipher operation whose state lives on the client, driven call by call.
template <class E>
class MultipartContext {
  public:
    using Error = E;
    // Contexts are owned through BoxedContext, a unique_ptr to this base, so the destructor has to
    // be virtual for the derived state to be destroyed.
    virtual ~MultipartContext() = default;
    // The output need not be as long as the input, since a block cipher works on whole blocks:
    // with 16-byte AES blocks, 20 input bytes complete one block and leave 4 over. Append the
    // results of successive calls in call order.
    virtual Pending<Bytes, E> update(Bytes data) = 0;
    // Ends the operation when all input has already gone through update; its bytes belong after
    // those of the last update.
    virtual Pending<Bytes, E> finalize() = 0;
    // Takes the last chunk and ends the operation in one call, in place of an update followed by
    // finalize.
    virtual Pending<Bytes, E> finalize_with_data(Bytes data) = 0;
    // Takes a length and not the data, so a buffer can be sized before the bytes are passed to
    // update. The query can itself fail with E.
    virtual Pending<std::size_t, E> expected_update_length(std::size_t input_length) = 0;
    // The counterpart for the closing call. It is separate from expected_update_length because
    // padding can make the final output longer than the input.
    virtual Pending<std::size_t, E> expected_final_length(std::size_t input_length) = 0;
};

}  // namespace multipart_context
using multipart_context::MultipartContext;

// The caller owns the context. E is the error of the later calls on it, while a failure to open it
// is reported by the error type of the Pending that delivers it.
template <class E>
using BoxedContext = std::unique_ptr<MultipartContext<E>>;

// ---------------------------------------------------------------------------------------------
namespace aes_cbc::wrap_unwrap::builder {
// A declaration is enough to name the type inside a unique_ptr return type, but code that destroys
// the pointer needs the full definition. The namespace must match the one of the definition, or
// this declares a different class.
class AesCbcUnwrapKeyBuilder;
}
namespace aes_gcm::wrap_unwrap {
class AesGcmWrapKeyContext;
namespace builder {
class AesGcmUnwrapKeyBuilder;
}
}  // namespace aes_gcm::wrap_unwrap

namespace aes_cbc {
// Opening fails with OperationError and the running context with StreamError. Both names resolve
// to the types in this namespace, so the equally named errors of another cipher are different
// types and need their own handling.
class AesCbc {
  public:
    virtual ~AesCbc() = default;
    // No padding is added, so the whole input has to be a multiple of the 16-byte block. A bad IV
    // can only be reported as such on opening: OperationError lists InvalidIv and StreamError does
    // not.
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_cbc_encrypt(KeyRef key,
                                                                               Bytes iv) = 0;
    // PKCS#7 always adds 1 to 16 bytes: 20 input bytes become 32, and 16 also become 32 because a
    // full block of padding is added.
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_cbc_pkcs7_encrypt(KeyRef key,
                                                                                     Bytes iv) = 0;
    // Padding, if the data has any, comes back as part of the plaintext.
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_cbc_decrypt(KeyRef key,
                                                                               Bytes iv) = 0;
    // Padding can be told from data only once the last block is known, so the end of the plaintext
    // has to come from a finalizing call.
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_cbc_pkcs7_decrypt(KeyRef key,
                                                                                     Bytes iv) = 0;
    // Returns a std::expected and not a Pending, so the outcome is there on return. Key type and
    // object class are given up front, which lets an unsupported pair be refused before any
    // wrapped bytes are involved.
    virtual std::expected<std::unique_ptr<wrap_unwrap::builder::AesCbcUnwrapKeyBuilder>,
                          unwrap_key::UnwrapKeyBuilderError>
    create_aes_cbc_no_padding_unwrap_key_builder(objects::KeyType key_type,
                                                 objects::ObjectClass object_class,
                                                 ShareUsers share_users) = 0;
};
}  // namespace aes_cbc

namespace aes_ctr {
// Counter mode turns the block cipher into a stream cipher, so there are no padded variants and
// the output is as long as the input. It runs over channels and not over a client-side context.
class AesCtr {
  public:
    virtual ~AesCtr() = default;
    // The counter advances from this block with every 16 bytes of data. One key must never see the
    // same counter block for two messages, or the key stream repeats. Running past the end of the
    // counter is a StreamError (CounterOverflow), so it can appear after a successful opening.
    virtual Pending<CipherStreams<StreamError>, OperationError> aes_ctr_encrypt(
        KeyRef key, Bytes initial_counter_block) = 0;
    // Needs the counter block used for encryption. CTR carries no integrity check, so a wrong
    // block or key yields wrong plaintext and no error.
    virtual Pending<CipherStreams<StreamError>, OperationError> aes_ctr_decrypt(
        KeyRef key, Bytes initial_counter_block) = 0;
};
}  // namespace aes_ctr

namespace aes_ecb {
// ECB takes no IV, and its OperationError has no InvalidIv. Equal plaintext blocks under one key
// give equal ciphertext blocks.
class AesEcb {
  public:
    virtual ~AesEcb() = default;
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_ecb_encrypt(KeyRef key) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_ecb_pkcs7_encrypt(
        KeyRef key) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_ecb_decrypt(KeyRef key) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> aes_ecb_pkcs7_decrypt(
        KeyRef key) = 0;
};
}  // namespace aes_ecb

namespace aes_gcm {

// Output items: (data, the IV the HSM used on the final item).
using GcmEncryptStreams =
    ChannelStreams<Bytes, std::pair<OptionalBytes, OptionalBytes>, StreamError>;
using GcmStreams = CipherStreams<StreamError>;

// Operations come in two forms. The plain ones take or report the IV separately; the kestrion ones
// have no IV parameter, so the IV travels within the data, and output of one form cannot be passed
// unchanged to the other.
class AesGcm {
  public:
    virtual ~AesGcm() = default;
    // The tag length is in bits, not bytes; by the text of InvalidTagLength the valid values are
    // 64, 96 and 128. When no IV is passed, the caller must keep the one reported on the final
    // item, since decryption needs it. The aad is not part of the output either.
    virtual Pending<GcmEncryptStreams, OperationError> encrypt_aes_gcm(
        KeyRef key, OptionalBytes iv, OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits) = 0;
    // Takes the arguments of encrypt_aes_gcm without the aad and yields no streams, only success
    // or an OperationError.
    virtual Pending<void, OperationError> validate_encrypt_aes_gcm(
        KeyRef key, OptionalBytes iv, std::optional<std::size_t> tag_len_bits) = 0;
    virtual Pending<void, OperationError> validate_encrypt_kestrion_aes_gcm(
        KeyRef key, std::optional<std::size_t> tag_len_bits) = 0;
    // Returns plain byte streams and not GcmEncryptStreams, because there is no separate IV to
    // report.
    virtual Pending<GcmStreams, OperationError> encrypt_kestrion_aes_gcm(
        KeyRef key, OptionalBytes aad, std::optional<std::size_t> tag_len_bits) = 0;
    virtual Pending<void, OperationError> validate_decrypt_aes_gcm(
        KeyRef key, OptionalBytes iv, std::optional<std::size_t> tag_len_bits) = 0;
    virtual Pending<void, OperationError> validate_decrypt_kestrion_aes_gcm(
        KeyRef key, std::optional<std::size_t> tag_len_bits) = 0;
    // IV, aad and tag length must equal those of the encryption. GCM vouches for the data only
    // once the tag has been checked, so treat output as unproven until the stream has ended
    // without an error.
    virtual Pending<GcmStreams, OperationError> decrypt_aes_gcm(
        KeyRef key, OptionalBytes iv, OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits) = 0;
    // With no IV parameter, the input has to be the complete output of the kestrion form,
    // including its IV.
    virtual Pending<GcmStreams, OperationError> decrypt_kestrion_aes_gcm(
        KeyRef key, OptionalBytes aad, std::optional<std::size_t> tag_len_bits) = 0;
    // Only the IV and tag length are fixed here; no key is named. Failures use WrapKeyError, the
    // same type as the wrapping calls.
    virtual std::expected<std::unique_ptr<wrap_unwrap::AesGcmWrapKeyContext>,
                          wrap_key::WrapKeyError>
    create_aes_gcm_wrap_key_context(OptionalBytes iv, std::optional<std::size_t> tag_len_bits) = 0;
    // (IV used, wrapped bytes).
    virtual Pending<std::pair<Bytes, Bytes>, wrap_key::WrapKeyError> wrap_key_aes_gcm(
        KeyRef wrapping_key, KeyRef key, OptionalBytes iv, OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits, OptionalApproval first_approval,
        OptionalApproval second_approval) = 0;
    // Default: wrap_key_aes_gcm with the HSM's IV, returned as IV followed by the wrapped bytes.
    virtual Pending<Bytes, wrap_key::WrapKeyError> wrap_key_kestrion_aes_gcm(
        KeyRef wrapping_key, KeyRef key, OptionalBytes aad, std::optional<std::size_t> tag_len_bits,
        OptionalApproval first_approval, OptionalApproval second_approval);
    virtual std::expected<std::unique_ptr<wrap_unwrap::builder::AesGcmUnwrapKeyBuilder>,
                          unwrap_key::UnwrapKeyBuilderError>
    create_aes_gcm_unwrap_key_builder(objects::KeyType key_type, objects::ObjectClass object_class,
                                      ShareUsers share_users) = 0;
};

}  // namespace aes_gcm

namespace des3_ecb {
// The DES block is 8 bytes, so padded encryption turns 13 input bytes into 16 and 8 also into 16.
// The unpadded calls need a multiple of 8.
class Des3Ecb {
  public:
    virtual ~Des3Ecb() = default;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_ecb_encrypt(KeyRef key) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_ecb_pkcs7_encrypt(
        KeyRef key) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_ecb_decrypt(KeyRef key) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_ecb_pkcs7_decrypt(
        KeyRef key) = 0;
};
}  // namespace des3_ecb

namespace des3_cbc {
// The IV is one 8-byte DES block, not the 16 bytes of AES; opening can fail with InvalidIv.
class Des3Cbc {
  public:
    virtual ~Des3Cbc() = default;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_cbc_encrypt(KeyRef key,
                                                                                Bytes iv) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_cbc_pkcs7_encrypt(KeyRef key,
                                                                                      Bytes iv) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_cbc_decrypt(KeyRef key,
                                                                                Bytes iv) = 0;
    virtual Pending<BoxedContext<StreamError>, OperationError> des3_cbc_pkcs7_decrypt(KeyRef key,
                                                                                      Bytes iv) = 0;
};
}  // namespace des3_cbc

namespace des3_dukpt {
using DukptStreams = CipherStreams<StreamError>;
// Both operations only ever report "not implemented"; no HSM request is sent.
class Des3Dukpt {
  public:
    virtual ~Des3Dukpt() = default;
    // Not pure, so an implementing class inherits this behaviour unless it overrides it.
    virtual Pending<DukptStreams, OperationError> des3_cbc_dukpt_decrypt_for_bdk_ipek(
        KeyRef key, Bytes iv, std::uint8_t first_selector, Bytes key_serial_number,
        std::uint8_t second_selector);
    virtual Pending<DukptStreams, OperationError> des3_ecb_dukpt_decrypt_for_bdk_ipek(
        KeyRef key, std::uint8_t first_selector, Bytes key_serial_number,
        std::uint8_t second_selector);
};
}  // namespace des3_dukpt

namespace digest {
// The digest is computed on the client; the final output item carries it.
using DigestStreams = ChannelStreams<Bytes, OptionalBytes, DigestError>;
// Opening and streaming share DigestError, so one handler covers both.
class Digest {
  public:
    virtual ~Digest() = default;
    // The mechanism fixes the length of the result, as given by digest_length: DigestSha256 gives
    // 32 bytes.
    virtual Pending<DigestStreams, DigestError> create_digest(DigestMechanism mechanism) = 0;
};
}  // namespace digest

// ---------------------------------------------------------------------------------------------
namespace cmac {
// Opening and streaming have separate error types for each direction. Only the verify stream error
// can carry a Signature fault.
class CmacSignVerify {
  public:
    virtual ~CmacSignVerify() = default;
    virtual Pending<SignStreams<CmacSignStreamError>, CmacSignOperationError> cmac_sign(
        KeyRef key) = 0;
    virtual Pending<VerifyStreams<CmacVerifyStreamError>, CmacVerifyOperationError> cmac_verify(
        KeyRef key) = 0;
};
}  // namespace cmac

namespace hmac {
using HmacVerifyStreams =
    ChannelStreams<hmac_verify::HmacVerifyInputData, VerifyStatus, HmacVerifyStreamError>;
// Opening fails with the same type as the stream, unlike CMAC, so one error handler serves both
// stages.
class HmacSignVerify {
  public:
    virtual ~HmacSignVerify() = default;
    virtual Pending<SignStreams<HmacSignStreamError>, HmacSignStreamError> hmac_sign(
        KeyRef key, HashAlgorithm hash) = 0;
    // The hash must be the one used for signing. The MAC to check is sent as an ExpectedMac after
    // the data.
    virtual Pending<HmacVerifyStreams, HmacVerifyStreamError> hmac_verify(KeyRef key,
                                                                          HashAlgorithm hash) = 0;
};
}  // namespace hmac

namespace ecdsa::sign_verify {

namespace signature {
// The raw (r, s) an HSM returned, each as long as the curve's prime. Each operation consumes it.
class EcdsaSignature {
  public:
    virtual ~EcdsaSignature() = default;
    virtual std::string debug() const = 0;
    // r followed by s at fixed width, so the length depends on the curve alone: 32 + 32 = 64 bytes
    // for P-256. After any of these conversions the object must not be used again.
    virtual std::expected<Bytes, EcdsaSignatureConversionError>
    into_concatenated_non_der_encoded_byte_array() = 0;
    // DER integers drop leading zeros and gain a zero byte when the top bit is set, so the length
    // varies between signatures; for P-256 it is at most 72 bytes.
    virtual std::expected<Bytes, EcdsaSignatureConversionError>
    into_concatenated_der_encoded_byte_array() = 0;
    virtual std::expected<std::pair<Bytes, Bytes>, EcdsaSignatureConversionError>
    into_r_and_s() = 0;
};
}  // namespace signature
using signature::EcdsaSignature;

using EcdsaSignStreams =
    ChannelStreams<Bytes, SignStatus<std::unique_ptr<EcdsaSignature>>, EcdsaSignStreamError>;
using EcdsaVerifyStreams = VerifyStreams<EcdsaVerifyStreamError>;

// The finished status holds a unique_ptr to an EcdsaSignature, so the caller has to move it out of
// the item and then pick an encoding.
class EcdsaSignVerify {
  public:
    virtual ~EcdsaSignVerify() = default;
    // No digest is named, so the caller supplies the value to be signed, which ECDSA expects to be
    // a hash. Signing accepts a quorum approval; verification does not.
    virtual Pending<EcdsaSignStreams, OperationError> ecdsa_sign_with_no_digest(
        KeyRef key, OptionalApproval approval) = 0;
    virtual Pending<EcdsaSignStreams, OperationError> ecdsa_sign_with_digest(
        KeyRef key, digest::DigestMechanism digest, OptionalApproval approval) = 0;
    virtual Pending<EcdsaVerifyStreams, OperationError> ecdsa_verify_with_no_digest(KeyRef key) = 0;
    // Has to name the digest used for signing, otherwise a genuine signature does not match.
    virtual Pending<EcdsaVerifyStreams, OperationError> ecdsa_verify_with_digest(
        KeyRef key, digest::DigestMechanism digest) = 0;
};

}  // namespace ecdsa::sign_verify

namespace eddsa::sign_verify {

namespace signature {
// EdDSA signatures have one fixed-length encoding, so there is no DER form or split into r and s.
class EddsaSignature {
  public:
    virtual ~EddsaSignature() = default;
    virtual std::string debug() const = 0;
    virtual std::expected<Bytes, EddsaSignatureConversionError>
    into_concatenated_non_der_encoded_byte_array() = 0;
};
}  // namespace signature
using signature::EddsaSignature;

using EddsaSignStreams =
    ChannelStreams<Bytes, SignStatus<std::unique_ptr<EddsaSignature>>, EddsaSignStreamError>;
using EddsaVerifyStreams = VerifyStreams<EddsaVerifyStreamError>;

class EddsaSignVerify {
  public:
    virtual ~EddsaSignVerify() = default;
    virtual Pending<EddsaSignStreams, OperationError> eddsa_sign_with_no_digest(
        KeyRef key, OptionalApproval approval) = 0;
    virtual Pending<EddsaSignStreams, OperationError> eddsa_sign_with_digest(
        KeyRef key, digest::DigestMechanism digest, OptionalApproval approval) = 0;
    // Pure Ed25519 (RFC 8032 without pre-hash): the chunks are the message itself, signed whole
    // in one HSM request, so it is bounded (16000 bytes).
    virtual Pending<EddsaSignStreams, OperationError> eddsa_sign_pure(
        KeyRef key, OptionalApproval approval) = 0;
    virtual Pending<EddsaVerifyStreams, OperationError> eddsa_verify_with_no_digest(KeyRef key) = 0;
    virtual Pending<EddsaVerifyStreams, OperationError> eddsa_verify_with_digest(
        KeyRef key, digest::DigestMechanism digest) = 0;
};

}  // namespace eddsa::sign_verify

namespace mldsa::sign_verify {
// In the pure form the chunks are the message. In the external-mu form they are the 64-byte mu of
// FIPS 204, which the caller has already derived from the public key, context and message.
class MlDsaSignVerify {
  public:
    virtual ~MlDsaSignVerify() = default;
    virtual Pending<SignStreams<MlDsaSignStreamError>, MlDsaSignOperationError> mldsa_sign_pure(
        KeyRef key, OptionalApproval approval) = 0;
    virtual Pending<VerifyStreams<MlDsaVerifyStreamError>, MlDsaVerifyOperationError>
    mldsa_verify_pure(KeyRef key) = 0;
    // Passing the message itself here would sign the wrong value; mu has to be computed
    // beforehand.
    virtual Pending<SignStreams<MlDsaSignStreamError>, MlDsaSignOperationError>
    mldsa_sign_external_mu(KeyRef key, OptionalApproval approval) = 0;
    virtual Pending<VerifyStreams<MlDsaVerifyStreamError>, MlDsaVerifyOperationError>
    mldsa_verify_external_mu(KeyRef key) = 0;
};
}  // namespace mldsa::sign_verify

// ---------------------------------------------------------------------------------------------
// RSA. "digest" is optional (absent is sent as 5); "modulus" the key's public modulus.
using OptionalDigest = std::optional<digest::DigestMechanism>;

namespace rsa_no_padding::sign_verify {
class RsaNoPaddingSignVerify {
  public:
    virtual ~RsaNoPaddingSignVerify() = default;
    // Takes no modulus to compare the input with, so keeping the input below it is left to the
    // caller.
    virtual Pending<SignStreams<RsaNoPaddingSignStreamError>, OperationError> rsa_no_padding_sign(
        KeyRef key) = 0;
    // Every input must be smaller than the modulus (both unsigned big-endian).
    virtual Pending<SignStreams<RsaNoPaddingSignStreamError>, OperationError>
    rsa_no_padding_sign_checked(KeyRef key, Bytes modulus) = 0;
    virtual Pending<VerifyStreams<RsaNoPaddingVerifyStreamError>, OperationError>
    rsa_no_padding_verify(KeyRef key) = 0;
};
}  // namespace rsa_no_padding::sign_verify

namespace rsa_no_padding::encrypt_decrypt {
class RsaNoPaddingEncryptDecrypt {
  public:
    virtual ~RsaNoPaddingEncryptDecrypt() = default;
    virtual Pending<CipherStreams<RsaNoPaddingEncryptStreamError>, OperationError>
    rsa_no_padding_public_key_encrypt(KeyRef key) = 0;
    // RSA works modulo the key's modulus, so a larger number would not survive the round trip:
    // with modulus 3233, the input 3234 encrypts like 1 and decrypts to 1.
    virtual Pending<CipherStreams<RsaNoPaddingEncryptStreamError>, OperationError>
    rsa_no_padding_public_key_encrypt_checked(KeyRef key, Bytes modulus) = 0;
    // Returns the bare RSA result; any padding the sender added is left for the caller to remove.
    virtual Pending<CipherStreams<RsaNoPaddingDecryptStreamError>, OperationError>
    rsa_no_padding_private_key_decrypt(KeyRef key) = 0;
};
}  // namespace rsa_no_padding::encrypt_decrypt

namespace rsa_pkcs::sign_verify {
class RsaPkcsSignVerify {
  public:
    virtual ~RsaPkcsSignVerify() = default;
    // With a digest the chunks are hashed on the client and wrapped as a DigestInfo.
    virtual Pending<SignStreams<RsaPkcsSignStreamError>, OperationError> rsa_pkcs_sign(
        KeyRef key, OptionalDigest digest, OptionalApproval approval) = 0;
    // The digest choice must match signing. Without one, the input has to be exactly the bytes
    // that were signed, including any DigestInfo the signer supplied.
    virtual Pending<VerifyStreams<RsaPkcsVerifyStreamError>, OperationError> rsa_pkcs_verify(
        KeyRef key, OptionalDigest digest) = 0;
};
}  // namespace rsa_pkcs::sign_verify

namespace rsa_pkcs::sign_recover_verify_recover {
// Being inline, the namespace adds nothing callers must write: the class is also reachable
// directly through sign_recover_verify_recover.
inline namespace trait_definition {
class RsaPkcsSignRecoverVerifyRecover {
  public:
    virtual ~RsaPkcsSignRecoverVerifyRecover() = default;
    virtual Pending<ChannelStreams<Bytes, status::SignRecoverStatus, StreamError>, OperationError>
    rsa_pkcs_sign_recover(KeyRef key) = 0;
    // Yields the data recovered from the signature and not a bool, so the caller has to compare it
    // with what was expected.
    virtual Pending<ChannelStreams<Bytes, status::VerifyRecoverStatus, StreamError>, OperationError>
    rsa_pkcs_verify_recover(KeyRef key) = 0;
};
}  // namespace trait_definition
}  // namespace rsa_pkcs::sign_recover_verify_recover

namespace rsa_pkcs::encrypt_decrypt {
class RsaPkcsEncryptDecrypt {
  public:
    virtual ~RsaPkcsEncryptDecrypt() = default;
    // PKCS#1 v1.5 padding takes at least 11 bytes, so a 2048-bit key (256 bytes) accepts at most
    // 245 bytes.
    virtual Pending<CipherStreams<RsaPkcsEncryptDecryptStreamError>, OperationError>
    rsa_pkcs_encrypt(KeyRef key) = 0;
    virtual Pending<CipherStreams<RsaPkcsEncryptDecryptStreamError>, OperationError>
    rsa_pkcs_decrypt(KeyRef key) = 0;
};
}  // namespace rsa_pkcs::encrypt_decrypt

namespace rsa_pkcs_oaep::encrypt_decrypt {
inline namespace trait_definition {
// The empty label; mgf must equal hash.
class RsaPkcsOaepEncryptDecrypt {
  public:
    virtual ~RsaPkcsOaepEncryptDecrypt() = default;
    // OAEP uses two hash lengths plus 2 bytes: a 2048-bit key with SHA-256 accepts at most 256 -
    // 64 - 2 = 190 bytes.
    virtual Pending<CipherStreams<RsaPkcsOaepEncryptDecryptStreamError>, RsaPkcsOaepOperationError>
    rsa_pkcs_oaep_encrypt(KeyRef key, HashAlgorithm hash, HashAlgorithm mgf) = 0;
    virtual Pending<CipherStreams<RsaPkcsOaepEncryptDecryptStreamError>, RsaPkcsOaepOperationError>
    rsa_pkcs_oaep_decrypt(KeyRef key, HashAlgorithm hash, HashAlgorithm mgf) = 0;
};
}  // namespace trait_definition
}  // namespace rsa_pkcs_oaep::encrypt_decrypt

namespace rsa_pkcs_pss {
// The MGF1 hash is `hash`.
class RsaPkcsPssSignVerify {
  public:
    virtual ~RsaPkcsPssSignVerify() = default;
    // The input is the finished hash, made with `hash`. PSS needs room for hash, salt and 2 bytes:
    // with a 2048-bit key and SHA-256 the salt can be at most 256 - 32 - 2 = 222 bytes. A bad salt
    // length is a stream error, so opening may still succeed.
    virtual Pending<SignStreams<RsaPkcsPssSignStreamError>, OperationError>
    rsa_pkcs_pss_sign_with_no_digest(KeyRef key, std::size_t salt_length, HashAlgorithm hash,
                                     OptionalApproval approval) = 0;
    virtual Pending<VerifyStreams<RsaPkcsPssVerifyStreamError>, OperationError>
    rsa_pkcs_pss_verify_with_no_digest(KeyRef key, std::size_t salt_length, HashAlgorithm hash) = 0;
    // Takes the message itself; `hash` then serves both for the message and for MGF1, so there is
    // no separate digest argument.
    virtual Pending<SignStreams<RsaPkcsPssSignStreamError>, OperationError>
    rsa_pkcs_pss_sign_with_digest(KeyRef key, std::size_t salt_length, HashAlgorithm hash,
                                  OptionalApproval approval) = 0;
    // Salt length and hash must equal those used for signing.
    virtual Pending<VerifyStreams<RsaPkcsPssVerifyStreamError>, OperationError>
    rsa_pkcs_pss_verify_with_digest(KeyRef key, std::size_t salt_length, HashAlgorithm hash) = 0;
};
}  // namespace rsa_pkcs_pss

}  // namespace kestrion_core::session
