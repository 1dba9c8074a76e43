// One signature over bytes the caller already holds in full: the opening checks and the single
// sign request run in the caller's coroutine, with no streaming task or channels in between. A
// session that offers it implements SignOnce beside its streaming families; callers find it with
// dynamic_cast and fall back to the streams otherwise.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "kestrion_core/constants/hash_algorithm.hpp"
#include "kestrion_core/kestrion_inner_error.hpp"
#include "kestrion_core/objects/key.hpp"
#include "kestrion_core/pending.hpp"

namespace kestrion_core::session::sign_once {

// The family's own error, opening or final step, kept whole.
class SignOnceError final : public KestrionInnerError {
  public:
    template <class E>
    requires(std::is_base_of_v<KestrionInnerError, std::decay_t<E>> &&
             !std::is_same_v<std::decay_t<E>, SignOnceError>)
        SignOnceError(E error)  // NOLINT(google-explicit-constructor): std::unexpected converts
        : inner_(std::make_shared<std::decay_t<E>>(std::move(error))) {}

    std::string message() const override { return inner_->message(); }
    std::string debug() const override { return inner_->debug(); }
    bool error_cause() const override { return inner_->error_cause(); }
    bool retryable() const override { return inner_->retryable(); }
    const KestrionInnerError& inner() const noexcept { return *inner_; }

  private:
    std::shared_ptr<const KestrionInnerError> inner_;
};

// A signature that may be made before the call returns: the signature (or the refusal) when the
// calling thread could make it without waiting on the runtime, else the work that remains, to run
// on the runtime (the whole operation when nothing was sent).
struct SignNow {
    std::optional<std::expected<Bytes, SignOnceError>> done;
    std::optional<Pending<Bytes, SignOnceError>> rest;
};

class SignOnce {
  public:
    virtual ~SignOnce() = default;
    // The steady path of these families on the calling thread, which must be no thread of
    // the runtime and inside no blocking call; the same signatures, refusals and retries.
    virtual SignNow rsa_pkcs_sign_now(objects::KeyRef key, Bytes data) {
        return SignNow{std::nullopt, rsa_pkcs_sign_once(std::move(key), std::move(data))};
    }
    virtual SignNow ecdsa_sign_now(objects::KeyRef key, Bytes digest) {
        return SignNow{std::nullopt, ecdsa_sign_once(std::move(key), std::move(digest))};
    }
    virtual SignNow rsa_pkcs_pss_sign_now(objects::KeyRef key, std::size_t salt_length,
                                          HashAlgorithm hash, Bytes digest) {
        return SignNow{std::nullopt, rsa_pkcs_pss_sign_once(std::move(key), salt_length, hash,
                                                            std::move(digest))};
    }
    virtual SignNow ed25519_sign_now(objects::KeyRef key, Bytes message) {
        return SignNow{std::nullopt, ed25519_sign_once(std::move(key), std::move(message))};
    }
    // PKCS#1 v1.5 over `data` as given (a DigestInfo, or raw bytes).
    virtual Pending<Bytes, SignOnceError> rsa_pkcs_sign_once(objects::KeyRef key, Bytes data) = 0;
    // RSA-PSS over a digest of `hash`; MGF1 uses the same hash.
    virtual Pending<Bytes, SignOnceError> rsa_pkcs_pss_sign_once(objects::KeyRef key,
                                                                 std::size_t salt_length,
                                                                 HashAlgorithm hash,
                                                                 Bytes digest) = 0;
    // ECDSA over a digest; the DER ECDSA-Sig-Value.
    virtual Pending<Bytes, SignOnceError> ecdsa_sign_once(objects::KeyRef key, Bytes digest) = 0;
    // Pure Ed25519 over the whole message; R || S.
    virtual Pending<Bytes, SignOnceError> ed25519_sign_once(objects::KeyRef key, Bytes message) = 0;
};

}  // namespace kestrion_core::session::sign_once
