// Both sides of the end-to-end path: a request becomes an inner packet, the inner session's
// record of it becomes the outer request's payload; a reply's payload becomes a TLS record again,
// and the decrypted inner reply becomes the response's data.
#pragma once

#include <orvo_marshaling/common/hsm_request.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace orvo_marshaling::e2e_channel {

using common::Bytes;

// Largest input or expected output that one inner packet carries (two fragments).
inline constexpr std::size_t kMaxE2eDataLength = 16296;
inline constexpr std::uint8_t kE2eRecordMessage = 2;
inline constexpr std::uint8_t kTlsApplicationData = 23;

class PreparePacketDataError final : public kestrion_core::KestrionInnerError {
  public:
    enum class Kind : std::uint8_t {
        NoPayload,
        SliceGenerationFailed,
        InconsistentRequest,
        RequestMaxLengthExceeded,
        UnexpectedCApiFailed,
        RequestCreationFailed,
    };

    explicit PreparePacketDataError(Kind kind) : kind_(kind) {}
    static PreparePacketDataError unexpected_c_api_failed(std::int32_t code) {
        PreparePacketDataError error(Kind::UnexpectedCApiFailed);
        error.code_ = code;
        return error;
    }
    static PreparePacketDataError request_creation_failed(kestrion_core::BoxedInnerError inner) {
        PreparePacketDataError error(Kind::RequestCreationFailed);
        error.inner_ = std::move(inner);
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    std::int32_t code() const noexcept { return code_; }
    std::string message() const override;
    std::string debug() const override;
    bool error_cause() const override;
    bool retryable() const override;

  private:
    Kind kind_;
    std::int32_t code_ = 0;
    kestrion_core::BoxedInnerError inner_;
};

// Only a debug form: callers log it and report an error of their own.
class PrepareEncryptRecordError {
  public:
    enum class Kind : std::uint8_t {
        RequestMaxLengthExceeded,
        RequestCreationFailed,
        EncryptedPacketLengthTooSmall,
        InvalidTlsRecordType,
        TlsRecordLengthConversion,
        TlsRecordLengthIsZero,
        InvalidTlsRecordLength,
        InternalError,
    };

    explicit PrepareEncryptRecordError(Kind kind, std::size_t first = 0, std::size_t second = 0)
        : kind_(kind), first_(first), second_(second) {}
    static PrepareEncryptRecordError with_inner(Kind kind, kestrion_core::BoxedInnerError inner) {
        PrepareEncryptRecordError error(kind);
        error.inner_ = std::move(inner);
        return error;
    }

    Kind kind() const noexcept { return kind_; }
    std::string debug() const;

  private:
    Kind kind_;
    std::size_t first_;
    std::size_t second_;
    kestrion_core::BoxedInnerError inner_;
};

// Only a display form: callers convert it into their own error.
class PrepareE2eResponseError {
  public:
    enum class Kind : std::uint8_t {
        FailureResponse,
        InvalidResponseSize,
        InvalidResponseBuffer,
        ErrorResponseCode,
        FinalPacketSliceCreation,
        SequenceNumberRead,
    };

    explicit PrepareE2eResponseError(Kind kind, std::uint64_t value = 0, std::string text = {})
        : kind_(kind), value_(value), text_(std::move(text)) {}

    Kind kind() const noexcept { return kind_; }
    std::uint64_t value() const noexcept { return value_; }
    std::string message() const;
    std::string debug() const;
    bool operator==(const PrepareE2eResponseError&) const = default;

  private:
    Kind kind_;
    std::uint64_t value_;
    std::string text_;
};

struct FragmentLengths {
    std::uint32_t frag0_len = 0;
    std::uint32_t frag1_len = 0;
    bool operator==(const FragmentLengths&) const = default;
};

template <typename Request>
struct PreparedRequest {
    Request request;
    FragmentLengths fragments;
};

// The inner request: same header (req_type 1) and extended header, the inner packet as payload.
// Input data or an expected output above 16296 bytes is refused.
std::expected<PreparedRequest<common::HsmRequest>, PreparePacketDataError>
prepare_packet_data_wrapper(const common::HsmRequest& request);
// The same with the inner packet (key material in clear) in secret memory only.
std::expected<PreparedRequest<common::SecretHsmRequest>, PreparePacketDataError>
prepare_packet_data_wrapper_into_secret_vec(const common::SecretHsmRequest& request);

// The outer request: the request's header with e2e_msg 2, its extended header, and as payload
// the 28-byte end-to-end head followed by the record body.
std::expected<common::HsmRequest, PrepareEncryptRecordError> create_e2e_encrypt_record(
    const common::HsmRequestT& request, FragmentLengths fragments,
    std::span<const std::uint8_t> tls_record, std::uint64_t write_sequence);

// Rebuilds the TLS record in the response's payload and returns the sequence number the HSM
// attached. The response is changed only on success.
std::expected<std::uint64_t, PrepareE2eResponseError> prepare_e2e_response_for_decrypt(
    common::HsmResponse& response);
// The sequence number that prepare_e2e_response_for_decrypt would return, without changing the
// response and without logging; none where it would fail.
std::optional<std::uint64_t> e2e_response_sequence(const common::HsmResponse& response);

// Puts the data of the decrypted inner reply into the response and sets its status and out_len.
std::expected<void, PrepareE2eResponseError> create_e2e_decrypt_record(
    common::HsmResponse& response, std::span<const std::uint8_t> plaintext);
std::expected<void, PrepareE2eResponseError> create_secret_e2e_decrypt_record(
    common::SecretHsmResponse& response, const kestrion_secret_alloc::SecretVec& plaintext);

}  // namespace orvo_marshaling::e2e_channel
