// Return codes: the four named enumerations, the message texts and the cluster-HA rule.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "orvo_api_sys/return_code_list.hpp"

namespace orvo_api_sys {

#define ORVO_ENUMERATOR(name, value) name = value,
enum class HSMReturnValue : std::uint32_t { ORVO_HSM_RETURN_VALUES(ORVO_ENUMERATOR) };
enum class vadirovuveriri_general_error_type : std::uint32_t {
    ORVO_GENERAL_ERROR_TYPES(ORVO_ENUMERATOR)
};
enum class cluster_error_codes : std::uint32_t { ORVO_CLUSTER_ERROR_CODES(ORVO_ENUMERATOR) };
enum class vadirovuveriri_error_type : std::uint32_t {
    ORVO_TRANSPORT_ERROR_TYPES(ORVO_ENUMERATOR)
};
#undef ORVO_ENUMERATOR

struct NamedCode {
    std::uint32_t code;
    std::string_view name;
};

// Rows of each enumeration, in listing order.
std::span<const NamedCode> hsm_return_value_rows() noexcept;
std::span<const NamedCode> general_error_type_rows() noexcept;
std::span<const NamedCode> cluster_error_code_rows() noexcept;
std::span<const NamedCode> transport_error_type_rows() noexcept;

// Conversions look only at the low 32 bits (HSMReturnValue) or the whole value (others) and yield
// nothing for an unnamed code.
std::optional<HSMReturnValue> hsm_return_value_from_i64(std::int64_t value) noexcept;
std::optional<vadirovuveriri_general_error_type> general_error_type_from_i64(
    std::int64_t value) noexcept;
std::optional<cluster_error_codes> cluster_error_code_from_i64(std::int64_t value) noexcept;
std::optional<vadirovuveriri_error_type> transport_error_type_from_i64(std::int64_t value) noexcept;

// Debug forms: the name.
std::string_view debug_name(HSMReturnValue value) noexcept;
std::string_view debug_name(vadirovuveriri_general_error_type value) noexcept;
std::string_view debug_name(cluster_error_codes value) noexcept;
std::string_view debug_name(vadirovuveriri_error_type value) noexcept;

// The fixed message text of a return code (static storage; never freed).
std::string_view Vdr2ResultAsString(std::uint32_t code) noexcept;
inline constexpr std::string_view kUnknownCodeText =
    "Error: new error from underlying FW/SW, might need to upgrade to new SW to decode";

// True exactly for RET_CLUSTER_OPERATION_INCOMPLETE on the commands that accept it as success.
bool is_valid_cluster_ha_op_response(std::uint16_t opcode, std::uint32_t code) noexcept;

// Codes the builders and the send routine return themselves.
namespace rc {
inline constexpr std::uint32_t OK = 0;
inline constexpr std::uint32_t RET_INVALID_INPUT = 0x81;  // 129
inline constexpr std::uint32_t VADIROVUVERIRI_INVALID_REQID = 0x40000047;
inline constexpr std::uint32_t VADIROVUVERIRI_INVALID_OPERATION = 0x40000048;
inline constexpr std::uint32_t VADIROVUVERIRI_MALLOC_FAIL = 0x4000004A;
inline constexpr std::uint32_t VADIROVUVERIRI_INVALID_MSG = 0x4000004B;
inline constexpr std::uint32_t TEMPLATE_SETUP_FAILED = 0x4000008B;
inline constexpr std::uint32_t TEMPLATE_GET_FAILED = 0x4000008C;
inline constexpr std::uint32_t ERR_MEMORY_ALLOC_FAILURE = 0x40000101;
inline constexpr std::uint32_t ERR_INVALID_COMMAND = 0x4000010E;
inline constexpr std::uint32_t ERR_INVALID_OPCODE = 0x40000112;
inline constexpr std::uint32_t ERR_MAX_LENGTH_REACHED = 0x40000117;
inline constexpr std::uint32_t ERR_ILLEGAL_INPUT_LENGTH = 0x40000180;
inline constexpr std::uint32_t ERR_ILLEGAL_BLOCK_TYPE = 0x40000185;
inline constexpr std::uint32_t ERR_UNSUPPORTED_INPUT_LENGTH = 0x40000188;
inline constexpr std::uint32_t NOT_ENOUGH_MEMORY = 0x40000203;
inline constexpr std::uint32_t INVALID_ARGUMENTS = 0x40000206;  // cryptographic builders
inline constexpr std::uint32_t BUFFER_TOO_SMALL = 0x4000020E;
inline constexpr std::uint32_t INCORRECT_ARGUMENT_LENGTH = 0x4000020F;
inline constexpr std::uint32_t INVALID_INPUT_DATA = 0x4000021C;  // management builders
inline constexpr std::uint32_t RESERVED_LABEL = 0x40000231;
inline constexpr std::uint32_t INPUT_TOO_BIG = 0x40000232;
inline constexpr std::uint32_t INVALID_DEVICE_ID = 0x40000235;
inline constexpr std::uint32_t INVALID_STRING_OPERATION = 0x44400084;
inline constexpr std::uint32_t INVALID_MEMCPY_OP = 0x44400085;
inline constexpr std::uint32_t RESULT_SIZE = 0xB7;  // 183
inline constexpr std::uint32_t RET_CLUSTER_OPERATION_INCOMPLETE = 0x30000081;
}  // namespace rc

}  // namespace orvo_api_sys
