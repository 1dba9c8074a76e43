// The two read-only queries that describe an HSM: HSM information and partition information.
#pragma once

#include <orvo_marshaling/admin/admin_common.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvo_marshaling::get_hsm_info {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;

// selector 0: taken from the two version bytes (model "LS2"); 1: parsed from the text.
struct HardwareVersion {
    std::uint8_t selector = 0;
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend bool operator==(const HardwareVersion&, const HardwareVersion&) = default;
};

// The HSM information record. Fields are named by their reply offset where this system does not
// interpret them; the device information reads model, the version fields, text_276, text_292,
// bytes_236, byte_234 and byte_235.
struct HsmInfo {
    std::string text_20;
    std::string model;
    std::string hardware_version_text;
    std::array<std::uint32_t, 24> words_136{};
    std::uint8_t byte_234 = 0;
    std::uint8_t byte_235 = 0;
    std::array<std::uint8_t, 16> bytes_236{};
    std::array<std::uint32_t, 6> words_252{};
    std::string text_276;
    std::string text_292;
    std::string text_356;
    std::uint64_t raw_420 = 0;
    std::uint64_t raw_428 = 0;
    std::array<std::uint32_t, 4> words_436{};
    std::array<std::uint32_t, 4> words_452{};
    std::uint32_t word_468 = 0;
    std::string text_472;
    std::string text_600;
    std::uint8_t byte_664 = 0;
    std::uint8_t byte_665 = 0;
    std::uint8_t byte_666 = 0;
    std::string text_667;
    HardwareVersion hardware_version;
    bool hardware_version_known = false;
};

// clang-format off
KESTRION_TABLE_ERROR(CreateGetHSMInfoRequestError, FfiUnhandledRc, InternalError, InvalidArgument) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Error: {}.", Answer::Yes, Answer::No},
        {"InternalError", "Failed to create GetHSMInfo request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidArgument", "An invalid argument was passed: {}", Answer::No, Answer::No},
    };
};
// clang-format on

std::expected<HsmRequest, CreateGetHSMInfoRequestError> create_request(
    std::uint32_t session_handle);
std::expected<HsmInfo, FirmwareError> process_response(HsmResponse response);
HardwareVersion determine_hardware_version(std::string_view hardware_version_text,
                                           std::string_view model, std::uint8_t byte_232,
                                           std::uint8_t byte_233);
CreateGetHSMInfoRequestError create_get_hsm_info_request_error_from(HsmRequestFfiError error);

}  // namespace orvo_marshaling::get_hsm_info

namespace orvo_marshaling::get_partition_info {

using admin::Answer;
using admin::ErrorRow;
using admin::FirmwareError;
using common::HsmRequest;
using common::HsmRequestFfiError;
using common::HsmResponse;

inline constexpr std::size_t kPartitionRecordSize = 248;
using PartitionRecord = std::array<std::uint8_t, kPartitionRecordSize>;

// clang-format off
KESTRION_TABLE_ERROR(CreateGetPartitionInfoRequestError, FfiUnhandledRc, InternalError,
                     InvalidPartitionNameSlice) {
  public:
    using TableError::TableError;
    static constexpr ErrorRow table[] = {
        {"FfiUnhandledRc", "Unhandled return code received from orvo_api. Code: {}.", Answer::Yes, Answer::No},
        {"InternalError", "Failed to create GetPartitionInfo request. Error: {inner}", Answer::Inner, Answer::Inner},
        {"InvalidPartitionNameSlice", "An invalid partition name was passed.", Answer::No, Answer::No},
    };
};
// clang-format on

// At most 15 bytes of the name are sent, up to its first NUL byte.
std::expected<HsmRequest, CreateGetPartitionInfoRequestError> create_get_partition_info_request(
    std::uint32_t session_handle, std::span<const std::uint8_t> partition_name);
std::expected<PartitionRecord, FirmwareError> process_get_partition_info_response(
    HsmResponse response);
CreateGetPartitionInfoRequestError create_get_partition_info_request_error_from(
    HsmRequestFfiError error);

// The two values the HSM connection reads from the record: the partition value (big-endian u64
// at record offset 20) and the FIPS state byte at offset 48.
std::uint64_t partition_value(const PartitionRecord& record) noexcept;
std::uint8_t fips_state(const PartitionRecord& record) noexcept;

}  // namespace orvo_marshaling::get_partition_info
