// Key wrapping and unwrapping capabilities of a session.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "kestrion_core/session/attribute.hpp"
#include "kestrion_core/session/crypto.hpp"

namespace kestrion_core::session {

using unwrap_key::UnwrapKeyError;
using wrap_key::WrapKeyError;
using wrap_key_context::ErrorWrapUnwrapMechanism;

// RSA-AES parameters: the OAEP hash, its MGF1 hash and the size of the ephemeral AES key.
struct RsaAesParams {
    // The default values meet what create_rsa_aes_wrap_key_context demands: equal hashes and a
    // 256-bit AES key. Changing `hash` alone breaks that rule, since `mgf` stays Sha256; set the
    // two together.
    HashAlgorithm hash = HashAlgorithm::Sha256;
    HashAlgorithm mgf = HashAlgorithm::Sha256;
    std::size_t aes_key_bits = 256;
};

namespace wrap_key {
namespace params {
// AES key wrap works on 8-byte blocks and this form adds nothing to the key, so the key length
// must be a multiple of 8. A 32-byte key gives 40 wrapped bytes, the extra block coming from the
// integrity check.
struct AesNoPadding {
    OptionalBytes iv;
};
// Unlike the other two key-wrap forms, this one takes an IV only for wrapping: its unwrap
// counterpart has no field for one.
struct AesZeroPadding {
    OptionalBytes iv;
};
// An IV chosen here has to be given again in unwrap_key::params::AesPkcs5Padding, because key
// unwrap compares the recovered IV with the expected one and fails when they differ.
struct AesPkcs5Padding {
    OptionalBytes iv;
};
// RSA protects only the ephemeral AES key, and that AES key wraps the target. The target may
// therefore be larger than the RSA modulus, for example an RSA private key.
struct RsaAes {
    RsaAesParams params;
};
// Neither hash has a default here, in contrast to RsaAesParams, so the caller must set both. OAEP
// also limits the key size: with a 2048-bit modulus and SHA-256 at most 256 - 2 * 32 - 2 = 190
// bytes fit.
struct RsaOaep {
    HashAlgorithm hash;
    HashAlgorithm mgf;
};
// Carries no parameters but still needs its own type, because the active alternative of WrapParams
// is what selects the mechanism.
struct RsaPkcs {};
struct AesGcm {
    // Counted in bits, not bytes: a 16-byte tag is 128.
    std::optional<std::size_t> tag_len_bits;
    // Optional for wrapping but mandatory in unwrap_key::params::AesGcm. The caller must keep the
    // IV that comes back in WrapResult, as the wrapped bytes cannot be unwrapped without it.
    OptionalBytes iv;
    // Authenticated but not part of the ciphertext, so unwrapping needs exactly the same bytes
    // supplied again.
    OptionalBytes aad;
};
// The IV is placed before the wrapped bytes.
struct KestrionAesGcm {
    // There is no IV field to fill in: the IV travels inside the output, so the caller has a
    // single buffer to store.
    std::optional<std::size_t> tag_len_bits;
    OptionalBytes aad;
};
}  // namespace params
using WrapParams = std::variant<params::AesNoPadding, params::AesZeroPadding,
                                params::AesPkcs5Padding, params::RsaAes, params::RsaOaep,
                                params::RsaPkcs, params::AesGcm, params::KestrionAesGcm>;
// The wrapped bytes, or for AES-GCM the HSM's IV together with them.
using WrapResult = std::variant<Bytes, std::pair<Bytes, Bytes>>;
}  // namespace wrap_key

namespace unwrap_key {
namespace params {
// These types repeat names from wrap_key::params but are distinct, and UnwrapParams lists them in
// another order: index 0 is AesZeroPadding here and AesNoPadding in WrapParams. Dispatch on the
// type, never on an index shared by both variants.
struct AesZeroPadding {};
struct AesPkcs5Padding {
    // Any length can be stored here, while the matching builder accepts exactly 8 bytes. The
    // length has to be checked when the value is converted.
    OptionalBytes iv;
};
struct AesNoPadding {
    OptionalBytes iv;
};
struct RsaAes {
    RsaAesParams params;
};
struct RsaOaep {
    HashAlgorithm hash;
    HashAlgorithm mgf;
};
struct RsaPkcs {};
struct AesGcm {
    std::optional<std::size_t> tag_len_bits;
    // Not optional, because GCM cannot decrypt without the IV used for wrapping and the wrapped
    // bytes do not include it in this form.
    Bytes iv;
    OptionalBytes aad;
};
// Has no IV field since the IV is read from the front of the wrapped bytes. Output of the plain
// AesGcm wrap does not fit this form unless its IV is put in front first.
struct KestrionAesGcm {
    std::optional<std::size_t> tag_len_bits;
    OptionalBytes aad;
};
}  // namespace params
using UnwrapParams = std::variant<params::AesZeroPadding, params::AesPkcs5Padding,
                                  params::AesNoPadding, params::RsaAes, params::RsaOaep,
                                  params::RsaPkcs, params::AesGcm, params::KestrionAesGcm>;
}  // namespace unwrap_key

namespace wrap_key_context {
// A prepared wrap operation for one mechanism.
class WrapKeyContext {
  public:
    // The factories hand out contexts as std::unique_ptr<WrapKeyContext>, so destruction goes
    // through this base and must be virtual.
    virtual ~WrapKeyContext() = default;
    // Both arguments have the same type, so swapping them still compiles: the key that protects
    // comes first, the key being exported second.
    virtual Pending<Bytes, WrapKeyError> wrap(KeyRef wrapping_key, KeyRef key) = 0;
    // A copy of the IV the context will use; absent for the RSA mechanisms.
    virtual OptionalBytes iv() const = 0;
    // 16 for the AES key-wrap contexts, 1 for RSA.
    virtual std::uint8_t block_size() const = 0;
};
}  // namespace wrap_key_context
using wrap_key_context::WrapKeyContext;

namespace aes_gcm::wrap_unwrap {
// Does not derive from WrapKeyContext, so it cannot be returned through WrapContextResult. Its
// interface adds the two GCM inputs, additional data and tag length, that the other mechanisms do
// not have.
class AesGcmWrapKeyContext {
  public:
    virtual ~AesGcmWrapKeyContext() = default;
    virtual Pending<Bytes, WrapKeyError> wrap(KeyRef wrapping_key, KeyRef key) = 0;
    virtual OptionalBytes iv() const = 0;
    // Returns plain Bytes rather than an optional, so a caller cannot tell absent additional data
    // from empty data here.
    virtual Bytes aad() const = 0;
    virtual std::optional<std::size_t> tag_len_bits() const = 0;
    virtual std::uint8_t block_size() const = 0;
};
}  // namespace aes_gcm::wrap_unwrap

// Unwrap builders: template attributes first, then the one unwrap call, which consumes the
// builder (kept alive by the caller until completion) and yields the new key.
class UnwrapKeyBuilderBase : public virtual attribute::add_attribute::AddAttribute,
                             public virtual add_sub_template::AddSubTemplate {};

namespace aes_wrap_unwrap::zero_padding::builder {
// The builders inherit their base virtually, so a class that implements several of them holds one
// set of template attributes instead of one per mechanism.
class AesZeroPaddingUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_aes_zero_padding(
        KeyRef unwrapping_key, Bytes wrapped, OptionalApproval approval) = 0;
};
}  // namespace aes_wrap_unwrap::zero_padding::builder
namespace aes_wrap_unwrap::pkcs5_padding::builder {
class AesPkcs5PaddingUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    // The array type fixes the IV at 8 bytes, so a 7-byte or 9-byte IV cannot reach this call. An
    // empty optional selects the default IV, which only works if the key was wrapped with that
    // default.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_aes_pkcs5_padding(
        KeyRef unwrapping_key, Bytes wrapped, std::optional<std::array<std::uint8_t, 8>> iv,
        OptionalApproval approval) = 0;
};
}  // namespace aes_wrap_unwrap::pkcs5_padding::builder
namespace aes_wrap_unwrap::no_padding::builder {
class AesNoPaddingUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    // Nothing is stripped after unwrapping, so the new key has the full recovered length: 40
    // wrapped bytes give a 32-byte key.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_aes_no_padding(
        KeyRef unwrapping_key, Bytes wrapped, std::optional<std::array<std::uint8_t, 8>> iv,
        OptionalApproval approval) = 0;
};
}  // namespace aes_wrap_unwrap::no_padding::builder
namespace aes_cbc::wrap_unwrap::builder {
// UnwrapParams has no AES-CBC alternative, so UnwrapKey::unwrap_key cannot select this builder; it
// has to be used directly.
class AesCbcUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    // CBC without padding handles whole 16-byte blocks, so `wrapped` must be a multiple of 16
    // bytes long. The IV is mandatory, as this mechanism has no default for it.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_aes_cbc_no_padding(
        KeyRef unwrapping_key, Bytes wrapped, Bytes iv, OptionalApproval approval) = 0;
};
}  // namespace aes_cbc::wrap_unwrap::builder
namespace aes_gcm::wrap_unwrap::builder {
class AesGcmUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    // Takes the IV apart from `wrapped`. Additional data and tag length must match the values used
    // for wrapping, otherwise GCM authentication fails and no key results.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_aes_gcm(
        KeyRef unwrapping_key, Bytes wrapped, Bytes iv, OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits, OptionalApproval approval) = 0;
    // Default: the first 12 bytes of `wrapped` are the IV.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_kestrion_aes_gcm(
        KeyRef unwrapping_key, Bytes wrapped, OptionalBytes aad,
        std::optional<std::size_t> tag_len_bits, OptionalApproval approval);
};
}  // namespace aes_gcm::wrap_unwrap::builder
namespace rsa_aes::wrap_unwrap::builder {
class RsaAesUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    // The hashes and AES key size in `params` must equal those used for wrapping, since the RSA
    // step has to recover the ephemeral AES key before the target can be unwrapped.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_rsa_aes(
        KeyRef unwrapping_key, Bytes wrapped, RsaAesParams params, OptionalApproval approval) = 0;
};
}  // namespace rsa_aes::wrap_unwrap::builder
namespace rsa_pkcs::wrap_unwrap::builder {
class RsaPkcsUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    // Needs nothing beyond the key and the bytes, which matches the empty params::RsaPkcs.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_rsa_pkcs(
        KeyRef unwrapping_key, Bytes wrapped, OptionalApproval approval) = 0;
};
}  // namespace rsa_pkcs::wrap_unwrap::builder
namespace rsa_pkcs_oaep::wrap_unwrap::builder {
class RsaPkcsOaepUnwrapKeyBuilder : public virtual UnwrapKeyBuilderBase {
  public:
    // Takes the two hashes separately, not as an RsaAesParams, because OAEP alone involves no AES
    // key size.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key_rsa_pkcs_oaep(
        KeyRef unwrapping_key, Bytes wrapped, HashAlgorithm hash, HashAlgorithm mgf,
        OptionalApproval approval) = 0;
};
}  // namespace rsa_pkcs_oaep::wrap_unwrap::builder

