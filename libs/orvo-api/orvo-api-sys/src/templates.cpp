/*
 * Reads, checks and builds attribute templates: flat byte strings in which each entry is a
 * big-endian 32-bit id, a big-endian 32-bit length and that many value bytes. Validation, lookup
 * and the nested-template check all read entries through walk, handing it a visitor that collects
 * results in captured variables. validateTemplateFromUser2 needs two passes, because the rules for
 * one entry depend on the object class and key type, which may come later in the bytes.
 * CreateTemplate writes the same format from a search record, with numbers stored as decimal text
 * that read_number_value can parse back. The remaining functions are stateless range checks and
 * size lookups.
 */
#include "orvo_api_sys/templates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "orvo_api_sys/byte_order.hpp"
#include "orvo_api_sys/return_codes.hpp"

namespace orvo_api_sys {

using namespace byte_order;

namespace {

// The value is a view into the caller's template bytes, so an Entry must not outlive that buffer.
struct Entry {
    u32 id;
    std::span<const u8> value;
};

// Walks well-formed entries; returns false when an entry runs past the end.
template <typename F>
bool walk(std::span<const u8> t, F&& visit) {
    std::size_t at = 0;
    while (at < t.size()) {
        // Fewer than 8 bytes cannot hold an id and a length, so 1 to 7 stray bytes at the end make
        // the template malformed. Comparing what is left, instead of at + 8, avoids overflow.
        if (t.size() - at < 8) {
            return false;
        }
        const u32 id = get_be<u32>(t, at);
        const u32 len = get_be<u32>(t, at + 4);
        // The subtraction cannot wrap because 8 header bytes are known to be present. With 20
        // bytes left, a length of 12 fits and 13 fails.
        if (t.size() - at - 8 < len) {
            return false;
        }
        // A visitor that returns false ends the walk early, yet the result is still true. Visitors
        // that stop because of an error must therefore leave a code in a captured variable, and
        // the bytes after that entry stay unchecked.
        if (!visit(Entry{id, t.subspan(at + 8, len)})) {
            return true;
        }
        at += 8 + std::size_t{len};
    }
    return true;
}

// The size test has to come first, since std::equal reads prefix.size() bytes from the value.
bool starts_with(std::span<const u8> value, std::string_view prefix) {
    return value.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), value.begin(),
                      [](char a, u8 b) { return static_cast<u8>(a) == b; });
}

bool in(u32 id, u32 first, u32 last) {
    return id >= first && id <= last;
}

// Ids whose second appearance is refused with RET_INVALID_INPUT. Those in twice_is_invalid are
// refused with INVALID_INPUT_DATA instead. Apart from vendor entries, an id in neither set may
// repeat.
bool once_only(u32 id) {
    return id <= 3 || id == 0x86 || id == 0x100 || in(id, 0x102, 0x10C) || in(id, 0x120, 0x122) ||
           in(id, 0x161, 0x166) || in(id, 0x170, 0x173) || id == 0x202 || id == 0x210 ||
           id == 0x1000 || id == 0x100001F5 || id == attr::WRAP_TEMPLATE ||
           id == attr::UNWRAP_TEMPLATE || id == 0x80000004 || id == 0xF000000D || id == 0xF000000F;
}

bool twice_is_invalid(u32 id) {
    return id == 0x1003 || id == 0x80000002 || id == 0x80000003 || id == 0x80000005;
}

// Slot key for the duplicate check; vendor text entries share slots by prefix.
u64 duplicate_slot(const Entry& e) {
    // The keys above 32 bits cannot collide with a plain id. The two m_value keys do fit in 32
    // bits, so a "m_value:" text and a plain entry with id 0xF000000D count as duplicates of each
    // other. Vendor texts with no known prefix share one slot, so a template can hold just one of
    // them. The order of the tests is free, as "m_value2:" does not start with "m_value:".
    if (e.id == attr::VENDOR_DEFINED) {
        if (starts_with(e.value, "users:")) return 0x1'0000'0001ULL;
        if (starts_with(e.value, "sessns:")) return 0x1'0000'0002ULL;
        if (starts_with(e.value, "m_value:")) return 0xF000000DULL;
        if (starts_with(e.value, "m_value2:")) return 0xF000000FULL;
        return 0x1'0000'0003ULL;
    }
    return e.id;
}

