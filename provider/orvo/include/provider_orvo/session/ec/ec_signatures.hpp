// ECDSA and EdDSA (Ed25519ph, and pure Ed25519 for signing) on the HSMs, each opened as a streaming
// operation whose final step sends one request to an HSM that holds the key; ECDSA verification
// falls back to OpenSSL from the key's public attributes when the cluster or an HSM will not
// verify.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <openssl_sys_binding/ec/ecdsa_signature_decoding.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace provider_orvo::session::ec {

using kestrion_core::Bytes;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
using kestrion_core::session::OptionalApproval;
using kestrion_core::session::digest::DigestMechanism;
using openssl_sys_binding::ec::ecdsa_signature_decoding::EcdsaDecodedSignature;
using openssl_sys_binding::ec_key_curve_id::CurveId;
namespace ecdsa = kestrion_core::session::ecdsa::sign_verify;
namespace eddsa = kestrion_core::session::eddsa::sign_verify;
using kestrion_core::session::sign_once::SignOnceError;

// Feature codes the cluster's client data names.
inline constexpr std::uint8_t kFeatureEcdsaCheckCurveId = 2;
inline constexpr std::uint8_t kFeatureEcdsaVerify = 3;
inline constexpr std::uint8_t kFeatureEd25519ph = 4;

// Whether a digest of `digest_bits` is strong enough for a key of `key_bits` (half the digest
// length against the key's security strength); logs the refusal at ERROR.
bool enforce_minimum_digest_strength(std::uint16_t digest_bits, std::uint16_t key_bits);

// `digest`: the chunks are the message, hashed on the client; none: they are the digest itself.
// A quorum approval is presented at opening; after a successful signature its tokens are deleted
// and only the key-use approval it consumed is forgotten.
Pending<ecdsa::EcdsaSignStreams, ecdsa::OperationError> ecdsa_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::optional<DigestMechanism> digest,
    OptionalApproval approval);
// The same signature over a digest the caller holds in full, made in the caller's coroutine.
Pending<std::unique_ptr<ecdsa::EcdsaSignature>, SignOnceError> ecdsa_sign_once(
    std::shared_ptr<RirazuSession> session, KeyRef key, Bytes digest);
// A *_sign_once made on the calling thread (no runtime thread) when the key, its checks and a
// connection are ready: the signature when made at once, else the rest to run on the runtime.
template <class Signature>
struct SignNowOf {
    std::optional<std::expected<Signature, SignOnceError>> done;
    std::optional<Pending<Signature, SignOnceError>> rest;
};
using EcdsaSignNow = SignNowOf<std::unique_ptr<ecdsa::EcdsaSignature>>;
EcdsaSignNow ecdsa_sign_now(std::shared_ptr<RirazuSession> session, KeyRef key, Bytes digest);
Pending<ecdsa::EcdsaVerifyStreams, ecdsa::OperationError> ecdsa_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest);

// Ed25519ph. `digest` (SHA-512 only): the chunks are the message, hashed on the client; none:
// they are the caller's 64-byte SHA-512 pre-hash. Needs the cluster feature Ed25519ph.
Pending<eddsa::EddsaSignStreams, eddsa::OperationError> eddsa_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::optional<DigestMechanism> digest,
    OptionalApproval approval);
// Pure Ed25519: the chunks are the message itself (at most 16000 bytes), which the HSM signs
// whole. Needs the cluster feature Ed25519ph, which admits Ed25519 keys.
Pending<eddsa::EddsaSignStreams, eddsa::OperationError> ed25519_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, OptionalApproval approval);
Pending<std::unique_ptr<eddsa::EddsaSignature>, SignOnceError> ed25519_sign_once(
    std::shared_ptr<RirazuSession> session, KeyRef key, Bytes message);
using Ed25519SignNow = SignNowOf<std::unique_ptr<eddsa::EddsaSignature>>;
Ed25519SignNow ed25519_sign_now(std::shared_ptr<RirazuSession> session, KeyRef key, Bytes message);
Pending<eddsa::EddsaVerifyStreams, eddsa::OperationError> eddsa_verify(
    std::shared_ptr<RirazuSessionInternal> session, KeyRef key,
    std::optional<DigestMechanism> digest);

// Local verification over a digest of a SHA size with the public point (the DER OCTET STRING
// of the EC point attribute), in the private library context.
std::expected<void, ecdsa::EcdsaVerifyStreamError> verify_on_openssl(
    const Bytes& digest, const EcdsaDecodedSignature& signature, const Bytes& ec_point,
    CurveId curve);

}  // namespace provider_orvo::session::ec
