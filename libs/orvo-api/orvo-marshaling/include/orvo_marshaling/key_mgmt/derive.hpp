// Key derivation on the HSM: EC point multiplication (the client derives from the point), ECDH
// with the X9.63 KDF and SP 800-108 counter mode (the HSM stores the derived key and returns its
// handle).
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/error_table.hpp>
#include <kestrion_core/session/derive.hpp>
#include <orvo_api_sys/binding.hpp>
#include <orvo_marshaling/key_mgmt/request_support.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>
#include <vector>

namespace orvo_marshaling::key_mgmt::derive {

using common::HsmRequest;
using common::HsmResponse;
using CurveId = openssl_sys_binding::ec_key_curve_id::CurveId;

// The HSM's curve number and one coordinate's byte length.
struct HsmCurve {
    std::int32_t number;
    std::uint32_t coordinate_length;
};
HsmCurve hsm_curve(CurveId curve) noexcept;

}  // namespace orvo_marshaling::key_mgmt::derive

namespace orvo_marshaling::key_mgmt::derive::ec_point_mult {

using kestrion_core::objects::ec::EcPoint;

// clang-format off
KESTRION_TABLE_ERROR(CreateEcPointMultiplicationRequestError, FfiUnhandledRc, Internal) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received when creating ec point multiplication request. Error: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Internal", "Ec point multiplication request creation failed with {inner}.", kestrion_core::Answer::Yes, kestrion_core::Answer::Yes},
    };
};

KESTRION_TABLE_ERROR(ProcessEcPointMultiplicationResponseError, Firmware, PayloadProcessing) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"Firmware", "", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"PayloadProcessing", "{}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};
// clang-format on

// The builder reads one coordinate length from the scalar and from each coordinate: the caller
// pads them to the curve's coordinate length.
std::expected<HsmRequest, CreateEcPointMultiplicationRequestError>
create_ec_point_multiplication_request(std::uint32_t session_handle, std::uint64_t key_handle,
                                       CurveId curve, std::vector<std::uint8_t> scalar,
                                       EcPoint point);

// The payload is x then y, each half of it. The result is the shared point: the response's
// payload is wiped once read.
std::expected<EcPoint, ProcessEcPointMultiplicationResponseError>
process_ec_point_multiplication_response(HsmResponse response);

}  // namespace orvo_marshaling::key_mgmt::derive::ec_point_mult

namespace orvo_marshaling::key_mgmt::derive::ecdh_with_key_derivation {

// clang-format off
KESTRION_TABLE_ERROR(CreateEcdhWithKdfRequestError, TypeConversionToU32, DeriveSymKeyArgsCreation, UnsupportedAttribute,
                     InvalidAttribute, InvalidSubTemplate, Internal, FfiUnhandledRc) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"TypeConversionToU32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"DeriveSymKeyArgsCreation", "Failed to derive symmetric key args.", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"UnsupportedAttribute", "Unsupported attribute: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidAttribute", "Invalid attribute for Hsm. Attribute: {}, Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"InvalidSubTemplate", "Invalid sub template {} for Hsm. Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Internal", "Key derivation request creation failed with {inner}.", kestrion_core::Answer::Yes, kestrion_core::Answer::Yes},
        {"FfiUnhandledRc", "Unhandled return code received when creating key derivation request. Error: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};
// clang-format on

// The KDF numbers of the selectors 0 to 4 (X9.63 with SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512).
inline constexpr std::uint32_t kKdfNumbers[] = {0xE0000002, 0xE0000005, 0xE0000006, 0xE0000007,
                                                0xE0000008};

// `kdf` picks the X9.63 KDF's hash (selector n is the n-th of SHA-1, SHA-224, SHA-256, SHA-384,
// SHA-512). The peer's public key is the uncompressed point, alone or in a DER OCTET STRING.
std::expected<HsmRequest, CreateEcdhWithKdfRequestError> create_ecdh_with_key_derivation_request(
    std::uint32_t session_handle, std::uint64_t base_key_handle, kestrion_core::HashAlgorithm kdf,
    std::vector<attribute::Attribute> attributes, template_::SubTemplates sub_templates,
    std::vector<std::uint8_t> peer_public_key,
    std::optional<std::vector<std::uint8_t>> shared_info);

// The derived key's handle.
std::expected<std::uint64_t, FirmwareError> process_ecdh_with_kdf_response(HsmResponse response);

}  // namespace orvo_marshaling::key_mgmt::derive::ecdh_with_key_derivation

namespace orvo_marshaling::key_mgmt::derive::sp800_108_key_derivation {

// clang-format off
KESTRION_TABLE_ERROR(CreateOrvoSp800_108KeyDerivationRequestError, TypeConversionToU32, DeriveSymKeyArgsCreation,
                     InvalidAttribute, UnsupportedAttribute, InvalidSubTemplate, Internal, FfiUnhandledRc,
                     InvalidSp800_108Data) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"TypeConversionToU32", "UX000: Failed to convert {} to u32", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"DeriveSymKeyArgsCreation", "Failed to create derive symmetric key args. Error: {inner}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidAttribute", "Invalid attribute for Orvo. Attribute: {}, Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"UnsupportedAttribute", "Unsupported attribute for Orvo. Attribute: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
        {"InvalidSubTemplate", "Invalid sub template {} for Orvo. Error: {}", kestrion_core::Answer::Inner, kestrion_core::Answer::Inner},
        {"Internal", "SP800-108 key derivation request creation failed with {inner}.", kestrion_core::Answer::Yes, kestrion_core::Answer::Yes},
        {"FfiUnhandledRc", "Unhandled return code received when creating SP800-108 key derivation request. Error: {}.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"InvalidSp800_108Data", "The provided SP800-108 PRF data provided is invalid with error code: {}", kestrion_core::Answer::No, kestrion_core::Answer::No},
    };
};
// clang-format on

// The builder's code for a bad argument.
inline constexpr std::uint32_t kInvalidArgumentsCode = 0x4000021C;

// The PRF input from which the HSM builds the fixed input data: label, a zero byte, context and
// the derived length in bits over `dkm_width` bits. `counter_after` puts the counter after the
// fixed input instead of before it.
struct Sp800_108Parameters {
    std::vector<std::uint8_t> label;
    std::vector<std::uint8_t> context;
    std::uint64_t counter_width = 32;
    std::uint64_t dkm_width = 32;
    bool counter_after = false;
};
// A ready fixed input data string.
struct Sp800_108FixedInput {
    std::vector<std::uint8_t> fixed_input_data;
    std::uint64_t counter_width = 32;
    // Passed to the HSM unchanged beside the fixed input.
    std::uint32_t fixed_input_option = 0;
};
using Sp800_108DataType = std::variant<Sp800_108Parameters, Sp800_108FixedInput>;

struct OrvoSp800_108KeyDerivation {
    // `prf` is an HMAC with one of the five digests; AES-CMAC is refused with parameters.
    static std::expected<HsmRequest, CreateOrvoSp800_108KeyDerivationRequestError> create_request(
        std::uint32_t session_handle, std::uint64_t base_key_handle, orvo_api_sys::KdfPrf prf,
        Sp800_108DataType input, std::vector<attribute::Attribute> attributes,
        template_::SubTemplates sub_templates);
    // The derived key's handle.
    static std::expected<std::uint64_t, FirmwareError> process_response(HsmResponse response);
};

}  // namespace orvo_marshaling::key_mgmt::derive::sp800_108_key_derivation
