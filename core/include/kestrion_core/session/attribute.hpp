// Attribute templates, attribute reading and changing, and the key-generation builders.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrion_core/common_errors.hpp"
#include "kestrion_core/objects/attributes.hpp"
#include "kestrion_core/objects/key.hpp"
#include "kestrion_core/pending.hpp"
#include "kestrion_core/session/quorum.hpp"

namespace kestrion_core::session::key_utility {
class PersistKeyError;
}

namespace kestrion_core::session::attribute::add_attribute {

using objects::attributes::Attribute;

// clang-format off
// Why a builder refused one attribute. Key material never reaches the texts: the debug form of
// an attribute redacts it.
KESTRION_TABLE_ERROR(AddAttributeError, AttributeReadOnly, UnsupportedAttribute, DuplicateAttribute,
                     InvalidAttributeValue) {
public:
    static constexpr ErrorRow table[] = {
        {"AttributeReadOnly", "Attribute {} can not be set by the user.", Answer::No, Answer::No},
        {"UnsupportedAttribute", "Unsupported attribute", Answer::No, Answer::No},
        {"DuplicateAttribute", "Duplicate attribute is provided", Answer::No, Answer::No},
        {"InvalidAttributeValue", "Invalid value for attribute {}. Reason: {}", Answer::No, Answer::No},
    };
    static AddAttributeError attribute_read_only(Attribute attribute);
    static AddAttributeError unsupported_attribute(Attribute attribute);
    static AddAttributeError duplicate_attribute();
    static AddAttributeError invalid_attribute_value(Attribute attribute, ErrorString reason);

    // The refused attribute (all variants but DuplicateAttribute).
    const std::optional<Attribute>& attribute() const noexcept { return attribute_; }

private:
    AddAttributeError(Variant variant, std::optional<Attribute> attribute, std::vector<ErrorField> fields)
        : TableError(variant, std::move(fields)), attribute_(std::move(attribute)) {}
    std::optional<Attribute> attribute_;
};
// clang-format on

// The attribute-template error as the common attribute error; the reason of an invalid value is
// dropped.
CommonAttributeError to_common_attribute_error(const AddAttributeError& error);

// A template under construction.
class AddAttribute {
  public:
    virtual ~AddAttribute() = default;
    virtual std::expected<void, AddAttributeError> add_attribute(Attribute attribute) = 0;
    // Adds the attribute unless the builder reports it as a duplicate (which counts as success and
    // keeps the attribute already there).
    virtual std::expected<void, AddAttributeError> add_attribute_if_not_set(Attribute attribute);
};

}  // namespace kestrion_core::session::attribute::add_attribute

namespace kestrion_core::session::add_sub_template {

using objects::SubTemplateAttribute;

// clang-format off
KESTRION_TABLE_ERROR(AddSubTemplateError, NotAllowed, AlreadyAdded) {
public:
    static constexpr ErrorRow table[] = {
        {"NotAllowed", "Sub template {} is not allowed for this operation", Answer::No, Answer::No},
        {"AlreadyAdded", "Sub template {} has already been added", Answer::No, Answer::No},
    };
    AddSubTemplateError(Variant variant, SubTemplateAttribute kind)
        : TableError(variant, {plain_field(std::string(objects::display_name(kind)))}), kind_(kind) {}
    SubTemplateAttribute kind() const noexcept { return kind_; }

private:
    SubTemplateAttribute kind_;
};
// clang-format on

class AddSubTemplate {
  public:
    virtual ~AddSubTemplate() = default;
    // The nested template of that kind inside this builder; valid while the builder lives and is
    // not otherwise used.
    virtual std::expected<attribute::add_attribute::AddAttribute*, AddSubTemplateError>
    add_sub_template(SubTemplateAttribute kind) = 0;
};

}  // namespace kestrion_core::session::add_sub_template

namespace kestrion_core::objects::attributes {
// Adds the attributes in order through add_attribute (nested templates whole); stops at the first
// refusal, keeping what was added before it.
std::expected<void, CommonAttributeError> add_attributes_to_builder(
    std::vector<Attribute> attributes, session::attribute::add_attribute::AddAttribute& builder);
}  // namespace kestrion_core::objects::attributes

