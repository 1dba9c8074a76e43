// The rules of new keys' templates, table by table: what each mode refuses and why, what it
// requires, what it adds by default, which nested templates it takes; and the checks of key
// material before an import sends anything.
#include <provider_orvo/session/key_management/key_creation.hpp>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <string>
#include <vector>

#include "../../src/session/key_management/key_material.hpp"

namespace {

namespace kc = provider_orvo::session::key_management::key_creation;
namespace km = kc::key_material;
namespace rules = kc::operation_mode;
using kc::AttributeMap;
using kc::OperationMode;
using M = OperationMode;
using kestrion_core::BigEndianUnsignedBigInteger;
using kestrion_core::Bytes;
using kestrion_core::objects::KeyType;
using kestrion_core::objects::ObjectClass;
using kestrion_core::objects::SubTemplateAttribute;
using kestrion_core::objects::attributes::Attribute;
using kestrion_core::objects::attributes::Kind;
using V = kc::AttributeValidationError::Variant;

// Curve identifiers as EcParams carries them. The two differ only in their last byte, 01 against
// 07, so a rule that tells the curves apart has to compare the whole value.
const Bytes kPrime192v1 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
const Bytes kP256 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07};

Attribute flag(Kind kind, bool value) {
    return Attribute(kind, value);
}
// Sizes are in bytes, so AES-256 is size(32); ModulusBits, by contrast, counts bits.
Attribute size(std::uint64_t bytes) {
    return Attribute::number(Kind::Size, bytes);
}
Attribute big(Kind kind, Bytes bytes) {
    return Attribute(kind, BigEndianUnsignedBigInteger(bytes));
}

// One attribute offered to an empty template of a mode: accepted (no variant) or refused with
// that variant and, for a refused value, the whole message.
struct Offer {
    M mode;
    Attribute attribute;
    // No variant means that the mode must accept the attribute.
    std::optional<V> refused;
    // An empty message means the text is not compared. The default lets rows leave it out when the
    // variant says enough.
    std::string message = {};
};

