/*
 * Builds HSM requests for AES-CBC and AES-ECB and reads the answers back as bytes or a firmware
 * error. A create function checks that the input length fits 16 bits, runs a vendor builder inside
 * HsmRequest::from_vdr2_fn, and converts a builder failure into its own error type. The caller
 * later gives the HSM's response to the matching process function. The common namespace turns the
 * CBC create functions into a probe of whether a key is usable: it asks for a result with no room
 * for output and counts the resulting length complaint as the good outcome. Nothing is kept
 * between calls, so pairing requests with responses is up to the caller.
 */
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_marshaling/aes_encrypt_decrypt/aes_cbc_ecb.hpp>
#include <orvo_marshaling/common/capture.hpp>

namespace orvo_marshaling::aes_encrypt_decrypt {
namespace {
using orvo_api_sys::CapturedRequest;
// An empty chunk is still handed over as a (zero-length) buffer, never as a missing one.
constexpr std::uint8_t kEmpty = 0;
// data() of an empty span may be null, so the address of a static byte takes its place; callers
// pass length 0 with it. For other input the pointer borrows the caller's storage.
const std::uint8_t* data_of(std::span<const std::uint8_t> data) {
    return data.empty() ? &kEmpty : data.data();
}

// The answer parsers differ only in their trace line.
std::expected<Bytes, FirmwareError> read_output(std::string_view log_target, HsmResponse response,
                                                std::string_view text) {
    // The response is consumed here, so the length traced below has to come from the extracted
    // payload. A firmware error goes back to the caller unchanged and without a trace line.
    auto payload = crypto::payload_or_firmware_error(std::move(response));
    if (payload) {
        KLOG_TRACE("{}{}", text, payload->size());
    }
    return payload;
}

// E has to offer both the FfiUnhandledRc and Internal variants. The error is moved away, so a
// caller that wants to log it must do so first.
template <class E>
E unpacked(HsmRequestFfiError error) {
    return crypto::from_ffi_error<E>(std::move(error), E::Variant::FfiUnhandledRc,
                                     E::Variant::Internal);
}

// Encrypt and decrypt CBC share every step; `builder` is Vdr2EncryptAes2 or Vdr2DecryptAes2.
template <class E, class Builder>
std::expected<HsmRequest, E> cbc_request(std::string_view log_target, std::uint64_t key_handle,
                                         std::uint32_t session_handle, const AesIv& iv, Bytes data,
                                         std::size_t expected_output_length, std::string_view noun,
                                         std::string_view trace_noun, Builder builder,
                                         E (*convert)(HsmRequestFfiError)) {
    // This has to come before the cast, which would silently wrap: 65,536 bytes would be announced
    // as length 0.
    if (data.size() > crypto::kMaxU16) {
        KLOG_ERROR("Failed to convert {} length {} into u16", noun, data.size());
        return std::unexpected(E(E::Variant::TypeConversion));
    }
    const auto length = static_cast<std::uint16_t>(data.size());
    KLOG_TRACE("{} length {}", trace_noun, length);
    // Scratch space for the builder call, dropped on return. The real result arrives later, in the
    // response payload.
    Bytes output(expected_output_length, 0);
    auto output_length = static_cast<std::uint32_t>(expected_output_length);
    // The lambda captures this function's locals by reference, so it is valid only while this call
    // is running.
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        // An expected length of 0 gives an explicit null output pointer, because data() of an
        // empty vector may or may not be null. The probes in the common namespace depend on this
        // form.
        return builder(session_handle, 0, length, data.data(),
                       expected_output_length == 0 ? nullptr : output.data(), &output_length,
                       iv.data(), key_handle, nullptr, captured);
    });
    if (!request) {
        // The converter comes in as a function pointer so that each direction writes its own log
        // line before the error changes type.
        return std::unexpected(convert(std::move(request.error())));
    }
    return std::move(*request);
}
}  // namespace

namespace aes_cbc {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::aes_encrypt_decrypt::aes_cbc";
}
// Logging comes first because unpacked takes the error over.
CreateEncryptAesCbcRequestError create_encrypt_aes_cbc_request_error_from(
    HsmRequestFfiError error) {
    KLOG_ERROR("Encrypt Aes Cbc received HsmRequestFfiError. Error: {}", error.debug());
    return unpacked<CreateEncryptAesCbcRequestError>(std::move(error));
}
CreateDecryptAesCbcRequestError create_decrypt_aes_cbc_request_error_from(
    HsmRequestFfiError error) {
    KLOG_ERROR("Decrypt Aes Cbc received HsmRequestFfiError. Error: {}", error.debug());
    return unpacked<CreateDecryptAesCbcRequestError>(std::move(error));
}