// What the first pass learns for the checks that follow it. An empty optional means the attribute
// was absent, which is kept distinct from a value of 0.
struct Facts {
    std::optional<u32> object_class;
    std::optional<u32> key_type;
    std::optional<u32> wrap;
    std::optional<u32> unwrap;
    bool wrap_template = false;
    bool unwrap_template = false;
};

bool is_secret_key_type(u32 t) {
    return t == 16 || t == 18 || t == 19 || t == 21 || t == 31;
}
bool is_asymmetric_key_type(u32 t) {
    return t == 0 || t == 1 || t == 3;
}

// Checks a template nested in an attribute value: a 12-byte header with the entry count at offset
// 4, then entries in the usual format. Returns 0 when acceptable, which includes a value too short
// for the header and a count of zero.
u32 validate_wrap_unwrap_template(std::span<const u8> value) {
    if (value.size() < 12) {
        return 0;
    }
    const u32 declared = get_be<u32>(value, 4);
    if (declared == 0) {
        return 0;
    }
    std::optional<u32> object_class, key_type, value_len;
    bool modulus_bits = false;
    u32 seen = 0;
    u32 code = 0;
    const bool complete = walk(value.subspan(12), [&](const Entry& e) {
        // Stops at the first entry beyond the declared count. With 2 declared and 3 present, the
        // third visit compares 2 with 2 and ends the walk, leaving seen at 3, so the later seen <
        // declared test still holds good.
        if (seen++ == declared) {
            return false;
        }
        if (e.id == attr::NEVER_EXTRACTABLE) {
            code = rc::RET_INVALID_INPUT;
            return false;
        }
        if (e.id == attr::MODULUS_BITS) {
            modulus_bits = true;
        }
        if (e.id == attr::CLASS || e.id == attr::KEY_TYPE || e.id == attr::VALUE_LEN) {
            const auto n = read_number_value(e.value);
            if (!n) {
                code = rc::INVALID_INPUT_DATA;
                return false;
            }
            (e.id == attr::CLASS      ? object_class
             : e.id == attr::KEY_TYPE ? key_type
                                      : value_len) = *n;
        }
        return true;
    });
    // Tested before completeness, because a walk stopped by the visitor reports true and would
    // hide the error.
    if (code != 0) {
        return code;
    }
    if (!complete || seen < declared) {
        return rc::INVALID_INPUT_DATA;
    }
    // Class 3 is accepted here as it is. Class 4 must come without MODULUS_BITS, and its
    // VALUE_LEN, if given, must be 1 to 800. Other classes are refused.
    if (object_class) {
        const bool ok =
            *object_class == 3 || (*object_class == 4 && !modulus_bits &&
                                   (!value_len || (*value_len >= 1 && *value_len <= 800)));
        if (!ok) {
            return rc::RET_INVALID_INPUT;
        }
    }
    if (key_type) {
        if (*key_type >= 32) {
            return rc::RET_INVALID_INPUT;
        }
        // Secret key types go with class 4 and asymmetric ones with class 3. A missing class
        // passes, which is why modulus_bits is tested again here.
        if (is_secret_key_type(*key_type)) {
            if ((object_class && *object_class != 4) || modulus_bits) {
                return rc::RET_INVALID_INPUT;
            }
        } else if (is_asymmetric_key_type(*key_type)) {
            if (object_class && *object_class != 3) {
                return rc::RET_INVALID_INPUT;
            }
        } else {
            return rc::RET_INVALID_INPUT;
        }
    }
    return 0;
}