// Each row is judged alone, against an empty template, so this table shows only rules on a single
// attribute. Rules that depend on attributes already present are tested further down.
TEST(OperationModes, EachModeAcceptsAndRefusesAttributesAsItsRulesSay) {
    // Rows come in pairs around a limit where there is one. Generic secrets pass at 1 and 800
    // bytes and fail at 0 and 801. For RSA, 2304 bits (2048 + 256) passes, 2050 fails although it
    // lies between the ends, and 4352 (4096 + 256) is past the top. Unsupported and InvalidValue
    // are kept apart: generating an EC public key refuses Sensitive even when false, while
    // importing one refuses only the value true.
    const std::vector<Offer> offers = {
        // Rows every creating mode shares.
        {M::GenerateAesKey, Attribute(Kind::Label, std::string("x")), std::nullopt},
        {M::ImportRsaPublicKey, flag(Kind::Token, true), std::nullopt},
        {M::GenerateAesKey, flag(Kind::Local, true), V::ReadOnly,
         "Attribute Local is read only and can not be set for this operation."},
        {M::UnwrapAesKey, Attribute(Kind::CheckValue, Bytes{1}), V::ReadOnly},
        {M::GenerateEcPrivateKey, Attribute(Kind::Subject, Bytes{1}), V::Unsupported,
         "Attribute Subject is unsupported."},
        // Booleans a mode insists on.
        {M::GenerateEcPrivateKey, flag(Kind::Encrypt, true), V::InvalidValue,
         "Invalid Attribute Value Encrypt for this operation. "},
        {M::GenerateEcPrivateKey, flag(Kind::Encrypt, false), std::nullopt},
        {M::DeriveAesKey, flag(Kind::Extractable, false), V::InvalidValue},
        {M::GenerateEcPublicKey, flag(Kind::Private, false), V::InvalidValue},
        {M::GenerateMlDsaPublicKey, flag(Kind::Private, true), V::InvalidValue},
        {M::GenerateEcPublicKey, flag(Kind::Sensitive, false), V::Unsupported},
        {M::GenerateRsaPublicKey, flag(Kind::Sensitive, false), V::Unsupported},
        {M::ImportEcPublicKey, flag(Kind::Sensitive, true), V::InvalidValue},
        {M::ImportRsaPublicKey, flag(Kind::Sensitive, false), std::nullopt},
        // Sizes.
        {M::GenerateAesKey, size(20), V::InvalidValue,
         "Invalid Attribute Value Size for this operation. Invalid key size: 20 bytes. Valid AES "
         "key sizes in bytes are [16, 24, 32]"},
        {M::GenerateAesKey, size(16), std::nullopt},
        {M::GenerateAesKey, size(32), std::nullopt},
        {M::GenerateGenericSecretKey, size(1), std::nullopt},
        {M::GenerateGenericSecretKey, size(800), std::nullopt},
        {M::GenerateGenericSecretKey, size(0), V::InvalidValue},
        {M::GenerateGenericSecretKey, size(801), V::InvalidValue,
         "Invalid Attribute Value Size for this operation. Invalid key size: 801 bytes. Valid "
         "Generic Secret key sizes are greater than or equal to 1 bytes and less than or equal to "
         "800 bytes"},
        {M::GenerateTripleDesKey, size(16), V::InvalidValue,
         "Invalid Attribute Value Size for this operation. Invalid key size: 16 bytes. 3DES keys "
         "must have length: 24 bytes"},
        {M::DeriveAesKey, size(7), std::nullopt},
        {M::DeriveDes3Key, size(16), V::InvalidValue,
         "Invalid Attribute Value Size for this operation. Expected key size for DES3 key to be "
         "24, found 16"},
        {M::ImportAesKey, size(16), V::Unsupported},
        // Key types and classes.
        {M::ImportAesKey, Attribute(Kind::KeyType, KeyType::Rsa), V::InvalidValue,
         "Invalid Attribute Value KeyType for this operation. Key Type (Aes) is inconsistent with "
         "importing Rsa key."},
        {M::GenerateAesKey, Attribute(Kind::KeyType, KeyType::Des3), V::InvalidValue,
         "Invalid Attribute Value KeyType for this operation. Key Type (Des3) is not supported for "
         "AES key generation."},
        {M::GenerateRsaPublicKey, Attribute(Kind::ObjectClass, ObjectClass::PrivateKey),
         V::InvalidValue,
         "Invalid Attribute Value ObjectClass for this operation. Object Class (PrivateKey) is "
         "inconsistent with generating RSA public key"},
        {M::UnwrapRsaPrivateKey, Attribute(Kind::KeyType, KeyType::Ec), V::InvalidValue,
         "Invalid Attribute Value KeyType for this operation. Ec is invalid for unwrapping RSA "
         "private key."},
        {M::GenerateEcPrivateKey, Attribute(Kind::KeyType, KeyType::Ec), std::nullopt},
        // Numbers and curves.
        {M::GenerateRsaPublicKey, Attribute::number(Kind::ModulusBits, 2048), std::nullopt},
        {M::GenerateRsaPublicKey, Attribute::number(Kind::ModulusBits, 2304), std::nullopt},
        {M::GenerateRsaPublicKey, Attribute::number(Kind::ModulusBits, 4096), std::nullopt},
        {M::GenerateRsaPublicKey, Attribute::number(Kind::ModulusBits, 1024), V::InvalidValue},
        {M::GenerateRsaPublicKey, Attribute::number(Kind::ModulusBits, 2050), V::InvalidValue},
        {M::GenerateRsaPublicKey, Attribute::number(Kind::ModulusBits, 4352), V::InvalidValue},
        {M::GenerateRsaPublicKey, big(Kind::PublicExponent, {0, 0}), V::InvalidValue},
        {M::GenerateRsaPublicKey, big(Kind::PublicExponent, {1, 0, 1}), std::nullopt},
        {M::GenerateMlDsaPrivateKey, Attribute::number(Kind::SecurityLevel, 3), std::nullopt},
        {M::GenerateMlDsaPublicKey, Attribute::number(Kind::SecurityLevel, 4), V::InvalidValue},
        {M::ImportEcPublicKey, Attribute(Kind::EcParams, kPrime192v1), V::InvalidValue,
         "Invalid Attribute Value EcParams for this operation. Prime192v1 curve is not "
         "supported."},
        {M::ImportEcPrivateKey, Attribute(Kind::EcParams, kPrime192v1), std::nullopt},
        {M::GenerateEcPublicKey, Attribute(Kind::EcParams, kPrime192v1), std::nullopt},
        // Searches take what creation may not set, and no quorum values or templates.
        {M::QueryObject, Attribute(Kind::CheckValue, Bytes{1}), std::nullopt},
        {M::QueryObject, flag(Kind::Local, true), std::nullopt},
        {M::QueryObject, Attribute::number(Kind::UseKeyQuorumValue, 1), V::Unsupported},
    };
    for (const auto& offer : offers) {
        // All rows share the same assertions, so the trace with mode and attribute is what
        // identifies a failing row.
        SCOPED_TRACE(std::string(kc::display_name(offer.mode)) + " " + offer.attribute.debug());
        // The last argument holds the attributes already in the template, here none.
        auto result = rules::validate_attribute(offer.mode, offer.attribute, {});
        if (!offer.refused) {
            EXPECT_TRUE(result) << result.error().message();
            continue;
        }
        // Reading the error of an accepted attribute would make no sense, so a wrong acceptance
        // ends the test here. A wrong refusal above only records a failure and goes on with the
        // next row.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().variant(), *offer.refused);
        if (!offer.message.empty()) {
            EXPECT_EQ(result.error().message(), offer.message);
        }
    }
}

