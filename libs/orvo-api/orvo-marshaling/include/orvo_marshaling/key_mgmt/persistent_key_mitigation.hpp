// The persistent-key mitigation message: asks the HSM server to make a persistent key available
// on an HSM that misses it. The server answers later with a pushed message whose payload starts
// with the 8-byte handle of the key concerned.
#pragma once

#include <kestrion_core/error_table.hpp>
#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>

namespace orvo_marshaling::key_mgmt::persistent_key_mitigation {

using common::HsmRequest;
using common::HsmResponse;

// clang-format off
KESTRION_TABLE_ERROR(PersistentKeyMitigationRequestError, PayloadSliceCreation, PayloadLengthConversion) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"PayloadSliceCreation", "Failed to convert mitigation request payload into byte slice.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"PayloadLengthConversion", "Failed to convert mitigation request payload length {} to u16.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};

KESTRION_TABLE_ERROR(PersistentKeyMitigationResponseError, ResponseProcessing, Internal) {
  public:
    using TableError::TableError;
    static constexpr kestrion_core::ErrorRow table[] = {
        {"ResponseProcessing", "Failed to process the response received.", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
        {"Internal", "Persistent key mitigation failed. Reason: {inner}", kestrion_core::Answer::Yes, kestrion_core::Answer::No},
    };
};
// clang-format on

inline constexpr std::uint8_t kMitigationMsgType = 20;
inline constexpr std::size_t kMitigationRecordSize = 24;
// The pushed answer: the handle alone.
inline constexpr std::size_t kMitigationAnswerSize = 8;

// Message type 20, in_len 24, the handle (little-endian) at header offset 24 and at payload
// offset 0, then 16 zero bytes. Cannot fail.
HsmRequest create_request(std::uint64_t key_handle);

// Success when the reply's status word means success, else Internal holding its firmware error.
std::expected<void, PersistentKeyMitigationResponseError> process_response(HsmResponse response);

// The handle (little-endian) at offset 0 of an answer payload of 8 bytes (the handle alone, as the
// server pushes it) or 24 bytes (a whole mitigation record); any other length is
// ResponseProcessing.
std::expected<std::uint64_t, PersistentKeyMitigationResponseError> read_key_handle_from_response(
    const HsmResponse& response);

}  // namespace orvo_marshaling::key_mgmt::persistent_key_mitigation