// A number attribute that must read as a number; `forbid_one` in capability mode.
u32 number_rule(const Entry& e, bool forbid_one) {
    const auto n = read_number_value(e.value);
    if (!n || (forbid_one && *n == 1)) {
        return rc::INVALID_INPUT_DATA;
    }
    return 0;
}

// Rules shared by the accepted classes: PRIVATE must be a non-zero number, LOCAL must be a number
// and may not be 0 in key generation mode, and other ids pass.
u32 validate_common_attribute(const Entry& e, u32 mode) {
    if (e.id == attr::PRIVATE) {
        const auto n = read_number_value(e.value);
        return (n && *n != 0) ? 0 : rc::INVALID_INPUT_DATA;
    }
    if (e.id == attr::LOCAL) {
        const auto n = read_number_value(e.value);
        if (!n || ((mode & check_mode::KEY_GENERATION) != 0 && *n == 0)) {
            return rc::INVALID_INPUT_DATA;
        }
    }
    return 0;
}

u32 template_validate_attribute(const Entry& e, u32 object_class, std::optional<u32> key_type,
                                u32 mode) {
    if (e.id == attr::WRAP_TEMPLATE || e.id == attr::UNWRAP_TEMPLATE) {
        return validate_wrap_unwrap_template(e.value);
    }
    const bool capabilities = (mode & check_mode::CAPABILITIES) != 0;
    // Parsed for every entry, including ones that hold no number. An empty result only matters in
    // the branches that test it.
    const auto n = read_number_value(e.value);
    switch (object_class) {
        case 3:
            if (e.id == attr::WRAP || e.id == attr::ENCRYPT || e.id == attr::VERIFY) {
                return number_rule(e, capabilities);
            }
            // Class 3 differs from class 4 only in the three usage attributes above; the rest of
            // its rules are those of class 4.
            [[fallthrough]];
        case 4:
            if (e.id == attr::SENSITIVE) {
                return (n && *n == 1) ? validate_common_attribute(e, mode) : rc::INVALID_INPUT_DATA;
            }
            if (e.id == attr::EXTRACTABLE) {
                return (n && *n <= 1) ? 0 : rc::INVALID_INPUT_DATA;
            }
            return validate_common_attribute(e, mode);
        case 2:
            if (e.id == attr::DECRYPT || e.id == attr::UNWRAP || e.id == attr::SIGN) {
                return number_rule(e, capabilities);
            }
            if (e.id == attr::PUBLIC_EXPONENT) {
                // An empty key_type never equals 0, so a zero exponent is refused only when the
                // template itself states key type 0.
                if (!n || (key_type == 0U && *n == 0)) {
                    return rc::INVALID_INPUT_DATA;
                }
                return 0;
            }
            if (e.id == attr::SENSITIVE) {
                return n ? validate_common_attribute(e, mode) : rc::INVALID_INPUT_DATA;
            }
            if (e.id == attr::EXTRACTABLE) {
                // Class 2 takes any non-zero number here, whereas classes 3 and 4 take 0 or 1.
                return (n && *n != 0) ? 0 : rc::INVALID_INPUT_DATA;
            }
            return validate_common_attribute(e, mode);
        default:
            return rc::INVALID_INPUT_DATA;
    }
}

// Digits come out lowest first and are then copied in reverse: 305 is buffered as 5, 0, 3 and
// returned as "305". Ten places fit the largest u32, and the do-while makes 0 yield "0". No NUL is
// appended.
std::vector<u8> decimal(u32 value) {
    std::array<char, 10> digits{};
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    std::vector<u8> out;
    while (n > 0) {
        out.push_back(static_cast<u8>(digits[--n]));
    }
    return out;
}

}  // namespace