// The check names one missing kind at a time, the first in the mode's own order. Supplying it
// moves the report on: an empty RSA public template lacks ModulusBits, and with ModulusBits
// present it lacks PublicExponent.
TEST(OperationModes, RequiredKindsAreReportedInTheirOrder) {
    struct Case {
        M mode;
        std::vector<Attribute> present;
        // No kind means that the set is already complete.
        std::optional<Kind> missing;
    };
    // Triple DES generation needs nothing because its only length, 24, is among its defaults in
    // the next test, whereas AES has three lengths and must be told one. A search has no required
    // kinds.
    const std::vector<Case> cases = {
        {M::GenerateAesKey, {}, Kind::Size},
        {M::GenerateTripleDesKey, {}, std::nullopt},
        {M::GenerateRsaPublicKey, {}, Kind::ModulusBits},
        {M::GenerateRsaPublicKey,
         {Attribute::number(Kind::ModulusBits, 2048)},
         Kind::PublicExponent},
        {M::GenerateRsaPrivateKey, {}, std::nullopt},
        {M::GenerateEcPublicKey, {}, Kind::EcParams},
        {M::GenerateMlDsaPrivateKey, {}, Kind::SecurityLevel},
        {M::ImportRsaPrivateKey, {big(Kind::Modulus, {1})}, Kind::PublicExponent},
        {M::ImportEcPublicKey, {Attribute(Kind::EcParams, kP256)}, Kind::EcPoint},
        {M::ImportTripleDesKey, {}, Kind::Value},
        {M::QueryObject, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kc::display_name(c.mode));
        // The map is filled directly and not through the builder, so the values are not validated
        // on the way. That is why a modulus of the single byte 1 can stand in for a present one.
        AttributeMap present;
        for (const auto& attribute : c.present) present.emplace(attribute.kind(), attribute);
        auto result = rules::validate_attribute_set(c.mode, present);
        if (!c.missing) {
            EXPECT_TRUE(result);
            continue;
        }
        // Without an error there is no kind to read, so the test stops here if an incomplete set
        // was accepted.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), *c.missing);
        EXPECT_EQ(result.error().message(),
                  "Attribute " +
                      std::string(kestrion_core::objects::attributes::kind_name(*c.missing)) +
                      " is missing for this operation.");
    }
}

