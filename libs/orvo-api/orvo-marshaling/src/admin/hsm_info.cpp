/*
 * Queries an HSM for its own details and for those of a partition, and decodes both replies. The
 * HSM reply is read front to back through a ReadCursor into an HsmInfo, while the partition reply
 * is kept as raw bytes that small accessors read at fixed offsets. Both replies hold two results
 * to check, the status in the response header and another at the start of the payload. Builder
 * failures pass through a mapping function that logs them and gives an unhandled return code its
 * own variant.
 */
#include <fmt/format.h>
#include <kestrion_sdk_common/logging.hpp>
#include <orvo_api_sys/builders.hpp>
#include <orvo_api_sys/byte_order.hpp>
#include <orvo_marshaling/admin/hsm_info.hpp>
#include <orvo_marshaling/common/capture.hpp>
#include <orvo_marshaling/errors/firmware_error_mapping.hpp>
#include <orvo_marshaling/util/verify.hpp>

#include <algorithm>
#include <charconv>

namespace orvo_marshaling::get_hsm_info {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::get_hsm_info";

using admin::ConversionError;
using admin::ReadCursor;
using kestrion_utils::conversion::ConversionResult;

// Removes trailing ASCII whitespace from a fixed list, so the result does not depend on the
// locale. A text made up of blanks becomes empty.
std::string trim_end(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                             text.back() == '\r' || text.back() == '\v' || text.back() == '\f')) {
        text.pop_back();
    }
    return text;
}

// N is the width of the field in the reply, not the length of the text, so it must match the
// layout for the later reads to line up.
template <std::size_t N>
ConversionResult<std::string> read_text(ReadCursor& cursor) {
    auto text = cursor.read_string<N>();
    if (!text) {
        return text;
    }
    return trim_end(std::move(*text));
}

// Reads little-endian, unlike word_468 in the same reply, which is read big-endian.
ConversionResult<std::uint64_t> read_raw_u64(ReadCursor& cursor) {
    return cursor.read_le<std::uint64_t>();
}

// Passes over bytes that are not kept, and reports a payload that ends inside such a gap in the
// same way as one that ends inside a field.
ConversionResult<void> skip(ReadCursor& cursor, std::size_t count) {
    auto taken = cursor.take(count);
    if (!taken) {
        return std::unexpected(std::move(taken.error()));
    }
    return {};
}

// The part after the first space, or the whole text when it has none.
std::string after_first_space(std::string text) {
    // Cuts at the first space and no later one: "ab cd ef" gives "cd ef". The caller passes
    // trimmed text, so a space is not the last character and a non-empty input gives a non-empty
    // result.
    const auto space = text.find(' ');
    return space == std::string::npos ? text : text.substr(space + 1);
}

