// Error constructors and conversions of the session capabilities, and the synchronous defaults.
#include <fmt/format.h>

#include <kestrion_sdk_common/logging.hpp>

#include "kestrion_core/session/attribute.hpp"
#include "kestrion_core/session/key_management.hpp"
#include "kestrion_core/session/user.hpp"

namespace kestrion_core {

namespace user_credential {
// Builds an InvalidRole error that holds the role in two forms: its display and debug texts in an
// ErrorField, and the typed value in role_.
CredentialError CredentialError::invalid_role(Role role) {
    CredentialError error(Variant::InvalidRole, {ErrorField{role.display(), role.debug()}});
    // The typed role is set next to its texts so that login_error_from_credential_error can hand a
    // Role to LoginError instead of parsing one out of a message.
    error.role_ = role;
    return error;
}
}  // namespace user_credential

namespace session::authentication {

// Decides by a pair of variants, the signing step that failed and the GetSignedDataError nested in
// it. Both layers have to be present and of the expected type, otherwise the answer is false. For
// example, UnsignedTokenCreation holding CommandLine gives true, but UnsignedTokenCreation holding
// Deserialization gives false.
bool MfaError::error_cause() const {
    using authentication_strategy::mfa::token_sign::GetSignedDataError;
    const auto* sign = embedded<TokenSignError>();
    // The null test guards the dereference of sign below, and the variant test keeps a
    // TokenSignError stored under another variant from counting.
    if (variant() != Variant::TokenSign || sign == nullptr) {
        return false;
    }
    // A signing error can hold something other than a GetSignedDataError, in which case the
    // pointer is null and the result is false.
    const auto* data = sign->embedded<GetSignedDataError>();
    if (data == nullptr) {
        return false;
    }
    // The same nested variant counts differently per step: creation looks for a failed command
    // line, while the two retrieval steps look for signed data that came back unreadable or with
    // the wrong number of signatures.
    switch (sign->variant()) {
        case TokenSignError::Variant::UnsignedTokenCreation:
            return data->variant() == GetSignedDataError::Variant::CommandLine;
        case TokenSignError::Variant::SignedTokenRetrieval:
        case TokenSignError::Variant::PemRetrieval:
            return data->variant() == GetSignedDataError::Variant::Deserialization ||
                   data->variant() == GetSignedDataError::Variant::WrongNumberOfSignatures;
        default:
            return false;
    }
}

// Narrows a credential error to what a login can report. An InvalidRole error keeps its role, and
// each other variant becomes IncorrectAuthenticationCredentials, so its details do not reach the
// caller.
LoginError login_error_from_credential_error(const CredentialError& error) {
    // The role is tested before it is dereferenced. An InvalidRole error without one falls through
    // to the general credentials error.
    if (error.variant() == CredentialError::Variant::InvalidRole && error.role()) {
        return LoginError::invalid_role(*error.role());
    }
    return LoginError(LoginError::Variant::IncorrectAuthenticationCredentials);
}

}  // namespace session::authentication

namespace session::attribute::add_attribute {

namespace {
constexpr std::string_view log_target = "kestrion_core::session::attribute::add_attribute";
}

// The error keeps the attribute itself, which to_common_attribute_error reads later, and one plain
// field with its debug text.
AddAttributeError AddAttributeError::attribute_read_only(Attribute attribute) {
    // The text has to be taken in its own statement before the move. Arguments of one call have no
    // fixed left-to-right order, so calling debug() inside the call could read an attribute that
    // was already moved from.
    std::string debug = attribute.debug();
    return AddAttributeError(Variant::AttributeReadOnly, std::move(attribute),
                             {plain_field(std::move(debug))});
}

AddAttributeError AddAttributeError::unsupported_attribute(Attribute attribute) {
    // Taken before the attribute is moved, for the same reason as in attribute_read_only.
    std::string debug = attribute.debug();
    return AddAttributeError(Variant::UnsupportedAttribute, std::move(attribute),
                             {plain_field(std::move(debug))});
}

// Carries neither attribute nor fields, so error.attribute() is empty for this variant and the
// conversion below must not depend on it.
AddAttributeError AddAttributeError::duplicate_attribute() {
    return AddAttributeError(Variant::DuplicateAttribute, std::nullopt, {});
}

// Stores two fields in a fixed order, the attribute first and the reason second, each with
// separate display and debug texts.
AddAttributeError AddAttributeError::invalid_attribute_value(Attribute attribute,
                                                             ErrorString reason) {
    // Built ahead of the return because the attribute is moved into the error there.
    ErrorField shown{attribute.display(), attribute.debug()};
    return AddAttributeError(Variant::InvalidAttributeValue, std::move(attribute),
                             {std::move(shown), ErrorField{reason.display(), reason.debug()}});
}

// Maps each variant to its counterpart among the common errors. The attribute is copied over, but
// the reason held by InvalidAttributeValue is dropped because with_attribute receives just the
// variant and the attribute.
CommonAttributeError to_common_attribute_error(const AddAttributeError& error) {
    using V = CommonAttributeError::Variant;
    // An error without an attribute gets the unknown placeholder, so the with_attribute calls
    // below can run without a further test.
    const ErrorAttribute attribute =
        error.attribute() ? ErrorAttribute(*error.attribute()) : ErrorAttribute::unknown();
    switch (error.variant()) {
        case AddAttributeError::Variant::AttributeReadOnly:
            return CommonAttributeError::with_attribute(V::AttributeReadOnly, attribute);
        case AddAttributeError::Variant::UnsupportedAttribute:
            return CommonAttributeError::with_attribute(V::Unsupported, attribute);
        case AddAttributeError::Variant::DuplicateAttribute:
            return CommonAttributeError(V::Duplicate);
        case AddAttributeError::Variant::InvalidAttributeValue:
            return CommonAttributeError::with_attribute(V::InvalidAttributeValue, attribute);
    }
    // Reached when the variant matches none of the four cases above.
    return CommonAttributeError(V::InvalidTemplate);
}

// Tries the add first and treats DuplicateAttribute as success, so there is no separate lookup and
// the result depends on add_attribute reporting duplicates with that variant. An attribute that is
// already set keeps its place and the new value is not applied by this method.
std::expected<void, AddAttributeError> AddAttribute::add_attribute_if_not_set(Attribute attribute) {
    // Key material is redacted in the debug form, so the line never shows a secret value.
    const std::string shown = attribute.debug();
    // The attribute is given away here, which is why its text was saved first for the log lines.
    auto added = add_attribute(std::move(attribute));
    if (added) {
        KLOG_DEBUG("Setting {} since it's not set", shown);
        return {};
    }
    if (added.error().variant() == AddAttributeError::Variant::DuplicateAttribute) {
        KLOG_DEBUG("Not setting {} since it's already set", shown);
        return {};
    }
    // Other failures, such as AttributeReadOnly, go back to the caller unchanged.
    return added;
}

}  // namespace session::attribute::add_attribute

namespace objects::attributes {
// Adds the attributes in order and stops at the first failure. There is no rollback: if the second
// of three fails, the first has already been handed to the builder and the third is not tried. A
// duplicate counts as a failure here, unlike in add_attribute_if_not_set. An empty list succeeds.
std::expected<void, CommonAttributeError> add_attributes_to_builder(
    std::vector<Attribute> attributes, session::attribute::add_attribute::AddAttribute& builder) {
    for (auto& attribute : attributes) {
        auto added = builder.add_attribute(std::move(attribute));
        if (!added) {
            return std::unexpected(
                session::attribute::add_attribute::to_common_attribute_error(added.error()));
        }
    }
    return {};
}
}  // namespace objects::attributes

namespace session::key_pair_management {
// Stores the display names of both enums, key type first and object class second.
AddAttributeTemplateError AddAttributeTemplateError::unsupported_template(
    objects::KeyType key_type, objects::ObjectClass object_class) {
    return AddAttributeTemplateError(
        Variant::UnsupportedTemplate,
        {plain_field(std::string(objects::key_type::display_name(key_type))),
         plain_field(std::string(objects::object_class::display_name(object_class)))});
}
}  // namespace session::key_pair_management

namespace session::certificate {
// Prints the Server variant in a struct-like form and leaves the rest to TableError. With a first
// field whose debug text is X, the result is "Server { kind: X }".
std::string FindCertificatesError::debug() const {
    // The emptiness test protects fields().front(), which is undefined on an empty container.
    if (variant() == Variant::Server && !fields().empty()) {
        return fmt::format("Server {{ kind: {} }}", fields().front().debug);
    }
    return TableError::debug();
}
}  // namespace session::certificate

namespace session::find {

// For a variant that both enums share, passes on the inner error directly, so the result has no
// extra FindKeysError layer between the new variant and its cause.
FindObjectsError to_find_objects_error(FindKeysError error) {
    using V = FindKeysError::Variant;
    using O = FindObjectsError::Variant;
    switch (error.variant()) {
        case V::Attribute:
            return FindObjectsError(O::Attribute, error.shared_inner());
        case V::Authentication:
            return FindObjectsError(O::Authentication, error.shared_inner());
        case V::Device:
            return FindObjectsError(O::Device, error.shared_inner());
        case V::Provider:
            return FindObjectsError(O::Provider, error.shared_inner());
        case V::Session:
            return FindObjectsError(O::Session, error.shared_inner());
        case V::InternalError:
            return FindObjectsError(O::InternalError, error.shared_inner());
        default:
            // Variants without a counterpart are wrapped whole, which keeps the FindKeysError
            // available inside InternalError.
            return FindObjectsError(O::InternalError, std::move(error));
    }
}

// Works like the overload for FindKeysError but with four direct matches. A Server error, for
// instance, takes the default branch and is wrapped whole as InternalError.
FindObjectsError to_find_objects_error(certificate::FindCertificatesError error) {
    using V = certificate::FindCertificatesError::Variant;
    using O = FindObjectsError::Variant;
    switch (error.variant()) {
        case V::Attribute:
            return FindObjectsError(O::Attribute, error.shared_inner());
        case V::Device:
            return FindObjectsError(O::Device, error.shared_inner());
        case V::Provider:
            return FindObjectsError(O::Provider, error.shared_inner());
        case V::Session:
            return FindObjectsError(O::Session, error.shared_inner());
        default:
            return FindObjectsError(O::InternalError, std::move(error));
    }
}

}  // namespace session::find
}  // namespace kestrion_core

