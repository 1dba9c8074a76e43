// Key commands of a simulated HSM: key search (0xBF from a handle, 0xCD by template from a
// position, 0xCE list), attribute read (0x13, 0x14) and delete (0x11). They run without the HSM's
// state lock: the caller's login is copied out of the session first, and the key store has its
// own reader-writer lock. Layouts are in PROTOCOL.md.
#include <algorithm>

#include "hsm.hpp"

namespace kestrion_hsm_sim {

using namespace wire;

namespace {

constexpr std::uint16_t op_delete_key = 0x11;
constexpr std::uint16_t op_get_attribute = 0x13;
constexpr std::uint16_t op_get_attribute_size = 0x14;
constexpr std::uint16_t op_find_from_handle = 0xBF;
constexpr std::uint16_t op_find_by_template = 0xCD;
constexpr std::uint16_t op_find_all = 0xCE;

constexpr std::uint32_t rc_invalid_handle = 0xA8;          // RET_INVALID_OBJ_HANDLE
constexpr std::uint32_t rc_attribute_type_invalid = 0xAF;  // RET_ATTRIBUTE_TYPE_INVALID
constexpr std::uint32_t rc_result_size = 0xB7;             // RET_RESULT_SIZE
constexpr std::uint32_t rc_key_missing = 0xD0;             // RET_KEY_DOES_NOT_EXIST
constexpr std::uint32_t rc_not_permitted = 0x119;          // RET_FUNCTION_NOT_PERMITTED

// Key information, delete, tombstone and share carry only the handle's low 27 bits.
constexpr std::uint64_t short_handle_mask = 0x07FFFFFF;

// A response header of our own (the total size can exceed what the reply carries), then data.
Bytes headed(std::uint32_t code, std::uint32_t total, std::span<const std::uint8_t> data) {
    Bytes out(16 + data.size(), 0);
    put_be32(&out[0], code);
    put_be32(&out[8], total);
    put_be32(&out[12], static_cast<std::uint32_t>(data.size()));
    if (!data.empty()) std::memcpy(&out[16], data.data(), data.size());
    return out;
}

Bytes trimmed(const Bytes& b) {
    Bytes out = b;
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
}

struct TemplateRecord {
    std::uint32_t id;
    Bytes value;
};

// Template records (id u32 BE, length u32 BE, value), or nothing when they overrun the data.
std::optional<std::vector<TemplateRecord>> parse_template(std::span<const std::uint8_t> d,
                                                          std::uint32_t count) {
    std::vector<TemplateRecord> out;
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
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

bool matches(const KeyObject& key, const std::vector<TemplateRecord>& records) {
    for (const auto& r : records) {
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
    std::vector<std::uint64_t> found;
    std::size_t position = 0;
    for (const KeyPtr& key : keys_.snapshot()) {
        if (key->tombstoned || !key->usable_by(c.user_id) || !matches(*key, *records)) continue;
        if (from_handle ? key->handle >= start : position++ >= start) found.push_back(key->handle);
    }
    std::size_t room = (r.rlen - 24u) / 8u;
    std::size_t n = std::min(room, found.size());
    Bytes data(8 + 8 * n, 0);
    put_be32(&data[0], static_cast<std::uint32_t>(found.size()));
    for (std::size_t i = 0; i < n; ++i) put_be64(&data[8 + 8 * i], found[i]);
    // More matches than the reply holds: RET_RESULT_SIZE, the total size naming what all of
    // them would take, and the handles that fit.
    std::uint32_t code = found.size() > room ? rc_result_size : rc::ok;
    return {code, headed(code, static_cast<std::uint32_t>(8 + 8 * found.size()), data), true};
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
    return {code, headed(code, static_cast<std::uint32_t>(data.size()), data), true};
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
                headed(rc_result_size, static_cast<std::uint32_t>(4 + value->size()), data), true};
    data.insert(data.end(), value->begin(), value->end());
    return {rc::ok, std::move(data)};
}

Hsm::Reply Hsm::delete_key(const Caller& c, const InnerRequest& r) {
    // 32-byte block: the handle's low 27 bits, u64 BE at 24. Only the key's owner deletes it.
    const Bytes& d = r.data;
    if (d.size() < 32) return {rc::invalid_input, {}};
    auto key = key_for_use(c, get_be64(&d[24]) & short_handle_mask);
    if (!key) return {key.error(), {}};
    if ((*key)->owner != 0 && (*key)->owner != c.user_id) return {rc_not_permitted, {}};
    if (!(*key)->allows(attr::destroyable)) return {rc_not_permitted, {}};
    keys_.erase((*key)->handle);
    return {};
}

}  // namespace kestrion_hsm_sim
