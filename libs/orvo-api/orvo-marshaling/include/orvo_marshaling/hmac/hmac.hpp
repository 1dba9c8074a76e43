// HMAC with a key on the HSM: one request for the whole message. Verification computes the MAC
// with the same request and compares it on the client.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>

namespace orvo_marshaling::hmac {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmRequestFfiError;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;

// clang-format off
KESTRION_TABLE_ERROR(CreateHmacRequestError, ImplementationError, UnsupportedAlgorithm, DataBufferTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"ImplementationError", "Error in implementation of Hmac request creation. Error: {}", kYes, kNo},
        {"UnsupportedAlgorithm", "Unsupported Hmac Algorithm: {}", kNo, kNo},
        // The message is the caller's: retrying the same message cannot help.
        {"DataBufferTooLarge", "While creating the Vdr2Hmac packet in CreateHmacRequestError, the data_buffer could not be cast to u16.", kNo, kNo},
        {"Internal", "invoke_vdr2_api_fn in create_hmac_request returned this FffiApiCallError, {inner}.", kYes, kYes},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
    // Logs every builder failure at ERROR, then keeps the vendor code or boxes the rest.
    static CreateHmacRequestError from_ffi_error(HsmRequestFfiError error);
};
// clang-format on

// `hash` is the DigestMechanism number: 0 SHA-1, 1 SHA-224, 2 SHA-256, 3 SHA-384, 4 SHA-512.
std::expected<HsmRequest, CreateHmacRequestError> create_hmac_request(std::uint32_t session_handle,
                                                                      std::uint64_t key_handle,
                                                                      Bytes message,
                                                                      std::uint8_t hash);
// The whole payload is the MAC.
std::expected<Bytes, FirmwareError> get_hmac_result(HsmResponse response);

}  // namespace orvo_marshaling::hmac
