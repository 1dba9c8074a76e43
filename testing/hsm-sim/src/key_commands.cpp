// Key commands of a simulated HSM: key search (0xBF from a handle, 0xCD by template from a
// position, 0xCE list), attribute read (0x13, 0x14) and delete (0x11). They run without the HSM's
// state lock: the caller's login is copied out of the session first, and the key store has its
// own reader-writer lock. Layouts are in PROTOCOL.md.
#include <algorithm>

#include "hsm.hpp"
#include "key_templates.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint16_t op_delete_key = 0x11;
constexpr std::uint16_t op_get_attribute = 0x13;
constexpr std::uint16_t op_get_attribute_size = 0x14;
constexpr std::uint16_t op_find_from_handle = 0xBF;
constexpr std::uint16_t op_find_by_template = 0xCD;
constexpr std::uint16_t op_find_all = 0xCE;

constexpr std::uint16_t op_key_info = 0x10;
constexpr std::uint16_t op_export_public_key = 0x1F;
constexpr std::uint16_t op_get_all_attributes_size = 0x21;
constexpr std::uint16_t op_get_all_attributes = 0x22;
constexpr std::uint16_t op_tombstone_key = 0x2D;
constexpr std::uint16_t op_key_hash = 0x34;
constexpr std::uint16_t op_extract_masked_key = 0xF0;
constexpr std::uint16_t op_insert_masked_key = 0xF1;
constexpr std::uint16_t op_create_public_key = 0x0F;
constexpr std::uint16_t op_set_attribute = 0x15;
constexpr std::uint16_t op_share_key = 0x12;
constexpr std::uint16_t op_derive_key = 0x45;
constexpr std::uint16_t op_generate_secret_key = 0x17;
constexpr std::uint16_t op_generate_key_pair = 0x19;
constexpr std::uint16_t op_wrap_key = 0xE1;
constexpr std::uint16_t op_unwrap_key = 0xE2;
constexpr std::uint16_t op_wrap_buffer = 0xE3;

constexpr std::uint32_t rc_invalid_handle = rc::invalid_object_handle;
constexpr std::uint32_t rc_attribute_type_invalid = rc::attribute_type_invalid;
constexpr std::uint32_t rc_result_size = rc::result_size;
constexpr std::uint32_t rc_key_missing = rc::key_does_not_exist;
constexpr std::uint32_t rc_not_permitted = rc::function_not_permitted;

Bytes trimmed(const Bytes& b) {
    Bytes out = b;
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

// Search templates also carry the searcher's sharing record (access count, vendor-defined
// "users:"/"sessns:"/"m_value:" records); they scope a search to what the caller may see, which
// the simulator decides by ownership, so they do not filter here.
constexpr std::uint32_t attr_vendor_defined = 0x80000000;

bool matches(const KeyObject& key, const std::vector<TemplateRecord>& records) {
    for (const auto& r : records) {
        if (r.id == attr::access || r.id == attr_vendor_defined) continue;
        // Class and key type "any" (-1, as text or as a 32-bit word) match every key.
        if ((r.id == attr::object_class || r.id == attr::key_type) &&
            (r.value == number_text(0xFFFFFFFFu) || r.value == Bytes(4, 0xFF)))
            continue;
        const Bytes* held = key.attribute(r.id);
        if (!held) return false;
        // Labels travel with a 0x00 terminator or without one.
        if (r.id == attr::label ? trimmed(*held) != trimmed(r.value) : *held != r.value)
            return false;
    }
    return true;
}

}  // namespace

bool Hsm::is_key_command(const InnerRequest& r) {
    switch (r.opcode) {
        case op_delete_key:
        case op_get_attribute:
        case op_get_attribute_size:
        case op_find_from_handle:
        case op_find_by_template:
        case op_find_all:
        case op_key_info:
        case op_export_public_key:
        case op_get_all_attributes_size:
        case op_get_all_attributes:
        case op_tombstone_key:
        case op_key_hash:
        case op_extract_masked_key:
        case op_insert_masked_key:
        case op_create_public_key:
        case op_set_attribute:
        case op_share_key:
        case op_derive_key:
        case op_generate_secret_key:
        case op_generate_key_pair:
        case op_wrap_key:
        case op_unwrap_key:
        case op_wrap_buffer:
            return true;
        default:
            return false;
    }
}

