// RSA signing on the HSMs: PKCS#1 v1.5 (with and without a client-side digest) and RSA-PSS, each
// opened as a streaming operation whose final step sends one signing request to an HSM that
// holds the key.
#pragma once

#include <kestrion_core/session/crypto.hpp>
#include <kestrion_core/session/sign_once.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace provider_orvo::session::rsa {

using kestrion_core::HashAlgorithm;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
using kestrion_core::session::OptionalApproval;
using kestrion_core::session::SignStreams;
using kestrion_core::session::digest::DigestMechanism;
using kestrion_core::session::sign_once::SignOnceError;
namespace pkcs = kestrion_core::session::rsa_pkcs::sign_verify;
namespace pss = kestrion_core::session::rsa_pkcs_pss;

// clang-format off
KESTRION_TABLE_ERROR(ValidateKeyError, ArgumentsBad, Authentication, Device, KeyUsage, Provider, Session) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"ArgumentsBad", "The argument(s) supplied to the function were in some way not appropriate.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"Authentication", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Device", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"KeyUsage", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Provider", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Session", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
    };
};
// clang-format on

// The sign-init probe on an HSM holding the key: the key may sign, and its modulus size in
// bytes. A key object remembers the size once checked, so later operations send only their
// signing request.
boost::asio::awaitable<std::expected<std::uint64_t, ValidateKeyError>>
validate_key_for_sign_with_retry(std::shared_ptr<RirazuSessionInternal> session, HsmKey key);

// Signing with a quorum approval approves it at opening and, after a successful signature,
// deletes its tokens; either way a successful signature forgets only the key-use approval it
// consumed.
Pending<SignStreams<pkcs::RsaPkcsSignStreamError>, pkcs::OperationError> rsa_pkcs_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::optional<DigestMechanism> digest,
    OptionalApproval approval);

// `with_digest`: the chunks are the message, hashed here with `hash`; otherwise they are the
// digest itself.
Pending<SignStreams<pss::RsaPkcsPssSignStreamError>, pss::OperationError> rsa_pkcs_pss_sign(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::size_t salt_length, HashAlgorithm hash,
    OptionalApproval approval, bool with_digest);

// The same signatures over bytes the caller holds in full (no digest named, no approval), made
// in the caller's coroutine: the opening checks, then the one sign request.
Pending<kestrion_core::Bytes, SignOnceError> rsa_pkcs_sign_once(
    std::shared_ptr<RirazuSession> session, KeyRef key, kestrion_core::Bytes data);
// rsa_pkcs_sign_once on the calling thread (no runtime thread) when the key, its checks and a
// connection are ready: the signature when made at once, else the rest to run on the runtime.
kestrion_core::session::sign_once::SignNow rsa_pkcs_sign_now(std::shared_ptr<RirazuSession> session,
                                                             KeyRef key, kestrion_core::Bytes data);
Pending<kestrion_core::Bytes, SignOnceError> rsa_pkcs_pss_sign_once(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::size_t salt_length, HashAlgorithm hash,
    kestrion_core::Bytes digest);
kestrion_core::session::sign_once::SignNow rsa_pkcs_pss_sign_now(
    std::shared_ptr<RirazuSession> session, KeyRef key, std::size_t salt_length, HashAlgorithm hash,
    kestrion_core::Bytes digest);

}  // namespace provider_orvo::session::rsa