// The defaults are compared as a list, so their order is part of what is tested, along with
// nothing missing and nothing extra.
TEST(OperationModes, DefaultsFollowEachModesOrder) {
    // Keys are by default session objects that derive nothing; both attributes come in every row
    // that has defaults, though at different places.
    const Attribute no_derive = flag(Kind::Derive, false), no_token = flag(Kind::Token, false);
    const auto type = [](KeyType t) { return Attribute(Kind::KeyType, t); };
    const auto cls = [](ObjectClass c) { return Attribute(Kind::ObjectClass, c); };
    struct Case {
        M mode;
        std::vector<Attribute> defaults;
    };
    // Two orders appear. Generated and imported secret keys start with Derive and end with Token;
    // derived, unwrapped and imported asymmetric keys start with the key type and end with Derive.
    // Triple DES generation alone adds a size. An empty list means success without defaults, not
    // an error. ImportRsaPublicKey is left to the next test, since its defaults need a modulus.
    const std::vector<Case> cases = {
        {M::DeriveDes3Key, {type(KeyType::Des3), cls(ObjectClass::SecretKey), no_token, no_derive}},
        {M::GenerateAesKey, {no_derive, cls(ObjectClass::SecretKey), type(KeyType::Aes), no_token}},
        {M::ImportGenericSecretKey,
         {no_derive, cls(ObjectClass::SecretKey), type(KeyType::GenericSecret), no_token}},
        {M::GenerateTripleDesKey,
         {no_derive, cls(ObjectClass::SecretKey), type(KeyType::Des3), size(24), no_token}},
        {M::UnwrapEcPrivateKey,
         {type(KeyType::Ec), cls(ObjectClass::PrivateKey), no_token, no_derive}},
        {M::ImportRsaPrivateKey,
         {type(KeyType::Rsa), cls(ObjectClass::PrivateKey), no_token, no_derive}},
        {M::ImportEcPublicKey,
         {type(KeyType::Ec), cls(ObjectClass::PublicKey), no_token, no_derive}},
        {M::GenerateRsaPrivateKey, {}},
        {M::QueryObject, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(kc::display_name(c.mode));
        // No attributes are passed as present, so the complete list of defaults is expected.
        auto defaults = rules::get_default_attributes(c.mode, {});
        ASSERT_TRUE(defaults);
        EXPECT_EQ(*defaults, c.defaults);
    }
}

TEST(OperationModes, RsaPublicImportTakesItsModulusBitsFromTheModulus) {
    // The same builder is used again after its first failure: a failed call must leave it able to
    // take the modulus and then succeed.
    kc::ProviderAttributeTemplateBuilder builder(M::ImportRsaPublicKey);
    // Without the modulus the defaults cannot be computed.
    auto missing = builder.ensure_default_attributes();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "Attribute Modulus is missing for this operation.");

    // 384 bytes of 8 bits make 3072. The top bit of 0xC5 is set, so no leading zero bits shorten
    // the count.
    ASSERT_TRUE(builder.add_attribute(big(Kind::Modulus, Bytes(384, 0xC5))));
    ASSERT_TRUE(builder.ensure_default_attributes());
    // The computed default is stored in the template like an attribute the caller had given.
    EXPECT_EQ(builder.attributes().at(Kind::ModulusBits),
              Attribute::number(Kind::ModulusBits, 3072));

    // A 1024-bit modulus gives a default that the mode's own rule refuses.
    kc::ProviderAttributeTemplateBuilder small(M::ImportRsaPublicKey);
    // 128 bytes make 1024 bits. Adding the modulus itself succeeds; the refusal comes only when
    // the ModulusBits derived from it meets the rule that the first test shows refusing 1024.
    ASSERT_TRUE(small.add_attribute(big(Kind::Modulus, Bytes(128, 0xC5))));
    auto refused = small.ensure_default_attributes();
    ASSERT_FALSE(refused);
    // The refusal must carry the error of adding an attribute, so the pointer is checked before
    // its variant is read. The missing modulus above is reported by its message instead.
    ASSERT_NE(refused.error().add_error(), nullptr);
    EXPECT_EQ(refused.error().add_error()->variant(),
              kc::AddAttributeError::Variant::InvalidAttributeValue);
}