Hsm::Caller Hsm::caller_of(const Session& s) const {
    Caller c;
    c.session = s.handle;
    auto app = apps_.find(s.app_value);
    if (app != apps_.end() && app->second.user_type) {
        c.user_type = app->second.user_type;
        auto user = users_.find(app->second.user_name);
        if (user != users_.end()) c.user_id = user->second.id;
    }
    return c;
}

std::expected<KeyPtr, std::uint32_t> Hsm::key_for_use(const Caller& caller, std::uint64_t handle,
                                                      std::optional<std::uint32_t> right) const {
    if (!caller.user_type) return std::unexpected(rc::user_not_logged_in);
    if (handle == 0) return std::unexpected(rc_invalid_handle);
    KeyPtr key = keys_.find(handle);
    if (!key || key->tombstoned || !key->usable_by(caller.user_id))
        return std::unexpected(rc_key_missing);
    if (right && !key->allows(*right)) return std::unexpected(rc_not_permitted);
    return key;
}

Hsm::Reply Hsm::key_command(const Caller& c, const InnerRequest& r) {
    if (!c.user_type) return {rc::user_not_logged_in, {}};
    switch (r.opcode) {
        case op_find_from_handle:
        case op_find_by_template:
            return find_keys(c, r);
        case op_find_all:
            return find_all_keys(c, r);
        case op_get_attribute:
        case op_get_attribute_size:
            return get_attribute(c, r);
        case op_delete_key:
            return delete_key(c, r);
        case op_key_info:
            return key_info(c, r);
        case op_export_public_key:
            return export_public_key(c, r);
        case op_get_all_attributes_size:
        case op_get_all_attributes:
            return get_all_attributes(c, r);
        case op_tombstone_key:
            return tombstone_key(c, r);
        case op_key_hash:
            return key_hash(c, r);
        case op_extract_masked_key:
            return extract_masked_key(c, r);
        case op_insert_masked_key:
            return insert_masked_key(c, r);
        case op_create_public_key:
            return create_public_key(c, r);
        case op_set_attribute:
            return set_attribute(c, r);
        case op_share_key:
            return share_key(c, r);
        case op_derive_key:
            return derive_key(c, r);
        case op_generate_secret_key:
            return generate_secret_key(c, r);
        case op_generate_key_pair:
            return generate_key_pair(c, r);
        case op_wrap_key:
            return wrap_key(c, r);
        case op_unwrap_key:
            return unwrap_key(c, r);
        case op_wrap_buffer:
            return wrap_buffer(c, r);
        default:
            return {rc::invalid_command, {}};
    }
}

Hsm::Reply Hsm::find_keys(const Caller& c, const InnerRequest& r) {
    // 20-byte block (start: u64 BE handle for 0xBF, u32 BE position for 0xCD), 12-byte template
    // header (0, record count BE, size + 12 BE), the records.
    const Bytes& d = r.data;
    if (d.size() < 32 || r.rlen < 24) return {rc::invalid_input, {}};
    bool from_handle = r.opcode == op_find_from_handle;
    std::uint64_t start = from_handle ? get_be64(&d[0]) : get_be32(&d[0]);
    auto records = parse_template(std::span(d).subspan(32), get_be32(&d[24]));
    if (!records) return {rc::invalid_input, {}};
    // Matches in handle order, as the HSM pages them (the store itself is unordered).
    std::vector<std::uint64_t> matching;
    for (const KeyPtr& key : keys_.snapshot()) {
        if (key->tombstoned || !key->usable_by(c.user_id) || !matches(*key, *records)) continue;
        matching.push_back(key->handle);
    }
    std::sort(matching.begin(), matching.end());
    std::vector<std::uint64_t> found;
    for (std::size_t position = 0; position < matching.size(); ++position) {
        if (from_handle ? matching[position] >= start : position >= start) {
            found.push_back(matching[position]);
        }
    }
    std::size_t room = (r.rlen - 24u) / 8u;
    std::size_t n = std::min(room, found.size());
    Bytes data(8 + 8 * n, 0);
    put_be32(&data[0], static_cast<std::uint32_t>(found.size()));
    for (std::size_t i = 0; i < n; ++i) put_be64(&data[8 + 8 * i], found[i]);
    // More matches than the reply holds: RET_RESULT_SIZE, the total size naming what all of
    // them would take, and the handles that fit.
    std::uint32_t code = found.size() > room ? rc_result_size : rc::ok;
    return {code, headed_reply(code, static_cast<std::uint32_t>(8 + 8 * found.size()), data), true};
}

