// AES-CMAC with a key on the HSM: generation and verification of a whole buffered message (at
// most 16000 bytes, the vendor builder's limit) and the two CMAC key probes, which a usable key
// answers with RET_KEY_OPERATION_SANITY_OK.
#pragma once

#include <orvo_marshaling/crypto/crypto_common.hpp>

#include <cstdint>
#include <expected>

namespace orvo_marshaling::cmac::sign_verify {

using crypto::Bytes;
using crypto::FirmwareError;
using crypto::HsmRequest;
using crypto::HsmResponse;
using crypto::kInner;
using crypto::kNo;
using crypto::kYes;
using kestrion_core::ErrorRow;

// The one CMAC length the HSM produces.
inline constexpr std::size_t kCmacLength = 16;

// clang-format off
inline namespace sign {
KESTRION_TABLE_ERROR(CreateCmacSignRequestError, DataBufferTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"DataBufferTooLarge", "While creating the Vdr2Mac packet in create_cmac_sign_request, the data_buffer length could not be cast to the expected type.", kYes, kNo},
        {"Internal", "Failed to create Cmac Sign request. Error: {inner}", kInner, kInner},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
KESTRION_TABLE_ERROR(ProcessCmacSignResponseError, UnexpectedFailure, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedFailure", "Unexpected failure: {}", kYes, kNo},
        {"FirmwareError", "", kInner, kInner},
    };
};
std::expected<HsmRequest, CreateCmacSignRequestError> create_cmac_sign_request(
    std::uint32_t session_handle, std::uint64_t key_handle, Bytes message);
// Exactly the 16-byte MAC; an answer of another length is an error.
std::expected<Bytes, ProcessCmacSignResponseError> process_cmac_sign_response(HsmResponse response);
}  // namespace sign

inline namespace sign_init {
KESTRION_TABLE_ERROR(CreateCmacSignInitRequestError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {{"Internal", "", kInner, kInner}};
};
KESTRION_TABLE_ERROR(ProcessCmacSignInitResponseError, UnexpectedSignSuccess, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedSignSuccess", "Unexpected success received for Cmac sign init", kYes, kNo},
        {"FirmwareError", "", kInner, kInner},
    };
};
struct CmacSignInit {
    // No message and no room for the MAC.
    static std::expected<HsmRequest, CreateCmacSignInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    static std::expected<void, ProcessCmacSignInitResponseError> process_response(HsmResponse response);
};
}  // namespace sign_init

inline namespace verify_init {
KESTRION_TABLE_ERROR(CreateCmacVerifyInitRequestError, Internal) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {{"Internal", "", kInner, kInner}};
};
KESTRION_TABLE_ERROR(ProcessCmacVerifyInitResponseError, UnexpectedVerifySuccess, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedVerifySuccess", "Unexpected success received for Cmac verify init", kYes, kNo},
        {"FirmwareError", "", kInner, kInner},
    };
};
struct CmacVerifyInit {
    // No message and no MAC.
    static std::expected<HsmRequest, CreateCmacVerifyInitRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle);
    static std::expected<void, ProcessCmacVerifyInitResponseError> process_response(HsmResponse response);
};
}  // namespace verify_init

inline namespace verify {
KESTRION_TABLE_ERROR(CreateCmacVerifyRequestError, SignatureBufferTooLarge, MessageBufferTooLarge, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"SignatureBufferTooLarge", "Could not convert signature length {} to u32 type.", kNo, kNo},
        {"MessageBufferTooLarge", "Could not convert message length {} to u32 type.", kNo, kNo},
        {"Internal", "Failed to create Cmac Verify request. Error: {inner}", kInner, kInner},
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", kYes, kNo},
    };
};
KESTRION_TABLE_ERROR(ProcessCmacVerifyResponseError, UnexpectedFailure, FirmwareError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"UnexpectedFailure", "Unexpected failure: {}", kYes, kNo},
        {"FirmwareError", "", kInner, kInner},
    };
};
struct CmacVerify {
    static std::expected<HsmRequest, CreateCmacVerifyRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t key_handle, Bytes message, Bytes mac);
    // A MAC that does not verify is the HSM's firmware error.
    static std::expected<void, ProcessCmacVerifyResponseError> process_response(HsmResponse response);
};
}  // namespace verify
// clang-format on

}  // namespace orvo_marshaling::cmac::sign_verify
