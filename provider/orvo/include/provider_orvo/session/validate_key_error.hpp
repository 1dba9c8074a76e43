// The one error in which the encryption, decryption, MAC and verification key checks report a
// refusal. It has no text, cause or retry rule of its own: all three are the held common
// error's, and every operation converts it at once, variant by variant, into its own error.
#pragma once

#include <kestrion_core/common_errors.hpp>
#include <kestrion_core/error_table.hpp>
#include <provider_orvo/session/errors.hpp>

namespace provider_orvo::session::validate_key_error {

using kestrion_core::Answer;
using kestrion_core::ErrorRow;

// clang-format off
KESTRION_TABLE_ERROR(ValidateKeyError, Authentication, Device, KeyUsage, Provider) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"Authentication", "", Answer::Inner, Answer::Inner},
        {"Device", "", Answer::Inner, Answer::Inner},
        {"KeyUsage", "", Answer::Inner, Answer::Inner},
        {"Provider", "", Answer::Inner, Answer::Inner},
    };
    // No HSM holding the key: its handle is not valid here; provider or HSM lost: disconnected.
    static ValidateKeyError from_get_hsm_connection_error(errors::GetHsmConnectionError error);
};
// clang-format on

}  // namespace provider_orvo::session::validate_key_error

namespace provider_orvo::session {
using validate_key_error::ValidateKeyError;
}
