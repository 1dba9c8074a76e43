// The session's key-creating builders and their common flow: checked template, defaults, the
// key made on one HSM, the key object with its cloning object, replication to the other HSMs and,
// when the cluster asks for it, the availability check that deletes a key held by too few HSMs.
#include <provider_orvo/session/key_management/key_creation.hpp>

#include <provider_orvo/object/key/hsm_key.hpp>
#include <provider_orvo/session/ec/ec_signatures.hpp>
#include <provider_orvo/session/key_management/key_lookup.hpp>
#include <provider_orvo/session/key_management/key_reference.hpp>
#include <provider_orvo/session/key_management/masked_object.hpp>
#include <provider_orvo/session/key_management/synchronize_cluster.hpp>
#include <provider_orvo/session/mldsa/mldsa_signatures.hpp>
#include <provider_orvo/session/object_services.hpp>
#include <provider_orvo/session/utils.hpp>

#include <orvo_marshaling/key_mgmt/import.hpp>
#include <orvo_marshaling/key_mgmt/key_generation.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "key_creation_flow.hpp"
#include "key_material.hpp"

#include <functional>

namespace provider_orvo::session::key_management::key_creation {

namespace {

// Log target shared by the common flow. Functions bind it to a local named log_target ahead of
// their KLOG calls, and the request factories bind it again inside the lambda body.
constexpr std::string_view flow_target =
    "kestrion_provider::orvo::session::key_management::provider_key_builder::create_key_internal";

using kestrion_core::BigEndianUnsignedBigInteger;
using kestrion_core::CommonAttributeError;
using kestrion_core::CommonAuthenticationError;
using kestrion_core::CommonDeviceError;
using kestrion_core::CommonProviderError;
using kestrion_core::CommonSessionError;
using kestrion_core::ErrorAttribute;
using kestrion_core::Pending;
using kestrion_core::objects::SharedKey;
using kestrion_marshaling_common::errors::FirmwareError;
using kestrion_secret_alloc::SecretVec;
using AV = CommonAttributeError::Variant;
using FV = FirmwareError::Variant;
using GenerateKeyError = ks::symmetric_key_management::GenerateKeyError;
using KeyImportError = ks::key_import::KeyImportError;
using GenerateKeyPairError = ks::key_pair_management::GenerateKeyPairError;
using ks::key_import::KeyCreationError;
namespace key_mgmt = orvo_marshaling::key_mgmt;
namespace wire_import = orvo_marshaling::key_mgmt::import;

// The one InvalidUserType code that from_firmware_error reports as a user who is not logged in.
// Any other code of that variant ends as an internal provider error.
constexpr std::uint32_t kInvalidUserTypeNotLoggedIn = 219;

// ---------------------------------------------------------------- family errors

template <class E>
E attribute_error(AV variant) {
    return E(CommonAttributeError(variant));
}
template <class E>
E attribute_error(AV variant, const std::optional<Attribute>& attribute) {
    // Callers pass nullopt when the HSM or the request encoder refused an attribute without saying
    // which one. The error then carries the unknown marker in place of a name.
    return E(CommonAttributeError::with_attribute(
        variant, attribute ? ErrorAttribute(*attribute) : ErrorAttribute::unknown()));
}
template <class E>
E device(CommonDeviceError::Variant variant) {
    return E(CommonDeviceError(variant));
}
template <class E>
E session_error(CommonSessionError::Variant variant) {
    return E(CommonSessionError(variant));
}
template <class E, class Inner>
E provider_internal(Inner&& inner) {
    return E(CommonProviderError::internal_error(std::forward<Inner>(inner)));
}
// Internal where the family has it, else the provider's internal error.
template <class E, class Inner>
E internal(Inner&& inner) {
    // The choice is made at compile time: a family without an Internal variant would not compile
    // with the first branch, so the requires test has to stay inside if constexpr.
    if constexpr (requires { E::Variant::Internal; }) {
        return E(E::Variant::Internal, std::forward<Inner>(inner));
    } else {
        return provider_internal<E>(std::forward<Inner>(inner));
    }
}

template <class E>
E from_set_validation(const AttributeSetValidationError& error) {
    constexpr std::string_view log_target = flow_target;
    KLOG_ERROR("{}", error.message());
    return attribute_error<E>(AV::IncompleteTemplate);
}

template <class E>
E from_ensure_defaults(const EnsureDefaultAttributesError& error) {
    constexpr std::string_view log_target = flow_target;
    const auto* add = error.add_error();
    if (add == nullptr) {
        KLOG_ERROR("{}", error.message());
        return attribute_error<E>(AV::IncompleteTemplate);
    }
    using AE = AddAttributeError::Variant;
    switch (add->variant()) {
        case AE::AttributeReadOnly:
            return attribute_error<E>(AV::AttributeReadOnly, add->attribute());
        case AE::UnsupportedAttribute:
            KLOG_ERROR("{}", add->message());
            return attribute_error<E>(AV::InvalidAttribute, add->attribute());
        case AE::DuplicateAttribute:
            KLOG_ERROR("{}", add->message());
            // A duplicate is a fault of the template as a whole, so unlike the neighbouring cases
            // it is reported without naming an attribute.
            return attribute_error<E>(AV::InvalidTemplate);
        case AE::InvalidAttributeValue:
            KLOG_ERROR("{}", add->message());
            return attribute_error<E>(AV::InvalidAttributeValue, add->attribute());
    }
    // Reached for a variant that the switch does not list, so the function returns an error in
    // every case.
    return attribute_error<E>(AV::InvalidTemplate);
}

template <class E>
E from_key_builder_error(object::key::HsmKeyBuilderError error) {
    constexpr std::string_view log_target = flow_target;
    // A lost connection is reported as a device error. The two generation families call it
    // Disconnected, while the others, import among them, call it DeviceError. All other builder
    // errors become internal errors.
    if (error.variant() == object::key::HsmKeyBuilderError::Variant::HsmConnectionDisconnected) {
        KLOG_ERROR("{}", error.message());
        if constexpr (std::is_same_v<E, GenerateKeyError> ||
                      std::is_same_v<E, GenerateKeyPairError>) {
            return device<E>(CommonDeviceError::Variant::Disconnected);
        } else {
            return device<E>(CommonDeviceError::Variant::DeviceError);
        }
    }
    return internal<E>(std::move(error));
}

// The HSM's refusal of a create request, the same for the three families.
template <class E>
E from_firmware_error(const FirmwareError& error) {
    constexpr std::string_view log_target = flow_target;
    switch (error.variant()) {
        case FV::FunctionFailed:
            // For symmetric generation this branch is compiled out, and the refusal ends as an
            // internal provider error that wraps the firmware error.
            if constexpr (!std::is_same_v<E, GenerateKeyError>)
                return E(CommonProviderError(CommonProviderError::Variant::FunctionFailed));
            break;
        case FV::DeviceFailure:
            KLOG_ERROR("{}", error.message());
            return device<E>(CommonDeviceError::Variant::DeviceError);
        case FV::UserNotLoggedIn:
            return E(
                CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
        case FV::InvalidUserType:
            // The variant covers several codes, so the code decides: 219 becomes UserNotLoggedIn,
            // while 220, for example, would break out and become an internal error.
            if (error.code() == kInvalidUserTypeNotLoggedIn)
                return E(
                    CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
            break;
        case FV::KeySize:
            // A wrong key size is the caller's mistake on import, where the key bytes come from
            // the caller, so it falls through to InvalidAttributeValue. The other families break
            // here and report an internal error.
            if constexpr (!std::is_same_v<E, KeyImportError>) break;
            [[fallthrough]];
        case FV::AttributeValueInvalid:
            KLOG_ERROR("{}", error.message());
            return attribute_error<E>(AV::InvalidAttributeValue, std::nullopt);
        case FV::AttributeTypeInvalid:
            KLOG_ERROR("{}", error.message());
            return attribute_error<E>(AV::InvalidAttribute, std::nullopt);
        case FV::AttributeReadOnly:
            KLOG_ERROR("{}", error.message());
            return attribute_error<E>(AV::AttributeReadOnly, std::nullopt);
        case FV::TemplateInconsistent:
            KLOG_ERROR("{}", error.message());
            return attribute_error<E>(AV::InvalidTemplate);
        default:
            break;
    }
    return provider_internal<E>(error);
}

template <class E>
E availability_error(std::string key) {
    return E(E::Variant::KeyCreation, KeyCreationError(std::move(key), kMinimumKeyAvailability));
}

// Handle in decimal, then "0x" and upper-case hexadecimal, ten characters in all.
std::string handle_text(std::uint64_t handle) {
    return fmt::format("{}({:#010X})", handle, handle);
}
std::string hex_handle(std::uint64_t handle) {
    // With the # flag and X, fmt writes the prefix as 0X, so the second character is put back to
    // lower case. Handle 42 gives 0x0000002A: the width of ten counts the prefix and pads with
    // zeros.
    auto text = fmt::format("{:#010X}", handle);
    text[1] = 'x';
    return text;
}

// Drops the map keys, since each Attribute carries its own kind. The map is taken by value and
// emptied by moves, so a caller that passes an lvalue keeps its own copy. The request factories
// rely on that to build a request more than once.
std::vector<Attribute> to_list(AttributeMap attributes) {
    std::vector<Attribute> out;
    out.reserve(attributes.size());
    for (auto& [kind, attribute] : attributes) out.push_back(std::move(attribute));
    return out;
}

// ---------------------------------------------------------------- share users

template <class E>
E from_list_users_error(const ks::user_management::ListUsersError& error) {
    if (const auto* d = error.embedded<CommonDeviceError>()) return E(*d);
    if (const auto* p = error.embedded<CommonProviderError>()) return E(*p);
    return provider_internal<E>(error);
}

// The ids on `connection` of the crypto users named, after checking that every HSM knows them.
template <class E>
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint16_t>>, E>>
share_user_ids_inner(std::shared_ptr<RirazuSession> session, ConnectionPtr connection,
                     kestrion_core::ShareUsers names) {
    // No list at all is different from an empty one: without a list nothing is looked up and the
    // request is built with no user ids.
    if (!names) co_return std::optional<std::vector<std::uint16_t>>();
    // Two listings are made. This one covers the cluster and shows whether a named user is missing
    // somewhere. The later one asks the single HSM behind the connection, because the ids put in
    // the request must be the ones that HSM uses.
    auto cluster_users = co_await session->list_users();
    if (!cluster_users) co_return std::unexpected(from_list_users_error<E>(cluster_users.error()));
    std::vector<utils::CryptoUserRecord> records;
    // Keeps just what the check needs: the name, whether the user is a crypto user, and whether
    // the user is known on some HSMs but not on others.
    for (const auto& user : *cluster_users)
        records.push_back({user.username, user.role == kestrion_core::Role::crypto_user(),
                           user.partial_coverage});
    if (auto checked = utils::check_crypto_users_exist_on_all_connections(records, *names);
        !checked)
        co_return std::unexpected(provider_internal<E>(std::move(checked.error())));
    // Listing users needs the management session of the HSM. The key requests themselves use the
    // cryptographic session handle, so the two must not be swapped.
    auto handle = co_await connection->get_hsm_management_session_handle();
    if (!handle) co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
    auto users = co_await list_users(connection, *handle);
    if (!users) {
        // The family error is made before the await, while the original listing error is still at
        // hand for the connection's metrics.
        auto error = from_list_users_error<E>(users.error());
        co_await update_connection_metrics_from_kestrion_inner_error(users.error(), connection);
        co_return std::unexpected(std::move(error));
    }
    // Turns the names into this HSM's ids. A name that cannot be resolved here fails the whole
    // request, so a key is not created with a shorter share list than was asked for.
    auto ids = utils::get_user_ids_for_crypto_users(*users, *names);
    if (!ids) co_return std::unexpected(provider_internal<E>(std::move(ids.error())));
    co_return std::optional<std::vector<std::uint16_t>>(std::move(*ids));
}

// ---------------------------------------------------------------- the creation flow

// A key object, with its cloning object unless it is a session key (those are never copied).
template <class E>
boost::asio::awaitable<std::expected<HsmKey, E>> build_hsm_key(Created created,
                                                               std::uint32_t session_handle) {
    constexpr std::string_view log_target = flow_target;
    object::key::HsmKeyBuilder builder;
    // The key object holds a weak reference to the connection, so a key kept by the application
    // does not keep the HSM connection alive.
    builder.key_handle(created.handle).hsm_connection(created.connection->weak_hsm_connection());
    KLOG_TRACE("Successfully setup the key object builder for HSM object handle {}.",
               created.handle);
    // A clear session bit in the handle marks a token key, and for it the masked object is fetched
    // from the HSM that made the key. A handle with the bit set skips this step and the builder
    // gets no cloning object.
    if ((created.handle & object::key::kSessionObjectBit) == 0) {
        const masked_object::MaskedObjectExtractor extractor;
        auto masked = co_await extractor.extract_masked_key_object(created.connection,
                                                                   session_handle, created.handle);
        if (masked) {
            builder.cloning_object(std::move(*masked));
            KLOG_TRACE("Successfully retrieved cloning object for new key {}", created.handle);
        } else {
            // Not fatal: the key already exists on the HSM and works there. The key object is
            // built without its cloning object and the flow goes on.
            KLOG_WARN("CC000: Cannot retrieve cloning object for new key {} due to: {}",
                      created.handle, masked.error().message());
        }
    }
    auto key = builder.build();
    if (!key) co_return std::unexpected(from_key_builder_error<E>(std::move(key.error())));
    co_return std::move(*key);
}

// Deletes a key that did not reach enough HSMs; the deletion's own failure is only logged.
boost::asio::awaitable<void> clean_up_key(std::shared_ptr<RirazuSessionInternal> session,
                                          HsmKey key) {
    constexpr std::string_view log_target = flow_target;
    // The text is taken first because the key is moved into the deletion target below, and the log
    // line after the await still needs it.
    const std::string text = key.debug();
    // Arguments are named before the await: GCC 12 destroys temporaries made inside it twice.
    kestrion_core::objects::KeyRef target = std::make_shared<const HsmKey>(std::move(key));
    auto deleted = co_await object_services::delete_key(std::move(session), std::move(target));
    if (!deleted)
        KLOG_ERROR(
            "UX000: Unable to delete key({}) because of {}. Please clean up the key manually.",
            text, deleted.error().message());
}

// Nothing when the key meets the availability rule; else its text, after deleting it.
boost::asio::awaitable<std::optional<std::string>> check_synchronize_key_result(
    std::shared_ptr<RirazuSessionInternal> session, HsmKey key) {
    constexpr std::string_view log_target = flow_target;
    // Judges the key by its own availability state, so this has to run after the synchronizer has
    // worked on it. The key is passed in by value, and the caller's object is not consumed by the
    // clean-up.
    if (is_key_availability_met(key)) co_return std::nullopt;
    // Taken before the key is moved into clean_up_key. The same text is returned and ends up in
    // the KeyCreation error.
    const std::string text = key.debug();
    KLOG_ERROR("KS000: Unable to synchronize key({}) to cluster during creation, deleting key.",
               text);
    co_await clean_up_key(std::move(session), std::move(key));
    co_return text;
}

template <class E>
Pending<SharedKey, E> create_and_replicate(KeyBuilderState builder, CreateKey<E> creator) {
    constexpr std::string_view log_target = flow_target;
    KLOG_TRACE("Setting up the key extractor and synchronizer objects.");
    // The builder holds the session weakly. The strong reference taken here keeps it alive until
    // the coroutine ends, and a session that is already gone is reported as a disconnected device.
    auto session = builder.provider_session.lock();
    if (!session) co_return std::unexpected(device<E>(CommonDeviceError::Variant::Disconnected));
    auto internal_session = session->internal();
    // Refused before anything is sent to an HSM, since creating a key needs a session that may
    // write.
    if (internal_session->session_type() == SessionType::ReadOnly)
        co_return std::unexpected(session_error<E>(CommonSessionError::Variant::SessionReadOnly));
    // Read while the template builder is still whole; the mode is needed again after creation to
    // find the kind given to the synchronizer.
    const OperationMode mode = builder.template_builder.operation_mode();
    KLOG_TRACE("Checking required attributes");
    // Checked before the defaults are added, so the rules are applied to what the caller set and
    // not to values filled in here.
    if (auto valid =
            operation_mode::validate_attribute_set(mode, builder.template_builder.attributes());
        !valid)
        co_return std::unexpected(from_set_validation<E>(valid.error()));
    KLOG_TRACE("Adding default attributes");
    if (auto defaults = builder.template_builder.ensure_default_attributes(); !defaults)
        co_return std::unexpected(from_ensure_defaults<E>(defaults.error()));
    // These calls drain the template builder, so validation and defaults have to come first. From
    // here on the attributes belong to the creator.
    auto attributes = builder.template_builder.take_attributes();
    auto sub_templates = builder.template_builder.take_sub_templates();
    KLOG_TRACE("Successfully retrieved the object attributes, starting object creation.");

    // The only step that differs between families. Its error is already in the family E and is
    // passed on as it is.
    auto created = co_await creator(session, std::move(attributes), std::move(sub_templates),
                                    builder.share_users);
    if (!created) co_return std::unexpected(std::move(created.error()));
    KLOG_INFO("Key created on the HSM with handle: {}", handle_text(created->handle));

    auto cluster = internal_session->provider_connection_arc();
    if (!cluster)
        co_return std::unexpected(
            errors::from_get_hsm_connection_error<E>(std::move(cluster.error())));
    // Read once before replication, so one value of the setting decides what happens at the end.
    const bool check_availability = (*cluster)->check_key_availability_at_creation();
    const auto kind = key_creation_kind(mode);
    // Some operation modes do not create a key and have no creation kind. One of these cannot be
    // replicated under a kind, so it is refused with InvalidOperationMode.
    if (!kind) {
        KLOG_ERROR("Invalid OperationMode for key creation.");
        co_return std::unexpected(from_key_builder_error<E>(object::key::HsmKeyBuilderError(
            object::key::HsmKeyBuilderError::Variant::InvalidOperationMode)));
    }
    // The masked object has to be extracted on the HSM that holds the new key, so the session
    // handle is asked of the connection returned by the creator and not of an arbitrary one.
    auto session_handle = co_await created->connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(session_handle.error())));
    auto key = co_await build_hsm_key<E>(*created, *session_handle);
    if (!key) co_return std::unexpected(std::move(key.error()));
    KLOG_TRACE("Successfully created hsm key object. Key: {}", key->debug());

    const synchronize_cluster::ProviderKeySynchronizer synchronizer(internal_session);
    // Replication is an attempt: nothing is returned to this function, and success is read
    // afterwards from the key's availability. With the cluster's check switched off, the key is
    // returned however many HSMs it reached.
    co_await synchronizer.try_synchronize_key_to_cluster(*key, static_cast<std::uint8_t>(*kind));
    if (check_availability) {
        // A copy of the key is handed over, because the original is still to be returned when the
        // rule is met.
        if (auto failed = co_await check_synchronize_key_result(internal_session, *key))
            co_return std::unexpected(availability_error<E>(std::move(*failed)));
    }
    co_return std::make_shared<HsmKey>(std::move(*key));
}

// ---------------------------------------------------------------- symmetric generation

GenerateKeyError from_symmetric_request_error(key_mgmt::CreateSymmetricKeyPkcsRequestError error) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::symmetric::symmetric_key_generator";
    using RV = key_mgmt::CreateSymmetricKeyPkcsRequestError::Variant;
    switch (error.variant()) {
        case RV::KeyTypeNotSpecified:
        case RV::KeyTypeConversion:
        case RV::KeySizeNotSpecified:
        case RV::KeySizeConversion:
        case RV::InvalidKeyType:
            KLOG_ERROR("{}", error.message());
            return attribute_error<GenerateKeyError>(AV::InvalidAttributeValue, std::nullopt);
        case RV::InvalidAttribute:
        case RV::UnsupportedAttribute:
            KLOG_ERROR("{}", error.message());
            return attribute_error<GenerateKeyError>(AV::InvalidAttribute, std::nullopt);
        case RV::InvalidSubTemplate:
            KLOG_ERROR("{}", error.message());
            return attribute_error<GenerateKeyError>(AV::InvalidTemplate);
        default:
            return provider_internal<GenerateKeyError>(std::move(error));
    }
}

// One HSM generates the key; its request carries that HSM's session handle and user ids.
boost::asio::awaitable<std::expected<Created, GenerateKeyError>> generate_symmetric_key(
    std::shared_ptr<RirazuSession> session, AttributeMap attributes, SubTemplateMap sub_templates,
    kestrion_core::ShareUsers share_users) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::symmetric::symmetric_key_generator";
    using E = GenerateKeyError;
    KLOG_TRACE("Generating key");
    auto internal_session = session->internal();
    // Named first: a lambda made inside the awaited call is destroyed twice by GCC 12.
    auto factory =
        [session, attributes, sub_templates, share_users](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        constexpr std::string_view log_target = flow_target;
        // Ids and session handle are fetched inside the factory because both belong to one HSM.
        // Computed outside, they would be wrong as soon as the request went to another connection.
        auto ids = co_await share_user_ids_inner<E>(session, connection, share_users);
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
        // The captured attributes and sub-templates are copied into the request and not moved, so
        // the factory can be called again for another connection.
        auto request = key_mgmt::create_generate_symmetric_key_pkcs_request(
            *handle, to_list(attributes), sub_templates, std::move(*ids));
        if (!request)
            co_return std::unexpected(from_symmetric_request_error(std::move(request.error())));
        KLOG_TRACE("Created generate key request");
        co_return std::move(*request);
    };
    auto sent = co_await internal_session->send_to_any_connection_crypto_session<E>(
        AnyConnection{}, std::move(factory));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // No structured bindings across a suspension: GCC 12 keeps them outside the frame.
    HsmResponse response = std::move(sent->first);
    ConnectionPtr connection = std::move(sent->second);
    KLOG_TRACE("Processing generate key response");
    auto handle = key_mgmt::process_generate_symmetric_key_response(std::move(response));
    // The HSM answered but refused. The refusal is mapped to the family first, and the mapped
    // error is then counted against the connection that gave it.
    if (!handle) {
        auto error = from_firmware_error<E>(handle.error());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    KLOG_DEBUG("key handle {}", handle_text(*handle));
    // Handle and connection travel together, because create_and_replicate goes back to this same
    // HSM for the session handle and the cloning object.
    co_return Created{*handle, connection};
}

// ---------------------------------------------------------------- import

enum class ImportKeyMode : std::uint8_t {
    SymmetricKey,
    RsaPublicKey,
    RsaPrivateKeyWithCrtComponents,
    RsaPrivateKeyWithoutCrtComponents,
    EcPublicKey,
    EcPrivateKey
};

// Picks the wire form from the operation and, for RSA private keys, from the components present.
// It reads the attributes without changing them and must run before the template is drained.
std::expected<ImportKeyMode, KeyImportError> import_key_mode(OperationMode mode,
                                                             const AttributeMap& attributes) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::import::import_key_inner";
    switch (mode) {
        case OperationMode::ImportAesKey:
        case OperationMode::ImportGenericSecretKey:
        case OperationMode::ImportTripleDesKey:
            return ImportKeyMode::SymmetricKey;
        case OperationMode::ImportEcPrivateKey:
            return ImportKeyMode::EcPrivateKey;
        case OperationMode::ImportEcPublicKey:
            return ImportKeyMode::EcPublicKey;
        case OperationMode::ImportRsaPublicKey:
            return ImportKeyMode::RsaPublicKey;
        case OperationMode::ImportRsaPrivateKey: {
            const auto has = [&](Kind kind) { return attributes.contains(kind); };
            // All three numbers are required in both RSA forms, even though the form without CRT
            // components leaves the public exponent in the template.
            const bool main =
                has(Kind::Modulus) && has(Kind::PrivateExponent) && has(Kind::PublicExponent);
            // Each bool counts as 0 or 1, so the sum is the number of CRT components given. Five
            // selects the CRT form and zero the short form. With just the two primes the sum is 2,
            // neither test matches, and the import is refused as incomplete.
            const int crt = has(Kind::Prime1) + has(Kind::Prime2) + has(Kind::Exponent1) +
                            has(Kind::Exponent2) + has(Kind::Coefficient);
            if (main && crt == 5) return ImportKeyMode::RsaPrivateKeyWithCrtComponents;
            if (main && crt == 0) return ImportKeyMode::RsaPrivateKeyWithoutCrtComponents;
            KLOG_ERROR(
                "Incomplete set of RSA private key components provided for import operation.");
            return std::unexpected(attribute_error<KeyImportError>(AV::IncompleteTemplate));
        }
        default:
            KLOG_ERROR("Invalid operation mode found during import: {}", display_name(mode));
            return std::unexpected(
                KeyImportError(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
    }
}

// Takes one attribute out of the template; the caller wipes it once used.
std::expected<Attribute, KeyImportError> remove_attribute(AttributeMap& attributes, Kind kind) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::import::extract_key_data";
    auto found = attributes.find(kind);
    if (found == attributes.end()) {
        KLOG_ERROR("Attribute not found during key import.");
        return std::unexpected(attribute_error<KeyImportError>(AV::IncompleteTemplate));
    }
    // Moved out before the erase, which destroys the map entry. Erasing also matters for the
    // request: what stays in the map is later sent as ordinary attributes, so key material must be
    // taken out of it.
    Attribute out = std::move(found->second);
    attributes.erase(found);
    return out;
}

// Wipes the attribute when it leaves scope.
struct WipeOnExit {
    Attribute& attribute;
    ~WipeOnExit() { wipe_secret_value(attribute); }
};

// Result of extract_key_data. One of the two routes is filled in, and import_key_on_hsm chooses by
// whether secret has a value.
struct KeyData {
    ImportKeyMode mode;
    // Set for symmetric and private keys, whose bytes are encrypted before they are sent.
    std::optional<SecretVec> secret;       // the encrypted route
    std::vector<std::uint8_t> public_key;  // the public route
};

// Splits the template into key data and the attributes that go with it, changing the map in place.
// Key material is removed from the map, so the remaining entries can be put in the import request.
// A missing component gives IncompleteTemplate.
std::expected<KeyData, KeyImportError> extract_key_data(ImportKeyMode mode, OperationMode operation,
                                                        AttributeMap& attributes) {
    KeyData data{mode, std::nullopt, {}};
    switch (mode) {
        case ImportKeyMode::SymmetricKey: {
            auto value = remove_attribute(attributes, Kind::Value);
            if (!value) return std::unexpected(std::move(value.error()));
            WipeOnExit wipe{*value};
            const auto* bytes = value->get<kestrion_core::Bytes>();
            // Anything that is neither AES nor triple DES is handled as a generic secret, and the
            // length check below uses that kind's rule.
            const auto kind = operation == OperationMode::ImportAesKey
                                  ? key_material::SymmetricKind::Aes
                              : operation == OperationMode::ImportTripleDesKey
                                  ? key_material::SymmetricKind::Des3
                                  : key_material::SymmetricKind::GenericSecret;
            if (auto checked = key_material::check_symmetric_length(kind, bytes->size()); !checked)
                return std::unexpected(std::move(checked.error()));
            // The full size is reserved up front, so the append does not have to grow the buffer
            // and leave an earlier block with key bytes behind.
            data.secret = SecretVec::with_capacity(bytes->size());
            data.secret->extend_from_slice(*bytes);
            return data;
        }
        case ImportKeyMode::RsaPrivateKeyWithCrtComponents:
        case ImportKeyMode::RsaPrivateKeyWithoutCrtComponents: {
            const bool crt = mode == ImportKeyMode::RsaPrivateKeyWithCrtComponents;
            // The short form takes out just these two numbers, and the public exponent stays in
            // the template. The CRT form takes out all eight, since they are all encoded into the
            // private key structure.
            std::vector<Kind> kinds = {Kind::Modulus, Kind::PrivateExponent};
            if (crt)
                kinds = {Kind::Modulus,   Kind::PublicExponent, Kind::PrivateExponent,
                         Kind::Prime1,    Kind::Prime2,         Kind::Exponent1,
                         Kind::Exponent2, Kind::Coefficient};
            // Declared before its guard and filled one by one. If the fifth component turns out to
            // be missing, the four already removed are still wiped on return.
            std::map<Kind, Attribute> removed;
            struct WipeAll {
                std::map<Kind, Attribute>& map;
                ~WipeAll() { wipe_secret_values(map); }
            } wipe_all{removed};
            for (Kind kind : kinds) {
                auto attribute = remove_attribute(attributes, kind);
                if (!attribute) return std::unexpected(std::move(attribute.error()));
                removed.emplace(kind, std::move(*attribute));
            }
            // Looks first among the removed numbers, then in the template. The fallback serves the
            // public exponent of the short form, which is still in the map; import_key_mode has
            // already made sure it is there, so at() finds it.
            const auto number = [&](Kind kind) -> const BigEndianUnsignedBigInteger& {
                if (auto found = removed.find(kind); found != removed.end())
                    return *found->second.get<BigEndianUnsignedBigInteger>();
                return *attributes.at(kind).get<BigEndianUnsignedBigInteger>();
            };
            key_material::RsaComponents components{number(Kind::Modulus),
                                                   number(Kind::PublicExponent),
                                                   number(Kind::PrivateExponent),
                                                   std::nullopt,
                                                   std::nullopt,
                                                   std::nullopt,
                                                   std::nullopt,
                                                   std::nullopt};
            // The components are further copies of the private numbers, apart from those in the
            // removed map, so they need a wipe of their own. The modulus and the public exponent
            // are not secret and are left alone.
            struct WipeComponents {
                key_material::RsaComponents& c;
                ~WipeComponents() {
                    for (auto* n : {&c.d}) {
                        // The number is moved into a temporary Attribute because wipe_secret_value
                        // works on attributes. The moved-from number is not used again.
                        Attribute holder(Kind::PrivateExponent, std::move(*n));
                        wipe_secret_value(holder);
                    }
                    for (auto* n : {&c.p, &c.q, &c.dp, &c.dq, &c.qinv}) {
                        // The CRT numbers are optional and are empty in the short form. Prime1
                        // serves as the kind for all five, since the holder exists just to hand
                        // the number to the wipe.
                        if (!*n) continue;
                        Attribute holder(Kind::Prime1, std::move(**n));
                        wipe_secret_value(holder);
                    }
                }
            } wipe_components{components};
            // In the CRT form the whole key becomes one encoded structure, and this branch returns
            // before the modulus size is worked out.
            if (crt) {
                components.p = number(Kind::Prime1);
                components.q = number(Kind::Prime2);
                components.dp = number(Kind::Exponent1);
                components.dq = number(Kind::Exponent2);
                components.qinv = number(Kind::Coefficient);
                auto der = key_material::rsa_private_key_info(components);
                if (!der) return std::unexpected(std::move(der.error()));
                data.secret = std::move(*der);
                return data;
            }
            const std::uint64_t length = components.n.bytes().size();
            // The size is given in bits and has to fit in 32 bits. 2^29 bytes times 8 is 2^32, one
            // more than a 32-bit number can hold, so the limit itself is refused as well.
            if (length >= (std::uint64_t{1} << 29)) {
                constexpr std::string_view log_target =
                    "kestrion_provider::orvo::session::key_management::import::extract_key_data";
                KLOG_ERROR("Failed to convert modulus size in bits to u32");
                return std::unexpected(attribute_error<KeyImportError>(AV::InvalidAttributeValue,
                                                                       removed.at(Kind::Modulus)));
            }
            auto material = key_material::rsa_modulus_and_exponent(components);
            if (!material) return std::unexpected(std::move(material.error()));
            // The modulus was taken out of the template, so its size is sent in its place: a
            // modulus of 256 bytes gives ModulusBits 2048. A value set by the caller is
            // overwritten, which keeps the size in step with the key data.
            attributes.insert_or_assign(Kind::ModulusBits,
                                        Attribute::number(Kind::ModulusBits, 8 * length));
            data.secret = std::move(*material);
            return data;
        }
        case ImportKeyMode::RsaPublicKey: {
            // The modulus is read here and not removed, so it is sent both as the key data and
            // among the attributes. It is public, and no wipe is needed.
            auto found = attributes.find(Kind::Modulus);
            if (found == attributes.end()) {
                constexpr std::string_view log_target =
                    "kestrion_provider::orvo::session::key_management::import::extract_key_data";
                KLOG_ERROR("Modulus attribute not found during key import.");
                return std::unexpected(attribute_error<KeyImportError>(AV::IncompleteTemplate));
            }
            const auto bytes = found->second.get<BigEndianUnsignedBigInteger>()->bytes();
            data.public_key.assign(bytes.begin(), bytes.end());
            return data;
        }
        case ImportKeyMode::EcPublicKey: {
            // The point leaves the template and becomes the key data, while the curve parameters
            // are just read and stay behind as an attribute of the new key.
            auto point = remove_attribute(attributes, Kind::EcPoint);
            if (!point) return std::unexpected(std::move(point.error()));
            auto params = attributes.find(Kind::EcParams);
            if (params == attributes.end()) {
                constexpr std::string_view log_target =
                    "kestrion_provider::orvo::session::key_management::import::extract_key_data";
                KLOG_ERROR("EcParams attribute not found during key import.");
                return std::unexpected(attribute_error<KeyImportError>(AV::IncompleteTemplate));
            }
            auto normalised = key_material::ec_public_point(
                *params->second.get<kestrion_core::Bytes>(), *point->get<kestrion_core::Bytes>());
            if (!normalised) return std::unexpected(std::move(normalised.error()));
            data.public_key = std::move(*normalised);
            return data;
        }
        case ImportKeyMode::EcPrivateKey: {
            // Here the curve parameters are removed too, because they are encoded together with
            // the private value. Code that needs EcParams from the map has to run before this
            // function.
            auto params = remove_attribute(attributes, Kind::EcParams);
            if (!params) return std::unexpected(std::move(params.error()));
            auto value = remove_attribute(attributes, Kind::Value);
            if (!value) return std::unexpected(std::move(value.error()));
            WipeOnExit wipe{*value};
            auto der = key_material::ec_private_key_info(*params->get<kestrion_core::Bytes>(),
                                                         *value->get<kestrion_core::Bytes>());
            if (!der) return std::unexpected(std::move(der.error()));
            data.secret = std::move(*der);
            return data;
        }
    }
    // Every mode returns inside the switch, so this is reached only with a value outside the
    // enumeration.
    return std::unexpected(
        KeyImportError(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
}

template <class RequestError>
KeyImportError from_import_request_error(RequestError error) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::import::error";
    using RV = typename RequestError::Variant;
    switch (error.variant()) {
        case RV::InvalidAttribute:
        case RV::UnsupportedAttribute:
            KLOG_ERROR("{}", error.message());
            return attribute_error<KeyImportError>(AV::InvalidAttribute, std::nullopt);
        case RV::InvalidSubTemplate:
            KLOG_ERROR("{}", error.message());
            return attribute_error<KeyImportError>(AV::InvalidTemplate);
        case RV::KeyTypeNotSpecified:
            KLOG_ERROR("{}", error.message());
            return attribute_error<KeyImportError>(AV::IncompleteTemplate);
        case RV::KeyTypeConversion:
            KLOG_ERROR("Invalid key type specified: {}", error.message());
            return attribute_error<KeyImportError>(AV::InvalidAttributeValue, std::nullopt);
        default:
            // One of the request error types may lack this variant, so it cannot be a case label
            // in a template. The requires test compiles the comparison just where the name exists.
            if constexpr (requires { RV::InvalidKeyType; }) {
                if (error.variant() == RV::InvalidKeyType) {
                    KLOG_ERROR("Invalid key type specified: {}", error.message());
                    return attribute_error<KeyImportError>(AV::InvalidAttributeValue, std::nullopt);
                }
            }
            return KeyImportError(KeyImportError::Variant::Internal, std::move(error));
    }
}

template <class ResponseError>
KeyImportError from_import_response_error(ResponseError error) {
    // A refusal by the firmware is mapped like that of any other create request, here with the
    // import family's own cases such as KeySize. An error without a firmware error inside becomes
    // an internal one.
    if (const auto* firmware = error.template embedded<FirmwareError>()) {
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::key_management::import::error";
        KLOG_ERROR("{}", firmware->message());
        return from_firmware_error<KeyImportError>(*firmware);
    }
    return KeyImportError(KeyImportError::Variant::Internal, std::move(error));
}

// Mapping for the encryption step alone. Its request carries a session handle and the key bytes
// but no attributes, so a refusal about attributes or sizes is not blamed on the caller's template
// and becomes an internal error.
KeyImportError from_encrypt_response_error(
    wire_import::ProcessEncryptPlaintextKeyResponseError error) {
    if (const auto* firmware = error.embedded<FirmwareError>()) {
        switch (firmware->variant()) {
            case FV::FunctionFailed:
                return KeyImportError(
                    CommonProviderError(CommonProviderError::Variant::FunctionFailed));
            case FV::DeviceFailure:
                return device<KeyImportError>(CommonDeviceError::Variant::DeviceError);
            case FV::UserNotLoggedIn:
                return KeyImportError(
                    CommonAuthenticationError(CommonAuthenticationError::Variant::UserNotLoggedIn));
            default:
                return provider_internal<KeyImportError>(*firmware);
        }
    }
    return KeyImportError(KeyImportError::Variant::Internal, std::move(error));
}

// The key data encrypted by one HSM under the cluster's import key; the plaintext is wiped
// when this returns, whatever the outcome.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, KeyImportError>> encrypt_key_data(
    std::shared_ptr<RirazuSessionInternal> session, SecretVec key_data) {
    using E = KeyImportError;
    // Shared between this frame and the factory, so that calling the factory again does not need
    // another long-lived copy of the key. Each request gets its own clone.
    auto plaintext = std::make_shared<SecretVec>(std::move(key_data));
    // Named first: a lambda made inside the awaited call is destroyed twice by GCC 12.
    auto factory = [plaintext](ConnectionPtr connection)
        -> boost::asio::awaitable<std::expected<cluster_view::SecretHsmRequest, E>> {
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
        auto request = wire_import::EncryptPlaintextKeyForImportRequest::create_request(
            *handle, plaintext->clone());
        if (!request)
            co_return std::unexpected(E(E::Variant::Internal, std::move(request.error())));
        co_return std::move(*request);
    };
    auto sent =
        co_await session->secret_send_to_any_connection_crypto_session<E>(std::move(factory));
    // Gives up this frame's share of the plaintext as soon as the send has ended, and before the
    // result is looked at, so a failed send releases it as well.
    plaintext.reset();
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    auto encrypted =
        wire_import::EncryptPlaintextKeyForImportRequest::process_response(sent->first);
    if (!encrypted) {
        auto error = from_encrypt_response_error(std::move(encrypted.error()));
        co_await update_connection_metrics_from_kestrion_inner_error(error, sent->second);
        co_return std::unexpected(std::move(error));
    }
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::import::import_key_inner";
    KLOG_TRACE("Successfully encrypted key data for import.");
    co_return std::move(*encrypted);
}

// Creates the key on one HSM in up to two exchanges: encryption of secret key data, then the
// import itself. Public keys need just the second. The share users are accepted to fit the
// creator's signature and are not used.
boost::asio::awaitable<std::expected<Created, KeyImportError>> import_key_on_hsm(
    ImportKeyMode mode, OperationMode operation, std::shared_ptr<RirazuSession> session,
    AttributeMap attributes, SubTemplateMap sub_templates, kestrion_core::ShareUsers) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::import::import_key_inner";
    using E = KeyImportError;
    // Covers every way out of the coroutine, including the errors before extraction, when the key
    // material is still in the map.
    struct WipeMap {
        AttributeMap& map;
        ~WipeMap() { wipe_secret_values(map); }
    } wipe_map{attributes};
    auto internal_session = session->internal();
    // Must come before extract_key_data, which takes EcParams out of the map for a private key. If
    // the parameters are missing, the check is skipped and the extraction or the HSM deals with
    // it.
    if (mode == ImportKeyMode::EcPublicKey || mode == ImportKeyMode::EcPrivateKey) {
        auto params = attributes.find(Kind::EcParams);
        if (params != attributes.end() &&
            key_material::is_ed25519_curve(*params->second.get<kestrion_core::Bytes>())) {
            if (auto allowed = internal_session->validate_feature<E>(
                    ec::kFeatureEd25519ph, "Ed25519 key import not available");
                !allowed)
                co_return std::unexpected(std::move(allowed.error()));
        }
    }
    auto data = extract_key_data(mode, operation, attributes);
    if (!data) co_return std::unexpected(std::move(data.error()));
    KLOG_TRACE("Successfully extracted key_data from the attribute list.");

