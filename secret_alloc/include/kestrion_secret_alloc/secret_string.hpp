// Text for secrets (passwords, PINs): UTF-8 bytes held in a SecretVec. Never turn one into a
// std::string; hand out the view only for as long as the secret is needed.
#pragma once

#include <kestrion_secret_alloc/secret_vec.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrion_secret_alloc {

namespace secret_string {

class SecretString {
  public:
    // Empty text.
    SecretString();
    // Copies the text into secret memory (length and capacity equal the text's length).
    explicit SecretString(std::string_view text);

    SecretString(SecretString&&) noexcept = default;
    SecretString& operator=(SecretString&&) noexcept = default;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    // The same text in new secret memory, capacity equal to the text's length.
    SecretString clone() const;

    std::string_view inner_secret() const noexcept {
        const auto bytes = bytes_.inner_secret();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
    std::string_view view() const noexcept { return inner_secret(); }
    std::span<const std::uint8_t> as_bytes() const noexcept { return bytes_.inner_secret(); }
    std::size_t size() const noexcept { return bytes_.size(); }
    bool empty() const noexcept { return bytes_.empty(); }

  private:
    SecretVec bytes_;
};

}  // namespace secret_string

using secret_string::SecretString;

}  // namespace kestrion_secret_alloc
