/*
 * Packs a 64-bit key handle into a byte string for an EC or RSA key and reads it back. The layout
 * is a prefix of repeated pattern bytes, the handle in eight bytes with the low byte first, then a
 * tail of the same pattern. Both directions take the prefix length from one helper, so a reference
 * has to be read with the key type it was built for. Failures travel as KeyReferenceError, which
 * the last function turns into the error of a key search.
 */
#include <provider_orvo/session/key_management/key_reference.hpp>

#include <algorithm>
#include <array>
#include <string>

namespace provider_orvo::session::key_management::key_reference {

namespace {

using kestrion_core::number_field;
using kestrion_core::plain_field;
using kestrion_core::session::find::FindKeysError;

constexpr std::size_t kPatternLength = 4;
constexpr std::size_t kHandleLength = 8;
// The pattern constant is split low byte first by shifts, so the bytes come out the same whatever
// the byte order of the host.
constexpr std::array<std::uint8_t, kPatternLength> kPattern = {
    static_cast<std::uint8_t>(KEY_REFERENCE_PATTERN), static_cast<std::uint8_t>(KEY_REFERENCE_PATTERN >> 8),
    static_cast<std::uint8_t>(KEY_REFERENCE_PATTERN >> 16),
    static_cast<std::uint8_t>(KEY_REFERENCE_PATTERN >> 24)};

// The prefix length for the key type; only EC and RSA private numbers can carry a reference.
std::expected<std::size_t, KeyReferenceError> prefix_length(KeyType key_type) {
    switch (key_type) {
        case KeyType::Ec:
            return 4;
        case KeyType::Rsa:
            return 8;
        default:
            return std::unexpected(
                KeyReferenceError(KeyReferenceError::Variant::UnsupportedKeyType,
                                  {plain_field(std::string(kestrion_core::objects::key_type::display_name(key_type)))}));
    }
}

// The pattern restarts at the first byte of the span given, so callers must pass spans that begin
// on a pattern boundary. An empty span counts as a match, which lets a reference without a tail
// through.
bool is_patterns(std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != kPattern[i % kPatternLength]) return false;
    }
    return true;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, KeyReferenceError> construct_key_reference(
    std::size_t length, std::uint64_t handle, KeyType key_type) {
    auto prefix = prefix_length(key_type);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    const std::size_t minimum = *prefix + kHandleLength;
    if (length < minimum) {
        return std::unexpected(KeyReferenceError(KeyReferenceError::Variant::BufferTooSmall,
                                                 {number_field(length), number_field(minimum)}));
    }
    // Only whole patterns are written, so the result can be up to three bytes shorter than length.
    // For an EC key the minimum is 4 + 8 = 12: a length of 32 gives five tail patterns and 32
    // bytes, and a length of 34 gives the same 32 bytes.
    const std::size_t tail_patterns = (length - minimum) / kPatternLength;
    std::vector<std::uint8_t> out;
    out.reserve(minimum + tail_patterns * kPatternLength);
    for (std::size_t i = 0; i < *prefix / kPatternLength; ++i) {
        out.insert(out.end(), kPattern.begin(), kPattern.end());
    }
    for (std::size_t i = 0; i < kHandleLength; ++i) {
        out.push_back(static_cast<std::uint8_t>(handle >> (8 * i)));
    }
    for (std::size_t i = 0; i < tail_patterns; ++i) {
        out.insert(out.end(), kPattern.begin(), kPattern.end());
    }
    return out;
}

std::expected<std::uint64_t, KeyReferenceError> extract_key_handle_from_key_reference(
    std::span<const std::uint8_t> reference, KeyType key_type) {
    auto prefix = prefix_length(key_type);
    if (!prefix) return std::unexpected(std::move(prefix.error()));
    const std::size_t minimum = *prefix + kHandleLength;
    if (reference.size() < minimum) {
        return std::unexpected(KeyReferenceError(
            KeyReferenceError::Variant::BufferTooSmall,
            {number_field(reference.size()), number_field(minimum)}));
    }
    if (!is_patterns(reference.first(*prefix))) {
        return std::unexpected(
            KeyReferenceError(KeyReferenceError::Variant::InvalidKeyReferencePrefix));
    }
    // Up to three bytes between the handle and the tail are not examined.
    const std::size_t tail = kPatternLength * ((reference.size() - minimum) / kPatternLength);
    // The tail is taken from the end of the span, so leftover bytes sit right after the handle. An
    // EC reference of 34 bytes has a tail of 20, and bytes 12 and 13 are skipped.
    if (!is_patterns(reference.last(tail))) {
        return std::unexpected(
            KeyReferenceError(KeyReferenceError::Variant::InvalidKeyReferenceSuffix));
    }
    std::uint64_t handle = 0;
    for (std::size_t i = 0; i < kHandleLength; ++i) {
        // The byte is widened before the shift, because a promoted int could not be shifted by 32
        // bits or more.
        handle |= static_cast<std::uint64_t>(reference[*prefix + i]) << (8 * i);
    }
    return handle;
}

FindKeysError to_find_keys_error(const KeyReferenceError& error) {
    return FindKeysError(FindKeysError::Variant::KeyReferenceParsing,
                         {plain_field(error.message())});
}

}  // namespace provider_orvo::session::key_management::key_reference