Hsm::Reply Hsm::find_all_keys(const Caller& c, const InnerRequest& r) {
    // 20-byte block: start position u32 BE at 0, filter word at 16 (not used). The reply has
    // room for (rlen - 24) / 9 entries and is always that long: handle u64 BE and the object
    // class byte, zero entries after the last key.
    const Bytes& d = r.data;
    if (d.size() < 20 || r.rlen < 24) return {rc::invalid_input, {}};
    std::size_t start = get_be32(&d[0]);
    std::vector<KeyPtr> visible;
    for (const KeyPtr& key : keys_.snapshot())
        if (!key->tombstoned && key->usable_by(c.user_id)) visible.push_back(key);
    std::sort(visible.begin(), visible.end(),
              [](const KeyPtr& a, const KeyPtr& b) { return a->handle < b->handle; });
    std::size_t room = (r.rlen - 24u) / 9u;
    std::size_t left = visible.size() > start ? visible.size() - start : 0;
    std::size_t n = std::min(room, left);
    Bytes data(8 + 9 * room, 0);
    put_be32(&data[0], static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        put_be64(&data[8 + 9 * i], visible[start + i]->handle);
        data[8 + 9 * i + 8] = static_cast<std::uint8_t>(visible[start + i]->object_class);
    }
    std::uint32_t code = left > room ? rc_result_size : rc::ok;
    return {code, headed_reply(code, static_cast<std::uint32_t>(data.size()), data), true};
}

Hsm::Reply Hsm::get_attribute(const Caller& c, const InnerRequest& r) {
    // 40-byte block: key u64 BE at 24, attribute id u32 BE at 32. Reply: value length u32 BE,
    // then the value; 0x14 (no buffer) answers the length alone.
    const Bytes& d = r.data;
    if (d.size() < 40) return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]));
    if (!key) return {key.error(), {}};
    std::uint32_t id = get_be32(&d[32]);
    const Bytes* value = (*key)->attribute(id);
    // Secret material never leaves through an attribute read.
    if (!value || id == attr::value) return {rc_attribute_type_invalid, {}};
    Bytes data(4);
    put_be32(data.data(), static_cast<std::uint32_t>(value->size()));
    if (r.opcode == op_get_attribute_size) return {rc::ok, std::move(data)};
    std::size_t room = r.rlen >= 20 ? r.rlen - 20u : 0;
    if (value->size() > room)
        return {rc_result_size,
                headed_reply(rc_result_size, static_cast<std::uint32_t>(4 + value->size()), data),
                true};
    data.insert(data.end(), value->begin(), value->end());
    return {rc::ok, std::move(data)};
}

std::expected<KeyPtr, std::uint32_t> Hsm::key_to_destroy(const Caller& c, const Bytes& d) const {
    // The handle's low 27 bits, u64 BE at 24. Only the key's owner deletes or tombstones it,
    // and only a destroyable key.
    auto key = key_for_use(c, get_be64(&d[24]) & short_handle_mask);
    if (!key) return key;
    if ((*key)->owner != 0 && (*key)->owner != c.user_id) return std::unexpected(rc_not_permitted);
    if (!(*key)->allows(attr::destroyable)) return std::unexpected(rc_not_permitted);
    return key;
}

Hsm::Reply Hsm::delete_key(const Caller& c, const InnerRequest& r) {
    // 32-byte block: the handle's low 27 bits, u64 BE at 24. Only the key's owner deletes it.
    const Bytes& d = r.data;
    if (d.size() < 32) return {rc::invalid_input, {}};
    auto key = key_to_destroy(c, d);
    if (!key) return {key.error(), {}};
    keys_.erase((*key)->handle);
    return {};
}

}  // namespace kestrion_hsm_sim
