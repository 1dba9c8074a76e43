// RSA encryption and decryption with a key on the HSMs (raw, PKCS#1 v1.5 and OAEP) as streams:
// the caller's chunks are collected on the client up to the operation's input limit and the
// whole input goes to an HSM holding the key in one request when the input ends. Without the
// key check at opening the modulus is taken to be 512 bytes.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/session/crypto.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstddef>
#include <memory>

namespace provider_orvo::session::rsa {

// The modulus assumed when the key is not checked at opening (a 4096-bit key).
inline constexpr std::size_t kUncheckedModulusBytes = 512;
// PKCS#1 v1.5 encryption padding.
inline constexpr std::size_t kPkcs1Overhead = 11;

namespace pkcs_errors = kestrion_core::session::rsa_pkcs::encrypt_decrypt;
namespace oaep_errors = kestrion_core::session::rsa_pkcs_oaep::encrypt_decrypt;
namespace raw_errors = kestrion_core::session::rsa_no_padding::encrypt_decrypt;
namespace raw_sv_errors = kestrion_core::session::rsa_no_padding::sign_verify;

// 2 x digest length + 2.
std::size_t oaep_overhead(kestrion_core::HashAlgorithm hash);

kestrion_core::Pending<
    kestrion_core::session::CipherStreams<pkcs_errors::RsaPkcsEncryptDecryptStreamError>,
    pkcs_errors::OperationError>
rsa_pkcs_encrypt_decrypt(std::shared_ptr<RirazuSessionInternal> session,
                         kestrion_core::objects::KeyRef key, bool encrypt);

// `mgf` must equal `hash`; the label is empty.
kestrion_core::Pending<
    kestrion_core::session::CipherStreams<oaep_errors::RsaPkcsOaepEncryptDecryptStreamError>,
    oaep_errors::RsaPkcsOaepOperationError>
rsa_oaep_encrypt_decrypt(std::shared_ptr<RirazuSessionInternal> session,
                         kestrion_core::objects::KeyRef key, kestrion_core::HashAlgorithm hash,
                         kestrion_core::HashAlgorithm mgf, bool encrypt);

// Raw public-key encryption; with `modulus` every input must be below it (both unsigned
// big-endian), checked before anything is sent.
kestrion_core::Pending<
    kestrion_core::session::CipherStreams<raw_errors::RsaNoPaddingEncryptStreamError>,
    raw_errors::OperationError>
rsa_raw_public_encrypt(std::shared_ptr<RirazuSessionInternal> session,
                       kestrion_core::objects::KeyRef key,
                       std::optional<kestrion_core::Bytes> modulus);

kestrion_core::Pending<
    kestrion_core::session::CipherStreams<raw_errors::RsaNoPaddingDecryptStreamError>,
    raw_errors::OperationError>
rsa_raw_private_decrypt(std::shared_ptr<RirazuSessionInternal> session,
                        kestrion_core::objects::KeyRef key);

// Raw private-key operation over the collected block (as long as the modulus); with `modulus`
// the block must be below it (both unsigned big-endian), checked before anything is sent.
kestrion_core::Pending<
    kestrion_core::session::SignStreams<raw_sv_errors::RsaNoPaddingSignStreamError>,
    raw_sv_errors::OperationError>
rsa_raw_sign(std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key,
             std::optional<kestrion_core::Bytes> modulus);

// Raw public-key operation over the signature; verified when its result equals the message
// bytes exactly.
kestrion_core::Pending<
    kestrion_core::session::VerifyStreams<raw_sv_errors::RsaNoPaddingVerifyStreamError>,
    raw_sv_errors::OperationError>
rsa_raw_verify(std::shared_ptr<RirazuSessionInternal> session, kestrion_core::objects::KeyRef key);

}  // namespace provider_orvo::session::rsa
