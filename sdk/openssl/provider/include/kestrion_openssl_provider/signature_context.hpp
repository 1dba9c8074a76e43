// The object behind an RSA, ECDSA or Ed25519 signature context handle: the software provider's own
// signature context (software keys and verification) and the HSM signing state of one operation.
// A digest-sign hashes the message here as it streams in, so the context holds the digest state
// and never the message: copying a context copies that state, and the HSM signs once, at the end.
#pragma once

#include <openssl/evp.h>

#include <kestrion_core/objects/key.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "kestrion_openssl_provider/object_manager.hpp"
#include "kestrion_openssl_provider/signature_parameters.hpp"

namespace kestrion_openssl_provider::signature {

using context::delegation::algorithms::SignatureAlgorithm;
using context::error::ObjectManagerError;
using object_manager::Handle;
using object_manager::KestrionProviderContext;
using object_manager::ObjectKind;

// Ed25519 contexts are records of the ECDSA kind: the EC family's signatures.
enum class Family : std::uint8_t { Rsa, Ecdsa, Ed25519 };
enum class Operation : std::uint8_t { Unset, Sign, Verify };
enum class DigestMode : std::uint8_t { Unset, DigestSign, PreDigested };

std::string_view operation_name(Operation value) noexcept;
constexpr SignatureAlgorithm signature_algorithm(Family family) noexcept {
    switch (family) {
        case Family::Rsa:
            return SignatureAlgorithm::Rsa;
        case Family::Ecdsa:
            return SignatureAlgorithm::Ecdsa;
        case Family::Ed25519:
            return SignatureAlgorithm::Ed25519;
    }
    return SignatureAlgorithm::Rsa;
}
std::string_view digest_mode_name(DigestMode value) noexcept;

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

// What an RSA-PSS key allows: PSS only and, where its parameters restrict it, one digest, one
// MGF1 digest and a salt of at least `min_salt` bytes.
struct PssKeyRules {
    std::optional<DigestMechanism> digest;
    std::optional<DigestMechanism> mgf1_digest;
    int min_salt = 0;
};

// Everything the record lock guards.
struct SignatureState {
    Operation operation = Operation::Unset;
    DigestMode digest_mode = DigestMode::Unset;
    std::optional<bool> should_delegate;
    std::optional<PadMode> pad_mode;
    std::optional<DigestMechanism> digest;
    std::optional<DigestMechanism> mgf1_digest;
    std::optional<int> salt_length;
    std::optional<std::uint32_t> key_size_bits;
    kestrion_core::objects::KeyRef hsm_key;
    // Set while the key is an RSA-PSS key.
    std::optional<PssKeyRules> pss_rules;
    // Digest-sign: the message digest so far; released by the final step.
    EvpMdCtxPtr message_hash;
    // A digest-sign whose digest may no longer change.
    bool digest_locked = false;
    // A failed update loses data: the operation is over for good.
    bool failed = false;
};

class SignatureContextData {
  public:
    SignatureContextData(std::weak_ptr<KestrionProviderContext> provider_context, Family family,
                         void* delegate);
    virtual ~SignatureContextData();
    SignatureContextData(const SignatureContextData&) = delete;
    SignatureContextData& operator=(const SignatureContextData&) = delete;

    Family family() const noexcept { return family_; }
    SignatureAlgorithm algorithm() const noexcept { return signature_algorithm(family_); }
    std::expected<std::shared_ptr<KestrionProviderContext>, ObjectManagerError>
    get_kestrion_provider_context() const;
    const std::weak_ptr<KestrionProviderContext>& provider_context() const noexcept {
        return provider_context_;
    }
    // Held around every call into the software provider's context, and around its making.
    std::mutex& delegate_mutex() const noexcept { return delegate_mutex_; }
    // The software provider's context; null until a call first needs one (a signature made on
    // the HSM never does). Read and set under the delegate lock.
    void* delegate() const noexcept { return delegate_; }
    void adopt_delegate(void* delegate) const noexcept { delegate_ = delegate; }

    // The record lock; `state` is read and written only under it.
    mutable std::mutex mutex;
    SignatureState state;

  private:
    std::weak_ptr<KestrionProviderContext> provider_context_;
    Family family_;
    mutable std::mutex delegate_mutex_;
    mutable void* delegate_;
};

template <ObjectKind K>
class SignatureContext final : public SignatureContextData {
  public:
    using SignatureContextData::SignatureContextData;
};
using RsaSignatureVerifyContextData = SignatureContext<ObjectKind::RsaSignatureVerifyContext>;
using EcdsaSignVerifyContextData = SignatureContext<ObjectKind::EcdsaSignVerifyContext>;

}  // namespace kestrion_openssl_provider::signature

namespace kestrion_openssl_provider::object_manager {
template <>
struct ObjectTraits<signature::RsaSignatureVerifyContextData> {
    static constexpr ObjectKind kind = ObjectKind::RsaSignatureVerifyContext;
    static constexpr std::string_view expected_name = "RsaSignatureVerifyContext";
};
template <>
struct ObjectTraits<signature::EcdsaSignVerifyContextData> {
    static constexpr ObjectKind kind = ObjectKind::EcdsaSignVerifyContext;
    static constexpr std::string_view expected_name = "EcdsaSignatureContext";
};
}  // namespace kestrion_openssl_provider::object_manager
