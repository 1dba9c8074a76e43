/*
 * Copies text into a SecretVec reserved at exactly its length, so the append never reallocates;
 * clone goes through the same constructor with a view of the text.
 */
#include <kestrion_secret_alloc/secret_string.hpp>

namespace kestrion_secret_alloc::secret_string {

SecretString::SecretString() : bytes_(SecretVec::with_capacity(0)) {}

SecretString::SecretString(std::string_view text) : bytes_(SecretVec::with_capacity(text.size())) {
    bytes_.extend_from_slice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

SecretString SecretString::clone() const {
    return SecretString(inner_secret());
}

}  // namespace kestrion_secret_alloc::secret_string
