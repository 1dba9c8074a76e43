// PKCS#5 padding (block size 8) of key material on its way into and out of an HSM, done in
// secret memory.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>

#include <expected>

namespace orvo_marshaling::key_mgmt::pkcs5_padding {

using kestrion_secret_alloc::SecretVec;

// clang-format off
KESTRION_TABLE_ERROR(Pkcs5UnpaddingError, InvalidPadSize, InvalidPadding, InvalidLength) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"InvalidPadSize", "Invalid pad size {}. Valid paddings are 1 through 8, inclusive.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidPadding", "Expected all padding bytes to be {}. But the byte at {} was not.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidLength", "Expected data length to be a non-zero multiple of eight, but was {}.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// Appends n = 8 - (length mod 8) bytes of value n: always 1 to 8 bytes.
SecretVec add_pkcs5_padding_to_secret(SecretVec data);

// Checks and removes the padding; the position of InvalidPadding counts from the end (the last
// byte is 0). On failure the data is released, wiped.
std::expected<SecretVec, Pkcs5UnpaddingError> remove_pkcs5_padding_from_secret(SecretVec data);

}  // namespace orvo_marshaling::key_mgmt::pkcs5_padding