namespace kestrion_core::session::attribute::get_attribute {

// clang-format off
KESTRION_TABLE_ERROR(GetObjectAttributesError, Internal, InvalidObject, UserNotLoggedIn,
                     Disconnected, Device, KeyUsage, Session, Provider, UnexpectedError) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"InvalidObject", "The provided object is not valid for this HSM", Answer::No, Answer::No},
        {"UserNotLoggedIn", "A user must be logged in to get object attributes.", Answer::No, Answer::No},
        {"Disconnected", "Underlying connection to provider was lost", Answer::Yes, Answer::No},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"UnexpectedError", "Unexpected error has caused failure to retrieve all attributes. Reason: {}", Answer::Yes, Answer::No},
    };
};
// clang-format on

namespace get_attributes {

// clang-format off
KESTRION_TABLE_ERROR(GetAttributeError, Internal, AttributeSensitive, AttributeInvalid) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"AttributeSensitive", "The specified attribute can not be retrieved from the HSM.", Answer::No, Answer::No},
        {"AttributeInvalid", "Requested attribute type is invalid.", Answer::No, Answer::No},
    };
};

KESTRION_TABLE_ERROR(CreateGetAttributesBuilderError, Internal, InvalidSession, InvalidObject,
                     UnsupportedObject) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"InvalidSession", "The session provided is not valid", Answer::No, Answer::No},
        {"InvalidObject", "The provided object is not valid for this HSM", Answer::No, Answer::No},
        {"UnsupportedObject", "This type of object is not supported for this HSM", Answer::No, Answer::No},
    };
};
// clang-format on

// An attribute read: its value, and the nested template it came from (none for an attribute
// asked for directly).
struct GetAttributeResponse {
    GetAttributeResponse(objects::attributes::Attribute read,  // NOLINT: a direct read
                         std::optional<objects::SubTemplateAttribute> from = std::nullopt)
        : attribute(std::move(read)), sub_template(from) {}
    objects::attributes::Attribute attribute;
    std::optional<objects::SubTemplateAttribute> sub_template;
};

// Why one attribute was not read: the reason, the kind concerned and its nested template.
struct GetAttributeErrorResponse {
    GetAttributeError error;
    objects::attributes::Kind kind;
    std::optional<objects::SubTemplateAttribute> sub_template;
};

// One entry per requested attribute, in the order requested; then the entries of each nested
// template read.
using AttributeResult = std::expected<GetAttributeResponse, GetAttributeErrorResponse>;

// A request to read chosen attributes of one key; the attributes added name the kinds to read.
class GetAttributesBuilder : public virtual add_attribute::AddAttribute,
                             public virtual add_sub_template::AddSubTemplate {
  public:
    // Consumes the builder: the caller keeps it alive until the result completes and does not use
    // it afterwards.
    virtual Pending<std::vector<AttributeResult>, GetObjectAttributesError> fetch() = 0;
};

}  // namespace get_attributes
}  // namespace kestrion_core::session::attribute::get_attribute

namespace kestrion_core::session::attribute {

using get_attribute::GetObjectAttributesError;
using get_attribute::get_attributes::CreateGetAttributesBuilderError;
using get_attribute::get_attributes::GetAttributeError;
using get_attribute::get_attributes::GetAttributesBuilder;

// A session capability. The builder keeps the session alive (implementations hand it their own
// shared pointer).
class CreateGetAttributesBuilder {
  public:
    virtual ~CreateGetAttributesBuilder() = default;
    virtual std::expected<std::unique_ptr<GetAttributesBuilder>, CreateGetAttributesBuilderError>
    build_get_attribute_collection_builder(objects::KeyRef key) = 0;
};

namespace set_attributes::error {
// clang-format off
KESTRION_TABLE_ERROR(SetKeyAttributesError, Authentication, Attribute, Device, KeyUsage, Provider,
                     PersistKey, Session, ApproveQuorumToken, DeleteTokens) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Attribute", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"PersistKey", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"ApproveQuorumToken", "", Answer::Inner, Answer::Inner},
        {"DeleteTokens", "", Answer::Inner, Answer::Inner},
    };
};
// clang-format on
}  // namespace set_attributes::error
using set_attributes::error::SetKeyAttributesError;

// A session capability.
class SetAttributes {
  public:
    virtual ~SetAttributes() = default;
    virtual Pending<void, SetKeyAttributesError> set_key_attribute(
        objects::KeyRef key, objects::attributes::Attribute attribute) = 0;
    // Approves the quorum token, makes the change, then deletes the approved tokens.
    virtual Pending<void, SetKeyAttributesError> set_key_attribute_by_reference(
        objects::KeyRef key, objects::attributes::Attribute attribute,
        quorum::OptionalApproval quorum) = 0;
};

}  // namespace kestrion_core::session::attribute