    // No secret means a public key, which is sent as it is in a single request, and this branch
    // returns. After it data->secret is known to hold a value.
    if (!data->secret) {
        auto public_key = std::move(data->public_key);
        // Named first: a lambda made inside the awaited call is destroyed twice by GCC 12.
        auto factory =
            [public_key, attributes, sub_templates](
                ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
            constexpr std::string_view log_target = flow_target;
            auto handle = co_await connection->get_hsm_cryptographic_session_handle();
            if (!handle)
                co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
            auto request = wire_import::ImportPublicKey::create_request(
                *handle, public_key, to_list(attributes), sub_templates);
            if (!request)
                co_return std::unexpected(from_import_request_error(std::move(request.error())));
            KLOG_TRACE("Created HSM request to import public key.");
            co_return std::move(*request);
        };
        auto sent = co_await internal_session->send_to_any_connection_crypto_session<E>(
            AnyConnection{}, std::move(factory));
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        KLOG_TRACE("Received response for public key import request.");
        auto handle = wire_import::ImportPublicKey::process_response(sent->first);
        if (!handle)
            co_return std::unexpected(from_import_response_error(std::move(handle.error())));
        KLOG_TRACE("Successfully processed response for public key import. HSM handle: {}",
                   *handle);
        co_return Created{*handle, sent->second};
    }