// The first half asks which nested templates a mode opens at all, the second which attributes such
// a template takes.
TEST(OperationModes, NestedTemplatesFollowTheModeAndTheirOwnRules) {
    // Of an RSA pair, the public key takes the template for wrapping and the private key the one
    // for unwrapping, and each refuses the other's. EC private keys and generic secrets are
    // refused the one tried here.
    const std::vector<std::tuple<M, SubTemplateAttribute, bool>> allowed = {
        {M::GenerateRsaPublicKey, SubTemplateAttribute::WrapTemplate, true},
        {M::GenerateRsaPublicKey, SubTemplateAttribute::UnwrapTemplate, false},
        {M::GenerateRsaPrivateKey, SubTemplateAttribute::UnwrapTemplate, true},
        {M::GenerateRsaPrivateKey, SubTemplateAttribute::WrapTemplate, false},
        {M::GenerateEcPrivateKey, SubTemplateAttribute::UnwrapTemplate, false},
        {M::GenerateGenericSecretKey, SubTemplateAttribute::WrapTemplate, false},
        {M::GenerateAesKey, SubTemplateAttribute::WrapTemplate, true},
    };
    for (const auto& [mode, kind, ok] : allowed) {
        SCOPED_TRACE(kc::display_name(mode));
        // Every row has its own builder, so AlreadyAdded can only come from the second call within
        // that row.
        kc::ProviderAttributeTemplateBuilder builder(mode);
        auto opened = builder.add_sub_template(kind);
        // The assertion compares with the expected outcome, so from here on the table's flag also
        // says whether there is an error to read.
        ASSERT_EQ(opened.has_value(), ok);
        if (!ok) {
            EXPECT_EQ(opened.error().variant(), kc::AddSubTemplateError::Variant::NotAllowed);
            continue;
        }
        // A second one of the same kind is a duplicate.
        auto again = builder.add_sub_template(kind);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().variant(), kc::AddSubTemplateError::Variant::AlreadyAdded);
    }

    using SA = SubTemplateAttribute;
    // The same attribute and mode give opposite answers depending on the nested template:
    // Extractable is refused for wrapping and accepted for unwrapping.
    EXPECT_FALSE(rules::validate_sub_template_attribute(
        M::GenerateAesKey, flag(Kind::Extractable, true), SA::WrapTemplate, {}));
    EXPECT_TRUE(rules::validate_sub_template_attribute(
        M::GenerateAesKey, flag(Kind::Extractable, true), SA::UnwrapTemplate, {}));
    // A public key class is refused with nothing else in the nested template, so this refusal does
    // not come from a clash with another attribute.
    EXPECT_FALSE(rules::validate_sub_template_attribute(
        M::GenerateAesKey, Attribute(Kind::ObjectClass, ObjectClass::PublicKey), SA::WrapTemplate,
        {}));
    // The last argument is what the nested template already holds. Type and class must fit each
    // other, and AES does not go with a private key class.
    AttributeMap private_class{
        {Kind::ObjectClass, Attribute(Kind::ObjectClass, ObjectClass::PrivateKey)}};
    EXPECT_FALSE(rules::validate_sub_template_attribute(M::GenerateAesKey,
                                                        Attribute(Kind::KeyType, KeyType::Aes),
                                                        SA::WrapTemplate, private_class));
    // The same rule with the attributes arriving the other way round: the type is there first and
    // the class is judged against it. Both directions matter, since a caller may add them in
    // either order.
    AttributeMap rsa_type{{Kind::KeyType, Attribute(Kind::KeyType, KeyType::Rsa)}};
    EXPECT_FALSE(rules::validate_sub_template_attribute(
        M::GenerateAesKey, Attribute(Kind::ObjectClass, ObjectClass::SecretKey), SA::WrapTemplate,
        rsa_type));
    // The accepted counterpart: RSA goes with the private key class, so the refusal above is due
    // to the pair and not to RSA being present.
    EXPECT_TRUE(rules::validate_sub_template_attribute(
        M::GenerateAesKey, Attribute(Kind::ObjectClass, ObjectClass::PrivateKey), SA::WrapTemplate,
        rsa_type));
}

TEST(TemplateBuilder, KeepsTheFirstValueAndOnlyAddsMissingDefaults) {
    kc::ProviderAttributeTemplateBuilder builder(M::GenerateTripleDesKey);
    // The size equals the default of this mode. Adding the defaults later must skip it and not
    // fail on a duplicate.
    ASSERT_TRUE(builder.add_attribute(size(24)));
    ASSERT_TRUE(builder.add_attribute(flag(Kind::Token, true)));
    // A kind counts as a duplicate even when its value is the same as the first one.
    auto duplicate = builder.add_attribute(size(24));
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().message(), "Duplicate attribute is provided");
    ASSERT_TRUE(builder.ensure_default_attributes());
    // The default for Token is false, but the caller's true stays; only kinds that are absent,
    // such as KeyType on the next line, are filled in.
    EXPECT_EQ(builder.attributes().at(Kind::Token), flag(Kind::Token, true));
    EXPECT_EQ(builder.attributes().at(Kind::KeyType), Attribute(Kind::KeyType, KeyType::Des3));

    // Value belongs to key material that comes from outside, so a generating mode does not take
    // it, even at the right length of 24 bytes.
    auto unsupported = builder.add_attribute(Attribute(Kind::Value, Bytes(24, 7)));
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().variant(), kc::AddAttributeError::Variant::UnsupportedAttribute);

    // The factory picks the mode from key type and class, and it fails for a pair that has none:
    // AES keys are secret keys, so a private one is refused before any builder exists.
    auto wrong = kc::ProviderAttributeTemplateBuilder::new_key_generation(KeyType::Aes,
                                                                          ObjectClass::PrivateKey);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "Template for Aes PrivateKey not supported");
    auto rsa = kc::ProviderAttributeTemplateBuilder::new_key_generation(KeyType::Rsa,
                                                                        ObjectClass::PublicKey);
    // Checked before the arrow below reads the builder, which exists only on success.
    ASSERT_TRUE(rsa);
    EXPECT_EQ(rsa->operation_mode(), M::GenerateRsaPublicKey);
}