namespace kestrion_core::session::key_pair_management {

using attribute::add_attribute::AddAttribute;

// clang-format off
KESTRION_TABLE_ERROR(AddAttributeTemplateError, Internal, TemplateAlreadyExists, UnsupportedTemplate) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"TemplateAlreadyExists", "{} Attribute Template already exists", Answer::No, Answer::No},
        {"UnsupportedTemplate", "Template for {} {} not supported", Answer::No, Answer::No},
    };
    static AddAttributeTemplateError unsupported_template(objects::KeyType key_type,
                                                          objects::ObjectClass object_class);
};

KESTRION_TABLE_ERROR(GenerateKeyPairBuilderError, Internal, Session, Provider) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"Session", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
    };
};

KESTRION_TABLE_ERROR(GenerateKeyPairError, Attribute, Provider, Device, UnexpectedError, Internal,
                     Authentication, Session, KeyUsage, KeyCreation) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Attribute", "", Answer::No, Answer::No},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Yes, Answer::Inner},
        {"UnexpectedError", "Unexpected error has caused key pair generation to fail. Reason: {}", Answer::Yes, Answer::No},
        {"Internal", "", Answer::Inner, Answer::Inner},
        {"Authentication", "", Answer::No, Answer::No},
        {"Session", "", Answer::No, Answer::No},
        {"KeyUsage", "", Answer::No, Answer::No},
        {"KeyCreation", "", Answer::No, Answer::Inner},
    };
};
// clang-format on

class KeyPairBuilder {
  public:
    virtual ~KeyPairBuilder() = default;
    virtual std::string debug() const = 0;
    virtual std::expected<AddAttribute*, AddAttributeTemplateError> get_private_template() = 0;
    virtual std::expected<AddAttribute*, AddAttributeTemplateError> get_public_template() = 0;
    // Consumes the builder (kept alive by the caller until completion). Yields (private, public).
    virtual Pending<std::pair<objects::SharedKey, objects::SharedKey>, GenerateKeyPairError>
    generate() = 0;
};

// A session capability.
class GenerateKeyPairBuilder {
  public:
    virtual ~GenerateKeyPairBuilder() = default;
    virtual std::expected<std::unique_ptr<KeyPairBuilder>, GenerateKeyPairBuilderError>
    generate_rsa_key_pair_builder(ShareUsers share_users) = 0;
    virtual std::expected<std::unique_ptr<KeyPairBuilder>, GenerateKeyPairBuilderError>
    generate_ec_key_pair_builder(ShareUsers share_users) = 0;
    virtual std::expected<std::unique_ptr<KeyPairBuilder>, GenerateKeyPairBuilderError>
    generate_mldsa_key_pair_builder(ShareUsers share_users) = 0;
};

}  // namespace kestrion_core::session::key_pair_management

namespace kestrion_core::session::symmetric_key_management {

// clang-format off
KESTRION_TABLE_ERROR(GenerateKeyError, Attribute, Provider, Device, UnexpectedError, Session,
                     KeyUsage, Authentication, KeyCreation) {
public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Attribute", "", Answer::No, Answer::No},
        {"Provider", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Yes, Answer::Inner},
        {"UnexpectedError", "Unexpected error has caused key generation to fail. Reason: {}", Answer::Yes, Answer::No},
        {"Session", "", Answer::No, Answer::No},
        {"KeyUsage", "", Answer::No, Answer::No},
        {"Authentication", "", Answer::No, Answer::No},
        {"KeyCreation", "", Answer::No, Answer::Inner},
    };
};
// clang-format on

class SymmetricKeyBuilder : public virtual attribute::add_attribute::AddAttribute,
                            public virtual add_sub_template::AddSubTemplate {
  public:
    virtual std::string debug() const = 0;
    // Consumes the builder (kept alive by the caller until completion).
    virtual Pending<objects::SharedKey, GenerateKeyError> generate() = 0;
};

// A session capability; creating a builder never fails.
class CreateSymmetricKeyBuilder {
  public:
    virtual ~CreateSymmetricKeyBuilder() = default;
    virtual std::unique_ptr<SymmetricKeyBuilder> create_des3_key_builder(
        ShareUsers share_users) = 0;
    virtual std::unique_ptr<SymmetricKeyBuilder> create_aes_key_builder(ShareUsers share_users) = 0;
    virtual std::unique_ptr<SymmetricKeyBuilder> create_generic_secret_key_builder(
        ShareUsers share_users) = 0;
};

}  // namespace kestrion_core::session::symmetric_key_management