    // The secret is moved into the encryption step, and the emptied holder is then reset, so this
    // frame keeps no key bytes while the import request is on its way.
    auto encrypted = co_await encrypt_key_data(internal_session, std::move(*data->secret));
    data->secret.reset();
    if (!encrypted) co_return std::unexpected(std::move(encrypted.error()));
    // The encrypted bytes may go to a different connection than the one that encrypted them, since
    // the next send picks its connection anew. That works because they are encrypted under a key
    // of the cluster.
    auto wrapped = std::move(*encrypted);
    // Named first: a lambda made inside the awaited call is destroyed twice by GCC 12.
    auto factory =
        [mode, wrapped, attributes, sub_templates](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        constexpr std::string_view log_target = flow_target;
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
        using IK = wire_import::ImportEncryptedKey;
        // Starts as an empty request that each handled case replaces. The default case returns, so
        // the empty one is not sent.
        std::expected<HsmRequest, wire_import::ImportEncryptedKeyRequestError> request;
        // The four cases match the modes for which extract_key_data fills in the secret. A new
        // secret mode needs a case here and one there; otherwise it ends in the FunctionFailed
        // error below.
        switch (mode) {
            case ImportKeyMode::SymmetricKey:
                request = IK::create_request_for_symmetric_keys(*handle, wrapped,
                                                                to_list(attributes), sub_templates);
                break;
            case ImportKeyMode::RsaPrivateKeyWithCrtComponents:
                request = IK::create_request_for_rsa_private_key_with_crt_components(
                    *handle, wrapped, to_list(attributes), sub_templates);
                break;
            case ImportKeyMode::RsaPrivateKeyWithoutCrtComponents:
                request = IK::create_request_for_rsa_private_key_with_no_crt_components(
                    *handle, wrapped, to_list(attributes), sub_templates);
                break;
            case ImportKeyMode::EcPrivateKey:
                request = IK::create_request_for_ec_private_keys(
                    *handle, wrapped, to_list(attributes), sub_templates);
                break;
            default:
                KLOG_ERROR("Invalid import key mode specified during import operation.");
                co_return std::unexpected(
                    E(CommonProviderError(CommonProviderError::Variant::FunctionFailed)));
        }
        if (!request)
            co_return std::unexpected(from_import_request_error(std::move(request.error())));
        KLOG_TRACE("Successfully created import key request for importing encrypted key.");
        co_return std::move(*request);
    };
    auto sent = co_await internal_session->send_to_any_connection_crypto_session<E>(
        AnyConnection{}, std::move(factory));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    KLOG_TRACE("Successfully received response for import key request.");
    auto handle = wire_import::ImportEncryptedKey::process_response(sent->first);
    if (!handle) {
        auto error = from_import_response_error(std::move(handle.error()));
        co_await update_connection_metrics_from_kestrion_inner_error(error, sent->second);
        co_return std::unexpected(std::move(error));
    }
    co_return Created{*handle, sent->second};
}