// Wiping has to overwrite the very buffer that held the key. Replacing it with a new zeroed buffer
// would leave the old bytes behind in freed memory.
TEST(TemplateBuilder, KeyMaterialIsWipedInPlace) {
    Attribute value(Kind::Value, Bytes(32, 0xAB));
    const auto* bytes = value.get<Bytes>();
    // The address is taken before the wipe and compared afterwards, which catches a buffer that
    // was swapped and not overwritten.
    const auto* where = bytes->data();
    kc::wipe_secret_value(value);
    EXPECT_EQ(value.get<Bytes>()->data(), where);
    // The length stays at 32; the bytes are zeroed and not removed.
    EXPECT_EQ(*value.get<Bytes>(), Bytes(32, 0));
    // The same holds for a secret number stored as a big integer, a type other than Bytes.
    Attribute exponent = big(Kind::PrivateExponent, Bytes(16, 0x5A));
    kc::wipe_secret_value(exponent);
    for (auto b : exponent.get<BigEndianUnsignedBigInteger>()->bytes()) EXPECT_EQ(b, 0);
    // Public values are left alone.
    Attribute modulus = big(Kind::Modulus, Bytes(16, 0x5A));
    kc::wipe_secret_value(modulus);
    // Compared with a freshly built copy, because the wipe works on the attribute itself and
    // leaves no earlier state to compare with.
    EXPECT_EQ(modulus, big(Kind::Modulus, Bytes(16, 0x5A)));
}

// Imports count as Unwrapped, just like the unwrap modes. A search creates no key and so has no
// kind.
TEST(TemplateBuilder, ModesNameTheirCreationKind) {
    EXPECT_EQ(kc::key_creation_kind(M::DeriveDes3Key), kc::KeyCreationKind::Derived);
    EXPECT_EQ(kc::key_creation_kind(M::GenerateEcPrivateKey), kc::KeyCreationKind::Generated);
    EXPECT_EQ(kc::key_creation_kind(M::GenerateGenericSecretKey), kc::KeyCreationKind::Generated);
    EXPECT_EQ(kc::key_creation_kind(M::ImportAesKey), kc::KeyCreationKind::Unwrapped);
    EXPECT_EQ(kc::key_creation_kind(M::UnwrapTripleDesKey), kc::KeyCreationKind::Unwrapped);
    EXPECT_EQ(kc::key_creation_kind(M::QueryObject), std::nullopt);
}

// ---------------------------------------------------------------- key material

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// Reads one number of the key as big-endian bytes. BN_num_bytes leaves out leading zeros, so the
// result may be shorter than the modulus or the field; functions that need a fixed width have to
// pad it.
BigEndianUnsignedBigInteger param(EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key, name, &bn);
    Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return BigEndianUnsignedBigInteger(out);
}