#include "kestrion_core/session/crypto_errors.hpp"

namespace kestrion_core::session {

// Treats each fault other than InvalidMechanism as a parameter fault. The debug names are literals
// of their own: InvalidMechanism becomes "MechanismInvalid", so they cannot be derived from the
// enumerators.
ErrorField mechanism_fault(MechanismFault fault) {
    if (fault == MechanismFault::InvalidMechanism) {
        return ErrorField{"An invalid mechanism was specified to the cryptographic operation.",
                          "MechanismInvalid"};
    }
    return ErrorField{
        "Invalid parameters were supplied to the mechanism specified to the cryptographic "
        "operation.",
        "MechanismParamInvalid"};
}

ErrorField signature_fault(SignatureFault fault) {
    switch (fault) {
        case SignatureFault::NotProvided:
            return ErrorField{"The signature was not provided for verification.",
                              "SignatureNotProvided"};
        case SignatureFault::Invalid:
            return ErrorField{"The supplied signature is invalid.", "SignatureInvalid"};
        case SignatureFault::BadLength:
            return ErrorField{"Length of signature provided is invalid.", "SignatureLenRange"};
    }
    // Reached for a value outside the three cases, and returns a default ErrorField.
    return {};
}

namespace digest {

// The enumerator value is the index, so the names must stay in the order of the enum and the value
// must be below five.
std::string_view debug_name(DigestMechanism mechanism) noexcept {
    constexpr std::string_view names[] = {"DigestSha1", "DigestSha224", "DigestSha256",
                                          "DigestSha384", "DigestSha512"};
    return names[static_cast<std::size_t>(mechanism)];
}

// Lengths are in bytes and share the index order of debug_name: index 2 is DigestSha256 and gives
// 32, which is 256 bits divided by 8.
std::size_t digest_length(DigestMechanism mechanism) noexcept {
    constexpr std::size_t lengths[] = {20, 28, 32, 48, 64};
    return lengths[static_cast<std::size_t>(mechanism)];
}

// The detail goes through debug_quoted before it is stored, whereas unsupported_mechanism stores
// the bare mechanism name.
DigestError DigestError::generic_error(std::string detail) {
    return DigestError(Variant::GenericError, {plain_field(debug_quoted(detail))});
}
DigestError DigestError::provider_error(std::string detail) {
    return DigestError(Variant::ProviderError, {plain_field(debug_quoted(detail))});
}
DigestError DigestError::unsupported_mechanism(DigestMechanism mechanism) {
    return DigestError(Variant::UnsupportedMechanismError,
                       {plain_field(std::string(debug_name(mechanism)))});
}

}  // namespace digest

namespace wrap_key_context {
// Indexed by enumerator value, like debug_name below. A new mechanism needs an entry at the same
// position in both tables: index 3 is "AES CBC" here and "AesCbc" there.
std::string_view display_text(ErrorWrapUnwrapMechanism mechanism) noexcept {
    constexpr std::string_view texts[] = {
        "AES zero padding", "AES PKCS5 padding", "AES no padding", "AES CBC",         "RSA AES",
        "RSA OAEP",         "RSA PKCS",          "AES GCM",        "KESTRION AES GCM"};
    return texts[static_cast<std::size_t>(mechanism)];
}
std::string_view debug_name(ErrorWrapUnwrapMechanism mechanism) noexcept {
    constexpr std::string_view names[] = {"AesZeroPad", "AesPkcsPad", "AesNoPad",
                                          "AesCbc",     "RsaAes",     "RsaOaep",
                                          "RsaPkcs",    "AesGcm",     "KestrionAesGcm"};
    return names[static_cast<std::size_t>(mechanism)];
}
}  // namespace wrap_key_context

namespace unwrap_key {

// The mechanism gets an ErrorField with two different texts, while the key type and object class
// use one text each through plain_field.
UnwrapKeyBuilderError UnwrapKeyBuilderError::key_type_object_class_not_supported(
    objects::KeyType key_type, objects::ObjectClass object_class,
    wrap_key_context::ErrorWrapUnwrapMechanism mechanism) {
    return UnwrapKeyBuilderError(
        Variant::KeyTypeObjectClassNotSupported,
        {plain_field(std::string(objects::key_type::display_name(key_type))),
         plain_field(std::string(objects::object_class::display_name(object_class))),
         ErrorField{std::string(wrap_key_context::display_text(mechanism)),
                    std::string(wrap_key_context::debug_name(mechanism))}});
}

// A Provider error keeps its variant and passes on its inner error. Anything else is wrapped whole
// as an internal provider error, so the builder error stays embedded.
UnwrapKeyError to_unwrap_key_error(UnwrapKeyBuilderError error) {
    if (error.variant() == UnwrapKeyBuilderError::Variant::Provider) {
        return UnwrapKeyError(UnwrapKeyError::Variant::Provider, error.shared_inner());
    }
    return UnwrapKeyError(CommonProviderError::internal_error(std::move(error)));
}

}  // namespace unwrap_key
}  // namespace kestrion_core::session