// ---------------------------------------------------------------- the single-key builder

// One key builder for generation and import; the session hands it out as the one interface
// its mode belongs to.
class ProviderKeyBuilder final : public ks::symmetric_key_management::SymmetricKeyBuilder,
                                 public ks::key_import::KeyImportBuilder {
  public:
    ProviderKeyBuilder(std::weak_ptr<RirazuSession> session, OperationMode mode,
                       kestrion_core::ShareUsers share_users)
        : state_{ProviderAttributeTemplateBuilder(mode), std::move(session),
                 std::move(share_users)} {}

    // The session is shown just as present or gone, as the builder does not own it and should not
    // lock it to print itself.
    std::string debug() const override {
        return fmt::format(
            "ProviderKeyBuilder {{ provider_session: {}, attribute_template_builder: {}, "
            "share_users: {} }}",
            state_.provider_session.expired() ? "(gone)" : "(Weak)",
            state_.template_builder.debug(),
            state_.share_users ? fmt::format("Some([{}])", fmt::join(*state_.share_users, ", "))
                               : std::string("None"));
    }
    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override {
        return state_.template_builder.add_attribute(std::move(attribute));
    }
    std::expected<AddAttribute*, AddSubTemplateError> add_sub_template(
        SubTemplateAttribute kind) override {
        return state_.template_builder.add_sub_template(kind);
    }
    // Moves the builder's state into the coroutine at the call, not when the result is awaited.
    // The coroutine then no longer depends on the builder's lifetime, and the builder is spent
    // after one generate or import.
    Pending<SharedKey, GenerateKeyError> generate() override {
        return generate_key(std::move(state_));
    }
    Pending<SharedKey, KeyImportError> import() override { return import_key(std::move(state_)); }

  private:
    template <class E>
    static boost::asio::awaitable<std::expected<std::shared_ptr<RirazuSession>, E>> open(
        const KeyBuilderState& state, std::string_view what) {
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::key_management::symmetric::"
            "symmetric_key_builder_impl";
        auto session = state.provider_session.lock();
        if (!session)
            co_return std::unexpected(
                session_error<E>(CommonSessionError::Variant::SessionHandleInvalid));
        if (session->internal()->session_type() == SessionType::ReadOnly)
            co_return std::unexpected(
                session_error<E>(CommonSessionError::Variant::SessionReadOnly));
        KLOG_TRACE("Starting to get hsm-connection and session for {}.", what);
        auto connection = co_await session->internal()->get_hsm_connection();
        if (!connection)
            co_return std::unexpected(device<E>(CommonDeviceError::Variant::Disconnected));
        auto handle = co_await (*connection)->get_hsm_cryptographic_session_handle();
        if (!handle)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
        KLOG_TRACE("Using HSM session handle {}", *handle);
        // The strong reference is returned on purpose: the caller holds it while
        // create_and_replicate runs, so the lock made there succeeds.
        co_return session;
    }

    static Pending<SharedKey, GenerateKeyError> generate_key(KeyBuilderState state) {
        auto session = co_await open<GenerateKeyError>(state, "symmetric key generation");
        if (!session) co_return std::unexpected(std::move(session.error()));
        CreateKey<GenerateKeyError> creator(generate_symmetric_key);
        auto key =
            co_await create_and_replicate<GenerateKeyError>(std::move(state), std::move(creator));
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::key_management::symmetric::"
            "symmetric_key_builder_impl";
        if (key) KLOG_TRACE("Successfully generated the key");
        co_return key;
    }

    static Pending<SharedKey, KeyImportError> import_key(KeyBuilderState state) {
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::key_management::import::key_import_builder_impl";
        KLOG_DEBUG("Starting to import key.");
        auto session = co_await open<KeyImportError>(state, "key import");
        if (!session) co_return std::unexpected(std::move(session.error()));
        // The operation and the import mode are worked out while the state still has its
        // attributes. Below, the state is moved away and its template drained.
        const OperationMode operation = state.template_builder.operation_mode();
        auto mode = import_key_mode(operation, state.template_builder.attributes());
        if (!mode) co_return std::unexpected(std::move(mode.error()));
        // Adapts the import to the creator's signature by binding the two modes. It is a plain
        // function that returns the coroutine, with both modes passed by value, so nothing in the
        // running coroutine refers back to this lambda.
        CreateKey<KeyImportError> creator(
            [mode = *mode, operation](std::shared_ptr<RirazuSession> s, AttributeMap a,
                                      SubTemplateMap t, kestrion_core::ShareUsers u) {
                return import_key_on_hsm(mode, operation, std::move(s), std::move(a), std::move(t),
                                         std::move(u));
            });
        auto key =
            co_await create_and_replicate<KeyImportError>(std::move(state), std::move(creator));
        if (key)
            KLOG_TRACE("Successfully imported the key and created object: {}.", (*key)->debug());
        co_return key;
    }

    KeyBuilderState state_;
};

