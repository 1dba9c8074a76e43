// HSM request and response objects: the 56-byte header, the optional extended header and the
// payload, with the length bookkeeping that keeps `in_len` equal to what follows the header.
#pragma once

#include <kestrion_marshaling_common/errors/firmware_error.hpp>
#include <kestrion_secret_alloc/secret_vec.hpp>
#include <orvo_api_sys/header.hpp>
#include <orvo_marshaling/common/request_errors.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace orvo_marshaling::common {

using orvo_api_sys::zoz_msg_fixed;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kHsmHeaderSize = orvo_api_sys::kHeaderSize;
// Bit of `srv_flag` announcing a key-handle extended header.
inline constexpr std::uint8_t kKeyHandleExtendedHeaderFlag = 0x10;

// What the connection layer sees of either request kind.
class HsmRequestT {
  public:
    virtual ~HsmRequestT() = default;

    virtual const zoz_msg_fixed& header() const noexcept = 0;
    virtual zoz_msg_fixed& header_mut() noexcept = 0;
    virtual std::span<const std::uint8_t> extended_header_slice() const noexcept = 0;
    virtual std::span<const std::uint8_t> payload_slice() const noexcept = 0;

    std::uint32_t session_handle() const noexcept { return header().session_handle; }
    void set_session_handle(std::uint32_t handle) noexcept { header_mut().session_handle = handle; }
    // Writes extended header length + payload length into `in_len`; the header is unchanged on
    // failure.
    std::expected<void, RequestUpdateLengthError> update_packet_header_with_payload_length();
    std::expected<std::uint16_t, RequestPayloadLengthCalculationError>
    get_total_expected_payload_length() const;

  protected:
    HsmRequestT() = default;
    HsmRequestT(const HsmRequestT&) = default;
    HsmRequestT(HsmRequestT&&) = default;
    HsmRequestT& operator=(const HsmRequestT&) = default;
    HsmRequestT& operator=(HsmRequestT&&) = default;
};

class HsmRequest final : public HsmRequestT {
  public:
    HsmRequest() = default;

    // Sets `in_len` from the extended header and the payload.
    static std::expected<HsmRequest, HsmRequestCreationError> new_(zoz_msg_fixed header,
                                                                   Bytes extended_header,
                                                                   Bytes payload);
    // Assembles the three fields as given, for creators that set `in_len` themselves.
    static HsmRequest from_parts(zoz_msg_fixed header, Bytes extended_header, Bytes payload);
    // Runs one vendor builder in capture mode: `builder_call(orvo_api_sys::CapturedRequest*)`
    // calls exactly one builder with the creator's arguments and returns its code. Defined in
    // <orvo_marshaling/common/capture.hpp>.
    template <typename BuilderCall>
    static std::expected<HsmRequest, HsmRequestFfiError> from_vdr2_fn(BuilderCall&& builder_call);

    const zoz_msg_fixed& header() const noexcept override { return header_; }
    zoz_msg_fixed& header_mut() noexcept override { return header_; }
    std::span<const std::uint8_t> extended_header_slice() const noexcept override {
        return extended_header_;
    }
    std::span<const std::uint8_t> payload_slice() const noexcept override { return payload_; }
    const Bytes& payload() const noexcept { return payload_; }
    const Bytes& extended_header() const noexcept { return extended_header_; }

    // Replaces the extended header with the 20-byte key-handle record and sets bit 0x10 of
    // `srv_flag`. On failure the new extended header and flag stay, with the old `in_len`.
    std::expected<void, ExtendedHeaderError> set_extended_header_from_key_handle(
        std::uint64_t key_handle);

    // "HsmRequest { header: ..., extended_header_slice: [..], payload: [..] }"
    std::string debug() const;

    bool operator==(const HsmRequest& other) const {
        return header_ == other.header_ && extended_header_ == other.extended_header_ &&
               payload_ == other.payload_;
    }

  private:
    friend struct DispatchAccess;
    zoz_msg_fixed header_{};
    Bytes extended_header_;
    Bytes payload_;
};

// A request whose payload carries key material or other secrets.
class SecretHsmRequest final : public HsmRequestT {
  public:
    SecretHsmRequest() = default;
    SecretHsmRequest(SecretHsmRequest&&) = default;
    SecretHsmRequest& operator=(SecretHsmRequest&&) = default;

    static std::expected<SecretHsmRequest, HsmRequestCreationError> new_(
        zoz_msg_fixed header, Bytes extended_header, kestrion_secret_alloc::SecretVec payload);
    // The capture wrapper's secret form: `payload_size` must be the exact size of the body the
    // builder will build. Defined in <orvo_marshaling/common/capture.hpp>.
    template <typename BuilderCall>
    static std::expected<SecretHsmRequest, HsmRequestFfiError> from_vdr2_fn(
        std::size_t payload_size, BuilderCall&& builder_call);

    const zoz_msg_fixed& header() const noexcept override { return header_; }
    zoz_msg_fixed& header_mut() noexcept override { return header_; }
    std::span<const std::uint8_t> extended_header_slice() const noexcept override {
        return extended_header_;
    }
    std::span<const std::uint8_t> payload_slice() const noexcept override;
    const kestrion_secret_alloc::SecretVec& payload() const noexcept { return payload_; }

    // The payload is never shown: only its length.
    std::string debug() const;

  private:
    zoz_msg_fixed header_{};
    Bytes extended_header_;
    kestrion_secret_alloc::SecretVec payload_;
};

struct SecretHsmResponse;

// A received frame: the header exactly as received and the payload after it.
struct HsmResponse {
    zoz_msg_fixed header{};
    Bytes payload;

    // Parses header + payload; the payload length must equal `in_len` or `out_len`.
    static std::expected<HsmResponse, HsmResponseProcessingError> from_slice(
        std::span<const std::uint8_t> bytes);
    SecretHsmResponse into_secret_response() &&;
    // The verdict of the header's `status` alone: success or the code's firmware error.
    std::expected<void, kestrion_marshaling_common::errors::FirmwareError> verify_header() const;
    std::string debug() const;
    bool operator==(const HsmResponse&) const = default;
};

struct SecretHsmResponse {
    zoz_msg_fixed header{};
    kestrion_secret_alloc::SecretVec payload;

    // The old payload is wiped before the new one takes its place.
    void set_payload(kestrion_secret_alloc::SecretVec new_payload);
    std::expected<void, kestrion_marshaling_common::errors::FirmwareError> verify_header() const;
    std::string debug() const;
};

// The two response kinds answer verify_header alike.
template <typename T>
concept VerifiableHsmResponse = requires(const T& response) {
    {
        response.verify_header()
        } -> std::same_as<std::expected<void, kestrion_marshaling_common::errors::FirmwareError>>;
};

}  // namespace orvo_marshaling::common
