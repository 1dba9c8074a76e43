// Names, base64, the API version word and request identifiers.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <kestrion_sdk_common/utf8.hpp>
#include <server_ext_model/model.hpp>

#include <array>

namespace crvnx_tolvar_ext_model::attributes {
namespace {
// Converts between the model's values and their wire forms. Two tables turn enumerators into names
// and back by position, and a name that is not in the table becomes Unknown instead of an error.
// The base64 pair writes padded text and reads it back strictly, so one byte sequence has one
// accepted spelling. The remaining functions put a four-byte version before a JSON body, make
// request identifiers, and turn arbitrary bytes into valid UTF-8 text. Apart from a per-thread
// identifier generator, the functions share no mutable state.
constexpr std::array<std::string_view, 20> kAttributeTypeNames = {"CertificateCategory",
                                                                  "CertificateType",
                                                                  "CheckValue",
                                                                  "Copyable",
                                                                  "Destroyable",
                                                                  "EndDate",
                                                                  "Id",
                                                                  "Issuer",
                                                                  "Label",
                                                                  "Modifiable",
                                                                  "ObjectClass",
                                                                  "Private",
                                                                  "PublicKeyInfo",
                                                                  "SerialNumber",
                                                                  "StartDate",
                                                                  "Subject",
                                                                  "Token",
                                                                  "Trusted",
                                                                  "Value",
                                                                  "Unknown"};
}

// The enumerator's value is the index, so the table must keep the enum's order and gain an entry
// with each new enumerator. The index is not range-checked; the caller must pass a declared
// enumerator.
std::string_view name(AttributeType type) noexcept {
    return kAttributeTypeNames[static_cast<std::size_t>(type)];
}

// Linear, case-sensitive search; the index of the match is cast straight back to the enumerator,
// the inverse of name().
AttributeType attribute_type_from_name(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kAttributeTypeNames.size(); ++i) {
        if (kAttributeTypeNames[i] == text) return static_cast<AttributeType>(i);
    }
    return AttributeType::Unknown;
}

}  // namespace crvnx_tolvar_ext_model::attributes

namespace crvnx_tolvar_ext_model::get_client_data {
namespace {
constexpr std::array<std::string_view, 11> kFeatureNames = {"MtlsConfiguration",
                                                            "CertificateOperations",
                                                            "EcdsaCheckCurveId",
                                                            "EcdsaVerify",
                                                            "Ed25519ph",
                                                            "InsertMaskedUserObject",
                                                            "EcdhWithKdf",
                                                            "AllowEcdsaWithWeakHash",
                                                            "EcdhWithDigestKdf",
                                                            "AllowMldsa",
                                                            "Unknown"};
}

// Same positional rule as the attribute table: inserting or reordering an entry without the enum
// shifts the names of those after it.
std::string_view name(Feature feature) noexcept {
    return kFeatureNames[static_cast<std::size_t>(feature)];
}

Feature feature_from_name(std::string_view text) noexcept {
    // Stops one short of the end because the last entry is "Unknown", which the fallback return
    // yields anyway.
    for (std::size_t i = 0; i + 1 < kFeatureNames.size(); ++i) {
        if (kFeatureNames[i] == text) return static_cast<Feature>(i);
    }
    return Feature::Unknown;
}

}  // namespace crvnx_tolvar_ext_model::get_client_data

namespace crvnx_tolvar_ext_model::util::base64 {
namespace {
// The array also holds the terminating zero at index 64; the encoder masks each index with 63, so
// it is not reached.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet: 0 to 63, or -1 for a character outside it. '=' also gives -1, which is how
// padding in the first two places of a group is refused.
int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 3 <= size because size - 3 would wrap around for inputs shorter than three
    // bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "abc" is
        // 0x616263, giving 24, 22, 9, 35, or "YWJj".
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // One byte fills 8 of the 12 bits of two characters, and the low four stay zero: 'a' gives
        // 24 and 16, so "YQ==".
        const std::uint32_t n = bytes[i] << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Empty text gives an empty result, not a failure. No whitespace is skipped, and padding is
// required.
std::optional<Bytes> decode(std::string_view text) {
    // Also guarantees that text[i + 3] exists in each group below.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        const std::size_t padding = (text[i + 3] == '=') + (text[i + 2] == '=' ? 1 : 0);
        if (padding > 0 && !last) return std::nullopt;
        // After this check a padding count of 1 can only mean a single '=' in the last place.
        if (text[i + 2] == '=' && text[i + 3] != '=') return std::nullopt;
        int v[4] = {value_of(text[i]), value_of(text[i + 1]), 0, 0};
        if (v[0] < 0 || v[1] < 0) return std::nullopt;
        // The short circuit leaves padded places at 0, so the low bits of n come from real
        // characters only.
        if (padding < 2 && (v[2] = value_of(text[i + 2])) < 0) return std::nullopt;
        if (padding < 1 && (v[3] = value_of(text[i + 3])) < 0) return std::nullopt;
        const std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        // Bits that the output does not use must be zero, otherwise several texts would decode to
        // the same bytes. "YR==" gives n = 0x611000, whose low 16 bits are not zero, while "YQ=="
        // gives 0x610000.
        if (padding == 2) {
            if ((n & 0xFFFF) != 0) return std::nullopt;  // unused bits must be zero
        } else if (padding == 1) {
            out.push_back(static_cast<std::uint8_t>(n >> 8));
            if ((n & 0xFF) != 0) return std::nullopt;
        } else {
            out.push_back(static_cast<std::uint8_t>(n >> 8));
            out.push_back(static_cast<std::uint8_t>(n));
        }
    }
    return out;
}

}  // namespace crvnx_tolvar_ext_model::util::base64

namespace crvnx_tolvar_ext_model::api_versioning {

Bytes serialize_with_api_version(Bytes json) {
    Bytes out;
    out.reserve(json.size() + 4);
    // Lowest byte first whatever the machine's byte order; version 1 becomes 1, 0, 0, 0.
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(kApiVersion >> shift));
    }
    out.insert(out.end(), json.begin(), json.end());
    return out;
}

}  // namespace crvnx_tolvar_ext_model::api_versioning

namespace crvnx_tolvar_ext_model {

std::string new_request_id() {
    // One generator per thread, since a generator must not be used by several threads at once and
    // constructing one for each call would be wasteful.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

}  // namespace crvnx_tolvar_ext_model

namespace crvnx_tolvar_ext_model::util {

std::string lossy_text(std::span<const std::uint8_t> bytes) {
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string out;
    // Only a starting size: a replacement character takes three bytes, so broken input can produce
    // longer output.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto sequence = kestrion_sdk_common::utf8::scan(text, i);
        if (sequence.complete()) {
            out.append(text.substr(i, sequence.length));
            i += sequence.length;
        } else {
            // The longest valid prefix of a broken sequence is replaced as one character.
            out += "\xEF\xBF\xBD";
            // At least one byte is consumed, or a byte that starts no sequence, such as 0xFF,
            // would loop forever. For 0xE2 0x82 'c' two bytes are skipped and 'c' is scanned
            // afresh.
            i += std::max<std::size_t>(sequence.valid, 1);
        }
    }
    return out;
}

}  // namespace crvnx_tolvar_ext_model::util
