// The rules of the key templates, one table per rule: which attributes each mode accepts, which
// values it insists on, what it requires and what it adds by default.
#include <provider_orvo/session/key_management/key_creation.hpp>

#include <kestrion_sdk_common/logging.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <initializer_list>

namespace provider_orvo::session::key_management::key_creation {

namespace {

// The default log target for this part of the file. The builder methods further down hide it with
// locals of the same name.
constexpr std::string_view log_target =
    "kestrion_provider::orvo::session::key_management::provider_key_builder::operation_mode::"
    "validate_attribute";

using M = OperationMode;
using K = Kind;
using kestrion_core::BigEndianUnsignedBigInteger;
using kestrion_core::ErrorString;
using V = AttributeValidationError::Variant;

// Indexed by the numeric value of the mode, so the entries must stay in the order of the
// enumerators. A mode inserted in the middle needs its name at the same position, or every later
// mode prints the wrong one.
constexpr std::array<std::string_view, operation_mode_count> mode_names = {
    "DeriveAesKey",           "DeriveDes3Key",
    "DeriveGenericSecretKey", "GenerateEcPrivateKey",
    "GenerateEcPublicKey",    "GenerateRsaPrivateKey",
    "GenerateRsaPublicKey",   "GenerateMlDsaPrivateKey",
    "GenerateMlDsaPublicKey", "GenerateTripleDesKey",
    "GenerateAesKey",         "GenerateGenericSecretKey",
    "ImportAesKey",           "ImportEcPrivateKey",
    "ImportEcPublicKey",      "ImportGenericSecretKey",
    "ImportRsaPrivateKey",    "ImportRsaPublicKey",
    "ImportTripleDesKey",     "QueryObject",
    "UnwrapAesKey",           "UnwrapEcPrivateKey",
    "UnwrapGenericSecretKey", "UnwrapRsaPrivateKey",
    "UnwrapTripleDesKey"};

// What a mode does with one attribute kind.
enum class Outcome : std::uint8_t {
    // The starting value of each table cell, so a kind that no list mentions is refused.
    Unsupported,
    // Taken as it is; the value is not examined during validation.
    Accepted,
    // The kind is known, but a caller may not set it. This gives a different error from an
    // unsupported kind.
    ReadOnly,
    // The attribute may be given, but only as a bool that is false.
    MustBeFalse,
    // The attribute may be given, but only as a bool that is true. Leaving it out is no error at
    // this point.
    MustBeTrue,
    // The verdict depends on the value and is left to check_value.
    Check
};

// The exceptions and additions of one mode on top of the rules shared by all modes. A kind should
// appear in one list only, since the lists are applied in turn and the last one that names it
// wins.
struct ModeRow {
    M mode;
    std::vector<K> accepted;
    std::vector<K> must_be_false;
    std::vector<K> must_be_true;
    // A kind listed here needs a case in check_value, whose default accepts any value.
    std::vector<K> checked;
};

// Short names for the usage flags that recur in nearly every row below.
constexpr K kDecrypt = K::Decrypt, kDerive = K::Derive, kEncrypt = K::Encrypt,
            kExtractable = K::Extractable, kPrivate = K::Private, kSensitive = K::Sensitive,
            kSign = K::Sign, kUnwrap = K::Unwrap, kVerify = K::Verify, kWrap = K::Wrap,
            kWrapWithTrusted = K::WrapWithTrusted, kManage = K::ManageKeyQuorumValue,
            kUse = K::UseKeyQuorumValue;

// Holds a row for each mode except QueryObject, which validate_attribute handles by itself. The
// rows are matched by their mode field, so their order doesn't matter. A new mode without a row
// would accept only the shared kinds.
const std::vector<ModeRow>& mode_rows() {
    static const std::vector<ModeRow> rows = {
        {M::DeriveAesKey,
         {kDecrypt, kDerive, kEncrypt, kSign, kUnwrap, kVerify, kWrap, kWrapWithTrusted},
         {},
         {kExtractable, kPrivate, kSensitive},
         {K::Size}},
        {M::DeriveDes3Key,
         {kDecrypt, kDerive, kEncrypt, kSign, kUnwrap, kVerify, kWrap, kWrapWithTrusted},
         {},
         {kExtractable, kPrivate, kSensitive},
         {K::Size}},
        {M::DeriveGenericSecretKey,
         {kDecrypt, kDerive, kEncrypt, kSign, kUnwrap, kVerify, kWrap, kWrapWithTrusted},
         {},
         {kExtractable, kPrivate, kSensitive},
         {K::Size}},
        {M::GenerateEcPrivateKey,
         {kDecrypt, kDerive, kExtractable, kSign, kUnwrap, kWrapWithTrusted, kManage, kUse},
         {kEncrypt, kVerify, kWrap},
         {kPrivate, kSensitive},
         {}},
        {M::GenerateEcPublicKey,
         {K::EcParams, kEncrypt, kVerify, kWrap},
         {kDecrypt, kDerive, kSign, kUnwrap, kWrapWithTrusted},
         {kExtractable, kPrivate},
         {}},
        {M::GenerateRsaPrivateKey,
         {kDecrypt, kExtractable, kSign, kUnwrap, kWrapWithTrusted, kManage, kUse},
         {kDerive, kEncrypt, kVerify, kWrap},
         {kPrivate, kSensitive},
         {}},
        {M::GenerateRsaPublicKey,
         {kEncrypt, kVerify, kWrap},
         {kDecrypt, kDerive, kSign, kUnwrap, kWrapWithTrusted},
         {kExtractable, kPrivate},
         {K::PublicExponent, K::ModulusBits}},
        {M::GenerateMlDsaPrivateKey,
         {kExtractable, kSign, kManage, kUse},
         {kDecrypt, kDerive, kEncrypt, kUnwrap, kVerify, kWrap, kWrapWithTrusted},
         {kPrivate, kSensitive},
         {K::SecurityLevel}},
        {M::GenerateMlDsaPublicKey,
         {kVerify},
         {kDecrypt, kDerive, kEncrypt, kPrivate, kSensitive, kSign, kUnwrap, kWrap,
          kWrapWithTrusted},
         {kExtractable},
         {K::SecurityLevel}},
        {M::GenerateTripleDesKey,
         {kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted, kManage, kUse},
         {},
         {kPrivate, kSensitive},
         {K::Size}},
        {M::GenerateAesKey,
         {kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted, kManage, kUse},
         {},
         {kPrivate, kSensitive},
         {K::Size}},
        {M::GenerateGenericSecretKey,
         {kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted, kManage, kUse},
         {},
         {kPrivate, kSensitive},
         {K::Size}},
        {M::ImportAesKey,
         {K::Value, kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted},
         {},
         {kPrivate, kSensitive},
         {}},
        {M::ImportEcPrivateKey,
         {K::EcParams, K::Value, kDecrypt, kDerive, kExtractable, kSign, kUnwrap, kWrapWithTrusted},
         {kEncrypt, kVerify, kWrap},
         {kPrivate, kSensitive},
         {}},
        {M::ImportEcPublicKey,
         {K::EcPoint, kEncrypt, kVerify, kWrap},
         {kDecrypt, kDerive, kSensitive, kSign, kUnwrap, kWrapWithTrusted},
         {kExtractable, kPrivate},
         {K::EcParams}},
        {M::ImportGenericSecretKey,
         {K::Value, kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted},
         {},
         {kPrivate, kSensitive},
         {}},
        {M::ImportRsaPrivateKey,
         {K::Coefficient, K::Exponent1, K::Exponent2, K::Modulus, K::Prime1, K::Prime2,
          K::PrivateExponent, K::PublicExponent, kDecrypt, kExtractable, kSign, kUnwrap,
          kWrapWithTrusted},
         {kDerive, kEncrypt, kVerify, kWrap},
         {kPrivate, kSensitive},
         {}},
        {M::ImportRsaPublicKey,
         {K::Modulus, K::PublicExponent, kEncrypt, kVerify, kWrap},
         {kDecrypt, kDerive, kSensitive, kSign, kUnwrap, kWrapWithTrusted},
         {kExtractable, kPrivate},
         {K::ModulusBits}},
        {M::ImportTripleDesKey,
         {K::Value, kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted},
         {},
         {kPrivate, kSensitive},
         {}},
        {M::UnwrapAesKey,
         {kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted, kManage, kUse},
         {},
         {kPrivate, kSensitive},
         {}},
        {M::UnwrapEcPrivateKey,
         {kDecrypt, kDerive, kExtractable, kSign, kUnwrap, kWrapWithTrusted, kManage, kUse},
         {kEncrypt, kVerify, kWrap},
         {kPrivate, kSensitive},
         {}},
        {M::UnwrapGenericSecretKey,
         {kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted, kManage, kUse},
         {},
         {kPrivate, kSensitive},
         {}},
        {M::UnwrapRsaPrivateKey,
         {kDecrypt, kExtractable, kSign, kUnwrap, kWrapWithTrusted, kManage, kUse},
         {kDerive, kEncrypt, kVerify, kWrap},
         {kPrivate, kSensitive},
         {}},
        {M::UnwrapTripleDesKey,
         {kDecrypt, kDerive, kEncrypt, kExtractable, kSign, kUnwrap, kVerify, kWrap,
          kWrapWithTrusted, kManage, kUse},
         {},
         {kPrivate, kSensitive},
         {}},
    };
    return rows;
}

using OutcomeTable = std::array<std::array<Outcome, kestrion_core::objects::attributes::kind_count>,
                                operation_mode_count>;

// Flattens the rows into a table indexed by mode and kind, so that a lookup costs two array
// accesses. The static local is built once on first use, and C++ makes that initialization
// thread-safe.
const OutcomeTable& outcome_table() {
    static const OutcomeTable table = [] {
        OutcomeTable t{};
        // Every cell is set explicitly before the rules are applied, so the default refusal
        // doesn't depend on Unsupported having the value zero.
        for (auto& row : t) row.fill(Outcome::Unsupported);
        auto set = [&](M mode, const std::vector<K>& kinds, Outcome outcome) {
            for (K kind : kinds)
                t[static_cast<std::size_t>(mode)][static_cast<std::size_t>(kind)] = outcome;
        };
        for (std::size_t m = 0; m < operation_mode_count; ++m) {
            const auto mode = static_cast<M>(m);
            // The cells of QueryObject stay Unsupported. They are not consulted, because
            // validation answers for this mode before it looks at the table.
            if (mode == M::QueryObject) continue;
            set(mode, {K::CheckValue, K::AlwaysSensitive, K::Local, K::NeverExtractable},
                Outcome::ReadOnly);
            set(mode, {K::Id, K::Label, K::Destroyable, K::Modifiable, K::Token, K::Trusted},
                Outcome::Accepted);
            set(mode, {K::KeyType, K::ObjectClass}, Outcome::Check);
        }
        // The rows come after the shared rules, so a row could override a shared kind for its
        // mode.
        for (const auto& row : mode_rows()) {
            set(row.mode, row.accepted, Outcome::Accepted);
            set(row.mode, row.must_be_false, Outcome::MustBeFalse);
            set(row.mode, row.must_be_true, Outcome::MustBeTrue);
            set(row.mode, row.checked, Outcome::Check);
        }
        return t;
    }();
    return table;
}

// Both arguments index fixed arrays without a bounds check, so they must be real enumerators.
Outcome outcome(M mode, K kind) {
    return outcome_table()[static_cast<std::size_t>(mode)][static_cast<std::size_t>(kind)];
}

// Numeric attributes may be stored in three widths. Each is widened to 64 bits so that range
// checks need a single form, and a value of any other type gives an empty result.
std::optional<std::uint64_t> number_of(const Attribute& attribute) {
    if (const auto* v = attribute.get<std::uint8_t>()) return *v;
    if (const auto* v = attribute.get<std::uint32_t>()) return *v;
    if (const auto* v = attribute.get<std::uint64_t>()) return *v;
    return std::nullopt;
}

// An empty reason becomes an empty ErrorString, so checks without a text of their own can leave
// the argument out.
AttributeValidationError invalid(const Attribute& attribute, std::string reason = {}) {
    return AttributeValidationError::invalid_value(
        reason.empty() ? ErrorString() : ErrorString(std::move(reason)), attribute);
}

// The key type a symmetric mode stands for.
std::optional<KeyType> mode_key_type(M mode) {
    // Also covers the EC, RSA and ML-DSA modes, for which the key type check needs an expected
    // value as well. Only QueryObject has none.
    switch (mode) {
        case M::DeriveAesKey:
        case M::ImportAesKey:
        case M::UnwrapAesKey:
        case M::GenerateAesKey:
            return KeyType::Aes;
        case M::DeriveDes3Key:
        case M::ImportTripleDesKey:
        case M::UnwrapTripleDesKey:
        case M::GenerateTripleDesKey:
            return KeyType::Des3;
        case M::DeriveGenericSecretKey:
        case M::ImportGenericSecretKey:
        case M::UnwrapGenericSecretKey:
        case M::GenerateGenericSecretKey:
            return KeyType::GenericSecret;
        case M::GenerateEcPrivateKey:
        case M::GenerateEcPublicKey:
        case M::ImportEcPrivateKey:
        case M::ImportEcPublicKey:
        case M::UnwrapEcPrivateKey:
            return KeyType::Ec;
        case M::GenerateRsaPrivateKey:
        case M::GenerateRsaPublicKey:
        case M::ImportRsaPrivateKey:
        case M::ImportRsaPublicKey:
        case M::UnwrapRsaPrivateKey:
            return KeyType::Rsa;
        case M::GenerateMlDsaPrivateKey:
        case M::GenerateMlDsaPublicKey:
            return KeyType::MlDsa;
        case M::QueryObject:
            break;
    }
    return std::nullopt;
}

// Lists the public and private modes and treats the rest as secret keys. A new asymmetric mode has
// to be added here, or its templates would be expected to carry the SecretKey class.
ObjectClass mode_class(M mode) {
    switch (mode) {
        case M::GenerateEcPublicKey:
        case M::GenerateRsaPublicKey:
        case M::GenerateMlDsaPublicKey:
        case M::ImportEcPublicKey:
        case M::ImportRsaPublicKey:
            return ObjectClass::PublicKey;
        case M::GenerateEcPrivateKey:
        case M::GenerateRsaPrivateKey:
        case M::GenerateMlDsaPrivateKey:
        case M::ImportEcPrivateKey:
        case M::ImportRsaPrivateKey:
        case M::UnwrapEcPrivateKey:
        case M::UnwrapRsaPrivateKey:
            return ObjectClass::PrivateKey;
        default:
            return ObjectClass::SecretKey;
    }
}

// The reasons of a wrong key type and class, by mode; "{0}" the value found, "{1}" the mode's
// own key type.
struct Reasons {
    // Formatted with two arguments, so it may use both placeholders.
    std::string_view key_type;
    // Formatted with one argument, so it may use only the first placeholder.
    std::string_view object_class;
};

// Returns views of string literals, which live as long as the program, so the result can be passed
// around freely.
Reasons reasons(M mode) {
    switch (mode) {
        case M::DeriveAesKey:
        case M::DeriveDes3Key:
        case M::DeriveGenericSecretKey:
            // The numbered placeholders let this text put the mode's own type before the type
            // found, although the arguments come in the opposite order.
            return {"Key Type ({1}) is inconsistent with deriving {0} key.",
                    "Object Class ({0}) is inconsistent with deriving symmetric key."};
        case M::GenerateEcPrivateKey:
            return {"Key Type ({0}) is inconsistent with generating EC private key",
                    "Object Class ({0}) is inconsistent with generating EC private key"};
        case M::GenerateEcPublicKey:
            return {"Key Type ({0}) is inconsistent with generating EC public key",
                    "Object Class ({0}) is inconsistent with generating EC public key"};
        case M::GenerateRsaPrivateKey:
            return {"Key Type ({0}) is inconsistent with generating RSA private key.",
                    "Object Class ({0}) is inconsistent with generating RSA private key."};
        case M::GenerateRsaPublicKey:
            return {"Key Type ({0}) is inconsistent with generating RSA public key",
                    "Object Class ({0}) is inconsistent with generating RSA public key"};
        case M::GenerateMlDsaPrivateKey:
            return {"Key Type ({0}) is inconsistent with generating ML-DSA private key.",
                    "Object Class ({0}) is inconsistent with generating ML-DSA private key."};
        case M::GenerateMlDsaPublicKey:
            return {"Key Type ({0}) is inconsistent with generating ML-DSA public key",
                    "Object Class ({0}) is inconsistent with generating ML-DSA public key"};
        case M::GenerateTripleDesKey:
            return {"Key Type ({0}) is not supported for 3DES key generation.",
                    "Object Class ({0}) is inconsistent with generating symmetric key."};
        case M::GenerateAesKey:
            return {"Key Type ({0}) is not supported for AES key generation.",
                    "Object Class ({0}) is inconsistent with generating symmetric key."};
        case M::GenerateGenericSecretKey:
            return {"Key Type ({0}) is not supported for Generic Secret key generation.",
                    "Object Class ({0}) is inconsistent with generating symmetric key."};
        case M::ImportAesKey:
        case M::ImportTripleDesKey:
        case M::ImportGenericSecretKey:
            return {"Key Type ({1}) is inconsistent with importing {0} key.",
                    "Object Class ({0}) is inconsistent with importing symmetric key."};
        case M::ImportEcPrivateKey:
            return {"Key Type ({0}) is inconsistent with importing EC private key",
                    "Object Class ({0}) is inconsistent with importing EC private key"};
        case M::ImportEcPublicKey:
            return {"Key Type ({0}) is inconsistent with importing EC public key",
                    "Object Class ({0}) is inconsistent with importing EC public key"};
        case M::ImportRsaPrivateKey:
            return {"Key Type ({0}) is inconsistent with importing RSA private key",
                    "Object Class ({0}) is inconsistent with importing RSA private key"};
        case M::ImportRsaPublicKey:
            return {"Key Type ({0}) is inconsistent with importing RSA public key",
                    "Object Class ({0}) is inconsistent with importing RSA public key"};
        case M::UnwrapAesKey:
        case M::UnwrapTripleDesKey:
        case M::UnwrapGenericSecretKey:
            return {"Key Type ({1}) is inconsistent with unwrapping {0} key.",
                    "Object Class ({0}) is inconsistent with unwrapping symmetric key."};
        case M::UnwrapEcPrivateKey:
            return {"Key Type ({0}) is inconsistent with unwrapping EC private key",
                    "Object Class ({0}) is inconsistent with unwrapping EC private key"};
        case M::UnwrapRsaPrivateKey:
            return {"{0} is invalid for unwrapping RSA private key.",
                    "{0} is invalid for unwrapping RSA private key."};
        case M::QueryObject:
            break;
    }
    // Only QueryObject gets here, and its attributes never reach the checks that use these texts.
    return {};
}

constexpr std::array<std::uint8_t, 10> kPrime192v1 = {0x06, 0x08, 0x2A, 0x86, 0x48,
                                                      0xCE, 0x3D, 0x03, 0x01, 0x01};

// Called for the kinds the table marks as Check. The same kind may be checked in one mode and
// merely accepted in another: PublicExponent is examined when an RSA public key is generated, but
// not when one is imported.
std::expected<void, AttributeValidationError> check_value(M mode, const Attribute& attribute) {
    switch (attribute.kind()) {
        case K::KeyType: {
            const auto* found = attribute.get<KeyType>();
            const auto wanted = mode_key_type(mode);
            // The stored value must really be a KeyType and must equal the mode's own. A value of
            // another type falls through and is named Unknown in the message.
            if (found && wanted && *found == *wanted) return {};
            const auto found_name =
                found ? kestrion_core::objects::key_type::display_name(*found) : "Unknown";
            const auto wanted_name =
                wanted ? kestrion_core::objects::key_type::display_name(*wanted) : "Unknown";
            // The symmetric derive, import and unwrap reasons name the mode's own type first.
            return std::unexpected(invalid(
                attribute,
                fmt::format(fmt::runtime(reasons(mode).key_type), found_name, wanted_name)));
        }
        case K::ObjectClass: {
            const auto* found = attribute.get<ObjectClass>();
            // There is no empty case for the expected class, since mode_class gives an answer for
            // every mode.
            if (found && *found == mode_class(mode)) return {};
            const auto name =
                found ? kestrion_core::objects::object_class::display_name(*found) : "Unknown";
            // The text is chosen at run time, so fmt can't check it during compilation. A
            // placeholder without an argument would throw here.
            return std::unexpected(
                invalid(attribute, fmt::format(fmt::runtime(reasons(mode).object_class), name)));
        }
        case K::Size: {
            // A value that is not a number is read as 0, and the modes with a size rule below then
            // refuse it.
            const std::uint64_t size = number_of(attribute).value_or(0);
            // The size is in bytes, as the messages say. Modes without a case, such as
            // DeriveAesKey, accept the attribute here with whatever size it has.
            switch (mode) {
                case M::DeriveDes3Key:
                    // The derive and generate modes share the rule of 24 bytes but word the
                    // refusal differently, so they stay separate cases.
                    if (size == 24) return {};
                    return std::unexpected(invalid(
                        attribute, fmt::format("Expected key size for DES3 key to be {}, found {}",
                                               24, size)));
                case M::GenerateTripleDesKey:
                    if (size == 24) return {};
                    return std::unexpected(invalid(
                        attribute,
                        fmt::format("Invalid key size: {} bytes. 3DES keys must have length: {} "
                                    "bytes",
                                    size, 24)));
                case M::GenerateAesKey:
                    // These are AES-128, AES-192 and AES-256 in bytes. A caller who passes a
                    // length in bits, such as 256, is refused.
                    if (size == 16 || size == 24 || size == 32) return {};
                    return std::unexpected(invalid(
                        attribute, fmt::format("Invalid key size: {} bytes. Valid AES key sizes in "
                                               "bytes are [16, 24, 32]",
                                               size)));
                case M::GenerateGenericSecretKey:
                    // Both ends are included: 1 and 800 pass, 0 and 801 do not.
                    if (size >= 1 && size <= 800) return {};
                    return std::unexpected(
                        invalid(attribute, fmt::format("Invalid key size: {} bytes. Valid Generic "
                                                       "Secret key sizes are greater than or equal "
                                                       "to {} bytes and less than or equal to {} "
                                                       "bytes",
                                                       size, 1, 800)));
                default:
                    return {};
            }
        }
        case K::SecurityLevel: {
            const auto level = number_of(attribute).value_or(0);
            // The ML-DSA parameter sets are those for levels 2, 3 and 5, so 4 is refused although
            // it lies inside the range. A value that isn't a number becomes 0 and fails too.
            if (level == 2 || level == 3 || level == 5) return {};
            return std::unexpected(invalid(attribute));
        }
        case K::ModulusBits: {
            const auto bits = number_of(attribute).value_or(0);
            // The size is in bits and has to be a multiple of 256 between 2048 and 4096. So 2048,
            // 2304 and 4096 pass, while 2100 fails on the remainder and 4352 on the upper bound.
            if (bits >= 2048 && bits <= 4096 && bits % 256 == 0) return {};
            return std::unexpected(invalid(attribute));
        }
        case K::PublicExponent: {
            const auto* value = attribute.get<BigEndianUnsignedBigInteger>();
            // Only the type and a nonempty value are required here. Whether the exponent is usable
            // is not judged.
            if (value && !value->bytes().empty()) return {};
            return std::unexpected(invalid(attribute));
        }
        case K::EcParams: {
            const auto* bytes = attribute.get<kestrion_core::Bytes>();
            // The whole byte string has to match for the refusal. Parameters of other curves pass
            // this check, so the list of supported curves is not kept here.
            if (bytes && std::ranges::equal(*bytes, kPrime192v1))
                return std::unexpected(invalid(attribute, "Prime192v1 curve is not supported."));
            return {};
        }
        default:
            return {};
    }
}

bool is_kind(const Attribute& attribute, K kind) {
    return attribute.kind() == kind;
}

// The map holds what the template has accepted so far. The test looks at the kind alone, so giving
// the same attribute again with the same value is still a duplicate.
std::expected<void, AttributeValidationError> check_duplicate(const Attribute& attribute,
                                                              const AttributeMap& template_) {
    if (template_.contains(attribute.kind()))
        return std::unexpected(AttributeValidationError(V::Duplicate, attribute));
    KLOG_TRACE("Checked duplicate for attribute {}", attribute.debug());
    return {};
}

}  // namespace

// The mode indexes the array directly, so a number cast to OperationMode must lie below
// operation_mode_count.
std::string_view display_name(OperationMode mode) noexcept {
    return mode_names[static_cast<std::size_t>(mode)];
}

std::optional<KeyCreationKind> key_creation_kind(OperationMode mode) noexcept {
    const auto value = static_cast<std::uint8_t>(mode);
    // Relies on the numeric order of the modes: the three derive modes come first, followed by the
    // nine generate modes with values 3 to 11. Inserting a mode among them means adjusting both
    // limits.
    if (value <= 2) return KeyCreationKind::Derived;
    if (value <= 11) return KeyCreationKind::Generated;
    if (mode == M::QueryObject) return std::nullopt;
    // Import modes end up here together with the unwrap modes, so an imported key is classed as
    // unwrapped.
    return KeyCreationKind::Unwrapped;
}

void wipe_secret_value(Attribute& attribute) noexcept {
    // Only kinds marked secret in the attribute table are overwritten; labels, flags and other
    // public values keep their content.
    if (!kestrion_core::objects::attributes::kind_info(attribute.kind()).secret) return;
    // The attribute owns its bytes; they are overwritten in place, never reallocated.
    if (const auto* bytes = attribute.get<kestrion_core::Bytes>(); bytes && !bytes->empty()) {
        // OPENSSL_cleanse is used because a plain memset of memory that is about to be freed may
        // be removed by the optimizer. The const is cast away because get() gives read-only
        // access.
        OPENSSL_cleanse(const_cast<std::uint8_t*>(bytes->data()), bytes->size());
    } else if (const auto* number = attribute.get<BigEndianUnsignedBigInteger>();
               number && !number->bytes().empty()) {
        OPENSSL_cleanse(const_cast<std::uint8_t*>(number->bytes().data()), number->bytes().size());
    }
}

void wipe_secret_values(AttributeMap& attributes) noexcept {
    // The entries stay in the map with their kinds and lengths, and only the secret bytes are
    // overwritten. The attributes should not be used as key material afterwards.
    for (auto& [kind, attribute] : attributes) wipe_secret_value(attribute);
}

void wipe_secret_values(std::vector<Attribute>& attributes) noexcept {
    for (auto& attribute : attributes) wipe_secret_value(attribute);
}

// The kind is stored next to the message text, so code can react to the missing attribute without
// parsing its name.
AttributeSetValidationError::AttributeSetValidationError(Kind kind)
    : TableError(Variant::Missing, {kestrion_core::plain_field(std::string(
                                       kestrion_core::objects::attributes::kind_name(kind)))}),
      kind_(kind) {}

// For a default that can't be worked out because the attribute it depends on is absent from the
// template.
EnsureDefaultAttributesError EnsureDefaultAttributesError::missing(Kind kind) {
    return EnsureDefaultAttributesError(Variant::MissingAttribute,
                                        {kestrion_core::plain_field(std::string(
                                            kestrion_core::objects::attributes::kind_name(kind)))});
}

// For a default that could not be produced or was refused when it was added. The underlying error
// is kept inside and can be read back through add_error.
EnsureDefaultAttributesError EnsureDefaultAttributesError::default_not_added(
    AddAttributeError error) {
    return EnsureDefaultAttributesError(Variant::DefaultNotAdded, std::move(error));
}

const AddAttributeError* EnsureDefaultAttributesError::add_error() const {
    return embedded<AddAttributeError>();
}

namespace operation_mode {

// Tests one attribute against the mode and the attributes accepted before it. Nothing is stored
// here, so the caller has to add the attribute after success for the next duplicate test to see
// it.
std::expected<void, AttributeValidationError> validate_attribute(OperationMode mode,
                                                                 const Attribute& attribute,
                                                                 const AttributeMap& template_) {
    // Duplicates are tested first, so a repeated attribute is reported as Duplicate even if its
    // new value would also be invalid.
    if (auto duplicate = check_duplicate(attribute, template_); !duplicate) return duplicate;
    // A query works by exclusion: apart from these four kinds anything may be searched for,
    // including attributes that are read-only during key creation.
    if (mode == M::QueryObject) {
        if (is_kind(attribute, K::WrapTemplate) || is_kind(attribute, K::UnwrapTemplate) ||
            is_kind(attribute, K::ManageKeyQuorumValue) || is_kind(attribute, K::UseKeyQuorumValue))
            return std::unexpected(AttributeValidationError(V::Unsupported, attribute));
        return {};
    }
    switch (outcome(mode, attribute.kind())) {
        case Outcome::Accepted:
            return {};
        case Outcome::Unsupported:
            return std::unexpected(AttributeValidationError(V::Unsupported, attribute));
        case Outcome::ReadOnly:
            return std::unexpected(AttributeValidationError(V::ReadOnly, attribute));
        case Outcome::MustBeFalse:
        case Outcome::MustBeTrue: {
            // The pointer is null if the attribute holds something other than a bool. That is
            // refused in the same way as the wrong value.
            const auto* value = attribute.get<bool>();
            const bool wanted = outcome(mode, attribute.kind()) == Outcome::MustBeTrue;
            if (value && *value == wanted) return {};
            return std::unexpected(invalid(attribute));
        }
        case Outcome::Check:
            return check_value(mode, attribute);
    }
    return {};
}

// Checks presence only, since the values were examined when the attributes were added. It reports
// the first missing kind in list order: an RSA public key template with neither attribute names
// ModulusBits, not PublicExponent.
std::expected<void, AttributeSetValidationError> validate_attribute_set(
    OperationMode mode, const AttributeMap& template_) {
    std::vector<K> required;
    switch (mode) {
        case M::DeriveAesKey:
        case M::DeriveGenericSecretKey:
        case M::GenerateAesKey:
        case M::GenerateGenericSecretKey:
            required = {K::Size};
            break;
        case M::GenerateEcPublicKey:
            required = {K::EcParams};
            break;
        case M::GenerateRsaPublicKey:
            required = {K::ModulusBits, K::PublicExponent};
            break;
        // Each half of an ML-DSA pair must state the level in its own template, unlike RSA and EC,
        // where only the public template has required attributes.
        case M::GenerateMlDsaPrivateKey:
        case M::GenerateMlDsaPublicKey:
            required = {K::SecurityLevel};
            break;
        case M::ImportAesKey:
        case M::ImportGenericSecretKey:
        case M::ImportTripleDesKey:
            required = {K::Value};
            break;
        case M::ImportEcPrivateKey:
            required = {K::EcParams, K::Value};
            break;
        case M::ImportEcPublicKey:
            required = {K::EcParams, K::EcPoint};
            break;
        // The primes, exponents and coefficient are accepted for this mode but not demanded, so a
        // key may be imported with these three numbers alone.
        case M::ImportRsaPrivateKey:
            required = {K::PublicExponent, K::Modulus, K::PrivateExponent};
            break;
        case M::ImportRsaPublicKey:
            required = {K::Modulus, K::PublicExponent};
            break;
        // The other modes need nothing from the caller. GenerateTripleDesKey is one of them,
        // because its size is added as a default.
        default:
            return {};
    }
    for (K kind : required) {
        if (!template_.contains(kind)) return std::unexpected(AttributeSetValidationError(kind));
    }
    return {};
}

// AES and 3DES modes, and queries, may carry either template. An RSA private key takes only the
// unwrap template and an RSA public key only the wrap template. EC, ML-DSA and generic secret keys
// take neither.
bool allows_sub_template(OperationMode mode, SubTemplateAttribute kind) noexcept {
    switch (mode) {
        case M::DeriveAesKey:
        case M::DeriveDes3Key:
        case M::GenerateTripleDesKey:
        case M::GenerateAesKey:
        case M::ImportAesKey:
        case M::ImportTripleDesKey:
        case M::QueryObject:
        case M::UnwrapAesKey:
        case M::UnwrapTripleDesKey:
            return true;
        case M::GenerateRsaPrivateKey:
        case M::ImportRsaPrivateKey:
        case M::UnwrapRsaPrivateKey:
            return kind == SubTemplateAttribute::UnwrapTemplate;
        case M::GenerateRsaPublicKey:
        case M::ImportRsaPublicKey:
            return kind == SubTemplateAttribute::WrapTemplate;
        default:
            return false;
    }
}

// Checks an attribute inside a wrap or unwrap template. The mode only decides whether the template
// is allowed at all; the accepted kinds are then the same for each mode, with Extractable
// depending on the template kind.
std::expected<void, AttributeValidationError> validate_sub_template_attribute(
    OperationMode mode, const Attribute& attribute, SubTemplateAttribute kind,
    const AttributeMap& sub_template) {
    if (auto duplicate = check_duplicate(attribute, sub_template); !duplicate) return duplicate;
    const auto unsupported = [&] {
        return std::unexpected(AttributeValidationError(V::Unsupported, attribute));
    };
    // Repeats the test made when the sub-template was opened, so the rule also holds for callers
    // that use this function directly.
    if (!allows_sub_template(mode, kind)) return unsupported();
    switch (attribute.kind()) {
        // For these kinds the value is not examined, so a size or modulus that the main template
        // would refuse is accepted here.
        case K::SecurityLevel:
        case K::ModulusBits:
        case K::Size:
        case K::Decrypt:
        case K::Derive:
        case K::Destroyable:
        case K::Encrypt:
        case K::Modifiable:
        case K::Private:
        case K::Sensitive:
        case K::Sign:
        case K::Token:
        case K::Unwrap:
        case K::Verify:
        case K::Wrap:
        case K::WrapWithTrusted:
        case K::ManageKeyQuorumValue:
        case K::UseKeyQuorumValue:
            return {};
        // Accepted in an unwrap template only; in a wrap template the same attribute counts as
        // unsupported.
        case K::Extractable:
            if (kind == SubTemplateAttribute::UnwrapTemplate) return {};
            return unsupported();
        case K::ObjectClass: {
            const auto* object_class = attribute.get<ObjectClass>();
            // A sub-template describes secret or private keys, so the public class is refused, as
            // is a value that isn't an object class.
            if (!object_class || *object_class == ObjectClass::PublicKey)
                return std::unexpected(invalid(attribute));
            // The class and the type can arrive in either order. Whichever comes second checks the
            // pair, so this branch and the one for KeyType must keep applying the same rule.
            if (auto found = sub_template.find(K::KeyType); found != sub_template.end()) {
                const auto* key_type = found->second.get<KeyType>();
                if (!kestrion_core::objects::object_class::is_valid_key_type(
                        *object_class, key_type ? std::optional<KeyType>(*key_type) : std::nullopt))
                    return std::unexpected(invalid(attribute));
            }
            return {};
        }
        case K::KeyType: {
            const auto* key_type = attribute.get<KeyType>();
            // Without a class there is nothing to compare yet, and the pair is checked when the
            // class is added.
            if (auto found = sub_template.find(K::ObjectClass); found != sub_template.end()) {
                const auto* object_class = found->second.get<ObjectClass>();
                if (!key_type || !object_class ||
                    !kestrion_core::objects::object_class::is_valid_key_type(*object_class,
                                                                             *key_type))
                    return std::unexpected(invalid(attribute));
            }
            return {};
        }
        default:
            return unsupported();
    }
}

// Only proposes the defaults. The caller adds those whose kind is not yet set, so a value given by
// the user takes precedence.
std::expected<std::vector<Attribute>, EnsureDefaultAttributesError> get_default_attributes(
    OperationMode mode, const AttributeMap& template_) {
    const auto key_type = [](KeyType type) { return Attribute(K::KeyType, type); };
    const auto object_class = [](ObjectClass c) { return Attribute(K::ObjectClass, c); };
    // Without a Token attribute from the caller, a new key is a session key.
    const Attribute token(K::Token, false);
    // Derivation is off unless the caller asks for it. This is also the value that RSA private key
    // imports insist on.
    const Attribute derive(K::Derive, false);
    switch (mode) {
        case M::DeriveAesKey:
        case M::DeriveDes3Key:
        case M::DeriveGenericSecretKey:
            // The dereference relies on mode_key_type having a case for each of these modes.
            return std::vector<Attribute>{key_type(*mode_key_type(mode)),
                                          object_class(ObjectClass::SecretKey), token, derive};
        case M::GenerateAesKey:
        case M::ImportAesKey:
        case M::UnwrapAesKey:
        case M::GenerateGenericSecretKey:
        case M::ImportGenericSecretKey:
        case M::UnwrapGenericSecretKey:
        case M::ImportTripleDesKey:
        case M::UnwrapTripleDesKey:
            return std::vector<Attribute>{derive, object_class(ObjectClass::SecretKey),
                                          key_type(*mode_key_type(mode)), token};
        // Differs from the group above by the size: 24 bytes is the only length this mode accepts,
        // so the caller doesn't have to give it.
        case M::GenerateTripleDesKey:
            return std::vector<Attribute>{derive, object_class(ObjectClass::SecretKey),
                                          key_type(KeyType::Des3), Attribute::number(K::Size, 24),
                                          token};
        case M::ImportEcPrivateKey:
        case M::UnwrapEcPrivateKey:
            return std::vector<Attribute>{key_type(KeyType::Ec),
                                          object_class(ObjectClass::PrivateKey), token, derive};
        case M::ImportRsaPrivateKey:
        case M::UnwrapRsaPrivateKey:
            return std::vector<Attribute>{key_type(KeyType::Rsa),
                                          object_class(ObjectClass::PrivateKey), token, derive};
        case M::ImportEcPublicKey:
            return std::vector<Attribute>{key_type(KeyType::Ec),
                                          object_class(ObjectClass::PublicKey), token, derive};
        case M::ImportRsaPublicKey: {
            const auto modulus = template_.find(K::Modulus);
            // The bit length can only be derived from the modulus, so a template without one fails
            // here and gets no partial set of defaults.
            if (modulus == template_.end())
                return std::unexpected(EnsureDefaultAttributesError::missing(K::Modulus));
            const auto* value = modulus->second.get<BigEndianUnsignedBigInteger>();
            // Counts the stored bytes as they are, so a leading zero byte would add eight bits to
            // the result. A value of the wrong type gives a length of 0.
            const std::uint64_t length = value ? value->bytes().size() : 0;
            // At 2^29 bytes the bit count reaches 2^32 and no longer fits into 32 bits, so that
            // length and longer ones are refused before the multiplication.
            if (length >= (std::uint64_t{1} << 29)) {
                return std::unexpected(EnsureDefaultAttributesError::default_not_added(
                    AddAttributeError::invalid_attribute_value(
                        modulus->second,
                        ErrorString(
                            fmt::format("Modulus length {} conversion to bits failed.", length)))));
            }
            // A modulus of 256 bytes gives ModulusBits 2048.
            return std::vector<Attribute>{key_type(KeyType::Rsa),
                                          object_class(ObjectClass::PublicKey), token, derive,
                                          Attribute::number(K::ModulusBits, 8 * length)};
        }
        // The EC, RSA and ML-DSA generation modes and QueryObject get no defaults, so their
        // templates stay as the caller filled them.
        default:
            return std::vector<Attribute>{};
    }
}

// Symmetric types pair only with the secret class, asymmetric ones only with the public or private
// class. Any other combination, such as an AES public key, gives an empty result, which the
// builder reports as an unsupported template.
std::optional<OperationMode> key_generation_mode(KeyType key_type, ObjectClass object_class) {
    using C = ObjectClass;
    switch (key_type) {
        case KeyType::Aes:
            if (object_class == C::SecretKey) return M::GenerateAesKey;
            break;
        case KeyType::Des3:
            if (object_class == C::SecretKey) return M::GenerateTripleDesKey;
            break;
        case KeyType::GenericSecret:
            if (object_class == C::SecretKey) return M::GenerateGenericSecretKey;
            break;
        case KeyType::Ec:
            if (object_class == C::PublicKey) return M::GenerateEcPublicKey;
            if (object_class == C::PrivateKey) return M::GenerateEcPrivateKey;
            break;
        case KeyType::MlDsa:
            if (object_class == C::PublicKey) return M::GenerateMlDsaPublicKey;
            if (object_class == C::PrivateKey) return M::GenerateMlDsaPrivateKey;
            break;
        case KeyType::Rsa:
            if (object_class == C::PublicKey) return M::GenerateRsaPublicKey;
            if (object_class == C::PrivateKey) return M::GenerateRsaPrivateKey;
            break;
    }
    return std::nullopt;
}

}  // namespace operation_mode

// ---------------------------------------------------------------- the template builder

namespace {

constexpr std::string_view builder_target =
    "kestrion_provider::orvo::session::key_management::provider_attribute_template_builder::"
    "add_attribute";

// Translates an internal validation error into the one the public interface uses. The attribute is
// handed on except for duplicates, whose error carries nothing.
AddAttributeError to_add_attribute_error(AttributeValidationError error) {
    switch (error.variant()) {
        case V::ReadOnly:
            return AddAttributeError::attribute_read_only(error.attribute());
        case V::InvalidValue:
            return AddAttributeError::invalid_attribute_value(error.attribute(), error.reason());
        case V::Duplicate:
            return AddAttributeError::duplicate_attribute();
        // The only case that logs. The block gives the local log_target a scope of its own.
        case V::Unsupported: {
            constexpr std::string_view log_target = builder_target;
            KLOG_ERROR("{}", error.message());
            return AddAttributeError::unsupported_attribute(error.attribute());
        }
    }
    // Satisfies the compiler after a switch that already handles each variant.
    return AddAttributeError::duplicate_attribute();
}

}  // namespace

// The attribute is taken by value, so the builder owns this copy and may wipe it on refusal or
// move it into the store on success.
std::expected<void, AddAttributeError> SubTemplateBuilder::add_attribute(Attribute attribute) {
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::provider_attribute_template_builder::"
        "add_sub_template::sub_template_builder";
    KLOG_TRACE("Validating {}", attribute.display());
    if (auto valid =
            operation_mode::validate_sub_template_attribute(mode_, attribute, kind_, added_);
        !valid) {
        // A refused attribute is not stored, so any secret value in this copy is overwritten
        // before it is destroyed.
        wipe_secret_value(attribute);
        return std::unexpected(to_add_attribute_error(std::move(valid.error())));
    }
    KLOG_TRACE("Validation for {} succeeded", attribute.display());
    // The kind is read before the move, because the evaluation order of the arguments to emplace
    // is not fixed and the attribute might already be empty.
    const Kind kind = attribute.kind();
    added_.emplace(kind, std::move(attribute));
    return {};
}

// Hands over the attributes in the iteration order of the map, not in the order they were added,
// and leaves the builder empty for reuse.
std::vector<Attribute> SubTemplateBuilder::take() {
    std::vector<Attribute> out;
    for (auto& [kind, attribute] : added_) out.push_back(std::move(attribute));
    added_.clear();
    return out;
}

std::expected<ProviderAttributeTemplateBuilder,
              kestrion_core::session::key_pair_management::AddAttributeTemplateError>
ProviderAttributeTemplateBuilder::new_key_generation(KeyType key_type, ObjectClass object_class) {
    // The pair of type and class settles the mode once, at construction. All later validation of
    // this template depends on it.
    auto mode = operation_mode::key_generation_mode(key_type, object_class);
    if (!mode)
        return std::unexpected(
            kestrion_core::session::key_pair_management::AddAttributeTemplateError::
                unsupported_template(key_type, object_class));
    return ProviderAttributeTemplateBuilder(*mode);
}

std::expected<void, AddAttributeError> ProviderAttributeTemplateBuilder::add_attribute(
    Attribute attribute) {
    constexpr std::string_view log_target = builder_target;
    KLOG_TRACE("Validating {}", attribute.display());
    // The accepted attributes are passed in as the template, so the duplicate test sees each
    // earlier call. On failure the store is unchanged and the caller may go on with other
    // attributes.
    if (auto valid = operation_mode::validate_attribute(mode_, attribute, attributes_); !valid) {
        // The error is converted before the wipe, so the conversion still sees the attribute as
        // the caller gave it.
        auto error = to_add_attribute_error(std::move(valid.error()));
        wipe_secret_value(attribute);
        return std::unexpected(std::move(error));
    }
    KLOG_TRACE("Validation for {} succeeded", attribute.display());
    const Kind kind = attribute.kind();
    attributes_.emplace(kind, std::move(attribute));
    return {};
}

std::expected<AddAttribute*, AddSubTemplateError>
ProviderAttributeTemplateBuilder::add_sub_template(SubTemplateAttribute kind) {
    // Each template kind can be opened once. A second request is an error and does not return the
    // builder that already exists.
    if (sub_templates_.contains(kind))
        return std::unexpected(
            AddSubTemplateError(AddSubTemplateError::Variant::AlreadyAdded, kind));
    {
        constexpr std::string_view log_target =
            "kestrion_provider::orvo::session::key_management::provider_key_builder::"
            "operation_mode::validate_sub_template";
        KLOG_TRACE("Checked duplicate for sub template attribute {}",
                   kestrion_core::objects::display_name(kind));
    }
    // The mode is tested before the builder is created, so a refused kind leaves no empty entry
    // that would later be taken for a given template.
    if (!operation_mode::allows_sub_template(mode_, kind))
        return std::unexpected(AddSubTemplateError(AddSubTemplateError::Variant::NotAllowed, kind));
    auto [inserted, _] = sub_templates_.emplace(kind, SubTemplateBuilder(mode_, kind));
    constexpr std::string_view log_target =
        "kestrion_provider::orvo::session::key_management::provider_attribute_template_builder::"
        "add_sub_template";
    KLOG_TRACE("Created and returning sub template builder for attribute {}",
               kestrion_core::objects::display_name(kind));
    // The pointer leads into the map entry, which this object still owns. It must not be used
    // after take_sub_templates, which clears the map, or after this builder is gone.
    return &inserted->second;
}

std::expected<void, EnsureDefaultAttributesError>
ProviderAttributeTemplateBuilder::ensure_default_attributes() {
    // The complete list is worked out before anything is added, so a missing modulus is reported
    // with the template still unchanged.
    auto defaults = operation_mode::get_default_attributes(mode_, attributes_);
    if (!defaults) return std::unexpected(std::move(defaults.error()));
    // Stops at the first default that can't be added. Defaults added before it stay in the
    // template, so after a failure the builder should be dropped.
    for (auto& attribute : *defaults) {
        if (auto added = add_attribute_if_not_set(std::move(attribute)); !added)
            return std::unexpected(
                EnsureDefaultAttributesError::default_not_added(std::move(added.error())));
    }
    return {};
}

AttributeMap ProviderAttributeTemplateBuilder::take_attributes() {
    AttributeMap out = std::move(attributes_);
    // A moved-from map is valid but its content is unspecified, so clearing it makes sure that the
    // builder really starts empty.
    attributes_.clear();
    return out;
}

SubTemplateMap ProviderAttributeTemplateBuilder::take_sub_templates() {
    SubTemplateMap out;
    // Each nested builder is emptied through its own take(). A template that was opened but never
    // filled still appears, with an empty list.
    for (auto& [kind, builder] : sub_templates_) out.emplace(kind, builder.take());
    sub_templates_.clear();
    return out;
}

// Lists the attributes already accepted, including those of nested templates, in the iteration
// order of the maps. What is printed for a value is decided by the attribute's own debug().
std::string ProviderAttributeTemplateBuilder::debug() const {
    std::vector<std::string> attributes;
    for (const auto& [kind, attribute] : attributes_) attributes.push_back(attribute.debug());
    std::vector<std::string> nested;
    for (const auto& [kind, builder] : sub_templates_) {
        std::vector<std::string> inner;
        for (const auto& [k, attribute] : builder.attributes()) inner.push_back(attribute.debug());
        nested.push_back(fmt::format("{}: [{}]", kestrion_core::objects::display_name(kind),
                                     fmt::join(inner, ", ")));
    }
    // Doubled braces are how fmt prints a single literal brace.
    return fmt::format(
        "ProviderAttributeTemplateBuilder {{ operation_mode: {}, attributes_store: [{}], "
        "sub_template_builders: [{}] }}",
        display_name(mode_), fmt::join(attributes, ", "), fmt::join(nested, ", "));
}

}  // namespace provider_orvo::session::key_management::key_creation
