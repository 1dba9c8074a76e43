/*
 * Builds the requests that store, remove and read mTLS trust anchor certificates on an HSM, and
 * decodes the replies. Storing and removing check the slot number before the builder runs, and
 * their replies are judged by header status alone. Reading works on one slot at a time and treats
 * an unoccupied slot as a normal, empty result. The overloads at the end turn the request errors
 * into the error types of the session interface.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/admin/mtls.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>

namespace orvo_marshaling::mtls {
namespace {
using kestrion_core::number_field;
using kestrion_marshaling_common::errors::CertificateError;
using kestrion_marshaling_common::errors::TrustAnchorStatus;

// The error messages quote kMaxSlotId, but this test does not use it, so the two must be changed
// together. Slot 0 is refused.
bool valid_slot(std::uint32_t slot_id) {
    return slot_id == 1 || slot_id == 2;
}
}  // namespace

namespace register_trust_anchor_certificate {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::mtls::register_trust_anchor_certificate";
}

std::expected<HsmRequest, RegisterTrustAnchorRequestError> create_request(
    std::uint32_t session_handle, std::vector<std::uint8_t> certificate, std::uint32_t slot_id,
    std::uint32_t version) {
    using V = RegisterTrustAnchorRequestError::Variant;
    if (!valid_slot(slot_id)) {
        return std::unexpected(RegisterTrustAnchorRequestError(
            V::InvalidSlotId, {number_field(slot_id), number_field(kMaxSlotId)}));
    }
    // The builder takes a 32-bit length, so a larger certificate would be passed with a truncated
    // size after the cast below. An empty certificate is not refused here and goes on to the
    // builder.
    if (certificate.size() > UINT32_MAX) {
        return std::unexpected(RegisterTrustAnchorRequestError(V::TypeConversionError));
    }
    KLOG_TRACE(
        "Creating store trust anchor request packet with trust anchor length: {} in slot: {} and "
        "version: {}",
        certificate.size(), slot_id, version);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2StoreCert2(
            session_handle, kTrustAnchorCertificateType, certificate.data(),
            static_cast<std::uint32_t>(certificate.size()), slot_id, version, captured);
    });
    if (!request) {
        return std::unexpected(RegisterTrustAnchorRequestError(
            V::InternalError, admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

// Success carries no data, so the payload is not looked at.
std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return errors::from_u32_to_firmware_error(response.header.status);
}

}  // namespace register_trust_anchor_certificate

namespace deregister_trust_anchor_certificate {
namespace {
constexpr std::string_view log_target =
    "orvo_marshaling::mtls::deregister_trust_anchor_certificate";
}

// The certificate type and the slot are enough to name what to remove, so neither the certificate
// nor its version is needed.
std::expected<HsmRequest, DeregisterTrustAnchorRequestError> create_request(
    std::uint32_t session_handle, std::uint32_t slot_id) {
    using V = DeregisterTrustAnchorRequestError::Variant;
    if (!valid_slot(slot_id)) {
        return std::unexpected(DeregisterTrustAnchorRequestError(
            V::InvalidSlotId, {number_field(slot_id), number_field(kMaxSlotId)}));
    }
    KLOG_TRACE("Creating request to delete trust anchor in slot id: {}", slot_id);
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2RemoveCert(session_handle, kTrustAnchorCertificateType, slot_id,
                                            captured);
    });
    if (!request) {
        return std::unexpected(DeregisterTrustAnchorRequestError(
            V::InternalError, admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

std::expected<void, FirmwareError> process_response(HsmResponse response) {
    return errors::from_u32_to_firmware_error(response.header.status);
}

}  // namespace deregister_trust_anchor_certificate

namespace list_trust_anchor_certificates {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::mtls::list_trust_anchor_certificates";

// The pointer is null when the error holds no certificate error, so that test has to come before
// the comparison. Other certificate errors do not match and stay errors.
bool is_empty_slot(const FirmwareError& error) {
    const CertificateError* certificate = error.certificate();
    return certificate != nullptr &&
           *certificate ==
               CertificateError::hsm_trust_anchor(TrustAnchorStatus::PartitionTaNotInstalled);
}

// GetTrustAnchorResponse: u32 length L, u32 version, L bytes of UTF-8 text.
kestrion_utils::conversion::ConversionResult<TrustAnchorInfo> read_trust_anchor(
    std::span<const std::uint8_t> body) {
    // Both words are big-endian. The bytes 00 00 00 03, 00 00 00 07 and "abc" give the text "abc"
    // with version 7. Bytes after the text are ignored.
    admin::ReadCursor cursor(body);
    auto length = cursor.read_u32_be();
    auto version = cursor.read_u32_be();
    // Both reads are made before either is tested, so one check covers a payload that ends in the
    // first or the second word.
    if (!length || !version) {
        return std::unexpected(admin::ConversionError::undersized_slice());
    }
    // The length comes from the reply and is not compared with the payload here. The bound is left
    // to take, whose error is handed on.
    auto text = cursor.take(*length);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    // Checked before the bytes are copied into the std::string, so a TrustAnchorInfo made here
    // holds valid UTF-8.
    if (!kestrion_utils::conversion::is_valid_utf8(*text)) {
        KLOG_ERROR("Failed to convert Hsm response to utf-8 string. Error: {}",
                   admin::ConversionError::invalid_utf8().message());
        return std::unexpected(admin::ConversionError::invalid_utf8());
    }
    return TrustAnchorInfo{std::string(text->begin(), text->end()), *version};
}
}  // namespace

std::expected<HsmRequest, GetTrustAnchorRequestError> create_request(std::uint32_t session_handle,
                                                                     std::uint32_t slot_id) {
    KLOG_TRACE("Creating get client authentication trust anchor request packet for slot_id: {}",
               slot_id);
    // The builder receives the addresses of this buffer and of its length, so both must stay alive
    // until from_vdr2_fn returns. The length has to equal the size of the buffer.
    std::vector<std::uint8_t> area(kTrustAnchorReadArea, 0);
    std::uint32_t area_length = kTrustAnchorReadArea;
    // The builder's version out-word: present (non-zero marks it given), never written here.
    constexpr std::uint32_t kVersionWordPresent = 1;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetCert2(session_handle, kTrustAnchorCertificateType, area.data(),
                                          &area_length, slot_id, kVersionWordPresent, captured);
    });
    if (!request) {
        return std::unexpected(
            GetTrustAnchorRequestError(GetTrustAnchorRequestError::Variant::InternalError,
                                       admin::boxed(std::move(request.error()))));
    }
    return std::move(*request);
}

// There are three outcomes: a trust anchor, an empty optional for an unoccupied slot, or a
// FirmwareError. Callers must test the expected first and then the optional inside it.
std::expected<std::optional<TrustAnchorInfo>, FirmwareError> process_response(
    HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        // This test must come before the general error return, or listing the slots would fail at
        // the first one without a trust anchor.
        if (is_empty_slot(status.error())) {
            return std::nullopt;
        }
        return std::unexpected(status.error());
    }
    auto info = read_trust_anchor(response.payload);
    if (!info) {
        return std::unexpected(admin::processing_error(info.error()));
    }
    return std::optional<TrustAnchorInfo>(std::move(*info));
}

}  // namespace list_trust_anchor_certificates
}  // namespace orvo_marshaling::mtls

namespace orvo_marshaling::mtls {
namespace {
// Wraps a request error as a provider internal error. Target is named by the caller because it
// cannot be deduced, while Source follows from the argument.
template <class Target, class Source>
Target as_provider_error(Source error) {
    return Target(kestrion_core::CommonProviderError::internal_error(std::move(error)));
}
}  // namespace

// The overload is picked by the type of the request error. All variants end up as internal errors,
// so a refused slot id also reaches the session caller in that form, with the original error
// inside.
kestrion_core::session::mtls::RegisterMtlsTrustAnchorError into_session_error(
    register_trust_anchor_certificate::RegisterTrustAnchorRequestError error) {
    return as_provider_error<kestrion_core::session::mtls::RegisterMtlsTrustAnchorError>(
        std::move(error));
}

kestrion_core::session::mtls::DeregisterMtlsTrustAnchorError into_session_error(
    deregister_trust_anchor_certificate::DeregisterTrustAnchorRequestError error) {
    return as_provider_error<kestrion_core::session::mtls::DeregisterMtlsTrustAnchorError>(
        std::move(error));
}

kestrion_core::session::mtls::ListMtlsTrustAnchorsError into_session_error(
    list_trust_anchor_certificates::GetTrustAnchorRequestError error) {
    return as_provider_error<kestrion_core::session::mtls::ListMtlsTrustAnchorsError>(
        std::move(error));
}

}  // namespace orvo_marshaling::mtls
