// The 56-byte frame header `zoz_msg_fixed` (little-endian, both directions) and the 16-byte
// big-endian `ResponseHeader` that opens the payload of an answer to a built request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include <kestrion_core/kestrion_inner_error.hpp>
#include <kestrion_utils/conversion.hpp>

namespace orvo_api_sys {

inline constexpr std::size_t kHeaderSize = 56;

// A weight percentage from a response header: 0 to 100.
class BoundedWeight {
  public:
    // 101..127 are logged at ERROR and treated as absent.
    static std::optional<BoundedWeight> new_(std::uint8_t value);
    std::uint8_t value() const noexcept { return value_; }
    bool operator==(const BoundedWeight&) const = default;

  private:
    explicit BoundedWeight(std::uint8_t value) : value_(value) {}
    std::uint8_t value_;
};

struct AvailableWeight {
    std::optional<BoundedWeight> mgmt_weight;
    std::optional<BoundedWeight> symm_weight;
    std::optional<BoundedWeight> asymm_weight;
};

// Field-by-field copy of the header; serialised and parsed explicitly (little-endian).
struct zoz_msg_fixed {
    std::uint32_t status = 0;
    std::uint32_t req_id = 0;
    std::uint32_t session_handle = 0;
    std::uint32_t app_sess_handle = 0;
    std::uint16_t in_len = 0;
    std::uint16_t out_len = 0;
    std::uint16_t opcode = 0;
    std::uint16_t weights = 0;
    std::array<std::uint8_t, 8> reserved{};
    std::uint64_t inconnid = 0;
    std::uint64_t op_ctx = 0;
    std::uint8_t msg_type = 0;
    std::uint8_t operation = 0;
    std::uint8_t header_flags = 0;
    std::uint8_t req_type = 0;
    std::uint8_t e2e_msg = 0;
    std::uint8_t srv_flag = 0;
    std::uint8_t asymm_weight = 0;
    std::uint8_t pad = 0;

    std::array<std::uint8_t, kHeaderSize> to_bytes() const noexcept;
    // Reads the first 56 bytes; the caller guarantees the length.
    static zoz_msg_fixed parse(std::span<const std::uint8_t, kHeaderSize> bytes) noexcept;

    // Reads a received header. Fails with "Invalid response size: ..." for fewer than 56 bytes
    // and with "Failed to convert slice to struct. Slice: [...]" when the bytes do not start
    // on an 8-byte boundary (received frames are kept in aligned storage).
    static std::expected<zoz_msg_fixed, std::string> from_slice(
        std::span<const std::uint8_t> bytes);

    AvailableWeight available_weight() const;
    // The diagnostic form used in log lines.
    std::string debug() const;

    bool operator==(const zoz_msg_fixed&) const = default;
};

// The failure of reading a header, as the framing layer reports it: one case, ProcessingFailed,
// holding the text from from_slice. A header that cannot be read lies with the peer's frame.
class HsmHeaderProcessingError final : public kestrion_core::KestrionInnerError {
  public:
    explicit HsmHeaderProcessingError(std::string processing_failed)
        : processing_failed_(std::move(processing_failed)) {}
    const std::string& processing_failed() const noexcept { return processing_failed_; }
    std::string message() const override { return processing_failed_; }
    std::string debug() const override;
    bool error_cause() const override { return true; }
    bool retryable() const override { return false; }

  private:
    std::string processing_failed_;
};

struct ResponseHeader {
    std::uint32_t ulResponseCode = 0;
    std::uint32_t ulFlags = 0;
    std::uint32_t ulTotalSize = 0;
    std::uint32_t ulBufferSize = 0;

    // Reads four big-endian u32 from the front of `cursor` and advances it by 16. With fewer than
    // 16 bytes left, returns nothing and leaves the cursor at the end of the data.
    static std::optional<ResponseHeader> read(std::span<const std::uint8_t>& cursor) noexcept;
    // The same on a read cursor: UndersizedSlice when fewer than 16 bytes remain.
    static kestrion_utils::conversion::ConversionResult<ResponseHeader> read(
        kestrion_utils::conversion::ReadCursor& cursor);
    std::string debug() const;
    bool operator==(const ResponseHeader&) const = default;
};

}  // namespace orvo_api_sys