// Creating a builder fails with its own error type, not with UnwrapKeyError. Code that both
// creates the builder and unwraps, as unwrap_key does, must convert between the two.
template <class Builder>
using BuilderResult = std::expected<std::unique_ptr<Builder>, unwrap_key::UnwrapKeyBuilderError>;
using WrapContextResult = std::expected<std::unique_ptr<WrapKeyContext>, WrapKeyError>;

namespace aes_wrap_unwrap {
// The 8-byte key-wrap IV: absent means the default (0xA6 x 8, zero bytes for zero padding).
class AesWrapUnwrap {
  public:
    virtual ~AesWrapUnwrap() = default;
    // The IV is given at creation and not at wrap(), so a different IV needs a new context.
    virtual WrapContextResult create_aes_no_padding_wrap_key_context(OptionalBytes iv) = 0;
    virtual WrapContextResult create_aes_pkcs5_padding_wrap_key_context(OptionalBytes iv) = 0;
    virtual WrapContextResult create_aes_zero_padding_wrap_key_context(OptionalBytes iv) = 0;
    // Key type, object class and sharing are fixed when the builder is created; the remaining
    // template attributes are added to it afterwards.
    virtual BuilderResult<no_padding::builder::AesNoPaddingUnwrapKeyBuilder>
    create_aes_no_padding_unwrap_key_builder(objects::KeyType key_type,
                                             objects::ObjectClass object_class,
                                             ShareUsers share_users) = 0;
    virtual BuilderResult<pkcs5_padding::builder::AesPkcs5PaddingUnwrapKeyBuilder>
    create_aes_pkcs5_padding_unwrap_key_builder(objects::KeyType key_type,
                                                objects::ObjectClass object_class,
                                                ShareUsers share_users) = 0;
    virtual BuilderResult<zero_padding::builder::AesZeroPaddingUnwrapKeyBuilder>
    create_aes_zero_padding_unwrap_key_builder(objects::KeyType key_type,
                                               objects::ObjectClass object_class,
                                               ShareUsers share_users) = 0;
};
}  // namespace aes_wrap_unwrap

