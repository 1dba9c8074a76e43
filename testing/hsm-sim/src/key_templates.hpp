// Attribute templates as key commands carry them: a 12-byte header (zero, record count, size of
// header and records, all u32 BE), then records (id u32 BE, length u32 BE, value). Values are
// text: booleans "0"/"1", numbers in decimal, labels with a 0x00 terminator.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "key_store.hpp"

namespace kestrion_hsm_sim {

struct TemplateRecord {
    std::uint32_t id;
    wire::Bytes value;
};
using Template = std::vector<TemplateRecord>;

// `count` records from `d`, or nothing when they overrun it.
std::optional<Template> parse_template(std::span<const std::uint8_t> d, std::uint32_t count);

// A template with its header at `at` in `d`: the records and the offset just after them.
struct TemplateBlock {
    Template records;
    std::size_t end = 0;
};
std::optional<TemplateBlock> read_template_block(std::span<const std::uint8_t> d, std::size_t at);

// The first record of `id`, and its value read as decimal text.
const wire::Bytes* template_value(const Template& t, std::uint32_t id);
std::optional<std::uint64_t> template_number(const Template& t, std::uint32_t id);

// What a template may set on a key the command creates: label, id, token, private, the rights
// and the protection flags, and the users the key is shared with ("users:" record). Checks the
// class and key type records against the key's own. Anything else (sizes, curves, material) the
// creating command reads itself. Fails with RET_ATTRIBUTE_VALUE_INVALID (a value not of its
// form) or RET_TEMPLATE_INCONSISTENT (a class or key type that is not this key's).
std::expected<void, std::uint32_t> apply_template(KeyObject& key, const Template& t);

// The public exponent record: decimal text, or the number's big-endian bytes as an import's
// template carries it.
std::optional<std::uint64_t> template_exponent(const Template& t);

// An RSA key from its modulus and public exponent, with the private exponent when given (no
// prime factors: an import that left them out); null when the numbers make no key.
std::shared_ptr<EVP_PKEY> rsa_key_from_parts(OSSL_LIB_CTX* libctx, std::span<const std::uint8_t> n,
                                             std::uint64_t e, std::span<const std::uint8_t> d = {});

// A value as a boolean attribute holds it: "0" or "1", else nothing.
std::optional<bool> template_bool(const wire::Bytes& v);

}  // namespace kestrion_hsm_sim