// The caller chooses expected_output_length; it is not derived from the plaintext or compared with
// it. Passing 0 asks for no output buffer.
std::expected<HsmRequest, CreateEncryptAesCbcRequestError> create_encrypt_aes_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const AesIv& iv, Bytes plaintext,
    std::size_t expected_output_length) {
    // E is deduced from the converter's return type, so the last argument also decides which error
    // type comes back.
    return cbc_request(log_target, key_handle, session_handle, iv, std::move(plaintext),
                       expected_output_length, "plaintext", "Plaintext",
                       &orvo_api_sys::Vdr2EncryptAes2, &create_encrypt_aes_cbc_request_error_from);
}
// The payload is handed over whole: no padding is stripped and its length is not compared with
// what the request expected.
std::expected<Bytes, FirmwareError> process_cbc_encrypt_response(HsmResponse response) {
    return read_output(log_target, std::move(response),
                       "Successfully verified encrypt response packet. Payload length: ");
}
std::expected<HsmRequest, CreateDecryptAesCbcRequestError> create_decrypt_aes_cbc_request(
    std::uint64_t key_handle, std::uint32_t session_handle, const AesIv& iv, Bytes ciphertext,
    std::size_t expected_output_length) {
    return cbc_request(log_target, key_handle, session_handle, iv, std::move(ciphertext),
                       expected_output_length, "ciphertext", "ciphertext",
                       &orvo_api_sys::Vdr2DecryptAes2, &create_decrypt_aes_cbc_request_error_from);
}
// Padding, if the plaintext had some, is still in the returned bytes.
std::expected<Bytes, FirmwareError> process_cbc_decrypt_response(HsmResponse response) {
    return read_output(log_target, std::move(response),
                       "Successfully verified decrypt response packet. Payload length: ");
}
}  // namespace aes_cbc

namespace aes_ecb {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::aes_encrypt_decrypt::aes_ecb";
}
CreateEncryptAesEcbRequestError create_encrypt_aes_ecb_request_error_from(
    HsmRequestFfiError error) {
    KLOG_ERROR("Encrypt Aes Ecb received HsmRequestFfiError. Error: {}", error.message());
    return unpacked<CreateEncryptAesEcbRequestError>(std::move(error));
}
CreateDecryptAesEcbRequestError create_decrypt_aes_ecb_request_error_from(
    HsmRequestFfiError error) {
    KLOG_ERROR("Error when creating request for AES-ECB decryption. Internal error: {}",
               error.message());
    return unpacked<CreateDecryptAesEcbRequestError>(std::move(error));
}

