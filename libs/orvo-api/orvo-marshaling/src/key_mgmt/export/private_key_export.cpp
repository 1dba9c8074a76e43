/*
 * Takes a private key out of the HSM in two round trips: the first wraps it under the import key,
 * the second unwraps those bytes under the same key and yields the padded plaintext. The caller
 * passes the blob from the first reply into the second request. Reading the second reply is
 * delegated to the import code, after which the padding is removed.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/key_mgmt/export.hpp>
#include <orvo_marshaling/key_mgmt/pkcs5_padding.hpp>

namespace orvo_marshaling::key_mgmt::export_ {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::key_mgmt::export::private_key_export";
}

std::expected<HsmRequest, wrap_key::WrapKeyRequestError> create_wrap_private_key_for_export_request(
    std::uint32_t session_handle, std::uint64_t private_key_handle) {
    // The eight 0xA6 bytes are the initial value of the wrap. The later unwrap passes
    // import::kImportInitialValue, and the two have to agree for the unwrap to succeed.
    return wrap_key::create_wrap_key_request(
        session_handle, import::kImportKeyHandle, private_key_handle,
        wrap_key::KeyWrapMechanism::AesPkcsPad, std::nullopt, wrap_key::kMaxWrappedLength,
        std::vector<std::uint8_t>(8, 0xA6), false);
}

std::expected<std::vector<std::uint8_t>, kestrion_marshaling_common::errors::FirmwareError>
process_wrap_private_key_for_export_response(const HsmResponse& response) {
    return wrap_key::process_wrap_key_response_blob(response);
}

std::expected<HsmRequest, UnwrapPrivateKeyForExportRequestError>
UnwrapPrivateKeyForExport::create_request(std::vector<std::uint8_t> wrapped_key,
                                          std::uint32_t session_handle) {
    using E = UnwrapPrivateKeyForExportRequestError;
    const auto length = to_u32(wrapped_key.size());
    if (!length) {
        return std::unexpected(
            E(E::Variant::DataBufferLen, {kestrion_core::number_field(wrapped_key.size())}));
    }
    // The unwrapped data is always shorter than the wrapped bytes.
    std::vector<std::uint8_t> output(wrapped_key.size());
    // A separate variable because the builder takes its address; it starts as the full capacity of
    // output.
    std::uint32_t output_length = *length;
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        // The 0 after the output length asks for unwrapping; the import code passes 1 in that
        // place to wrap.
        return orvo_api_sys::Vdr2AesWrapUnwrapBufferCommon(
            session_handle, import::kImportKeyHandle, wrapped_key.data(), *length,
            import::kImportInitialValue, output.data(), &output_length, 0,
            import::kImportWrapMechanism, captured);
    });
    if (!request) {
        return std::unexpected(E(E::Variant::FfiUnhandledRc, std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<SecretVec, UnwrapPrivateKeyForExportResponseError>
process_unwrap_private_key_for_export_response(SecretHsmResponse response) {
    using E = UnwrapPrivateKeyForExportResponseError;
    // An unwrap reply has the layout of a wrap reply, a 16-byte header followed by the data, so
    // the import reader fits. What it returns still carries the padding.
    auto padded =
        import::EncryptPlaintextKeyForImportRequest::process_secret_response(std::move(response));
    if (!padded) {
        using PV = import::ProcessEncryptPlaintextKeyResponseError::Variant;
        const auto& error = padded.error();
        // Each case has to return, because the code after the switch dereferences padded as a
        // value. Leaving out a default lets the compiler warn when the import side gains a
        // variant.
        switch (error.variant()) {
            case PV::FirmwareError:
                return std::unexpected(E(E::Variant::Firmware, error.shared_inner()));
            case PV::PayloadMissingResponseHeader:
                return std::unexpected(E(E::Variant::PayloadMissingResponseHeader, error.fields()));
            case PV::PayloadMissingResponsePayload:
                return std::unexpected(
                    E(E::Variant::PayloadMissingResponsePayload, error.fields()));
            case PV::ResponseProcessingFailed:
                return std::unexpected(
                    E(E::Variant::ResponseProcessingFailed, error.shared_inner()));
            case PV::PayloadLengthTooLarge:
                return std::unexpected(E(E::Variant::PayloadLengthTooLarge, error.fields()));
        }
    }
    // The length in the reply counts the padding too, so the key's real length is known only after
    // this step.
    auto unpadded = pkcs5_padding::remove_pkcs5_padding_from_secret(std::move(*padded));
    if (!unpadded) {
        KLOG_ERROR("Failed to remove the padding of the exported key: {}",
                   unpadded.error().message());
        return std::unexpected(E(E::Variant::Internal, std::move(unpadded.error())));
    }
    return std::move(*unpadded);
}

}  // namespace orvo_marshaling::key_mgmt::export_