// Modulus and both exponents are always filled in. With crt false the primes and the values
// derived from them stay unset, which is the form the tests give to rsa_modulus_and_exponent;
// rsa_private_key_info gets the full set.
km::RsaComponents components_of(EVP_PKEY* key, bool crt) {
    km::RsaComponents c{param(key, OSSL_PKEY_PARAM_RSA_N), param(key, OSSL_PKEY_PARAM_RSA_E),
                        param(key, OSSL_PKEY_PARAM_RSA_D)};
    if (crt) {
        c.p = param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
        c.q = param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
        c.dp = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
        c.dq = param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
        c.qinv = param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    return c;
}

// Recognises the message about several attributes that do not fit together, as opposed to the one
// naming a single bad value. Only the beginning is compared, so the list of names may differ.
bool is_value_set_error(const km::KeyImportError& error) {
    return error.message().starts_with("Attribute Value(s) for attribute(s)");
}

TEST(KeyMaterial, SymmetricLengthsAreCheckedPerKeyType) {
    using SK = km::SymmetricKind;
    // Each kind is tried at and just beyond its limits: AES at 15 and 33 around its valid 16 to
    // 32, generic secrets at 0 and 801 around 1 to 800. Triple DES with 16 bytes, the two-key
    // form, is refused.
    const std::vector<std::tuple<SK, std::size_t, bool>> cases = {
        {SK::Aes, 16, true},
        {SK::Aes, 24, true},
        {SK::Aes, 32, true},
        {SK::Aes, 15, false},
        {SK::Aes, 33, false},
        {SK::Des3, 24, true},
        {SK::Des3, 16, false},
        {SK::GenericSecret, 1, true},
        {SK::GenericSecret, 800, true},
        {SK::GenericSecret, 0, false},
        {SK::GenericSecret, 801, false},
    };
    for (const auto& [kind, length, ok] : cases) {
        SCOPED_TRACE(length);
        auto result = km::check_symmetric_length(kind, length);
        EXPECT_EQ(result.has_value(), ok);
        if (!ok) {
            // The text is the same for all three kinds and names the attribute, not the length.
            EXPECT_EQ(result.error().message(), "Attribute Value for (Value) is invalid");
        }
    }
}

// Two unrelated keys supply parts that are valid on their own but wrong together. Each case below
// swaps a single part, so a refusal can only come from the comparison with the others.
TEST(KeyMaterial, RsaHalvesMustBelongTogether) {
    // EVP_PKEY_Q_keygen is variadic and reads the bit count as a size_t, so the type must be
    // spelled out; a plain int could be read wrongly.
    std::unique_ptr<EVP_PKEY, PkeyFree> a(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    std::unique_ptr<EVP_PKEY, PkeyFree> b(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
    ASSERT_TRUE(a && b);
    // The whole key encodes to a PrivateKeyInfo that OpenSSL reads back as the same key.
    auto der = km::rsa_private_key_info(components_of(a.get(), true));
    ASSERT_TRUE(der) << der.error().message();
    // The decoder moves this pointer forward, so it is kept apart from the buffer.
    const unsigned char* p = der->data();
    std::unique_ptr<EVP_PKEY, PkeyFree> back(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(back);
    // EVP_PKEY_eq has negative results besides 0 and 1, so the comparison is with exactly 1. It
    // compares the public parts.
    EXPECT_EQ(EVP_PKEY_eq(back.get(), a.get()), 1);

    // The modulus-and-exponent form is both numbers at the modulus length.
    auto plain = km::rsa_modulus_and_exponent(components_of(a.get(), false));
    ASSERT_TRUE(plain);
    // 2048 bits are 256 bytes, and two numbers make 512. This holds even when the private exponent
    // came without a leading zero byte, because it is padded to the length of the modulus.
    EXPECT_EQ(plain->size(), 512u);

    // Another key's private exponent, or another key's primes.
    auto mixed = components_of(a.get(), false);
    // Both exponents have a plausible size, so only arithmetic with the modulus and the public
    // exponent shows that this one belongs elsewhere.
    mixed.d = components_of(b.get(), false).d;
    auto refused = km::rsa_modulus_and_exponent(mixed);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is_value_set_error(refused.error())) << refused.error().message();
    auto mixed_crt = components_of(a.get(), true);
    // The foreign prime does not divide this modulus.
    mixed_crt.p = components_of(b.get(), true).p;
    EXPECT_FALSE(km::rsa_private_key_info(mixed_crt));
    auto wrong_crt = components_of(a.get(), true);
    // Everything but the coefficient still fits, so this passes only if the coefficient is checked
    // as well and not just the primes.
    wrong_crt.qinv = components_of(b.get(), true).qinv;
    EXPECT_FALSE(km::rsa_private_key_info(wrong_crt));
    auto wrong_e = components_of(a.get(), true);
    // The bytes 01 00 03 are 65539, while key generation uses 65537 by default. The private
    // exponent is then no longer the inverse of the public one.
    wrong_e.e = BigEndianUnsignedBigInteger(Bytes{0x01, 0x00, 0x03});
    EXPECT_FALSE(km::rsa_private_key_info(wrong_e));

    // A private exponent longer than the modulus.
    auto long_d = components_of(a.get(), false);
    Bytes d(long_d.d.bytes().begin(), long_d.d.bytes().end());
    // Two bytes are put in front, the first of them not zero so that it cannot be dropped as
    // padding. Even an exponent of only 255 bytes becomes 257, one more than the modulus.
    d.insert(d.begin(), {0x01, 0x02});
    long_d.d = BigEndianUnsignedBigInteger(d);
    auto too_long = km::rsa_modulus_and_exponent(long_d);
    ASSERT_FALSE(too_long);
    // The length is judged against the modulus, so the message names both attributes.
    EXPECT_EQ(too_long.error().message(),
              "Attribute Value(s) for attribute(s): ([Modulus, PrivateExponent]) are invalid");
}

// The first call has no buffer and only reports the length; the second fills a buffer of that
// size.
Bytes public_point(EVP_PKEY* key) {
    std::size_t length = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &length);
    Bytes out(length);
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), length, &length);
    return out;
}