namespace rsa_aes::wrap_unwrap {
class RsaAesWrapUnwrap {
  public:
    virtual ~RsaAesWrapUnwrap() = default;
    // The AES key size must be 256 bits and the MGF1 hash equal to the hash.
    virtual WrapContextResult create_rsa_aes_wrap_key_context(HashAlgorithm hash, HashAlgorithm mgf,
                                                              std::size_t aes_key_bits) = 0;
    // Takes no hash or AES size: those arrive later with the unwrap_key_rsa_aes call, whereas the
    // wrap context gets them at creation.
    virtual BuilderResult<builder::RsaAesUnwrapKeyBuilder> create_rsa_aes_unwrap_key_builder(
        objects::KeyType key_type, objects::ObjectClass object_class, ShareUsers share_users) = 0;
};
}  // namespace rsa_aes::wrap_unwrap

namespace rsa_pkcs::wrap_unwrap {
class RsaPkcsWrapUnwrap {
  public:
    virtual ~RsaPkcsWrapUnwrap() = default;
    // Takes no arguments, but may still fail, so the result must be checked before the context is
    // used.
    virtual WrapContextResult create_rsa_pkcs_wrap_key_context() = 0;
    virtual BuilderResult<builder::RsaPkcsUnwrapKeyBuilder> create_rsa_pkcs_unwrap_key_builder(
        objects::KeyType key_type, objects::ObjectClass object_class, ShareUsers share_users) = 0;
};
}  // namespace rsa_pkcs::wrap_unwrap