// ---------------------------------------------------------------- key pairs

struct KeyPairState {
    // Weak, so an unused builder does not hold a session open; it is locked when generation
    // starts.
    std::weak_ptr<RirazuSession> provider_session;
    KeyType key_type;
    ProviderAttributeTemplateBuilder private_template;
    ProviderAttributeTemplateBuilder public_template;
    kestrion_core::ShareUsers share_users;
};

GenerateKeyPairError from_key_pair_request_error(
    key_mgmt::CreateGenerateKeyPairRequestError error) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::asymmetric::generate_key_pair_inner";
    using RV = key_mgmt::CreateGenerateKeyPairRequestError::Variant;
    switch (error.variant()) {
        case RV::InvalidAttribute:
            // The inner error, where there is one, says which attribute or sub-template was
            // refused, so its text is preferred for the log.
            KLOG_ERROR("{}", error.inner() ? error.inner()->message() : error.message());
            return attribute_error<GenerateKeyPairError>(AV::InvalidAttribute, std::nullopt);
        case RV::InvalidSubTemplate:
            KLOG_ERROR("{}", error.inner() ? error.inner()->message() : error.message());
            return attribute_error<GenerateKeyPairError>(AV::InvalidTemplate);
        default:
            return GenerateKeyPairError(GenerateKeyPairError::Variant::Internal, std::move(error));
    }
}

