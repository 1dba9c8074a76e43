/*
 * Guards for key generation: each public function pins one expected key type and a family label,
 * then defers to a shared helper that compares and builds the error.
 */
#include <provider_orvo/session/key_type_checks.hpp>

#include <string>
#include <string_view>

namespace provider_orvo::session::key_type_checks {

namespace {
std::expected<void, AttributeValidationError> check(KeyType wanted, std::string_view family,
                                                    KeyType key_type, const Attribute& attribute) {
    // An empty expected means success, so no string is built on the matching path.
    if (key_type == wanted) return {};
    std::string reason = "Key Type (";
    // Names the rejected type, not the wanted one; passing Des3 to the AES check yields its
    // display name followed by "is not supported for AES key generation."
    reason += kestrion_core::objects::key_type::display_name(key_type);
    reason += ") is not supported for ";
    reason += family;
    reason += " key generation.";
    // The attribute goes into the error so the caller can tell which one was rejected.
    return std::unexpected(AttributeValidationError::invalid_value(
        kestrion_core::ErrorString(std::move(reason)), attribute));
}
}  // namespace

std::expected<void, AttributeValidationError> check_generic_secret_key_type(
    KeyType key_type, const Attribute& attribute) {
    return check(KeyType::GenericSecret, "Generic Secret", key_type, attribute);
}
std::expected<void, AttributeValidationError> check_des3_key_type(KeyType key_type,
                                                                  const Attribute& attribute) {
    // The label only affects the message; the enum value alone decides the result.
    return check(KeyType::Des3, "3DES", key_type, attribute);
}
std::expected<void, AttributeValidationError> check_aes_key_type(KeyType key_type,
                                                                 const Attribute& attribute) {
    return check(KeyType::Aes, "AES", key_type, attribute);
}

}  // namespace provider_orvo::session::key_type_checks
