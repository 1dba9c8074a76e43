// Making new keys on the HSMs: the operation modes that decide which attributes a new key's
// template may, must and by default does carry; the template builder that checks each attribute
// as it arrives; and the session's builders for symmetric key generation, key pair generation
// and key import, which end in one creation flow (create on one HSM, replicate to the others,
// check availability when the cluster asks for it).
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_core/objects/attributes.hpp>
#include <kestrion_core/session.hpp>
#include <provider_orvo/session/key_management/operation_mode_error.hpp>
#include <provider_orvo/session/session.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace provider_orvo::session::key_management::key_creation {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::SubTemplateAttribute;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;
using operation_mode::error::AttributeValidationError;

enum class OperationMode : std::uint8_t {
    DeriveAesKey,
    DeriveDes3Key,
    DeriveGenericSecretKey,
    GenerateEcPrivateKey,
    GenerateEcPublicKey,
    GenerateRsaPrivateKey,
    GenerateRsaPublicKey,
    GenerateMlDsaPrivateKey,
    GenerateMlDsaPublicKey,
    GenerateTripleDesKey,
    GenerateAesKey,
    GenerateGenericSecretKey,
    ImportAesKey,
    ImportEcPrivateKey,
    ImportEcPublicKey,
    ImportGenericSecretKey,
    ImportRsaPrivateKey,
    ImportRsaPublicKey,
    ImportTripleDesKey,
    QueryObject,
    UnwrapAesKey,
    UnwrapEcPrivateKey,
    UnwrapGenericSecretKey,
    UnwrapRsaPrivateKey,
    UnwrapTripleDesKey
};
inline constexpr std::size_t operation_mode_count = 25;
std::string_view display_name(OperationMode mode) noexcept;

// The kind of a new key as replication is told it.
enum class KeyCreationKind : std::uint8_t {
    Generated = 0,
    Unwrapped = 1,
    Derived = 2,
    Persisted = 3
};
// None for QueryObject, which creates nothing.
std::optional<KeyCreationKind> key_creation_kind(OperationMode mode) noexcept;

// One attribute per kind.
using AttributeMap = std::map<Kind, Attribute>;
using SubTemplateMap = std::map<SubTemplateAttribute, std::vector<Attribute>>;

// Overwrites the key material (Value, the RSA private components) held in the attributes, so
// that no copy outlives its use; the attributes stay, with zero bytes.
void wipe_secret_values(AttributeMap& attributes) noexcept;
void wipe_secret_values(std::vector<Attribute>& attributes) noexcept;
void wipe_secret_value(Attribute& attribute) noexcept;

