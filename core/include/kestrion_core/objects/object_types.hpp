// The small enumerations of the object model.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrion_core::objects::key_type {

enum class KeyType : std::uint8_t {
    Aes = 0,
    Des3 = 1,
    Ec = 2,
    GenericSecret = 3,
    MlDsa = 4,
    Rsa = 5
};

// "Aes", "Des3", "Ec", "GenericSecret", "MlDsa", "Rsa" (display and debug form).
std::string_view display_name(KeyType value) noexcept;
// The HSM's key-type number (PKCS#11 numbers, 49 for ML-DSA).
std::uint32_t hsm_number(KeyType value) noexcept;
std::optional<KeyType> from_hsm_number(std::uint64_t number) noexcept;

}  // namespace kestrion_core::objects::key_type

namespace kestrion_core::objects::object_class {

using key_type::KeyType;

enum class ObjectClass : std::uint8_t {
    SecretKey = 0,
    PublicKey = 1,
    PrivateKey = 2,
    Certificate = 3
};

// "SecretKey", "PublicKey", "PrivateKey", "Certificate".
std::string_view display_name(ObjectClass value) noexcept;
// The HSM's class number; Certificate has none.
std::optional<std::uint32_t> hsm_number(ObjectClass value) noexcept;
std::optional<ObjectClass> from_hsm_number(std::uint64_t number) noexcept;

// Whether a key type fits the class: Ec, MlDsa and Rsa only with PublicKey and PrivateKey; Aes,
// Des3 and GenericSecret only with SecretKey; Certificate only without a key type.
bool is_valid_key_type(ObjectClass object_class, std::optional<KeyType> key_type) noexcept;

}  // namespace kestrion_core::objects::object_class

namespace kestrion_core::objects {

enum class CertificateType : std::uint8_t { X509 = 0, Unknown = 1 };
enum class CertificateCategory : std::uint8_t { Unspecified = 0, Unknown = 1 };
std::string_view debug_name(CertificateType value) noexcept;
std::string_view debug_name(CertificateCategory value) noexcept;

// Which nested template of a key template is meant.
enum class SubTemplateAttribute : std::uint8_t { UnwrapTemplate = 0, WrapTemplate = 1 };
std::string_view display_name(SubTemplateAttribute value) noexcept;

using key_type::KeyType;
using object_class::ObjectClass;

}  // namespace kestrion_core::objects

namespace kestrion_core::objects::policy {

// A cluster policy that can be switched on or off.
enum class Policy : std::uint8_t { ManagementLogging, CryptographyLogging, MtlsEnforce, Undefined };

// "Mangement Logging", "Cryptography Logging", "mTLS Enforce", "undefined".
std::string_view display_text(Policy value) noexcept;
// The policy identifier the policy requests send; Undefined has none.
std::optional<std::uint32_t> policy_identifier(Policy value) noexcept;

}  // namespace kestrion_core::objects::policy

namespace kestrion_core::objects {
using policy::Policy;
}
