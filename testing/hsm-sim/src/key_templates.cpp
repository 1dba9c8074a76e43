/*
 * Turns the attribute template bytes of a key command into records and writes their values onto
 * the key being created. `read_template_block` checks the header and passes the record bytes to
 * `parse_template`, which copies each value, so the records don't depend on the request buffer.
 * Callers such as `unwrap_key` first look up the key type and class, set up the key to match, and
 * only then call `apply_template`, which compares those records with the key.
 */
#include "key_templates.hpp"

#include <algorithm>
#include <string_view>

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint32_t attr_vendor_defined = 0x80000000;
constexpr std::uint32_t attr_wrap_template = 0x40000211;
constexpr std::uint32_t attr_unwrap_template = 0x40000212;
// The explicit length keeps the two trailing zero bytes, at which a plain C string would end.
constexpr std::string_view share_users_tag{"users:\0\0", 8};

// Boolean attributes a creating template may set.
bool settable_flag(std::uint32_t id) {
    // `trusted`, `local`, `never_extractable` and `always_sensitive` are absent, so
    // `apply_template` skips such records without an error.
    switch (id) {
        case attr::token:
        case attr::private_object:
        case attr::sensitive:
        case attr::encrypt:
        case attr::decrypt:
        case attr::wrap:
        case attr::unwrap:
        case attr::sign:
        case attr::sign_recover:
        case attr::verify:
        case attr::verify_recover:
        case attr::derive:
        case attr::extractable:
        case attr::modifiable:
        case attr::destroyable:
        case attr::wrap_with_trusted:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<Template> parse_template(std::span<const std::uint8_t> d, std::uint32_t count) {
    Template out;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // `at` never passes `d.size()`, so the subtraction can't wrap, and a `count` too large for
        // the data fails here.
        if (d.size() - at < 8) return std::nullopt;
        std::uint32_t id = get_be32(&d[at]);
        std::size_t len = get_be32(&d[at + 4]);
        at += 8;
        if (d.size() - at < len) return std::nullopt;
        out.push_back({id, Bytes(d.begin() + static_cast<std::ptrdiff_t>(at),
                                 d.begin() + static_cast<std::ptrdiff_t>(at + len))});
        at += len;
    }
    return out;
}

std::optional<TemplateBlock> read_template_block(std::span<const std::uint8_t> d, std::size_t at) {
    if (d.size() < at || d.size() - at < 12) return std::nullopt;
    std::uint32_t count = get_be32(&d[at + 4]);
    std::size_t size = get_be32(&d[at + 8]);
    // The size includes the header: at offset 44 a size of 22 leaves 10 record bytes from 56, and
    // `end` is 66.
    if (size < 12 || d.size() - at < size) return std::nullopt;
    auto records = parse_template(d.subspan(at + 12, size - 12), count);
    if (!records) return std::nullopt;
    return TemplateBlock{std::move(*records), at + size};
}

const Bytes* template_value(const Template& t, std::uint32_t id) {
    auto it =
        std::find_if(t.begin(), t.end(), [id](const TemplateRecord& r) { return r.id == id; });
    // Points into `t`, so it is valid only while the template is unchanged.
    return it == t.end() ? nullptr : &it->value;
}

std::optional<std::uint64_t> template_number(const Template& t, std::uint32_t id) {
    const Bytes* v = template_value(t, id);
    // Nineteen digits always fit in 64 bits; twenty might not. Missing and malformed records both
    // give nothing.
    if (!v || v->empty() || v->size() > 19) return std::nullopt;
    std::uint64_t n = 0;
    for (std::uint8_t c : *v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

std::optional<bool> template_bool(const Bytes& v) {
    if (v.size() != 1 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    return v[0] == '1';
}

std::expected<void, std::uint32_t> apply_template(KeyObject& key, const Template& t) {
    // Records apply in order, so a later duplicate wins, and an error leaves the earlier ones
    // applied; `unwrap_key` then drops the key.
    for (const TemplateRecord& r : t) {
        if (r.id == attr::object_class || r.id == attr::key_type) {
            std::uint32_t own = r.id == attr::object_class ? key.object_class : key.hsm_key_type();
            if (r.value != number_text(own)) return std::unexpected(rc::template_inconsistent);
        } else if (settable_flag(r.id)) {
            auto b = template_bool(r.value);
            if (!b) return std::unexpected(rc::attribute_value_invalid);
            key.attributes[r.id] = r.value;
            // Extractable "0" gives never-extractable "1"; `unwrap_key` later resets both history
            // flags to false.
            if (r.id == attr::extractable) key.attributes[attr::never_extractable] = bool_text(!*b);
            if (r.id == attr::sensitive) key.attributes[attr::always_sensitive] = r.value;
        } else if (r.id == attr::label || r.id == attr::id || r.id == attr_wrap_template ||
                   r.id == attr_unwrap_template) {
            // Nested templates are kept as their records, which a search compares byte for byte.
            key.attributes[r.id] = r.value;
        } else if (r.id == attr_vendor_defined && r.value.size() >= share_users_tag.size() &&
                   std::equal(share_users_tag.begin(), share_users_tag.end(), r.value.begin())) {
            // A 12-byte value leaves 4 bytes, two user ids; the tag alone empties the list.
            std::size_t n = r.value.size() - share_users_tag.size();
            if (n % 2 != 0) return std::unexpected(rc::attribute_value_invalid);
            key.shared_with.clear();
            for (std::size_t at = share_users_tag.size(); at < r.value.size(); at += 2)
                key.shared_with.push_back(get_be16(&r.value[at]));
        }
    }
    return {};
}

}  // namespace kestrion_hsm_sim