namespace rsa_pkcs_oaep::wrap_unwrap {
class RsaPkcsOaepWrapUnwrap {
  public:
    virtual ~RsaPkcsOaepWrapUnwrap() = default;
    // The MGF1 hash must equal the hash.
    virtual WrapContextResult create_rsa_pcks_oaep_wrap_context(HashAlgorithm hash,
                                                                HashAlgorithm mgf) = 0;
    // As with RSA-AES, the hashes are not known to the builder at this point and are passed to
    // unwrap_key_rsa_pkcs_oaep.
    virtual BuilderResult<builder::RsaPkcsOaepUnwrapKeyBuilder>
    create_rsa_pkcs_oaep_unwrap_key_builder(objects::KeyType key_type,
                                            objects::ObjectClass object_class,
                                            ShareUsers share_users) = 0;
};
}  // namespace rsa_pkcs_oaep::wrap_unwrap

namespace wrap_key {
// Adds no AES-GCM method of its own; both GCM alternatives of WrapParams rely on the AesGcm base.
// That base is virtual so that a class implementing both WrapKey and UnwrapKey has a single AesGcm
// part, not two ambiguous ones.
class WrapKey : public virtual aes_gcm::AesGcm {
  public:
    // Default: dispatches on the parameters to the mechanism's operation.
    virtual Pending<WrapResult, WrapKeyError> wrap_key(KeyRef wrapping_key, KeyRef key,
                                                       WrapParams params,
                                                       OptionalApproval first_approval,
                                                       OptionalApproval second_approval);
    // The methods per mechanism return only the wrapped bytes, which wrap_key reports as the first
    // alternative of WrapResult. All of them take two approvals, while unwrapping takes one.
    virtual Pending<Bytes, WrapKeyError> wrap_key_aes_no_pad(KeyRef wrapping_key, KeyRef key,
                                                             OptionalBytes iv,
                                                             OptionalApproval first_approval,
                                                             OptionalApproval second_approval) = 0;
    virtual Pending<Bytes, WrapKeyError> wrap_key_aes_zero_pad(
        KeyRef wrapping_key, KeyRef key, OptionalBytes iv, OptionalApproval first_approval,
        OptionalApproval second_approval) = 0;
    virtual Pending<Bytes, WrapKeyError> wrap_key_aes_pkcs5_pad(
        KeyRef wrapping_key, KeyRef key, OptionalBytes iv, OptionalApproval first_approval,
        OptionalApproval second_approval) = 0;
    // The hash and key size rules of create_rsa_aes_wrap_key_context concern these parameters too;
    // a default RsaAesParams satisfies them.
    virtual Pending<Bytes, WrapKeyError> wrap_key_rsa_aes(KeyRef wrapping_key, KeyRef key,
                                                          RsaAesParams params,
                                                          OptionalApproval first_approval,
                                                          OptionalApproval second_approval) = 0;
    virtual Pending<Bytes, WrapKeyError> wrap_key_rsa_oaep(KeyRef wrapping_key, KeyRef key,
                                                           HashAlgorithm hash, HashAlgorithm mgf,
                                                           OptionalApproval first_approval,
                                                           OptionalApproval second_approval) = 0;
    virtual Pending<Bytes, WrapKeyError> wrap_key_rsa_pkcs_pad(
        KeyRef wrapping_key, KeyRef key, OptionalApproval first_approval,
        OptionalApproval second_approval) = 0;
};
}  // namespace wrap_key

namespace unwrap_key {
// Gathers the builder factories of the mechanisms in UnwrapParams so that unwrap_key can reach
// them on the same object. An implementer supplies the factories and inherits the dispatch. The
// builder has to outlive the pending unwrap, so unwrap_key must hold it until the operation
// completes. The key type and object class that the factories require have no parameter of their
// own in unwrap_key, which leaves the template as their source.
class UnwrapKey : public virtual rsa_pkcs::wrap_unwrap::RsaPkcsWrapUnwrap,
                  public virtual rsa_aes::wrap_unwrap::RsaAesWrapUnwrap,
                  public virtual rsa_pkcs_oaep::wrap_unwrap::RsaPkcsOaepWrapUnwrap,
                  public virtual aes_gcm::AesGcm,
                  public virtual aes_wrap_unwrap::AesWrapUnwrap {
  public:
    // Default: the builder of the mechanism, filled with the template, then its unwrap.
    virtual Pending<objects::SharedKey, UnwrapKeyError> unwrap_key(
        Bytes wrapped, KeyRef unwrapping_key, std::vector<objects::attributes::Attribute> template_,
        UnwrapParams params, OptionalApproval approval, ShareUsers share_users);
};
}  // namespace unwrap_key

}  // namespace kestrion_core::session