// The plaintext is borrowed rather than copied, so the caller must keep it alive until this
// returns. Unlike CBC there is no IV and no expected output length; the output buffer is sized
// from the input.
std::expected<HsmRequest, CreateEncryptAesEcbRequestError> create_encrypt_aes_ecb_request(
    std::uint64_t key_handle, std::uint32_t session_handle,
    std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > crypto::kMaxU16) {
        KLOG_ERROR("Failed to convert plaintext length {} into u16", plaintext.size());
        return std::unexpected(CreateEncryptAesEcbRequestError(
            CreateEncryptAesEcbRequestError::Variant::TypeConversion));
    }
    const auto length = static_cast<std::uint16_t>(plaintext.size());
    KLOG_TRACE("Plaintext length {}", length);
    // Never null, even for an empty chunk: the builder refuses a missing output buffer.
    Bytes output(std::max<std::size_t>(length, 1), 0);
    // The builder gets an output pointer but no separate capacity, so the buffer must be at least
    // `length` bytes long. For an empty chunk it holds one byte while the length passed stays 0.
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2EncryptAesECB(session_handle, 0, length, data_of(plaintext),
                                               output.data(), key_handle, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(
            create_encrypt_aes_ecb_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}
std::expected<Bytes, FirmwareError> process_ecb_encrypt_response(HsmResponse response) {
    return read_output(log_target, std::move(response),
                       "Successfully verified encrypt response packet. Payload length: ");
}

// The session handle comes before the key handle here, the reverse of
// create_encrypt_aes_ecb_request. Both are plain integers, so swapped arguments would still
// compile.
std::expected<HsmRequest, CreateDecryptAesEcbRequestError> OrvoAesEcbDecryption::create_request(
    std::uint32_t session_handle, std::uint64_t key_handle,
    std::span<const std::uint8_t> ciphertext) {
    if (ciphertext.size() > crypto::kMaxU16) {
        KLOG_ERROR("Failed to convert ciphertext length {} into u16", ciphertext.size());
        // An oversized input has its own variant here, where the other create functions report
        // TypeConversion.
        return std::unexpected(CreateDecryptAesEcbRequestError(
            CreateDecryptAesEcbRequestError::Variant::CiphertextLengthToU16));
    }
    const auto length = static_cast<std::uint16_t>(ciphertext.size());
    KLOG_TRACE("Ciphertext length {}", length);
    // At least one byte, for the same reason as in the encrypt request: the output pointer must
    // not be null.
    Bytes output(std::max<std::size_t>(length, 1), 0);
    auto request = HsmRequest::from_vdr2_fn([&](CapturedRequest* captured) {
        return orvo_api_sys::Vdr2DecryptAesECB(session_handle, 0, length, data_of(ciphertext),
                                               output.data(), key_handle, nullptr, captured);
    });
    if (!request) {
        return std::unexpected(
            create_decrypt_aes_ecb_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}
std::expected<Bytes, FirmwareError> OrvoAesEcbDecryption::process_response(HsmResponse response) {
    return read_output(
        log_target, std::move(response),
        "Successfully verified AES-ECB decryption response packet. Payload length: ");
}
}  // namespace aes_ecb

namespace common {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::aes_encrypt_decrypt::common";
constexpr AesIv kZeroIv{};
// One AES block. CBC works on whole blocks, so the probe's input is well formed and its missing
// output room is what remains to complain about.
constexpr std::size_t kBlock = 16;

// Reverses the usual reading of an answer: a complaint about the result size means the key was
// accepted, while success is reported as the `unexpected` variant.
template <class E>
std::expected<void, E> read_probe(std::string_view log_target, HsmResponse response,
                                  typename E::Variant unexpected, std::string_view usable) {
    // The verdict rests on the header status alone; a payload, if there is one, is ignored.
    auto outcome = crypto::classify_probe_answer(response.header.status);
    switch (outcome.answer) {
        case crypto::ProbeAnswer::Success:
            return std::unexpected(E(unexpected));
        case crypto::ProbeAnswer::Refused:
            // The dereference relies on classify_probe_answer filling in `refusal` whenever it
            // answers Refused.
            return std::unexpected(E(E::Variant::Firmware, std::move(*outcome.refusal)));
        case crypto::ProbeAnswer::ResultSize:
            // Leaves the switch and so reaches the empty success value at the end.
            break;
    }
    KLOG_TRACE("{}", usable);
    return {};
}
}  // namespace

// Asks for one block to be encrypted with output length 0, which makes cbc_request pass a null
// output buffer. The answer belongs to process_encrypt_init_response_for_aes_key, not to the
// normal CBC reader, which would treat the expected complaint as a failure.
std::expected<HsmRequest, CreateEncryptInitRequestError> create_encrypt_init_request_for_aes_key(
    std::uint64_t key_handle, std::uint32_t session_handle) {
    auto request = aes_cbc::create_encrypt_aes_cbc_request(key_handle, session_handle, kZeroIv,
                                                           Bytes(kBlock, 0), 0);
    if (!request) {
        // Whatever the CBC layer reported becomes the cause inside a single Internal variant.
        return std::unexpected(CreateEncryptInitRequestError(
            CreateEncryptInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}
// The decrypt twin of the probe above; its answer goes to
// process_decrypt_init_response_for_aes_key.
std::expected<HsmRequest, CreateDecryptInitRequestError> create_decrypt_init_request_for_aes_key(
    std::uint64_t key_handle, std::uint32_t session_handle) {
    auto request = aes_cbc::create_decrypt_aes_cbc_request(key_handle, session_handle, kZeroIv,
                                                           Bytes(kBlock, 0), 0);
    if (!request) {
        return std::unexpected(CreateDecryptInitRequestError(
            CreateDecryptInitRequestError::Variant::Internal, std::move(request.error())));
    }
    return std::move(*request);
}
std::expected<void, ProcessEncryptInitResponseError> process_encrypt_init_response_for_aes_key(
    HsmResponse response) {
    return read_probe<ProcessEncryptInitResponseError>(
        log_target, std::move(response),
        ProcessEncryptInitResponseError::Variant::UnexpectedEncryptSuccess,
        "Received invalid length error from firmware. Key can be used for encryption.");
}
// An empty success value says that the key can decrypt; it says nothing about encryption, which
// has its own probe.
std::expected<void, ProcessDecryptInitResponseError> process_decrypt_init_response_for_aes_key(
    HsmResponse response) {
    return read_probe<ProcessDecryptInitResponseError>(
        log_target, std::move(response),
        ProcessDecryptInitResponseError::Variant::UnexpectedDecryptSuccess,
        "Received invalid length error from firmware. Key can be used for decryption.");
}
}  // namespace common

}  // namespace orvo_marshaling::aes_encrypt_decrypt