// Accepts a decimal number from 0 to 255 that fills the whole view. "007" gives 7, while "256", an
// empty view or a value too large for unsigned gives nullopt.
std::optional<std::uint8_t> parse_byte_number(std::string_view digits) {
    if (digits.empty()) {
        return std::nullopt;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Comparing end with the end of the view rejects text with anything left after the number.
    if (ec != std::errc() || end != digits.data() + digits.size() || value > 255) {
        return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Assigns the value read or returns its error from the enclosing function, so it fits just in
// functions whose result can be built from that error. The do/while wrapper makes it a single
// statement. An expression with a comma outside parentheses would be split into two macro
// arguments.
#define KESTRION_TRY_READ(target, expression)                         \
    do {                                                              \
        auto read_ = (expression);                                    \
        if (!read_) return std::unexpected(std::move(read_.error())); \
        target = std::move(*read_);                                   \
    } while (false)

// Reads the record strictly in sequence. The numbers in the member names are payload offsets, so
// adding, removing or resizing a read shifts all that follow. The last field starts at 667 and
// ends at 731, and bytes after that are ignored.
ConversionResult<std::pair<HsmInfo, orvo_api_sys::ResponseHeader>> read_hsm_info(
    std::span<const std::uint8_t> payload) {
    ReadCursor cursor(payload);
    HsmInfo info;
    orvo_api_sys::ResponseHeader header;
    {
        auto words = cursor.read_u32_array<4>();
        if (!words) return std::unexpected(std::move(words.error()));
        header = {(*words)[0], (*words)[1], (*words)[2], (*words)[3]};
    }
    // The four header words take 16 bytes, and this gap of 4 brings the cursor to text_20.
    if (auto skipped = skip(cursor, 4); !skipped)
        return std::unexpected(std::move(skipped.error()));
    KESTRION_TRY_READ(info.text_20, read_text<50>(cursor));
    KESTRION_TRY_READ(info.model, read_text<32>(cursor));
    KESTRION_TRY_READ(info.hardware_version_text, read_text<32>(cursor));
    // The three texts end at 20 + 50 + 32 + 32 = 134, so 2 more bytes lead to words_136.
    if (auto skipped = skip(cursor, 2); !skipped)
        return std::unexpected(std::move(skipped.error()));
    KESTRION_TRY_READ(info.words_136, cursor.read_u32_array<24>());
    // These two bytes are kept out of HsmInfo, as they serve just as input to
    // determine_hardware_version below.
    std::uint8_t byte_232 = 0;
    std::uint8_t byte_233 = 0;
    KESTRION_TRY_READ(byte_232, cursor.read_u8());
    KESTRION_TRY_READ(byte_233, cursor.read_u8());
    KESTRION_TRY_READ(info.byte_234, cursor.read_u8());
    KESTRION_TRY_READ(info.byte_235, cursor.read_u8());
    KESTRION_TRY_READ(info.bytes_236, cursor.read_bytes<16>());
    KESTRION_TRY_READ(info.words_252, cursor.read_u32_array<6>());
    KESTRION_TRY_READ(info.text_276, read_text<16>(cursor));
    std::string text_292;
    KESTRION_TRY_READ(text_292, read_text<64>(cursor));
    info.text_292 = after_first_space(std::move(text_292));
    KESTRION_TRY_READ(info.text_356, read_text<64>(cursor));
    KESTRION_TRY_READ(info.raw_420, read_raw_u64(cursor));
    KESTRION_TRY_READ(info.raw_428, read_raw_u64(cursor));
    KESTRION_TRY_READ(info.words_436, cursor.read_u32_array<4>());
    KESTRION_TRY_READ(info.words_452, cursor.read_u32_array<4>());
    KESTRION_TRY_READ(info.word_468, cursor.read_u32_be());
    KESTRION_TRY_READ(info.text_472, read_text<128>(cursor));
    KESTRION_TRY_READ(info.text_600, read_text<64>(cursor));
    KESTRION_TRY_READ(info.byte_664, cursor.read_u8());
    KESTRION_TRY_READ(info.byte_665, cursor.read_u8());
    KESTRION_TRY_READ(info.byte_666, cursor.read_u8());
    KESTRION_TRY_READ(info.text_667, read_text<64>(cursor));
    // Needs the model and version text to be read already. Both have been trimmed, so a
    // blank-padded "LS2" still matches the exact comparison.
    info.hardware_version =
        determine_hardware_version(info.hardware_version_text, info.model, byte_232, byte_233);
    // Also set when determine_hardware_version had to use its fallback, so it does not tell a
    // parsed version from 1, 0, 0.
    info.hardware_version_known = true;
    return std::pair{std::move(info), header};
}

#undef KESTRION_TRY_READ

}  // namespace

// Model "LS2" takes its numbers from the two bytes and ignores the text. Other models need digits,
// one non-digit, digits and then at least one more character: "3.12-A" gives 1, 3, 12. A text that
// ends right after either number, such as "3.12", gives the fallback 1, 0, 0.
HardwareVersion determine_hardware_version(std::string_view text, std::string_view model,
                                           std::uint8_t byte_232, std::uint8_t byte_233) {
    if (model == "LS2") {
        return HardwareVersion{0, byte_232, byte_233};
    }
    const auto first = std::find_if_not(text.begin(), text.end(), is_digit);
    if (first == text.end()) {
        return HardwareVersion{1, 0, 0};
    }
    // Any single non-digit counts as the separator, and first + 1 is valid because first is not
    // the end here. For "3..1" the second run is empty, so parse_byte_number refuses it and the
    // fallback applies.
    const auto second = std::find_if_not(first + 1, text.end(), is_digit);
    if (second == text.end()) {
        return HardwareVersion{1, 0, 0};
    }
    const auto major = parse_byte_number(std::string_view(text.begin(), first));
    const auto minor = parse_byte_number(std::string_view(first + 1, second));
    if (!major || !minor) {
        return HardwareVersion{1, 0, 0};
    }
    return HardwareVersion{1, *major, *minor};
}

CreateGetHSMInfoRequestError create_get_hsm_info_request_error_from(HsmRequestFfiError error) {
    using V = CreateGetHSMInfoRequestError::Variant;
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    // An unhandled return code is reduced to its number as text. Other kinds are boxed whole,
    // which keeps the original error as the cause.
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        return CreateGetHSMInfoRequestError(
            V::FfiUnhandledRc,
            {admin::quoted_field(fmt::format("orvo_api Return Code: {}", error.code()))});
    }
    return CreateGetHSMInfoRequestError(V::InternalError, admin::boxed(std::move(error)));
}

std::expected<HsmRequest, CreateGetHSMInfoRequestError> create_request(
    std::uint32_t session_handle) {
    KLOG_TRACE("Creating GetHSMInfo request packet");
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetHSMInfoCommon(session_handle, captured, 1, 0, 0x94);
    });
    if (!request) {
        return std::unexpected(create_get_hsm_info_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

// The checks run from the outside in: response header status, record layout, then the header
// inside the payload. A payload that cannot be parsed is therefore reported as a processing error,
// even if its first words hold an error code.
std::expected<HsmInfo, FirmwareError> process_response(HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(status.error());
    }
    auto parsed = read_hsm_info(response.payload);
    if (!parsed) {
        return std::unexpected(admin::processing_error(parsed.error()));
    }
    KLOG_TRACE("Successfully processed response of getting HSM info.");
    if (auto code = util::verify_l3_header(parsed->second, "hsm info"); !code) {
        return std::unexpected(code.error());
    }
    KLOG_TRACE("GetHSMInfo response successful.");
    return std::move(parsed->first);
}

}  // namespace orvo_marshaling::get_hsm_info