// The pair's counterpart of create_and_replicate, with two templates and one request. The order
// is: validate, defaults, session and feature checks, one request for both halves, two key
// objects, replication, and the availability check on both.
Pending<std::pair<SharedKey, SharedKey>, GenerateKeyPairError> generate_key_pair_inner(
    KeyPairState state) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::asymmetric::generate_key_pair_inner";
    using E = GenerateKeyPairError;
    // Both halves are checked as the caller left them, the private one first, so the first
    // incomplete half decides the log message. Defaults come later and cannot cover for a missing
    // required attribute.
    for (auto* half : {&state.private_template, &state.public_template}) {
        if (auto valid =
                operation_mode::validate_attribute_set(half->operation_mode(), half->attributes());
            !valid) {
            KLOG_ERROR("{}", valid.error().message());
            co_return std::unexpected(attribute_error<E>(AV::IncompleteTemplate));
        }
    }
    // The entries point into state, so this list has to be used up before state is moved into
    // shared_state. Values set by the caller win; with Token left unset on both templates, the
    // pair is made of session keys.
    const std::vector<std::pair<ProviderAttributeTemplateBuilder*, Attribute>> defaults = {
        {&state.private_template, Attribute(Kind::KeyType, state.key_type)},
        {&state.private_template, Attribute(Kind::ObjectClass, ObjectClass::PrivateKey)},
        {&state.public_template, Attribute(Kind::KeyType, state.key_type)},
        {&state.public_template, Attribute(Kind::ObjectClass, ObjectClass::PublicKey)},
        {&state.private_template, Attribute(Kind::Token, false)},
        {&state.public_template, Attribute(Kind::Token, false)},
        {&state.private_template, Attribute(Kind::Derive, false)},
        {&state.public_template, Attribute(Kind::Derive, false)},
    };
    for (const auto& entry : defaults) {
        if (auto added = entry.first->add_attribute_if_not_set(entry.second); !added)
            co_return std::unexpected(E(E::Variant::Internal, std::move(added.error())));
    }
    auto session = state.provider_session.lock();
    if (!session)
        co_return std::unexpected(
            session_error<E>(CommonSessionError::Variant::SessionHandleInvalid));
    auto internal_session = session->internal();
    if (internal_session->session_type() != SessionType::ReadWrite)
        co_return std::unexpected(session_error<E>(CommonSessionError::Variant::SessionReadOnly));
    if (state.key_type == KeyType::MlDsa) {
        if (auto allowed = internal_session->validate_feature<E>(
                mldsa::kFeatureAllowMldsa, "MLDSA key generation not available");
            !allowed)
            co_return std::unexpected(std::move(allowed.error()));
    }
    // The curve is read from the public template, where the parameters of a key pair are given.
    // Other curves and key types without EcParams pass without a feature check.
    if (auto params = state.public_template.attributes().find(Kind::EcParams);
        params != state.public_template.attributes().end() &&
        key_material::is_ed25519_curve(*params->second.get<kestrion_core::Bytes>())) {
        if (auto allowed = internal_session->validate_feature<E>(
                ec::kFeatureEd25519ph, "Ed25519 key generation not available");
            !allowed)
            co_return std::unexpected(std::move(allowed.error()));
    }
    auto cluster = internal_session->provider_connection_arc();
    if (!cluster) co_return std::unexpected(device<E>(CommonDeviceError::Variant::Disconnected));
    const bool check_availability = (*cluster)->check_key_availability_at_creation();

    // Made const and shared, so the factory can be called repeatedly with the same starting state.
    // All reads of state have to come before this line, as it is moved from here on.
    auto shared_state = std::make_shared<const KeyPairState>(std::move(state));
    // Named first: a lambda made inside the awaited call is destroyed twice by GCC 12.
    auto factory =
        [shared_state, session](
            ConnectionPtr connection) -> boost::asio::awaitable<std::expected<HsmRequest, E>> {
        // Every attempt drains its own copy of the templates.
        KeyPairState copy = *shared_state;
        auto ids = co_await share_user_ids_inner<E>(session, connection, copy.share_users);
        if (!ids) co_return std::unexpected(std::move(ids.error()));
        auto handle = co_await connection->get_hsm_cryptographic_session_handle();
        if (!handle)
            co_return std::unexpected(errors::map_common_errors<E>(std::move(handle.error())));
        // The public template goes first here, while the reply lists the private handle first.
        // Both halves have the same types, so a swapped order would still compile.
        auto request = key_mgmt::create_generate_key_pair_request(
            *handle, copy.key_type, to_list(copy.public_template.take_attributes()),
            copy.public_template.take_sub_templates(),
            to_list(copy.private_template.take_attributes()),
            copy.private_template.take_sub_templates(), std::move(*ids));
        if (!request)
            co_return std::unexpected(from_key_pair_request_error(std::move(request.error())));
        co_return std::move(*request);
    };
    // Unlike symmetric generation, this request carries its own configuration of 1080 seconds,
    // which is 18 minutes.
    auto sent = co_await internal_session
                    ->send_to_any_connection_crypto_session_with_operation_configuration<E>(
                        std::move(factory), OperationConfiguration{std::chrono::seconds(1080)});
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    // No structured bindings across a suspension: GCC 12 keeps them outside the frame.
    HsmResponse response = std::move(sent->first);
    ConnectionPtr connection = std::move(sent->second);
    auto handles = key_mgmt::process_generate_key_pair_response(std::move(response));
    if (!handles) {
        auto error = from_firmware_error<E>(handles.error());
        co_await update_connection_metrics_from_kestrion_inner_error(error, connection);
        co_return std::unexpected(std::move(error));
    }
    // The reply's pair is private, then public. Both handles are plain 64-bit numbers, so the
    // names given here are the only thing that keeps them apart.
    const std::uint64_t private_handle = handles->first;
    const std::uint64_t public_handle = handles->second;
    KLOG_INFO("Keypair created on the HSM. with handle: {}({}), and {}({})", public_handle,
              hex_handle(public_handle), private_handle, hex_handle(private_handle));
    auto session_handle = co_await connection->get_hsm_cryptographic_session_handle();
    if (!session_handle)
        co_return std::unexpected(errors::map_common_errors<E>(std::move(session_handle.error())));
    // Both halves were made by the same HSM, so they share one connection and one session handle.
    // They are separate named objects because build_hsm_key consumes its argument.
    Created public_created{public_handle, connection};
    Created private_created{private_handle, connection};
    auto public_key = co_await build_hsm_key<E>(std::move(public_created), *session_handle);
    auto private_key = co_await build_hsm_key<E>(std::move(private_created), *session_handle);
    // Looked at after both builds, so when both have failed, the public key's error is the one
    // reported.
    if (!public_key) co_return std::unexpected(std::move(public_key.error()));
    if (!private_key) co_return std::unexpected(std::move(private_key.error()));

    const synchronize_cluster::ProviderKeySynchronizer synchronizer(internal_session);
    co_await synchronizer.try_synchronize_key_pair_to_cluster(*private_key, *public_key);
    // The pair stands or falls together: if the private key is on enough HSMs and the public key
    // is not, both are deleted. Half a pair would be of little use to the caller.
    if (check_availability &&
        (!is_key_availability_met(*private_key) || !is_key_availability_met(*public_key))) {
        KLOG_ERROR(
            "KS000: Unable to synchronize key pair to cluster during creation, deleting key pair.");
        auto text = fmt::format("PrivateKey: {}, PublicKey: {}", private_key->handle(),
                                public_key->handle());
        // clean_up_key logs a failed deletion and returns normally, so the public key is still
        // tried when the private key could not be deleted.
        co_await clean_up_key(internal_session, *private_key);
        co_await clean_up_key(internal_session, *public_key);
        co_return std::unexpected(availability_error<E>(std::move(text)));
    }
    // Private key first, the same order as in the HSM's reply; callers see two handles of the same
    // type.
    co_return std::pair<SharedKey, SharedKey>(std::make_shared<HsmKey>(std::move(*private_key)),
                                              std::make_shared<HsmKey>(std::move(*public_key)));
}

