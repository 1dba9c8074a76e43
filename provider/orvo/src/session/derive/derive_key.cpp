/*
 * Derives new secret keys from a base key held in an HSM, by ECDH or by SP 800-108. One builder
 * collects the new key's template, then hands it to the shared creation flow together with a
 * creator callback that does the actual derivation. For ECDH the callback takes one of two roads:
 * a single HSM command that applies the KDF, or an HSM point multiplication whose x coordinate is
 * turned into key bytes on the client and imported. SP 800-108 is a single HSM command. Session,
 * curve and feature checks run before the creation flow starts, and errors of the helper families
 * are converted to the derivation's own error type on the way out.
 */
#include <provider_orvo/session/derive/derive_key.hpp>

#include <provider_orvo/session/key_management/ec_point_multiplication.hpp>

#include "../key_management/key_creation_flow.hpp"
#include "../operation_family.hpp"

#include <kestrion_sdk_common/logging.hpp>
#include <openssl_sys_binding/ec_point_coordinates.hpp>
#include <orvo_marshaling/key_mgmt/derive.hpp>

#include <openssl/crypto.h>

namespace provider_orvo::session::derive {

namespace {

using namespace crypto_support;
using namespace key_management::key_creation;
using kestrion_core::CommonAttributeError;
using kestrion_core::CommonKeyUsageError;
using kestrion_core::CommonSessionError;
using kestrion_core::ErrorAttribute;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::SharedKey;
using kestrion_core::objects::SubTemplateAttribute;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;
using ks::ec_point_multiplication::EcPointMultiplicationError;
using ks::ecdh_key_derivation::builder::EcdhKdf;
using ks::ecdh_key_derivation::builder::EcdhParams;
using ks::sp800_108_key_derivation::prf_data::KdfType;
using ks::sp800_108_key_derivation::prf_data::Sp800_108DataType;
using openssl_sys_binding::private_key_info_encoding::ec::EcKeyCurve;
using FV = FirmwareError::Variant;
using AV = CommonAttributeError::Variant;
using EcdhError = ks::EcdhDeriveKeyError;
using Sp800Error = ks::Sp800_108DeriveKeyError;
namespace ecdh_wire = orvo_marshaling::key_mgmt::derive::ecdh_with_key_derivation;
namespace sp800_wire = orvo_marshaling::key_mgmt::derive::sp800_108_key_derivation;

constexpr std::string_view ecdh_target =
    "kestrion_provider::orvo::session::key_management::derive::ecdh::builder";
// Target of the helpers and of the HSM road that run inside the creator; the outer coroutine
// `ecdh` uses `ecdh_target`.
constexpr std::string_view ecdh_inner_target =
    "kestrion_provider::orvo::session::key_management::derive::ecdh::builder::derive_key_inner";
constexpr std::string_view sp800_target =
    "kestrion_provider::orvo::session::key_management::derive::sp800_108_derive::builder";
// Both numbers are passed to `validate_feature` by `gate_kdf`: 6 for the road where the HSM
// applies the KDF, 8 for the one where the client hashes.
constexpr std::uint8_t kFeatureEcdhWithKdf = 6;
constexpr std::uint8_t kFeatureEcdhWithDigestKdf = 8;

// Generic secrets leave the switch instead of returning inside it, so a value outside the three
// enumerators also ends as a generic secret derivation.
OperationMode derive_mode(DerivedKeyType type) {
    switch (type) {
        case DerivedKeyType::Aes:
            return OperationMode::DeriveAesKey;
        case DerivedKeyType::Des3:
            return OperationMode::DeriveDes3Key;
        case DerivedKeyType::GenericSecret:
            break;
    }
    return OperationMode::DeriveGenericSecretKey;
}

// The import mode of the same kind of key, for the client-side derivations.
OperationMode import_mode(OperationMode derive) {
    // A client-side derivation ends in an import, so the mode chosen when the builder was made has
    // to be translated: `DeriveDes3Key` becomes `ImportTripleDesKey`. The default covers
    // `DeriveGenericSecretKey`, and would silently cover a newly added derive mode too, so such a
    // mode needs its own case here.
    switch (derive) {
        case OperationMode::DeriveAesKey:
            return OperationMode::ImportAesKey;
        case OperationMode::DeriveDes3Key:
            return OperationMode::ImportTripleDesKey;
        default:
            return OperationMode::ImportGenericSecretKey;
    }
}

// Builds a family's attribute error. Where the variant speaks of one attribute and the caller has
// none to name, the error carries `ErrorAttribute::unknown()`.
template <class E>
E attribute(AV variant, std::optional<Attribute> a = {}) {
    // These two variants judge the template as a whole, so they take no attribute and an `a`
    // passed with them is ignored.
    if (variant == AV::InvalidTemplate || variant == AV::IncompleteTemplate)
        return E(CommonAttributeError(variant));
    return E(CommonAttributeError::with_attribute(
        variant, a ? ErrorAttribute(*a) : ErrorAttribute::unknown()));
}

// The derivation families' reading of the HSM's refusal; every kind is logged.
namespace of = operation_family;
// Both derivation commands pass this table to `send_request_answered`. Compared with
// `from_firmware_error` it adds the attribute and template refusals, since a derivation also
// creates a key, and it has no rows for `InvalidKeyLength` and `KeySize`. A row added here changes
// ECDH and SP 800-108 alike.
constexpr of::ErrorRow kDeriveRows[] = {
    {FV::FunctionFailed, of::Outcome::FunctionFailed},
    {FV::KeyNotPermitted, of::Outcome::KeyFunctionNotPermitted},
    {FV::DeviceFailure, of::Outcome::DeviceError},
    {FV::UserNotLoggedIn, of::Outcome::UserNotLoggedIn},
    {FV::InvalidObject, of::Outcome::KeyHandleInvalid},
    {FV::InvalidKey, of::Outcome::KeyHandleInvalid},
    {FV::KeyNotFound, of::Outcome::KeyHandleInvalid},
    {FV::KeyTypeInconsistent, of::Outcome::KeyTypeInconsistent},
    {FV::AttributeValueInvalid, of::Outcome::InvalidAttributeValue},
    {FV::AttributeTypeInvalid, of::Outcome::InvalidAttribute},
    {FV::AttributeReadOnly, of::Outcome::AttributeReadOnly},
    {FV::TemplateInconsistent, of::Outcome::InvalidTemplate},
};

// The point multiplication family's errors, variant for variant.
EcdhError from_multiplication_error(EcPointMultiplicationError error) {
    using MV = EcPointMultiplicationError::Variant;
    // The cause is passed on under the new variant, so a caller can still look into the original
    // error.
    const auto& inner = error.shared_inner();
    switch (error.variant()) {
        case MV::InvalidPeerPublicKey:
            return EcdhError(EcdhError::Variant::InvalidPublicKey, inner);
        case MV::Authentication:
            return EcdhError(EcdhError::Variant::Authentication, inner);
        case MV::Device:
            return EcdhError(EcdhError::Variant::Device, inner);
        case MV::KeyUsage:
            return EcdhError(EcdhError::Variant::KeyUsage, inner);
        case MV::Provider:
            return EcdhError(EcdhError::Variant::Provider, inner);
        case MV::InternalError:
            // Leaves the switch for the return below, which an unknown variant value would reach
            // as well.
            break;
    }
    return EcdhError(EcdhError::Variant::InternalError, inner);
}

// Import errors reach the caller as ECDH errors because the client roads finish with
// `import_secret_key`. Variants with a counterpart keep their inner cause; the others are wrapped
// whole as a provider internal error, so the import error itself stays inside.
EcdhError from_import_error(ks::key_import::KeyImportError error) {
    using IV = ks::key_import::KeyImportError::Variant;
    const auto& inner = error.shared_inner();
    switch (error.variant()) {
        case IV::Attribute:
            return EcdhError(EcdhError::Variant::Attribute, inner);
        case IV::Authentication:
            return EcdhError(EcdhError::Variant::Authentication, inner);
        case IV::Device:
            return EcdhError(EcdhError::Variant::Device, inner);
        case IV::Provider:
            return EcdhError(EcdhError::Variant::Provider, inner);
        case IV::Session:
            return EcdhError(EcdhError::Variant::Session, inner);
        case IV::KeyCreation:
            return EcdhError(EcdhError::Variant::KeyCreation, inner);
        default:
            break;
    }
    return EcdhError(CommonProviderError::internal_error(std::move(error)));
}

// Converts a failure to build the request, which happens before that request is sent. It is
// therefore separate from `kDeriveRows`, which reads the HSM's own refusals.
EcdhError from_ecdh_request_error(ecdh_wire::CreateEcdhWithKdfRequestError error) {
    static constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::derive::ecdh::builder::error";
    // Logged before the mapping because the attribute branches below build a fresh error and drop
    // this message.
    KLOG_ERROR("{}", error.message());
    using RV = ecdh_wire::CreateEcdhWithKdfRequestError::Variant;
    switch (error.variant()) {
        case RV::UnsupportedAttribute:
        case RV::InvalidAttribute:
            return attribute<EcdhError>(AV::InvalidAttribute);
        case RV::InvalidSubTemplate:
            return EcdhError(
                CommonAttributeError::invalid_sub_template(SubTemplateAttribute::UnwrapTemplate));
        default:
            break;
    }
    return EcdhError(CommonProviderError::internal_error(std::move(error)));
}

// The peer's point as uncompressed SEC1 bytes on the base key's curve.
std::expected<Bytes, EcdhError> get_ec_public_key_bytes(
    const kestrion_core::objects::ec::EcPublicKeyEncoded& peer, EcKeyCurve curve) {
    static constexpr std::string_view log_target = ecdh_inner_target;
    // The peer's encoding is read against the curve of the base key, not one the caller states. A
    // failure here and one in the extraction below both give `InvalidPublicKey`, with the cause
    // inside.
    auto decoded =
        openssl_sys_binding::ec_point_coordinates::EcPointWrapper::from_ec_public_key_encoded(curve,
                                                                                              peer);
    if (!decoded)
        return std::unexpected(
            EcdhError(EcdhError::Variant::InvalidPublicKey, std::move(decoded.error())));
    // The rvalue call consumes the decoded wrapper, which must not be used afterwards.
    auto point = std::move(*decoded).into_ec_point();
    if (!point) {
        KLOG_ERROR("Failed to extract decoded point: {}", point.error().debug());
        return std::unexpected(
            EcdhError(EcdhError::Variant::InvalidPublicKey, std::move(point.error())));
    }
    // SEC1 marks an uncompressed point with the leading byte 0x04, followed by x and then y. With
    // 32-byte coordinates, as on P-256, the result is 1 + 32 + 32 = 65 bytes.
    Bytes out{0x04};
    out.insert(out.end(), point->x.begin(), point->x.end());
    out.insert(out.end(), point->y.begin(), point->y.end());
    return out;
}

// Cuts the derived bytes to the new key's length: 24 for Triple-DES, else the template's Size,
// which leaves the template (the imported value says the length).
std::expected<void, EcdhError> fit_key_data_to_expected_length(Bytes& key,
                                                               AttributeMap& attributes) {
    static constexpr std::string_view log_target = ecdh_inner_target;
    // The key type decides where the length comes from, so a template without one, or with a value
    // of another type under that kind, is refused as incomplete.
    auto type = attributes.find(Kind::KeyType);
    if (type == attributes.end() || type->second.get<KeyType>() == nullptr) {
        KLOG_ERROR("Key type attribute not found during key derivation.");
        return std::unexpected(attribute<EcdhError>(AV::IncompleteTemplate));
    }
    // Triple-DES has a fixed length of three 8-byte keys, so 24 stands and a Size attribute is
    // neither read nor removed for it.
    std::size_t expected = 24;
    if (*type->second.get<KeyType>() != KeyType::Des3) {
        auto size = attributes.find(Kind::Size);
        const auto* value = size == attributes.end() ? nullptr : size->second.get<std::uint64_t>();
        if (value == nullptr) {
            KLOG_ERROR("Size attribute not found during key derivation.");
            return std::unexpected(attribute<EcdhError>(AV::IncompleteTemplate));
        }
        // The number is copied out before the erase, because `value` points into the map entry
        // that the next line destroys.
        expected = static_cast<std::size_t>(*value);
        attributes.erase(size);
    }
    // Bytes are cut, never padded or stretched. With 32 bytes derived, a Size of 16 keeps the
    // first 16, a Size of 32 keeps all, and a Size of 48 is refused with that number in the error.
    // For Triple-DES the error names a Size of 24, although the template need not hold one.
    if (key.size() < expected) {
        KLOG_ERROR("The key data is not large enough to create a key of size {}", expected);
        return std::unexpected(attribute<EcdhError>(AV::InvalidAttributeValue,
                                                    Attribute::number(Kind::Size, expected)));
    }
    // The tail is wiped before the resize, since shrinking a vector leaves the old bytes in its
    // spare capacity. The caller's `Wipe` guard covers just `size()` bytes and would miss them.
    OPENSSL_cleanse(key.data() + expected, key.size() - expected);
    key.resize(expected);
    return {};
}

// What a derivation needs beyond the session and template that the creation flow supplies. The
// creator captures one and passes a copy to the road it picks, so a road may move from its own
// step.
struct EcdhStep {
    EcdhParams params;
    KeyRef base_key;
    EcKeyCurve curve;
};

// The HSM road: one ECDH-with-KDF command; the derived key never leaves the HSM.
boost::asio::awaitable<std::expected<Created, EcdhError>> do_ecdh_with_kdf(
    EcdhStep step, std::shared_ptr<RirazuSession> session, AttributeMap attributes,
    SubTemplateMap sub_templates) {
    static constexpr std::string_view log_target = ecdh_inner_target;
    // A null reference or a key that is not an `HsmKey` ends here with `UnsupportedKeyType`.
    auto key = hsm_key_of<EcdhError>(step.base_key);
    if (!key) co_return std::unexpected(std::move(key.error()));
    KLOG_TRACE("Successfully retrieved base HSM key");
    auto internal = session->internal();
    // The empty prefix is deliberate in effect: `from_connection_error` logs whenever a prefix is
    // present, even an empty one, while `std::nullopt` would silence it.
    auto handle = co_await handle_for<EcdhError>(internal, *key, log_target, "");
    if (!handle) co_return std::unexpected(std::move(handle.error()));
    KLOG_TRACE("Base HSM key handle is {}", *handle);
    // Decoded once, ahead of the request builder, so a bad peer key fails before a derivation
    // request is built.
    auto point = get_ec_public_key_bytes(step.params.public_key, step.curve);
    if (!point) co_return std::unexpected(std::move(point.error()));
    // Read before the next statement, which consumes `step.params`; the peer's point above has to
    // be taken before it for the same reason.
    const auto digest = static_cast<kestrion_core::HashAlgorithm>(step.params.kdf.digest);
    auto shared = std::move(step.params).shared_data_deref();
    // Holds its own copies of the template, the point and the shared data and does not change
    // them, so it can be called again with another session handle and give an equivalent request.
    auto build = [digest, point = *point, shared, attributes, sub_templates](
                     std::uint32_t session_handle,
                     std::uint64_t key_handle) -> std::expected<HsmRequest, EcdhError> {
        static constexpr std::string_view log_target = ecdh_inner_target;
        // The wire call takes a flat list, so the map's values are copied into a new one on each
        // call; the captured map stays whole for a further call.
        std::vector<Attribute> list;
        for (const auto& [kind, a] : attributes) list.push_back(a);
        auto request = ecdh_wire::create_ecdh_with_key_derivation_request(
            session_handle, key_handle, digest, std::move(list), sub_templates, point, shared);
        if (!request) return std::unexpected(from_ecdh_request_error(std::move(request.error())));
        KLOG_TRACE("Successfully created ECDH with KDF request");
        return std::move(*request);
    };
    // The cryptographic session handle belongs to a connection, so it is asked of the connection
    // passed in and not fetched once up front. This builder receives the key handle as an
    // argument, whereas the one in `send_with_handle` captures it.
    auto builder = [build](ConnectionPtr connection, std::uint64_t key_handle)
        -> boost::asio::awaitable<std::expected<HsmRequest, EcdhError>> {
        auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!session_handle)
            co_return std::unexpected(
                errors::map_common_errors<EcdhError>(std::move(session_handle.error())));
        co_return build(*session_handle, key_handle);
    };
    // Logs the outcome and returns the reply's error unchanged; `kDeriveRows`, passed to the call
    // below, is what gives it its meaning for the caller.
    auto parse = [](HsmResponse response) {
        static constexpr std::string_view log_target = ecdh_inner_target;
        auto created = ecdh_wire::process_ecdh_with_kdf_response(std::move(response));
        if (!created)
            KLOG_ERROR("Firmware error during ECDH with KDF: {}", created.error().debug());
        else
            KLOG_DEBUG("Successfully processed ECDH with KDF request");
        return created;
    };
    auto created = co_await of::send_request_answered<EcdhError, std::uint64_t>(
        internal, *key, *handle, std::move(builder), std::move(parse), kDeriveRows,
        "kestrion_provider::orvo::session::key_management::derive::ecdh::builder::error");
    if (!created) co_return std::unexpected(std::move(created.error()));
    co_return Created{created->first, std::move(created->second)};
}

// The client roads: the HSM multiplies the point, the client takes x (with the shared data),
// hashes it once for DigestKdf, and imports the bytes as the new key.
boost::asio::awaitable<std::expected<Created, EcdhError>> do_ec_point_multiplication(
    EcdhStep step, OperationMode mode, std::shared_ptr<RirazuSession> session,
    AttributeMap attributes, SubTemplateMap sub_templates) {
    // The private key stays in the HSM, but the product comes back to client memory. From here on
    // the function is responsible for wiping the secret bytes it handles.
    auto product = co_await key_management::derive::call_ec_point_multiplication(
        session->internal(), step.base_key, step.curve, step.params.public_key);
    if (!product) co_return std::unexpected(from_multiplication_error(std::move(product.error())));
    // Just x goes into the key, so y is wiped at once.
    OPENSSL_cleanse(product->y.data(), product->y.size());
    Bytes key = std::move(product->x);
    // Refers to `key` instead of copying it, so it wipes whatever `key` holds when the coroutine
    // body is left, early error returns included. It must be declared after `key`: locals are
    // destroyed in reverse order, and the buffer has to exist while it is cleared.
    struct Wipe {
        Bytes& bytes;
        ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
    } wipe{key};
    // The shared data goes after x, and this must happen before the hash: with a 32-byte x and 10
    // bytes of shared data, `DigestKdf` hashes 42 bytes.
    if (step.params.shared_data)
        key.insert(key.end(), step.params.shared_data->begin(), step.params.shared_data->end());
    // A single hash bounds the key's length by the digest's. SHA-256 gives 32 bytes, so a Size of
    // 24 is met by cutting and a Size of 64 is refused in the fitting step below.
    if (step.params.kdf.kind == EcdhKdf::Kind::DigestKdf) {
        auto hash =
            utils::Hash::create(hash_mechanism(step.params.kdf.digest), utils::library_context());
        hash.update(key);
        Bytes digest = hash.finish();
        // Cleared by hand because the assignment below gives `key` another buffer, and the guard
        // would then see only the new one.
        OPENSSL_cleanse(key.data(), key.size());
        key = std::move(digest);
    }
    // Runs on the final bytes, after any hashing, and may remove Size from the template that is
    // imported below.
    if (auto fitted = fit_key_data_to_expected_length(key, attributes); !fitted)
        co_return std::unexpected(std::move(fitted.error()));
    // Replaces a Value already in the template, so the imported key is made from the derived
    // bytes.
    attributes.insert_or_assign(Kind::Value, Attribute(Kind::Value, key));
    auto created = co_await import_secret_key(import_mode(mode), std::move(session),
                                              std::move(attributes), std::move(sub_templates));
    if (!created) co_return std::unexpected(from_import_error(std::move(created.error())));
    co_return std::move(*created);
}

// Turns the builder's weak reference into a strong one, which the caller holds for the rest of its
// coroutine. A session that is gone gives `SessionHandleInvalid`, and a read-only one
// `SessionReadOnly`, as a derivation creates a key.
template <class E>
boost::asio::awaitable<std::expected<std::shared_ptr<RirazuSession>, E>> open_session(
    const KeyBuilderState& state) {
    auto session = state.provider_session.lock();
    if (!session)
        co_return std::unexpected(
            E(CommonSessionError(CommonSessionError::Variant::SessionHandleInvalid)));
    if (session->internal()->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(
            E(CommonSessionError(CommonSessionError::Variant::SessionReadOnly)));
    co_return session;
}

// Which roads the cluster and the configuration allow; nothing is sent.
std::expected<void, EcdhError> gate_kdf(const RirazuSessionInternal& session, EcdhKdf kdf) {
    // Each kind has its own gate. `WithKdf` needs feature 6; `DigestKdf` needs the
    // `ecdh_digest_kdf` setting and then feature 8; `WithoutKdf` leaves the switch and is judged
    // by `validate_ecdh_kdf_flag`.
    switch (kdf.kind) {
        case EcdhKdf::Kind::WithKdf:
            return session.validate_feature<EcdhError>(kFeatureEcdhWithKdf,
                                                       "ECDH with KDF not available");
        case EcdhKdf::Kind::DigestKdf: {
            auto cluster = session.provider_connection_arc();
            if (!cluster)
                return std::unexpected(
                    errors::from_get_hsm_connection_error<EcdhError>(std::move(cluster.error())));
            // The setting is tested before the feature, so with both absent the caller gets
            // `operation_not_implemented`.
            if (!(*cluster)->ecdh_digest_kdf())
                return std::unexpected(
                    EcdhError(CommonProviderError::operation_not_implemented("ecdh_digest_kdf")));
            return session.validate_feature<EcdhError>(kFeatureEcdhWithDigestKdf,
                                                       "ecdh_digest_kdf");
        }
        case EcdhKdf::Kind::WithoutKdf:
            break;
    }
    auto allowed = key_management::derive::validate_ecdh_kdf_flag(session);
    if (!allowed) return std::unexpected(from_multiplication_error(std::move(allowed.error())));
    return {};
}

// Serves both derivation interfaces with one template and session state. A builder is good for one
// derivation: either derive call moves `state_` out, so attributes and sub-templates must be added
// before it and the object not used for another key.
class ProviderDeriveKeyBuilder final
    : public ks::ecdh_key_derivation::builder::EcdhKeyDerivationBuilder,
      public ks::sp800_108_key_derivation::builder::Sp800_108KeyDerivationBuilder {
  public:
    ProviderDeriveKeyBuilder(std::weak_ptr<RirazuSession> session,
                             std::weak_ptr<ks::attribute::CreateGetAttributesBuilder> attributes,
                             OperationMode mode)
        : state_{ProviderAttributeTemplateBuilder(mode), std::move(session), std::nullopt},
          attributes_(std::move(attributes)) {}

    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override {
        return state_.template_builder.add_attribute(std::move(attribute));
    }
    std::expected<AddAttribute*, AddSubTemplateError> add_sub_template(
        SubTemplateAttribute kind) override {
        return state_.template_builder.add_sub_template(kind);
    }

    // The work is done by a static coroutine that takes its arguments by value, so it does not
    // refer to this object and the builder may be destroyed while the derivation is pending. The
    // attribute reader is locked at the call and kept alive by the coroutine from then on.
    Pending<SharedKey, EcdhError> ecdh_derive_key(KeyRef private_key, EcdhParams params) override {
        return ecdh(std::move(state_), attributes_.lock(), std::move(private_key),
                    std::move(params));
    }
    Pending<SharedKey, Sp800Error> sp800_108_derive_key(KeyRef base_key, KdfType prf,
                                                        Sp800_108DataType input) override {
        return sp800_108(std::move(state_), std::move(base_key), prf, std::move(input));
    }

  private:
    static Pending<SharedKey, EcdhError> ecdh(
        KeyBuilderState state,
        std::shared_ptr<ks::attribute::CreateGetAttributesBuilder> attributes, KeyRef base_key,
        EcdhParams params) {
        static constexpr std::string_view log_target = ecdh_target;
        auto session = co_await open_session<EcdhError>(state);
        if (!session) co_return std::unexpected(std::move(session.error()));
        // The builder holds the session weakly: its attribute reader may be gone with it.
        if (!attributes)
            co_return std::unexpected(
                EcdhError(CommonSessionError(CommonSessionError::Variant::SessionHandleInvalid)));
        KLOG_TRACE("Successfully retrieved provider session");
        auto curve = co_await key_management::derive::get_ec_curve(attributes, base_key);
        if (!curve) co_return std::unexpected(from_multiplication_error(std::move(curve.error())));
        // Ed25519 is a signature curve and has no ECDH, so the base key is refused before the gate
        // or the creation flow is reached.
        if (curve->curve_id().value() == openssl_sys_binding::ec_key_curve_id::CurveId::Ed25519)
            co_return std::unexpected(
                EcdhError(CommonKeyUsageError(CommonKeyUsageError::Variant::KeyTypeInconsistent)));
        // Checked ahead of the creation flow, so a road that is not allowed creates no key.
        if (auto allowed = gate_kdf(*(*session)->internal(), params.kdf); !allowed)
            co_return std::unexpected(std::move(allowed.error()));
        KLOG_TRACE("Doing ECDH Key Derivation with HSM");
        // Read now because `state` is moved into the creation flow below; the client roads need
        // the mode to choose the import.
        const OperationMode mode = state.template_builder.operation_mode();
        // The creator gets its own clone, while `base_key` stays here for the Derive check after
        // creation. A null key stays null, so a later check can refuse it.
        KeyRef base = base_key ? base_key->clone_box() : nullptr;
        // A plain function returning an awaitable, not a coroutine itself. The road it calls takes
        // its parameters by value, so the awaitable owns copies and does not depend on this
        // closure's captures. Turning the lambda into a coroutine would lose that.
        CreateKey<EcdhError> creator = [step = EcdhStep{std::move(params), base, *curve}, mode](
                                           std::shared_ptr<RirazuSession> s, AttributeMap a,
                                           SubTemplateMap t, kestrion_core::ShareUsers) {
            if (step.params.kdf.kind == EcdhKdf::Kind::WithKdf)
                return do_ecdh_with_kdf(step, std::move(s), std::move(a), std::move(t));
            return do_ec_point_multiplication(step, mode, std::move(s), std::move(a), std::move(t));
        };
        // The Derive right is read once the key is made: a refusal wins over the result.
        auto key =
            co_await create_and_try_replicate_key<EcdhError>(std::move(state), std::move(creator));
        // Also runs when creation failed, as `key` is examined only afterwards. If both fail, the
        // caller sees the Derive refusal and not the creation error.
        auto derive =
            co_await key_management::derive::validate_key_for_derive(attributes, base_key);
        if (!derive)
            co_return std::unexpected(from_multiplication_error(std::move(derive.error())));
        if (!key) co_return std::unexpected(std::move(key.error()));
        KLOG_TRACE("Successfully derived the key: {}.", (*key)->debug());
        co_return key;
    }

    // Looks up the key, its handle, a connection and a session handle before starting the creation
    // flow, so an unreachable base key fails first. None of these results is handed on:
    // `derive_sp800_108` resolves the key and its handle again when the creator runs.
    static Pending<SharedKey, Sp800Error> sp800_108(KeyBuilderState state, KeyRef base_key,
                                                    KdfType prf, Sp800_108DataType input) {
        static constexpr std::string_view log_target = sp800_target;
        auto session = co_await open_session<Sp800Error>(state);
        if (!session) co_return std::unexpected(std::move(session.error()));
        KLOG_TRACE("Successfully retrieved provider session");
        auto key = hsm_key_of<Sp800Error>(base_key);
        if (!key) co_return std::unexpected(std::move(key.error()));
        KLOG_TRACE("Successfully retrieved base HSM key");
        auto internal = (*session)->internal();
        auto handle = co_await handle_for<Sp800Error>(internal, *key, log_target, "");
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        KLOG_TRACE("Base HSM key handle is {}", *handle);
        auto connection = co_await internal->get_hsm_connection_for_key(*key);
        if (!connection)
            co_return std::unexpected(
                from_connection_error<Sp800Error>(connection.error(), log_target, ""));
        KLOG_TRACE("Successfully retrieved HSM Connection of the given base HSM key");
        // The value is used for the trace alone; what matters is that a failure to get a session
        // ends the derivation here.
        auto session_handle = co_await (*connection)->get_hsm_cryptographic_session_handle();
        if (!session_handle)
            co_return std::unexpected(
                errors::map_common_errors<Sp800Error>(std::move(session_handle.error())));
        KLOG_TRACE("HSM session handle is {}", *session_handle);
        KLOG_TRACE("Doing SP800-108 Key Derivation with HSM: {}", (*connection)->display());
        KeyRef base = base_key ? base_key->clone_box() : nullptr;
        // Captures by value and passes copies on, for the same lifetime reason as the ECDH
        // creator.
        CreateKey<Sp800Error> creator = [base, prf, input = std::move(input)](
                                            std::shared_ptr<RirazuSession> s, AttributeMap a,
                                            SubTemplateMap t, kestrion_core::ShareUsers) {
            return derive_sp800_108(base, prf, input, std::move(s), std::move(a), std::move(t));
        };
        auto derived =
            co_await create_and_try_replicate_key<Sp800Error>(std::move(state), std::move(creator));
        // A failure is returned as it came from the creation flow, with no log line here.
        if (derived) KLOG_TRACE("Successfully derived the key: {}", (*derived)->debug());
        co_return derived;
    }

    // Counterpart of `from_ecdh_request_error` for requests that could not be built. It differs in
    // two ways: faults in the PRF input have their own variant, `InvalidPrfData`, and the
    // remaining errors go under `Internal` instead of a provider error.
    static Sp800Error from_sp800_request_error(
        sp800_wire::CreateOrvoSp800_108KeyDerivationRequestError error) {
        static constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::key_management::derive::sp800_108_derive::builder::"
            "error";
        KLOG_ERROR("{}", error.message());
        using RV = sp800_wire::CreateOrvoSp800_108KeyDerivationRequestError::Variant;
        switch (error.variant()) {
            case RV::DeriveSymKeyArgsCreation:
            case RV::InvalidSp800_108Data:
                return Sp800Error(Sp800Error::Variant::InvalidPrfData, std::move(error));
            case RV::UnsupportedAttribute:
            case RV::InvalidAttribute:
                return attribute<Sp800Error>(AV::InvalidAttribute);
            case RV::InvalidSubTemplate:
                return Sp800Error(CommonAttributeError::invalid_sub_template(
                    SubTemplateAttribute::UnwrapTemplate));
            default:
                break;
        }
        return Sp800Error(Sp800Error::Variant::Internal, std::move(error));
    }

    // The step: one SP 800-108 command to an HSM holding the base key.
    static boost::asio::awaitable<std::expected<Created, Sp800Error>> derive_sp800_108(
        KeyRef base_key, KdfType prf, Sp800_108DataType input,
        std::shared_ptr<RirazuSession> session, AttributeMap attributes,
        SubTemplateMap sub_templates) {
        static constexpr std::string_view log_target = sp800_target;
        auto key = hsm_key_of<Sp800Error>(base_key);
        if (!key) co_return std::unexpected(std::move(key.error()));
        auto internal = session->internal();
        auto handle = co_await handle_for<Sp800Error>(internal, *key, log_target, "");
        if (!handle) co_return std::unexpected(std::move(handle.error()));
        // For AES-CMAC `prf.digest` is not read; every other kind is treated as HMAC over that
        // digest.
        const auto function =
            prf.kind == KdfType::Kind::AesCmac
                ? orvo_api_sys::KdfPrf::aes_cmac()
                : orvo_api_sys::KdfPrf::hmac(static_cast<kestrion_core::HashAlgorithm>(prf.digest));
        // Translates the session's input type to the wire's. The `else` branch takes whatever is
        // not `Sp800_108Data`, so a further alternative in the variant would be handled as fixed
        // input and compile only if it had the same fields.
        sp800_wire::Sp800_108DataType wire_input = std::visit(
            [](const auto& data) -> sp800_wire::Sp800_108DataType {
                using T = std::decay_t<decltype(data)>;
                if constexpr (std::is_same_v<
                                  T, ks::sp800_108_key_derivation::prf_data::Sp800_108Data>) {
                    // The wire wants a flag where the session type has a number: a
                    // `dkm_length_method` of 1 gives true, and any other value false.
                    return sp800_wire::Sp800_108Parameters{
                        data.label, data.context, data.counter_width_bits, data.dkm_width_bits,
                        data.dkm_length_method == 1};
                } else {
                    return sp800_wire::Sp800_108FixedInput{
                        data.fixed_input_data, data.counter_width_bits, data.fixed_input_option};
                }
            },
            input);
        // As on the ECDH road, the closure keeps its copies intact and makes a new attribute list
        // per call, so a further attempt can build its request from the same data.
        auto build = [function, wire_input, attributes, sub_templates](
                         std::uint32_t session_handle,
                         std::uint64_t key_handle) -> std::expected<HsmRequest, Sp800Error> {
            std::vector<Attribute> list;
            for (const auto& [kind, a] : attributes) list.push_back(a);
            auto request = sp800_wire::OrvoSp800_108KeyDerivation::create_request(
                session_handle, key_handle, function, wire_input, std::move(list), sub_templates);
            if (!request)
                return std::unexpected(from_sp800_request_error(std::move(request.error())));
            return std::move(*request);
        };
        auto builder = [build](ConnectionPtr connection, std::uint64_t key_handle)
            -> boost::asio::awaitable<std::expected<HsmRequest, Sp800Error>> {
            auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
            if (!session_handle)
                co_return std::unexpected(
                    errors::map_common_errors<Sp800Error>(std::move(session_handle.error())));
            co_return build(*session_handle, key_handle);
        };
        auto parse = [](HsmResponse response) {
            return sp800_wire::OrvoSp800_108KeyDerivation::process_response(std::move(response));
        };
        // Uses the same refusal table as the ECDH command, so the same HSM refusal means the same
        // to callers of either derivation.
        auto created = co_await of::send_request_answered<Sp800Error, std::uint64_t>(
            internal, *key, *handle, std::move(builder), std::move(parse), kDeriveRows,
            "kestrion_provider::orvo::session::key_management::derive::sp800_108_derive::builder::"
            "error");
        if (!created) co_return std::unexpected(std::move(created.error()));
        co_return Created{created->first, std::move(created->second)};
    }

    // Filled by the add methods and moved from by the derive call.
    KeyBuilderState state_;
    // Read by the ECDH derivation alone, for the base key's curve and its Derive right; empty in a
    // builder made for SP 800-108.
    std::weak_ptr<ks::attribute::CreateGetAttributesBuilder> attributes_;
};

}  // namespace

// The key type is fixed here, as it sets the template's operation mode. Both references stay weak,
// so an idle builder does not keep the session alive.
std::unique_ptr<ks::ecdh_key_derivation::builder::EcdhKeyDerivationBuilder> ecdh_derive_key_builder(
    std::weak_ptr<RirazuSession> session,
    std::weak_ptr<ks::attribute::CreateGetAttributesBuilder> attributes, DerivedKeyType type) {
    return std::make_unique<ProviderDeriveKeyBuilder>(std::move(session), std::move(attributes),
                                                      derive_mode(type));
}

std::unique_ptr<ks::sp800_108_key_derivation::builder::Sp800_108KeyDerivationBuilder>
sp800_108_derive_key_builder(std::weak_ptr<RirazuSession> session, DerivedKeyType type) {
    // SP 800-108 reads no attributes of the base key, so the reader is left empty. An ECDH call on
    // such an object would end with `SessionHandleInvalid`, but the returned interface type does
    // not offer one.
    return std::make_unique<ProviderDeriveKeyBuilder>(
        std::move(session), std::weak_ptr<ks::attribute::CreateGetAttributesBuilder>(),
        derive_mode(type));
}

}  // namespace provider_orvo::session::derive