namespace orvo_marshaling::get_partition_info {
namespace {
constexpr std::string_view log_target = "orvo_marshaling::get_partition_info";
// 16 leading bytes, of which the first 4 hold the response code, and 248 bytes of record.
constexpr std::size_t kReplySize = 264;
constexpr std::size_t kMaxNameLength = 15;
}  // namespace

CreateGetPartitionInfoRequestError create_get_partition_info_request_error_from(
    HsmRequestFfiError error) {
    using V = CreateGetPartitionInfoRequestError::Variant;
    KLOG_ERROR("HsmRequestFfiError: {}", error.debug());
    if (error.kind() == HsmRequestFfiError::Kind::FfiUnhandledRc) {
        // Eight upper-case hex digits, zero-padded, so code 255 appears as "000000FF". The HSM
        // info variant above prints the code in its default format instead.
        return CreateGetPartitionInfoRequestError(
            V::FfiUnhandledRc, {kestrion_core::plain_field(fmt::format("{:08X}", error.code()))});
    }
    return CreateGetPartitionInfoRequestError(V::InternalError, admin::boxed(std::move(error)));
}

std::expected<HsmRequest, CreateGetPartitionInfoRequestError> create_get_partition_info_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> partition_name) {
    KLOG_TRACE("Creating GetPartitionInfo request packet");
    // A NUL-terminated copy: the builder reads the name up to its first NUL or the capped length.
    const std::size_t length = std::min(partition_name.size(), kMaxNameLength);
    std::array<char, kMaxNameLength + 1> name{};
    std::copy_n(partition_name.begin(), length, name.begin());
    auto request = HsmRequest::from_vdr2_fn([&](orvo_api_sys::CapturedRequest* captured) {
        return orvo_api_sys::Vdr2GetPartitionInfoCommon(
            session_handle, name.data(), static_cast<std::uint32_t>(length), captured);
    });
    if (!request) {
        return std::unexpected(
            create_get_partition_info_request_error_from(std::move(request.error())));
    }
    return std::move(*request);
}

std::expected<PartitionRecord, FirmwareError> process_get_partition_info_response(
    HsmResponse response) {
    if (auto status = errors::from_u32_to_firmware_error(response.header.status); !status) {
        return std::unexpected(status.error());
    }
    const auto& payload = response.payload;
    // The size must match exactly. The code read at offset 0 and the copy from offset 16 rely on
    // this, as neither checks the size again.
    if (payload.size() != kReplySize) {
        KLOG_ERROR(
            "Failed to process response of getting partition info. Response: {}. Error: {}",
            response.debug(),
            admin::ConversionError::invalid_length_of_slice(kReplySize, payload.size()).message());
        return std::unexpected(admin::hsm_response_processing());
    }
    KLOG_TRACE("Successfully processed response of getting partition info.");
    // The response code is taken as it comes (little-endian); only its zero test is certain.
    const std::uint32_t code = orvo_api_sys::byte_order::get_le<std::uint32_t>(payload, 0);
    if (auto mapped = errors::from_u32_to_firmware_error(code); !mapped) {
        KLOG_ERROR("HSM failed to get partition info: {}.", code);
        return std::unexpected(mapped.error());
    }
    KLOG_TRACE("GetPartitionInfo response successful.");
    PartitionRecord record{};
    // PartitionRecord must have room for these 248 bytes. Offsets into the record are payload
    // offsets less 16.
    std::copy(payload.begin() + 16, payload.end(), record.begin());
    return record;
}

// Big-endian, unlike the response code at the start of the payload. Record offset 20 is payload
// offset 36.
std::uint64_t partition_value(const PartitionRecord& record) noexcept {
    return orvo_api_sys::byte_order::get_be<std::uint64_t>(record, 20);
}

// Returned as the raw byte, from payload offset 64, with no check on its value.
std::uint8_t fips_state(const PartitionRecord& record) noexcept {
    return record[48];
}

}  // namespace orvo_marshaling::get_partition_info