// Reads decimal text that ends at the first NUL, the first newline or the end of the value, so
// "12" followed by a newline and "7" gives 12. Signs, spaces and other characters give no result,
// and neither does text without digits.
std::optional<u32> read_number_value(std::span<const u8> value) noexcept {
    const auto end = std::find(value.begin(), value.end(), u8{0});
    const auto text = value.first(static_cast<std::size_t>(end - value.begin()));
    u64 number = 0;
    std::size_t digits = 0;
    for (u8 ch : text) {
        if (ch == '\n') {
            break;
        }
        if (ch < '0' || ch > '9') {
            return std::nullopt;
        }
        number = number * 10 + (ch - '0');
        // Testing after each digit keeps number within 32 bits before the next multiplication, so
        // the u64 cannot overflow however long the text is.
        if (number > 0xFFFFFFFFULL) {
            return std::nullopt;
        }
        ++digits;
    }
    if (digits == 0) {
        return std::nullopt;
    }
    return static_cast<u32>(number);
}

u32 validateTemplateFromUser2(u32 length, const u8* template_bytes, u32* count, u32 mode) noexcept {
    if (template_bytes == nullptr || count == nullptr) {
        return rc::INVALID_INPUT_DATA;
    }
    mode &= 0xFF;
    // An empty template is acceptable only for a search, where it sets no conditions.
    if (length == 0) {
        *count = 0;
        return (mode & check_mode::SEARCH) != 0 ? 0 : rc::INVALID_INPUT_DATA;
    }
    const std::span<const u8> t(template_bytes, length);
    std::vector<u64> seen;
    Facts facts;
    u32 entries = 0;
    u32 code = 0;
    // Entries are kept for the second pass, when the class and key type are known.
    std::vector<Entry> all;
    const bool complete = walk(t, [&](const Entry& e) {
        ++entries;
        all.push_back(e);
        if (once_only(e.id) || e.id == attr::VENDOR_DEFINED || twice_is_invalid(e.id)) {
            const u64 slot = duplicate_slot(e);
            if (std::find(seen.begin(), seen.end(), slot) != seen.end()) {
                code = twice_is_invalid(e.id) ? rc::INVALID_INPUT_DATA : rc::RET_INVALID_INPUT;
                return false;
            }
            seen.push_back(slot);
        }
        // These four attributes must parse as numbers in every mode, since later checks compare
        // their values.
        std::optional<u32>* remembered = e.id == attr::CLASS      ? &facts.object_class
                                         : e.id == attr::KEY_TYPE ? &facts.key_type
                                         : e.id == attr::WRAP     ? &facts.wrap
                                         : e.id == attr::UNWRAP   ? &facts.unwrap
                                                                  : nullptr;
        if (remembered != nullptr) {
            *remembered = read_number_value(e.value);
            if (!*remembered) {
                code = rc::INVALID_INPUT_DATA;
                return false;
            }
        }
        facts.wrap_template |= e.id == attr::WRAP_TEMPLATE;
        facts.unwrap_template |= e.id == attr::UNWRAP_TEMPLATE;
        return true;
    });
    if (code != 0) {
        return code;
    }
    if (!complete) {
        return rc::INVALID_INPUT_DATA;
    }
    *count = entries;
    // Search templates skip the class rules, but by now have passed the structure, duplicate and
    // number checks.
    if ((mode & check_mode::SEARCH) != 0) {
        return 0;
    }
    // A missing class becomes 0 and so fails the same range test as an unsupported one.
    const u32 object_class = facts.object_class.value_or(0);
    if (object_class < 2 || object_class > 4) {
        return rc::INVALID_INPUT_DATA;
    }
    // Only an explicit 0 conflicts with a nested template; an absent WRAP or UNWRAP compares
    // unequal to 0 and passes.
    if ((facts.wrap_template && facts.wrap == 0U) ||
        (facts.unwrap_template && facts.unwrap == 0U)) {
        return rc::INVALID_INPUT_DATA;
    }
    for (const Entry& e : all) {
        if (const u32 rule = template_validate_attribute(e, object_class, facts.key_type, mode)) {
            return rule;
        }
    }
    return 0;
}

