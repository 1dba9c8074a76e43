// Attribute templates: entries of {u32 BE id, u32 BE length, value}; numbers as decimal text.
// Validation of caller templates, the search template, and the small shared argument checks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "orvo_api_sys/builders.hpp"

namespace orvo_api_sys {

// Attribute identifiers the rules name.
namespace attr {
inline constexpr u32 CLASS = 0;
inline constexpr u32 TOKEN = 1;
inline constexpr u32 PRIVATE = 2;
inline constexpr u32 LABEL = 3;
inline constexpr u32 KEY_TYPE = 0x100;
inline constexpr u32 ID = 0x102;
inline constexpr u32 SENSITIVE = 0x103;
inline constexpr u32 ENCRYPT = 0x104;
inline constexpr u32 DECRYPT = 0x105;
inline constexpr u32 WRAP = 0x106;
inline constexpr u32 UNWRAP = 0x107;
inline constexpr u32 SIGN = 0x108;
inline constexpr u32 VERIFY = 0x10A;
inline constexpr u32 MODULUS = 0x120;
inline constexpr u32 MODULUS_BITS = 0x121;
inline constexpr u32 PUBLIC_EXPONENT = 0x122;
inline constexpr u32 VALUE_LEN = 0x161;
inline constexpr u32 EXTRACTABLE = 0x162;
inline constexpr u32 LOCAL = 0x163;
inline constexpr u32 NEVER_EXTRACTABLE = 0x164;
inline constexpr u32 ACCESS = 0x171;
inline constexpr u32 WRAP_TEMPLATE = 0x40000211;
inline constexpr u32 UNWRAP_TEMPLATE = 0x40000212;
inline constexpr u32 VENDOR_DEFINED = 0x80000000;
}  // namespace attr

// Check modes of validateTemplateFromUser2.
namespace check_mode {
inline constexpr u32 PUBLIC_KEY_CREATION = 2;
inline constexpr u32 KEY_GENERATION = 4;
inline constexpr u32 CAPABILITIES = 8;
inline constexpr u32 NO_EXTRA_RULES = 16;
inline constexpr u32 UNWRAP = 32;
inline constexpr u32 SEARCH = 0x40;
}  // namespace check_mode

// Returns 0 or a code (0x4000021C, 129) and writes the number of entries into `count`.
u32 validateTemplateFromUser2(u32 length, const u8* template_bytes, u32* count,
                              u32 check_mode) noexcept;

// Reads a number value: digits up to a line feed, a zero byte or the end; below 2^32.
std::optional<u32> read_number_value(std::span<const u8> value) noexcept;

// Finds an attribute's value by walking the entries; nothing when absent or malformed.
std::optional<std::span<const u8>> get_attribute_template(std::span<const u8> template_bytes,
                                                          u32 id) noexcept;

// The search template for a find record; nothing when it cannot be built (0x4000008B).
struct SearchRecord {
    u32 object_class = 0xFFFFFFFF;
    u32 key_type = 0xFFFFFFFF;
    FindKeyCriteria criteria;
    u32 m_value = 0;
};
std::optional<std::vector<u8>> CreateTemplate(const SearchRecord& record, u32* count);

// Appends one entry to a template.
void append_attribute(std::vector<u8>& out, u32 id, std::span<const u8> value);
// Numbers go out as bare decimal digits (no terminator).
void append_number_attribute(std::vector<u8>& out, u32 id, u32 value);

bool validate_key_class_arg(u32 object_class) noexcept;
bool validate_key_type_arg(u32 key_type) noexcept;
u32 valid_pqc_sec_level(u32 key_type, u32 level) noexcept;
bool is_valid_hashlen(u32 length) noexcept;
bool is_valid_hash_version(u64 version) noexcept;
bool is_HKDF_kdf(u32 type) noexcept;
u32 get_hash_size_from_kdf_type(u32 type) noexcept;
bool is_wrap_kdf_require_salt(u32 type) noexcept;
u32 is_valid_bool_attr_value(u32 id, u32 value, u32 check_mode) noexcept;

// Digest size of a HashType value (1..11); 0 for every other value.
u32 hash_digest_size(u32 hash) noexcept;

}  // namespace orvo_api_sys
