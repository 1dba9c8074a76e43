/*
 * Builds Triple-DES encrypt and decrypt requests in CBC and ECB mode and reads their answers. Each
 * request comes from an orvo_api_sys function called inside HsmRequest::from_vdr2_fn, and a
 * key-handle header is added to the finished request on demand. The public cipher functions are
 * thin: they choose the error type, the wording and the builder for the two templates cbc_request
 * and ecb_request. The init functions build a request over one zero block, and the answers to it
 * are judged by the AES init handlers.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/des3_encrypt_decrypt/des3.hpp>

#include <fmt/format.h>

namespace orvo_marshaling::des3_encrypt_decrypt {
namespace {
using orvo_api_sys::CapturedRequest;
// Gives the builders a valid address when the data is empty, since data() of an empty span may be
// null.
constexpr std::uint8_t kEmpty = 0;
constexpr std::size_t kBlock = 8;
constexpr Des3Iv kZeroIv{};

// Adds the key-handle extended header when asked; its failure is the builder's `Internal`.
template <class E>
std::expected<HsmRequest, E> with_key_header(HsmRequest request, std::uint64_t key_handle,
                                             bool key_handle_header) {
    if (key_handle_header) {
        if (auto set = request.set_extended_header_from_key_handle(key_handle); !set) {
            return std::unexpected(E(E::Variant::Internal, std::move(set.error())));
        }
    }
    return request;
}

// Hands both candidate variants to from_ffi_error, so the request error types share one conversion
// and differ only in E.
template <class E>
E unpacked(HsmRequestFfiError error) {
    return crypto::from_ffi_error<E>(std::move(error), E::Variant::FfiUnhandledRc,
                                     E::Variant::Internal);
}

// CBC in both directions; `output_length` 0 passes no output buffer.
template <class E, class Builder>
std::expected<HsmRequest, E> cbc_request(std::uint64_t key_handle, std::uint32_t session_handle,
                                         const Des3Iv& iv, std::span<const std::uint8_t> data,
                                         std::size_t output_length, bool key_handle_header,
                                         std::string_view noun, std::string_view trace_noun,
                                         Builder builder, E (*convert)(HsmRequestFfiError)) {
    constexpr std::string_view log_target = "orvo_marshaling::des3_encrypt_decrypt::des3_cbc";
    // The builders take a 16-bit length. Without this check the cast below would quietly turn
    // 65536 into 0.
    if (data.size() > crypto::kMaxU16) {
        return std::unexpected(
            E(E::Variant::LengthTypeConversion,
              {kestrion_core::text_field(
                  fmt::format("Failed to convert {} length {} into u16", noun, data.size()))}));
    }
    const auto length = static_cast<std::uint16_t>(data.size());
    KLOG_TRACE("{} length {}", trace_noun, length);
    // Local room for the builder's output argument. It is released when this function returns;
    // only the request goes back to the caller.
    Bytes output(output_length, 0);
    // A named variable because the builder takes the output length by address.
    auto result_length = static_cast<std::uint32_t>(output_length);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return builder(session_handle, 0, length, data.empty() ? &kEmpty : data.data(),
                       output_length == 0 ? nullptr : output.data(), &result_length, iv.data(),
                       key_handle, nullptr, captured);
    });
    if (!request) {
        // The conversion is a parameter so that encryption can log the failure first while
        // decryption converts it silently.
        return std::unexpected(convert(std::move(request.error())));
    }
    return with_key_header<E>(std::move(*request), key_handle, key_handle_header);
}

// Works like cbc_request but without an IV, and the output room follows from the input length. An
// oversized input is reported as a bare number under TypeConversion, and a builder failure is
// logged here with its direction.
template <class E, class Builder>
std::expected<HsmRequest, E> ecb_request(std::uint64_t key_handle, std::uint32_t session_handle,
                                         std::span<const std::uint8_t> data, bool key_handle_header,
                                         std::string_view trace_noun, std::string_view direction,
                                         Builder builder) {
    constexpr std::string_view log_target = "orvo_marshaling::des3_encrypt_decrypt::des3_ecb";
    if (data.size() > crypto::kMaxU16) {
        return std::unexpected(
            E(E::Variant::TypeConversion, {kestrion_core::number_field(data.size())}));
    }
    const auto length = static_cast<std::uint16_t>(data.size());
    KLOG_TRACE("{} length {}", trace_noun, length);
    // At least one byte, so that output.data() is a real address even for empty input: length 0
    // gets 1 byte, length 16 gets 16.
    Bytes output(std::max<std::size_t>(length, 1), 0);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return builder(session_handle, 0, length, data.empty() ? &kEmpty : data.data(),
                       output.data(), key_handle, nullptr, captured);
    });
    if (!request) {
        // Logged before the error is moved into the conversion below, which leaves nothing
        // dependable to print.
        KLOG_ERROR("{} Des3 Ecb received HsmRequestFfiError. Error: {}", direction,
                   request.error().message());
        return std::unexpected(unpacked<E>(std::move(request.error())));
    }
    return with_key_header<E>(std::move(*request), key_handle, key_handle_header);
}
}  // namespace

namespace des3_cbc {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::des3_encrypt_decrypt::des3_cbc";
// Passed to cbc_request as its `convert` argument. The log line has to come before the move.
CreateEncryptDes3CbcRequestError encrypt_error(HsmRequestFfiError error) {
    KLOG_ERROR("Encrypt Des3 Cbc received HsmRequestFfiError. Error: {}", error.debug());
    return unpacked<CreateEncryptDes3CbcRequestError>(std::move(error));
}
}  // namespace
std::expected<HsmRequest, CreateEncryptDes3CbcRequestError> create_encrypt_des3_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const Des3Iv& iv, Bytes plaintext,
    std::size_t expected_output_length, bool key_handle_header) {
    // The output room is the caller's choice here, and an expected length of 0 hands the builder a
    // null output pointer. The init request below depends on that.
    return cbc_request<CreateEncryptDes3CbcRequestError>(
        key_handle, session_handle, iv, plaintext, expected_output_length, key_handle_header,
        "plaintext", "Plaintext", &orvo_api_sys::Vdr2Encrypt3Des2, &encrypt_error);
}
std::expected<HsmRequest, CreateDecryptDes3CbcRequestError> create_decrypt_des3_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const Des3Iv& iv,
    std::span<const std::uint8_t> ciphertext, bool key_handle_header) {
    // The output room equals the ciphertext size, so non-empty ciphertext is always given an
    // output buffer.
    return cbc_request<CreateDecryptDes3CbcRequestError>(
        key_handle, session_handle, iv, ciphertext, ciphertext.size(), key_handle_header,
        "ciphertext", "Ciphertext", &orvo_api_sys::Vdr2Decrypt3Des2,
        &unpacked<CreateDecryptDes3CbcRequestError>);
}
}  // namespace des3_cbc

namespace des3_ecb {
// Empty plaintext is let through to the builder, with kEmpty standing in for its address.
std::expected<HsmRequest, CreateEncryptDes3EcbRequestError> create_encrypt_des3_ecb_request(
    std::uint64_t key_handle, std::uint32_t session_handle, Bytes plaintext,
    bool key_handle_header) {
    return ecb_request<CreateEncryptDes3EcbRequestError>(key_handle, session_handle, plaintext,
                                                         key_handle_header, "Plaintext", "Encrypt",
                                                         &orvo_api_sys::Vdr2Encrypt3DesECB);
}
std::expected<HsmRequest, CreateDecryptDes3EcbRequestError> create_decrypt_des3_ecb_request(
    std::uint64_t key_handle, std::uint32_t session_handle,
    std::span<const std::uint8_t> ciphertext, bool key_handle_header) {
    return ecb_request<CreateDecryptDes3EcbRequestError>(key_handle, session_handle, ciphertext,
                                                         key_handle_header, "Ciphertext", "Decrypt",
                                                         &orvo_api_sys::Vdr2Decrypt3DesECB);
}
}  // namespace des3_ecb

namespace common {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::des3_encrypt_decrypt::common";
}
// Encrypts one zero block under a zero IV with an expected output length of 0, so the builder
// receives no output buffer. The key-handle header is already added by the CBC function and must
// not be added again here.
std::expected<HsmRequest, CreateEncryptInitRequestError> create_encrypt_init_request_for_des3_key(
    std::uint64_t key_handle, std::uint32_t session_handle, bool key_handle_header) {
    auto request = des3_cbc::create_encrypt_des3_cbc_request(
        key_handle, session_handle, kZeroIv, Bytes(kBlock, 0), 0, key_handle_header);
    if (!request) {
        // The whole CBC request error is nested under Internal, so its variant and text stay
        // reachable from the init error.
        return std::unexpected(CreateEncryptInitRequestError(
            CreateEncryptInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}
// Calls the builder directly, because create_decrypt_des3_cbc_request ties the output room to the
// ciphertext size and could not pass a null output for an 8-byte block. The key-handle header
// therefore has to be added here as well.
std::expected<HsmRequest, CreateDecryptInitRequestError> create_decrypt_init_request_for_des3_key(
    std::uint64_t key_handle, std::uint32_t session_handle, bool key_handle_header) {
    using E = CreateDecryptInitRequestError;
    const Bytes zero_block(kBlock, 0);
    // The zero length that goes with the null output pointer; the builder needs its address.
    std::uint32_t no_output = 0;
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2Decrypt3Des2(session_handle, 0, kBlock, zero_block.data(), nullptr,
                                              &no_output, kZeroIv.data(), key_handle, nullptr,
                                              captured);
    });
    if (!request) {
        return std::unexpected(E(E::Variant::Internal, std::move(request.error())));
    }
    return with_key_header<E>(std::move(*request), key_handle, key_handle_header);
}
// The Triple-DES probes are answered exactly as the AES ones.
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_des3_key(
    HsmResponse response) {
    return aes_encrypt_decrypt::common::process_encrypt_init_response_for_aes_key(
        std::move(response));
}
std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_des3_key(
    HsmResponse response) {
    return aes_encrypt_decrypt::common::process_decrypt_init_response_for_aes_key(
        std::move(response));
}
// The status decides first: a firmware error passes through unchanged and unlogged, and the
// payload length is traced only on success.
std::expected<Bytes, FirmwareError> process_des3_response(HsmResponse response) {
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (payload) {
        KLOG_TRACE("Successfully verified response packet. Payload length: {}", payload->size());
    }
    return payload;
}
}  // namespace common

}  // namespace orvo_marshaling::des3_encrypt_decrypt
