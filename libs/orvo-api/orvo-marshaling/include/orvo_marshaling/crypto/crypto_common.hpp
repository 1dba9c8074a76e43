// What the cryptographic request families share: the vocabulary of their error tables, the
// conversion of a builder failure into a family's error, and the reading of init-probe answers.
#pragma once

#include <kestrion_core/constants/hash_algorithm.hpp>
#include <kestrion_core/error_table.hpp>
#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>
#include <orvo_marshaling/common/length_value.hpp>

#include <cstdint>
#include <expected>
#include <vector>

namespace orvo_marshaling::crypto {

using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;
using common::ReadValueFromArrayError;
using kestrion_core::Answer;
using kestrion_core::ErrorField;
using kestrion_core::ErrorRow;
using kestrion_marshaling_common::errors::FirmwareError;
using Bytes = std::vector<std::uint8_t>;

inline constexpr Answer kYes = Answer::Yes;
inline constexpr Answer kNo = Answer::No;
inline constexpr Answer kInner = Answer::Inner;

// The largest length a 16-bit length field carries.
inline constexpr std::size_t kMaxU16 = 0xFFFF;
// The vendor builders' refusal of a digest or data length they do not take.
inline constexpr std::uint32_t kUnsupportedInputLength = 0x40000188;
// RET_KEY_OPERATION_SANITY_OK: the verify-init and CMAC probes' "key usable" answer.
inline constexpr std::uint32_t kKeyOperationSanityOk = 291;

// The vendor hash code and digest length of a hash; HashAlgorithm and DigestMechanism share
// the order SHA-1, SHA-224, SHA-256, SHA-384, SHA-512.
struct VendorHash {
    std::uint32_t code;
    std::uint16_t digest_length;
};
inline constexpr VendorHash vendor_hashes[] = {{2, 20}, {6, 28}, {3, 32}, {4, 48}, {5, 64}};
constexpr VendorHash vendor_hash(kestrion_core::HashAlgorithm hash) {
    return vendor_hashes[static_cast<std::size_t>(hash)];
}

// A vendor return code as the request errors print it: eight upper-case hexadecimal digits.
ErrorField return_code_field(std::uint32_t code);

// The common conversion of a builder failure: an unhandled vendor return code becomes
// `unhandled` holding the code, every other failure `internal` holding the whole error.
template <class E>
E from_ffi_error(HsmRequestFfiError error, typename E::Variant unhandled,
                 typename E::Variant internal) {
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        return E(unhandled, {return_code_field(error.code())});
    }
    return E(internal, std::move(error));
}

// How an HSM answered an init probe.
enum class ProbeAnswer : std::uint8_t {
    Success,     // the HSM did the operation although it had no room: never a pass
    ResultSize,  // RET_RESULT_SIZE (FirmwareError::InvalidLength): the key is usable
    Refused,     // any other firmware error
};
struct ProbeOutcome {
    ProbeAnswer answer;
    std::optional<FirmwareError> refusal;  // set for Refused
};
ProbeOutcome classify_probe_answer(std::uint32_t status);

// The whole payload of an answer whose status means success, or the status's firmware error.
std::expected<Bytes, FirmwareError> payload_or_firmware_error(HsmResponse response);

}  // namespace orvo_marshaling::crypto
