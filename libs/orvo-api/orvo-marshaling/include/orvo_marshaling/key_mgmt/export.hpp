// Taking a private key's plaintext out of an HSM, in two steps: the HSM wraps the key under its
// own import key (handle 4); the wrapped bytes go back in an AES buffer unwrap whose reply (over
// the end-to-end channel, into secret memory) is the padded plaintext.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>
#include <orvo_marshaling/key_mgmt/import.hpp>
#include <orvo_marshaling/wrap_key/wrap_key.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::key_mgmt::export_ {

using common::HsmRequest;
using common::HsmResponse;
using common::SecretHsmResponse;
using kestrion_secret_alloc::SecretVec;

// clang-format off
KESTRION_TABLE_ERROR(UnwrapPrivateKeyForExportRequestError, FfiUnhandledRc, DataBufferLen) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"DataBufferLen", "Data buffer size invalid, {} could not be converted.", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};

KESTRION_TABLE_ERROR(UnwrapPrivateKeyForExportResponseError, Firmware, Internal, PayloadMissingResponseHeader,
                     PayloadMissingResponsePayload, ResponseProcessingFailed, PayloadLengthTooLarge) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Firmware", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Internal", "{inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"PayloadMissingResponseHeader", "Payload is missing the encrypt response header. Payload length: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"PayloadMissingResponsePayload", "Payload is missing the encrypt response payload. Payload length: {}, expected min: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"ResponseProcessingFailed", "Payload parsing failed: {inner}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"PayloadLengthTooLarge", "Payload length is too large: {}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};
// clang-format on

// Step one: a plain wrap of the key under the import key (PKCS#5-padded AES key wrap).
std::expected<HsmRequest, wrap_key::WrapKeyRequestError> create_wrap_private_key_for_export_request(
    std::uint32_t session_handle, std::uint64_t private_key_handle);
std::expected<std::vector<std::uint8_t>, kestrion_marshaling_common::errors::FirmwareError>
process_wrap_private_key_for_export_response(const HsmResponse& response);

// Step two: send with a secret reply, to the HSM that answered step one.
struct UnwrapPrivateKeyForExport {
    static std::expected<HsmRequest, UnwrapPrivateKeyForExportRequestError> create_request(
        std::vector<std::uint8_t> wrapped_key, std::uint32_t session_handle);
};
// The unpadded private key bytes, never outside secret memory; a padding that does not check
// returns nothing of the plaintext.
std::expected<SecretVec, UnwrapPrivateKeyForExportResponseError>
process_unwrap_private_key_for_export_response(SecretHsmResponse response);

}  // namespace orvo_marshaling::key_mgmt::export_
