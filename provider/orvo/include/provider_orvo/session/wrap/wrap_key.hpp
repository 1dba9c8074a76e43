// Wrapping a key held on the HSMs under another HSM key: the session's wrap operations (AES key
// wrap with no, PKCS#5 or zero padding, RSA-AES, RSA OAEP, RSA PKCS#1 v1.5 and AES-GCM), the wrap
// contexts that fix a mechanism once, and the driver that sends one wrap request to an HSM
// holding both keys.
#pragma once

#include <provider_orvo/session/session.hpp>

#include <kestrion_core/session.hpp>
#include <kestrion_core/session/wrap.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace provider_orvo::session::wrap {

namespace ks = kestrion_core::session;
using kestrion_core::Bytes;
using kestrion_core::HashAlgorithm;
using kestrion_core::Pending;
using kestrion_core::objects::KeyRef;
using ks::OptionalBytes;
using ks::quorum::OptionalApproval;
using ks::wrap_key::WrapKeyError;

// The wrap mechanisms, in the numbering the wrap request takes.
enum class WrapMechanism : std::uint8_t {
    AesZeroPadding = 0,
    AesPkcs5Padding = 1,
    AesNoPadding = 2,
    RsaAes = 3,
    RsaOaep = 4,
    RsaPkcs = 5
};

// The IV rule of an AES key wrap context: nothing when `iv` is absent or equals `default_iv`,
// else the expected IV.
std::optional<Bytes> validate_iv(OptionalBytes iv, const std::array<std::uint8_t, 8>& default_iv);

// The session's WrapKey operations: approvals, the IV rule, one wrap, token clean-up.
Pending<Bytes, WrapKeyError> wrap_key(std::shared_ptr<RirazuSession> session, KeyRef wrapping_key,
                                      KeyRef key, std::optional<HashAlgorithm> hash,
                                      WrapMechanism mechanism, OptionalBytes iv,
                                      OptionalApproval first_approval,
                                      OptionalApproval second_approval);
Pending<Bytes, WrapKeyError> wrap_key_rsa_aes(std::shared_ptr<RirazuSession> session,
                                              KeyRef wrapping_key, KeyRef key,
                                              ks::RsaAesParams params, OptionalApproval first,
                                              OptionalApproval second);
Pending<Bytes, WrapKeyError> wrap_key_rsa_oaep(std::shared_ptr<RirazuSession> session,
                                               KeyRef wrapping_key, KeyRef key, HashAlgorithm hash,
                                               HashAlgorithm mgf, OptionalApproval first,
                                               OptionalApproval second);
// (IV the HSM chose, ciphertext followed by the tag).
Pending<std::pair<Bytes, Bytes>, WrapKeyError> wrap_key_aes_gcm(
    std::shared_ptr<RirazuSession> session, KeyRef wrapping_key, KeyRef key, OptionalBytes iv,
    OptionalBytes aad, std::optional<std::size_t> tag_len_bits, OptionalApproval first,
    OptionalApproval second);

// What a wrap context keeps: the session, and the same session as the attribute reader that
// tells why an HSM found the key to wrap of the wrong type.
struct WrapSession {
    std::shared_ptr<RirazuSession> session;
    std::shared_ptr<ks::attribute::CreateGetAttributesBuilder> attributes;
};

// Wrap contexts.
ks::WrapContextResult create_aes_wrap_key_context(WrapSession session, WrapMechanism mechanism,
                                                  OptionalBytes iv);
ks::WrapContextResult create_rsa_aes_wrap_key_context(WrapSession session, HashAlgorithm hash,
                                                      HashAlgorithm mgf, std::size_t aes_key_bits);
ks::WrapContextResult create_rsa_pkcs_wrap_key_context(WrapSession session);
ks::WrapContextResult create_rsa_pcks_oaep_wrap_context(WrapSession session, HashAlgorithm hash,
                                                        HashAlgorithm mgf);
std::expected<std::unique_ptr<ks::aes_gcm::wrap_unwrap::AesGcmWrapKeyContext>, WrapKeyError>
create_aes_gcm_wrap_key_context(std::shared_ptr<RirazuSession> session, OptionalBytes aad,
                                std::optional<std::size_t> tag_len_bits);

}  // namespace provider_orvo::session::wrap