// Returns the first match as a view into template_bytes. The walk result is ignored, so an entry
// ahead of a malformed tail is still found. An attribute with an empty value gives an empty span,
// not nullopt.
std::optional<std::span<const u8>> get_attribute_template(std::span<const u8> template_bytes,
                                                          u32 id) noexcept {
    std::optional<std::span<const u8>> found;
    walk(template_bytes, [&](const Entry& e) {
        if (e.id == id) {
            found = e.value;
            return false;
        }
        return true;
    });
    return found;
}

// The value must not point into out, because the resize may reallocate the buffer.
void append_attribute(std::vector<u8>& out, u32 id, std::span<const u8> value) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    put_be32(out, at, id);
    put_be32(out, at + 4, static_cast<u32>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

void append_number_attribute(std::vector<u8>& out, u32 id, u32 value) {
    append_attribute(out, id, decimal(value));
}

// Builds a search template, leaving out criteria that hold their "any" marker. Returns nullopt for
// a key type that does not suit the class, a user count without a list, or a result over 4096
// bytes; count is written only on success.
std::optional<std::vector<u8>> CreateTemplate(const SearchRecord& record, u32* count) {
    constexpr u32 kAny = 0xFFFFFFFF;
    constexpr std::size_t kMaxTemplate = 4096;
    const auto& c = record.criteria;
    if (record.object_class == 2 || record.object_class == 3) {
        const u32 t = record.key_type;
        if (!(t == 0 || t == 1 || t == 3 || t == 48 || t == 49 || t == 50 || t == kAny)) {
            return std::nullopt;
        }
    }
    if (record.object_class == 4 && !is_secret_key_type(record.key_type) &&
        record.key_type != kAny) {
        return std::nullopt;
    }
    if (c.user_count != 0 && c.users == nullptr) {
        return std::nullopt;
    }
    std::vector<u8> out;
    u32 entries = 0;
    auto number = [&](u32 id, u32 value) {
        append_number_attribute(out, id, value);
        ++entries;
    };
    auto raw = [&](u32 id, std::span<const u8> value) {
        append_attribute(out, id, value);
        ++entries;
    };
    if (record.object_class != kAny) number(attr::CLASS, record.object_class);
    if (record.key_type != kAny) number(attr::KEY_TYPE, record.key_type);
    if (c.token != 0xFF) number(attr::TOKEN, c.token);
    if (c.token == 0 && c.sessions != nullptr && c.session_count != 0) {
        // Must run before the loop below, so that the handles written are the ones this call
        // leaves in the array.
        remove_dev_id_from_session_handle_list(c.sessions, c.session_count);
        // Layout is the prefix with its NUL, a one-byte count, then 4 big-endian bytes per handle:
        // two handles make 8 + 1 + 8 = 17 bytes.
        std::vector<u8> v = {
            's', 'e', 's', 's', 'n', 's', ':', 0, static_cast<u8>(c.session_count)};
        for (u32 i = 0; i < c.session_count; ++i) {
            v.resize(v.size() + 4);
            put_be32(v, v.size() - 4, c.sessions[i]);
        }
        raw(attr::VENDOR_DEFINED, v);
    }
    // Holds the number of users plus one, so a record without users still writes "1".
    number(attr::ACCESS, c.user_count + 1);
    if (c.users != nullptr && c.user_count != 0) {
        // An 8-byte prefix followed by 2 bytes per user, with no count inside: three users give 14
        // bytes. Each vendor prefix used in this function has its own key in duplicate_slot, so
        // these entries do not clash in validation.
        std::vector<u8> v = {'u', 's', 'e', 'r', 's', ':', 0, 0};
        for (u32 i = 0; i < c.user_count; ++i) {
            v.resize(v.size() + 2);
            put_be16(v, v.size() - 2, c.users[i]);
        }
        raw(attr::VENDOR_DEFINED, v);
    }
    {
        std::vector<u8> v = {'m', '_', 'v', 'a', 'l', 'u', 'e', ':', 0, 0, 0, 0};
        put_be32(v, 8, record.m_value);
        raw(attr::VENDOR_DEFINED, v);
    }
    if (c.label != nullptr && c.label_length != 0) raw(attr::LABEL, {c.label, c.label_length});
    if (c.id != nullptr && c.id_length != 0) raw(attr::ID, {c.id, c.id_length});
    if (c.modulus != nullptr && c.modulus_length != 0) {
        raw(attr::MODULUS, {c.modulus, c.modulus_length});
    }
    if (out.size() > kMaxTemplate) {
        return std::nullopt;
    }
    if (count != nullptr) {
        *count = entries;
    }
    return out;
}

bool validate_key_class_arg(u32 c) noexcept {
    return (c >= 2 && c <= 4) || c == 0xFFFFFFFF;
}

bool validate_key_type_arg(u32 t) noexcept {
    return is_asymmetric_key_type(t) || is_secret_key_type(t) || t == 48 || t == 49 || t == 50 ||
           t == 0xFFFFFFFF;
}

u32 valid_pqc_sec_level(u32 key_type, u32 level) noexcept {
    const bool ok = (key_type == 48 && (level == 1 || level == 3 || level == 5)) ||
                    (key_type == 49 && (level == 2 || level == 3 || level == 5)) ||
                    (key_type == 50 && (level == 1 || level == 5));
    return ok ? 0 : rc::INVALID_INPUT_DATA;
}

bool is_valid_hashlen(u32 length) noexcept {
    return length == 0 || length == 16 || length == 20 || length == 28 || length == 32 ||
           length == 48 || length == 64;
}

bool is_valid_hash_version(u64 version) noexcept {
    // Zero and all ones are accepted whole, without looking at the fields below.
    if (version == 0 || version == ~u64{0}) {
        return true;
    }
    const u64 format = version & 0xFF;
    const u64 hash = (version >> 8) & 0xFF;
    // Takes bits 16 to 62; the top bit is ignored. For 0x04000902 the format is 2, the hash 9 and
    // the rest 1024, which is within 1100. A rest of 2047 passes for hashes 6 to 8 but not for 9.
    const u64 rest = (version >> 16) & 0x7FFF'FFFF'FFFFULL;
    if (format != 2 || hash < 6 || hash > 9) {
        return false;
    }
    return rest <= (hash == 9 ? 1100U : 2047U);
}

bool is_HKDF_kdf(u32 type) noexcept {
    return type >= 7 && type <= 11;
}

// Non-zero for exactly the types is_HKDF_kdf accepts, so 0 means the type is not one of them.
u32 get_hash_size_from_kdf_type(u32 type) noexcept {
    switch (type) {
        case 7:
            return 20;
        case 8:
            return 28;
        case 9:
            return 32;
        case 10:
            return 48;
        case 11:
            return 64;
        default:
            return 0;
    }
}

// Everything outside 1 to 6 requires a salt, including 0 and unknown types.
bool is_wrap_kdf_require_salt(u32 type) noexcept {
    return !(type >= 1 && type <= 6);
}

u32 is_valid_bool_attr_value(u32 /*id*/, u32 value, u32 /*check_mode*/) noexcept {
    return value <= 1 ? 0 : rc::INVALID_INPUT_DATA;
}

u32 hash_digest_size(u32 hash) noexcept {
    constexpr u32 kSizes[] = {0, 16, 20, 32, 48, 64, 28, 16, 32, 48, 64, 28};
    // The range test guards the table index, and slot 0 is only a filler so that hash numbers
    // index directly: hash 6 gives 28.
    return hash >= 1 && hash <= 11 ? kSizes[hash] : 0;
}

}  // namespace orvo_api_sys