TEST(KeyMaterial, EcPointsAreNormalisedAndMustLieOnTheCurve) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    ASSERT_TRUE(key);
    const Bytes point = public_point(key.get());
    // One marker byte and two coordinates of 32 bytes. The offsets used below, 33 and 64, rely on
    // this uncompressed form.
    ASSERT_EQ(point.size(), 65u);
    // Raw, inside a DER OCTET STRING, compressed: the same uncompressed point.
    Bytes der = {0x04, 0x41};
    // The header is the OCTET STRING tag and the length 0x41, which is 65. A raw uncompressed
    // point also starts with 04, so the first byte alone does not tell the two forms apart; their
    // total lengths, 65 and 67, differ.
    der.insert(der.end(), point.begin(), point.end());
    // A compressed point is a marker and the X coordinate, 33 bytes in all.
    Bytes compressed(point.begin(), point.begin() + 33);
    // The marker is 02 for an even Y and 03 for an odd one. Y is big-endian, so its parity is the
    // lowest bit of the last byte.
    compressed[0] = static_cast<std::uint8_t>(0x02 | (point.back() & 1));
    for (const Bytes& form : {point, der, compressed}) {
        auto normalised = km::ec_public_point(kP256, form);
        ASSERT_TRUE(normalised) << normalised.error().message();
        EXPECT_EQ(*normalised, point);
    }
    // One coordinate changed: no longer on the curve.
    Bytes off = point;
    // Byte 64 is the last of Y. Length and marker remain correct, so the point can only be refused
    // by checking it against the curve.
    off[64] ^= 0x01;
    auto refused = km::ec_public_point(kP256, off);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Attribute Value for (EcPoint) is invalid");
    // An empty point is an error, and so is, on the next line, a good point under a curve
    // identifier that is not accepted.
    EXPECT_FALSE(km::ec_public_point(kP256, {}));
    EXPECT_FALSE(km::ec_public_point(Bytes{0x06, 0x01, 0x00}, point));

    // Ed25519: 32 raw bytes as given.
    const Bytes ed25519 = {0x06, 0x03, 0x2B, 0x65, 0x70};
    // Here the identifier selects another path: these 32 bytes have no marker and no second
    // coordinate, and they must come back unchanged.
    auto raw = km::ec_public_point(ed25519, Bytes(32, 9));
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, Bytes(32, 9));
}

TEST(KeyMaterial, EcPrivateValuesMustBeKeysOfTheirCurve) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    // The private number comes without leading zeros, so in some runs it is shorter than 32 bytes
    // and still has to be accepted.
    const auto scalar = param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
    // Only the curve and the private number go in; no public point is passed along.
    auto der = km::ec_private_key_info(kP256, scalar.bytes());
    ASSERT_TRUE(der) << der.error().message();
    const unsigned char* p = der->data();
    std::unique_ptr<EVP_PKEY, PkeyFree> back(
        d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der->size())));
    ASSERT_TRUE(back);
    EXPECT_EQ(EVP_PKEY_eq(back.get(), key.get()), 1);  // the public point was derived
    // Zero, the order itself and a value longer than the order are no keys.
    const Bytes order = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                         0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    // Valid private numbers run from 1 to the order minus 1. Zero and the order are the values
    // just outside that range; the other two fail by length, one byte too long and empty.
    for (const Bytes& bad : {Bytes(32, 0), order, Bytes(33, 1), Bytes{}}) {
        auto refused = km::ec_private_key_info(kP256, bad);
        ASSERT_FALSE(refused);
        // All four cases give the same text, so a caller learns which attribute is bad but not
        // which rule it broke.
        EXPECT_EQ(refused.error().message(), "Attribute Value for (Value) is invalid");
    }
}

}  // namespace