// clang-format off
KESTRION_TABLE_ERROR(AttributeSetValidationError, Missing) {
public:
    static constexpr ErrorRow table[] = {
        {"Missing", "Attribute {} is missing for this operation.", Answer::No, Answer::No},
    };
    explicit AttributeSetValidationError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

KESTRION_TABLE_ERROR(EnsureDefaultAttributesError, DefaultNotAdded, MissingAttribute) {
public:
    static constexpr ErrorRow table[] = {
        {"DefaultNotAdded", "", Answer::Inner, Answer::Inner},
        {"MissingAttribute", "Attribute {} is missing for this operation.", Answer::No, Answer::No},
    };
    using TableError::TableError;
    static EnsureDefaultAttributesError missing(Kind kind);
    static EnsureDefaultAttributesError default_not_added(
        kestrion_core::session::attribute::add_attribute::AddAttributeError error);
    // The refusal carried by DefaultNotAdded.
    const kestrion_core::session::attribute::add_attribute::AddAttributeError* add_error() const;
};
// clang-format on

// ---------------------------------------------------------------- the rules of the modes

namespace operation_mode {
// May `attribute` join `template_`? The duplicate check comes first, in every mode.
std::expected<void, AttributeValidationError> validate_attribute(OperationMode mode,
                                                                 const Attribute& attribute,
                                                                 const AttributeMap& template_);
// The first required kind that the template lacks.
std::expected<void, AttributeSetValidationError> validate_attribute_set(
    OperationMode mode, const AttributeMap& template_);
bool allows_sub_template(OperationMode mode, SubTemplateAttribute kind) noexcept;
std::expected<void, AttributeValidationError> validate_sub_template_attribute(
    OperationMode mode, const Attribute& attribute, SubTemplateAttribute kind,
    const AttributeMap& sub_template);
// The mode's defaults in order; the template decides the computed ones.
std::expected<std::vector<Attribute>, EnsureDefaultAttributesError> get_default_attributes(
    OperationMode mode, const AttributeMap& template_);
// The generation mode of one half of a key (or of a secret key).
std::optional<OperationMode> key_generation_mode(KeyType key_type, ObjectClass object_class);
}  // namespace operation_mode

// ---------------------------------------------------------------- the template builder

using kestrion_core::session::add_sub_template::AddSubTemplate;
using kestrion_core::session::add_sub_template::AddSubTemplateError;
using kestrion_core::session::attribute::add_attribute::AddAttribute;
using kestrion_core::session::attribute::add_attribute::AddAttributeError;

// The wrap or unwrap template nested in a key's template.
class SubTemplateBuilder final : public AddAttribute {
  public:
    SubTemplateBuilder(OperationMode mode, SubTemplateAttribute kind) : mode_(mode), kind_(kind) {}
    ~SubTemplateBuilder() override { wipe_secret_values(added_); }
    SubTemplateBuilder(SubTemplateBuilder&&) = default;
    SubTemplateBuilder(const SubTemplateBuilder&) = default;
    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override;
    const AttributeMap& attributes() const noexcept { return added_; }
    std::vector<Attribute> take();

  private:
    OperationMode mode_;
    SubTemplateAttribute kind_;
    AttributeMap added_;
};

class ProviderAttributeTemplateBuilder final : public AddAttribute, public AddSubTemplate {
  public:
    explicit ProviderAttributeTemplateBuilder(OperationMode mode) : mode_(mode) {}
    static std::expected<ProviderAttributeTemplateBuilder,
                         kestrion_core::session::key_pair_management::AddAttributeTemplateError>
    new_key_generation(KeyType key_type, ObjectClass object_class);
    ~ProviderAttributeTemplateBuilder() override { wipe_secret_values(attributes_); }
    ProviderAttributeTemplateBuilder(ProviderAttributeTemplateBuilder&&) = default;
    ProviderAttributeTemplateBuilder(const ProviderAttributeTemplateBuilder&) = default;
    ProviderAttributeTemplateBuilder& operator=(ProviderAttributeTemplateBuilder&&) = delete;

    std::expected<void, AddAttributeError> add_attribute(Attribute attribute) override;
    std::expected<AddAttribute*, AddSubTemplateError> add_sub_template(
        SubTemplateAttribute kind) override;
    // Adds the mode's defaults whose kind is not set yet; those added before a failure stay.
    std::expected<void, EnsureDefaultAttributesError> ensure_default_attributes();

    OperationMode operation_mode() const noexcept { return mode_; }
    const AttributeMap& attributes() const noexcept { return attributes_; }
    // Moves the template out (the caller wipes what it takes).
    AttributeMap take_attributes();
    SubTemplateMap take_sub_templates();
    std::string debug() const;

  private:
    OperationMode mode_;
    AttributeMap attributes_;
    std::map<SubTemplateAttribute, SubTemplateBuilder> sub_templates_;
};

// ---------------------------------------------------------------- the session's builders

namespace ks = kestrion_core::session;

// Generation of an AES, Triple-DES or generic secret key (the mode says which).
std::unique_ptr<ks::symmetric_key_management::SymmetricKeyBuilder> create_symmetric_key_builder(
    std::weak_ptr<RirazuSession> session, OperationMode mode,
    kestrion_core::ShareUsers share_users);

// Import of one of the seven kinds of key material (the mode says which).
ks::key_import::ImportBuilderResult create_import_key_builder(std::weak_ptr<RirazuSession> session,
                                                              OperationMode mode);

// An RSA, EC or ML-DSA key pair.
std::expected<std::unique_ptr<ks::key_pair_management::KeyPairBuilder>,
              ks::key_pair_management::GenerateKeyPairBuilderError>
create_key_pair_builder(std::weak_ptr<RirazuSession> session, KeyType key_type,
                        kestrion_core::ShareUsers share_users);

}  // namespace provider_orvo::session::key_management::key_creation