class ProviderKeyPairBuilder final : public ks::key_pair_management::KeyPairBuilder {
  public:
    explicit ProviderKeyPairBuilder(KeyPairState state) : state_(std::move(state)) {}
    std::string debug() const override {
        return fmt::format(
            "ProviderKeyPairBuilder {{ provider_session: (Weak), key_type: {}, "
            "private_attributes_template: {}, public_attributes_template: {}, share_users: {} }}",
            kestrion_core::objects::key_type::display_name(state_.key_type),
            state_.private_template.debug(), state_.public_template.debug(),
            state_.share_users ? fmt::format("Some([{}])", fmt::join(*state_.share_users, ", "))
                               : std::string("None"));
    }
    std::expected<AddAttribute*, ks::key_pair_management::AddAttributeTemplateError>
    get_private_template() override {
        // Points into this builder's own state, so it is valid while the builder lives and meant
        // to be filled in before generate(), which moves the state away.
        return &state_.private_template;
    }
    std::expected<AddAttribute*, ks::key_pair_management::AddAttributeTemplateError>
    get_public_template() override {
        return &state_.public_template;
    }
    Pending<std::pair<SharedKey, SharedKey>, GenerateKeyPairError> generate() override {
        return generate_key_pair_inner(std::move(state_));
    }

