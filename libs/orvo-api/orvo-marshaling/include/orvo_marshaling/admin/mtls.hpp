// Mutual-TLS trust anchors: store, remove and read the client-authentication trust anchor of one
// of the HSM's two slots (certificate type 128).
#pragma once

#include <kestrion_core/session/quorum.hpp>
#include <orvo_marshaling/admin/admin_common.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvo_marshaling::mtls {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmResponse;

inline constexpr std::uint32_t kTrustAnchorCertificateType = 128;
inline constexpr std::uint32_t kMaxSlotId = 2;
inline constexpr std::uint32_t kTrustAnchorReadArea = 6980;

struct TrustAnchorInfo {
    std::string certificate;
    std::uint32_t version = 0;
    friend bool operator==(const TrustAnchorInfo&, const TrustAnchorInfo&) = default;
};

}  // namespace orvo_marshaling::mtls

namespace orvo_marshaling::mtls::register_trust_anchor_certificate {

// clang-format off
KESTRION_TABLE_ERROR(RegisterTrustAnchorRequestError, InternalError, TypeConversionError, InvalidSlotId) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create register trust anchor request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"TypeConversionError", "Type conversion failed during request generation.", Answer::Yes, Answer::No},
        {"InvalidSlotId", "Invalid slot id: {}. Minimum slot id is 1 and Maximum slot id is {}.", Answer::No, Answer::No},
    };
};
// clang-format on

std::expected<HsmRequest, RegisterTrustAnchorRequestError> create_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> certificate, std::uint32_t slot_id,
    std::uint32_t version);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::mtls::register_trust_anchor_certificate

namespace orvo_marshaling::mtls::deregister_trust_anchor_certificate {

// clang-format off
KESTRION_TABLE_ERROR(DeregisterTrustAnchorRequestError, InternalError, InvalidSlotId) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create deregister trust anchor request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidSlotId", "Invalid slot id: {}. Minimum slot id is 1 and Maximum slot id is {}.", Answer::No, Answer::No},
    };
};
// clang-format on

std::expected<HsmRequest, DeregisterTrustAnchorRequestError> create_request(
    std::uint32_t session_handle, std::uint32_t slot_id);
std::expected<void, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::mtls::deregister_trust_anchor_certificate

namespace orvo_marshaling::mtls::list_trust_anchor_certificates {

// clang-format off
KESTRION_TABLE_ERROR(GetTrustAnchorRequestError, InternalError) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"InternalError", "Failed to create get trust anchor request. Error: {inner}", Answer::Inner, Answer::Inner},
    };
};
// clang-format on

// The slot is checked by the builder (slot 0 or above 2 gives InternalError).
std::expected<HsmRequest, GetTrustAnchorRequestError> create_request(std::uint32_t session_handle,
                                                                     std::uint32_t slot_id);
// None: the slot holds no trust anchor (HSM return code 248).
std::expected<std::optional<TrustAnchorInfo>, FirmwareError> process_response(HsmResponse response);

}  // namespace orvo_marshaling::mtls::list_trust_anchor_certificates

namespace orvo_marshaling::mtls {

// The request errors as the mutual-TLS operations report them: the common provider error
// InternalError holding the request error, whose text, cause and retry advice pass through.
kestrion_core::session::mtls::RegisterMtlsTrustAnchorError into_session_error(
    register_trust_anchor_certificate::RegisterTrustAnchorRequestError error);
kestrion_core::session::mtls::DeregisterMtlsTrustAnchorError into_session_error(
    deregister_trust_anchor_certificate::DeregisterTrustAnchorRequestError error);
kestrion_core::session::mtls::ListMtlsTrustAnchorsError into_session_error(
    list_trust_anchor_certificates::GetTrustAnchorRequestError error);

}  // namespace orvo_marshaling::mtls