  private:
    KeyPairState state_;
};

}  // namespace

// Hands out the shared builder through its generation interface alone, so the caller cannot reach
// import(). The mode given here settles which attributes the template accepts and requires.
std::unique_ptr<ks::symmetric_key_management::SymmetricKeyBuilder> create_symmetric_key_builder(
    std::weak_ptr<RirazuSession> session, OperationMode mode,
    kestrion_core::ShareUsers share_users) {
    return std::make_unique<ProviderKeyBuilder>(std::move(session), mode, std::move(share_users));
}

ks::key_import::ImportBuilderResult create_import_key_builder(std::weak_ptr<RirazuSession> session,
                                                              OperationMode mode) {
    // Imports take no share users, so the list is left unset. import_key_on_hsm ignores it in any
    // case.
    return std::make_unique<ProviderKeyBuilder>(std::move(session), mode, std::nullopt);
}

std::expected<std::unique_ptr<ks::key_pair_management::KeyPairBuilder>,
              ks::key_pair_management::GenerateKeyPairBuilderError>
create_key_pair_builder(std::weak_ptr<RirazuSession> session, KeyType key_type,
                        kestrion_core::ShareUsers share_users) {
    using BE = ks::key_pair_management::GenerateKeyPairBuilderError;
    // Each half gets a template for its own object class, so the two can follow different
    // attribute rules. A key type that has no template for either class is refused here, before a
    // builder exists.
    auto private_template =
        ProviderAttributeTemplateBuilder::new_key_generation(key_type, ObjectClass::PrivateKey);
    if (!private_template)
        return std::unexpected(BE(BE::Variant::Internal, std::move(private_template.error())));
    auto public_template =
        ProviderAttributeTemplateBuilder::new_key_generation(key_type, ObjectClass::PublicKey);
    if (!public_template)
        return std::unexpected(BE(BE::Variant::Internal, std::move(public_template.error())));
    return std::make_unique<ProviderKeyPairBuilder>(
        KeyPairState{std::move(session), key_type, std::move(*private_template),
                     std::move(*public_template), std::move(share_users)});
}

// The entry for other ways of making a key, such as unwrapping and derivation: they bring their
// own creator and get the same checks, replication and clean-up. The body is defined in this
// source file, so each further error family needs an explicit instantiation below, or callers fail
// to link.
template <class E>
Pending<SharedKey, E> create_and_try_replicate_key(KeyBuilderState builder, CreateKey<E> creator) {
    return create_and_replicate<E>(std::move(builder), std::move(creator));
}
template Pending<SharedKey, ks::unwrap_key::UnwrapKeyError> create_and_try_replicate_key<
    ks::unwrap_key::UnwrapKeyError>(KeyBuilderState, CreateKey<ks::unwrap_key::UnwrapKeyError>);
template Pending<SharedKey, ks::EcdhDeriveKeyError>
    create_and_try_replicate_key<ks::EcdhDeriveKeyError>(KeyBuilderState,
                                                         CreateKey<ks::EcdhDeriveKeyError>);
template Pending<SharedKey, ks::Sp800_108DeriveKeyError> create_and_try_replicate_key<
    ks::Sp800_108DeriveKeyError>(KeyBuilderState, CreateKey<ks::Sp800_108DeriveKeyError>);

// Makes the id lookup available to creators outside this file, instantiated here for unwrapping.
// It should be called from inside a request factory, with the connection the request will use,
// because the ids belong to that HSM.
template <class E>
boost::asio::awaitable<std::expected<std::optional<std::vector<std::uint16_t>>, E>> share_user_ids(
    std::shared_ptr<RirazuSession> session, ConnectionPtr connection,
    kestrion_core::ShareUsers names) {
    return share_user_ids_inner<E>(std::move(session), std::move(connection), std::move(names));
}
template boost::asio::awaitable<
    std::expected<std::optional<std::vector<std::uint16_t>>, ks::unwrap_key::UnwrapKeyError>>
    share_user_ids<ks::unwrap_key::UnwrapKeyError>(std::shared_ptr<RirazuSession>, ConnectionPtr,
                                                   kestrion_core::ShareUsers);

// Imports a secret key on one HSM without the builder. It does not validate the template, add
// defaults, build a key object or replicate: the caller gets the handle and connection and does
// the rest, for example by running this as a creator. The mode still matters, as it selects the
// length rule: AES, triple DES, or generic secret for anything else.
boost::asio::awaitable<std::expected<Created, KeyImportError>> import_secret_key(
    OperationMode mode, std::shared_ptr<RirazuSession> session, AttributeMap attributes,
    SubTemplateMap sub_templates) {
    return import_key_on_hsm(ImportKeyMode::SymmetricKey, mode, std::move(session),
                             std::move(attributes), std::move(sub_templates), std::nullopt);
}

}  // namespace provider_orvo::session::key_management::key_creation
